// A group of machines whose scheduling attributes are equal, so that the backfill scheduler evaluates a
// step on one member and reuses the verdict for the others.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "cm/books/MachineSummaries.h"
#include "cm/records/Solution.h"
#include "cm/records/cmMachine.h"
#include "thread/Semaphore.h"
#include "util/RefCounted.h"

class cmMachineGroup : public RefCounted {
public:
    cmMachineGroup();
    ~cmMachineGroup() override;
    cmMachineGroup(const cmMachineGroup&) = delete;
    cmMachineGroup& operator=(const cmMachineGroup&) = delete;

    // Makes the empty group describe the founder: a new number and name, the founder's attributes and its
    // summaries (moved, not copied). Does not add the founder. A group with members is a broken invariant.
    // REQUIRES: globalMachineGroup_lock held for write (the number counter), the founder's lock.
    void init(cmMachine& founder);

    // The equality tests against the founder's attributes; each stops at the first difference.
    bool isGroupable_static(cmMachine* m);
    bool isGroupable_dynamic(cmMachine* m);
    bool isGroupable_config(cmMachine* m);
    // An ungrouped machine may join: dynamic, static, then configuration attributes equal.
    bool canGroup(cmMachine* m);
    // A member may stay: it is a member and its dynamic and static attributes are still equal (the
    // configuration test is left out, so only a change of enforcement keeps it in place).
    bool isIn(cmMachine* m);

    // Membership; each also sets the machine's group. A member added again or a non-member deleted
    // changes nothing. delMachine drops the machine's reference on the group: the caller keeps its own.
    // REQUIRES: groupLock held for write, the machine's lock held.
    void addMachine(cmMachine* m);
    void delMachine(cmMachine* m);
    // REQUIRES: groupLock held for write; m grouped here (a broken invariant otherwise).
    void setPending(cmMachine* m);
    void unsetPending(cmMachine* m);
    // REQUIRES: groupLock held.
    bool isPending(cmMachine* m) const;
    bool isGrouped(cmMachine* m) const;
    // Whether the group's sample verdict stands for m: a member, not pending. Takes groupLock for read.
    // REQUIRES: the machine's lock held (its membership cannot change meanwhile), groupLock not held.
    bool standsFor(cmMachine* m);
    // The members' machines, read under groupLock. REQUIRES: groupLock not held.
    std::vector<cmMachine*> memberList();

    // Members in no meaningful order: the first (cursor set), then the next ones; null after the last.
    using iterator = std::map<int, cmMachine*>::const_iterator;
    cmMachine* getFirstMachine(iterator& it) const;
    cmMachine* getNextMachine(iterator& it) const;

    // The founder's summaries; an absent one is a broken invariant.
    const ResourceListSummary_t& getResourceListSummary() const;
    const AdapterSummary& getAdapterSummary() const;
    const McmMgrSummary_t& getMcmMgrSummary() const;
    const FeatureListSummary_t& getFeatureListSummary() const;
    const PoolListSummary_t& getPoolListSummary() const;
    const RunclassSummary_t& getRunclassSummary() const;
    void cleanAllSummary();

    const string& name() const { return name_; }
    // REQUIRES: groupLock held (read is enough).
    int groupNumber() const { return group_number_; }
    int countAll() const { return count_all_; }
    int countExclusive() const { return count_exclusive_; }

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

protected:
    const char* ref_kind() const override { return "cmMachineGroup"; }
    string ref_who() const override { return name_; }

private:
    // The log form of a machine and of the group: ["name":E|S] and ["name":all:exclusive].
    static char exclusiveMark(cmMachine* m);
    bool same(const char* label, bool equal, const string& mine, const string& theirs) const;
    bool sameSummary(const char* label, bool equal) const;

    string name_{"UNKNOWN"};
    int group_number_ = 0;
    std::vector<bool> member_bits_;
    std::vector<bool> pending_bits_;
    // Members counted as exclusive when they joined.
    std::vector<bool> exclusive_bits_;
    std::map<int, cmMachine*> members_;
    int count_all_ = 0;
    int count_exclusive_ = 0;

    // The founder's attributes.
    int enforce_resources_ = 0;
    int rset_support_type_ = 3;
    string architecture_{"UNKNOWN"};
    int cpus_ = 0;
    int custom_metric_ = 0;
    double machine_speed_ = 1.0;
    int master_node_exclusive_ = 0;
    string opsys_{"UNKNOWN"};
    int64_t real_memory_ = 0;
    int state_avail_ = 0;
    int64_t large_page_size_ = 0;
    int64_t large_page_count_ = 0;
    int64_t total_real_memory_ = 0;
    int smt_state_ = 2;
    string machine_mode_{"UNKNOWN"};
    int max_tasks_per_machine_ = 0;
    int dstg_max_tasks_per_machine_ = 0;
    int provision_node_ = 0;
    string start_expr_;
    int sibling_count_ = 0;
    MachineSummaries summaries_;

    std::vector<Machine_Allocation*> sample_allocs_{nullptr};
    std::vector<int> sample_rcs_{kNotEvaluated};
};
