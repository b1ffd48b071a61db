// The resource books a step's demand moves through: gathering into the requirements books, the virtual
// and real moves, machine locking and marks.
#include "cm/PreemptResourcesTracker.h"

#include <algorithm>
#include <map>

#include "cm/JobStartPreemptCollection.h"
#include "cm/Scheduler.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/OxResourceReq.h"
#include "job/ResourceReqList.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/CpuUsage.h"
#include "machine/OxCluster.h"
#include "thread/MultiLock.h"

namespace {

// Moves a step's demand between resource books in two phases. A move first clears and fills the
// requirements books kept on the step's records, its machines and the cluster's floating
// resources, then charges or gives back the demand on the virtual books of the current range, or
// charges the real ones. The requirements are scratch amounts on shared records, so no other step
// may be gathered between the two phases. The locking forms wrap a move in the step's lock and its
// machines' locks; a per-thread map remembers each machine set until the matching unlock.
constexpr const char* kSrc = "cm/PreemptResourcesTracker";
constexpr uint64_t kTraceFlag = 0x100000;
constexpr uint64_t kEntryFlag = 0x40000000000ULL;
// StepResources compares a resource's type with this value when a method does not move every
// consumable.
constexpr int kPreemptableType = 2;

using Method = PreemptResourcesTracker::_backfill_preempt_method;

// The machine locks this thread holds through the step and vector forms, by key.
thread_local std::map<const void*, MultiLock> t_locked;

// What one method moves.
struct MethodFlags {
    int stepCount;    // the user, group, class and schedd step counts move by this
    bool all;         // every consumable, else the preemptable ones only
    bool windows;     // adapter windows move
};

// A missing cluster answers false, so the setting is read only when there is one.
bool adapterPreemption() {
    OxCluster* cluster = OxConfig::this_cluster();
    return cluster && cluster->preemption_support() == 2;
}

// Suspend and terminate add one step to the user, group and class counts; the two assign methods
// add 0 there while tasks and consumables still move. The two suspend variants leave out
// consumables that are not preemptable.
MethodFlags flagsOf(Method m) {
    switch (m) {
        case PreemptResourcesTracker::SUSPEND: return {1, false, adapterPreemption()};
        case PreemptResourcesTracker::TERMINATE: return {1, true, true};
        case PreemptResourcesTracker::ASSIGN_STEP: return {0, true, true};
        case PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP: return {0, false, adapterPreemption()};
    }
    // Reached only by a value outside the enumeration: no step count is added and only preemptable
    // consumables move.
    return {0, false, false};
}

// A step without a class record counts as not data staging.
bool dstgClass(cmStep* step) { return step->classRec() && step->classRec()->isDstgClass(); }

bool exclusive(cmStep* step) {
    StepVars* v = step->stepVars();
    return v->node_usage_ == 3 || v->node_usage_ == 4;
}

// Null while there is no daemon or no scheduler, so callers test the result before they count.
ResourceAmount<int>* idleMachines() {
    cm* daemon = cm::thecm;
    if (!daemon || !daemon->scheduler()) return nullptr;
    return &daemon->scheduler()->idleMachines();
}

OxResourceList* clusterResources() {
    OxCluster* cluster = OxConfig::this_cluster();
    return cluster ? &cluster->resources() : nullptr;
}

// The callback gets each resource by reference, so what it changes is the list's own entry and not
// a copy.
template <class Fn>
void forEachResource(OxResourceList& list, Fn fn) {
    OxResourceList::cursor_t cur = nullptr;
    for (OxResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur)) fn(*r);
}

// The steps a move walks: the whole coscheduled set when asked and the step is coscheduled.
std::vector<cmStep*> stepsOf(cmStep* step, bool coscheduled) {
    // Stand-in: every member of a coscheduled set is charged and booked on its own (its own solution and
    // entry), so a move walks the one step.
    (void)coscheduled;
    return {step};
}

// Consumables: a requirement of the node once per machine instance, of each task per task instance. A
// resource the machine does not have is one of the cluster's floating resources.
void gatherConsumables(cmStep* step, Node* node, cmMachine* m, NodeMachineUsage* usage, bool all, int sign) {
    // Without a usage record the placement count is 0; every amount below then comes to 0 and
    // StepResources books nothing.
    const int placed = usage ? usage->count() : 0;
    OxCluster* cluster = OxConfig::this_cluster();
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = node->tasks().list().next(tc); t; t = node->tasks().list().next(tc)) {
        // A task's demand is multiplied by its instances and by the placements: 4 instances on 2
        // placements with sign -1 give -8, which StepResources splits into a count of 8 and a
        // decrease.
        StepResources f("PreemptResourcesTracker::increaseRequirementsOnResourcesBy", all,
                        StepResources::MACHINE_OR_CLUSTER, cluster, m, sign * t->instances_ * placed);
        t->resourceReqs().traverse(f);
    }
    // The node's own requirements ignore the task instances: the same 2 placements give a count of
    // 2, however many tasks the node has.
    StepResources f("PreemptResourcesTracker::increaseRequirementsOnResourcesBy", all, StepResources::MACHINE_OR_CLUSTER,
                    cluster, m, sign * placed);
    node->resourceReqs().traverse(f);
    (void)step;
}

// Adds (sign 1) or subtracts (-1) the step's demand on the requirements books.
void moveRequirements(cmStep* step, Method method, int sign) {
    const MethodFlags mf = flagsOf(method);
    const bool dstg = dstgClass(step);
    const bool dstgStep = step->isDstgStep() != 0;
    const bool excl = exclusive(step);
    // Collects the tasks of all node and machine pairs, because the user, group and class records
    // get the whole sum in one move after the walk.
    int total = 0;
    MachineOnce counted;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        // A pair without a usage record adds no tasks, but its machine still counts the step.
        const int tasks = usage ? node->initiatorCount(*usage) : 0;
        total += tasks;
        // A machine that two nodes name counts the step once, with the tasks of both.
        if (counted.first(m)) {
            if (sign > 0) {
                m->steps_running.increaseRequirement(1);
                // Exclusive use works as a mark, not a count: the requirement goes up only from
                // below 1 and comes down only from above 0, so a second exclusive step gathered on
                // top leaves it at 1.
                if (excl && m->exclusiveUse.getAmountRequirement() < 1) m->exclusiveUse.increaseRequirement(1);
            } else {
                m->steps_running.decreaseRequirement(1);
                if (excl && m->exclusiveUse.getAmountRequirement() > 0) m->exclusiveUse.decreaseRequirement(1);
            }
        }
        // Tasks of a data-staging class have a book of their own and do not appear in
        // tasks_running.
        ResourceAmount<int>& taskBook = dstg ? m->dstg_tasks_running : m->tasks_running;
        sign > 0 ? taskBook.increaseRequirement(tasks) : taskBook.decreaseRequirement(tasks);
        if (ClassRec* cls = step->classRec()) {
            RunClassRec* rc = m->runClasses.find(cls->name().c_str());
            // In a data-staging class only a data-staging step moves the class count: 3 tasks move
            // 3 for such a step and 0 for another one. In other classes the 3 tasks count for each
            // step.
            const int n = dstg ? (dstgStep ? tasks : 0) : tasks;
            // A machine without a record of the class simply keeps no class count for this step.
            if (rc) sign > 0 ? rc->count.increaseRequirement(n) : rc->count.decreaseRequirement(n);
        }
        if (usage && !usage->cpus().empty()) {
            cmMachineBooks books(*m);
            for (const BitArray& cpus : usage->cpus()) {
                // The reference is held while the books work on the object and given back right
                // after, so u must not be used past rel_ref.
                auto* u = new CpuUsage(cpus);
                u->get_ref("PreemptResourcesTracker::increaseRequirementsOnResourcesBy");
                sign > 0 ? books.increaseRequirementsOnResources(u, step->rsetReq().pcoreReq)
                         : books.decreaseRequirementsOnResources(u, step->rsetReq().pcoreReq);
                u->rel_ref("PreemptResourcesTracker::increaseRequirementsOnResourcesBy");
            }
        }
        // Stand-in: adapters keep no per-time-point window books, so no window requirement moves.
        gatherConsumables(step, node, m, usage, mf.all, sign);
    });
    // The method's step count applies to adding only; subtracting moves one step under each
    // method.
    const int steps = sign > 0 ? mf.stepCount : 1;
    auto move = [sign](ResourceAmount<int>& a, int x) {
        sign > 0 ? a.increaseRequirement(x) : a.decreaseRequirement(x);
    };
    if (UserRec* u = step->userRec()) {
        move(u->steps_running, steps);
        move(u->cur_total_tasks, total);
    }
    if (GroupRec* g = step->groupRec()) {
        move(g->steps_running, steps);
        move(g->cur_total_tasks, total);
    }
    // The user's class record moves one step whatever the method, unlike the user, group and class
    // records around it.
    if (AuxClassRec* a = step->userClassRec()) {
        move(a->steps_running, 1);
        move(a->cur_total_tasks, total);
    }
    if (ClassRec* c = step->classRec()) {
        move(c->steps_running, steps);
        move(c->cur_total_tasks, total);
    }
    // When adding, the schedd's count moves only if the method counts a step, so the assign
    // methods leave it alone.
    if (cmMachine* schedd = step->scheddMachine())
        if (sign < 0 || steps == 1) move(schedd->scheduledSteps, 1);
}

// Clears the gathered demand of one machine; virtual and real amounts stay. The run-class walk
// uses the tree's own path, so the caller must hold the machine's lock for writing.
void resetMachine(cmMachine* m) {
    m->steps_running.resetRequirement();
    m->tasks_running.resetRequirement();
    m->dstg_tasks_running.resetRequirement();
    m->exclusiveUse.resetRequirement();
    for (RunClassRec* r = m->runClasses.first(); r; r = m->runClasses.next()) r->count.resetRequirement();
    forEachResource(m->resources(), [](OxResource& r) { r.usedBook().resetRequirement(); });
    cmMachineBooks(*m).initializeRequirementsOnResources();
}

// Which points of first..last (and, with real, the real amount first) the machine runs no step at.
std::vector<char> idleAt(cmMachine* m, bool real, int first, int last) {
    // With real set, slot 0 is the real amount and the points follow: real with points 0..2 gives
    // four slots. followIdle relies on this layout and on both snapshots having the same range.
    std::vector<char> idle;
    if (real) idle.push_back(m->steps_running.getReal() == 0);
    for (int p = first; p <= last; ++p) idle.push_back(m->steps_running.getVirtual(p) == 0);
    return idle;
}

// The idle-machine count follows the machine from before to after a move of its steps: one less where it
// came to run a step, one more where it runs none any more.
void followIdle(const std::vector<char>& before, const std::vector<char>& after, bool real, int first) {
    ResourceAmount<int>* idle = idleMachines();
    // Without a scheduler there is no idle count to keep.
    if (!idle) return;
    size_t i = 0;
    if (real) {
        // Only a change between idle and busy moves the count. A machine that goes from 2 steps to
        // 1 is busy in both snapshots and changes nothing.
        if (before[0] != after[0]) after[0] ? idle->increaseReal(1, -1) : idle->decreaseReal(1, -1);
        i = 1;
    }
    // p is the point that slot i stands for; with real set and first 0, slot 1 is point 0. Each
    // point is moved by itself, since a machine may become idle at some points of the range and
    // stay busy at others.
    for (int p = first; i < before.size(); ++i, ++p)
        if (before[i] != after[i]) after[i] ? idle->increaseVirtual(1, p, p) : idle->decreaseVirtual(1, p, p);
}

// Applies the gathered requirements to the virtual books of the range (giveBack: increase).
void applyVirtual(cmStep* step, int count, bool coscheduled, bool giveBack) {
    dprintfx(kEntryFlag, giveBack ? "increaseVirtualResourcesByRequirements: Entered\n"
                                  : "decreaseVirtualResourcesByRequirements: Entered\n");
    // A machine's requirement already sums the demand of all nodes placed there, so applying it
    // again for a second node would charge it twice.
    MachineOnce machines;
    std::vector<const void*> records;  // a few per step: searched in place
    for (cmStep* s : stepsOf(step, coscheduled)) {
        for_each_node_machine(s, [&](Node*, cmMachine* m, NodeMachineUsage*) {
            if (!machines.first(m)) return;
            const VirtualSpaces* vs = virtual_spaces();
            // Must be taken before the machine's books move; followIdle can find the machines that
            // became idle or busy only by comparing the two states.
            const std::vector<char> before = idleAt(m, false, vs->currentSpace, vs->lastSpace);
            if (giveBack) {
                m->increaseVirtualResourcesByRequirements(CM_MACHINE_BOOKS);
                // The count is 1 only for a virtualMove that starts at space 0; later starts and
                // the Extra forms pass 0 and leave this number unchanged.
                m->virtuallyPreemptedStepCount += count;
            } else {
                m->decreaseVirtualResourcesByRequirements(CM_MACHINE_BOOKS);
                m->virtuallyPreemptedStepCount -= count;
            }
            followIdle(before, idleAt(m, false, vs->currentSpace, vs->lastSpace), false, vs->currentSpace);
            forEachResource(m->resources(), [giveBack](OxResource& r) {
                giveBack ? r.usedBook().increaseVirtualResourcesByRequirements()
                         : r.usedBook().decreaseVirtualResourcesByRequirements();
            });
            cmMachineBooks books(*m);
            giveBack ? books.increaseVirtualResourcesByRequirements() : books.decreaseVirtualResourcesByRequirements();
        });
        auto apply = [&](const void* owner, ResourceAmount<int>& a) {
            (void)owner;
            giveBack ? a.increaseVirtualResourcesByRequirements() : a.decreaseVirtualResourcesByRequirements();
        };
        // Answers true for a record that is present and not applied yet, and remembers it in the
        // same step. The blocks behind it may therefore use the pointer without another null test.
        auto once = [&](const void* owner) {
            if (!owner || std::find(records.begin(), records.end(), owner) != records.end()) return false;
            records.push_back(owner);
            return true;
        };
        if (UserRec* u = s->userRec(); once(u)) {
            apply(u, u->steps_running);
            apply(u, u->cur_total_tasks);
        }
        if (GroupRec* g = s->groupRec(); once(g)) {
            apply(g, g->steps_running);
            apply(g, g->cur_total_tasks);
        }
        if (AuxClassRec* a = s->userClassRec(); once(a)) {
            apply(a, a->steps_running);
            apply(a, a->cur_total_tasks);
        }
        if (ClassRec* c = s->classRec(); once(c)) {
            apply(c, c->steps_running);
            apply(c, c->cur_total_tasks);
        }
        if (cmMachine* schedd = s->scheddMachine(); once(&schedd->scheduledSteps)) {
            giveBack ? schedd->increaseVirtualResourcesByRequirements(CM_SCHEDD_BOOKS)
                     : schedd->decreaseVirtualResourcesByRequirements(CM_SCHEDD_BOOKS);
        }
        // Stand-in: a top dog keeps no amount of its own yet; Torusline partitions are not planned.
    }
    // Floating resources belong to the cluster and hold one summed requirement, so they are
    // applied once after the walk and not once per machine.
    if (OxResourceList* floating = clusterResources())
        forEachResource(*floating, [giveBack](OxResource& r) {
            giveBack ? r.usedBook().increaseVirtualResourcesByRequirements()
                     : r.usedBook().decreaseVirtualResourcesByRequirements();
        });
    dprintfx(kEntryFlag, giveBack ? "increaseVirtualResourcesByRequirements: Exiting\n"
                                  : "decreaseVirtualResourcesByRequirements: Exiting\n");
}

void gather(cmStep* step, Method method) {
    // The reset must come first: gathering adds to what the books hold, so the demand of the step
    // gathered before would otherwise be applied again with this one.
    PreemptResourcesTracker::initializeRequirementsOnResources(step, method);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(step, method);
}

// The step's read lock for a locking form, unless the thread holds the step already.
class StepReadHold {
public:
    explicit StepReadHold(cmStep* step) : step_(step) {
        if (!step_) return;
        // A thread that holds the step already takes nothing, and taken_ stays false so that the
        // destructor leaves the earlier hold in place.
        if (step_->lock().held_by_me()) return;
        step_->lock().pr();
        taken_ = true;
    }
    ~StepReadHold() {
        if (taken_) step_->lock().v();
    }
    // A copy would release the same lock a second time.
    StepReadHold(const StepReadHold&) = delete;
    StepReadHold& operator=(const StepReadHold&) = delete;

private:
    cmStep* step_;
    bool taken_ = false;
};

void lockStepMachines(cmStep* step) {
    const std::vector<cmMachine*> machines = PreemptResourcesTracker::machinesOf(step);
    PreemptResourcesTracker::lockMachinesOf(machines);
}

void unlockStepMachines(cmStep* step) {
    // The machine list is worked out again from the step, so its placement must stay the same
    // between lock and unlock. With another lowest-numbered machine the hold would not be found
    // and would stay in place.
    PreemptResourcesTracker::unlockMachinesOf(PreemptResourcesTracker::machinesOf(step));
}

void virtualMove(cmStep* step, Method method, bool coscheduled, bool giveBack) {
    VirtualSpaces* vs = virtual_spaces();
    dprintfx(kTraceFlag, giveBack ? "BF PR: VR +V%d..%d(%s by %s)\n" : "BF PR: VR -V%d..%d(%s by %s)\n",
             vs->currentSpace, vs->lastSpace, step->id().c_str(), PreemptResourcesTracker::toString(method));
    // An empty range, such as 3..2, moves nothing. The trace line above still shows the attempt.
    if (vs->currentSpace > vs->lastSpace) return;
    gather(step, method);
    // Passed on to the machines' count of virtually preempted steps: a range of 0..4 changes it by
    // 1, a range of 2..4 leaves it.
    const int count = vs->currentSpace == 0 ? 1 : 0;
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesByRequirements(step, method, count, coscheduled);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(step, method, count, coscheduled);
}

// Follows virtualMove for the step of a starting entry, except that the count passed is 0 for each
// range, so virtuallyPreemptedStepCount does not move.
void extraMove(StartingCMStepContainer* entry, Method method, bool giveBack) {
    VirtualSpaces* vs = virtual_spaces();
    dprintfx(kTraceFlag, giveBack ? "BF PR: VR +eV%d..%d(%s by %s)\n" : "BF PR: VR -eV%d..%d(%s by %s)\n",
             vs->currentSpace, vs->lastSpace, entry->step->id().c_str(), PreemptResourcesTracker::toString(method));
    if (vs->currentSpace > vs->lastSpace) return;
    gather(entry->step, method);
    // Stand-in: no victims yet, so nothing is netted out of the starting step's demand.
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesByRequirements(entry->step, method, 0, true);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(entry->step, method, 0, true);
}

void lockedExtraMove(StartingCMStepContainer* entry, Method method, cmStep* held, bool giveBack) {
    cmStep* step = entry->step;
    // held names a step whose lock the caller has already; that lock is neither taken nor released
    // here. With held null the lock is taken.
    const bool takeStep = step != held;
    if (takeStep) step->lock().p();
    lockStepMachines(step);
    extraMove(entry, method, giveBack);
    unlockStepMachines(step);
    if (takeStep) step->lock().v();
}

}  // namespace

// ---- names, locking and marks ----

const char* PreemptResourcesTracker::toString(int method) {
    switch (method) {
        case SUSPEND: return "SUSPEND";
        case TERMINATE: return "TERMINATE";
        case ASSIGN_STEP: return "ASSIGN_STEP";
        case ASSIGN_SUSPENDED_STEP: return "ASSIGN_SUSPENDED_STEP";
    }
    // Callers print the result with %s, so an unknown number must still give a string and not
    // null.
    return "UNDEFINED";
}

std::vector<cmMachine*> PreemptResourcesTracker::machinesOf(cmStep* step) {
    std::vector<cmMachine*> out;
    // A null step gives an empty list, which the vector forms of lock and unlock treat as nothing
    // to do.
    if (!step) return out;
    MachineOnce seen;
    for_each_node_machine(step, [&](Node*, cmMachine* m, NodeMachineUsage*) {
        // Machines are listed in the order in which the nodes first name them, each one once, so
        // the result is not sorted by number.
        if (seen.first(m)) out.push_back(m);
    });
    return out;
}

void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : machines)
        dprintfx(D_LOCKS, " LOCK: Requested lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "PreemptResourcesTracker::lockMachinesOf");
    // Takes the whole list as one set with the machine number as the ordering key.
    // unlockMachinesOf depends on this same order to find the hold again.
    MultiLock held(
        machines, [](cmMachine& m) { return m.number(); }, [](cmMachine& m) -> Semaphore& { return m.lock(); });
    for (cmMachine* m : machines)
        dprintfx(D_LOCKS, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "PreemptResourcesTracker::lockMachinesOf");
    // Keyed by the set of locks: the vector forms pair by content, not by the caller's vector object.
    std::vector<Semaphore*> locks = held.locks();
    // The first lock stands for the whole set: machines 7, 3 and 5 are filed under the lock of
    // machine 3, whatever order the vector has.
    const void* id = locks.empty() ? nullptr : locks.front();
    if (!id) return;
    // A second hold under the same first machine is an error; emplace would keep the old entry and
    // not file the new hold.
    if (t_locked.count(id)) OXEXCEPT(kSrc, "Machine %s is locked already.", machines.front()->name().c_str());
    // Moving the hold into the thread's map makes it last beyond this function, until this same
    // thread unlocks the set.
    t_locked.emplace(id, std::move(held));
}

void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>& machines) {
    // The lock the vector form keyed its hold by is the first in machine-number order.
    cmMachine* first = nullptr;
    // Finds the lowest machine number without sorting, with the lock's address deciding between
    // equal numbers. The choice must match the order used when locking, or the lookup below
    // misses.
    for (cmMachine* m : machines)
        if (m && (!first || m->number() < first->number() ||
                  (m->number() == first->number() && std::less<const void*>()(&m->lock(), &first->lock()))))
            first = m;
    if (!first) return;
    auto it = t_locked.find(&first->lock());
    // A set that this thread has not locked is passed over, so a second unlock of the same set
    // does nothing.
    if (it == t_locked.end()) return;
    it->second.unlock();
    t_locked.erase(it);
    for (cmMachine* m : machines)
        dprintfx(D_LOCKS, " LOCK: Released lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "PreemptResourcesTracker::unlockMachinesOf");
}

void PreemptResourcesTracker::lockMachinesOf(cmStep* step, MachineTable* table, bool coscheduled) {
    // A coscheduled request needs the table as its record of what was locked. Without one it
    // returns with no lock taken, so the caller must not count on a hold.
    if (coscheduled && !table) return;
    if (!table) {
        // Machine locks rank before a step's: without "Update Queues" held for write (the lock order's
        // exception), the step locks the queues recorded are given up meanwhile and taken again under them.
        cm* daemon = cm::thecm;
        const bool queues = daemon && daemon->updateQueuesLock().held_by_me(HeldFor::kWrite);
        if (queues) {
            lockStepMachines(step);
        } else {
            // The gap lasts until the end of this block, so the machine locking has to stay inside
            // it.
            step_lock_order::Gap gap;
            lockStepMachines(step);
        }
        return;
    }
    for (cmStep* s : stepsOf(step, coscheduled)) {
        for_each_node_machine(s, [&](Node*, cmMachine* m, NodeMachineUsage*) {
            // The table doubles as the list of machines locked so far. Skipping a known one keeps
            // a machine shared by two nodes from being locked twice, which lockMachinesOf treats
            // as an error.
            if (table->find(m->name())) return;
            // A vector of one gives each machine its own entry in the thread's map, which lets the
            // table form of unlock release them one by one.
            std::vector<cmMachine*> one{m};
            lockMachinesOf(one);
            table->insert(m->name(), m);
        });
    }
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) { unlockStepMachines(step); }

void PreemptResourcesTracker::unlockMachinesOf(MachineTable* table) {
    if (!table) return;
    // The entries stay in the table after the release; a table used again for locking must be
    // emptied first, or its machines are skipped as already locked.
    for (auto it = table->begin(); it != table->end(); ++it) {
        std::vector<cmMachine*> one{it->value};
        unlockMachinesOf(one);
    }
}

// Sets a plain 1, not a count, so a machine that several nodes name is cleared by a single unmark.
void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
    for_each_node_machine(step, [](Node*, cmMachine* m, NodeMachineUsage*) { m->preemptMark = 1; });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
    for_each_node_machine(step, [](Node*, cmMachine* m, NodeMachineUsage*) { m->preemptMark = 0; });
}

// ---- the requirements book ----

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method) {
    // The method plays no part here: all books are cleared, including those of consumables that
    // the method will not move.
    dprintfx(kEntryFlag, "initializeRequirementsOnResources: Entered\n");
    auto reset = [](ResourceAmount<int>& a) { a.resetRequirement(); };
    if (UserRec* u = step->userRec()) {
        reset(u->steps_running);
        reset(u->cur_total_tasks);
    }
    if (GroupRec* g = step->groupRec()) {
        reset(g->steps_running);
        reset(g->cur_total_tasks);
    }
    if (AuxClassRec* a = step->userClassRec()) {
        reset(a->steps_running);
        reset(a->cur_total_tasks);
    }
    if (ClassRec* c = step->classRec()) {
        reset(c->steps_running);
        // This book and num_node_avail are cleared with the rest, although moveRequirements adds
        // nothing to them.
        reset(c->numInitAvail);
        reset(c->num_node_avail);
        reset(c->cur_total_tasks);
    }
    if (cmMachine* schedd = step->scheddMachine()) reset(schedd->scheduledSteps);
    // Only this step's machines are cleared. Amounts left on other machines do no harm to the
    // move, because applyVirtual visits the machines of the same step.
    for (cmMachine* m : machinesOf(step)) resetMachine(m);
    if (OxResourceList* floating = clusterResources())
        forEachResource(*floating, [](OxResource& r) { r.usedBook().resetRequirement(); });
    dprintfx(kEntryFlag, "initializeRequirementsOnResources: Exiting\n");
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
    dprintfx(kEntryFlag, "increaseRequirementsOnResourcesBy: Entered\n");
    // Adds on top of what is there, so a caller that wants one step's demand clears the books
    // first, as gather does. Calls for several steps without a reset add up.
    moveRequirements(step, method, 1);
    dprintfx(kEntryFlag, "increaseRequirementsOnResourcesBy: Exiting\n");
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
    dprintfx(kEntryFlag, "decreaseRequirementsOnResourcesBy: Entered\n");
    // Takes the demand out of the requirements books only; the virtual and real amounts are left
    // as they are.
    moveRequirements(step, method, -1);
    dprintfx(kEntryFlag, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

// Unlike the moves, which touch one step's records, this resets the virtual books of all users,
// groups, classes and machines that the walks reach, and of the floating resources, each with the
// same v.
void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& v) {
    dprintfx(kEntryFlag, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
    cm* daemon = cm::thecm;
    // Without a daemon there are no records to walk, and only the cluster's floating resources are
    // reset.
    if (daemon) {
        // Private search stacks: the trees' shared paths are other walks' cursors.
        BT_Path::Stack ustack;
        for (UserRec* u = daemon->userpath.first(ustack); u; u = daemon->userpath.next(ustack)) {
            u->steps_running.resetVirtual(v);
            u->cur_total_tasks.resetVirtual(v);
            // Each user has a class tree of its own, so the inner walk needs a separate stack;
            // using ustack would lose the place among the users.
            BT_Path::Stack stack;
            for (AuxClassRec* a = u->classes.first(stack); a; a = u->classes.next(stack)) {
                a->steps_running.resetVirtual(v);
                a->cur_total_tasks.resetVirtual(v);
            }
        }
        BT_Path::Stack gstack;
        for (GroupRec* g = daemon->grouppath.first(gstack); g; g = daemon->grouppath.next(gstack)) {
            g->steps_running.resetVirtual(v);
            g->cur_total_tasks.resetVirtual(v);
        }
        // A read hold is enough here: the walk changes amounts inside the records but neither adds
        // nor removes one.
        daemon->classpath.lock().pr();
        BT_Path::Stack cstack;
        for (auto* c = static_cast<ClassRec*>(daemon->classpath.path().BT_Path::locate_first(cstack)); c;
             c = static_cast<ClassRec*>(daemon->classpath.path().BT_Path::locate_next(cstack))) {
            c->steps_running.resetVirtual(v);
            c->numInitAvail.resetVirtual(v);
            c->num_node_avail.resetVirtual(v);
            c->cur_total_tasks.resetVirtual(v);
        }
        daemon->classpath.lock().v();
        BT_Path::Stack mstack;
        for (auto* m = static_cast<cmMachine*>(daemon->serverpath.path().BT_Path::locate_first(mstack)); m;
             m = static_cast<cmMachine*>(daemon->serverpath.path().BT_Path::locate_next(mstack))) {
            static constexpr const char* kWho = "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&)";
            dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", kWho, m->name().c_str());
            // Machines are locked one at a time and released before the next one, so this walk
            // never holds two machine locks of its own. The lock is needed for the amounts and for
            // the run-class walk, which uses the tree's own path.
            m->lock().p();
            dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", kWho, m->name().c_str());
            m->steps_running.resetVirtual(v);
            m->tasks_running.resetVirtual(v);
            m->dstg_tasks_running.resetVirtual(v);
            m->exclusiveUse.resetVirtual(v);
            m->scheduledSteps.resetVirtual(v);
            m->reservedUse.resetVirtual(v);
            for (RunClassRec* r = m->runClasses.first(); r; r = m->runClasses.next()) r->count.resetVirtual(v);
            forEachResource(m->resources(), [&](OxResource& r) { r.usedBook().resetVirtual(v); });
            cmMachineBooks(*m).initializeVirtualResources(v);
            m->lock().v();
            dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", kWho, m->name().c_str());
        }
        // Reset along with the machines' steps_running, because followIdle later changes this
        // count only by differences and needs both to start from the same point.
        if (ResourceAmount<int>* idle = idleMachines()) idle->resetVirtual(v);
    }
    if (OxResourceList* floating = clusterResources())
        forEachResource(*floating, [&](OxResource& r) { r.usedBook().resetVirtual(v); });
    dprintfx(kEntryFlag, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}

// ---- moving a step's demand ----

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    // Takes no locks itself: the caller must hold those of the step's machines, since gathering
    // and applying both write to the machines' books.
    virtualMove(step, method, coscheduled, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    virtualMove(step, method, coscheduled, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
    // Declared before the machine locking so that it is released last; the step stays held until
    // unlockStepMachines has worked out the same machine list again.
    StepReadHold hold(step);
    lockStepMachines(step);
    virtualMove(step, method, false, false);
    unlockStepMachines(step);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
    StepReadHold hold(step);
    lockStepMachines(step);
    // Moves this one step only (coscheduled false) and gives its demand back (giveBack true).
    virtualMove(step, method, false, true);
    unlockStepMachines(step);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* entry,
                                                              _backfill_preempt_method method) {
    extraMove(entry, method, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* entry,
                                                              _backfill_preempt_method method) {
    extraMove(entry, method, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* entry) {
    // This form takes the method stored in the entry; the one above lets the caller name another.
    extraMove(entry, entry->preemptMethod, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* entry) {
    extraMove(entry, entry->preemptMethod, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* entry,
                                                                        _backfill_preempt_method method, cmStep* held) {
    lockedExtraMove(entry, method, held, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* entry,
                                                                        _backfill_preempt_method method, cmStep* held) {
    lockedExtraMove(entry, method, held, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* entry,
                                                                        cmStep* held) {
    lockedExtraMove(entry, entry->preemptMethod, held, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* entry,
                                                                        cmStep* held) {
    lockedExtraMove(entry, entry->preemptMethod, held, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method,
                                                                     int count, bool coscheduled) {
    // Applies whatever the requirements books hold now, so they must have been gathered for this
    // same step just before. The method argument is not used, as its effect is already in the
    // gathered amounts.
    applyVirtual(step, count, coscheduled, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method,
                                                                     int count, bool coscheduled) {
    applyVirtual(step, count, coscheduled, true);
}

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method) {
    dprintfx(kTraceFlag, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces()->lastSpace, step->id().c_str(),
             toString(method));
    // The floating resources read their amounts from this gathering; the machines are charged from
    // task totals that the next call counts afresh.
    gather(step, method);
    decreaseRealResourcesByRequirements(step, method);
}

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method) {
    dprintfx(kEntryFlag, "decreaseRealResourcesByRequirements: Entered\n");
    // The real charge is the one the step gives back in decrement_count: machine by machine (each machine
    // once, with the tasks of every node that names it), then the records' task books and the cluster's
    // floating resources.
    const bool counts = step->state() != Step::PREEMPTED && step->state() != Step::PREEMPT_PENDING;
    std::map<cmMachine*, int> tasks;
    // Keeps the order in which the step names its machines; the map is sorted by pointer value,
    // which can differ from run to run.
    std::vector<cmMachine*> order;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        if (!tasks.count(m)) order.push_back(m);
        // A machine named by two nodes with 2 and 3 tasks ends up with 5 and is charged once for
        // all of them.
        tasks[m] += usage ? node->initiatorCount(*usage) : 0;
    });
    const int last = virtual_spaces()->lastSpace;
    for (cmMachine* m : order) {
        // The snapshot covers the real amount as well as points 0 to last, so that followIdle can
        // correct the idle count in both. It has to come before chargeMachine.
        const std::vector<char> before = idleAt(m, true, 0, last);
        step->chargeMachine(m, tasks[m], counts);
        followIdle(before, idleAt(m, true, 0, last), true, 0);
        // A step that is preempted or about to be leaves its user's class books alone, both the
        // tasks here and the step count further down.
        if (counts)
            if (AuxClassRec* uc = step->userClassRec()) uc->cur_total_tasks.increaseReal(tasks[m]);
    }
    if (OxResourceList* floating = clusterResources())
        forEachResource(*floating, [&](OxResource& r) {
            // Only resources for which this step gathered a demand are consumed; the cluster's
            // other floating resources are passed over.
            const int64_t req = static_cast<int64_t>(r.usedBook().getAmountRequirement());
            if (req > 0) r.consume(req, step->id());
        });
    if (counts)
        if (AuxClassRec* uc = step->userClassRec()) uc->steps_running.increaseReal(1);
    step->setMark(cmStep::kMarkRealReleased, true);
    dprintfx(kEntryFlag, "decreaseRealResourcesByRequirements: Exiting\n");
}

// ---- the DaemonInfo dumps ----

void PreemptResourcesTracker::printAnalysis() {}

void PreemptResourcesTracker::printGlobalStepPath() {
    dprintfx(1, "BF PR: global_step_path:\n");
    dprintfx(1, "BF PR: end of global_step_path\n");
}

void PreemptResourcesTracker::printInventory() { dprintfx(1, "BF PR: inventory, START\n"); }

// ---- StepResources ----

StepResources::StepResources(const char* label, bool allResources, ResourceReqFunctor_flag_bits scope,
                             OxCluster* cluster, OxMachine* machine, int count)
    : label_(label ? label : ""),
      all_resources_(allResources),
      scope_(scope),
      machine_(machine),
      cluster_(cluster),
      count_(count < 0 ? -count : count),
      increase_(count > 0) {}

// Books one requirement on the matching resource. The answer is 1 on each path, so the caller
// cannot tell a booked requirement from one that was passed over.
int StepResources::operator()(OxResourceReq* req) {
    req->set_mpl_id(0);
    OxResource* found = nullptr;
    // The machine is tried before the cluster, so a name that both have is booked on the machine.
    // In the scope, bit 1 allows both places, bit 2 the machine and bit 4 the cluster.
    if ((scope_ & 3) && machine_) found = machine_->resources().getResource(req->name(), 0);
    const bool onMachine = found != nullptr;
    if (!found && (scope_ & 5) && cluster_) found = cluster_->resources().getResource(req->name(), 0);
    if (!found) return 1;
    // When only preemptable consumables move, a resource of another type is left untouched.
    if (!all_resources_ && found->resourceType() != kPreemptableType) return 1;
    // Widening the count first makes the product 64 bits wide: 50000 instances of 100000 units are
    // 5000000000, more than an int holds.
    const int64_t amount =
        static_cast<int64_t>(count_) * resource_units(found->name(), req->amount(), onMachine);
    // Stops zero and negative amounts before the conversion to unsigned long, which would turn -1
    // into a huge number.
    if (amount <= 0) return 1;
    // The constructor split the sign from the count, so the amount is positive either way and
    // increase_ alone picks the direction.
    if (increase_)
        found->usedBook().increaseRequirement(static_cast<unsigned long>(amount));
    else
        found->usedBook().decreaseRequirement(static_cast<unsigned long>(amount));
    return 1;
}
