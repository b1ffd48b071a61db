// Placement solutions: the machines chosen for each node of a step, and the search state behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "job/Context.h"
#include "machine/MetaMessages.h"
#include "machine/OxAdapter_Allocation.h"
#include "util/BitVector.h"
#include "util/Hashtable.h"
#include "util/Ref.h"
#include "util/RefCounted.h"
#include "util/String.h"
#include "util/UiList.h"

class CpuUsage;
class Node;
class OxAdapter;
class cmMachine;
class cmStep;
class cmTlPartition;

// One machine of a placement for one node: the tasks placed on it and what the fit tests chose there
// (processor usages, adapter allocations). Reference counted; every list entry and holder takes its own.
// The machine itself is not counted: placement runs under the machine tree lock, which keeps it.
class Machine_Allocation : public RefCounted {
public:
    Machine_Allocation();
    explicit Machine_Allocation(cmMachine* machine) : Machine_Allocation() { setMachine(machine); }
    ~Machine_Allocation() override;
    Machine_Allocation(const Machine_Allocation&) = delete;
    // Copies machine, num_tasks, rset_instances and pref_level and takes the other's cpu usages (one
    // reference each, the former ones released); the adapter allocations stay this one's.
    Machine_Allocation& operator=(const Machine_Allocation& other);

    cmMachine* machine() const { return machine_; }
    void setMachine(cmMachine* m) { machine_ = m; }

    // Takes a reference on each non-null usage of [first, last), puts them in front of the present ones
    // in their order, and keeps the two counts the resource-set check reported with them.
    void addUsages(CpuUsage* const* first, CpuUsage* const* last, const int& rsetInstances, const int& prefLevel);
    // Cuts the usages to num_tasks, releasing the ones dropped from the back.
    void scrubUsages();
    const std::vector<CpuUsage*>& cpuUsages() const { return cpu_usages_; }

    // The adapter's allocation, made on first use; the table owns it.
    OxAdapter_Allocation* getAdapterAllocation(OxAdapter& adapter);
    // Exchanges the whole adapter table with other; every allocation then points at the table holding it.
    void swapAdpAllocations(AdapterAllocationTable& other);
    void clearAdpAllocations();
    AdapterAllocationTable& adapterAllocations() { return table_(); }
    int adapterAllocationCount() const {
        return adapter_allocations_ ? static_cast<int>(adapter_allocations_->count()) : 0;
    }

    // The allocation as text, under prefix; returns out.
    string& format(string& out, Node& node, string& prefix);

    int display_ref() const { return ref_count(); }

    // Free task slots the fit test found on the machine for the step; set before it is read.
    int max_tasks_on_machine = 0;
    // Tasks placed on the machine (node instances for steps whose nodes count machines).
    int num_tasks = 1;
    // Affinity preference level of the last resource-set check.
    int pref_level = 0;
    // Task instances the machine's resource sets can hold, as the last resource-set check reported.
    int rset_instances = 0;

protected:
    const char* ref_name() const override { return "Machine_Allocation"; }
    const char* ref_kind() const override { return "Machine_Allocation"; }
    string ref_who() const override;

private:
    // The table is made on first use: placement makes and drops an allocation for every machine it
    // looks at, and most never hold an adapter allocation.
    AdapterAllocationTable& table_();

    cmMachine* machine_ = nullptr;
    std::unique_ptr<AdapterAllocationTable> adapter_allocations_;
    std::vector<CpuUsage*> cpu_usages_;
};

// One preference slot of task-geometry placement: a machine queued for a later row, holding one reference
// on its allocation.
struct Slot {
    int machine_index = 0;
    cmMachine* machine = nullptr;
    int64_t order_key = 0;
    int prefer = 0;
    Machine_Allocation* allocation = nullptr;
};

// Slots in ascending order key, a new one after those of an equal key. The list releases the allocation
// reference of every slot it frees.
class SlotList {
public:
    SlotList() = default;
    ~SlotList() { delete_list(); }
    SlotList(const SlotList&) = delete;
    SlotList& operator=(const SlotList&) = delete;
    SlotList(SlotList&&) noexcept = default;
    SlotList& operator=(SlotList&&) noexcept = default;

    // Takes over the slot's allocation reference.
    void order_insert(const Slot& slot);
    // Frees every slot.
    void delete_list();
    // Keeps the slots at positions 0..b and frees the rest; answers how many it freed.
    int within_bound(int b);
    // Frees the first slot of the machine; false when there is none.
    bool find_delete(cmMachine* machine);
    // Frees the first slot and answers it without its allocation reference (given to the caller).
    bool pop_first(Slot& out);

    int size() const { return static_cast<int>(slots_.size()); }
    bool empty() const { return slots_.empty(); }
    const Slot& operator[](int i) const { return slots_[i]; }

private:
    std::vector<Slot> slots_;
};

// The solution record of one placement attempt: per node slot the machines chosen (run_list) and those
// set aside as not preferred (non_pref_list), the task count, the check state handed from one fabric
// attempt to the next, and the records of the further steps of a coscheduled set (next). Reference
// counted: the creator takes the first reference and each holder takes its own.
class Accumulator : public RefCounted {
public:
    // maxNodes node slots, each with empty lists; no check maps yet.
    explicit Accumulator(int maxNodes = 1);
    ~Accumulator() override;
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;

    int count() const { return max_nodes; }
    // Node slot i's lists; an index outside the slots is a broken invariant.
    UiList<Machine_Allocation>& runList(int i);
    UiList<Machine_Allocation>& nonPrefList(int i);
    UiList<Machine_Allocation>& otherList(int i) { return nonPrefList(i); }
    // Appends the allocation to slot i's list, taking a reference of the list's own.
    void addRunAllocation(int i, Machine_Allocation* a);
    void addNonPrefAllocation(int i, Machine_Allocation* a);
    // Unlinks a from slot i's run list and drops the list's reference; false when it is not there.
    bool removeRunAllocation(int i, Machine_Allocation* a);

    void incrementTaskCount(int n) { task_count += n; }
    int taskCount() const { return task_count; }
    void setTaskCount(int n) { task_count = n; }

    // Keeps p with a reference of its own, dropping the one on the partition held before.
    void tlPartition(cmTlPartition* p);
    cmTlPartition* tlPartition() const { return tl_partition_.get(); }

    // The record of the next step of a coscheduled set; this record owns it (and its chain).
    Accumulator* next() const { return next_.get(); }
    void setNext(Accumulator* a) { next_.reset(a); }
    // Hands the chain behind this record to the caller, who owns it afterwards.
    Accumulator* releaseNext() { return next_.release(); }

    // Calls fn(Machine_Allocation&) on every entry of every run list.
    template <class Fn>
    void traverseMachineAllocations(Fn fn) {
        for (auto& list : run_list) {
            UiLink<Machine_Allocation>* cur = nullptr;
            for (Machine_Allocation* a = list.next(cur); a; a = list.next(cur)) fn(*a);
        }
    }

    // The cluster share this solution offers or was cut to, with a reference held; the one held before is
    // released. Null clears it.
    void setMetaResourceAllocation(MetaResourceAllocation* allocation);
    MetaResourceAllocation* metaResourceAllocation() const { return meta_allocation_; }

    // Moves the check maps into to, which must hold none; this record keeps none afterwards.
    void handCheckStateTo(Accumulator& to);
    // Makes a clear check-history and reusable map per slot and one unusable map of bits bits.
    void createCheckState(int bits);

    // The record as text, under prefix; returns out.
    string& format(string& out, cmStep& step, string& prefix);

    int display_ref() const { return ref_count(); }

    std::vector<UiList<Machine_Allocation>> run_list;
    std::vector<UiList<Machine_Allocation>> non_pref_list;
    std::vector<SlotList> slots;
    std::vector<int> num_slot;
    // For a machine saved as not preferred, the slot it was saved for (grows with the machine index).
    std::vector<int> non_pref_node;
    // Machines still wanted as master (by nodes, task geometry); 0 for blocking and packing.
    int master = 0;
    // Machines still wanted as workers (by nodes, task geometry); tasks still to place (blocking, packing).
    int worker = 0;
    int top_row = 0;
    uint64_t fabric = 0;
    // Bit m set: machine m was already tested for the slot / passed and may be reused / serves no slot.
    std::vector<std::unique_ptr<BitVector>> checkHistory;
    std::vector<std::unique_ptr<BitVector>> reusable;
    std::unique_ptr<BitVector> unusable;
    int task_count = 0;
    const int max_nodes;

protected:
    const char* ref_name() const override { return "Accumulator"; }
    const char* ref_kind() const override { return "Accumulator"; }
    string ref_who() const override;

private:
    std::unique_ptr<Accumulator> next_;
    Ref<cmTlPartition, nullptr> tl_partition_;
    MetaResourceAllocation* meta_allocation_ = nullptr;
};
