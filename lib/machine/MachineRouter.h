// Collects the machines a machine query answers and routes them, each once.
#pragma once

#include <functional>
#include <vector>

class Element;
class OxMachine;
class OxStream;

// The answer's form is a run of machine context elements (sub-type 6, the body in the fast path) in the order
// added, a machine added
// twice sent once. The router holds a reference on every machine it collected until it is destroyed.
class MachineRouter {
  public:
    MachineRouter();
    ~MachineRouter();
    MachineRouter(const MachineRouter&) = delete;
    MachineRouter& operator=(const MachineRouter&) = delete;

    // The query asks for every machine.
    void setAllMachines(bool on) { all_machines_ = on; }
    bool allMachines() const { return all_machines_; }

    // Adds one machine (the router takes its own reference).
    void addHost(OxMachine* machine);

    // Routes every collected machine that enable lets through (asked per machine, each under its machine
    // lock for reading, as the routing is); a null enable lets every one through. 1 when all went, 0 at the
    // first failure.
    int route_machines(OxStream& stream, const std::function<int(Element*)>& enable = nullptr);
    // 1 for an element the router collected (or any element that is not a machine), else 0.
    int enableRoute(Element* element) const;

    int count() const { return static_cast<int>(machines_.size()); }

  private:
    bool all_machines_ = false;
    std::vector<OxMachine*> machines_;
};
