// What a step keeps of the backfill scheduler: its placement solution and its top dog.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/RefCounted.h"
#include "util/UiList.h"

class OxAdapter;
class cmMachine;
class cmStep;
struct OxNetworkUsage;

// One machine of a placement: the machine (held with a reference) and what the step would use of each
// of its adapters. Reference counted with a tag; starts with no machine.
class Machine_Allocation : public RefCounted {
public:
    // What the placement uses of one adapter (the usages are the step's; not owned).
    struct AdapterAllocation {
        OxAdapter* adapter = nullptr;
        std::vector<OxNetworkUsage*> usages;
    };

    Machine_Allocation() = default;
    // Holds the machine from the start.
    explicit Machine_Allocation(cmMachine* machine) { setMachine(machine); }
    ~Machine_Allocation() override;

    cmMachine* machine() const { return machine_; }
    // Takes a reference on the machine, gives back the one on the former.
    void setMachine(cmMachine* m);
    // The adapter's allocation, made empty on first use.
    AdapterAllocation& getAdapterAllocation(OxAdapter& adapter);
    int adapterAllocationCount() const { return static_cast<int>(adapters_.size()); }

protected:
    const char* ref_name() const override { return "Machine_Allocation"; }

private:
    cmMachine* machine_ = nullptr;
    std::vector<std::unique_ptr<AdapterAllocation>> adapters_;
};

// Stand-in: the backfill placement does not build solutions yet. A solution holds, per node, the list of
// its machine allocations to run on (runLists) and a second list per node (the placement's other array),
// each entry with a reference that the solution gives back when it goes.
class Accumulator : public RefCounted {
public:
    Accumulator() = default;
    ~Accumulator() override;

    int count() const { return static_cast<int>(run_lists_.size()); }
    // Node i's run list; lists up to i are made on first use.
    UiList<Machine_Allocation>& runList(int i);
    UiList<Machine_Allocation>& otherList(int i);
    // Appends the allocation to node i's run list, with a reference.
    void addRunAllocation(int i, Machine_Allocation* a);

private:
    std::vector<std::unique_ptr<UiList<Machine_Allocation>>> run_lists_;
    std::vector<std::unique_ptr<UiList<Machine_Allocation>>> other_lists_;
};
