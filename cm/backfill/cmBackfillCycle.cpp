// The backfill cycle: its frame, the dispatch of the queues and of one step, the preparation of the books
// and the post-processing with the immediate steps.
#include <sys/time.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/backfill/BackfillHost.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/torusline/cmTorusline.h"
#include "cm/backfill/PreemptionHost.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptionHost.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ScaleAcrossLocalHost.h"
#include "cm/backfill/cmBackfill.h"
#include "cm/backfill/cmPlan.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/machines/cmMachines.h"
#include "cm/orders/StepOrders.h"
#include "cm/policy/PolicyHost.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "config/OxConfig.h"
#include "job/StepScheduleResult.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "thread/Clock.h"
#include "thread/Thread.h"

namespace {

constexpr uint64_t kLockFlag = D_LOCKS;
constexpr uint64_t kTraceFlag = 0x100000;
constexpr uint64_t kDetailFlag = 0x20000;
constexpr uint64_t kCycleEntryFlag = 0x20000000000ULL;
constexpr uint64_t kEntryFlag = 0x40000000000ULL;
constexpr uint64_t kReservationFlag = 0x100000000ULL;
// The class-rule entry that names every class.
constexpr const char* kAllClassesRule = "avuzoduzes";

bool multiclusterConfigured() {
    OxCluster* cluster = OxConfig::this_cluster();
    return cluster && cluster->multicluster();
}

// With no cluster configuration the setting falls back to 1, and both 0 and 1 mean that preemption
// is off; a setting of 2, for instance, turns it on. dispatchesWithPreemptionHold and the
// preemption attempt in do_dispatching_schedule_step both ask here, so the write hold that the
// attempt asserts is taken exactly when the attempt can be made.
bool preemptionEnabled() {
    OxCluster* cluster = OxConfig::this_cluster();
    const int setting = cluster ? cluster->preemption_support() : 1;
    return setting != 0 && setting != 1;
}

bool coscheduled(cmStep* step) {
    StepVars* v = step->stepVars();
    return v && (v->flags_ & StepVars::kCoschedule);
}

// A step of a job that has data staging: the step itself stages, or its job has a staging step.
bool hasDstgStep(cmStep* step) {
    return step->isDstgStep() || DstgSchedHelper::getDstgInStep(step) ||
           DstgSchedHelper::getDstgOutStep(step);
}

// The time of virtual space 0, against which an immediate start is tried. It is also the stamp
// that refused steps get as their considered-at time.
time_t timeOfV0() {
    return static_cast<time_t>(virtual_spaces()->getTimeAtVirtualSpace(0));
}


// Gives back one reference per element under the tag that the callers passed to snapshot_steps, so
// both must use the same tag. The pointers must not be used afterwards; emptying the vector sees
// to that.
void release(std::vector<cmStep*>& steps, const char* tag) {
    for (cmStep* s : steps) s->rel_ref(tag);
    steps.clear();
}

// True only when the queue's match is this very object, not merely one that compares equal. The
// reference that came with the lookup is given back first; the comparison after it looks at the
// pointer alone.
bool inQueue(BTreeManager<cmStep, cmStep>& queue, cmStep* step) {
    cmStep* found = queue.find(step);
    if (!found) return false;
    found->rel_ref(nullptr);
    return found == step;
}

double seconds_between(const timeval& start, const timeval& end) {
    // The microsecond difference may be negative, and the sum still comes out right: from 10.9 s
    // to 12.1 s it is 2 + (-0.8) = 1.2.
    return static_cast<double>(end.tv_sec - start.tv_sec) +
           static_cast<double>(end.tv_usec - start.tv_usec) / 1e6;
}

// What a step's query text says after its static reasons: a head, the reasons of its placement now (kept
// once for the steps that got the same ones), a tail, then what the top-dog attempt says (its head and
// its own reasons, shared likewise).
struct QueryText {
    string head;
    std::shared_ptr<const SharedMessage> reasons;
    string tail;
    string topDogHead;
    std::shared_ptr<const SharedMessage> topDogReasons;
};

// A step's query text and considered-at time (Algorithms of one step's dispatch).
void finishWithReasons(cmStep* step, QueryText& q) {
    // The order of the calls is the order of the text: static reasons, head, placement reasons,
    // tail, top-dog head, top-dog reasons. The head is written in every case, while empty strings
    // and null reason pointers are passed over, so a caller fills in just the pieces it has.
    Hard::addStaticReasons(step);
    const string& id = step->id();
    Hard::setQueryMessage(step, q.head, false);
    if (q.reasons) Hard::setQueryMessage(step, q.reasons, id);
    if (!q.tail.empty()) Hard::setQueryMessage(step, q.tail, false);
    if (!q.topDogHead.empty()) Hard::setQueryMessage(step, q.topDogHead, false);
    if (q.topDogReasons) Hard::setQueryMessage(step, q.topDogReasons, id);
    time_t v0 = timeOfV0();
    Hard::setConsideredAt(step, v0);
}

void finishWithReasons(cmStep* step, string& T, const string& topDogText) {
    // For a refusal whose text is already complete, such as the one given when no machine has a
    // free initiator. Both shared-reason pointers stay null, so only the head and a non-empty
    // top-dog text are added.
    QueryText q;
    q.head = T;
    q.topDogHead = topDogText;
    finishWithReasons(step, q);
}

}  // namespace

// ---- the frame ----

bool Hard::do_dispatching_time_is_up(time_t deadline, const char* queue) {
    // A deadline of 0 means no limit. The comparison lets the deadline second itself pass: with a
    // start at 1000 and a limit of 30, work goes on at 1030 and ends at 1031.
    if (deadline == 0 || Clock::get().now() <= deadline) return false;
    OxCluster* cluster = OxConfig::this_cluster();
    dprintfx(1,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining "
             "steps in "
             "the %s queue.\n",
             cluster ? cluster->negotiator_cycle_time_limit() : 0, queue);
    return true;
}

// Runs one whole cycle under two locks: the machine tree's write lock, then the queues' lock.
// Inventory and reservation windows come first, then the fast-path, preempted, reservation and
// waiting steps in that order, so earlier groups get the free resources first. The machine tree is
// released before the queues, because the refusal of immediate steps at the end needs only the
// queues kept still.
void Hard::do_dispatching() {
    cmQueues* queues = cmQueues::the();
    JobStartPreemptCollection::theInstance();
    dprintfx(kCycleEntryFlag, "do_dispatching: Entered\n");
    dprintfx(kLockFlag, " LOCK: Requested lock for serverpath in Hard::do_dispatching\n");
    cmMachines::the()->serverpath.lock().p();
    dprintfx(kLockFlag, " LOCK: Acquired lock for serverpath in Hard::do_dispatching\n");
    queues->lockQueues("do_dispatching");
    SchedulingReasons::newSharingRound();
    beginV0Cycle();
    // Stays open over all the queue walks of the cycle; endSharedQualifications closes it before
    // the post-processing.
    beginSharedQualifications();

    time_t now = Clock::get().now();
    const timeval start = Clock::get().time_of_day();
    dprintfx(1, "OX: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n", static_cast<int>(now),
             cycle_counter_);
    time_t deadline = 0;
    OxCluster* cluster = OxConfig::this_cluster();
    if (cluster && cluster->negotiator_cycle_time_limit() > 0) {
        dprintfx(1, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n",
                 cluster->negotiator_cycle_time_limit());
        // The base time was read after both locks were acquired, so waiting for them does not use
        // up the limit. Building the inventory does count, since the deadline is fixed before it.
        deadline = now + cluster->negotiator_cycle_time_limit();
    }

    // While this flag is down, do_dispatching_process_interrupt files new jobs but dispatches no
    // fast-path arrival. It is down here because steps must not be placed against a half-built
    // inventory, and again below while the fast-path queue itself is walked.
    cmPlan::the()->fastpath_interruptible = false;
    // The counts land in the members that do_dispatching_schedule_step reads to skip steps when no
    // machine has a free initiator. Passing false includes the persistent top dogs, the preemption
    // dependencies and the scale-across start, which belong to a real cycle only.
    initializeResources(now, free_initiator_machines_, free_dstg_initiator_machines_, domain_count_, false,
                        nullptr);
    planReservationWindows();
    cmPlan::the()->fastpath_interruptible = true;
    // The MAIN freezes the LOCALs that hold its idle scale-across steps for the length of this cycle.
    const bool saMain = scale_across_main();
    // The two roles exclude each other, and the MAIN role wins. Each has its own closing call
    // after the last queue: unsynchronizeWithLocalClusters for the MAIN,
    // finishScaleAcrossSynchronization for a LOCAL.
    const bool saLocal = !saMain && scale_across_local();
    if (saMain) {
        // The log's stamps count whole seconds; the time from here to a scale-across start order is measured
        // in milliseconds.
        dprintfx(0x20000, "SA: MAIN cycle %d began at %lld ms\n", cycle_counter_,
                 static_cast<long long>(start.tv_sec) * 1000 + start.tv_usec / 1000);
        synchronizeWithLocalClusters(nullptr);
    }

    dprintfx(kTraceFlag, "BF PR: total fastpath job steps = %d\n", cmQueues::the()->fastpath.count());
    // The limit is tested before each group of steps. Once it has passed, the remaining groups are
    // skipped one after the other, but the post-processing below still runs, so steps already
    // placed in this cycle are not lost.
    if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
        cmPlan::the()->fastpath_interruptible = false;
        do_dispatching(cmQueues::the()->fastpath, deadline, nullptr);
        cmPlan::the()->fastpath_interruptible = true;
    }
    // Preempted steps come back before the waiting ones; without the preemption layer none is resumed.
    dprintfx(kTraceFlag, "BF PR: total preempted job steps = %d\n", cmQueues::the()->systempreemptedpath.count());
    if (!do_dispatching_time_is_up(deadline, "preempted steps") && PreemptionHost::the())
        do_dispatching(cmQueues::the()->systempreemptedpath, deadline, nullptr);
    // do_dispatching_reservation returns true when its pass freed reserved resources. Preempted
    // steps then get a second pass, ahead of the waiting steps, which would otherwise take what
    // was freed.
    if (!do_dispatching_time_is_up(deadline, "reservation steps") && do_dispatching_reservation(deadline)) {
        dprintfx(kTraceFlag, "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
        if (PreemptionHost::the()) do_dispatching(cmQueues::the()->systempreemptedpath, deadline, nullptr);
    }
    if (!do_dispatching_time_is_up(deadline, "global wait")) {
        dprintfx(kTraceFlag, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(cmQueues::the()->globalwaitpath, deadline, nullptr);
    }
    if (saMain) unsynchronizeWithLocalClusters();
    // A frozen LOCAL ends its cycle only once released (or timed out).
    if (saLocal) finishScaleAcrossSynchronization(deadline);
    cmPlan::the()->fastpath_interruptible = false;
    cmPlan::the()->fastpath_interruptible = true;
    endSharedQualifications();
    // Has to run while the machine tree is still write-locked: adjustStartedLoads, which it calls,
    // changes the server list only under that hold and otherwise drops what was noted.
    do_dispatching_post_process();

    // The control lock is given up before the machine tree is released, and taken back only by a thread
    // that held it: the negotiator thread runs without it between cycles.
    const bool had_control = Thread::hasControl();
    dprintfx(kCycleEntryFlag, "Losing control, then releasing serverpath lock.\n");
    Thread::loseControl();
    cmMachines::the()->serverpath.lock().v();
    dprintfx(kLockFlag, " LOCK: Released lock for serverpath in Hard::do_dispatching\n");
    dprintfx(kCycleEntryFlag, "Gaining control.\n");
    if (had_control) Thread::gainControl();
    dprintfx(kCycleEntryFlag, "Gained control.\n");

    // The queues must still be locked here, because refused steps are taken out and filed again
    // and the list of immediate steps is rebuilt.
    interactive_steps_post_process();
    queues->unlockQueues("do_dispatching");
    const double duration = seconds_between(start, Clock::get().time_of_day());
    const double cumulative = PolicyHost::the() ? PolicyHost::the()->addDispatchingTime(duration) : duration;
    dprintfx(1, "OX: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n", duration,
             cumulative, cycle_counter_);
    ++cycle_counter_;
    if (cycle_counter_ < 0) cycle_counter_ = 0;
    dprintfx(kCycleEntryFlag, "do_dispatching: Exiting(%d)\n", cycle_counter_);
}

// ---- a queue ----

void Hard::do_dispatching(BTreeManager<cmStep, cmStep>& queue, time_t& deadline, cmReservation* reservation) {
    static constexpr const char* kTag =
        "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, time_t&, cmReservation*)";
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    dprintfx(kCycleEntryFlag, "do_dispatching(BTreeManager): Entered\n");
    // The walk uses a referenced snapshot instead of the tree, since starting steps and filing new
    // jobs change the tree underway. The references keep each step alive until the release at the
    // end, even if it leaves the queue.
    std::vector<cmStep*> steps = snapshot_steps(queue, kTag);
    for (cmStep* s : steps) {
        s->lock().p();
        // Clears the partner marks of earlier walks before the first step is looked at.
        // isStepPrimaryCoSchedule skips a marked step, so a stale mark would make it pass over a
        // set's first member and the set would not be dispatched.
        s->setCoschedulePartner(false);
        s->lock().v();
    }
    if (reservation)
        dprintfx(kReservationFlag, "RES: scheduling inside reservation %s\n",
                 reservation->reservation_id_.c_str());
    else
        dprintfx(kReservationFlag, "RES: scheduling outside reservation.\n");

    int index = 0;
    const bool local = !scale_across_main() && scale_across_local();
    for (size_t i = 0; i < steps.size(); ++i, ++index) {
        cmStep* step = steps[i];
        // The queue changes only through the cycle's own work (steps started, new jobs filed); a step that
        // left it ends the walk, the rest wait for the next cycle.
        if (i > 0 && !inQueue(queue, step)) break;
        if (!isStepPrimaryCoSchedule(step, queue)) continue;
        if (local) processScaleAcrossSynchronization(step, index, deadline, reservation);
        // The read hold is taken per step. dispatchOneStep and do_dispatching_process_interrupt
        // both expect it on entry, may give it up for a while, and hand it back before they
        // return.
        collection.lock().pr();
        dispatchOneStep(step, index, deadline, reservation);
        // Settles the loads after every step, so the server list is in its new order before the
        // next step is placed.
        adjustStartedLoads();
        do_dispatching_process_interrupt(step, index, deadline, reservation);
        collection.lock().v();
        // Tested only after a step and its interrupts are done and the collection's lock is free,
        // so a step is never broken off by the time limit and leaving the loop keeps no lock.
        if (do_dispatching_time_is_up(deadline, "")) break;
    }
    release(steps, kTag);
    (void)daemon;
    dprintfx(kCycleEntryFlag, "do_dispatching(BTreeManager): Exiting(%d)\n", index);
}

bool Hard::dispatchesWithPreemptionHold(cmStep* step) {
    // With preemption on, every step gets the write hold, because any of them may end up in
    // schedule_step_using_preemption, which asserts it. With preemption off, just preempted steps
    // and those with a preemption dependency need it.
    if (preemptionEnabled()) return true;
    // Read without the step's lock: both change only under "Update Queues", which the cycle holds.
    return step->state() == Step::PREEMPTED || step->hasPreemptDependency();
}

void Hard::dispatchOneStep(cmStep* step, int& index, time_t& deadline, cmReservation* reservation) {
    Semaphore& collection = JobStartPreemptCollection::theInstance().lock();
    Semaphore& steppath = cmQueues::the()->global_steppath.lock();
    // Decided once and kept in a local: the locks given back at the end must be the same ones that
    // were taken, even if dispatching the step changes its state.
    const bool hold = dispatchesWithPreemptionHold(step);
    if (hold) {
        // The caller's read hold is given up and a write hold taken anew, then the step tree's
        // read lock. The order is collection, step tree, step, and the release runs backwards and
        // ends with the read hold that the caller still counts on.
        collection.v();
        collection.p();
        steppath.pr();
    }
    // A read hold that can be promoted: the scheduling code works under it and promotes just
    // around its short writes to the step.
    step->lock().pr_promote();
    do_dispatching_schedule_step(step, index, deadline, reservation);
    // Runs after every way out of the scheduling call, early skips included, so the schedule
    // result set up there is cleared before the next step.
    do_dispatching_post_schedule_step(step);
    step->lock().v();
    if (hold) {
        steppath.v();
        collection.v();
        collection.pr();
    }
}

bool Hard::schedule_step_using_preemption(cmStep* step) {
    PreemptionHost* host = PreemptionHost::the();
    if (!host) return false;
    // The decision takes several step locks: only under the collection's write hold.
    JobStartPreemptCollection::theInstance().lock().assert_held(HeldFor::kWrite);
    cmQueues::the()->global_steppath.lock().assert_held(HeldFor::kRead);
    return host->scheduleStepUsingPreemption(step);
}

// Lets one member speak for a whole coscheduled set. With members A and B in the queue, A is met
// first, marks B and returns true; when the walk comes to B, the mark makes this return false, so
// the set is handled once. B is marked even when A turns out to be blocked, so the refusal is not
// repeated for it.
bool Hard::isStepPrimaryCoSchedule(cmStep* step, BTreeManager<cmStep, cmStep>& queue) {
    if (!coscheduled(step)) return true;
    step->lock().p();
    const bool partner = step->coschedulePartner();
    step->lock().v();
    if (partner) return false;
    cmJob* job = step->cmjob();
    // Without a job there is no list of members to check, so the step is treated as its own
    // primary.
    if (!job) return true;
    // The members as the job lists them ("Update Queues" guards the list); each is looked at under its own
    // lock, one at a time.
    std::vector<cmStep*> members;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur))
        members.push_back(static_cast<cmStep*>(s));
    bool blocked = false;
    for (cmStep* m : members) {
        const bool queued = inQueue(queue, m);
        string text;
        // The state is read and put into the text under the member's lock. The text itself goes
        // into the step's query message later, after this lock is released.
        m->lock().p();
        const char* state = Step::stateName(m->state());
        if (!queued) {
            text = string::format(
                "Step %s cannot be scheduled because coschedule step %s(state %s) is not in the same "
                "queue.\n",
                step->id().c_str(), m->id().c_str(), state);
        } else if (!m->isSchedulable()) {
            // A member in one of these two states that still is not schedulable blocks the set. It
            // leaves a message only when it is already waiting to be started; otherwise the set is
            // held back silently.
            if (m->state() == Step::IDLE || m->state() == Step::PREEMPTED) {
                blocked = true;
                if (m->startingMark())
                    text = string::format(
                        "Step %s cannot be scheduled because coschedule step %s(state %s) is waiting to be "
                        "started.\n",
                        step->id().c_str(), m->id().c_str(), state);
            } else {
                text = string::format(
                    "Step %s cannot be scheduled because coschedule step %s(state %s) is not in Idle or "
                    "Preempted "
                    "state.\n",
                    step->id().c_str(), m->id().c_str(), state);
            }
        }
        // The other members are dispatched with this one, the set's primary step.
        if (m != step) m->setCoschedulePartner(true);
        m->lock().v();
        // Only now may the step's own lock be taken. The member can be the step itself, so holding
        // both would lock the same step twice. Each member's problem is reported; the loop does
        // not stop at the first.
        if (!text.empty()) {
            dprintfx(kTraceFlag, "%s", text.c_str());
            step->lock().pr_promote();
            setQueryMessage(step, text, true);
            step->lock().v();
            blocked = true;
        }
    }
    // A blocked set is stamped as considered too, although it does not reach
    // do_dispatching_schedule_step.
    if (blocked) {
        step->lock().pr_promote();
        time_t v0 = timeOfV0();
        setConsideredAt(step, v0);
        step->lock().v();
        return false;
    }
    return true;
}

bool Hard::qualificationCurrent(cmStep* step) const {
    // The machine map can be reused only if it covers at least as many machines as exist now, no
    // rebuild was asked for, and it is newer than the last domain change. The last test is strict:
    // a map made at second 500 is stale after a change at second 500, because the order within
    // that second is unknown.
    cmMachines* machines = cmMachines::the();
    return step->vector_machine_count >= (machines ? machines->machineCount() : 0) &&
           step->recreate_step_vector <= 0 && step->machineMapTime() > domain_change_time_;
}

void Hard::noteStarted(cmStep* step) {
    cmMachines* machines = cmMachines::the();
    // Without the machine tree's write hold nothing is noted, since adjustStartedLoads could not
    // apply it and would only throw it away.
    if (!machines || !machines->serverpath.lock().held_by_me(HeldFor::kWrite)) return;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        // The estimate only orders the server list: a machine off it (the MAIN's own central manager,
        // a scale-across step's main node) has no place there to change.
        if (!m->hasStatus(cmMachine::kOnServerpath)) return;
        // The size is read once before both writes, so machine and task count land at the same
        // index; adjust_loadavg_machs gets the two lists as pairs.
        const int n = started_machines_.size();
        started_machines_[n] = m;
        started_tasks_[n] = usage ? node->initiatorCount(*usage) : node->initiatorCount(0);
    });
}

void Hard::adjustStartedLoads() {
    if (started_machines_.size() == 0) return;
    cmMachines* machines = cmMachines::the();
    if (machines && machines->serverpath.lock().held_by_me(HeldFor::kWrite))
        machines->adjust_loadavg_machs(&started_machines_, &started_tasks_);
    // Emptied even if the lock was not held and nothing was applied. Entries left behind would be
    // charged to the machines again at the next call.
    started_machines_.clear();
    started_tasks_.clear();
}

void Hard::do_dispatching_process_interrupt(cmStep* step, int& index, time_t& deadline,
                                            cmReservation* reservation) {
    static constexpr const char* kTag =
        "void Hard::do_dispatching_process_interrupt(cmStep*, int&, time_t&, cmReservation*)";
    cmPlan* plan = cmPlan::the();
    Semaphore& collection = JobStartPreemptCollection::theInstance().lock();
    // Counts the fast-path passes made for this one step and bounds the loop at two. If fast-path
    // work interrupts the step again while it is being redispatched, a second pass follows, and
    // after it the step is redispatched with interrupts off, so a steady stream of arrivals cannot
    // hold it back forever.
    int passes = 0;
    for (;;) {
        // Filing takes the schedds' step-tree locks ("schedd_steppath"), which rank before the collection's:
        // its read lock, held by the walk, is given up around the filing (the cycle's own locks keep the
        // queues its own).
        collection.v();
        processNewJobs();
        collection.pr();
        // New jobs have been filed by now in any case; only the dispatch of fast-path arrivals
        // depends on the flag. This return also keeps the walk of the fast-path queue from
        // starting a pass inside itself.
        if (!plan->fastpath_interruptible) return;
        if (BackfillHost::the()->fastPathArrived()) {
            // Lowered before the snapshot is taken, so that an arrival during the pass can raise
            // it again and is seen by the test at the end of the loop.
            BackfillHost::the()->clearFastPathArrived();
            // Steps are placed out of the queue's order: what was kept at V0 is judged again.
            forgetV0Refusals();
            ++passes;
            dprintfx(kTraceFlag, "FASTPATH: do_dispatching processing fastpath interrupt\n");
            plan->fastpath_interruptible = false;
            std::vector<cmStep*> fast = snapshot_steps(cmQueues::the()->fastpath, kTag);
            for (size_t i = 0; i < fast.size(); ++i) {
                cmStep* s = fast[i];
                if (i > 0 && !inQueue(cmQueues::the()->fastpath, s)) break;
                s->lock().p();
                const bool arrived = s->marks() & cmStep::kMarkNewBackfill;
                // The mark must go before the dispatch, since do_dispatching_schedule_step skips
                // any step that still bears it. Steps without it are not arrivals and are not
                // dispatched again here.
                s->setMark(cmStep::kMarkNewBackfill, false);
                s->lock().v();
                if (arrived) dispatchOneStep(s, index, deadline, reservation);
                adjustStartedLoads();
            }
            release(fast, kTag);
            plan->fastpath_interruptible = true;
        }
        if (plan->dispatch_interrupted) {
            // Reset before the step is tried again, because the new attempt may be interrupted
            // itself and set it once more.
            plan->dispatch_interrupted = false;
            if (passes > 1) plan->fastpath_interruptible = false;
            dispatchOneStep(step, index, deadline, reservation);
            adjustStartedLoads();
            plan->fastpath_interruptible = true;
        }
        if (!(plan->fastpath_interruptible && BackfillHost::the()->fastPathArrived() && passes <= 1)) return;
    }
}

// ---- one step ----

void Hard::do_dispatching_schedule_step(cmStep* step, int& index, time_t&, cmReservation* reservation) {
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    const char* id = step->id().c_str();
    dprintfx(kCycleEntryFlag, "do_dispatching_schedule_step: Entered\n");
    dprintfx(kTraceFlag, "BF PR: do_dispatching considering %s\n", id);
    // An exit after a start, a top-dog search or an interrupt (planTouched) may have changed the books or
    // the time points: what was kept at V0 goes.
    auto exiting = [this](int line, bool planTouched = false) {
        if (planTouched) forgetV0Refusals();
        dprintfx(kCycleEntryFlag, "do_dispatching_schedule_step: Exiting(%d)\n", line);
    };

    // Nothing has been changed for this step yet, so it can simply be dropped: the flag set here
    // makes do_dispatching_process_interrupt dispatch it again from the beginning once the
    // fast-path steps are done.
    if (cmPlan::the()->fastPathInterruptDue()) {
        cmPlan::the()->dispatch_interrupted = true;
        dprintfx(kTraceFlag, "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n");
        return exiting(1, true);
    }
    // A step filed during this cycle was not there when the cycle was prepared. It waits until
    // initializeStepJustArrived clears its mark at the start of the next one; fast-path arrivals
    // have theirs cleared by the interrupt handling instead.
    if (step->marks() & cmStep::kMarkNewBackfill) {
        dprintfx(kTraceFlag, "BF PR: do_dispatching skipping newly arrived step %s.\n", id);
        return exiting(2);
    }
    // Its place in the plan is kept from before. A scale-across step goes on all the same, because
    // its clusters' offers still have to be asked for.
    if (step->persistentTopDog() && !step->scaleAcross()) {
        dprintfx(kTraceFlag, "BF PR: do_dispatching skipping step %s because it is already a top dog.\n", id);
        return exiting(3);
    }
    StepScheduleResult::setupScheduleResult();
    // A coscheduled set's members are changed each under its own write lock (the step's is given up
    // meanwhile); a step alone under its own, promoted.
    if (coscheduled(step)) {
        clearQueryData(step);
    } else {
        // The query data are written under the write hold, then the lock falls back to a
        // promotable read hold. The same pair encloses most later writes to the step; a new write
        // here needs it as well.
        step->lock().promote();
        clearQueryData(step);
        step->lock().demote();
    }
    SchedulingReasons::clear();
    virtual_spaces()->currentSpace = 0;
    time_t v0 = timeOfV0();

    // Scale-across gate: the MAIN schedules scale-across steps only; elsewhere a scale-across step is
    // scheduled only as the copy of a distributed job.
    string T;
    const bool isMain = scale_across_main();
    if (isMain) {
        if (!step->scaleAcross())
            T = "This is not a scale-across step. The main cluster does not schedule non scale-across steps.\n";
    } else if (step->scaleAcross()) {
        if (!multiclusterConfigured())
            T = "This is a scale-across step but the current configuration does not support scale-across "
                "scheduling.\n";
        else if (!step->job() || !step->job()->isDistribute())
            T = "This is a scale-across step but the scheduling cluster is not the main cluster.\n";
    }
    if (!T.empty()) {
        dprintfx(kTraceFlag, "SA: Skipping step %s. %s", id, T.c_str());
        SchedulingReasons::addReason(T);
        setQueryMessage(step, T, true);
        setConsideredAt(step, v0);
        return exiting(4);
    }
    // Such a step has been placed already and only waits for the collection to start it. Placing
    // it again would take resources for it twice.
    if (step->startingMark()) {
        dprintfx(kTraceFlag, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", id);
        return exiting(5);
    }
    const int state = step->state();
    if (state == Step::PREEMPT_PENDING) {
        dprintfx(kTraceFlag, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n",
                 id);
        return exiting(6);
    }
    if (state != Step::PREEMPTED && state != Step::IDLE) {
        dprintfx(1,
                 "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; "
                 "ignoring "
                 "this step\n",
                 Step::stateName(state));
        return exiting(7);
    }
    const bool preempted = state == Step::PREEMPTED;
    const int maxTopDogs = BackfillHost::the()->topDogLimit();
    // Skips the step before any costly search when it can neither start nor be planned: no machine
    // has a free initiator of either kind and the top-dog limit is used up. With a limit of 1 and
    // no top dog yet, the step goes on, as it may still get a planned start. The MAIN and
    // persistent scale-across top dogs go on too, since local initiators do not decide for them.
    if (free_initiator_machines_ == 0 && free_dstg_initiator_machines_ == 0 &&
        cmPlan::the()->countOfTopDogs() >= maxTopDogs && !(step->scaleAcross() && step->persistentTopDog()) &&
        !isMain) {
        T = "Not enough resources to start now.\n";
        char buf[160];
        snprintf(buf, sizeof buf,
                 "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n",
                 maxTopDogs);
        T += buf;
        dprintfx(1, "There are no machines with available initiators, skipping step %s.\n", id);
        finishWithReasons(step, T, string());
        return exiting(8);
    }
    OxCluster* cluster = OxConfig::this_cluster();
    const int threshold = cluster ? cluster->sysprio_threshold_to_ignore_step() : INT32_MIN;
    // A priority equal to the threshold is enough: at threshold 0, a step at -1 is refused and one
    // at 0 goes on. Without a cluster the threshold is the smallest integer, so no step is
    // refused.
    if (threshold > step->sysprio_) {
        char buf[320];
        snprintf(
            buf, sizeof buf,
            "Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) specified by the "
            "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
            id, step->sysprio_, threshold);
        T = buf;
        dprintfx(kTraceFlag, "%s", T.c_str());
        setQueryMessage(step, T, true);
        setConsideredAt(step, v0);
        return exiting(9);
    }
    // From here on the step counts as firmly bound, so the test for soft binding that bars steps
    // from becoming top dogs does not apply to it any more.
    if (step->recurring_step_ && step->reservation_binding_ == RESERVATION_SOFT_BINDING) {
        step->lock().promote();
        step->reservation_binding_ = RESERVATION_FIRM_BINDING;
        step->lock().demote();
    }
    if (!arrivedOccurrenceDispatchingTime(step, reservation)) return exiting(19);

    if (cmPlan::the()->countOfTopDogs() == 0) {
        dprintfx(kTraceFlag, "BF PR: There are no top_dogs yet.\n");
    } else if (dprintf_flag_is_set(kDetailFlag)) {
        // The list mixes top dogs with other allocations, hence the cast for each entry. The walk
        // is made only when detailed tracing is on; otherwise the total is enough.
        for (int i = 0; i < cmPlan::the()->resource_allocation_list.size(); ++i)
            if (auto* td = dynamic_cast<TopDog*>(cmPlan::the()->resource_allocation_list[i]))
                dprintfx(kTraceFlag,
                         "BF PR: resource_allocation_list[%d](TopDog) %s is %s at vs %d time %d\n", i,
                         string(td->amount).c_str(), td->step()->id().c_str(), td->virtualSpace,
                         static_cast<int>(td->getStartTime()));
    } else {
        dprintfx(kTraceFlag, "BF PR: there are %d total top-dogs active.\n", cmPlan::the()->countOfTopDogs());
    }
    dprintfx(kTraceFlag, "Looking at step %s\n", id);
    dprintfx(kTraceFlag, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n",
             id, step->vector_machine_count, cmMachines::the()->machineCount(), step->machineMapTime(),
             domain_change_time_);

    if (preempted) {
        dprintfx(kTraceFlag, "step %s is PREEMPTED.\n", id);
    } else {
        // Rebuilding the machine map is skipped while it is still current. Preempted steps do not
        // come here at all: neither their map nor the count of usable machines is checked.
        if (!qualificationCurrent(step)) create_vector_map(step);
        // No machine qualifies, so waiting for resources would not help and only the static
        // reasons are reported. The MAIN goes on, because its scale-across steps run on other
        // clusters' machines.
        if (step->machine_usable == 0 && !isMain) {
            addStaticReasons(step);
            setConsideredAt(step, v0);
            return exiting(10);
        }
    }

    dprintfx(kTraceFlag, "Scheduling step %s, index %d, NumberOfBits %d\n", id, index, bitmap_width_);
    // Stand-in: the schedule result keeps no phase yet.
    const bool startable =
        coscheduled(step) ? step->coscheduleStepStartable() != 0 : step->preemptedStepStartable();
    Accumulator* solution = nullptr;
    if (startable) {
        step->lock().promote();
        // Marks the step for the length of the attempt only. Both the scale-across branch and the
        // ordinary one clear it again before they return or go on.
        step->setScheduleNow(true);
        step->lock().demote();
        bool done = false;
        if (step->scaleAcross()) {
            // Its own machines are not where a scale-across step runs: its clusters' offers decide.
            ReservationGiveBack held;
            // Whatever this changes for the reservation is noted in the holder, and
            // reservation_post_schedule_step must get the same holder once the attempt is over.
            // The ordinary branch below uses the same pair.
            reservation_prepare_schedule_step(step, reservation, held);
            step->lock().promote();
            string own = step->scaleAcrossReasons();
            setQueryMessage(step, own, true);
            // Back to the read hold before the scheduling call, which should not run with the step
            // write-locked; its report is added under a new promotion.
            step->lock().demote();
            schedule_scale_across_step(step);
            string report;
            SchedulingReasons::getReport(report);
            step->lock().promote();
            setQueryMessage(step, report, false);
            step->setScheduleNow(false);
            step->lock().demote();
            setConsideredAt(step, v0);
            reservation_post_schedule_step(held);
            return exiting(20, true);
        }
        if (hasDstgStep(step)) {
            const DstgSchedHelper::_ret_codes rc = DstgSchedHelper::theInstance().checkScheduleDstgStep(step);
            // Any other code means that the staging helper has dealt with the step itself. The
            // ordinary attempt is then skipped and the method leaves once the schedule-now mark is
            // cleared.
            done = rc != DstgSchedHelper::kScheduleNormally;
        }
        if (!done) {
            ReservationGiveBack held;
            reservation_prepare_schedule_step(step, reservation, held);
            // Encloses just this attempt at virtual space 0, so refusals kept for later steps come
            // from ordinary placement and not from staging or the search for a later start.
            beginV0();
            solution = schedule_step(step, kForScheduling);
            endV0();
            reservation_post_schedule_step(held);
        }
        step->lock().promote();
        step->setScheduleNow(false);
        step->lock().demote();
        if (done) return exiting(11, true);
        // A preempted step that can run again no longer has a preempting step, so the traces of
        // its preemption are wiped before it is handed on.
        if (preempted && solution) {
            step->lock().promote();
            step->setWindowsTakenBack(false);
            step->preemptingStepId() = string();
            step->lock().demote();
        }
    }
    if (cmPlan::the()->fastPathInterruptDue()) {
        // The solution has not been assigned to anything, so giving back its reference undoes the
        // attempt. The step is placed anew after the fast-path steps, which may have taken the
        // same machines.
        if (solution) solution->rel_ref("fastPath interrupt");
        cmPlan::the()->dispatch_interrupted = true;
        dprintfx(kTraceFlag,
                 "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, before "
                 "virtual_assign)\n");
        return exiting(12, true);
    }
    if (solution) {
        // A preempted step gets a scheduling event with the present as its estimated start, and no
        // virtual assignment. A waiting step is assigned virtually instead, before it is handed
        // over, so that later steps of the walk are placed against what is left.
        if (preempted) {
            step->lock().promote();
            cmStep::SchedulingEvent& e = step->schedulingEvent();
            e.preemptor = "N/A";
            e.eventTime = e.estimatedStart = Clock::get().now();
            e.mode = e.code = 1;
            step->lock().demote();
        } else {
            step->lock().promote();
            virtual_assign_step(step, solution);
            step->setAccForJobStart(solution);
            step->lock().demote();
        }
        // This puts the step on the collection. do_dispatching_post_process later has the
        // collection start those that are startable and remove the stuck ones.
        collection.addStartingCMStep(step);
        solution->rel_ref("after step was started");
        // A step alone changed the books of its machines: the kept refusals are judged again there.
        if (preempted || coscheduled(step)) return exiting(13, true);
        v0Started(step);
        return exiting(13);
    }

    QueryText q;
    q.head = "Not enough resources to start now.\n";
    // The placement reasons must be taken before the preemption and top-dog attempts, which gather
    // reasons of their own; those of the top-dog attempt are fetched separately further down.
    q.reasons = SchedulingReasons::takeShared(step->id());
    const bool tryPreemption = preemptionEnabled();
    dprintfx(kTraceFlag, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
             tryPreemption ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
    if (tryPreemption && !step->scaleAcross() && step->preemptedStepStartable()) {
        // A preemption decision must not be broken off halfway by a fast-path arrival. The old
        // value is put back instead of true, because the flag may already be down, as it is during
        // the walk of the fast-path queue.
        const bool saved = cmPlan::the()->fastpath_interruptible;
        cmPlan::the()->fastpath_interruptible = false;
        const bool started = schedule_step_using_preemption(step);
        cmPlan::the()->fastpath_interruptible = saved;
        if (started) return exiting(14, true);
    }
    ClassRec* cls = step->classRec();
    // A negative class limit means no limit, as does a missing class record. With a limit of 2 and
    // 2 top dogs counted, the class is full.
    const bool classBelow = !cls || cls->max_top_dogs < 0 || cls->top_dog_count < cls->max_top_dogs;
    const bool globalBelow = cmPlan::the()->countOfTopDogs() < maxTopDogs;
    // A step of a reservation's queue or bound softly never becomes a top dog.
    const bool softBound =
        !step->reservation_id_.empty() && step->reservation_binding_ == RESERVATION_SOFT_BINDING;
    if (!reservation && !softBound && globalBelow && classBelow) {
        TopDog* td = compute_top_dog_start_time(step);
        // An empty result after an interrupt is not a refusal. No text is written, since the step
        // is about to be dispatched again.
        if (!td && cmPlan::the()->dispatch_interrupted) return exiting(15, true);
        if (!td) {
            q.topDogHead = "Not enough resources for this step as top-dog.\n";
            q.topDogReasons = SchedulingReasons::takeShared(step->id());
            finishWithReasons(step, q);
            return exiting(16, true);
        }
        if (preempted) {
            step->lock().promote();
            cmStep::SchedulingEvent& e = step->schedulingEvent();
            e.preemptor = "N/A";
            e.eventTime = Clock::get().now();
            // Unlike the event of a step resumed at once, the estimated start is the planned one,
            // while the event time remains the present.
            e.estimatedStart = td->getStartTime();
            e.mode = e.code = 1;
            step->lock().demote();
        }
        char buf[80];
        snprintf(buf, sizeof buf, "This%s step is a top-dog.\n", coscheduled(step) ? " coschedule" : "");
        q.topDogHead = buf;
        finishWithReasons(step, q);
        return exiting(17, true);
    }
    // Names the first limit that applies: global, then class, then the reservation. It stays empty
    // when only a soft binding kept the step from becoming a top dog, and finishWithReasons leaves
    // an empty text out.
    char buf[200] = "";
    if (globalBelow) {
        if (!classBelow)
            snprintf(
                buf, sizeof buf,
                "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                cls->max_top_dogs, cls->name().c_str());
        else if (reservation)
            snprintf(buf, sizeof buf,
                     "This step can not become a top-dog. No top-dogs are allowed for reservation-firm-bound "
                     "steps.\n");
    } else {
        snprintf(buf, sizeof buf,
                 "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n",
                 maxTopDogs);
    }
    if (buf[0]) dprintfx(kTraceFlag, "BF PR: %s", buf);
    dprintfx(kTraceFlag, "BF PR: Not enough resources for %s\n", id);
    q.tail = "Not enough resources for this step to be backfilled.\n";
    q.topDogHead = buf;
    finishWithReasons(step, q);
    return exiting(18);
}

void Hard::do_dispatching_post_schedule_step(cmStep* step) {
    dprintfx(kCycleEntryFlag, "do_dispatching_post_schedule_step: Entered\n");
    if (step->scaleAcrossData()) post_schedule_scale_across_step(step);
    StepScheduleResult::clearScheduleResult();
    dprintfx(kCycleEntryFlag, "do_dispatching_post_schedule_step: Exiting(%d)\n", 0);
}

void Hard::schedule_scale_across_step_local(cmStep* step) {
    if (ScaleAcrossLocalHost* host = ScaleAcrossLocalHost::the()) host->runOrders(*this, step);
}

void Hard::post_schedule_scale_across_step(cmStep* step) {
    dprintfx(kCycleEntryFlag, "post_schedule_scale_across_step: Entered\n");
    // The MAIN's own steps have no late orders to answer.
    static constexpr const char* kFn = "void Hard::post_schedule_scale_across_step(cmStep*)";
    const OxCluster* cluster = OxConfig::this_cluster();
    // Remains false without a multicluster configuration, and then the local host, if there is
    // one, is asked for late orders. The reference to the own cluster is needed only to read its
    // flags and is given back at once.
    bool main = false;
    if (cluster && cluster->multicluster()) {
        if (OxMCluster* own = cluster->getMCluster(kFn)) {
            main = (own->flags() & OxMCluster::kMain) != 0;
            own->rel_ref(kFn);
        }
    }
    if (!main) {
        if (ScaleAcrossLocalHost* host = ScaleAcrossLocalHost::the()) host->answerLateOrders(*this, step);
    }
    dprintfx(kCycleEntryFlag, "post_schedule_scale_across_step: Exiting(%d)\n", 0);
}

// ---- the end of a cycle ----

void Hard::do_dispatching_post_process() {
    dropReservationWindows();
    cmPlan* plan = cmPlan::the();
    dprintfx(kCycleEntryFlag, "do_dispatching_post_process: Entered\n");
    // The reusable partitions the refresh gave back are taken again where the cycle planned no step on them.
    if (BackfillHost* host = BackfillHost::the()) {
        cmTlMachine* machine = host->tlMachine();
        cmTlPartitionManager* parts = host->tlPartitionManager();
        if (machine && parts) {
            static constexpr const char* kWho = "void Hard::do_dispatching_post_process()";
            // The machine's lock is taken before the partition manager's and released after it.
            // Other code that needs both should keep this order.
            machine->lock().p_traced(kWho);
            parts->lock().pr_traced(kWho);
            parts->decreaseVirtualByReusablePartitions();
            parts->lock().v_traced(kWho);
            machine->lock().v_traced(kWho);
        }
    }
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    // Starting comes before the settling of loads, so that machines noted during the starts are
    // counted too; steps that are still stuck after that are removed from the collection.
    collection.startStartableCMSteps();
    adjustStartedLoads();
    collection.removeStuckStartingCMSteps();
    // The step tree is write-locked while the plan is taken apart, from retiring the top dogs to
    // dropping the virtual spaces.
    cmQueues::the()->global_steppath.lock().p();
    retireTopDogsOfCycle();
    DstgSchedHelper& dstg = DstgSchedHelper::theInstance();
    if (const int windows = dstg.countOfSchedWindows())
        dprintfx(kTraceFlag, "DSTG: Total SchedWindows = %d.\n", windows);
    SimpleVector<ResourceAllocation*>& list = plan->resource_allocation_list;
    // Going from the end makes removal by moving the last entry safe, as that entry has been
    // looked at already. With window, reservation, window: the last is cut off, then at index 0
    // the last remaining entry moves into the gap.
    for (int i = list.size() - 1; i >= 0; --i) {
        ResourceAllocation* a = list[i];
        if (dynamic_cast<SchedWindowAllocation*>(a)) {
            list[i] = list[list.size() - 1];
            list.remove(list.size() - 1);
            delete a;
        } else if (auto* r = dynamic_cast<ReservationAllocation*>(a); r && !r->is_alternate) {
            // A reservation's window lives for the cycle (planReservationWindows).
            takeOutOfAllocationList(r);
            delete r;
        }
    }
    // The later virtual spaces go only after the cycle's windows have left the list, which leaves
    // the present as the base for the next cycle.
    virtual_spaces()->cutBackToV0();
    plan->deleteClusterAvailabilityVSpace();
    cmQueues::the()->global_steppath.lock().v();
    dprintfx(kCycleEntryFlag, "do_dispatching_post_process: Exiting(%d)\n", 0);
}

// Settles the immediate steps at the end of a cycle: one that is neither running nor about to
// start is refused for good and becomes NOTRUN, and its schedd is told. Running or starting steps
// simply drop off the list; only steps that arrived during the cycle are kept for the next one.
void Hard::interactive_steps_post_process() {
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    dprintfx(kEntryFlag, "interactive_steps_post_process: Entered\n");
    SimpleVector<cmStep*>& list = cmQueues::the()->immediate_steps_list;
    std::vector<cmStep*> keep;
    std::vector<cmStep*> steps;
    for (int i = 0; i < list.size(); ++i) steps.push_back(list[i]);
    for (cmStep* step : steps) {
        if (step->marks() & cmStep::kMarkNewBackfill) {
            dprintfx(kTraceFlag,
                     "Immediate step %s arrived during this cycle and will be considered for scheduling in "
                     "the next "
                     "dispatching cycle.\n",
                     step->id().c_str());
            keep.push_back(step);
            continue;
        }
        if (step->runMachineCount() != 0 || step->startingMark()) continue;
        step->lock().p();
        {
            step_lock_order::Held held(step);
            string messages;
            step->getMessages(messages);
            // A message from the scheduling attempt says more than this general one, so the text
            // is written only when there is none.
            if (messages.empty()) {
                char buf[400];
                snprintf(
                    buf, sizeof buf,
                    "Step %s was not considered to be run in this scheduling cycle due to its relatively low "
                    "priority or because there are not enough free resources.\n",
                    step->id().c_str());
                string text(buf);
                step->setMessages(text);
            }
        }
        // The step's lock is given up because the collection's lock has to be taken before it, the
        // same order as in dispatchOneStep. Locking the collection while holding the step could
        // deadlock with a thread that goes the other way.
        step->lock().v();
        collection.lock().p();
        step->lock().p();
        {
            step_lock_order::Held held(step);
            StartingCMStepContainer* waiting = collection.terminateSuccessEventHandler(step);
            collection.postTerminateSuccessEventHandler(step, waiting);
            if (cmMachine* schedd = step->scheddMachine()) {
                schedd->queueSchedd(new JobNotRunCommand(step));
                dprintfx(1,
                         "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled "
                         "in this "
                         "cycle\n",
                         schedd->name().c_str(), step->id().c_str());
            }
            // The state is changed while the step is in no queue, between taking it out and filing
            // it again. Changing it in place could leave the step filed under its old state.
            cmQueues::dequeue_step(step);
            if (step->state() != Step::NOTRUN) step->state(Step::NOTRUN);
            cmQueues::enqueue_step(step);
        }
        step->lock().v();
        collection.lock().v();
    }
    list.clear();
    for (cmStep* s : keep) list.insert(s);
    dprintfx(kEntryFlag, "interactive_steps_post_process: Exiting(%d)\n", static_cast<int>(keep.size()));
}

// ---- the start of a cycle ----

void Hard::initializeResources(time_t& now, int& freeInitiators, int& freeDstgInitiators, int& domains,
                               bool skipPersistentTopDogs, string* reservationId) {
    static constexpr const char* kWho =
        "void Hard::initializeResources(time_t&, int&, int&, int&, bool, String*)";
    cmPlan* plan = cmPlan::the();
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    dprintfx(kEntryFlag, "initializeResources: Entered\n");
    // First of all the virtual spaces are set back to the present, because the inventory below
    // fills in counts for space 0.
    virtual_spaces()->resetToNow(now);

    cmQueues::the()->classpath.lock().p();
    BT_Path::Stack cstack;
    // All class totals are zeroed before the walk over the machines, which only adds to them.
    // Without this each cycle would add its counts to those of the last.
    for (auto* c = static_cast<ClassRec*>(cmQueues::the()->classpath.path().BT_Path::locate_first(cstack)); c;
         c = static_cast<ClassRec*>(cmQueues::the()->classpath.path().BT_Path::locate_next(cstack))) {
        c->num_node_avail.setReal(0);
        c->num_node_avail.resetVirtual(0);
        c->numInitAvail.setReal(0);
        c->numInitAvail.resetVirtual(0);
        c->top_dog_count = 0;
    }
    cmQueues::the()->classpath.lock().v();
    freeInitiators = 0;
    freeDstgInitiators = 0;
    idle_machines_.setReal(0);
    idle_machines_.resetVirtual(0);

    BT_Path::Stack mstack;
    for (auto* m =
             static_cast<cmMachine*>(cmMachines::the()->serverpath.path().BT_Path::locate_first(mstack));
         m; m = static_cast<cmMachine*>(cmMachines::the()->serverpath.path().BT_Path::locate_next(mstack))) {
        dprintfx(kLockFlag, "%s: Requesting shared lock for machine %s.\n", kWho, m->name().c_str());
        m->lock().pr();
        dprintfx(kLockFlag, "%s: Acquired shared lock for machine %s.\n", kWho, m->name().c_str());
        dprintfx(kTraceFlag, "Machine %s with index number %d\n", m->name().c_str(), m->number());
        m->topDogList.clear();
        // Free starters are worked out twice, from the running tasks and from those booked at
        // virtual space 0, as the two can differ. With 4 starters, 3 tasks running and 4 booked,
        // the machine has 1 free now and 0 at V0.
        const int free = m->maxStarters - m->tasks_running.getReal();
        const int freeV0 = m->maxStarters - m->tasks_running.getVirtual(0);
        const int dstgFree = m->maxDstgStarters - m->dstg_tasks_running.getReal();
        const int dstgFreeV0 = m->maxDstgStarters - m->dstg_tasks_running.getVirtual(0);
        if (m->steps_running.getReal() == 0) idle_machines_.increaseReal(1, -1);
        if (m->steps_running.getVirtual(0) == 0) idle_machines_.increaseVirtual(1, 0, 0);
        if (free > 0) ++freeInitiators;
        if (dstgFree > 0) ++freeDstgInitiators;
        // Taken inside the machine's lock and released before it, since class totals are shared by
        // all machines.
        cmQueues::the()->classpath.lock().p();
        // The machine is only read-locked: its own stack, not the tree's shared path.
        BT_Path::Stack rstack;
        for (RunClassRec* r = m->runClasses.first(rstack); r; r = m->runClasses.next(rstack)) {
            ClassRec* c = r->classRec();
            if (!c) continue;
            const int R = r->isDstgClass() ? dstgFree : free;
            const int V = r->isDstgClass() ? dstgFreeV0 : freeV0;
            // Without a starter that is really free the machine adds nothing to this class,
            // whatever virtual space 0 says. Staging classes are measured by the staging starters,
            // all others by the ordinary ones.
            if (R <= 0) continue;
            const int rr = r->max - r->count.getReal();
            const int vv = r->max - r->count.getVirtual(0);
            int realAdd = 0;
            if (rr >= 1) {
                c->num_node_avail.increaseReal(1);
                // The real increase is treated as reaching virtual space 0 too, so it is taken
                // back there if the machine or the class has nothing free at V0.
                if (V < 1 || vv < 1) c->num_node_avail.decreaseVirtual(1, 0, 0);
                realAdd = std::min(R, rr);
            }
            const int virtAdd = std::min(V, vv) > 0 ? std::min(V, vv) : 0;
            c->numInitAvail.increaseReal(realAdd);
            // Only the difference is applied to virtual space 0. With R = 3 and rr = 2 the real
            // part is 2; with V = 3 and vv = 1 the virtual part is 1, so the correction is -1. A
            // negative virtual remainder counts as 0.
            c->numInitAvail.increaseVirtual(virtAdd - realAdd, 0, 0);
        }
        cmQueues::the()->classpath.lock().v();
        printResourceInventoryForMachine(m);
        m->lock().v();
        dprintfx(kLockFlag, "%s: Released lock for machine %s.\n", kWho, m->name().c_str());
    }
    initializeToruslineResources(reservationId);
    initializeStepJustArrived();
    printResourceInventoryForCluster();
    dprintfx(kTraceFlag, "\t\t# of idle machines available (R, V0): (%d, %d) \n", idle_machines_.getReal(),
             idle_machines_.getVirtual(0));
    dprintfx(kTraceFlag, "\t\t# of machines which have free initiators: %d \n", freeInitiators);
    dprintfx(kTraceFlag, "\t\t# of machines which have free dstg initiators: %d \n", freeDstgInitiators);
    dprintfx(1, "OX: Resource inventory completed\n");
    dprintfx(kTraceFlag, "num_domains is %d, NumberOfBits %d\n", domains, bitmap_width_);
    collection.removePreemptSuccessCMSteps();
    adjustStartedLoads();
    // Stand-in: reservations are not built, so no occurrence on alternate resources is recovered.
    (void)reservationId;
    plan->deleteClusterAvailabilityVSpace();
    computeLongestWallClockLimit();
    // Stand-in: scale-across clusters are not built, so the queue positions keep their values.
    // The scale-across start of a cycle waits for the members' answers: only the cycle runs it.
    if (!skipPersistentTopDogs) initializeScaleAcrossCycle();
    if (!skipPersistentTopDogs) {
        // Persistent top dogs go back into the plan before any queue is walked, so the cycle's own
        // steps are placed around them. Callers that ask to skip them get neither these nor new
        // preemption dependencies.
        initializePersistentTopDogs();
        initializeStepPreemptDependencies();
    }
    dprintfx(kEntryFlag, "initializeResources: Exiting(%d)\n", 0);
}

// Clears the arrival marks at the start of a cycle, which makes every step filed so far eligible.
// A step filed later in the cycle keeps its mark and is skipped until this runs again.
void Hard::initializeStepJustArrived() {
    // A preempted step filed by a restarted central manager arrives too: the preempted queue is dispatched.
    for (BTreeManager<cmStep, cmStep>* q :
         {&cmQueues::the()->fastpath, &cmQueues::the()->globalwaitpath, &cmQueues::the()->systempreemptedpath}) {
        std::vector<cmStep*> steps = snapshot_steps(*q, "void Hard::initializeStepJustArrived()");
        for (cmStep* s : steps) {
            s->lock().p();
            s->setMark(cmStep::kMarkNewBackfill, false);
            s->lock().v();
        }
        release(steps, "void Hard::initializeStepJustArrived()");
    }
    // The steps waiting in active reservations: the reservations' pass skips them as the dispatch of the
    // other queues does. An occurrence's steps wait in its reservation's queue.
    cmReservations* all = cmReservations::the();
    if (!all) return;
    static constexpr const char* kWho = "void Hard::initializeStepJustArrived()";
    for (cmReservation* a : all->copyActive(kWho)) {
        // For a recurring reservation the active entry is an occurrence, and the queue belongs to
        // the reservation found by its id. That lookup may find nothing; its reference is given
        // back separately from that of the active copy.
        cmReservation* r = a->isRecurring() ? all->find(a->reservation_id_) : a;
        if (r) {
            std::vector<cmStep*> steps = snapshot_steps(r->reswaitpath, kWho);
            for (cmStep* s : steps) {
                s->lock().p();
                s->setMark(cmStep::kMarkNewBackfill, false);
                s->lock().v();
            }
            release(steps, kWho);
            if (r != a) r->rel_ref(nullptr);
        }
        a->rel_ref(kWho);
    }
}

// Numbers the steps in queue order and returns the next unused position, so a second queue could
// go on from there. Three steps starting at 0 get 0, 1 and 2, and the result is 3.
int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int first) {
    int position = first;
    BT_Path::Stack stack;
    for (auto* s = static_cast<cmStep*>(queue.path().BT_Path::locate_first(stack)); s;
         s = static_cast<cmStep*>(queue.path().BT_Path::locate_next(stack)))
        s->setCyclePosition(position++);
    return position;
}

void Hard::initializeStepQueuePositions() {
    initializeStepQueuePositions(cmQueues::the()->globalwaitpath, 0);
}

long Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue) {
    // Starting at 0 means that an empty queue gives 0 and a negative remaining time cannot lower
    // the result.
    long longest = 0;
    BT_Path::Stack stack;
    for (auto* s = static_cast<cmStep*>(queue.path().BT_Path::locate_first(stack)); s;
         s = static_cast<cmStep*>(queue.path().BT_Path::locate_next(stack)))
        longest = std::max<long>(longest, s->expectedWallClockRemaining());
    return longest;
}

void Hard::computeLongestWallClockLimit() {
    cmPlan* plan = cmPlan::the();
    plan->longest_wall_clock_limit = 0;
    // Stand-in: the preempted queue and reservations are not built; the global wait queue is every
    // waiting step outside the fast-path queue.
    plan->longest_wall_clock_limit = std::max(computeLongestWallClockLimit(cmQueues::the()->globalwaitpath),
                                              computeLongestWallClockLimit(cmQueues::the()->fastpath));
    // The preempted queue is compared as well, so the result is the longest remaining time over
    // all three queues, or 0 if they are empty.
    plan->longest_wall_clock_limit =
        std::max(plan->longest_wall_clock_limit, computeLongestWallClockLimit(cmQueues::the()->systempreemptedpath));
}

// Marks each step that a later step's class could preempt. Take step 1 of class A, step 2 of class
// B and step 3 of class C, whose rules name A: A records position 3, so step 1 is marked, as 3 >
// 1. Step 2 is not, and neither is another step of class A at position 4.
// dispatchesWithPreemptionHold reads the mark.
void Hard::initializeStepPreemptDependencies() {
    static constexpr const char* kWho = "void Hard::initializeStepPreemptDependencies()";
    dprintfx(kEntryFlag, "initializeStepPreemptDependencies: Entered\n");
    cmQueues* queues = cmQueues::the();
    // The queue's lock ranks after a step's (a step is filed under its own lock), so each step's lock is
    // taken after the walk has the queue's order; "Update Queues" keeps both queues as they are.
    std::vector<cmStep*> steps = snapshot_steps(queues->systempreemptedpath, kWho);
    std::vector<cmStep*> waiting = snapshot_steps(queues->globalwaitpath, kWho);
    // Preempted steps come first, then the waiting ones, which matches the order in which the
    // cycle dispatches the two queues. The positions compared below depend on this.
    steps.insert(steps.end(), waiting.begin(), waiting.end());

    // Positions from 1. A class that rules name keeps the last position of a step of a class whose rules
    // name it, that is the last position of each class with rules: one pass over the steps finds those,
    // then each such class's rules are read once.
    struct Member {
        ClassRec* cls;
        bool byWildcardOnly;  // data staging and scale-across
    };
    std::vector<Member> members;
    members.reserve(steps.size());
    std::unordered_map<ClassRec*, size_t> lastOfClass;  // a class with rules -> its last step's index
    for (size_t i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        s->lock().pr();
        ClassRec* cls = s->classRec();
        members.push_back({cls, s->isDstgStep() || s->scaleAcross()});
        s->lock().v();
        // Later steps overwrite earlier ones, so the last index of the class remains. Classes
        // without rules cannot preempt and are left out.
        if (cls && cls->preemptClass()) lastOfClass[cls] = i;
    }
    int allClasses = 0;
    std::vector<ClassRec*> named;
    for (const auto& [cls, last] : lastOfClass) {
        const int position = static_cast<int>(last) + 1;
        PreemptClassRec* rules = cls->preemptClass();
        for (int k = 0; k < rules->size(); ++k) {
            const string& name = rules->names[static_cast<size_t>(k)];
            if (name == kAllClassesRule) {
                // The rule for every class is kept as one number instead of being written into
                // each class record. It applies to all steps before that position, staging and
                // scale-across steps included.
                allClasses = std::max(allClasses, position);
                continue;
            }
            // A class that had no record when the rules were read matches by name.
            ClassRec* victim = rules->classes[static_cast<size_t>(k)];
            if (!victim) victim = queues->classpath.find(name.c_str());
            if (!victim) {
                dprintfx(1, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n",
                         steps[last]->id().c_str(), name.c_str());
                continue;
            }
            // A position of 0 means that no rule has named the class yet, which is why positions
            // start from 1. Each class is thus listed once for the reset at the end, however many
            // rules name it.
            if (victim->preemptDependencyPosition == 0) named.push_back(victim);
            victim->preemptDependencyPosition = std::max(victim->preemptDependencyPosition, position);
        }
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        const int position = static_cast<int>(i) + 1;
        const Member& m = members[i];
        const bool byClass = !m.byWildcardOnly && m.cls && m.cls->preemptDependencyPosition > position;
        const bool dependency = byClass || allClasses > position;
        // The mark changes only under "Update Queues", which the cycle holds: read without the step's lock.
        cmStep* s = steps[i];
        // Most marks are expected to stay as they are between cycles, so the step's lock is taken
        // only for one that changes.
        if (s->hasPreemptDependency() == dependency) continue;
        s->lock().pr();
        s->setHasPreemptDependency(dependency);
        s->lock().v();
    }
    // Every walk starts from cleared positions: one recorded in an earlier cycle would defer needlessly.
    for (ClassRec* c : named) c->preemptDependencyPosition = 0;
    release(steps, kWho);
    dprintfx(kEntryFlag, "initializeStepPreemptDependencies: Exiting(%d)\n", 0);
}
