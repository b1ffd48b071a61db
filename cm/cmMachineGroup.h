// A group of machines whose scheduling attributes are equal.
#pragma once

#include <vector>

#include "cm/Solution.h"
#include "cm/cmMachine.h"
#include "thread/Semaphore.h"
#include "util/RefCounted.h"

// Stand-in: machine groups are not formed yet; a group carries its lock, its pending marks (which the
// machine reports set) and the backfill scheduler's sample evaluations.
class cmMachineGroup : public RefCounted {
public:
    cmMachineGroup() : groupLock("groupLock", kRankMachineGroup) {}
    ~cmMachineGroup() override;

    // REQUIRES: groupLock held for write.
    void setPending(cmMachine* m);
    void unsetPending(cmMachine* m);
    // REQUIRES: groupLock held.
    bool isPending(cmMachine* m) const;

    const string& name() const { return name_; }

    // ---- the backfill scheduler's sample evaluations, one per node of the step being placed ----
    // Between placements both vectors hold one entry (not evaluated, no sample).
    static constexpr int kNotEvaluated = -255;
    // Releases every sample (tag names the holder) and makes size entries, all not evaluated.
    void resetSamples(int size, const char* tag);
    int sampleResult(int node) const;
    Machine_Allocation* sampleAlloc(int node) const;
    // Keeps the result and the allocation (with a reference of the group's own) for the node.
    void storeSample(int node, int result, Machine_Allocation* alloc, const char* tag);
    // Free machine slots of the blocking or packing sample; -1 until one is stored.
    int sampleFreeMachineSlots = -1;

    // Taken around member and pending changes, under the member's machine lock.
    Semaphore groupLock;

private:
    std::vector<bool> pending_;
    string name_{"UNKNOWN"};
    std::vector<Machine_Allocation*> sample_allocs_{nullptr};
    std::vector<int> sample_rcs_{kNotEvaluated};
};
