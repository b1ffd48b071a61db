// The resource books a step's demand moves through: gathering into the requirements books, the real
// moves, machine locking and marks (the virtual moves of the plan are the backfill scheduler's,
// cm/backfill/PreemptResourcesTracker_virtual.cpp).
#include "cm/PreemptResourcesTracker.h"
#include "cm/queues/TlStepBooks.h"

#include <algorithm>
#include <map>

#include "cm/books/cmMachineBooks.h"
#include "cm/queues/PreemptResourcesWalk.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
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
#include "util/Ref.h"

namespace {

constexpr const char* kSrc = "cm/PreemptResourcesTracker";
constexpr uint64_t kTraceFlag = 0x100000;
constexpr uint64_t kEntryFlag = 0x40000000000ULL;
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

bool adapterPreemption() {
    OxCluster* cluster = OxConfig::this_cluster();
    return cluster && cluster->isAdptPmpt();
}

MethodFlags flagsOf(Method m) {
    switch (m) {
        case PreemptResourcesTracker::SUSPEND: return {1, false, adapterPreemption()};
        case PreemptResourcesTracker::TERMINATE: return {1, true, true};
        case PreemptResourcesTracker::ASSIGN_STEP: return {0, true, true};
        case PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP: return {0, false, adapterPreemption()};
    }
    return {0, false, false};
}

bool dstgClass(cmStep* step) { return step->classRec() && step->classRec()->isDstgClass(); }

bool exclusive(cmStep* step) {
    StepVars* v = step->stepVars();
    return v->node_usage_ == 3 || v->node_usage_ == 4;
}

ResourceAmount<int>* idleMachines() {
    QueueHost* host = QueueHost::the();
    return host ? host->idleMachines() : nullptr;
}

using preempt_walk::clusterResources;
using preempt_walk::followIdle;
using preempt_walk::forEachResource;
using preempt_walk::idleAt;
using preempt_walk::stepsOf;

// Consumables: a requirement of the node once per machine instance, of each task per task instance. A
// resource the machine does not have is one of the cluster's floating resources.
void gatherConsumables(cmStep* step, Node* node, cmMachine* m, NodeMachineUsage* usage, bool all, int sign) {
    const int placed = usage ? usage->count() : 0;
    OxCluster* cluster = OxConfig::this_cluster();
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = node->tasks().list().next(tc); t; t = node->tasks().list().next(tc)) {
        StepResources f("PreemptResourcesTracker::increaseRequirementsOnResourcesBy", all,
                        StepResources::MACHINE_OR_CLUSTER, cluster, m, sign * t->instances_ * placed);
        t->resourceReqs().traverse(f);
    }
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
    int total = 0;
    MachineOnce counted;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        const int tasks = usage ? node->initiatorCount(*usage) : 0;
        total += tasks;
        // A machine that two nodes name counts the step once, with the tasks of both.
        if (counted.first(m)) {
            if (sign > 0) {
                m->steps_running.increaseRequirement(1);
                if (excl && m->exclusiveUse.getAmountRequirement() < 1) m->exclusiveUse.increaseRequirement(1);
            } else {
                m->steps_running.decreaseRequirement(1);
                if (excl && m->exclusiveUse.getAmountRequirement() > 0) m->exclusiveUse.decreaseRequirement(1);
            }
        }
        ResourceAmount<int>& taskBook = dstg ? m->dstg_tasks_running : m->tasks_running;
        sign > 0 ? taskBook.increaseRequirement(tasks) : taskBook.decreaseRequirement(tasks);
        if (ClassRec* cls = step->classRec()) {
            RunClassRec* rc = m->runClasses.find(cls->name().c_str());
            const int n = dstg ? (dstgStep ? tasks : 0) : tasks;
            if (rc) sign > 0 ? rc->count.increaseRequirement(n) : rc->count.decreaseRequirement(n);
        }
        if (usage && !usage->cpus().empty()) {
            cmMachineBooks books(*m);
            for (const BitArray& cpus : usage->cpus()) {
                static constexpr char kTag[] = "PreemptResourcesTracker::increaseRequirementsOnResourcesBy";
                Ref<CpuUsage, kTag> u(new CpuUsage(cpus));
                sign > 0 ? books.increaseRequirementsOnResources(u.get(), step->rsetReq().pcoreReq)
                         : books.decreaseRequirementsOnResources(u.get(), step->rsetReq().pcoreReq);
            }
        }
        // Stand-in: adapters keep no per-time-point window books, so no window requirement moves.
        gatherConsumables(step, node, m, usage, mf.all, sign);
    });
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
    if (AuxClassRec* a = step->userClassRec()) {
        move(a->steps_running, 1);
        move(a->cur_total_tasks, total);
    }
    if (ClassRec* c = step->classRec()) {
        move(c->steps_running, steps);
        move(c->cur_total_tasks, total);
    }
    if (cmMachine* schedd = step->scheddMachine())
        if (sign < 0 || steps == 1) move(schedd->scheduledSteps, 1);
    tlStepBooks(step, sign > 0 ? TlStepBook::IncreaseMarks : TlStepBook::DecreaseMarks);
}

void resetMachine(cmMachine* m) {
    m->steps_running.resetRequirement();
    m->tasks_running.resetRequirement();
    m->dstg_tasks_running.resetRequirement();
    m->exclusiveUse.resetRequirement();
    for (RunClassRec* r = m->runClasses.first(); r; r = m->runClasses.next()) r->count.resetRequirement();
    forEachResource(m->resources(), [](OxResource& r) { r.usedBook().resetRequirement(); });
    cmMachineBooks(*m).initializeRequirementsOnResources();
}

void gather(cmStep* step, Method method) {
    PreemptResourcesTracker::initializeRequirementsOnResources(step, method);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(step, method);
}

void lockStepMachines(cmStep* step) {
    const std::vector<cmMachine*> machines = PreemptResourcesTracker::machinesOf(step);
    PreemptResourcesTracker::lockMachinesOf(machines);
}

void unlockStepMachines(cmStep* step) {
    PreemptResourcesTracker::unlockMachinesOf(PreemptResourcesTracker::machinesOf(step));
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
    return "UNDEFINED";
}

std::vector<cmMachine*> PreemptResourcesTracker::machinesOf(cmStep* step) {
    std::vector<cmMachine*> out;
    if (!step) return out;
    MachineOnce seen;
    for_each_node_machine(step, [&](Node*, cmMachine* m, NodeMachineUsage*) {
        if (seen.first(m)) out.push_back(m);
    });
    return out;
}

void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : machines)
        dprintfx(D_LOCKS, " LOCK: Requested lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "PreemptResourcesTracker::lockMachinesOf");
    MultiLock held(
        machines, [](cmMachine& m) { return m.number(); }, [](cmMachine& m) -> Semaphore& { return m.lock(); });
    for (cmMachine* m : machines)
        dprintfx(D_LOCKS, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "PreemptResourcesTracker::lockMachinesOf");
    // Keyed by the set of locks: the vector forms pair by content, not by the caller's vector object.
    std::vector<Semaphore*> locks = held.locks();
    const void* id = locks.empty() ? nullptr : locks.front();
    if (!id) return;
    if (t_locked.count(id)) OXEXCEPT(kSrc, "Machine %s is locked already.", machines.front()->name().c_str());
    t_locked.emplace(id, std::move(held));
}

void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>& machines) {
    // The lock the vector form keyed its hold by is the first in machine-number order.
    cmMachine* first = nullptr;
    for (cmMachine* m : machines)
        if (m && (!first || m->number() < first->number() ||
                  (m->number() == first->number() && std::less<const void*>()(&m->lock(), &first->lock()))))
            first = m;
    if (!first) return;
    auto it = t_locked.find(&first->lock());
    if (it == t_locked.end()) return;
    it->second.unlock();
    t_locked.erase(it);
    for (cmMachine* m : machines)
        dprintfx(D_LOCKS, " LOCK: Released lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "PreemptResourcesTracker::unlockMachinesOf");
}

void PreemptResourcesTracker::lockMachinesOf(cmStep* step, MachineTable* table, bool coscheduled) {
    if (coscheduled && !table) return;
    if (!table) {
        // Machine locks rank before a step's: without "Update Queues" held for write (the lock order's
        // exception), the step locks the queues recorded are given up meanwhile and taken again under them.
        cmQueues* daemon = cmQueues::the();
        const bool queues = daemon && daemon->updateQueuesLock().held_by_me(HeldFor::kWrite);
        if (queues) {
            lockStepMachines(step);
        } else {
            // While the step's lock is given up its machine list is read and then the lock is taken back with
            // the machines held: only "Update Queues", held for read, keeps the list still and the nesting
            // the other way (a step's machines under its lock) out.
            if (daemon) daemon->updateQueuesLock().assert_held(HeldFor::kRead);
            step_lock_order::Gap gap;
            lockStepMachines(step);
        }
        return;
    }
    for (cmStep* s : stepsOf(step, coscheduled)) {
        for_each_node_machine(s, [&](Node*, cmMachine* m, NodeMachineUsage*) {
            if (table->find(m->name())) return;
            std::vector<cmMachine*> one{m};
            lockMachinesOf(one);
            table->insert(m->name(), m);
        });
    }
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) { unlockStepMachines(step); }

void PreemptResourcesTracker::unlockMachinesOf(MachineTable* table) {
    if (!table) return;
    for (auto it = table->begin(); it != table->end(); ++it) {
        std::vector<cmMachine*> one{it->value};
        unlockMachinesOf(one);
    }
}

void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
    for_each_node_machine(step, [](Node*, cmMachine* m, NodeMachineUsage*) { m->preemptMark = 1; });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
    for_each_node_machine(step, [](Node*, cmMachine* m, NodeMachineUsage*) { m->preemptMark = 0; });
}

// ---- the requirements book ----

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method) {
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
        reset(c->numInitAvail);
        reset(c->num_node_avail);
        reset(c->cur_total_tasks);
    }
    if (cmMachine* schedd = step->scheddMachine()) reset(schedd->scheduledSteps);
    for (cmMachine* m : machinesOf(step)) resetMachine(m);
    if (OxResourceList* floating = clusterResources())
        forEachResource(*floating, [](OxResource& r) { r.usedBook().resetRequirement(); });
    tlStepBooks(step, TlStepBook::InitializeMarks);
    dprintfx(kEntryFlag, "initializeRequirementsOnResources: Exiting\n");
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
    dprintfx(kEntryFlag, "increaseRequirementsOnResourcesBy: Entered\n");
    moveRequirements(step, method, 1);
    dprintfx(kEntryFlag, "increaseRequirementsOnResourcesBy: Exiting\n");
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
    dprintfx(kEntryFlag, "decreaseRequirementsOnResourcesBy: Entered\n");
    moveRequirements(step, method, -1);
    dprintfx(kEntryFlag, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

// ---- the real books ----

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method) {
    dprintfx(kTraceFlag, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces()->lastSpace, step->id().c_str(),
             toString(method));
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
    std::vector<cmMachine*> order;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        if (!tasks.count(m)) order.push_back(m);
        tasks[m] += usage ? node->initiatorCount(*usage) : 0;
    });
    const int last = virtual_spaces()->lastSpace;
    for (cmMachine* m : order) {
        const std::vector<char> before = idleAt(m, true, 0, last);
        step->chargeMachine(m, tasks[m], counts);
        followIdle(idleMachines(), before, idleAt(m, true, 0, last), true, 0);
        if (counts)
            if (AuxClassRec* uc = step->userClassRec()) uc->cur_total_tasks.increaseReal(tasks[m]);
    }
    if (OxResourceList* floating = clusterResources())
        forEachResource(*floating, [&](OxResource& r) {
            const int64_t req = static_cast<int64_t>(r.usedBook().getAmountRequirement());
            if (req > 0) r.consume(req, step->id());
        });
    if (counts)
        if (AuxClassRec* uc = step->userClassRec()) uc->steps_running.increaseReal(1);
    // The partition's parts are taken now too: a later step of the same cycle must not be planned onto them.
    tlStepBooks(step, TlStepBook::TakeReal);
    step->setMark(cmStep::kMarkRealReleased, true);
    dprintfx(kEntryFlag, "decreaseRealResourcesByRequirements: Exiting\n");
}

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

int StepResources::operator()(OxResourceReq* req) {
    req->set_mpl_id(0);
    OxResource* found = nullptr;
    if ((scope_ & 3) && machine_) found = machine_->resources().getResource(req->name(), 0);
    const bool onMachine = found != nullptr;
    if (!found && (scope_ & 5) && cluster_) found = cluster_->resources().getResource(req->name(), 0);
    if (!found) return 1;
    if (!all_resources_ && found->resourceType() != kPreemptableType) return 1;
    const int64_t amount =
        static_cast<int64_t>(count_) * resource_units(found->name(), req->amount(), onMachine);
    if (amount <= 0) return 1;
    if (increase_)
        found->usedBook().increaseRequirement(static_cast<unsigned long>(amount));
    else
        found->usedBook().decreaseRequirement(static_cast<unsigned long>(amount));
    return 1;
}
