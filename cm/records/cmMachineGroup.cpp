// Machine groups: founding, the equality tests, membership, pending marks and the sample evaluations.
#include "cm/records/cmMachineGroup.h"

#include <atomic>
#include <cstdio>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/OxCluster.h"
#include "machine/OxRunpolicy.h"
#include "config/OxConfig.h"

namespace {

constexpr const char* kSource = "cm/cmMachineGroup";
constexpr uint64_t kGroupFlag = D_PRIO;  // bit 17

// Numbers of groups, process-wide; only advanced by init under globalMachineGroup_lock's write lock.
std::atomic<int> nameCount{1};

// The overloads let OX_CMP turn values of different types into log text through one name. The
// double form prints six decimals, so two speeds that differ only beyond that show the same text
// in a mismatch line.
string text(int v) { return string(std::to_string(v).c_str()); }
string text(int64_t v) { return string(std::to_string(v).c_str()); }
string text(double v) { return dprintfToString("%f", v); }

}  // namespace

// A new group has no name, number or copied attributes of a founder until init runs, so init must
// come before the comparisons: the group's summary getters end in OX_FATAL while a summary is
// missing.
cmMachineGroup::cmMachineGroup() : groupLock("groupLock", kRankMachineGroup) {
    dprintfx(kGroupFlag, "new cmMachineGroup %p\n", static_cast<void*>(this));
}

cmMachineGroup::~cmMachineGroup() {
    // Every member holds a reference, so a group that goes has none left; a stray entry is only unlinked.
    while (!members_.empty()) {
        cmMachine* m = members_.begin()->second;
        members_.erase(members_.begin());
        // The back pointer is cleared directly, not through setMachineGroup, which would drop a
        // reference on this group while it is already being destroyed.
        if (m && m->machineGroup == this) m->machineGroup = nullptr;
        // Gives back the reference addMachine took. It comes last because the machine may go with
        // it.
        if (m) m->rel_ref("void cmMachineGroup::delMachine(cmMachine*)");
    }
    cleanAllSummary();
    for (Machine_Allocation* a : sample_allocs_)
        if (a) a->rel_ref(nullptr);
    dprintfx(kGroupFlag, "destroy cmMachineGroup %s\n", name_.c_str());
}

// The run policy is tested first because isExclusive treats a machine without one as a broken
// invariant; such a machine counts as 'S'.
char cmMachineGroup::exclusiveMark(cmMachine* m) { return m->runpolicy() && m->isExclusive() ? 'E' : 'S'; }

// Makes the founder's attributes the pattern that later machines are compared with. The group must
// be empty, and the founder does not become a member here: that takes a separate addMachine. The
// founder's lock must be held for writing, as its summaries are built and taken away.
void cmMachineGroup::init(cmMachine& founder) {
    if (count_all_ != 0) OX_FATAL(kSource, "countAll == 0");
    // fetch_add answers the value before the increment, so the first group is number 1 and the
    // next one 2.
    group_number_ = nameCount.fetch_add(1);
    char buf[67];
    std::snprintf(buf, sizeof buf, "machGroup_%d[%p]", group_number_, static_cast<void*>(this));
    name_ = buf;
    dprintfx(kGroupFlag, "name cmMachineGroup %s\n", name_.c_str());
    cleanAllSummary();
    // Builds every summary before the move below, so that the group receives a complete set.
    founder.doAllSummary();
    enforce_resources_ = founder.enforceResources();
    rset_support_type_ = founder.get_rset_support_type();
    architecture_ = founder.get_architecture();
    cpus_ = founder.get_cpus();
    custom_metric_ = founder.get_custom_metric();
    machine_speed_ = founder.get_machine_speed();
    master_node_exclusive_ = founder.get_master_node_exclusive();
    opsys_ = founder.get_opsys();
    real_memory_ = founder.get_real_memory();
    state_avail_ = founder.check_state_avail();
    large_page_size_ = founder.get_large_page_size();
    large_page_count_ = founder.get_large_page_count();
    total_real_memory_ = founder.get_total_real_memory();
    smt_state_ = founder.get_smt_state();
    // Without a run policy the mode and the task limits keep the values they had.
    // isGroupable_dynamic refuses any machine without a policy, so neither canGroup nor isIn
    // answers true for such a machine.
    if (OxRunpolicy* policy = founder.runpolicy()) {
        machine_mode_ = policy->machineMode();
        max_tasks_per_machine_ = policy->maxStarters();
        dstg_max_tasks_per_machine_ = policy->dstgMaxStarters();
    }
    provision_node_ = founder.get_provision_node();
    start_expr_ = founder.getSTARTExpr();
    sibling_count_ = founder.getPCoreMgrSiblingCnt();
    // The summaries change owner instead of being copied. The assignment that follows leaves the
    // founder with an empty set, so its own getters build new ones at the next use, for example
    // when isIn compares it with this group.
    summaries_ = std::move(founder.summaries);
    founder.summaries = MachineSummaries{};
    dprintfx(kGroupFlag, "initialize cmMachineGroup %s, initial machine %s\n", name_.c_str(), founder.name().c_str());
}

// Passes the result of a comparison through and logs only a mismatch. The first text is the
// machine's value and the second the group's; the rc of 1 in the log line means "different", the
// reverse of the bool returned.
bool cmMachineGroup::same(const char* label, bool equal, const string& mine, const string& theirs) const {
    if (!equal)
        dprintfx(kGroupFlag, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", label, mine.c_str(), theirs.c_str(), 1);
    return equal;
}

bool cmMachineGroup::sameSummary(const char* label, bool equal) const {
    if (!equal) dprintfx(kGroupFlag, "CMP_MACH_SUMM(\"%s\"),\trc = %d.\n", label, 1);
    return equal;
}

// Compares the machine with the values init copied and stops at the first difference. The
// machine's getters may build and cache summaries on its record, so its lock must be held for
// writing, although the test changes nothing in the group.
bool cmMachineGroup::isGroupable_static(cmMachine* m) {
    dprintfx(kGroupFlag, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_static(cmMachine*)", m->name().c_str(),
             name_.c_str());
// The return leaves the function that uses the macro. Both arguments are evaluated twice, once for
// the comparison and once for the text, and the text is built even when they are equal, so only
// expressions that can be repeated without effect belong here.
#define OX_CMP(label, a, b) \
    if (!same(label, (a) == (b), text(a), text(b))) return false
#define OX_CMP_TEXT(label, a, b) \
    if (!same(label, (a) == (b), (a), (b))) return false
// Summaries have no text form here, so a mismatch logs the label alone.
#define OX_CMP_SUMM(label, a, b) \
    if (!sameSummary(label, (a) == (b))) return false
    OX_CMP_SUMM("getResourceListSummary()", m->getResourceListSummary(), getResourceListSummary());
    OX_CMP("get_smt_state()", m->get_smt_state(), smt_state_);
    OX_CMP("get_cpus()", m->get_cpus(), cpus_);
    OX_CMP_SUMM("getMcmMgrSummary()", m->getMcmMgrSummary(), getMcmMgrSummary());
    OX_CMP("getPCoreMgrSiblingCnt()", m->getPCoreMgrSiblingCnt(), sibling_count_);
    OX_CMP("get_real_memory()", m->get_real_memory(), real_memory_);
    OX_CMP("get_large_page_size()", m->get_large_page_size(), large_page_size_);
    OX_CMP("get_large_page_count()", m->get_large_page_count(), large_page_count_);
    OX_CMP("get_total_real_memory()", m->get_total_real_memory(), total_real_memory_);
    // Compares the 1 or 0 of check_state_avail, not the state itself: an "Idle" and a "Busy"
    // machine match, while one in a state outside "Idle", "Running" and "Busy" does not match
    // them.
    OX_CMP("check_state_avail()", m->check_state_avail(), state_avail_);
    OX_CMP_SUMM("getFeatureListSummary()", m->getFeatureListSummary(), getFeatureListSummary());
    OX_CMP_SUMM("getPoolListSummary()", m->getPoolListSummary(), getPoolListSummary());
    OX_CMP("get_rset_support_type()", m->get_rset_support_type(), rset_support_type_);
    // A speed that is not a number equals nothing, itself included.
    OX_CMP("get_machine_speed()", m->get_machine_speed(), machine_speed_);
    OX_CMP("get_master_node_exclusive()", m->get_master_node_exclusive(), master_node_exclusive_);
    OX_CMP_TEXT("get_opsys()", m->get_opsys(), opsys_);
    OX_CMP_TEXT("get_architecture()", m->get_architecture(), architecture_);
    OX_CMP("get_provision_node()", m->get_provision_node(), provision_node_);
    OxRunpolicy* policy = m->runpolicy();
    if (!policy) return false;
    OX_CMP_TEXT("get_machine_mode()", policy->machineMode(), machine_mode_);
    // START is compared as text, not by what it evaluates to.
    OX_CMP_TEXT("getSTARTExpr()", m->getSTARTExpr(), start_expr_);
    return true;
}

// Compares the task limits, the run classes and the adapters. The two integers come first, so a
// difference there ends the test before a summary has to be built.
bool cmMachineGroup::isGroupable_dynamic(cmMachine* m) {
    dprintfx(kGroupFlag, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_dynamic(cmMachine*)", m->name().c_str(),
             name_.c_str());
    OxRunpolicy* policy = m->runpolicy();
    if (!policy) return false;
    OX_CMP("get_max_tasks_per_machine()", policy->maxStarters(), max_tasks_per_machine_);
    OX_CMP("get_dstg_max_tasks_per_machine()", policy->dstgMaxStarters(), dstg_max_tasks_per_machine_);
    OX_CMP_SUMM("getRunclassSummary()", m->getRunclassSummary(), getRunclassSummary());
    OX_CMP_SUMM("getAdapterSummary()", m->getAdapterSummary(), getAdapterSummary());
    return true;
}

bool cmMachineGroup::isGroupable_config(cmMachine* m) {
    dprintfx(kGroupFlag, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_config(cmMachine*)", m->name().c_str(),
             name_.c_str());
    OxCluster* cluster = OxConfig::this_cluster();
    // With no resource under enforcement the machine's enforce setting has no bearing on grouping,
    // so a difference in it is not even looked at.
    if (!cluster || cluster->settings().enforce_resource_usage.empty()) return true;
    // The machine record carries one enforce setting; the per-resource ones are the cluster's, equal for all.
    OX_CMP("enforceResources()", m->enforceResources(), enforce_resources_);
    return true;
#undef OX_CMP
#undef OX_CMP_TEXT
#undef OX_CMP_SUMM
}

// The test for a machine that is in no group yet; one that still has a group is a fatal error, so
// it must leave through delMachine first. The && chain stops at the first part that fails, and the
// parts log which attribute differed.
bool cmMachineGroup::canGroup(cmMachine* m) {
    if (m->machineGroup) OX_FATAL(kSource, "m->getMachineGroup() == __null");
    const bool rc = isGroupable_dynamic(m) && isGroupable_static(m) && isGroupable_config(m);
    dprintfx(kGroupFlag, "cmMachineGroup::can [\"%s\":%c] be grouped into [\"%s\":%d:%d]? rc = %s\n", m->name().c_str(),
             exclusiveMark(m), name_.c_str(), count_all_, count_exclusive_, rc ? "true" : "false");
    return rc;
}

// Tells whether a machine that has a group still matches this one. A member of another group gets
// false from isGrouped before anything is compared. Unlike canGroup it leaves out
// isGroupable_config, and a pending mark does not affect the answer.
bool cmMachineGroup::isIn(cmMachine* m) {
    if (!m->machineGroup) OX_FATAL(kSource, "m->getMachineGroup() != __null");
    const bool rc = isGrouped(m) && isGroupable_dynamic(m) && isGroupable_static(m);
    dprintfx(kGroupFlag, "cmMachineGroup::is [\"%s\":%c] in [\"%s\":%d:%d]? rc = %s\n", m->name().c_str(),
             exclusiveMark(m), name_.c_str(), count_all_, count_exclusive_, rc ? "true" : "false");
    return rc;
}

// Null, a detached record (number -1) and a machine already in the group are ignored, so a
// repeated call does not count twice. A machine of another group must leave it through delMachine
// first: setMachineGroup changes only the machine's side, and the old group's table and counts
// would still include it.
void cmMachineGroup::addMachine(cmMachine* m) {
    if (!m || m->machineIndex < 0 || isGrouped(m)) return;
    const size_t i = size_t(m->machineIndex);
    m->setMachineGroup(this);
    members_[m->machineIndex] = m;
    m->get_ref("void cmMachineGroup::addMachine(cmMachine*)");
    // The bit vectors are indexed by machine number and grow on demand: number 5 with three bits
    // held resizes to six, the new ones false.
    if (member_bits_.size() <= i) member_bits_.resize(i + 1, false);
    member_bits_[i] = true;
    ++count_all_;
    const char mark = exclusiveMark(m);
    if (exclusive_bits_.size() <= i) exclusive_bits_.resize(i + 1, false);
    // Remembers how the machine was counted, so that delMachine can undo exactly this count.
    exclusive_bits_[i] = mark == 'E';
    if (mark == 'E') ++count_exclusive_;
    dprintfx(kGroupFlag, "add machine, [\"%s\":%c] to   group, [\"%s\":%d:%d]\n", m->name().c_str(), mark,
             name_.c_str(), count_all_, count_exclusive_);
}

void cmMachineGroup::delMachine(cmMachine* m) {
    if (!m || !isGrouped(m)) return;
    const size_t i = size_t(m->machineIndex);
    // Drops the machine's reference on this group, whose fields are still used below. The caller
    // therefore needs a reference of its own when the machine's could be the last.
    m->setMachineGroup(nullptr);
    members_.erase(m->machineIndex);
    // The mark it was counted with: its run policy may have changed since it joined.
    const char mark = exclusive_bits_[i] ? 'E' : 'S';
    member_bits_[i] = false;
    exclusive_bits_[i] = false;
    // Clears the pending mark so that a machine that joins again does not start out pending. The
    // vector grows only in setPending and may be shorter than the machine's number.
    if (i < pending_bits_.size()) pending_bits_[i] = false;
    --count_all_;
    if (mark == 'E') --count_exclusive_;
    dprintfx(kGroupFlag, "del machine, [\"%s\":%c] from group, [\"%s\":%d:%d]\n", m->name().c_str(), mark,
             name_.c_str(), count_all_, count_exclusive_);
    // Gives back the reference from addMachine after the last use of the machine, whose name the
    // log line above still needs.
    m->rel_ref("void cmMachineGroup::delMachine(cmMachine*)");
}

// A pending machine stays a member and stays in both counts, but standsFor answers false for it
// until unsetPending. Marking a machine that is not a member is a fatal error.
void cmMachineGroup::setPending(cmMachine* m) {
    if (!m || !isGrouped(m)) OX_FATAL(kSource, "isGrouped(m)");
    const size_t i = size_t(m->machineIndex);
    if (pending_bits_.size() <= i) pending_bits_.resize(i + 1, false);
    pending_bits_[i] = true;
    dprintfx(kGroupFlag, "set machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m->name().c_str(),
             exclusiveMark(m), name_.c_str(), count_all_, count_exclusive_);
}

void cmMachineGroup::unsetPending(cmMachine* m) {
    if (!m || !isGrouped(m)) OX_FATAL(kSource, "isGrouped(m)");
    const size_t i = size_t(m->machineIndex);
    // A number beyond the vector was never marked, so there is nothing to clear and no reason to
    // grow it.
    if (i < pending_bits_.size()) pending_bits_[i] = false;
    dprintfx(kGroupFlag, "unset machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m->name().c_str(),
             exclusiveMark(m), name_.c_str(), count_all_, count_exclusive_);
}

bool cmMachineGroup::isPending(cmMachine* m) const {
    return m && m->machineIndex >= 0 && size_t(m->machineIndex) < pending_bits_.size() &&
           pending_bits_[size_t(m->machineIndex)];
}

// Answers from this group's own bits, not from the machine's group pointer. The test for a
// negative number comes before the conversion to size_t, which keeps detached records out. It does
// not touch groupLock.
bool cmMachineGroup::isGrouped(cmMachine* m) const {
    return m && m->machineIndex >= 0 && size_t(m->machineIndex) < member_bits_.size() &&
           member_bits_[size_t(m->machineIndex)];
}

bool cmMachineGroup::standsFor(cmMachine* m) {
    groupLock.pr();
    const bool rc = isGrouped(m) && !isPending(m);
    groupLock.v();
    return rc;
}

// The list is a copy, so later changes of membership do not disturb a caller walking it. Its
// pointers carry no references of their own: a machine that leaves the group is no longer kept
// alive by it.
std::vector<cmMachine*> cmMachineGroup::memberList() {
    std::vector<cmMachine*> out;
    groupLock.pr();
    out.reserve(members_.size());
    for (const auto& [index, m] : members_) out.push_back(m);
    groupLock.v();
    return out;
}

// The caller owns the iterator, and these two methods do not touch groupLock. Removing the machine
// the iterator stands on makes it invalid, so a caller that deletes members while it walks should
// use memberList.
cmMachine* cmMachineGroup::getFirstMachine(iterator& it) const {
    it = members_.begin();
    return it == members_.end() ? nullptr : it->second;
}

cmMachine* cmMachineGroup::getNextMachine(iterator& it) const {
    // Lets a call after the last member answer null again instead of moving past the end.
    if (it == members_.end()) return nullptr;
    ++it;
    return it == members_.end() ? nullptr : it->second;
}

// Unlike the machine's getters, these never build a summary: the group has only what init took
// from the founder, and a missing one is fatal.
#define OX_SUMMARY_GETTER(type, fn, field, assertion)            \
    const type& cmMachineGroup::fn() const {                     \
        if (!summaries_.field) OX_FATAL(kSource, assertion);     \
        return *summaries_.field;                                \
    }
OX_SUMMARY_GETTER(ResourceListSummary_t, getResourceListSummary, resources, "p_rlSummary != __null")
OX_SUMMARY_GETTER(AdapterSummary, getAdapterSummary, adapters, "p_adpSummary != __null")
OX_SUMMARY_GETTER(McmMgrSummary_t, getMcmMgrSummary, mcms, "p_mcmMgrSummary != __null")
OX_SUMMARY_GETTER(FeatureListSummary_t, getFeatureListSummary, features, "p_flSummary != __null")
OX_SUMMARY_GETTER(PoolListSummary_t, getPoolListSummary, pools, "p_plSummary != __null")
OX_SUMMARY_GETTER(RunclassSummary_t, getRunclassSummary, runclasses, "p_runclassSummary != __null")
#undef OX_SUMMARY_GETTER

void cmMachineGroup::cleanAllSummary() { clean_all_summaries(summaries_, "machineGroup", name_); }

// Releases the allocations of the previous round and starts over with every slot not evaluated. At
// least one slot is made, so a size of 0 or -1 gives one.
void cmMachineGroup::resetSamples(int size, const char* tag) {
    for (Machine_Allocation* a : sample_allocs_)
        if (a) a->rel_ref(tag);
    const size_t n = size < 1 ? 1 : size_t(size);
    sample_allocs_.assign(n, nullptr);
    sample_rcs_.assign(n, kNotEvaluated);
}

// A node outside the table reads the same as a slot not evaluated yet, so callers need no range
// check.
int cmMachineGroup::sampleResult(int node) const {
    return node >= 0 && size_t(node) < sample_rcs_.size() ? sample_rcs_[size_t(node)] : kNotEvaluated;
}

// The pointer is borrowed: it stays the group's until storeSample replaces it or resetSamples
// clears the table. Null also stands for a result stored without an allocation.
Machine_Allocation* cmMachineGroup::sampleAlloc(int node) const {
    return node >= 0 && size_t(node) < sample_allocs_.size() ? sample_allocs_[size_t(node)] : nullptr;
}

void cmMachineGroup::storeSample(int node, int result, Machine_Allocation* alloc, const char* tag) {
    if (node < 0) return;
    const size_t i = size_t(node);
    // Both vectors are always sized together, so one test covers them. Storing node 4 in a table
    // of one slot makes five, with nodes 1 to 3 left as not evaluated.
    if (sample_rcs_.size() <= i) {
        sample_rcs_.resize(i + 1, kNotEvaluated);
        sample_allocs_.resize(i + 1, nullptr);
    }
    // The new reference is taken before the old one is dropped, so storing the allocation the slot
    // already holds cannot free it in between.
    if (alloc) alloc->get_ref(tag);
    if (sample_allocs_[i]) sample_allocs_[i]->rel_ref(tag);
    sample_allocs_[i] = alloc;
    sample_rcs_[i] = result;
}
