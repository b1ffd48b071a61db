// Collects the machines a machine query answers and routes them, each once.
#pragma once

#include <vector>

class Element;
class OxMachine;
class OxMachineGroup;
class OxStream;

// The answer's form is a run of machine context elements (sub-type 6) in the order added: the machines of
// each machine group added (in the group's member order) and each host added, a machine named twice sent
// once. The router holds a reference on every machine it collected until it is destroyed.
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
    // Adds the machines of a group.
    void addMachineGroup(OxMachineGroup* group);

    // Routes every collected machine that the transaction's enableRoute lets through (the stream's
    // transaction is asked per machine, each under its machine lock for reading). 1 when all went, 0 at the
    // first failure.
    int route_machines(OxStream& stream);
    // 1 for an element the router collected (or any element that is not a machine), else 0.
    int enableRoute(Element* element) const;

    int count() const { return static_cast<int>(machines_.size()); }

  private:
    bool all_machines_ = false;
    std::vector<OxMachine*> machines_;
};
