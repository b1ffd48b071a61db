// The virtual books of the plan that a step's demand moves through: the time points' values taken from
// the point before, and a step's or a starting entry's demand charged to or given back from the points of
// the operation range (the gathering and the real moves are the queues layer's,
// cm/queues/PreemptResourcesTracker.cpp).
#include <algorithm>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/queues/TlStepBooks.h"
#include "cm/Scheduler.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/torusline/cmTlMachine.h"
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
#include "log/OxExcept.h"
#include "machine/OxCluster.h"
#include "thread/MultiLock.h"

namespace {

// kTraceFlag prints one line per move with its range, step and method; kEntryFlag prints the
// entering and leaving lines of the functions that touch the books.
constexpr uint64_t kTraceFlag = 0x100000;
constexpr uint64_t kEntryFlag = 0x40000000000ULL;

using Method = PreemptResourcesTracker::_backfill_preempt_method;

using preempt_walk::clusterResources;
using preempt_walk::followIdle;
using preempt_walk::forEachResource;
using preempt_walk::stepsOf;

// The demand is left in the requirement fields of the books themselves, not returned. Whoever
// gathers has to apply or record it before another gather on the same books, which would replace
// it.
void gather(cmStep* step, Method method) {
    PreemptResourcesTracker::initializeRequirementsOnResources(step, method);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(step, method);
}

// Locking and unlocking both work out the machine list from the step, so the step's machines must
// stay the same in between. Otherwise one machine could stay locked, or another be unlocked that
// was not taken.
void lockStepMachines(cmStep* step) {
    PreemptResourcesTracker::lockMachinesOf(PreemptResourcesTracker::machinesOf(step));
}

void unlockStepMachines(cmStep* step) {
    PreemptResourcesTracker::unlockMachinesOf(PreemptResourcesTracker::machinesOf(step));
}

// Null when no scheduler is current; the reset below then skips the idle count.
ResourceAmount<int>* idleMachines() {
    Scheduler* scheduler = Scheduler::current();
    return scheduler ? &scheduler->idleMachines() : nullptr;
}

// The machine's own books by their requirements over the range, its count of virtually preempted steps,
// and the idle-machine count where the machine comes to run a step or runs none any more. The idle tests
// fill buffers kept from move to move: an event moves many times a search, mostly on a single point.
void moveMachineBooks(cmMachine* m, int count, bool giveBack) {
    const VirtualSpaces* vs = virtual_spaces();
    thread_local std::vector<char> before;
    thread_local std::vector<char> after;
    // One flag per point, with index 0 standing for currentSpace. With the range 2..4 and virtual
    // running counts 0, 1, 0 the buffer becomes 1, 0, 1. That offset is why followIdle is also
    // given currentSpace.
    auto idleInto = [vs, m](std::vector<char>& out) {
        out.clear();
        for (int p = vs->currentSpace; p <= vs->lastSpace; ++p)
            out.push_back(m->steps_running.getVirtual(p) == 0);
    };
    // This has to be read before the books move: afterwards the old running counts are gone and a
    // change of idleness could no longer be seen.
    idleInto(before);
    if (giveBack) {
        m->increaseVirtualResourcesByRequirements(CM_MACHINE_BOOKS);
        // Giving resources back counts the step as preempted, and taking them again undoes that.
        // Callers pass a count of 1 or 0, so a move that does not concern the present leaves the
        // counter as it was.
        m->virtuallyPreemptedStepCount += count;
    } else {
        m->decreaseVirtualResourcesByRequirements(CM_MACHINE_BOOKS);
        m->virtuallyPreemptedStepCount -= count;
    }
    // A machine with no running step that is charged one at a point goes from 1 to 0 in the
    // buffers there. Points where the two buffers agree saw no change of idleness.
    idleInto(after);
    followIdle(idleMachines(), before, after, false, vs->currentSpace);
}

// The step's user, group, user-in-class and class records, each with its step and task counts.
template <class Fn>
void forEachRecord(cmStep* s, Fn fn) {
    // A generic lambda, because the records are of different types that share just the two count
    // fields. A missing record is skipped. The record's address is passed on so that the caller
    // can tell whether it has met the record already.
    auto one = [&fn](auto* r) {
        if (r) fn(static_cast<const void*>(r), r->steps_running, r->cur_total_tasks);
    };
    one(s->userRec());
    one(s->groupRec());
    one(s->userClassRec());
    one(s->classRec());
}

// Applies the gathered requirements to the virtual books of the range (giveBack: increase).
void applyVirtual(cmStep* step, int count, bool coscheduled, bool giveBack) {
    // Reads nothing but the requirements standing in the books, so a gather for the same step must
    // come right before. Steps, nodes and machines are walked merely to find which books to move,
    // not to work out how much.
    dprintfx(kEntryFlag, giveBack ? "increaseVirtualResourcesByRequirements: Entered\n"
                                  : "decreaseVirtualResourcesByRequirements: Entered\n");
    // A machine's requirement is applied as a whole. If two nodes, or two of the steps walked, lie
    // on one machine, a second visit would charge the same amount again, so repeats are dropped.
    MachineOnce machines;
    std::vector<const void*> records;  // a few per step: searched in place
    for (cmStep* s : stepsOf(step, coscheduled)) {
        for_each_node_machine(s, [&](Node*, cmMachine* m, NodeMachineUsage*) {
            if (!machines.first(m)) return;
            moveMachineBooks(m, count, giveBack);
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
        // False for a missing owner and for one already moved; otherwise the owner is noted and
        // true is returned. Two coscheduled steps of one user share the user record, which
        // therefore moves once and not twice.
        auto once = [&](const void* owner) {
            if (!owner || std::find(records.begin(), records.end(), owner) != records.end()) return false;
            records.push_back(owner);
            return true;
        };
        forEachRecord(s, [&](const void* owner, ResourceAmount<int>& steps, ResourceAmount<int>& tasks) {
            if (!once(owner)) return;
            apply(owner, steps);
            apply(owner, tasks);
        });
        if (cmMachine* schedd = s->scheddMachine(); once(&schedd->scheduledSteps)) {
            giveBack ? schedd->increaseVirtualResourcesByRequirements(CM_SCHEDD_BOOKS)
                     : schedd->decreaseVirtualResourcesByRequirements(CM_SCHEDD_BOOKS);
        }
        // Stand-in: a top dog keeps no amount of its own yet.
        tlStepBooks(s, giveBack ? TlStepBook::GiveVirtual : TlStepBook::TakeVirtual);
    }
    // The floating resources belong to the cluster and not to a step, so they are moved after the
    // loop, once per call, however many steps it walked.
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
    // A null step is accepted: nothing is locked, and taken_ stays false so that the destructor
    // does nothing either.
    explicit StepReadHold(cmStep* step) : step_(step) {
        if (!step_) return;
        // With a hold already in place, taken_ stays false and the destructor leaves the caller's
        // lock alone.
        if (step_->lock().held_by_me()) return;
        step_->lock().pr();
        taken_ = true;
    }
    ~StepReadHold() {
        if (taken_) step_->lock().v();
    }
    // A copy would carry taken_ along and release the same lock a second time.
    StepReadHold(const StepReadHold&) = delete;
    StepReadHold& operator=(const StepReadHold&) = delete;

  private:
    cmStep* step_;
    bool taken_ = false;
};

// Records what the gather just left in the requirements books of every book applyVirtual moves.
void recordDemand(cmStep* step, GatheredDemand& d) {
    // Whatever an earlier recording left is dropped first. The recorded flag is set before the cpu
    // set test below, so a step with cpu sets also counts as recorded and is not examined again on
    // its next move.
    d = GatheredDemand{};
    d.recorded = true;
    for_each_node_machine(step, [&](Node*, cmMachine*, NodeMachineUsage* usage) {
        if (usage && !usage->cpus().empty()) d.cpuSets = true;
    });
    // With cpu sets the machine's processor books move too, and the record does not carry them.
    // The rest is left empty, and moveVirtualResourcesOfEvent keeps gathering for such a step.
    if (d.cpuSets) return;
    d.machines = PreemptResourcesTracker::machinesOf(step);
    d.onMachines.reserve(d.machines.size());
    for (cmMachine* m : d.machines) {
        GatheredDemand::OnMachine on;
        on.machine = m;
        // All of them, zeros too: the machine's own move applies each of them.
        auto book = [&on](ResourceAmount<int>& a) { on.books.emplace_back(&a, a.getAmountRequirement()); };
        // A zero dropped here would let an old requirement through at replay. If another step's
        // gather left 4 in tasks_running and this step needs 0, writing the 0 first keeps the 4
        // from being charged.
        book(m->steps_running);
        book(m->exclusiveUse);
        book(m->tasks_running);
        book(m->dstg_tasks_running);
        for (RunClassRec* r = m->runClasses.first(); r; r = m->runClasses.next()) book(r->count);
        // Zeros can be left out here, unlike above: the replay moves these books one by one from
        // the record, so a book without an entry is not touched at all.
        forEachResource(m->resources(), [&on](OxResource& r) {
            if (r.usedBook().getAmountRequirement() != 0)
                on.consumables.emplace_back(&r.usedBook(), r.usedBook().getAmountRequirement());
        });
        d.onMachines.push_back(std::move(on));
    }
    // The same holds for the user, group, class and schedd counts: they are moved singly, so just
    // those with a demand are kept.
    auto record = [&d](ResourceAmount<int>& a) {
        if (a.getAmountRequirement() != 0) d.records.emplace_back(&a, a.getAmountRequirement());
    };
    forEachRecord(step, [&record](const void*, ResourceAmount<int>& steps, ResourceAmount<int>& tasks) {
        record(steps);
        record(tasks);
    });
    if (cmMachine* schedd = step->scheddMachine()) record(schedd->scheduledSteps);
    if (OxResourceList* floating = clusterResources())
        forEachResource(*floating, [&d](OxResource& r) {
            if (r.usedBook().getAmountRequirement() != 0)
                d.floating.emplace_back(&r.usedBook(), r.usedBook().getAmountRequirement());
        });
    // tlStep stays null for other steps and for a Torusline step without a partition, and the
    // replay then leaves the Torusline books alone.
    if (step->job_type_ == Step::kJobTorusline && step->tlPartition()) d.tlStep = step;
}

// applyVirtual over a recorded demand: each requirement is set from the record before its book moves.
// Books the record leaves out asked for nothing, so moving them would change nothing.
void applyRecorded(const GatheredDemand& d, int count, bool giveBack) {
    dprintfx(kEntryFlag, giveBack ? "increaseVirtualResourcesByRequirements: Entered\n"
                                  : "decreaseVirtualResourcesByRequirements: Entered\n");
    // Setting and moving go together, since the book may still hold the requirement of whichever
    // step was gathered last.
    auto move = [giveBack](auto& book, auto requirement) {
        book.setRequirement(requirement);
        giveBack ? book.increaseVirtualResourcesByRequirements()
                 : book.decreaseVirtualResourcesByRequirements();
    };
    for (const GatheredDemand::OnMachine& on : d.onMachines) {
        // moveMachineBooks moves the machine's own books in one call, so all their requirements
        // must be in place before it runs; they cannot be set and moved one at a time like the
        // consumables.
        for (const auto& [book, requirement] : on.books) book->setRequirement(requirement);
        moveMachineBooks(on.machine, count, giveBack);
        for (const auto& [book, requirement] : on.consumables) move(*book, requirement);
        // No cpu sets placed here: the processor, core and module books have nothing to move.
    }
    for (const auto& [book, requirement] : d.records) move(*book, requirement);
    for (const auto& [book, requirement] : d.floating) move(*book, requirement);
    if (d.tlStep) tlStepMoveVirtual(d.tlStep, giveBack);
    dprintfx(kEntryFlag, giveBack ? "increaseVirtualResourcesByRequirements: Exiting\n"
                                  : "decreaseVirtualResourcesByRequirements: Exiting\n");
}

// The trace line of a move over the range: a step's own demand (V) or an entry's extra demand (eV).
void traceMove(cmStep* step, Method method, bool extra, bool giveBack) {
    // The line is written before the callers test the range, so an empty range shows up too:
    // currentSpace 3 with lastSpace 2 prints 3..2, and nothing is moved.
    const VirtualSpaces* vs = virtual_spaces();
    const char* format =
        extra ? (giveBack ? "BF PR: VR +eV%d..%d(%s by %s)\n" : "BF PR: VR -eV%d..%d(%s by %s)\n")
              : (giveBack ? "BF PR: VR +V%d..%d(%s by %s)\n" : "BF PR: VR -V%d..%d(%s by %s)\n");
    dprintfx(kTraceFlag, format, vs->currentSpace, vs->lastSpace, step->id().c_str(),
             PreemptResourcesTracker::toString(method));
}

// Takes no locks: the step and the machines whose books move must be held by the caller. When
// record is given, the gathered demand is stored there as well.
void virtualMove(cmStep* step, Method method, bool coscheduled, bool giveBack,
                 GatheredDemand* record = nullptr) {
    VirtualSpaces* vs = virtual_spaces();
    traceMove(step, method, false, giveBack);
    // An empty range returns before the gather, so a record passed in stays unrecorded and the
    // next move of the same event gathers and records.
    if (vs->currentSpace > vs->lastSpace) return;
    gather(step, method);
    // The record copies the requirement fields, so it is taken straight after the gather, while
    // they still hold this step's demand.
    if (record) recordDemand(step, *record);
    // Point 0 is the present, and only a move that begins there changes the machines' count of
    // preempted steps. A range of 0..5 gives 1, a range of 2..5 gives 0.
    const int count = vs->currentSpace == 0 ? 1 : 0;
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesByRequirements(step, method, count, coscheduled);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(step, method, count, coscheduled);
}

// Works like virtualMove for the step of a starting entry, with two differences: the count is 0
// even when the range begins at point 0, and the coscheduled steps are included.
void extraMove(StartingCMStepContainer* entry, Method method, bool giveBack,
               GatheredDemand* record = nullptr) {
    VirtualSpaces* vs = virtual_spaces();
    traceMove(entry->step, method, true, giveBack);
    if (vs->currentSpace > vs->lastSpace) return;
    gather(entry->step, method);
    if (record) recordDemand(entry->step, *record);
    // Stand-in: no victims yet, so nothing is netted out of the starting step's demand.
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesByRequirements(entry->step, method, 0, true);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(entry->step, method, 0, true);
}

// A recorded demand's move: the same trace and range test as virtualMove and extraMove, no gather.
void recordedMove(cmStep* step, Method method, const GatheredDemand& d, bool extra, bool giveBack) {
    VirtualSpaces* vs = virtual_spaces();
    traceMove(step, method, extra, giveBack);
    if (vs->currentSpace > vs->lastSpace) return;
    // The count follows the same rule as the gathering moves: 0 for an entry's extra demand,
    // otherwise 1 when the range begins at point 0. A different count here would let a recorded
    // give-back and a gathered take leave the preempted counter off by one.
    applyRecorded(d, extra || vs->currentSpace != 0 ? 0 : 1, giveBack);
#if !defined(NDEBUG) && !defined(__OPTIMIZE__)
    // Debug builds gather again afterwards and hold the record to it: the demand must not change within a
    // cycle.
    gather(step, method);
    // This runs inside the caller's hold, so the machine locks still cover the second gather and
    // the comparison.
    GatheredDemand fresh;
    recordDemand(step, fresh);
    if (fresh != d)
        OXEXCEPT("cm/PreemptResourcesTracker", "The recorded demand of step %s differs from its gather.",
                 step->id().c_str());
#endif
}

// The recorded machines' write locks for one move, taken in machine-number order as the tracker's vector
// form takes them and with its lock lines, but without its per-thread table of holds: nothing inside a
// move locks them again, and an event moves many times a search.
class RecordedMachinesHold {
  public:
    // The vector is kept by reference for the release lines, so it must outlive the hold and must
    // not change during it.
    explicit RecordedMachinesHold(const std::vector<cmMachine*>& machines)
        : machines_(machines), held_(take(machines)) {}
    ~RecordedMachinesHold() {
        // Unlocked by hand rather than left to the member's destructor, so that the released lines
        // are printed after the release and not before it.
        held_.unlock();
        trace(machines_, " LOCK: Released lock for cm_machine for machine %s in %s\n",
              "PreemptResourcesTracker::unlockMachinesOf");
    }
    RecordedMachinesHold(const RecordedMachinesHold&) = delete;
    RecordedMachinesHold& operator=(const RecordedMachinesHold&) = delete;

  private:
    static void trace(const std::vector<cmMachine*>& machines, const char* format, const char* where) {
        // The flag is tested once ahead of the loop, so with lock tracing off the machines are not
        // walked for it.
        if (!dprintf_flag_is_set(D_LOCKS)) return;
        for (cmMachine* m : machines) dprintfx(D_LOCKS, format, m->name().c_str(), where);
    }
    static MultiLock take(const std::vector<cmMachine*>& machines) {
        static constexpr const char* kWhere = "PreemptResourcesTracker::lockMachinesOf";
        trace(machines, " LOCK: Requested lock for cm_machine for machine %s in %s\n", kWhere);
        // The first function gives the sort key, the second the lock to take. Threads that lock
        // overlapping sets of machines in one common order cannot end up waiting for each other in
        // a circle.
        MultiLock held(
            machines, [](cmMachine& m) { return m.number(); },
            [](cmMachine& m) -> Semaphore& { return m.lock(); });
        trace(machines, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", kWhere);
        return held;
    }

    const std::vector<cmMachine*>& machines_;
    MultiLock held_;
};

// False when there are no daemon queues, and false when the thread holds the lock merely for
// reading. The event move then falls back to gathering under the tracker's own machine locks.
bool updateQueuesHeldForWrite() {
    cmQueues* daemon = cmQueues::the();
    return daemon && daemon->updateQueuesLock().held_by_me(HeldFor::kWrite);
}

// held names a step whose lock the caller already has. It is compared with the entry's own step
// alone: null or any other step means the lock is taken here, for writing.
void lockedExtraMove(StartingCMStepContainer* entry, Method method, cmStep* held, bool giveBack) {
    cmStep* step = entry->step;
    const bool takeStep = step != held;
    if (takeStep) step->lock().p();
    // The step is locked before its machines, the same order as in the other locking forms, and
    // released after them. Since the unlock works out the machine list again from the step, the
    // step's lock has to last until that is done.
    lockStepMachines(step);
    extraMove(entry, method, giveBack);
    unlockStepMachines(step);
    if (takeStep) step->lock().v();
}

}  // namespace

// Walks the books that the moves charge, so that the new point starts with all of them set alike.
// A book newly added to applyVirtual needs its resetVirtual here as well.
void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& v) {
    dprintfx(kEntryFlag, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
    cmQueues* queues = cmQueues::the();
    cmMachines* machines = cmMachines::the();
    // Without queues or machines the user, group, class, machine and idle counts are skipped, but
    // the floating resources and the Torusline books below are still reset.
    if (queues && machines) {
        // Private search stacks: the trees' shared paths are other walks' cursors.
        BT_Path::Stack ustack;
        for (UserRec* u = queues->userpath.first(ustack); u; u = queues->userpath.next(ustack)) {
            u->steps_running.resetVirtual(v);
            u->cur_total_tasks.resetVirtual(v);
            // The inner walk needs a stack of its own, because ustack holds the position in the
            // user tree while this user's classes are visited.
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
        // The read lock spans the whole walk, since the stack points into the tree and must not
        // see it change between two steps.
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
            // Machines are locked for writing one at a time, each released before the next is
            // reached, so this walk itself never holds two machine locks and needs no lock order.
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
        // The idle count is kept by the scheduler and not by a machine, so it is reset once, after
        // the machine walk.
        if (ResourceAmount<int>* idle = idleMachines()) idle->resetVirtual(v);
    }
    if (OxResourceList* floating = clusterResources())
        forEachResource(*floating, [&](OxResource& r) { r.usedBook().resetVirtual(v); });
    // The Torusline books (a reservation's partition among them) start the point as the machines do.
    tlInitializeVirtualFromSpace(v);
    dprintfx(kEntryFlag, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}

// ---- moving a step's demand ----

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    // This form and its counterpart below lock nothing; callers that do not hold the step and its
    // machines use the WithLocking forms.
    virtualMove(step, method, coscheduled, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    virtualMove(step, method, coscheduled, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step,
                                                                    _backfill_preempt_method method) {
    // Declared first, so it is destroyed last: the step stays readable while its machines are
    // locked, moved and unlocked. A caller that already holds the step can call this without
    // locking it twice.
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

// The method passed in is used even where the entry carries another one; the forms without a
// method parameter take entry->preemptMethod.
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

// Unlike the step forms above, which ask the lock whether the thread holds it, this one relies on
// the caller to name the step it holds.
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

// The method has no name here because it has done its work by now: it shaped the gather, and this
// part applies the result. Calling it without a gather for the step would move whatever
// requirements were left in the books.
void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method,
                                                                     int count, bool coscheduled) {
    applyVirtual(step, count, coscheduled, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method,
                                                                     int count, bool coscheduled) {
    applyVirtual(step, count, coscheduled, true);
}

// The first move of an event gathers and fills demand; later ones can replay it. A take followed
// by its give-back thus gathers once. The demand must be passed again with the same step or entry
// and the same method, as it stores no method to compare with.
void PreemptResourcesTracker::moveVirtualResourcesOfEvent(cmStep* step, StartingCMStepContainer* entry,
                                                          _backfill_preempt_method method,
                                                          GatheredDemand& demand, bool giveBack) {
    // With an entry given, the step argument is replaced, so locks, trace and demand all refer to
    // the entry's step.
    if (entry) step = entry->step;
    // The replay needs a finished record, no cpu sets, and the queue update lock held for writing.
    // If one of these fails, the slower way below does the move, so a false test costs time and
    // not the move itself.
    if (demand.recorded && !demand.cpuSets && updateQueuesHeldForWrite()) {
        RecordedMachinesHold hold(demand.machines);
        recordedMove(step, method, demand, entry != nullptr, giveBack);
        return;
    }
    // A record that exists is not written again: this way is also reached with one, for a step
    // with cpu sets or without the update lock, and then the move just gathers and applies.
    GatheredDemand* record = demand.recorded ? nullptr : &demand;
    lockMachinesOf(step, nullptr, false);
    if (entry)
        extraMove(entry, method, giveBack, record);
    else
        virtualMove(step, method, false, giveBack, record);
    unlockMachinesOf(step);
}
