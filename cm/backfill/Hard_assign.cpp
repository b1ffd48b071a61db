// Virtual assignment of the backfill policy: a solution written into its step (machines, task counts,
// network usages) and taken back, and the checks made before a waiting step starts with it.
#include <algorithm>
#include <utility>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/torusline/Partition.h"
#include "cm/records/Solution.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepScheduleResult.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/CpuUsage.h"
#include "machine/OxAdapter.h"
#include "machine/OxCluster.h"
#include "thread/MultiLock.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kDetailFlag = D_PRIO;       // 0x20000
constexpr uint64_t kEntryFlag = D_USAGE;       // 0x40000000000
constexpr uint64_t kReasonFlag = D_NEGOTIATE;  // 0x100000

// The distinct machines of the run lists of the slots that have a node request, in slot and list order.
// A machine that serves two nodes (two host-list nodes naming one host) is listed once, so it is locked
// once.
std::vector<cmMachine*> solution_machines(Accumulator* acc, int nodeCount) {
    std::vector<cmMachine*> out;
    // The walk stops at the smaller of the node count and the record's slot count, so `run_list`
    // is not indexed past its end. With 3 nodes and a record of 2 slots, lists 0 and 1 are read.
    for (int i = 0; i < nodeCount && i < acc->count(); ++i) {
        UiLink<Machine_Allocation>* cur = nullptr;
        for (Machine_Allocation* a = acc->run_list[i].next(cur); a; a = acc->run_list[i].next(cur))
            if (a->machine() && std::find(out.begin(), out.end(), a->machine()) == out.end())
                out.push_back(a->machine());
    }
    return out;
}

// The returned MultiLock owns the hold, so a caller keeps it in a variable until unlock_all. The
// requesting lines are written before the lock object is built and the acquired lines after it, so
// a thread that waits here shows the first set in the log without the second.
MultiLock lock_all(const std::vector<cmMachine*>& machines, const char* who) {
    for (cmMachine* m : machines) dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
    MultiLock held(
        machines, [](cmMachine& m) { return m.number(); }, [](cmMachine& m) -> Semaphore& { return m.lock(); });
    for (cmMachine* m : machines) dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
    return held;
}

// The locks go first and the log lines follow, so no machine stays held while the text is written.
// The machine list must be the one given to lock_all, or the log would name other machines than
// those released.
void unlock_all(MultiLock& held, const std::vector<cmMachine*>& machines, const char* who) {
    held.unlock();
    for (cmMachine* m : machines) dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", who, m->name().c_str());
}

bool coscheduled(cmStep* step) { return (step->stepVars()->flags_ & StepVars::kCoschedule) != 0; }

void clear_network_usages(cmStep* step) { step->networkUsages().clear(); }

// Usages are removed by step id, so what other steps hold on the same resources is left alone.
void delete_usages(OxResourceList& list, const string& stepId) {
    OxResourceList::cursor_t cur = nullptr;
    for (OxResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur)) r->deleteUsage(stepId);
}

}  // namespace

// The members of a coscheduled set are paired with a chain of records by position: the first
// member takes `acc`, the second `acc->next()`, and so on. This fits the order in which
// schedule_step linked them, because both walk the set with the same two job methods. The walk
// ends when either the members or the records run out.
void Hard::virtual_assign_step(cmStep* step, Accumulator* acc) {
    cmJob* job = step->cmjob();
    if (!coscheduled(step) || !job) {
        virtual_assign_single_step(step, acc);
        return;
    }
    JobStep::step_cursor_t cur = nullptr;
    Accumulator* record = acc;
    for (Step* s = job->getFirstCoscheduleStep(cur); s && record; s = job->getNextCoscheduleStep(cur)) {
        virtual_assign_single_step(static_cast<cmStep*>(s), record);
        record = record->next();
    }
}

// Turns the run lists of one record into the step's own state: run machines, machine list,
// per-node usages, network usages and, for a Torusline step, the partition.
// virtual_unassign_single_step takes all of it back. schedule_step calls this with the step's lock
// promoted to write, since the step is changed throughout.
void Hard::virtual_assign_single_step(cmStep* step, Accumulator* acc) {
    static constexpr const char* kFn = "void Hard::virtual_assign_single_step(cmStep*, Accumulator*)";
    dprintfx(kEntryFlag, "virtual_assign_single_step: Entered\n");
    dprintfx(kDetailFlag, "BF PR: virtual_assign_single_step(%s)\n", step->id().c_str());
    VirtualSpaces* vs = virtual_spaces();
    // The end of the virtual space range is shared state. It is narrowed or widened to this step's
    // range while the usages are built and must be put back on the way out, or the caller would go
    // on with this step's range.
    const int savedLast = vs->lastSpace;
    vs->lastSpace = computeLastInterferingVirtualSpace(step);
    const std::vector<Node*> nodes = step_nodes(step);
    const int nodeCount = std::min<int>(static_cast<int>(nodes.size()), acc->count());
    const std::vector<cmMachine*> machines = solution_machines(acc, nodeCount);
    MultiLock held = lock_all(machines, kFn);

    // The count is zeroed before the run machines are rewritten in place and set again at the end.
    // The vector is not shortened here: with 5 old entries and a solution of 3, entries 3 and 4
    // still hold old machines, so readers must go by the count and not by the size.
    step->setRunMachineCount(0);
    std::vector<cmMachine*>& run = step->runMachines();
    int count = 0;
    for (int i = 0; i < nodeCount; ++i) {
        Node* node = nodes[static_cast<size_t>(i)];
        UiLink<Machine_Allocation>* cur = nullptr;
        for (Machine_Allocation* a = acc->run_list[i].next(cur); a; a = acc->run_list[i].next(cur)) {
            cmMachine* m = a->machine();
            if (static_cast<size_t>(count) < run.size())
                run[static_cast<size_t>(count)] = m;
            else
                run.push_back(m);
            // The first allocation in slot order names the step's first machine, so the order of
            // the run lists matters.
            if (count == 0) step->setFirstMachine(m);
            ++count;
            Step::machine_cursor_t mcur = nullptr;
            // A host that serves two nodes gets two entries in the run machines but one in the
            // step's machine list, hence the search before the insert. The node's own list below
            // is searched for the same reason.
            if (!step->machines().find(m)) step->machines().insert_last(m, mcur);
            AttributedAssociation* link = node->machines().find(m);
            AttributedListBase::cursor_t ncur = nullptr;
            if (!link) link = node->machines().AttributedListBase::insert_last(m, ncur);
            auto* usage = link ? static_cast<NodeMachineUsage*>(link->attribute()) : nullptr;
            if (usage) {
                // The usage carries the task count of the allocation, with a negative count stored
                // as 0. The CPU arrays are bounded by initiators times tasks: 4 initiators and
                // `num_tasks` 2 allow up to 8 arrays.
                usage->count_ = std::max(0, a->num_tasks);
                virtual_assign_cpus_adps(usage, a, node->initiatorCount(0) * a->num_tasks, 0);
            }
        }
    }
    step->setRunMachineCount(count);
    // Network usages are built from the machines just written into the step, so this follows the
    // loop, and it runs before the machine locks are released.
    virtual_assign_adapters(step, acc->fabric);
    unlock_all(held, machines, kFn);
    // The partition goes with the machines, under the same hold of the step.
    if (step->job_type_ == Step::kJobTorusline) {
        if (cmTlPartition* p = acc->tlPartition()) {
            // The id, the pointer and the assigned flag describe one partition and change
            // together; the unassign method clears the same three.
            step->tl_partition_id_ = p->id_;
            step->tlPartition(p);
            step->setTlAssigned(true);
            dprintfx(D_ALWAYS, "OX: TL: Step %s: assigned partition %s\n", step->id().c_str(), p->id_.c_str());
            if (!p->reuse_weight_vector.empty()) p->get_interfering_partitions(step->interferingPartitions());
        } else {
            dprintfx(D_ALWAYS,
                     "TL: ERROR in %s: Accumulator object for Torusline step %s does not contain a pointer to "
                     "partition. Data integrity error.\n",
                     kFn, step->id().c_str());
        }
    }
    vs->lastSpace = savedLast;
    dprintfx(kEntryFlag, "virtual_assign_single_step: Exiting(%d)\n", count);
}

// Collects at most `instances` CPU arrays from the allocation. Null entries are skipped and do not
// count against the bound, and with 0 instances an empty set is assigned. The last parameter is
// not used.
void Hard::virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* alloc, int instances, int) {
    if (!usage || !alloc) return;
    std::vector<BitArray> cpus;
    for (CpuUsage* u : alloc->cpuUsages()) {
        if (static_cast<int>(cpus.size()) >= instances) break;
        if (u) cpus.push_back(u->cpuBArray());
    }
    usage->assignAffinityUsages(std::move(cpus));
}

void Hard::virtual_assign_adapters(cmStep* step, uint64_t fabric) {
    dprintfx(kEntryFlag, "virtual_assign_adapters: Entered\n");
    dprintfx(kDetailFlag, "BF PR: virtual_assign_adapters(): step %s\n", step->id().c_str());
    // The old usages are dropped first, so assigning a step twice does not leave the network
    // usages of both solutions on it.
    clear_network_usages(step);
    Vector<OxNetworkUsage*> built(0, 5);
    cmStep::buildNetworkUsage(step, built, static_cast<unsigned long>(fabric));
    for (int i = 0; i < built.size(); ++i) step->networkUsages().emplace_back(built[i]);
    dprintfx(kDetailFlag, "virtual_assign_adapters: network usage size:%d\n",
             static_cast<int>(step->networkUsages().size()));
    dprintfx(kEntryFlag, "virtual_assign_adapters: Exiting(%d)\n", static_cast<int>(step->networkUsages().size()));
}

// Takes back the assignment of the step, or of each member when it belongs to a coscheduled set.
// No record is needed, since what has to be undone is read from the steps themselves.
void Hard::virtual_unassign_step(cmStep* step) {
    cmJob* job = step->cmjob();
    if (!coscheduled(step) || !job) {
        virtual_unassign_single_step(step);
        return;
    }
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur))
        virtual_unassign_single_step(static_cast<cmStep*>(s));
}

void Hard::virtual_unassign_single_step(cmStep* step) {
    dprintfx(kEntryFlag, "virtual_unassign_single_step: Entered\n");
    dprintfx(kDetailFlag, "BF PR: virtual_unassign_step(%s)\n", step->id().c_str());
    if (OxCluster* cluster = OxConfig::this_cluster()) delete_usages(cluster->resources(), step->id());
    // The usages are found through the node and machine links of the step, so this walk has to
    // come before the machines are removed below. After that there would be no way left to reach
    // them.
    for_each_node_machine(step, [&](Node*, cmMachine* m, NodeMachineUsage* usage) {
        delete_usages(m->resources(), step->id());
        if (usage) usage->unassignAffinityUsages();
    });
    clear_network_usages(step);
    step->removeMachines();
    // Each round starts from the head with a new cursor, because the element the old one stood on
    // has been removed. The break ends the loop when an entry cannot be fetched or removed;
    // otherwise the count would never reach 0.
    while (step->machines().count() > 0) {
        Step::machine_cursor_t cur = nullptr;
        AttributedAssociation* a = step->machines().list().next(cur);
        if (!a || !step->machines().remove(a->object())) break;
    }
    step->setRunMachineCount(0);
    if (step->job_type_ == Step::kJobTorusline && step->tlPartition()) {
        step->tlPartition(nullptr);
        step->tl_partition_id_ = string();
        step->setTlAssigned(false);
    }
    dprintfx(kEntryFlag, "virtual_unassign_single_step: Exiting(%d)\n", 0);
}

// Repeats the affinity and adapter checks on the machines of the record the step is about to start
// with. Returns 0 when they pass, -1 when the step has no record, -2 when the resource set check
// fails and -3 when no adapter is free. A failure ends the walk of that node's run list; the
// following nodes are still looked at.
int Hard::completeUsageDataForJobStart(cmStep* step) {
    static constexpr const char* kFn = "int Hard::completeUsageDataForJobStart(cmStep*)";
    dprintfx(kEntryFlag, "completeUsageDataForJobStart: Entered.\n");
    dprintfx(kDetailFlag, "complete usage data for step %s\n", step->id().c_str());
    Accumulator* acc = step->accForJobStart();
    if (!acc) {
        dprintfx(kEntryFlag, "completeUsageDataForJobStart: Exiting(%d).\n", -1);
        return -1;
    }
    VirtualSpaces* vs = virtual_spaces();
    const int savedCurrent = vs->currentSpace;
    const int savedLast = vs->lastSpace;
    // The step starts now, so the checks run from space 0 to its last interfering space. Both ends
    // are restored before returning, while the fabric set below stays as the record has it.
    vs->currentSpace = 0;
    vs->lastSpace = computeLastInterferingVirtualSpace(step);
    OxSwitchAdapter::_use_fabric_global = acc->fabric;
    const std::vector<Node*> nodes = step_nodes(step);
    const int nodeCount = std::min<int>(static_cast<int>(nodes.size()), acc->count());
    const std::vector<cmMachine*> machines = solution_machines(acc, nodeCount);
    MultiLock held = lock_all(machines, kFn);
    int result = 0;
    const RSetReq& rset = step->rsetReq();
    for (int i = 0; i < nodeCount; ++i) {
        Node* node = nodes[static_cast<size_t>(i)];
        UiLink<Machine_Allocation>* cur = nullptr;
        for (Machine_Allocation* a = acc->run_list[i].next(cur); a; a = acc->run_list[i].next(cur)) {
            cmMachine* m = a->machine();
            dprintfx(kReasonFlag, "completeUsageDataForJobStart is looking at mach %s\n", m->name().c_str());
            // The resource set check is skipped only if the machine supports none, the step asks
            // for none and it requests no pcores. One of the three being otherwise is enough to
            // need it.
            const bool noAffinity =
                m->get_rset_support_type() == RSET_NONE && rset.rsetType == RSET_NONE && rset.pcoreReqCount == 0;
            bool failed = false;
            // An allocation that already has CPU usages was settled earlier and is not judged
            // again.
            if (a->cpuUsages().empty() && !noAffinity) {
                StepScheduleResult::setupMachineScheduleResult(m->name());
                int instances = 0;
                const int rc = check_rset_usage(node, a, 0, instances);
                if (instances == 0) {
                    dprintfx(kReasonFlag, "AFNT : RSET check fails on machine %s for step %s, rc = %d", m->name().c_str(),
                             step->id().c_str(), rc);
                    const int first = rset.mcmReq.memAffinity;
                    const int second = rset.mcmReq.adpAffinity;
                    // Decides whether unmet affinity is tolerable. With no pcore request, the
                    // pairs (1, 4) and (2, 4) count as a preference and the start goes on, while
                    // (1, 3) and (2, 3) do not and give -2.
                    const bool preference =
                        rset.pcoreReqCount == 0 && ((first == 1 && second != 3) || (first != 0 && first != 1 && second == 4));
                    if (preference) {
                        dprintfx(kReasonFlag | 0x2,
                                 ", still returning success since affinity is requested as preference.\n");
                    } else {
                        dprintfx(kReasonFlag | 0x2, ".\n");
                        result = -2;
                        failed = true;
                    }
                }
            }
            if (!failed && !step->adapterReqs().empty() && rset.mcmReq.adpAffinity != 3 &&
                check_adapter_usage(step, node, a, 0, 2) == 0) {
                dprintfx(kReasonFlag, "Machine %s does not have free adapter to run the job step %s.\n",
                         m->name().c_str(), step->id().c_str());
                result = -3;
                failed = true;
            }
            if (failed) break;
        }
    }
    unlock_all(held, machines, kFn);
    vs->currentSpace = savedCurrent;
    vs->lastSpace = savedLast;
    dprintfx(kEntryFlag, "completeUsageDataForJobStart: Exiting(%d).\n", result);
    return result;
}

// True when each machine of the step is on the server path, and also when the step has no
// machines. The visitor cannot end the walk, so after the first miss the later calls return at
// once and one machine is logged.
bool Hard::verify_assigned_resources(cmStep* step) {
    // The MAIN's only machine of a step is its own central manager's, which need not serve steps.
    if (scale_across_main()) return true;
    dprintfx(kEntryFlag, "verify_assigned_resources: Entered\n");
    bool ok = true;
    for_each_node_machine(step, [&](Node*, cmMachine* m, NodeMachineUsage*) {
        if (!ok || m->hasStatus(cmMachine::kOnServerpath)) return;
        dprintfx(kReasonFlag, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
                 m->name().c_str());
        ok = false;
    });
    dprintfx(kEntryFlag, "verify_assigned_resources: Exiting(%d)\n", ok ? 1 : 0);
    return ok;
}
