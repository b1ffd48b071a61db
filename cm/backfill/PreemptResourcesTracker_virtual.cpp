// The virtual books of the plan that a step's demand moves through: the time points' values taken from
// the point before, and a step's or a starting entry's demand charged to or given back from the points of
// the operation range (the gathering and the real moves are the queues layer's,
// cm/queues/PreemptResourcesTracker.cpp).
#include <algorithm>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/Scheduler.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/PreemptResourcesWalk.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"

namespace {

constexpr uint64_t kTraceFlag = 0x100000;
constexpr uint64_t kEntryFlag = 0x40000000000ULL;

using Method = PreemptResourcesTracker::_backfill_preempt_method;

using preempt_walk::clusterResources;
using preempt_walk::followIdle;
using preempt_walk::forEachResource;
using preempt_walk::idleAt;
using preempt_walk::stepsOf;

void gather(cmStep* step, Method method) {
    PreemptResourcesTracker::initializeRequirementsOnResources(step, method);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(step, method);
}

void lockStepMachines(cmStep* step) {
    PreemptResourcesTracker::lockMachinesOf(PreemptResourcesTracker::machinesOf(step));
}

void unlockStepMachines(cmStep* step) {
    PreemptResourcesTracker::unlockMachinesOf(PreemptResourcesTracker::machinesOf(step));
}

ResourceAmount<int>* idleMachines() {
    Scheduler* scheduler = Scheduler::current();
    return scheduler ? &scheduler->idleMachines() : nullptr;
}

// Applies the gathered requirements to the virtual books of the range (giveBack: increase).
void applyVirtual(cmStep* step, int count, bool coscheduled, bool giveBack) {
    dprintfx(kEntryFlag, giveBack ? "increaseVirtualResourcesByRequirements: Entered\n"
                                  : "decreaseVirtualResourcesByRequirements: Entered\n");
    MachineOnce machines;
    std::vector<const void*> records;  // a few per step: searched in place
    for (cmStep* s : stepsOf(step, coscheduled)) {
        for_each_node_machine(s, [&](Node*, cmMachine* m, NodeMachineUsage*) {
            if (!machines.first(m)) return;
            const VirtualSpaces* vs = virtual_spaces();
            const std::vector<char> before = idleAt(m, false, vs->currentSpace, vs->lastSpace);
            if (giveBack) {
                m->increaseVirtualResourcesByRequirements(CM_MACHINE_BOOKS);
                m->virtuallyPreemptedStepCount += count;
            } else {
                m->decreaseVirtualResourcesByRequirements(CM_MACHINE_BOOKS);
                m->virtuallyPreemptedStepCount -= count;
            }
            followIdle(idleMachines(), before, idleAt(m, false, vs->currentSpace, vs->lastSpace), false,
                       vs->currentSpace);
            forEachResource(m->resources(), [giveBack](OxResource& r) {
                giveBack ? r.usedBook().increaseVirtualResourcesByRequirements()
                         : r.usedBook().decreaseVirtualResourcesByRequirements();
            });
            cmMachineBooks books(*m);
            giveBack ? books.increaseVirtualResourcesByRequirements()
                     : books.decreaseVirtualResourcesByRequirements();
        });
        auto apply = [&](const void* owner, ResourceAmount<int>& a) {
            (void)owner;
            giveBack ? a.increaseVirtualResourcesByRequirements()
                     : a.decreaseVirtualResourcesByRequirements();
        };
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
    if (OxResourceList* floating = clusterResources())
        forEachResource(*floating, [giveBack](OxResource& r) {
            giveBack ? r.usedBook().increaseVirtualResourcesByRequirements()
                     : r.usedBook().decreaseVirtualResourcesByRequirements();
        });
    dprintfx(kEntryFlag, giveBack ? "increaseVirtualResourcesByRequirements: Exiting\n"
                                  : "decreaseVirtualResourcesByRequirements: Exiting\n");
}

// The step's read lock for a locking form, unless the thread holds the step already.
class StepReadHold {
  public:
    explicit StepReadHold(cmStep* step) : step_(step) {
        if (!step_) return;
        if (step_->lock().held_by_me()) return;
        step_->lock().pr();
        taken_ = true;
    }
    ~StepReadHold() {
        if (taken_) step_->lock().v();
    }
    StepReadHold(const StepReadHold&) = delete;
    StepReadHold& operator=(const StepReadHold&) = delete;

  private:
    cmStep* step_;
    bool taken_ = false;
};

void virtualMove(cmStep* step, Method method, bool coscheduled, bool giveBack) {
    VirtualSpaces* vs = virtual_spaces();
    dprintfx(kTraceFlag, giveBack ? "BF PR: VR +V%d..%d(%s by %s)\n" : "BF PR: VR -V%d..%d(%s by %s)\n",
             vs->currentSpace, vs->lastSpace, step->id().c_str(), PreemptResourcesTracker::toString(method));
    if (vs->currentSpace > vs->lastSpace) return;
    gather(step, method);
    const int count = vs->currentSpace == 0 ? 1 : 0;
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesByRequirements(step, method, count, coscheduled);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(step, method, count, coscheduled);
}

void extraMove(StartingCMStepContainer* entry, Method method, bool giveBack) {
    VirtualSpaces* vs = virtual_spaces();
    dprintfx(kTraceFlag, giveBack ? "BF PR: VR +eV%d..%d(%s by %s)\n" : "BF PR: VR -eV%d..%d(%s by %s)\n",
             vs->currentSpace, vs->lastSpace, entry->step->id().c_str(),
             PreemptResourcesTracker::toString(method));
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
    const bool takeStep = step != held;
    if (takeStep) step->lock().p();
    lockStepMachines(step);
    extraMove(entry, method, giveBack);
    unlockStepMachines(step);
    if (takeStep) step->lock().v();
}

}  // namespace

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& v) {
    dprintfx(kEntryFlag, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
    cmQueues* queues = cmQueues::the();
    cmMachines* machines = cmMachines::the();
    if (queues && machines) {
        // Private search stacks: the trees' shared paths are other walks' cursors.
        BT_Path::Stack ustack;
        for (UserRec* u = queues->userpath.first(ustack); u; u = queues->userpath.next(ustack)) {
            u->steps_running.resetVirtual(v);
            u->cur_total_tasks.resetVirtual(v);
            BT_Path::Stack stack;
            for (AuxClassRec* a = u->classes.first(stack); a; a = u->classes.next(stack)) {
                a->steps_running.resetVirtual(v);
                a->cur_total_tasks.resetVirtual(v);
            }
        }
        BT_Path::Stack gstack;
        for (GroupRec* g = queues->grouppath.first(gstack); g; g = queues->grouppath.next(gstack)) {
            g->steps_running.resetVirtual(v);
            g->cur_total_tasks.resetVirtual(v);
        }
        queues->classpath.lock().pr();
        BT_Path::Stack cstack;
        for (auto* c = static_cast<ClassRec*>(queues->classpath.path().BT_Path::locate_first(cstack)); c;
             c = static_cast<ClassRec*>(queues->classpath.path().BT_Path::locate_next(cstack))) {
            c->steps_running.resetVirtual(v);
            c->numInitAvail.resetVirtual(v);
            c->num_node_avail.resetVirtual(v);
            c->cur_total_tasks.resetVirtual(v);
        }
        queues->classpath.lock().v();
        BT_Path::Stack mstack;
        for (auto* m = static_cast<cmMachine*>(machines->serverpath.path().BT_Path::locate_first(mstack)); m;
             m = static_cast<cmMachine*>(machines->serverpath.path().BT_Path::locate_next(mstack))) {
            static constexpr const char* kWho =
                "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&)";
            dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", kWho, m->name().c_str());
            m->lock().p();
            dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", kWho, m->name().c_str());
            m->steps_running.resetVirtual(v);
            m->tasks_running.resetVirtual(v);
            m->dstg_tasks_running.resetVirtual(v);
            m->exclusiveUse.resetVirtual(v);
            m->scheduledSteps.resetVirtual(v);
            m->reservedUse.resetVirtual(v);
            for (RunClassRec* r = m->runClasses.first(); r; r = m->runClasses.next())
                r->count.resetVirtual(v);
            forEachResource(m->resources(), [&](OxResource& r) { r.usedBook().resetVirtual(v); });
            cmMachineBooks(*m).initializeVirtualResources(v);
            m->lock().v();
            dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", kWho, m->name().c_str());
        }
        if (ResourceAmount<int>* idle = idleMachines()) idle->resetVirtual(v);
    }
    if (OxResourceList* floating = clusterResources())
        forEachResource(*floating, [&](OxResource& r) { r.usedBook().resetVirtual(v); });
    dprintfx(kEntryFlag, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}

// ---- moving a step's demand ----

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    virtualMove(step, method, coscheduled, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    virtualMove(step, method, coscheduled, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step,
                                                                    _backfill_preempt_method method) {
    StepReadHold hold(step);
    lockStepMachines(step);
    virtualMove(step, method, false, false);
    unlockStepMachines(step);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step,
                                                                    _backfill_preempt_method method) {
    StepReadHold hold(step);
    lockStepMachines(step);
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
    extraMove(entry, entry->preemptMethod, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* entry) {
    extraMove(entry, entry->preemptMethod, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* entry,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* held) {
    lockedExtraMove(entry, method, held, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* entry,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* held) {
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
    applyVirtual(step, count, coscheduled, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method,
                                                                     int count, bool coscheduled) {
    applyVirtual(step, count, coscheduled, true);
}
