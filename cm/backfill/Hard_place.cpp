// Step placement of the backfill policy: the frame over fabrics and coscheduled sets, the placement
// methods, the machine check state, and the START_CLASS tests.
#include <algorithm>
#include <climits>
#include <deque>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/backfill/Hard.h"
#include "cm/torusline/Partition.h"
#include "cm/backfill/PreemptionHost.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/Solution.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/cmReservation.h"
#include "config/OxConfig.h"
#include "job/Expr.h"
#include "job/Node.h"
#include "job/StepScheduleResult.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxAdapter.h"
#include "machine/OxRunpolicy.h"
#include "util/Fatal.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kReasonFlag = D_NEGOTIATE;
// Names the entry of a rule that limits the tasks of all classes together, and is also the key
// under which the cluster's own rule is looked up.
constexpr const char* kAllClasses = "avuzoduzes";

// The cluster's rule for every class, read again only when its text changes.
const StartClassRec* cluster_start_class() {
    // The parsed rule lives in function statics. The returned pointer stays usable, but its
    // content is replaced when the text changes, so a caller should use it for one check and not
    // keep it.
    static string text;
    static StartClassRec rule;
    static bool have = false;
    OxCluster* cluster = OxConfig::this_cluster();
    const string* now = cluster ? cluster->start_class(string(kAllClasses)) : nullptr;
    if (!now) {
        // Dropping the flag makes a rule that comes back later be parsed again, even when its text
        // equals the one remembered.
        have = false;
        return nullptr;
    }
    if (!have || text != *now) {
        rule = StartClassRec{};
        parse_start_class(*now, rule);
        text = *now;
        have = true;
    }
    return &rule;
}

// Records the reason, logs it and returns -1, so that a check can refuse with a single return. The
// text goes through a "%s" format because a percent sign in a name must not be read as a
// conversion.
int refuse(const string& text) {
    SchedulingReasons::addReason(text);
    dprintfx(kReasonFlag, "%s", text.c_str());
    return -1;
}

}  // namespace

// Returns 0 when the step may start on the machine and -1 with a recorded reason when not. Two
// rules are applied in turn: the one of the step's own class, which limits what may already run
// beside it, and then the cluster's rule. With `withRequirements`, the amounts required at the
// moment are added to the running counts; without it, only what is already charged counts.
int Hard::checkStartClass(cmStep* step, cmMachine* machine, bool withRequirements) {
    const string& stepClass = step->classRec() ? step->classRec()->name() : step->stepVars()->class_name_;
    const char* id = step->id().c_str();
    const char* name = machine->name().c_str();
    ClassRec* cls = step->classRec();
    if (const StartClassRec* rule = cls ? cls->startClass() : nullptr) {
        for (size_t i = 0; i < rule->termNames.size(); ++i) {
            const string& term = rule->termNames[i];
            // A term without a limit of its own gets INT_MAX, which in practice never refuses.
            const int limit = i < rule->termLimits.size() ? rule->termLimits[i] : INT_MAX;
            if (term != kAllClasses) {
                RunClassRec* rc = machine->runClasses.find(term.c_str());
                // A machine without a record for the class has no tasks of it to count, so the
                // term cannot refuse.
                if (!rc) continue;
                const int count = rc->count.getVirtual();
                const int req = withRequirements ? rc->count.getAmountRequirement() : 0;
                // Reaching the limit already refuses. With a limit of 4, a count of 3 and no
                // requirement pass, while a count of 3 with a requirement of 1 does not.
                if (limit <= count + req)
                    return refuse(string::format(
                        "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d "
                        "for class "
                        "%s. Class %s tasks running = %d, req = %d.\n",
                        id, name, stepClass.c_str(), limit, term.c_str(), term.c_str(), count, req));
                continue;
            }
            // The total starts from all tasks on the machine, and the running tasks of the
            // excluded classes are taken off. With 10 running, 3 of them in an excluded class, 7
            // are held against the limit. The requirement is not reduced in the same way.
            int running = machine->tasks_running.getVirtual();
            const int req = withRequirements ? machine->tasks_running.getAmountRequirement() : 0;
            for (const string& excluded : rule->excludedFromAll)
                if (RunClassRec* rc = machine->runClasses.find(excluded.c_str()))
                    running -= rc->count.getVirtual();
            if (limit <= running + req)
                return refuse(string::format(
                    "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for "
                    "\"avuzoduzes\". Total tasks running = %d, req = %d.\n",
                    id, name, stepClass.c_str(), limit, running, req));
        }
    }
    if (const StartClassRec* all = cluster_start_class()) {
        for (size_t i = 0; i < all->termNames.size(); ++i) {
            const string& term = all->termNames[i];
            // Under the cluster's rule the step's own class and the entry for all classes are
            // passed over; what counts here are the tasks of other classes on the machine.
            if (term == stepClass || term == kAllClasses) continue;
            RunClassRec* rc = machine->runClasses.find(term.c_str());
            if (!rc) continue;
            const int limit = i < all->termLimits.size() ? all->termLimits[i] : INT_MAX;
            const int count = rc->count.getVirtual();
            const int req = withRequirements ? rc->count.getAmountRequirement() : 0;
            if (count + req >= limit)
                return refuse(
                    string::format("Step %s cannot run on machine %s because of the "
                                   "START_CLASS[\"avuzoduzes\"] constraint of %d for "
                                   "class %s. Class %s tasks running = %d, req = %d.\n",
                                   id, name, limit, term.c_str(), term.c_str(), count, req));
        }
    }
    return 0;
}

// Applies the machine test to each machine of the step and keeps the first refusal. The flag makes
// the remaining visits return at once, so later machines neither overwrite the result nor add
// reasons. A step without machines gives 0.
int Hard::checkStartClass(cmStep* step, bool withRequirements) {
    int result = 0;
    bool refused = false;
    for_each_node_machine(step, [&](Node*, cmMachine* m, NodeMachineUsage*) {
        if (refused) return;
        result = checkStartClass(step, m, withRequirements);
        if (result < 0) refused = true;
    });
    return result;
}

// ---- step placement ----

namespace {

constexpr uint64_t kDetailFlag = D_PRIO;     // 0x20000
constexpr uint64_t kTraceFlag = D_HANDLERS;  // 0x20000000000
constexpr uint64_t kEntryFlag = D_USAGE;     // 0x40000000000
constexpr uint64_t kArFlag = D_RESERVATION | D_NEGOTIATE;
constexpr uint64_t kResFlag = D_RESERVATION;
constexpr const char* kPlaceSource = "cm/Hard_place";
// As a starting limit, INT_MAX vanishes in a `std::min` with the step's own task limit unless the
// global resource check lowers it.
constexpr int kUnlimitedTasks = INT_MAX;
constexpr int kNotSharedUsage = 3;

bool coscheduled(cmStep* step) {
    return (step->stepVars()->flags_ & StepVars::kCoschedule) != 0;
}

// The machines of the server list in its order, walked on a stack of the caller's own (the cycle may be
// walking the list itself). REQUIRES: serverpath held.
std::vector<cmMachine*> server_machines() {
    std::vector<cmMachine*> out;
    cmMachines* machines = cmMachines::the();
    // Without a machine table the list is empty, and the placement methods then find no candidates
    // instead of failing.
    if (!machines) return out;
    BT_Path::Stack stack;
    for (auto* m = static_cast<cmMachine*>(machines->serverpath.path().BT_Path::locate_first(stack)); m;
         m = static_cast<cmMachine*>(machines->serverpath.path().BT_Path::locate_next(stack)))
        out.push_back(m);
    return out;
}

int list_size(UiList<Machine_Allocation>& list) {
    return list.count();
}

// Tells whether unmet affinity only makes a machine less wanted. Given a resource set type, the
// pair (1, 2) is a preference through its first value and (2, 4) through its second, while (1, 3)
// and (0, 4) are not. The callers use it to sort machines into the run list or the non-preferred
// list.
bool affinity_preferred(cmStep* step) {
    const RSetReq& r = step->rsetReq();
    const int first = r.mcmReq.memAffinity;
    const int second = r.mcmReq.adpAffinity;
    return r.rsetType != RSET_NONE && ((first == 1 && second != 3) || (second == 4 && first != 0));
}

// 1 when the machine satisfies the preferences text, 0 when not or when it cannot be decided.
int preference_of(cmStep* step, cmMachine* m, const string& prefs) {
    // The bare expression is wrapped into a full statement before it is scanned. A text that does
    // not scan gives no expression and is treated like a failed evaluation, so the machine ends up
    // non-preferred and not refused.
    const string statement = dprintfToString("PREFERENCES = (%s)", prefs.c_str());
    EXPR* expr = scan(statement.c_str());
    int value = 0;
    const int rc = expr ? evaluate_bool(expr, value, ExprContextList{m, step, step->job()}) : -1;
    if (expr) free_expr(expr);
    int p = 1;
    if (rc < 0) {
        dprintfx(kReasonFlag, "Step %s has preferences which cannot yet be determined \n",
                 step->id().c_str());
        p = 0;
    } else {
        p = value ? 1 : 0;
    }
    dprintfx(kReasonFlag, "Step %s has preferences %s, i = %d \n", step->id().c_str(), statement.c_str(), p);
    return p;
}

// Removes the first entry for the machine and drops the reference the list held on it. The return
// right after matters, because the cursor stood on the element just taken out. Nothing happens
// when the machine is not in the list.
void remove_machine_from(UiList<Machine_Allocation>& list, cmMachine* m, const char* tag) {
    UiLink<Machine_Allocation>* cur = nullptr;
    for (Machine_Allocation* a = list.next(cur); a; a = list.next(cur)) {
        if (a->machine() != m) continue;
        list.delete_elem(a, cur);
        a->rel_ref(tag);
        return;
    }
}

// The tasks the record already places on the machine, over every node slot.
int tasks_on(Accumulator* acc, const std::vector<Node*>& nodes, cmMachine* m) {
    // Each allocation contributes initiators per node instance times its task count, so a node
    // with 4 initiators and `num_tasks` 1 adds 4. A machine named by two nodes gets the sum of
    // both.
    int tasks = 0;
    for (int i = 0; i < acc->count() && i < static_cast<int>(nodes.size()); ++i) {
        UiLink<Machine_Allocation>* cur = nullptr;
        for (Machine_Allocation* a = acc->run_list[i].next(cur); a; a = acc->run_list[i].next(cur))
            if (a->machine() == m) tasks += nodes[static_cast<size_t>(i)]->initiatorCount(0) * a->num_tasks;
    }
    return tasks;
}

// A machine of the tree is the one whose lock placement holds; only the negotiator thread, holding
// "Update Queues" for write, places steps, so the lock is taken for write (the START cache is kept there).
class MachineHold {
  public:
    // Takes the machine's lock for the life of the object, so each `continue`, `break` or `return`
    // in the placement loops releases it. The name is kept as a pointer and not copied; the
    // callers pass strings that outlive the hold.
    MachineHold(cmMachine* m, const char* who) : m_(m), who_(who) {
        dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", who_, m_->name().c_str());
        m_->lock().p();
        dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", who_, m_->name().c_str());
    }
    ~MachineHold() {
        m_->lock().v();
        dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", who_, m_->name().c_str());
    }
    // Copying is forbidden, since two objects would release the same lock twice.
    MachineHold(const MachineHold&) = delete;
    MachineHold& operator=(const MachineHold&) = delete;

  private:
    cmMachine* m_;
    const char* who_;
};

}  // namespace

namespace {

// Compares the machine sets a refusal was made with against those of the step now. A missing set
// was kept as a vector of size 0, so a missing set matches only an empty one, and the number of
// sets must be equal too.
bool same_maps(const std::vector<BitVector>& kept, cmStep* step) {
    auto& sets = step->machineMaps();
    if (kept.size() != sets.size()) return false;
    for (size_t i = 0; i < kept.size(); ++i)
        if (!sets[i] ? kept[i].size() != 0 : !(kept[i] == *sets[i])) return false;
    return true;
}

// Whether a text of the walk could hold the id other than as the step's: a server machine's name holds
// it. The reasons kept stand for the id by a mark, so such a step's are not kept.
bool id_in_names(cmStep* step, const std::vector<cmMachine*>& tree) {
    const std::string_view id = step->id().view();
    for (cmMachine* m : tree)
        if (m->name().size() >= id.size() && m->name().view().find(id) != std::string_view::npos) return true;
    return false;
}

// The last line of a walk by nodes that found too few machines.
string too_few_machines(const char* id, int available, int needed) {
    // The walk and v0Rejudge_ both get this line from here, so a refusal put together from
    // verdicts ends with the same text as a full walk.
    return dprintfToString("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id,
                           available, needed);
}

}  // namespace

// Places a step, or its whole coscheduled set, and returns null when that fails. For a set the
// result is the first member's record, with the others linked behind it in member order, which
// virtual_assign_step relies on. The caller receives a record with a reference on it and has to
// release it. The last virtual space is put back to what it was on entry.
Accumulator* Hard::schedule_step(cmStep* step, int whatfor) {
    dprintfx(kTraceFlag, "schedule_step: Entered\n");
    VirtualSpaces* vs = virtual_spaces();
    const int savedLast = vs->lastSpace;
    cmJob* job = step->cmjob();
    if (!coscheduled(step) || !job) {
        Accumulator* acc;
        if (whatfor != kForReservation) {
            calculateInterfereTime(step, 0);
            acc = do_schedule_step(step, whatfor);
            vs->lastSpace = savedLast;
        } else {
            acc = do_schedule_step(step, kForReservation);
        }
        dprintfx(kTraceFlag, "schedule_step: Exiting(%d)\n", acc ? 0 : 1);
        return acc;
    }

    // A coscheduled set: every member is placed with the ones before it charged to the virtual books, and
    // the charges are undone afterwards whatever the outcome.
    const _backfill_preempt_method method = step->state() == Step::PREEMPTED ? PREEMPT_SUSPEND : TERMINATE;
    // The step is itself a member of the set, and the loop takes each member's lock in turn, so
    // its own lock is let go here and taken again after the charges are undone.
    step->stepLock().v();
    Accumulator* first = nullptr;
    Accumulator* last = nullptr;
    bool failed = false;
    std::vector<cmStep*> charged;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur)) {
        auto* member = static_cast<cmStep*>(s);
        dprintfx(kReasonFlag, "schedule_step: looking at coschedule step %s\n", member->id().c_str());
        // One member is locked at a time: each path through the loop body releases this lock
        // before the next member is taken, the failing one included.
        member->stepLock().pr_promote();
        if (whatfor != kForReservation) calculateInterfereTime(member, 0);
        Accumulator* acc = do_schedule_step(member, whatfor);
        // One member that does not fit fails the whole set. The members already charged still go
        // through the undo loop below.
        if (!acc) {
            member->stepLock().v();
            dprintfx(kReasonFlag, "schedule_step: coschedule step %s can not be scheduled\n",
                     member->id().c_str());
            failed = true;
            break;
        }
        if (last)
            last->setNext(acc);
        else
            first = acc;
        last = acc;
        // The look ahead uses a copy of the cursor, so the walk itself does not move. The last
        // member is not charged because no other is placed after it: in a set of three, the first
        // two are charged.
        JobStep::step_cursor_t peek = cur;
        if (job->getNextCoscheduleStep(peek)) {
            // The books are charged from the machines written in the step, so the solution is
            // assigned first. A suspended step is tested on the machines it already holds and
            // needs no assignment. The write lock is held just for the change.
            if (method != PREEMPT_SUSPEND) {
                member->stepLock().promote();
                virtual_assign_single_step(member, acc);
                member->stepLock().demote();
            }
            PreemptResourcesTracker::lockMachinesOf(member, nullptr, false);
            PreemptResourcesTracker::decreaseVirtualResourcesBy(member, method, false);
            PreemptResourcesTracker::unlockMachinesOf(member);
            charged.push_back(member);
        }
        member->stepLock().v();
    }
    for (cmStep* member : charged) {
        member->stepLock().pr_promote();
        // The range is worked out again for each member, so that its resources are returned over
        // its own virtual spaces and not over those of the member handled last.
        if (whatfor != kForReservation) vs->lastSpace = computeLastInterferingVirtualSpace(member);
        PreemptResourcesTracker::lockMachinesOf(member, nullptr, false);
        // The resources are returned before the step gives up its machines, since the unassign
        // below empties the very lists that say where the charges were made.
        PreemptResourcesTracker::increaseVirtualResourcesBy(member, method, false);
        PreemptResourcesTracker::unlockMachinesOf(member);
        if (method != PREEMPT_SUSPEND) {
            member->stepLock().promote();
            virtual_unassign_single_step(member);
            member->stepLock().demote();
        }
        member->stepLock().v();
    }
    step->stepLock().pr_promote();
    vs->lastSpace = savedLast;
    if (failed) {
        // Reasons gathered for single members would mislead for the set as a whole, so they are
        // replaced by one message for all of it.
        SchedulingReasons::clear();
        SchedulingReasons::addReason(
            string("Not enough resources to start all job steps in the set of coscheduled job steps.\n"));
        if (first) first->rel_ref("schedule failed.");
        dprintfx(kTraceFlag, "schedule_step: Exiting(%d)\n", 1);
        return nullptr;
    }
    dprintfx(kTraceFlag, "schedule_step: Exiting(%d)\n", 0);
    return first;
}

// Places one step and returns its record, or null. A suspended step is only tested on its own
// machines. For other steps the cheap refusals come first, then one attempt per fabric with the
// method that suits the request; each attempt after the first inherits the machine check state of
// the one before, so machines already ruled out are not tested again.
Accumulator* Hard::do_schedule_step(cmStep* step, int whatfor) {
    dprintfx(kTraceFlag, "do_schedule_step: Entered\n");
    auto exitWith = [](Accumulator* acc) {
        dprintfx(kTraceFlag, "do_schedule_step: Exiting(%d)\n", acc ? 0 : 1);
        return acc;
    };
    // A suspended step resumes only where it ran: the requirements test on its own machines.
    if (step->state() == Step::PREEMPTED) {
        // The machines are collected once and the same list is used for locking and unlocking, so
        // the two calls always match.
        const std::vector<cmMachine*> held = PreemptResourcesTracker::machinesOf(step);
        PreemptResourcesTracker::lockMachinesOf(held);
        PreemptResourcesTracker::initializeRequirementsOnResources(step, PREEMPT_SUSPEND);
        const bool fits = do_test_schedule_with_requirements(step, PREEMPT_SUSPEND, true);
        PreemptResourcesTracker::unlockMachinesOf(held);
        if (!fits) return exitWith(nullptr);
        // The step is marked as started again only when it is to run now and has not had its real
        // resources released under the mark tested here. The change to the step needs its write
        // lock.
        if (step->scheduleNow() && !(step->marks() & cmStep::kMarkRealReleased)) {
            step->stepLock().promote();
            if (PreemptionHost* host = PreemptionHost::the()) host->preemptedStepStarted(step);
            step->setWindowsTakenBack(true);
            step->stepLock().demote();
        }
        // This record carries no machines. It only tells the caller that the step fits, so its run
        // list must not be read as a solution.
        auto* acc = new Accumulator(1);
        acc->get_ref("superficial acc to tell that the step could be scheduled.");
        return exitWith(acc);
    }
    if (!stepWCLLessThanReservationDuration(step, 0)) return exitWith(nullptr);
    VirtualSpaces* vs = virtual_spaces();
    const std::vector<Node*> nodes = step_nodes(step);
    const char* id = step->id().c_str();
    if (whatfor != kForReservation) {
        // A step that wants machines for itself is measured against the count of idle machines
        // before any machine is visited. With 3 idle and minimum instances adding up to 4 it is
        // refused here. A scale-across step goes on, since it may be placed in part.
        if (step->stepVars()->blocking_ == 0 && step->stepVars()->node_usage_ == kNotSharedUsage) {
            const int idle = idle_machines_.getVirtual(vs->currentSpace);
            int needed = 0;
            for (Node* n : nodes) needed += n->min_instances_;
            if (idle < needed && !step->scaleAcross()) {
                // There may be no result object to write to, so it is tested before each use.
                if (StepScheduleResult* r = StepScheduleResult::current())
                    r->storeGlobalScheduleResult(
                        714, dprintfToString("Not enough %s to start step %s, available = %d, needed = %d\n",
                                             "idle machines", id, idle, needed));
                const string why = dprintfToString(
                    "Not enough %s to start step %s which specified \"node_usage = not_shared\", available = "
                    "%d, "
                    "needed = %d\n",
                    "idle machines", id, idle, needed);
                SchedulingReasons::addReason(why);
                dprintfx(kReasonFlag, "do_schedule_step: %s", why.c_str());
                return exitWith(nullptr);
            }
        }
        // Both limits start out unbounded and the global check may lower them. With a step limit
        // of 64 and a returned task limit of 40, the placement below may assign at most 40 tasks.
        int nodeLimit = kUnlimitedTasks;
        int taskLimit = kUnlimitedTasks;
        if (globalResource_check(step, nodeLimit, taskLimit) != 0) return exitWith(nullptr);
        step->max_cluster_tasks_virtual = std::min(step->max_cluster_tasks, taskLimit);
    } else {
        step->max_cluster_tasks_virtual = step->max_cluster_tasks;
    }
    // The consumable resolution keeps no state between placements: the cluster's resources need no
    // preparation.
    Vector<unsigned long> fabrics(0, 5);
    if (OxCluster* cluster = OxConfig::this_cluster()) cluster->get_networkid_list_copy(fabrics);
    const int numFabrics = fabrics.size();
    dprintfx(kReasonFlag, "schedule_step:: num_fabrics = %d.\n", numFabrics);
    // A step without adapter requests needs one attempt, as does one whose first request names
    // "sn_all"; others may try each fabric once. When adapters are wanted and there are no
    // fabrics, the count is 0 and the placement ends below, which also keeps the modulus from
    // dividing by zero.
    int attempts;
    if (step->adapterReqs().empty())
        attempts = 1;
    else if (step->adapterReqs().front().network == "sn_all")
        attempts = 1;
    else
        attempts = numFabrics;
    // The counter moves on with each placement that gets this far, so successive steps begin their
    // attempts on different fabrics.
    const uint64_t rotation = fabric_rotation_++;
    if (attempts < 1) return exitWith(nullptr);

    // The record has one slot per node request: only those are filled, so a step asking for a huge task
    // count costs no more than its nodes.
    const int slots = std::max<int>(1, static_cast<int>(nodes.size()));
    // The placement method, by the step's blocking, host list and task geometry.
    const int blocking = step->stepVars()->blocking_;
    // A request goes by nodes when it has no host list, no usable task geometry and no blocking.
    // Geometry needs both its text and the order of its rows.
    const bool hosts = !step->host_list.empty();
    const bool geometry = step->taskGeometryOrder().size() > 0 && !step->task_geometry_.empty();
    const bool byNodes = !hosts && !geometry && blocking == 0;
    // One attempt by nodes that cannot succeed is answered without its walk (see beginQuickRefusal).
    if (quick_refusal_ && whatfor == kForScheduling && attempts == 1 && byNodes &&
        step->adapterReqs().empty() && !step->scaleAcross() && !coscheduled(step) &&
        by_nodes_cannot_fit_(step, nodes)) {
        // The quick answer leaves the shared fabric as the walk would have: with one attempt the
        // index computed in the loop is 0, so the first fabric is the same choice.
        OxSwitchAdapter::_use_fabric_global = numFabrics > 0 ? fabrics[0] : 0;
        ++quick_refused_;
        return exitWith(nullptr);
    }
    // Only a refusal that leaves reasons is kept: the reasons are what a later step alike is given.
    std::string v0KeyText;
    // A key is made only for a plain dispatch at space 0 that starts with an empty reason list.
    // Reasons already in the list would otherwise be kept as if this walk had given them.
    const std::string* v0Key = nullptr;
    if (v0_dispatch_ && whatfor == kForScheduling && attempts == 1 && byNodes && vs->currentSpace == 0 &&
        SchedulingReasons::list().empty() && v0Signature_(step, nodes, v0KeyText))
        v0Key = &v0KeyText;
    Accumulator* accOld = nullptr;
    Accumulator* solution = nullptr;
    for (int k = 0; k < attempts; ++k) {
        auto* acc = new Accumulator(slots);
        acc->get_ref("start do_schedule_step");
        // The first record gets a new check state. Later ones take over that of the record before,
        // which is why the old record is released only after the state has changed hands.
        if (k == 0) {
            acc->createCheckState(numberOfBits());
        } else {
            if (!accOld) OX_FATAL(kPlaceSource, "acc_old!=__null");
            accOld->handCheckStateTo(*acc);
            if (dprintf_flag_is_set(kDetailFlag)) {
                for (int n = 0; n < acc->count(); ++n)
                    dprintfx(kDetailFlag,
                             "%s: inherit machine resource check state for Node %d: checkHistory[%d], "
                             "reusable[%d]\n",
                             "do_schedule_step", n, acc->checkHistory[n] ? acc->checkHistory[n]->ones() : 0,
                             acc->reusable[n] ? acc->reusable[n]->ones() : 0);
                dprintfx(kDetailFlag, "%s: inherit machine resource check state: unusable[%d]\n",
                         "do_schedule_step", acc->unusable ? acc->unusable->ones() : 0);
            }
            accOld->rel_ref("after resuing old acc");
            accOld = nullptr;
        }
        // The starting fabric rotates. With 3 fabrics and a rotation of 7, the attempts use
        // indexes 1, 2 and 0. The shared fabric below is set before the method runs, as the
        // adapter tests work against it.
        const uint64_t fabric = numFabrics > 0 ? fabrics[static_cast<int>((rotation + k) % attempts)] : 0;
        acc->fabric = fabric;
        OxSwitchAdapter::_use_fabric_global = fabric;
        dprintfx(kReasonFlag, "Attempting fabric number %llu [%d] for step %s.\n",
                 static_cast<unsigned long long>(fabric), k, id);
        int rc;
        const char* method;
        if (byNodes && v0Key) {
            // A step alike in all the walk reads, over the same range and books, was refused before; a
            // start since then changed the books of its machines only.
            method = "schedule_by_nodes";
            auto kept = v0_refusals_.find(*v0Key);
            bool reused = false;
            // The key does not hold the machine sets, so they are compared bit by bit before a
            // kept refusal is considered.
            if (kept != v0_refusals_.end() && same_maps(kept->second.maps, step)) {
                V0Refusal& r = kept->second;
                const size_t bucket = v0WindowBucket_(step);
                // The kept answer stands as it is when no step has started since and the run ends
                // in the same window bucket, or when the refusal rested on the machine sets alone
                // and read no books.
                if ((r.starts == v0_starts_ && r.windowBucket == bucket) || r.bookFree) {
                    reused = SchedulingReasons::replay(r.reasons, step->id());
                    if (reused) rc = r.rc;
                } else if (const V0Refusal::Answer* a = r.answerFor(v0_starts_, bucket)) {
                    reused = SchedulingReasons::replay(a->reasons, step->id());
                    if (reused) rc = a->rc;
                } else if (r.byMachine) {
                    // Rejudging overwrites the result, reasons and bucket of the entry, so the
                    // present answer is put aside first and can still serve a step whose run ends
                    // in another bucket.
                    r.keepAnswer(v0_starts_);
                    if (v0Rejudge_(step, nodes.front(), r, rc)) {
                        reused = true;
                        ++v0_rejudged_;
                    }
                }
            }
            // When replay fails or the entry cannot be judged again, `reused` stays false and the
            // full walk below decides. No refusal is returned without its reasons.
            if (reused) {
                ++v0_reused_;
#ifndef __OPTIMIZE__
                // Unoptimised builds (the tests) check every reuse against the full walk.
                std::deque<string> replayed = SchedulingReasons::list();
                SchedulingReasons::clear();
                const int full = schedule_by_nodes(step, acc, fabric, whatfor);
                if (full != rc || SchedulingReasons::list() != replayed)
                    OX_FATAL(kPlaceSource, "A kept refusal at V0 does not hold for step %s.", id);
#endif
            } else {
                V0Walk walk;
                // The member points to a local object for the length of this one call and is
                // cleared right after it. While it is set, schedule_by_nodes records the verdicts
                // of the machines.
                v0_walk_ = &walk;
                rc = schedule_by_nodes(step, acc, fabric, whatfor);
                v0_walk_ = nullptr;
                // A list that holds the mark byte itself is not shareable: it stays as it is, not kept.
                if (rc != 0 && SchedulingReasons::shareable()) {
                    // The number of reasons is noted before they are taken over. Later it must
                    // equal the number of shared lines, otherwise the positions in the verdicts
                    // would not point at the right lines.
                    const size_t listed = SchedulingReasons::list().size();
                    V0Refusal& r = v0_refusals_[*v0Key];
                    // The entry may be an older one under the same key, so each field is written
                    // again; verdicts or answers left from before would belong to other books.
                    r.maps.clear();
                    for (auto& set : step->machineMaps()) r.maps.push_back(set ? *set : BitVector(0, 0));
                    r.rc = rc;
                    r.starts = v0_starts_;
                    r.windowBucket = v0WindowBucket_(step);
                    r.bookFree = walk.bookFree;
                    r.byMachine = false;
                    r.verdicts.clear();
                    r.current.clear();
                    r.lines.clear();
                    r.answers.clear();
                    // This map keeps its own reference to the last list of the key. The list
                    // therefore outlives the refusal when that is erased below or by v0Started.
                    std::shared_ptr<const SharedMessage>& last = v0_last_lists_[*v0Key];
                    r.reasons = SchedulingReasons::takeShared(step->id(), last);
                    last = r.reasons;
                    const std::vector<const string*>* lines = SchedulingReasons::linesOf(r.reasons);
                    // Verdicts are kept per machine only if the walk judged machines
                    // independently, the refusal depended on the books and there is one line for
                    // each reason listed. Failing this, the refusal can still be reused whole,
                    // until the next start.
                    if (walk.byMachine && !walk.bookFree && lines && lines->size() == listed) {
                        // The verdicts' lines, in the walk's order, then the walk's own last line.
                        r.byMachine = true;
                        r.verdicts.assign(v0Slots_(), V0Verdict{});
                        r.current.assign(walk.verdicts.size(), kNoSlot);
                        for (size_t mi = 0; mi < walk.verdicts.size(); ++mi) {
                            V0Verdict v = walk.verdicts[mi];
                            if (!v.known) continue;
                            const uint32_t slot = walk.slots[mi];
                            // A verdict that reaches past the lines, or has no slot, shows that
                            // the breakdown cannot be relied on. The whole breakdown is then
                            // dropped, not just this machine's part.
                            if (v.first + v.count > lines->size() || slot >= r.verdicts.size()) {
                                r.byMachine = false;
                                break;
                            }
                            // Positions are changed from the walk's list to the entry's own line
                            // vector. If the first verdict copied has its 2 lines at 4 and 5, they
                            // land at 0 and 1 and `first` becomes 0.
                            const uint32_t at = static_cast<uint32_t>(r.lines.size());
                            r.lines.insert(r.lines.end(), lines->begin() + v.first,
                                           lines->begin() + v.first + v.count);
                            v.first = at;
                            r.verdicts[slot] = v;
                            r.current[mi] = slot;
                        }
                        if (!r.byMachine) {
                            r.verdicts.clear();
                            r.current.clear();
                            r.lines.clear();
                        }
                    }
                    // An entry whose reasons cannot be given again would be of no use to a later
                    // step, so it is removed. `r` refers into the map and must not be touched
                    // after that.
                    if (!r.reasons || !SchedulingReasons::replay(r.reasons, step->id()))
                        v0_refusals_.erase(*v0Key);
                }
            }
        } else if (byNodes) {
            method = "schedule_by_nodes";
            rc = schedule_by_nodes(step, acc, fabric, whatfor);
        } else if (blocking != 0 && blocking != 1) {
            // Blocking is looked at before the host list and the geometry, so a step that has both
            // a blocking value and a host list is placed by its blocking. The value 1 stands for
            // packing.
            method = "schedule_by_blocking";
            rc = schedule_by_blocking(step, acc, fabric, whatfor);
        } else if (blocking == 1) {
            method = "schedule_by_packing";
            rc = schedule_by_packing(step, acc, fabric, whatfor);
        } else if (hosts) {
            method = "schedule_by_hostlist";
            rc = schedule_by_hostlist(step, acc, fabric, whatfor);
        } else {
            method = "schedule_by_task_geometry";
            rc = schedule_by_task_geometry(step, acc, fabric, whatfor);
        }
        dprintfx(kDetailFlag, "%s: %s returns %d.\n", "do_schedule_step", method, rc);
        // The methods share one code: 0 is a solution, 1 means another fabric may help, and any
        // other value ends the attempts.
        if (rc == 0) {
            solution = acc;
            break;
        }
        if (step->cmjob()) {
            dprintfx(kReasonFlag,
                     "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n",
                     "do_schedule_step", id, vs->currentSpace, acc->taskCount());
            // A scale-across step takes a partial placement as long as some task was assigned. No
            // earlier record is pending at this point, because it was released when its check
            // state was handed on.
            if (step->scaleAcross() && acc->taskCount() > 0) return exitWith(acc);
        }
        // The failed record is remembered even when the loop is about to end, so that the line
        // after the loop can release it.
        accOld = acc;
        if (rc != 1) break;
    }
    if (accOld) accOld->rel_ref("clean up acc_old");
    if (solution) {
        // A step alone placed at V0 of a dispatch is started next, and v0Started judges its machines again.
        if (!(v0_dispatch_ && whatfor == kForScheduling && vs->currentSpace == 0 && !coscheduled(step)))
            forgetV0Refusals();
        if (whatfor == kForReservation) {
            dprintfx(kArFlag,
                     "AR: Hard::schedule_step: Machines with enough resources to run step %s have been "
                     "selected.\n",
                     id);
        } else if (vs->currentSpace != 0) {
            dprintfx(kReasonFlag, "Step %s can start in FUTURE, V%d..%d\n", id, vs->currentSpace,
                     vs->lastSpace);
        } else {
            dprintfx(kReasonFlag, "Step %s can start NOW, virtual space V%d..%d\n", id, vs->currentSpace,
                     vs->lastSpace);
            // Messages from earlier failed placements no longer apply once the step can start now.
            // For a start in a later space they are left in place.
            step->clearMessages();
        }
    }
    return exitWith(solution);
}

// Builds a text under which steps that the walk by nodes would treat alike share one refusal.
// Returns false when the walk could depend on something the key does not hold, such as the step's
// own reservation, rejected machines, preferences or a start expression that reads the step.
bool Hard::v0Signature_(cmStep* step, const std::vector<Node*>& nodes, std::string& key) {
    // A refusal made while a bound step has its reservation's windows is forgotten when it gives them
    // back: not worth keeping.
    if (walk_reads_the_steps_own(step) || step->scaleAcross() || step->rejectedMachines().count() != 0 ||
        step->state() != Step::IDLE || step->id().empty() || windows_given_back_)
        return false;
    for (Node* n : nodes)
        if (!n->preferences_.empty()) return false;
    // START is read per machine: kept only where every machine answers it alone, whatever the step. Its
    // text changes only with the configuration, outside a cycle.
    if (!v0_machines_known_) {
        v0_start_alone_ = true;
        v0_longest_name_ = 0;
        for (cmMachine* m : server_machines()) {
            MachineHold hold(m, "bool Hard::v0Signature_(cmStep*, const std::vector<Node*>&, std::string&)");
            if (!m->startIsTheMachines()) v0_start_alone_ = false;
            v0_longest_name_ = std::max(v0_longest_name_, m->name().size());
        }
        v0_machines_known_ = true;
    }
    if (!v0_start_alone_) return false;
    // The names are searched only when the id could fit into one. If the longest name has 10
    // characters, an id of 12 cannot be part of any.
    if (step->id().size() <= v0_longest_name_ && id_in_names(step, server_machines())) return false;
    if (step->classRec() && step->classRec()->name().view().find(step->id().view()) != std::string_view::npos)
        return false;
    const VirtualSpaces* vs = virtual_spaces();
    key.clear();
    // The range counts by the allocations whose start it reaches: between two such points use only falls
    // (steps and allocations end), so the bound over a range is the bound over V0 and those starts.
    for (int i = 0; i < cmPlan::the()->resource_allocation_list.size(); ++i) {
        const int at = cmPlan::the()->resource_allocation_list[i]->virtualSpace;
        if (at <= vs->lastSpace) {
            // The separator keeps the numbers apart, so 1 and 23 do not read like 12 and 3. With
            // allocations starting at spaces 2, 5 and 9 and a last space of 6, the key begins with
            // "2@5@;".
            key += std::to_string(at);
            key += '@';
        }
    }
    key += ';';
    // The reservation windows a run meets are not in the signature: they depend on where the run ends,
    // which a kept refusal records (its window bucket) and a step alike is judged again by.
    for (int v : {step->max_cluster_tasks_virtual, step->max_cluster_tasks, planned_tasks_}) {
        // These limits decide how many tasks the walk may assign, so steps that differ in one of
        // them must not share a refusal.
        key += std::to_string(v);
        key += ',';
    }
    append_step_key(step, nodes, key);
    return true;
}

// Notes that a step has started. The overall counter makes whole answers stale, and the counter of
// each machine it runs on makes just that machine's verdicts stale, so the others can be used
// again by v0Rejudge_.
void Hard::v0Started(cmStep* step) {
    ++v0_starts_;
    for_each_node_machine(step, [&](Node*, cmMachine* m, NodeMachineUsage*) {
        const int mi = m->number();
        if (mi < 0) return;
        // The table grows to the highest machine number seen. Readers treat a number past its end
        // as 0 starts.
        if (static_cast<size_t>(mi) >= v0_machine_starts_.size())
            v0_machine_starts_.resize(static_cast<size_t>(mi) + 1, 0);
        ++v0_machine_starts_[static_cast<size_t>(mi)];
    });
    // Refusals that depend on the books and have no verdicts per machine cannot be brought up to
    // date, so they go now.
    std::erase_if(v0_refusals_,
                  [](const auto& kept) { return !kept.second.byMachine && !kept.second.bookFree; });
}

// Gives the number of window turns that lie before the run's expected end. With turns at 100, 200
// and 300, an end of 150 or 200 gives 1 and an end of 201 gives 2. Two runs in one bucket have
// passed the same turns.
size_t Hard::v0WindowBucket_(cmStep* step) const {
    if (window_turns_.empty()) return 0;
    const int64_t end = step->expectedEndTime(cmStep::currentTimePoint());
    return static_cast<size_t>(std::lower_bound(window_turns_.begin(), window_turns_.end(), end) -
                               window_turns_.begin());
}

// Finds where the verdict of a machine is stored for a run with this end. Slots below the number
// of bits stand for a run that passed no turn of the machine; the ones after them follow the turn
// table. The invalid slot is returned for a number out of range.
uint32_t Hard::v0Slot_(int mi, int64_t end) const {
    if (mi < 0 || mi >= numberOfBits()) return kNoSlot;
    const size_t i = static_cast<size_t>(mi);
    if (i + 1 >= window_turn_at_.size()) return static_cast<uint32_t>(mi);
    // The turns the run's end has passed: the last one names the first window met.
    const uint32_t from = window_turn_at_[i], to = window_turn_at_[i + 1];
    // Suppose 100 bits and a machine whose turns 4 to 6 are at 50, 80 and 90. An end of 85 passes
    // turns 4 and 5, `k` stops at 6 and the slot is 105. An end of 50 passes none and gives the
    // machine's own number.
    uint32_t k = from;
    while (k < to && window_turn_from_[k] < end) ++k;
    return k == from ? static_cast<uint32_t>(mi) : static_cast<uint32_t>(numberOfBits()) + k - 1;
}

// Checks one machine as the walk would and stores its code, its lines and the start count they
// hold for. Returns false when the machine could not be judged on its own or its lines cannot be
// kept, and the caller then gives up. The reason list must be empty on entry, because its size is
// compared with the number of texts offered during the check.
bool Hard::v0Judge_(cmStep* step, Node* node, cmMachine* m, V0Refusal& kept, uint32_t slot) {
    static constexpr const char* kFn =
        "bool Hard::v0Judge_(cmStep*, Node*, cmMachine*, V0Refusal&, uint32_t)";
    const int mi = m->number();
    MachineHold hold(m, kFn);
    // What made the recorded walk give up judging machines alone (see schedule_by_nodes).
    if (m->virtuallyPreemptedStepCount != 0 || m->hasStatus(cmMachine::kMasterNodeExclusive) ||
        (m->runpolicy() && m->isExclusive()))
        return false;
    StepScheduleResult::setupMachineScheduleResult(mi, m->name());
    // The allocation serves only the check. Its one reference is dropped right after, so nothing
    // of it reaches a record.
    auto* alloc = new Machine_Allocation(m);
    alloc->get_ref(kFn);
    const uint64_t offered = SchedulingReasons::offered();
    const int r = check_resources(node, alloc, false);
    alloc->rel_ref(kFn);
    if (r != 0) StepScheduleResult::storeMachineTasksMet(0);
    V0Verdict& v = kept.verdicts[slot];
    const size_t first = kept.lines.size();
    // If fewer texts are in the list than were offered, one was dropped as a duplicate, and the
    // verdict would lack it when told in another order. The limit is there because the count is
    // stored in 16 bits.
    if (SchedulingReasons::list().size() != SchedulingReasons::offered() - offered ||
        !SchedulingReasons::takeLines(step->id(), kept.lines) || kept.lines.size() - first > 0xffff) {
        // On failure the list and the line vector are put back to where they were, and the slot is
        // marked unknown so that its old positions are not used.
        SchedulingReasons::clear();
        kept.lines.resize(first);
        v.known = false;
        return false;
    }
    v.known = true;
    v.rc = static_cast<int8_t>(r);
    v.first = static_cast<uint32_t>(first);
    v.count = static_cast<uint16_t>(kept.lines.size() - first);
    // A machine judged again for its windows may have seen no start this cycle.
    v.starts =
        static_cast<size_t>(mi) < v0_machine_starts_.size() ? v0_machine_starts_[static_cast<size_t>(mi)] : 0;
    return true;
}

// Repeats the walk for a single node from stored verdicts and checks only the machines whose start
// count or window has changed. Returns true with the same code and reasons a full refusal would
// give. On false the caller runs the full walk, so giving up costs time but does not change the
// result.
bool Hard::v0Rejudge_(cmStep* step, Node* node, V0Refusal& kept, int& rc) {
    if (kept.maps.size() != 1 || !SchedulingReasons::list().empty()) return false;
    // The walk of schedule_by_nodes for one node, on the first attempt, from the machines' verdicts.
    const BitVector& map = kept.maps[0];
    const int needed = node->min_instances_;
    const int most = node->max_instances_;
    const int inits = node->initiatorCount(0);
    std::vector<const string*> lines;
    lines.reserve(kept.lines.size() + 1);
    // The lines judged now: each must be the only one of its text in the list.
    std::vector<const string*> fresh;
    int taken = 0;
    int tasks = 0;
    int reusable = 0;
    const int64_t end = step->expectedEndTime(cmStep::currentTimePoint());
    // A walk given up leaves no machine's lines known to sit well with the others'.
    auto giveUp = [&kept] {
        // Clearing the current slots makes each line count as fresh in the next attempt, so that
        // it is tested for duplicates again.
        std::fill(kept.current.begin(), kept.current.end(), kNoSlot);
        return false;
    };
    for (cmMachine* m : server_machines()) {
        const int mi = m->number();
        if (mi < 0 || mi >= map.size() || !map[mi]) continue;
        if (taken >= most) return giveUp();
        if (static_cast<size_t>(mi) >= kept.current.size()) return giveUp();
        // Past the task limit the walk skips a node of fixed size but stops for one with a range.
        // The first case can be followed here; the second is left to the full walk.
        if (tasks + inits > step->max_cluster_tasks_virtual) {
            if (needed != most) return giveUp();
            // The skipped machine adds no lines to this answer, so its lines have to be treated as
            // new if it comes back in a later one.
            kept.current[static_cast<size_t>(mi)] = kNoSlot;
            continue;
        }
        const uint32_t starts = static_cast<size_t>(mi) < v0_machine_starts_.size()
                                    ? v0_machine_starts_[static_cast<size_t>(mi)]
                                    : 0;
        // The machine's verdict for the window this run meets, if it was judged for it.
        const uint32_t slot = v0Slot_(mi, end);
        if (slot >= kept.verdicts.size()) return giveUp();
        V0Verdict* v = &kept.verdicts[slot];
        // Lines are fresh when this machine's part of the last answer came from another slot.
        // Lines that stood together in that answer have already been found distinct.
        bool isFresh = kept.current[static_cast<size_t>(mi)] != slot;
        kept.current[static_cast<size_t>(mi)] = slot;
        // A verdict holds only for the start count it was made at. One start on the machine raises
        // the count and forces a new check of this machine, while the others keep theirs.
        if (!v->known || v->starts != starts) {
            if (!v0Judge_(step, node, m, kept, slot)) return giveUp();
            v = &kept.verdicts[slot];
            isFresh = true;
        }
        // Mostly a line or two: appended one by one.
        for (uint32_t i = v->first, e = v->first + v->count; i < e; ++i) {
            lines.push_back(kept.lines[i]);
            if (isFresh) fresh.push_back(kept.lines[i]);
        }
        // Codes 0 and 1 both count as reusable, as in the walk, but only 0 takes the machine.
        if (v->rc == 0 || v->rc == 1) ++reusable;
        if (v->rc == 0) {
            ++taken;
            tasks += inits;
        }
    }
    // Enough machines: the walk would place the step.
    if (taken >= needed) return giveUp();
    SchedulingReasons::addReason(too_few_machines(step->id().c_str(), taken, needed));
    const size_t at = lines.size();
    // The closing line must come back as exactly one new entry. Anything else means that the list
    // does not match what was put together.
    if (!SchedulingReasons::takeLines(step->id(), lines) || lines.size() != at + 1) {
        SchedulingReasons::clear();
        return giveUp();
    }
    fresh.push_back(lines.back());
    // Each fresh line once in the list: counted in one pass over it, the fresh ones sorted.
    std::sort(fresh.begin(), fresh.end(), std::less<const string*>());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    std::vector<uint32_t> times(fresh.size(), 0);
    // Lines are compared by pointer. With fresh lines p and q and a list of p, r, q, p, the second
    // p raises its count to 2 and the attempt is given up.
    for (const string* line : lines) {
        auto it = std::lower_bound(fresh.begin(), fresh.end(), line, std::less<const string*>());
        if (it != fresh.end() && *it == line && ++times[static_cast<size_t>(it - fresh.begin())] > 1)
            return giveUp();
    }
    if (std::find(times.begin(), times.end(), 0u) != times.end()) return giveUp();
    // The same verdict as at the end of the walk: with 4 machines needed and 3 reusable, no other
    // fabric can help and the code is -1; with 4 or more reusable it is 1.
    rc = reusable < needed ? -1 : 1;
    kept.rc = rc;
    // The entry now describes the present books, so the next step alike with the same window
    // bucket is answered without going through the machines.
    kept.starts = v0_starts_;
    kept.windowBucket = v0WindowBucket_(step);
    kept.reasons = SchedulingReasons::share(std::move(lines));
    return SchedulingReasons::replay(kept.reasons, step->id());
}

// Looks up what earlier attempts found out about the machine for this node. Returns -2 when it is
// unusable for the whole step, -1 when it was checked and did not prove reusable, 1 when it was
// checked and is reusable, and 0 on the first look. A first look also marks the machine as
// checked, so calling this twice for one visit would change the answer from 0 to -1.
int Hard::reuse_check(cmStep* step, Accumulator* acc, int node, cmMachine* m) {
    const int i = m->number();
    BitVector* history = acc->checkHistory[node].get();
    BitVector* reusable = acc->reusable[node].get();
    const bool u = acc->unusable && (*acc->unusable)[i];
    const bool h = history && (*history)[i];
    const bool r = reusable && (*reusable)[i];
    dprintfx(kDetailFlag,
             "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = [%c,%c,%c]  for "
             "step %s\n",
             i, m->name().c_str(), node, node, u ? 'X' : '-', h ? 'X' : '-', r ? 'X' : '-',
             step->id().c_str());
    if (u) return -2;
    if (!h) {
        if (history) *history += i;
        dprintfx(kReasonFlag, "Machine %s is marked checked for step %s\n", m->name().c_str(),
                 step->id().c_str());
        return 0;
    }
    return r ? 1 : -1;
}

// Returns 0 when each node has at least its minimum number of machines, otherwise -1. Nothing is
// moved, unlike in preference_nodes.
int Hard::minimum_nodes(cmStep* step, Accumulator* acc) {
    const std::vector<Node*> nodes = step_nodes(step);
    int short_ = 0;
    for (size_t n = 0; n < nodes.size() && static_cast<int>(n) < acc->count(); ++n)
        if (list_size(acc->run_list[n]) < nodes[n]->min_instances_) ++short_;
    return short_ == 0 ? 0 : -1;
}

// Completes the run lists from the machines that were set aside as non-preferred. The first loop
// brings each node up to its minimum, and only when all have it does the second one fill up to the
// maximum, so one node cannot use up machines another needs to start at all. Returns -1 when a
// minimum is not reached.
int Hard::preference_nodes(cmStep* step, Accumulator* acc, int whatfor) {
    const std::vector<Node*> nodes = step_nodes(step);
    const char* id = step->id().c_str();
    const int count = std::min<int>(static_cast<int>(nodes.size()), acc->count());
    int nodesToGo = static_cast<int>(nodes.size());
    dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id, nodesToGo);
    const char* tag = "int Hard::preference_nodes(cmStep*, Accumulator*, int)";
    auto moveFirst = [&](int n) {
        Machine_Allocation* a = acc->non_pref_list[n].delete_first();
        acc->run_list[n].insert_last(a);  // the list's reference moves with it
        acc->incrementTaskCount(nodes[static_cast<size_t>(n)]->initiatorCount(0));
        // A machine may wait in the lists of several nodes. Once it serves node `n` it is taken
        // out of the later lists; the earlier nodes have had their turn in the same loop.
        for (int k = n + 1; k < count; ++k) remove_machine_from(acc->non_pref_list[k], a->machine(), tag);
    };
    for (int n = 0; n < count; ++n) {
        Node* node = nodes[static_cast<size_t>(n)];
        dprintfx(D_RESERVATION,
                 "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
                 "cm_step->theNode(%d)->minInstances()=%d\n",
                 id, n, list_size(acc->non_pref_list[n]), n, list_size(acc->run_list[n]), n,
                 node->min_instances_);
        while (list_size(acc->run_list[n]) < node->min_instances_ && list_size(acc->non_pref_list[n]) > 0)
            moveFirst(n);
        if (list_size(acc->run_list[n]) >= node->min_instances_) --nodesToGo;
        dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id, nodesToGo);
    }
    if (nodesToGo > 0) return -1;
    for (int n = 0; n < count; ++n) {
        Node* node = nodes[static_cast<size_t>(n)];
        while (list_size(acc->run_list[n]) < node->max_instances_ && list_size(acc->non_pref_list[n]) > 0) {
            // Extra machines beyond the minimum are held to the task limit here only for a
            // reservation. With a limit of 64, 60 tasks assigned and 8 initiators on the node, the
            // filling of this node stops at 60.
            if (whatfor == kForReservation &&
                acc->taskCount() + node->initiatorCount(0) > step->max_cluster_tasks_virtual) {
                dprintfx(kArFlag,
                         "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded "
                         "max_cluster_tasks_virtual(%d).\n",
                         acc->taskCount(), step->max_cluster_tasks_virtual);
                break;
            }
            moveFirst(n);
        }
    }
    return 0;
}

namespace {
// Whether the machine check refuses the step on the machine for a reservation: the run from start to end
// meets a window not given back, or one holds the machine somewhere in the range. REQUIRES: the machine's
// lock held.
bool window_keeps(cmMachine* m, int64_t start, int64_t end) {
    // The run and the window are half-open: a window from 100 to 200 is met by a run from 150 to
    // 250, but not by one that starts at 200 or ends at 100.
    for (const cmMachine::ReservedWindow& w : m->reservedWindows)
        if (!w.givenBack && start < w.to && end > w.from) return true;
    return false;
}
bool hold_keeps(cmMachine* m) {
    return m->reservedStatus != 0 && !m->reservedUse.testVirtual(1, 1);
}
}  // namespace

// True means that the walk by nodes is certain to fail; false means only that it has to be made.
// Each possible machine is counted once however many nodes name it, so the count is an upper bound
// on what the walk could take.
bool Hard::by_nodes_cannot_fit_(cmStep* step, const std::vector<Node*>& nodes) {
    static constexpr const char* kFn = "bool Hard::by_nodes_cannot_fit_(cmStep*, const std::vector<Node*>&)";
    // Every machine schedule_by_nodes takes for a node passed check_resources for it, whose task test
    // (never skipped on a first attempt) is this one, or stands for its group (a whole-machine step or an
    // exclusive machine), and no machine is taken for two nodes. A machine a reservation keeps over the
    // run (its hold or a window) is refused by the machine check before any other test, and never stands
    // for a group. A machine that passes goes on to the resource-set check, which can leave messages in
    // the step: then the walk is made in full.
    int needed = 0;
    for (Node* n : nodes) needed += n->min_instances_;
    if (needed <= 0) return false;
    const bool wholeStep = step->stepVars()->node_usage_ == 3 || step->stepVars()->node_usage_ == 4;
    if (wholeStep) return false;
    std::vector<BitVector*> maps;
    for (auto& set : step->machineMaps()) maps.push_back(set.get());
    std::vector<int> inits;
    for (Node* n : nodes) inits.push_back(n->initiatorCount(0) + planned_tasks_);
    const bool dstg = step->classRec() && step->classRec()->isDstgClass();
    const int64_t start = cmStep::currentTimePoint();
    const int64_t end = step->expectedEndTime(start);
    int possible = 0;
    for (cmMachine* m : server_machines()) {
        const int mi = m->number();
        bool named = false;
        for (BitVector* map : maps) named = named || (map && mi >= 0 && mi < map->size() && (*map)[mi]);
        if (!named) continue;
        MachineHold hold(m, kFn);
        // An exclusive machine may be judged through the sample of its group, so the task count
        // here proves nothing against it and it counts as possible.
        bool passes = m->runpolicy() && m->isExclusive();
        if (!passes) {
            const int inUse = dstg ? m->dstg_tasks_running.getVirtual() : m->tasks_running.getVirtual();
            const int max = dstg ? m->maxDstgStarters : m->maxStarters;
            // The machine is possible if the tasks of at least one node that names it still fit:
            // with a maximum of 8 starters and 5 in use, a node of 3 initiators passes and one of
            // 4 does not.
            for (size_t n = 0; n < nodes.size() && n < maps.size() && !passes; ++n)
                passes = maps[n] && mi < maps[n]->size() && (*maps[n])[mi] && inits[n] + inUse <= max;
        }
        if (passes && (window_keeps(m, start, end) || hold_keeps(m))) passes = false;
        if (passes && wantsAffinity(step, m)) return false;
        // Counting ends as soon as enough machines are possible, so a step that may well fit pays
        // for part of the list only.
        if (passes && ++possible >= needed) return false;
    }
    return true;
}

// Fills the run list of each node from the server machines in one walk of two passes, machines
// with virtually preempted steps first. Returns 0 when the nodes have their machines, 1 when
// another fabric may help and -1 when it cannot. Machines the step would rather not use are set
// aside and drawn on only if the preferred ones do not suffice.
int Hard::schedule_by_nodes(cmStep* step, Accumulator* acc, uint64_t, int whatfor) {
    static constexpr const char* kFn = "int Hard::schedule_by_nodes(cmStep*, Accumulator*, uint64_t, int)";
    dprintfx(kEntryFlag, "schedule_by_nodes: Entered\n");
    const std::vector<Node*> nodes = step_nodes(step);
    const int nodeCount = std::min<int>(static_cast<int>(nodes.size()), acc->count());
    const char* id = step->id().c_str();
    const bool masterWanted = step->classRec() && step->classRec()->masterNodeRequired();
    int workers = 0;
    for (Node* n : nodes) workers += n->max_instances_;
    acc->master = 0;
    // The counter starts at the sum of the maximum instances and falls with each worker machine
    // taken. A required master takes one of them for itself: with a sum of 5 there is 1 master and
    // 4 workers.
    acc->worker = workers;
    if (masterWanted) {
        acc->worker = workers - 1;
        acc->master = 1;
    }
    // The consumable resolution keeps no per-requirement state, so there is none to reset.
    BitVector any(numberOfBits(), 0);
    for (auto& set : step->machineMaps())
        if (set) any |= *set;
    // A machine named by several nodes is counted once, because it can serve only one of them. If
    // even this number is below the sum of the minimums, no check of a machine can change the
    // outcome.
    const int available = any.ones();
    int needed = 0;
    for (Node* n : nodes) needed += n->min_instances_;
    if (available < needed) {
        if (StepScheduleResult* r = StepScheduleResult::current())
            r->storeGlobalScheduleResult(
                714,
                dprintfToString("Not enough %s to start step %s completely, available = %d, needed = %d\n",
                                "machines", id, available, needed));
        const string why = dprintfToString("Not enough %s to start step %s, available = %d, needed = %d\n",
                                           "machines", id, available, needed);
        SchedulingReasons::addReason(why);
        dprintfx(kReasonFlag, "schedule_by_nodes: %s", why.c_str());
        if (!step->scaleAcross()) {
            // This refusal rests on the machine sets alone. A start elsewhere does not change it,
            // so it may be reused until the sets themselves differ.
            if (v0_walk_) v0_walk_->bookFree = true;
            dprintfx(kEntryFlag, "schedule_by_nodes: Exiting(%d)\n", -1);
            return -1;
        }
    }
    // A firm step placed in its reservation takes its machines alone (the overlap test is the fit test's).
    cmReservation* member = whatfor == kForReservation ? nullptr : membership_;
    std::vector<cmMachineGroup*> sampled;
    const std::vector<cmMachine*> tree = server_machines();
    // Samples hold for one step and its nodes, so those of an earlier placement are cleared before
    // a machine can pick from them.
    resetGroupSamples(nodeCount, "by_node, release sampleMachAlloc.");

    int nodesToGo = static_cast<int>(nodes.size());
    int done = 0;
    const std::vector<BitVector*> maps = [&] {
        std::vector<BitVector*> out;
        for (auto& set : step->machineMaps()) out.push_back(set.get());
        return out;
    }();
    const bool wholeStep = step->stepVars()->node_usage_ == 3 || step->stepVars()->node_usage_ == 4;
    // A recorded walk: what each machine's check answered, and whether the walk took machines alone.
    V0Walk* walk = whatfor == kForScheduling ? v0_walk_ : nullptr;
    const int64_t walkEnd = walk ? step->expectedEndTime(cmStep::currentTimePoint()) : 0;
    if (walk) {
        // Verdicts can be reused per machine only when a machine's answer does not depend on the
        // others. That calls for a single node, no master and no whole-machine request; the loop
        // withdraws the flag when it meets another dependence.
        walk->byMachine = nodeCount == 1 && nodes.size() == 1 && !masterWanted && !wholeStep;
        walk->verdicts.assign(static_cast<size_t>(any.size()), V0Verdict{});
        walk->slots.assign(static_cast<size_t>(any.size()), kNoSlot);
    }
    for (int pass = 0; pass < 2 && done == 0; ++pass) {
        for (cmMachine* m : tree) {
            if (done != 0) break;
            // The first pass takes only machines that carry virtually preempted steps and the
            // second one the rest. The condition skips a machine when the pass and its count do
            // not belong together.
            if ((pass == 0) != (m->virtuallyPreemptedStepCount != 0)) continue;
            const int mi = m->number();
            if (mi < 0 || mi >= any.size() || !any[mi]) continue;
            MachineHold hold(m, kFn);
            StepScheduleResult::setupMachineScheduleResult(m->number(), m->name());
            dprintfx(kReasonFlag,
                     "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt "
                     "preempt cnt=%d\n",
                     id, m->name().c_str(), acc->master, acc->worker, m->virtuallyPreemptedStepCount);
            const bool masterOnly = m->hasStatus(cmMachine::kMasterNodeExclusive);
            if (walk && (pass == 0 || masterOnly)) walk->byMachine = false;
            // A master-only machine is of use only while a master is wanted, and another machine
            // only while workers are. The walk goes on, since the other kind may still be needed.
            if (masterOnly ? acc->master <= 0 : acc->worker <= 0) continue;
            bool stopWalk = false;
            for (int n = 0; n < nodeCount; ++n) {
                Node* node = nodes[static_cast<size_t>(n)];
                if (list_size(acc->run_list[n]) >= node->max_instances_) {
                    dprintfx(kReasonFlag, "schedule_by_nodes: runlist %d = max instance %d, skip\n", n,
                             node->max_instances_);
                    continue;
                }
                // Master-only machines can serve node 0 and no other.
                if (masterOnly && n > 0) break;
                if (n >= static_cast<int>(maps.size()) || !maps[n] || !(*maps[n])[mi]) continue;
                if (member && !member->holdsMachine(mi)) {
                    // Told for every other machine at each bound step's placement: put together without
                    // printf.
                    string why("Machine ");
                    why += m->name().c_str();
                    why += " is not in reservation ";
                    why += member->reservation_id_.c_str();
                    why += ".\n";
                    SchedulingReasons::addReason(why);
                    dprintfx(kArFlag, "RES(schedule_by_nodes): %s", why.c_str());
                    if (walk) walk->byMachine = false;
                    break;
                }
                const int rc = reuse_check(step, acc, n, m);
                if (walk && rc != 0) walk->byMachine = false;
                // Code -2 rules the machine out for the whole step, so its remaining nodes are not
                // tried. With -1 it has failed for this node alone and the next one gets its turn.
                if (rc == -2) break;
                if (rc == -1) continue;
                dprintfx(kReasonFlag, "Machine %d is in [%d] bit map for step %s\n", mi, n, id);
                const int inits = node->initiatorCount(0);
                // With a limit of 64, 60 tasks assigned and 8 initiators, the next machine would
                // make 68. A node with a range may already have enough, so the walk stops and the
                // minimums decide. A node of fixed size is skipped, as a node with fewer
                // initiators may still fit.
                if (acc->taskCount() + inits > step->max_cluster_tasks_virtual) {
                    if (node->min_instances_ != node->max_instances_) {
                        if (walk) walk->byMachine = false;
                        stopWalk = true;
                        break;
                    }
                    dprintfx(
                        kArFlag,
                        "Hard::schedule_by_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).",
                        acc->taskCount(), step->max_cluster_tasks_virtual);
                    if (whatfor == kForReservation) {
                        dprintfx(kArFlag | 0x2, " Break.\n");
                        break;
                    }
                    // A fixed-size node past the task limit is skipped, for a scale-across step as for any
                    // other: the limit is the cluster's, not an internal inconsistency worth the daemon.
                    if (step->scaleAcross())
                        dprintfx(kArFlag | 0x2, " Try next type of node for scale-across step.\n");
                    else
                        dprintfx(kArFlag | 0x2, " Skip the node.\n");
                    continue;
                }
                auto* alloc = new Machine_Allocation(m);
                alloc->get_ref(kFn);
                int r = 0;
                if (whatfor != kForReservation) {
                    // The idle test reads two books over the whole range: only a machine that could stand
                    // for its group pays for it.
                    const bool whole = wholeStep || (m->runpolicy() && m->isExclusive());
                    cmMachineGroup* g = m->machineGroup;
                    // Only an idle machine without reservations that its group says it stands for
                    // may share a result. Its check would otherwise depend on what runs or is
                    // reserved on it.
                    const bool groupable = whole && g && g->standsFor(m) &&
                                           m->steps_running.testVirtual(1, 1) &&
                                           m->exclusiveUse.testVirtual(1, 1) && m->reservedStatus == 0 &&
                                           m->reservedWindows.empty();
                    // An exclusive machine may be judged by its group's sample: not a machine alone.
                    if (walk && whole) walk->byMachine = false;
                    if (groupable && g->sampleResult(n) != cmMachineGroup::kNotEvaluated) {
                        r = g->sampleResult(n);
                        Machine_Allocation* sample = g->sampleAlloc(n);
                        if (!sample)
                            OX_FATAL(kPlaceSource, "A machine group's result has no sample allocation.");
                        // The sample's figures are copied into this machine's own allocation,
                        // because each allocation in a run list has to name its own machine.
                        alloc->max_tasks_on_machine = sample->max_tasks_on_machine;
                        alloc->num_tasks = sample->num_tasks;
                        alloc->pref_level = sample->pref_level;
                        dprintfx(kReasonFlag,
                                 "by_nodes: pick from mg %s, sampleMachAllocs[%d] ==> %s, rc = %d\n",
                                 g->name().c_str(), n, m->name().c_str(), r);
                    } else if (walk && walk->byMachine) {
                        const size_t before = SchedulingReasons::list().size();
                        const uint64_t offered = SchedulingReasons::offered();
                        r = check_resources(node, alloc, rc == 1);
                        const size_t after = SchedulingReasons::list().size();
                        // A text dropped as one there already could not be told again in another order.
                        if (after - before != SchedulingReasons::offered() - offered ||
                            after - before > 0xffff)
                            walk->byMachine = false;
                        V0Verdict& v = walk->verdicts[static_cast<size_t>(mi)];
                        v.known = true;
                        v.rc = static_cast<int8_t>(r);
                        // The verdict stores the range of its lines in the reason list, from the
                        // size before the check, and the machine's start count at this moment.
                        v.first = static_cast<uint32_t>(before);
                        v.count = static_cast<uint16_t>(after - before);
                        v.starts = mi < static_cast<int>(v0_machine_starts_.size())
                                       ? v0_machine_starts_[static_cast<size_t>(mi)]
                                       : 0;
                        walk->slots[static_cast<size_t>(mi)] = v0Slot_(mi, walkEnd);
                    } else {
                        r = check_resources(node, alloc, rc == 1);
                        if (groupable) {
                            g->storeSample(n, r, alloc, "by_node, save to mach group");
                            dprintfx(kReasonFlag,
                                     "by_nodes: save to   mg %s, sampleMachAllocs[%d] <== %s, rc = %d\n",
                                     g->name().c_str(), n, m->name().c_str(), r);
                            // A group is held once, however many of its machines store samples, so
                            // the single release after the walk matches.
                            if (std::find(sampled.begin(), sampled.end(), g) == sampled.end()) {
                                g->get_ref("selected by_node");
                                sampled.push_back(g);
                            }
                        }
                    }
                }
                // Code 1 refuses the machine on this fabric but still marks it reusable, so it may
                // be tried on the next one. A machine with another failure stays marked as checked
                // only and is passed over there.
                if (r == 0 || r == 1) {
                    dprintfx(kReasonFlag, "Machine %s is marked reusable for step %s.\n", m->name().c_str(),
                             id);
                    if (acc->reusable[n]) *acc->reusable[n] += mi;
                }
                if (r != 0) {
                    alloc->rel_ref(kFn);
                    StepScheduleResult::storeMachineTasksMet(0);
                    // Code -2 is remembered for the step as a whole. Later nodes and later fabrics
                    // skip the machine through reuse_check.
                    if (r == -2) {
                        if (acc->unusable) *acc->unusable += mi;
                        break;
                    }
                    continue;
                }
                dprintfx(kReasonFlag, "Machine %d is reserved for step %s node %d, master %d, worker %d\n",
                         mi, id, n, acc->master, acc->worker);
                int p = 1;
                if (!nodes[0]->preferences_.empty()) p = preference_of(step, m, nodes[0]->preferences_);
                // A machine that passed the checks can still be set aside when affinity is only
                // preferred and its level is below -1. Level -1 itself keeps it preferred.
                if (p == 1 && affinity_preferred(step) && alloc->pref_level < -1) {
                    dprintfx(kReasonFlag,
                             "AFNT: Step %s can use this node only as a non preferred machine with pref "
                             "level %d\n",
                             id, alloc->pref_level);
                    p = 0;
                }
                if (masterOnly) {
                    // The master goes to the head of the list. This insert takes no reference by
                    // itself, so one is added for the list; the local reference is released
                    // further down.
                    acc->run_list[n].insert_first(alloc);
                    alloc->get_ref("Accumulator run_list");
                    --acc->master;
                } else if (p == 0) {
                    if (walk) walk->byMachine = false;
                    // A non-preferred machine is put aside for this node and the loop goes on, so
                    // it may still serve a later node or wait in more than one list.
                    acc->addNonPrefAllocation(n, alloc);
                    alloc->rel_ref(kFn);
                    continue;
                } else {
                    acc->addRunAllocation(n, alloc);
                    acc->incrementTaskCount(inits);
                    --acc->worker;
                }
                alloc->rel_ref(kFn);
                // The machine now has a node, so it must leave the non-preferred lists of the
                // earlier nodes. Otherwise preference_nodes could give it out a second time. Later
                // nodes have not seen it yet.
                for (int k = 0; k < n; ++k) remove_machine_from(acc->non_pref_list[k], m, kFn);
                if (list_size(acc->run_list[n]) >= node->max_instances_) --nodesToGo;
                if (nodesToGo == 0 && acc->master == 0) done = 1;
                break;
            }
            if (stopWalk) {
                // The value 2 only ends both passes. It is turned back into 0 after the loops, so
                // the normal test for the minimum number of machines follows.
                done = done == 0 ? 2 : done;
                break;
            }
        }
    }
    if (done == 2) done = 0;
    for (cmMachineGroup* g : sampled) {
        if (!g) OX_FATAL(kPlaceSource, "A null machine group among the sampled ones.");
        // Samples and group references end with the walk, whatever its outcome. None of the
        // returns further down could do it.
        g->resetSamples(1, "by_node, release sampleMachAlloc, cleanup.");
        g->rel_ref("by_node finished, clean selected mg");
    }
    // The maximums were not all reached. The result is still good when no master is missing and
    // each node has its minimum, if necessary with the help of the non-preferred machines.
    if (done == 0 && acc->master == 0) {
        const bool prefs = !nodes.empty() && !nodes[0]->preferences_.empty();
        int r;
        if (!prefs && !affinity_preferred(step)) {
            r = minimum_nodes(step, acc);
        } else {
            dprintfx(D_RESERVATION,
                     "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n", id,
                     whatfor);
            r = preference_nodes(step, acc, whatfor);
        }
        if (r == 0) done = 1;
    }
    // A Torusline step's machines are its front end: the partition that holds its run comes from the
    // partition search, under the step's write lock.
    if (done == 1 && step->job_type_ == Step::kJobTorusline) {
        // The lock is raised only if it is not already held for writing, and lowered below only if
        // it was raised here. A caller that came in with the write lock keeps it.
        const bool promoted = !step->stepLock().held_by_me(HeldFor::kWrite) && step->stepLock().promote() == 0;
        const int tl = schedule_torusline(step, acc, whatfor == kForReservation ? 1 : 0);
        if (tl == -1) {
            dprintfx(kReasonFlag, "TL: not enough torusline resources for step %s\n", id);
        } else if (cmTlPartition* p = acc->tlPartition()) {
            // A partition the search built gets its id now; its text of used components is its BPs, wires
            // and node cards.
            if (p->id_.empty()) p->id_ = generatePartitionID();
            std::string uses;
            for (int i = 0; i < p->bp_names_.size(); ++i) uses += std::string(p->bp_names_[i].c_str()) + " ";
            for (int i = 0; i < p->wire_names_.size(); ++i) uses += std::string(p->wire_names_[i].c_str()) + " ";
            for (int i = 0; i < p->node_card_names_.size(); ++i)
                uses += std::string(p->node_card_names_[i].c_str()) + " ";
            dprintfx(D_ALWAYS, "OX: TL: Step %s: assign new partition %s which uses %s\n", id, p->id_.c_str(),
                     uses.c_str());
        }
        if (promoted) step->stepLock().demote();
        // Without a partition the step cannot run, whatever machines were found, and the result
        // ends the attempts on other fabrics too.
        if (tl == -1) {
            dprintfx(kEntryFlag, "schedule_by_nodes: Exiting(%d)\n", -1);
            return -1;
        }
    }
    if (done == 1) {
        dprintfx(kEntryFlag, "schedule_by_nodes: Exiting(%d)\n", 0);
        return 0;
    }
    int assigned = 0;
    for (int n = 0; n < nodeCount; ++n) assigned += list_size(acc->run_list[n]);
    const string why = too_few_machines(id, assigned, needed);
    if (StepScheduleResult* r = StepScheduleResult::current()) r->storeGlobalScheduleResult(714, why);
    if (done != -1) {
        SchedulingReasons::addReason(why);
        dprintfx(kReasonFlag, "Hard::schedule_by_nodes: %s", why.c_str());
    }
    for (int n = 0; n < nodeCount; ++n) {
        const int reusable = acc->reusable[n] ? acc->reusable[n]->ones() : 0;
        dprintfx(kReasonFlag, "by_nodes: Node %d has %d reusable machines, requires %d as minimal.\n", n,
                 reusable, nodes[static_cast<size_t>(n)]->min_instances_);
        // Another fabric can only help with machines that passed everything else. With 2 reusable
        // machines and a minimum of 3 the node would fall short on each of them.
        if (reusable < nodes[static_cast<size_t>(n)]->min_instances_) {
            dprintfx(kReasonFlag | 0x2, "\tNo need to try next fabric.\n");
            dprintfx(kEntryFlag, "schedule_by_nodes: Exiting(%d)\n", -1);
            return -1;
        }
    }
    dprintfx(kEntryFlag, "schedule_by_nodes: Exiting(%d)\n", 1);
    return 1;
}

// Gives each node the machine its host list entry names, with no choice among machines. The loop
// does not stop at the first failure, so reasons for the later hosts are collected as well.
// Returns 0 when all nodes are served, 1 when the failures were all due to adapters and -1
// otherwise.
int Hard::schedule_by_hostlist(cmStep* step, Accumulator* acc, uint64_t fabric, int whatfor) {
    static constexpr const char* kFn = "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, uint64_t, int)";
    dprintfx(kEntryFlag, "schedule_by_hostlist: Entered\n");
    const std::vector<Node*> nodes = step_nodes(step);
    const int nodeCount = std::min<int>(static_cast<int>(nodes.size()), acc->count());
    const char* id = step->id().c_str();
    if (OxCluster* cluster = OxConfig::this_cluster()) {
        int floating = 0;
        // The cluster's floating resources are asked about for all nodes before a machine is
        // looked at. A negative sum refuses the step, whatever hosts it names.
        for (Node* node : nodes)
            floating += cluster->resolveResources(*node, OxCluster::kResolveCapacity, nullptr);
        if (floating < 0) {
            SchedulingReasons::addReason("Floating consumable resources are not sufficient.\n");
            dprintfx(kEntryFlag, "schedule_by_hostlist: Exiting(%d)\n", -1);
            return -1;
        }
    }
    // Stand-in: no reservation binds a step to machines.
    dprintfx(kReasonFlag, "schedule_by_hostlist: cm_step node count is %d max_nodes is %d\n",
             static_cast<int>(nodes.size()), acc->count());
    int nodesLeft = static_cast<int>(nodes.size());
    int adapterFailures = 0;
    bool first = true;
    const bool batch = (step->stepFlags() & cmStep::kFlagImmediate) == 0;
    for (int n = 0; n < nodeCount; ++n) {
        Node* node = nodes[static_cast<size_t>(n)];
        // Nodes point into the host list by index. A missing or out-of-range index gives an empty
        // name and ends in the branch for an unknown machine.
        const int h = n < static_cast<int>(step->node_host_index.size())
                          ? step->node_host_index[static_cast<size_t>(n)]
                          : -1;
        const string name = h >= 0 && h < static_cast<int>(step->host_list.size())
                                ? step->host_list[static_cast<size_t>(h)]
                                : string();
        dprintfx(kReasonFlag, "schedule_by_hostlist:host list index is %i, machine is %s\n", h, name.c_str());
        cmMachine* m = nullptr;
        for (cmMachine* c : server_machines())
            if (c->name() == name) {
                m = c;
                break;
            }
        if (!m) {
            // The lookup tells apart a name the cluster does not know and a machine that is known
            // but not among the servers. The machine it returns comes with a reference, which is
            // released at once.
            Machine* known = name.empty() ? nullptr : Machine::find_machine(name.c_str());
            if (!known) {
                SchedulingReasons::addReason(
                    dprintfToString("Machine %s in hostlist is not in the cluster.\n", name.c_str()));
            } else {
                known->rel_ref(nullptr);
                SchedulingReasons::addReason(
                    dprintfToString("Machine %s in hostlist is unavailable.\n", name.c_str()));
            }
            // After such a failure the step cannot be placed any more. Later hosts are then tested
            // only for what would add a further reason.
            first = false;
            continue;
        }
        int r;
        {
            MachineHold hold(m, kFn);
            StepScheduleResult::setupMachineScheduleResult(m->number(), m->name());
            dprintfx(kReasonFlag, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id,
                     m->name().c_str());
            const int rc = reuse_check(step, acc, n, m);
            if (rc == -1 || rc == -2) continue;
            // Machine mode and the basic affinity and adapter needs do not vary with the fabric,
            // so they are tested on the first look only.
            if (rc == 0) {
                OxRunpolicy* policy = m->runpolicy();
                const string mode = policy ? policy->machineMode() : string("general");
                dprintfx(kReasonFlag, "schedule_by_hostlist: machine %s mode is %s\n", m->name().c_str(),
                         mode.c_str());
                if (batch && mode == "interactive") {
                    const string why =
                        dprintfToString("Batch step %s cannot run on machine %s, machine mode is %s\n", id,
                                        m->name().c_str(), mode.c_str());
                    SchedulingReasons::addReason(why);
                    dprintfx(kReasonFlag, "%s", why.c_str());
                    first = false;
                    continue;
                }
                if (!batch && mode == "batch") {
                    dprintfx(kReasonFlag,
                             "Interactive step %s cannot run on machine %s, machine mode is %s\n", id,
                             m->name().c_str(), mode.c_str());
                    SchedulingReasons::addReason(
                        dprintfToString("Interactive step cannot run on machine %s, machine mode is %s.\n",
                                        m->name().c_str(), mode.c_str()));
                    first = false;
                    continue;
                }
                if (!first) continue;
                // The basic tests run with the shared fabric at 0. It is set back to the fabric of
                // this attempt before the full check below.
                OxSwitchAdapter::_use_fabric_global = 0;
                const RSetReq& rset = step->rsetReq();
                if (!(m->get_rset_support_type() == RSET_NONE && rset.rsetType == RSET_NONE &&
                      rset.pcoreReqCount == 0)) {
                    // The test gets an allocation of its own, so that usages it may leave there do
                    // not end up in the record.
                    auto* scratch = new Machine_Allocation(m);
                    scratch->get_ref("byHostlist rset check");
                    int level = kUnlimitedTasks;
                    const int a = check_rset_usage(node, scratch, 1, level);
                    scratch->rel_ref("Hostlist rset check");
                    if (a != 0) {
                        dprintfx(kReasonFlag, "MCM check fails in machine %s for step %s\n",
                                 m->name().c_str(), id);
                        SchedulingReasons::addReason(dprintfToString(
                            "Machine %s cannot be used: cannot meet the affinity requirement.\n",
                            m->name().c_str()));
                        continue;
                    }
                }
                if (!step->adapterReqs().empty()) {
                    auto* scratch = new Machine_Allocation(m);
                    scratch->get_ref("byHostlist adp check");
                    const int a = check_adapter_usage(step, node, scratch, 1, 2);
                    scratch->rel_ref("Hostlist adp check");
                    if (a == 0) {
                        dprintfx(kReasonFlag, "Adapter check fails in machine %s for step %s\n",
                                 m->name().c_str(), id);
                        SchedulingReasons::addReason(dprintfToString(
                            "Machine %s cannot be used: cannot meet the adapter requirement.\n",
                            m->name().c_str()));
                        continue;
                    }
                }
            }
            OxSwitchAdapter::_use_fabric_global = fabric;
            auto* alloc = new Machine_Allocation(m);
            alloc->get_ref(kFn);
            r = 0;
            if (whatfor != kForReservation) {
                // Two nodes may name one host: the tasks the earlier nodes placed there count in the test.
                setPlannedTasks(tasks_on(acc, nodes, m));
                r = check_resources(node, alloc, rc == 1);
                setPlannedTasks(0);
            }
            if (r == 0 || r == 1) {
                dprintfx(kReasonFlag, "Machine %s is marked reusable for step %s.\n", m->name().c_str(), id);
                if (acc->reusable[n]) *acc->reusable[n] += m->number();
            }
            if (r == 1) ++adapterFailures;
            if (r == -2 && acc->unusable) *acc->unusable += m->number();
            if (r == 0) {
                --nodesLeft;
                acc->addRunAllocation(n, alloc);
                acc->incrementTaskCount(node->initiatorCount(0));
            }
            alloc->rel_ref(kFn);
        }
    }
    if (nodesLeft == 0) {
        dprintfx(kEntryFlag, "schedule_by_hostlist: Exiting(%d)\n", 0);
        return 0;
    }
    dprintfx(kReasonFlag,
             "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these two number "
             "are not "
             "equal, no need to try next fabric.\n",
             nodesLeft, adapterFailures);
    // With 3 nodes left and 3 adapter failures, another fabric may solve them all. With 2 adapter
    // failures the third node would fail again, so the attempts end.
    return nodesLeft == adapterFailures ? 1 : -1;
}

namespace {

// Whether a run list of the record already holds the machine: a machine queued in the slots of several
// rows may reach the head of a second list after it filled a row, and every group needs a machine of its own.
bool placed_anywhere(Accumulator* acc, cmMachine* m) {
    for (auto& list : acc->run_list) {
        UiLink<Machine_Allocation>* cur = nullptr;
        for (Machine_Allocation* a = list.next(cur); a; a = list.next(cur))
            if (a->machine() == m) return true;
    }
    return false;
}

// Drops the head slots of the list whose machine already serves a row; false when the list is left empty.
bool head_free(Accumulator* acc, int n) {
    // A machine can wait in several rows and may have been placed since it was queued. Each such
    // head is dropped and `num_slot` reduced with it, so the count keeps matching the list. When
    // this returns true, the caller may take the head.
    while (!acc->slots[n].empty()) {
        cmMachine* m = acc->slots[n][0].machine;
        if (!placed_anywhere(acc, m)) return true;
        acc->slots[n].find_delete(m);
        --acc->num_slot[n];
    }
    return false;
}

bool master_wanted(cmStep* step) {
    return step->classRec() && step->classRec()->masterNodeRequired();
}

// The node of sequence number seq, or -1 when the order names none.
int node_of(cmStep* step, int seq, int nodeCount) {
    // Rows are handled by sequence number and stored by node number, and this maps the first to
    // the second. The result is tested against the record's node count, so it can be used as an
    // index.
    Vector<int>& order = step->taskGeometryOrder();
    if (seq < 0 || seq >= order.size()) return -1;
    const int n = order[seq];
    return n >= 0 && n < nodeCount ? n : -1;
}

}  // namespace

// Places the rows of a task geometry in sequence order. `top_row` is the first row still without a
// machine; machines for rows below it wait in the slots until their row is reached. Returns 0 when
// all rows are filled, 1 when another fabric may help and -1 when not.
int Hard::schedule_by_task_geometry(cmStep* step, Accumulator* acc, uint64_t, int whatfor) {
    static constexpr const char* kFn =
        "int Hard::schedule_by_task_geometry(cmStep*, Accumulator*, uint64_t, int)";
    dprintfx(kEntryFlag, "schedule_by_task_geometry: Entered\n");
    const std::vector<Node*> nodes = step_nodes(step);
    const int nodeCount = std::min<int>(static_cast<int>(nodes.size()), acc->count());
    const char* id = step->id().c_str();
    acc->top_row = 0;
    acc->worker = nodeCount;
    acc->master = 0;
    if (master_wanted(step)) {
        acc->worker = nodeCount - 1;
        acc->master = 1;
        // Sequence 0 on node 0 is the master's row.
        if (node_of(step, 0, nodeCount) == 0) acc->top_row = 1;
    }
    int nodesToGo = nodeCount;
    // The consumable resolution keeps no per-requirement state to reset. Stand-in: no reservation, so no
    // overlap or binding test.
    BitVector* map = step->machineMaps().empty() ? nullptr : step->machineMaps()[0].get();
    const std::vector<cmMachine*> tree = server_machines();
    int result = 0;
    for (int pass = 0; pass < 2 && result == 0; ++pass) {
        for (cmMachine* m : tree) {
            if (result != 0) break;
            if ((pass == 0) != (m->virtuallyPreemptedStepCount != 0)) continue;
            const int mi = m->number();
            if (!map || mi < 0 || mi >= map->size() || !(*map)[mi]) continue;
            MachineHold hold(m, kFn);
            StepScheduleResult::setupMachineScheduleResult(m->number(), m->name());
            dprintfx(kReasonFlag,
                     "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, "
                     "virt preempt "
                     "cnt=%d\n",
                     id, m->name().c_str(), acc->master, acc->worker, m->virtuallyPreemptedStepCount);
            const bool masterOnly = m->hasStatus(cmMachine::kMasterNodeExclusive);
            if (masterOnly ? acc->master <= 0 : acc->worker <= 0) continue;
            // The call returns 1 only when all rows and the master are served, which ends both
            // passes.
            result = check_all_nodes(step, acc, m, nodesToGo, whatfor);
        }
    }
    if (result == 1) {
        dprintfx(kEntryFlag, "schedule_by_task_geometry: Exiting(%d)\n", 0);
        return 0;
    }
    // Some rows are still open. When the step has preferences, the machines set aside for not
    // meeting them get their chance before the step is refused.
    if (acc->master == 0 && !nodes.empty() && !nodes[0]->preferences_.empty() &&
        preference_nodes_for_tg(step, acc) == 0)
        return 0;
    for (int n = 0; n < nodeCount; ++n) {
        const int reusable = acc->reusable[n] ? acc->reusable[n]->ones() : 0;
        const int wanted = nodes[static_cast<size_t>(n)]->max_instances_;
        dprintfx(kReasonFlag, "by_task_geo: Node %d has %d reusable machines, requires %d as minimal.\n", n,
                 reusable, wanted);
        if (reusable < wanted) {
            dprintfx(kReasonFlag | 0x2, "\tNo need to try next fabric.\n");
            return -1;
        }
    }
    return 1;
}

// Offers one machine to the rows in sequence order and puts it to at most one use: it fills the
// top row, waits as non-preferred or joins the slots of later rows. Returns 1 when this completes
// the placement and 0 otherwise.
int Hard::check_all_nodes(cmStep* step, Accumulator* acc, cmMachine* m, int& nodesToGo, int whatfor) {
    static constexpr const char* kFn =
        "int Hard::check_all_nodes(cmStep*, Accumulator*, cmMachine*, int&, int)";
    const std::vector<Node*> nodes = step_nodes(step);
    const int nodeCount = std::min<int>(static_cast<int>(nodes.size()), acc->count());
    const char* id = step->id().c_str();
    const int mi = m->number();
    dprintfx(kReasonFlag, "Check_all_nodes: Machine %s, step %s, top row %d\n", m->name().c_str(), id,
             acc->top_row);
    const string prefs = nodes.empty() ? string() : nodes[0]->preferences_;
    const int prefer = prefs.empty() ? 0 : preference_of(step, m, prefs);
    const bool masterOnly = m->hasStatus(cmMachine::kMasterNodeExclusive);
    const bool masterWanted = master_wanted(step);
    const int qualified = mi >= 0 && static_cast<size_t>(mi) < step->node_qualified.size()
                              ? step->node_qualified[static_cast<size_t>(mi)]
                              : -1;
    for (int seq = 0; seq < nodeCount; ++seq) {
        const int n = node_of(step, seq, nodeCount);
        if (n < 0) continue;
        Node* node = nodes[static_cast<size_t>(n)];
        if (list_size(acc->run_list[n]) >= node->max_instances_) {
            dprintfx(kReasonFlag, "Check_all_nodes: Runlist for n %d = max instance %d\n", n,
                     node->max_instances_);
            continue;
        }
        if (masterOnly ? n != 0 : (masterWanted && n == 0)) continue;
        dprintfx(kReasonFlag, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n",
                 m->name().c_str(), id, qualified, seq);
        // `node_qualified` holds the first row the machine is good for, and -1 means none. A
        // machine with the value 2 passes over rows 0 and 1 and is considered from row 2 on.
        if (qualified < 0 || seq < qualified) continue;
        const int rc = reuse_check(step, acc, n, m);
        if (rc == -2) return 0;
        if (rc == -1) continue;
        dprintfx(kReasonFlag, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n",
                 mi, n, id, seq);
        auto* alloc = new Machine_Allocation(m);
        alloc->get_ref(kFn);
        // For a reservation the present load of the machine does not matter, so it is taken as
        // fitting without a check.
        const int r = whatfor == kForReservation ? 0 : check_resources(node, alloc, false);
        if (r == 0 || r == 1) {
            dprintfx(kReasonFlag, "Machine %s is marked reusable for step %s.\n", m->name().c_str(), id);
            if (acc->reusable[n]) *acc->reusable[n] += mi;
        }
        if (r == -2) {
            alloc->rel_ref(kFn);
            if (acc->unusable) *acc->unusable += mi;
            return 0;
        }
        if (r != 0) {
            alloc->rel_ref(kFn);
            continue;
        }
        dprintfx(
            kReasonFlag,
            "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n", mi,
            id, n, acc->master, acc->worker, seq);
        if (seq == acc->top_row || masterOnly) {
            if (prefs.empty() || masterOnly || prefer == 1) {
                --nodesToGo;
                if (masterOnly) {
                    acc->run_list[n].insert_first(alloc);
                    alloc->get_ref("Accumulator run_list");
                    --acc->master;
                } else {
                    acc->addRunAllocation(n, alloc);
                    acc->incrementTaskCount(node->initiatorCount(0));
                    --acc->worker;
                    acc->top_row = seq + 1;
                }
                alloc->rel_ref(kFn);
                for (int k = 0; k < n; ++k) remove_machine_from(acc->non_pref_list[k], m, kFn);
                // Filling the last open row ends the placement. In the other case the new top row
                // may already have a waiting machine, so the rows below are tried at once.
                if (acc->master == 0 && nodesToGo == 0) return 1;
                return masterOnly ? 0 : move_top_row_down(step, acc, nodesToGo);
            }
            // All non-preferred machines wait in list 0, whatever row they were meant for. The row
            // is kept apart, by machine number, because preference_nodes_for_tg must not give the
            // machine to an earlier one.
            acc->addNonPrefAllocation(0, alloc);
            alloc->rel_ref(kFn);
            if (acc->non_pref_node.size() <= static_cast<size_t>(mi))
                acc->non_pref_node.resize(static_cast<size_t>(mi) + 1, -1);
            acc->non_pref_node[static_cast<size_t>(mi)] = seq;
            dprintfx(kReasonFlag,
                     "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq "
                     "%d, list "
                     "size %d\n",
                     id, m->name().c_str(), seq, list_size(acc->non_pref_list[0]));
            return 0;
        }
        // The slots take references of their own, so the local one is released after the call.
        process_secondary_nodes(step, acc, alloc, prefer, seq);
        alloc->rel_ref(kFn);
        return 0;
    }
    return 0;
}

// Queues a machine that suits a later row. It is entered in that row and in each following one up
// to and including the first whose queue was empty, so one machine may be listed several times.
// head_free sorts this out when rows are filled.
int Hard::process_secondary_nodes(cmStep* step, Accumulator* acc, Machine_Allocation* alloc, int prefer,
                                  int seq) {
    static constexpr const char* kFn =
        "int Hard::process_secondary_nodes(cmStep*, Accumulator*, Machine_Allocation*, int, int)";
    const int nodeCount = std::min<int>(static_cast<int>(step_nodes(step).size()), acc->count());
    const char* id = step->id().c_str();
    dprintfx(kReasonFlag,
             "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n", id,
             acc->master, acc->worker, seq, acc->top_row, prefer);
    const bool masterWanted = master_wanted(step);
    for (int s = seq; s < nodeCount; ++s) {
        const int n = node_of(step, s, nodeCount);
        if (n < 0 || (masterWanted && n == 0)) continue;
        alloc->get_ref(kFn);
        Slot slot;
        slot.machine = alloc->machine();
        slot.machine_index = slot.machine ? slot.machine->number() : -1;
        slot.order_key = 0;
        slot.prefer = prefer;
        slot.allocation = alloc;
        const bool wasEmpty = acc->slots[n].empty();
        acc->slots[n].order_insert(slot);
        ++acc->num_slot[n];
        // The queue of a row is held to the number of rows from the top one to it. With the top
        // row at 2, row 4 keeps 3 candidates: even if rows 2 and 3 each take one of them, one
        // remains.
        const int freed = acc->slots[n].within_bound(s - acc->top_row + 1);
        acc->num_slot[n] -= freed;
        dprintfx(kReasonFlag,
                 "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n", id, n,
                 freed, acc->num_slot[n], s, acc->top_row);
        if (wasEmpty) break;
    }
    return 0;
}

// After the top row was filled, fills the rows below from their queues until one has no free
// candidate. Returns 1 when that completes the placement. The loop index and `top_row` move on
// together, the master's row included, which is passed over without taking a machine.
int Hard::move_top_row_down(cmStep* step, Accumulator* acc, int& nodesToGo) {
    const std::vector<Node*> nodes = step_nodes(step);
    const int nodeCount = std::min<int>(static_cast<int>(nodes.size()), acc->count());
    const char* id = step->id().c_str();
    dprintfx(kReasonFlag, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", id, acc->master,
             acc->worker, acc->top_row);
    if (acc->top_row >= nodeCount) return 0;
    const bool masterWanted = master_wanted(step);
    const bool prefs = !nodes.empty() && !nodes[0]->preferences_.empty();
    for (int s = acc->top_row; s < nodeCount; ++s) {
        const int n = node_of(step, s, nodeCount);
        if (n < 0) return 0;
        if (masterWanted && n == 0) {
            acc->top_row = s + 1;
            continue;
        }
        if (!head_free(acc, n)) return 0;
        const Slot& head = acc->slots[n][0];
        // The head does not meet the preferences, so it is set aside with its row. The method
        // stops here, because a later machine in the walk may still fill this row as a preferred
        // one.
        if (prefs && head.prefer == 0) {
            acc->addNonPrefAllocation(0, head.allocation);
            const int mi = head.machine_index;
            if (mi >= 0) {
                if (acc->non_pref_node.size() <= static_cast<size_t>(mi))
                    acc->non_pref_node.resize(static_cast<size_t>(mi) + 1, -1);
                acc->non_pref_node[static_cast<size_t>(mi)] = s;
            }
            dprintfx(kReasonFlag,
                     "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, "
                     "list size %d, "
                     "more %d, m %d\n",
                     id, head.machine ? head.machine->name().c_str() : "", list_size(acc->non_pref_list[0]),
                     nodesToGo, mi);
            return 0;
        }
        acc->addRunAllocation(n, head.allocation);
        acc->incrementTaskCount(nodes[static_cast<size_t>(n)]->initiatorCount(0));
        ++acc->top_row;
        --acc->worker;
        --nodesToGo;
        dprintfx(kReasonFlag,
                 "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, "
                 "nodes_to_go %d, more "
                 "%d, top row %d\n",
                 id, n, acc->master, acc->worker, nodesToGo, acc->num_slot[n], acc->top_row);
        if (acc->master == 0 && nodesToGo == 0) return 1;
    }
    return 0;
}

// Last try for a task geometry with preferences: goes through the rows in order and fills the open
// ones from their slots or from the non-preferred machines. Returns 0 only when all rows have
// their minimum.
int Hard::preference_nodes_for_tg(cmStep* step, Accumulator* acc) {
    const std::vector<Node*> nodes = step_nodes(step);
    const int nodeCount = std::min<int>(static_cast<int>(nodes.size()), acc->count());
    const char* id = step->id().c_str();
    int nodesToGo = nodeCount;
    dprintfx(kReasonFlag, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", id, nodesToGo);
    bool inOrder = true;
    for (int seq = 0; seq < nodeCount && nodesToGo > 0; ++seq) {
        const int n = node_of(step, seq, nodeCount);
        if (n < 0) return -1;
        Node* node = nodes[static_cast<size_t>(n)];
        if (list_size(acc->run_list[n]) < node->min_instances_) {
            dprintfx(
                kReasonFlag,
                "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
                id, seq, n, nodesToGo, list_size(acc->non_pref_list[0]));
            // The slots are used only as long as all rows before this one are complete.
            if (inOrder && head_free(acc, n)) {
                acc->addRunAllocation(n, acc->slots[n][0].allocation);
                acc->incrementTaskCount(node->initiatorCount(0));
                --acc->worker;
                if (list_size(acc->run_list[n]) == node->min_instances_) --nodesToGo;
                dprintfx(kReasonFlag,
                         "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, "
                         "nodes_to_go %d\n",
                         id, n, acc->worker, nodesToGo);
                continue;
            }
            if (list_size(acc->non_pref_list[0]) == 0) return -1;
            UiLink<Machine_Allocation>* cur = nullptr;
            int i = 0;
            for (Machine_Allocation* a = acc->non_pref_list[0].next(cur); a;
                 a = acc->non_pref_list[0].next(cur), ++i) {
                cmMachine* am = a->machine();
                dprintfx(kReasonFlag, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n",
                         id, list_size(acc->non_pref_list[0]), i, am ? am->name().c_str() : "");
                const int mi = am ? am->number() : -1;
                const int heldFor = mi >= 0 && static_cast<size_t>(mi) < acc->non_pref_node.size()
                                        ? acc->non_pref_node[static_cast<size_t>(mi)]
                                        : 0;
                // A machine set aside for row 3 is not good for row 2 and is passed over there,
                // but it may serve row 3 or a later one. A machine that already serves some row is
                // skipped too.
                if (heldFor > seq || placed_anywhere(acc, am)) continue;
                acc->non_pref_list[0].delete_elem(a, cur);
                acc->run_list[n].insert_last(a);  // the list's reference moves with it
                acc->incrementTaskCount(node->initiatorCount(0));
                --acc->worker;
                // The loop must end here, since the element under the cursor has just moved to
                // another list.
                break;
            }
        }
        if (list_size(acc->run_list[n]) == node->min_instances_)
            --nodesToGo;
        else
            inOrder = false;
    }
    return nodesToGo == 0 ? 0 : -1;
}

namespace {

// One machine's evaluation for blocking and packing: its allocation (the fit test's usages) and its free
// task slots; machines that offer none are not kept.
struct SlotSample {
    cmMachine* machine;
    Machine_Allocation* alloc;  // one reference of the sample's own
    int free;
    // Counts the tasks given to this machine so far by blocking, which may visit it in several
    // rounds.
    int tasks = 0;
};

}  // namespace

// Evaluates every qualified machine once for the step's single node: the check state, the machine-group
// sample for steps that need whole idle machines, and the free task slots. Samples come in tree order,
// machines carrying virtually preempted steps first.
static std::vector<SlotSample> evaluate_slots(Hard& hard, cmStep* step, Accumulator* acc, int whatfor,
                                              const char* fn, const char* kind) {
    // Hands each kept sample over with one reference on its allocation; the caller must release
    // them all, used or not. The list stays empty when the step has no node or no machine set.
    std::vector<SlotSample> out;
    const std::vector<Node*> nodes = step_nodes(step);
    if (nodes.empty() || acc->count() < 1) return out;
    Node* node = nodes[0];
    BitVector* map = step->machineMaps().empty() ? nullptr : step->machineMaps()[0].get();
    const std::vector<cmMachine*> tree = server_machines();
    Hard::resetGroupSamples(1, "release sampleMachAlloc.");
    const bool wholeStep = step->stepVars()->node_usage_ == 3 || step->stepVars()->node_usage_ == 4;
    std::vector<cmMachineGroup*> sampled;
    const string selected = dprintfToString("selected %s", kind);
    for (int pass = 0; pass < 2; ++pass) {
        for (cmMachine* m : tree) {
            if ((pass == 0) != (m->virtuallyPreemptedStepCount != 0)) continue;
            const int mi = m->number();
            if (!map || mi < 0 || mi >= map->size() || !(*map)[mi]) continue;
            MachineHold hold(m, fn);
            StepScheduleResult::setupMachineScheduleResult(m->number(), m->name());
            const int rc = hard.reuse_check(step, acc, 0, m);
            // Machines ruled out on an earlier fabric are skipped before an allocation is made.
            if (rc == -1 || rc == -2) continue;
            auto* alloc = new Machine_Allocation(m);
            alloc->get_ref(fn);
            int r = 0;
            int free = 0;
            const bool idle = m->steps_running.testVirtual(1, 1) && m->exclusiveUse.testVirtual(1, 1);
            const bool whole = wholeStep || (m->runpolicy() && m->isExclusive());
            cmMachineGroup* g = m->machineGroup;
            // A group's result may stand for this machine only if the step or the machine calls
            // for exclusive use and the machine is idle over the whole range. Reservations are
            // always judged machine by machine.
            const bool groupable = whatfor != Hard::kForReservation && idle && whole && g && g->standsFor(m);
            if (groupable && g->sampleResult(0) != cmMachineGroup::kNotEvaluated) {
                r = g->sampleResult(0);
                free = g->sampleFreeMachineSlots;
                Machine_Allocation* sample = g->sampleAlloc(0);
                if (!sample) OX_FATAL(kPlaceSource, "A machine group's result has no sample allocation.");
                alloc->max_tasks_on_machine = sample->max_tasks_on_machine;
                alloc->num_tasks = sample->num_tasks;
                alloc->pref_level = sample->pref_level;
                dprintfx(
                    kReasonFlag,
                    "%s: pick from mg %s, sampleMachAllocs[-] ==> %s, rc = %d, free_machine_slots = %d\n",
                    kind, g->name().c_str(), m->name().c_str(), r, free);
            } else {
                if (whatfor == Hard::kForReservation)
                    free = m->maxStarters;  // Stand-in: no reservation slot table; a machine offers its
                                            // starters.
                else
                    r = hard.get_free_machine_slots(step, node, alloc, free, rc == 1);
                if (groupable) {
                    dprintfx(
                        kReasonFlag,
                        "%s: save to   mg %s, sampleMachAllocs[-] <== %s, rc = %d, free_machine_slots = %d\n",
                        kind, g->name().c_str(), m->name().c_str(), r, free);
                    // The result and the number of free slots are stored together, because the
                    // next idle machine of the group takes both without a check of its own.
                    g->storeSample(0, r, alloc, dprintfToString("%s, save to mach group", kind).c_str());
                    g->sampleFreeMachineSlots = free;
                    if (std::find(sampled.begin(), sampled.end(), g) == sampled.end()) {
                        g->get_ref(selected.c_str());
                        sampled.push_back(g);
                    }
                }
            }
            if (r == 0 || r == 1) {
                dprintfx(kReasonFlag, "Machine %s is marked reusable for step %s.\n", m->name().c_str(),
                         step->id().c_str());
                if (acc->reusable[0]) *acc->reusable[0] += mi;
            }
            if (r == -2 && acc->unusable) *acc->unusable += mi;
            if (r == 0) {
                dprintfx(kArFlag, "AR: %s: Machine %s [%d] has %d free task slots\n", kind, m->name().c_str(),
                         mi, free);
                StepScheduleResult::storeMachineTasksMet(free);
            }
            // A machine that passed but has no free slot is dropped here with its reference. In
            // the other case the reference moves to the sample.
            if (r == 0 && free >= 1) {
                alloc->max_tasks_on_machine = free;
                out.push_back(SlotSample{m, alloc, free});
            } else {
                alloc->rel_ref(fn);
            }
        }
    }
    for (cmMachineGroup* g : sampled) {
        g->resetSamples(1, dprintfToString("%s, release sampleMachAlloc, cleanup.", kind).c_str());
        g->rel_ref(dprintfToString("%s finished, clean selected mg", kind).c_str());
    }
    return out;
}

// The verdict of a placement of one node that fell short: another fabric may help only when a machine
// proved reusable.
static int fabric_verdict(Accumulator* acc, const char* kind) {
    const bool any = acc->reusable[0] && acc->reusable[0]->ones() > 0;
    dprintfx(kReasonFlag, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n", kind, 0,
             any ? "" : "NO");
    if (any) return 1;
    dprintfx(kReasonFlag | 0x2, "\tNo need to try next fabric.\n");
    return -1;
}

// Fills the machines with the most free slots first, so the tasks end up on few machines. For 10
// tasks and free slots of 8, 4 and 4, the first machine gets 8, the second 2 and the third none.
// Returns 0 when all tasks are placed, otherwise the verdict on trying another fabric.
int Hard::schedule_by_packing(cmStep* step, Accumulator* acc, uint64_t, int whatfor) {
    static constexpr const char* kFn = "int Hard::schedule_by_packing(cmStep*, Accumulator*, uint64_t, int)";
    dprintfx(kEntryFlag, "schedule_by_packing: Entered\n");
    const std::vector<Node*> nodes = step_nodes(step);
    const int total = nodes.empty() ? 0 : nodes[0]->min_instances_;
    std::vector<SlotSample> candidates = evaluate_slots(*this, step, acc, whatfor, kFn, "by_packing");
    // Most free slots first; equal ones keep their evaluation order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const SlotSample& a, const SlotSample& b) { return a.free > b.free; });
    acc->master = 0;
    acc->worker = total;
    // The task limit can be lower than the request. With 10 tasks and a limit of 6, at most 6 are
    // assigned, the worker count ends at 4 or more and the step is refused.
    int limit = std::min(total, step->max_cluster_tasks_virtual);
    for (SlotSample& c : candidates) {
        if (limit > 0) {
            const int n = std::min(c.free, limit);
            c.alloc->num_tasks = n;
            acc->incrementTaskCount(n);
            acc->addRunAllocation(0, c.alloc);
            limit -= n;
            acc->worker -= n;
            dprintfx(kReasonFlag,
                     "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
                     c.machine->name().c_str(), c.machine->number(), n, acc->worker, limit);
        }
        // The sample's reference is released for each candidate. Those placed live on through the
        // reference the run list holds.
        c.alloc->rel_ref(kFn);
    }
    acc->traverseMachineAllocations([](Machine_Allocation& a) { a.scrubUsages(); });
    dprintfx(kReasonFlag | kDetailFlag, "schedule_by_packing: Step %s can start %d tasks, still needed %d\n",
             step->id().c_str(), total - acc->worker, total);
    if (acc->worker == 0) {
        dprintfx(kEntryFlag, "schedule_by_packing: Exiting(%d)\n", 0);
        return 0;
    }
    SchedulingReasons::addReason(string("Not enough resources to run all tasks.\n"));
    dprintfx(kReasonFlag, "Not enough resources to run all tasks.\n");
    if (StepScheduleResult* r = StepScheduleResult::current())
        r->storeGlobalScheduleResult(
            714, dprintfToString("Not enough %s to start step %s completely, available = %d, needed = %d\n",
                                 "satisfied task instances", step->id().c_str(), total - acc->worker, total));
    return fabric_verdict(acc, "by_packing");
}

// Hands out the tasks in blocks, one per machine and round. With 10 tasks in blocks of 4 and
// machines offering 8 and 4, round one gives 4 to each; the 2 left are fewer than a block, so
// round two places them on the first machine. Returns 0 when no task is left.
int Hard::schedule_by_blocking(cmStep* step, Accumulator* acc, uint64_t, int whatfor) {
    static constexpr const char* kFn = "int Hard::schedule_by_blocking(cmStep*, Accumulator*, uint64_t, int)";
    dprintfx(kEntryFlag, "schedule_by_blocking: Entered\n");
    const std::vector<Node*> nodes = step_nodes(step);
    const int total = nodes.empty() ? 0 : nodes[0]->min_instances_;
    const int factor = std::max(1, step->stepVars()->blocking_);
    const char* id = step->id().c_str();
    acc->master = 0;
    acc->worker = total;
    int remainder = total % factor;
    dprintfx(kReasonFlag,
             "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n", id, factor,
             total, remainder);
    std::vector<SlotSample> samples = evaluate_slots(*this, step, acc, whatfor, kFn, "by_blocking");
    int b = factor;
    bool retry = false;
    for (;;) {
        int blocks = 0;
        bool stop = false;
        for (SlotSample& s : samples) {
            if (acc->worker < 1 || stop) break;
            // The block size can only shrink, and does so when fewer tasks remain than a full
            // block.
            b = std::min(b, acc->worker);
            dprintfx(kReasonFlag,
                     "schedule_by_blocking : Consider machine %s, index = %d, max_tasks_on_machine = %d, "
                     "max_tasks_on_cluster[ideal/virtual] = %d/%d, tasks_assigned_on_machine = %d, "
                     "tasks_assigned_on_cluster = %d, blocking_factor = %d, remainder = %d\n",
                     s.machine->name().c_str(), s.machine->number(), s.free, step->max_cluster_tasks,
                     step->max_cluster_tasks_virtual, s.tasks, acc->taskCount(), b, remainder);
            // A block must fit whole, both on the machine and under the cluster limit. A machine
            // with 8 free slots and 6 given has room for 2, so a block of 4 passes it by.
            const int room = std::min(s.free - s.tasks, step->max_cluster_tasks_virtual - acc->taskCount());
            if (b > room) continue;
            const int n = b;
            if (remainder == b) {
                dprintfx(kReasonFlag,
                         "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index "
                         "= %d\n",
                         n, s.machine->name().c_str(), s.machine->number());
                remainder = 0;
            }
            s.tasks += n;
            Machine_Allocation* placed = nullptr;
            UiLink<Machine_Allocation>* cur = nullptr;
            for (Machine_Allocation* a = acc->run_list[0].next(cur); a; a = acc->run_list[0].next(cur))
                if (a->machine() == s.machine) placed = a;
            if (placed) {
                // A machine that already received a block has its allocation raised, so it appears
                // once in the run list however many rounds reach it.
                placed->num_tasks += n;
                acc->incrementTaskCount(n);
                dprintfx(kReasonFlag,
                         "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to "
                         "machine %s\n",
                         n, id, s.machine->name().c_str());
            } else {
                placed = new Machine_Allocation;
                placed->get_ref(kFn);
                *placed = *s.alloc;
                // The adapter allocations change hands by a swap, so the sample no longer has
                // them. That is why they are moved only with the machine's first block.
                placed->swapAdpAllocations(s.alloc->adapterAllocations());
                placed->num_tasks = n;
                acc->incrementTaskCount(n);
                acc->addRunAllocation(0, placed);
                placed->rel_ref(kFn);
                dprintfx(
                    kReasonFlag,
                    "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n", n,
                    id, s.machine->name().c_str());
            }
            acc->worker -= n;
            ++blocks;
            dprintfx(kReasonFlag,
                     "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
                     s.machine->name().c_str(), s.machine->number(), n, placed->num_tasks, acc->worker);
            // In the retry round a single remainder block is placed, and the walk over the samples
            // ends after it.
            if (retry) stop = true;
        }
        if (acc->worker < 1 || retry) break;
        // Another round follows only if this one placed a block. Each round therefore lowers the
        // number of remaining tasks, and the loop is bound to end.
        if (blocks > 0) continue;
        // A scale-across step accepts a part of its tasks. When no full block fits any more, the
        // remainder is tried once as a smaller block: for 10 tasks in blocks of 4 that is a block
        // of 2.
        if (step->scaleAcross() && remainder > 0 && remainder < b) {
            dprintfx(kReasonFlag,
                     "SA: schedule_by_blocking : could not find any block, try remainder for SA job.\n");
            b = remainder;
            retry = true;
            continue;
        }
        break;
    }
    // The samples' references are dropped after the last round. The run list holds copies of the
    // allocations, so it does not depend on them.
    for (SlotSample& s : samples) s.alloc->rel_ref("out");
    acc->traverseMachineAllocations([](Machine_Allocation& a) { a.scrubUsages(); });
    dprintfx(kReasonFlag | kDetailFlag, "schedule_by_blocking: Step %s can start %d tasks, needed %d\n", id,
             total - acc->worker, total);
    if (acc->worker == 0) {
        dprintfx(kEntryFlag, "schedule_by_blocking: Exiting(%d)\n", 0);
        return 0;
    }
    if (StepScheduleResult* r = StepScheduleResult::current())
        r->storeGlobalScheduleResult(
            714, dprintfToString("Not enough %s to start the complete step %s, available = %d, needed = %d\n",
                                 "satisfied task instances", id, total - acc->worker, total));
    return fabric_verdict(acc, "by_blocking");
}
