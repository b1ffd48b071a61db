// The step queues by state: the one pair of moves through which a step enters and leaves the queues its
// state calls for, the daemon-wide hold, minimum, completed, fast-path and global-wait queues, the first
// filing of a step and its reconciliation with its schedd's report.
#include <sys/time.h>

#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/QueueOrder.h"
#include "cm/records/RecordHost.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmMachine.h"
#include "cm/torusline/BridgeManager.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {
// Files a step on the queues that match its state and takes it off again. enqueue_step and
// dequeue_step both switch on the step's current state, so a state change runs as dequeue under
// the old state, set the new one, enqueue, as in update_step_queue. Both need "Update Queues" and
// the step's own lock held for write. The user-in-class and group-in-class queues form a separate
// layer: add_to_user fills it first, and the queued mark it leaves decides where enqueue_step puts
// an idle step. A step found twice on a queue, or missing from one, is raised through OXEXCEPT.
constexpr const char* kSrc = "cm/Queues";
constexpr const char* kStepSrc = "cm/cmStep";
constexpr char kAddStepQueueTag[] = "void cm::add_step_queue(cmStep*)";

const char* sid(const cmStep* step) { return step->id().c_str(); }

// A step that names a reservation (requested or bound) waits on the reservation's queues, not on the
// dispatch queues, unless it binds softly.
bool onReservationQueues(cmStep* step) {
    const bool named = !step->requested_reservation_id_.empty() || !step->reservation_id_.empty();
    // A step with a reservation id and binding 8 therefore still goes to the fast path or the
    // global wait queue; with another binding, enqueue_waiting and dequeue_waiting both return
    // without touching either.
    return named && step->reservation_binding_ != 8;
}

// The hook is optional and runs for every step filed, before its state is looked at; without a
// hook nothing is done.
void enqueue_step_reservation(cmStep* step) {
    if (cmQueues::enqueue_step_reservation_hook) cmQueues::enqueue_step_reservation_hook(step);
}
void dequeue_step_reservation(cmStep* step) {
    if (cmQueues::dequeue_step_reservation_hook) cmQueues::dequeue_step_reservation_hook(step);
}

// The run-machine array has no first machine (none assigned, or no array).
bool runArrayEmpty(cmStep* step) {
    const std::vector<cmMachine*>& run = step->runMachines();
    return run.empty() || !run[0];
}

// Any node of the step holds a machine usage.
bool anyNodeHasMachines(cmStep* step) {
    ContextList<Node>::cursor_t cur = nullptr;
    for (Node* n = step->nodes().list().next(cur); n; n = step->nodes().list().next(cur))
        if (n->machines().count() > 0) return true;
    return false;
}

// Looks at the first node alone. enqueue_step_running tries this first and walks all the nodes
// only when it says no.
bool firstNodeHasMachines(cmStep* step) {
    ContextList<Node>::cursor_t cur = nullptr;
    Node* n = step->nodes().list().next(cur);
    return n && n->machines().count() > 0;
}

// A machine's pending and running trees are guarded by the machine's lock, which ranks before a step's:
// the step locks held are given up around the change (the queues themselves stay under "Update Queues").
template <class F>
int onMachine(cmStep*, F change) {
    // The gap is a scope object, so it lasts until change() has produced its result; the step
    // locks are not held while change() runs.
    step_lock_order::Gap gap;
    return change();
}

// Gives the step's machines back.
void releaseMachines(cmStep* step) {
    // The counts are undone while the step still has its machines. The run machine count is zeroed
    // last; a step in a pending or running state with a zero count is an error to dequeue_step.
    step->decrement_count();
    step->removeMachines();
    step->setRunMachineCount(0);
}


// These plain counters feed the idle limit in the queue tests, where idle is queued less running
// and preempted. With 5 queued, 2 running and a maximum of 3 idle, idle is 3 and no further step
// is allowed; one more running makes it 2 and frees a place. Only RUNNING and VACATE_PENDING steps
// are counted here.
void addRunningCounts(cmStep* step, int delta) {
    if (UserRec* u = step->userRec()) u->running += delta;
    if (GroupRec* g = step->groupRec()) g->running += delta;
    if (AuxClassRec* a = step->userClassRec()) a->running += delta;
}
}  // namespace

// Counts the running place a step takes from PENDING onward, against the limits that
// check_maxrunning watches. Only the sign of delta matters: a positive value moves each amount up
// by one, anything else down by one. addRunningCounts, by contrast, adds delta itself.
void cmQueues::addRunning(cmStep* step, int delta) {
    auto move = [delta](ResourceAmount<int>& a) { delta > 0 ? a.increaseReal(1) : a.decreaseReal(1); };
    if (cmMachine* m = step->scheddMachine()) move(m->scheddStepsRunning);
    if (UserRec* u = step->userRec()) move(u->steps_running);
    if (GroupRec* g = step->groupRec()) move(g->steps_running);
    if (ClassRec* c = step->classRec()) move(c->steps_running);
}

// ---- the daemon-wide queues ----

int cmQueues::enqueue_hold(cmStep* step) {
    // The tree's answer is passed on; callers take zero to mean that the step was already there,
    // or, for a dequeue, that it was not.
    return the()->holdpath.enqueue(step, nullptr);
}
int cmQueues::dequeue_hold(cmStep* step) {
    return the()->holdpath.dequeue(step);
}
int cmQueues::enqueue_minimum(cmStep* step) {
    return the()->minimumpath.enqueue(step, nullptr);
}
// Absence is an ordinary answer here: dequeue_step asks for every queued idle step, to learn
// whether it was gathering machines.
int cmQueues::dequeue_minimum(cmStep* step) {
    return the()->minimumpath.dequeue(step);
}
int cmQueues::enqueue_completed(cmStep* step) {
    return the()->completedpath.enqueue(step, nullptr);
}
int cmQueues::dequeue_completed(cmStep* step) {
    return the()->completedpath.dequeue(step);
}

// The bits share one word, so the OR needs the lock: two threads marking different queues at once
// could otherwise lose one of the marks.
void cmQueues::markQueueDirty(unsigned bit) {
    queue_dirty_flags_lock_.p();
    queue_dirty_flags_ |= bit;
    queue_dirty_flags_lock_.v();
}

// The test on enqueueState works because enqueue_step updates that field only after this returns,
// so it still holds the state of the previous filing. The fatal text is a format that takes the
// step id as its one argument.
void cmQueues::enqueueDispatch(BTreeManager<cmStep, cmStep>& queue, unsigned bit, cmStep* step,
                               const char* fn, const char* label, const char* fatal) {
    dprintfx(D_QUEUES, "%s: before enqueue, %s count is %d\n", fn, label, queue.count());
    if (!queue.enqueue(step, nullptr)) OXEXCEPT(kSrc, fatal, sid(step));
    markQueueDirty(bit);
    // The schedd learns when the step began to wait; a waiting step that is only put back in its place
    // (reordering, SYSPRIO) became eligible earlier, and telling again would flood the schedd.
    if (step->enqueueState() != Step::IDLE)
        if (QueueHost* host = QueueHost::the()) host->stepEligible(step, Clock::get().now());
    dprintfx(D_QUEUES, "%s: after enqueue, %s count is %d\n", fn, label, queue.count());
}

void cmQueues::dequeueDispatch(BTreeManager<cmStep, cmStep>& queue, unsigned bit, cmStep* step,
                               const char* fn, const char* label, const char* fatal) {
    dprintfx(D_QUEUES, "%s: before dequeue, %s count is %d\n", fn, label, queue.count());
    // The step keeps a reference of its caller's, so dropping the queue's cannot free it here.
    if (!queue.dequeue(step)) OXEXCEPT(kSrc, fatal, sid(step));
    // Both positions are cleared so that a step off the queue does not keep showing its old place.
    step->classQueuePosition(0);
    step->queuePosition(0);
    // The steps behind it move up: the next query renumbers the queue.
    markQueueDirty(bit);
    dprintfx(D_QUEUES, "%s: after dequeue, %s count is %d\n", fn, label, queue.count());
}

// The queue is not remembered: dequeue_waiting works it out again from the step. The fast-path
// answer and the reservation fields must therefore stay the same while the step waits, or the
// removal searches the wrong queue and raises an exception.
void cmQueues::enqueue_waiting(cmStep* step) {
    if (onReservationQueues(step)) return;
    if (step->isFastPath()) {
        dprintfx(D_PRIO, "Step %s enqueued to fastpath\n", sid(step));
        enqueue_fastpath(step);
    } else {
        dprintfx(D_PRIO, "Step %s enqueued globalwait IDLE\n", sid(step));
        enqueue_globalwait(step);
    }
}

void cmQueues::dequeue_waiting(cmStep* step) {
    if (onReservationQueues(step)) return;
    if (step->isFastPath()) {
        dprintfx(D_PRIO, "Dequeue %s from fastpath\n", sid(step));
        dequeue_fastpath(step);
    } else {
        dprintfx(D_PRIO, "Dequeue %s from globalwait queue\n", sid(step));
        dequeue_globalwait(step);
    }
}

void cmQueues::enqueue_fastpath(cmStep* step) {
    the()->enqueueDispatch(the()->fastpath, kDirtyFastPath, step, "static void cm::enqueue_fastpath(cmStep*)",
                           "fastpath", "Step %s already in fastpath queue.");
}
void cmQueues::dequeue_fastpath(cmStep* step) {
    the()->dequeueDispatch(the()->fastpath, kDirtyFastPath, step, "static void cm::dequeue_fastpath(cmStep*)",
                           "fastpath", "Step %s not in fastpath queue.");
}
void cmQueues::enqueue_globalwait(cmStep* step) {
    the()->enqueueDispatch(the()->globalwaitpath, kDirtyGlobalWait, step,
                           "static void cm::enqueue_globalwait(cmStep*)", "globalwaitpath",
                           "Step %s already in global wait queue.");
}
void cmQueues::dequeue_globalwait(cmStep* step) {
    the()->dequeueDispatch(the()->globalwaitpath, kDirtyGlobalWait, step,
                           "static void cm::dequeue_globalwait(cmStep*)", "globalwaitpath",
                           "Step %s not in global wait queue.");
}

// ---- the user-in-class and group-in-class queues of a step ----

void cmStep::enqueue_group() {
    // Files the group side alone, because add_to_user has already inserted the step on the user
    // side. In between, follow_user_order may swap the step's keys, and the group queue is ordered
    // by them, so this insertion has to wait until they are settled.
    if (!groupClassRec()->queue.insert(this))
        OXEXCEPT(kStepSrc, "Step %s already in group class queue.", id().c_str());
}

// The two queues are kept as a pair: a step on only one of them is an error, so use this only for
// a step that add_to_user filed as queued.
void cmStep::dequeue_usergroup() {
    if (!userClassRec()->queue.remove(this))
        OXEXCEPT(kStepSrc, "Step %s not in user class queue.", id().c_str());
    if (!groupClassRec()->queue.remove(this))
        OXEXCEPT(kStepSrc, "Step %s not in group class queue.", id().c_str());
}

void cmStep::dequeue_usergroup_notqueued() {
    if (!userClassRec()->notqueued_queue.remove(this))
        OXEXCEPT(kStepSrc, "Step %s not in user class not queued queue.", id().c_str());
    if (!groupClassRec()->notqueued_queue.remove(this))
        OXEXCEPT(kStepSrc, "Step %s not in group class not queued queue.", id().c_str());
    // The reason bits say why the step was held back and make it a candidate for promotion. They
    // are dropped on leaving, and add_to_user sets them afresh if a limit still refuses the step.
    setStepFlag(kNotQueuedMask, false);
}

// ---- enqueue and dequeue ----

void cmQueues::enqueue_step(cmStep* step) {
    if (the()) the()->updateQueuesLock().assert_held(HeldFor::kWrite);
    step->lock().assert_held(HeldFor::kWrite);
    // Declares the step's lock to the lock-order layer for the rest of the call; onMachine relies
    // on that layer to give up step locks before the machine's lock is taken.
    step_lock_order::Held held(step);
    dprintfx(D_PRIO, "enqueue_step %s.\n", sid(step));
    enqueue_step_reservation(step);
    if (step->job_type_ == Step::kJobTorusline && QueueHost::the())
        if (cmTlManager* tl = QueueHost::the()->tlManager()) tl->incrementTlJobCounts(step->state());

    // Set to 1 by a helper that has already ended the step, in which case nothing more may be
    // recorded on it below.
    int disposed = 0;
    const int st = step->state();
    switch (st) {
        case Step::IDLE:
            enqueue_step_idle(step);
            break;
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::RESUME_PENDING:
            disposed = enqueue_step_running(step);
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            disposed = enqueue_step_completed(step, 0);
            break;
        // Returns at once, leaving the change stamp and the enqueue state as they were.
        case Step::TERMINATED:
            enqueue_step_terminated(step);
            return;
        // Hold and deferral are outcomes of filing, not ways in. dequeue_step turns both back to
        // IDLE, and enqueue_step_idle then decides again from the hold flag and the start date, so
        // a step arriving here still in HOLD or DEFERRED missed that dequeue.
        case Step::HOLD:
            OXEXCEPT(kSrc, "Step %s cannot be enqueued hold.", sid(step));
            break;
        case Step::DEFERRED:
            OXEXCEPT(kSrc, "Step %s cannot be enqueued deferred.", sid(step));
            break;
        case Step::NOTQUEUED:
            // The step comes in on the queued pair of user and group queues. add_to_user sees
            // NOTQUEUED, puts it on the not-queued pair and, if it was marked queued, gives its
            // counted place back.
            step->dequeue_usergroup();
            add_to_user(step);
            if (!step->classRec()->class_notqueued_queue.insert(step))
                OXEXCEPT(kSrc, "Step %s already in class not queued queue.", sid(step));
            break;
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
            enqueue_step_preempted(step);
            break;
        default:
            OXEXCEPT(kSrc, "Step %s has been enqueued in unrecognizable state %d.", sid(step), st);
            return;
    }
    if (disposed == 1) return;
    // A step taken out and put back in the same state, as in a reordering, keeps its old stamp.
    if (step->enqueueState() != step->state()) step->queueChangeStamp() = Clock::get().time_of_day();
    // Written last because the helpers above compare it with the new state. The state is read
    // again, since an idle filing may have turned it into HOLD, DEFERRED or NOTQUEUED.
    step->setEnqueueState(step->state());
}

// Sorts an idle step three ways: the hold flag wins over a future start date, and only a step with
// neither can wait for dispatch. With now at 1000 and a start of 1600 the step becomes DEFERRED,
// due at 1600; filed again at 1600 it passes, since the start is no longer later than now. A start
// of 0 means none.
int cmQueues::enqueue_step_idle(cmStep* step) {
    const int flags = step->stepFlags();
    const int64_t now = Clock::get().now();
    const int64_t start = step->stepVars()->start_date_;
    if (flags & Step::kHoldMask) {
        dprintfx(D_PRIO, "Step %s enqueued HOLD\n", sid(step));
        if (step->state() != Step::HOLD) step->state(Step::HOLD);
        if (!enqueue_hold(step)) OXEXCEPT(kSrc, "Step %s already in hold queue.", sid(step));
    } else if (start > 0 && start > now) {
        step->setDeferredDueTime(start);
        dprintfx(D_PRIO, "Step %s enqueued DEFERRED,start time %d\n", sid(step), static_cast<int>(start));
        if (step->state() != Step::DEFERRED) step->state(Step::DEFERRED);
        if (!the()->DeferredQueue.enqueue(step))
            OXEXCEPT(kSrc, "Step %s already in deferred queue.", sid(step));
    } else {
        step->setDeferredDueTime(0);
        bool notQueued = !(step->marks() & cmStep::kMarkQueued);
        // A queued step whose schedd is down loses its place. add_to_user moves it to the
        // not-queued pair and clears its queued mark, so it ends as NOTQUEUED below until
        // update_step_queue brings it back.
        if (!notQueued && (flags & Step::kFlagScheddDown)) {
            step->dequeue_usergroup();
            add_to_user(step);
            notQueued = true;
        }
        if (!notQueued) {
            // A step coming from another state gets a new arrival time and has its class scanned
            // again. One merely put back in its place, still IDLE and without the mark, keeps its
            // arrival time.
            if (step->state() != step->enqueueState()) step->setMark(cmStep::kMarkOffNotQueued, true);
            if (step->marks() & cmStep::kMarkOffNotQueued) {
                step->setArrivalTime(RecordHost::the()->get_based_time());
                step->classRec()->flags |= ClassRec::kRescan;
            }
            enqueue_waiting(step);
            if (!step->classRec()->class_queue.insert(step))
                OXEXCEPT(kSrc, "Step %s already in class queue.", sid(step));
        } else {
            if (!step->classRec()->class_notqueued_queue.insert(step))
                OXEXCEPT(kSrc, "Step %s already in class not queued queue.", sid(step));
            dprintfx(D_PRIO, "Step %s enqueued NOTQUEUED\n", sid(step));
        }
    }

    // An idle step gives back any machines it still holds.
    if (runArrayEmpty(step)) {
        step->setRunMachineCount(0);
        step->completion_code_ = 0;
        // Stand-in: data-staging steps keep their exit code (the platform's setExitCodeForDstgSteps).
        step->completion_date_ = 0;
    } else if (!step->startingMark() && !step->persistentTopDog() && anyNodeHasMachines(step)) {
        // A step marked as starting and a persistent top dog keep their machines through an idle
        // filing. The test on the nodes avoids giving back machines the step does not have.
        releaseMachines(step);
    }
    step->setPreemptCounted(false);
    // Has to run before enqueue_step updates the enqueue state, which tells it that the step just
    // left a running place. dequeue_step has already lowered the counts: with a limit of 4 and 4
    // running, the count is now 3, 3 + 1 equals 4, and waiting steps are marked for a rescan.
    // Going from 3 to 2 marks none.
    check_maxrunning(step);

    // Read again here, because add_to_user may have cleared the mark above.
    const bool queued = (step->marks() & cmStep::kMarkQueued) != 0;
    switch (step->state()) {
        case Step::IDLE:
            // The step is already on the class's not-queued queue; the state follows so that
            // dequeue_step looks for it there.
            if (!queued) step->state(Step::NOTQUEUED);
            break;
        case Step::HOLD:
        case Step::DEFERRED:
            // A held or deferred step may not keep a queued place. Filing it again under its new
            // state moves it to the not-queued pair and lowers the counts, which can promote
            // another step.
            if (queued) {
                step->dequeue_usergroup();
                add_to_user(step);
            } else if (step->stepFlags() & cmStep::kNotQueuedMask) {
                // This step was already waiting at a limit. Leaving and rejoining the same queues
                // drops its reason bits, so the promotion walks pass over it while it is held or
                // deferred.
                step->dequeue_usergroup_notqueued();
                add_to_user(step);
            }
            break;
        default:
            break;
    }
    return 0;
}

// Files a step that should have machines. Returns 1 if it had none and was terminated here, and 0
// once it is on its first machine's pending or running tree.
int cmQueues::enqueue_step_running(cmStep* step) {
    const int st = step->state();
    dprintfx(D_PRIO, st == Step::RUNNING || st == Step::VACATE_PENDING ? "Step %s enqueued RUNNING\n"
                                                                       : "Step %s enqueued PENDING\n",
             sid(step));
    // Machines on a later node are enough to go on. Only when the first node has none and the run
    // array is empty too is the step discarded.
    if (!firstNodeHasMachines(step)) {
        if (runArrayEmpty(step)) {
            dprintfx(D_ALWAYS, ">>>>\n");
            dprintfx(D_ALWAYS, ">>>>\n");
            dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n",
                     sid(step));
            dprintfx(D_ALWAYS, ">>>>\n");
            dprintfx(D_ALWAYS, ">>>>\n");
            step->state(Step::TERMINATED);
            enqueue_step_terminated(step);
            return 1;
        }
        if (!anyNodeHasMachines(step)) OXEXCEPT(kSrc, "No machines assigned to pending or running step %s.", sid(step));
    } else if (runArrayEmpty(step)) {
        // Rebuilt from a schedd's report: the machines are charged again.
        step->increment_count();
        step->completion_code_ = 0;
        step->completion_date_ = 0;
    }
    // Each state handled here takes a running place, and dequeue_step gives it back for the same
    // states. The second set of counts, further down, is for RUNNING and VACATE_PENDING alone, and
    // the dequeue mirrors that as well.
    addRunning(step, 1);
    step->setPreemptCounted(false);
    cmMachine* first = step->firstMachine();
    if (st == Step::RUNNING || st == Step::VACATE_PENDING) {
        // A missing first machine ends in the same exception as a duplicate entry.
        if (!first || !onMachine(step, [&] { return first->enqueue_running(step); }))
            OXEXCEPT(kSrc, "Step %s already in running queue.", sid(step));
        addRunningCounts(step, 1);
        // Later steps' dependencies can name the machine the step runs on.
        string attr = string("machine.") + step->name_;
        // A step named s1 sets machine.s1 to its first machine's name. markNotRunByDependency sets
        // the same attribute to an empty string for a step that will not run.
        if (auto* job = dynamic_cast<cmJob*>(step->job()))
            job->addAttribute(attr, Element::allocate_string(first->name()));
        dprintfx(D_PRIO, "Adding to job attributes %s and %s\n", attr.c_str(), first->name().c_str());
    } else if (!first || !onMachine(step, [&] { return first->enqueue_pending(step); })) {
        OXEXCEPT(kSrc, "Step %s already in pending queue.", sid(step));
    }
    return 0;
}

// Undoes enqueue_step and must be called while the step still has the state it was filed under.
// The user-in-class and group-in-class queues are left alone, so a caller that refiles the step
// there takes it off them itself. HOLD, DEFERRED and NOTQUEUED steps come out as IDLE, ready to be
// sorted again.
void cmQueues::dequeue_step(cmStep* step) {
    if (the()) the()->updateQueuesLock().assert_held(HeldFor::kWrite);
    step->lock().assert_held(HeldFor::kWrite);
    step_lock_order::Held held(step);
    dprintfx(D_PRIO, "dequeue_step %s.\n", sid(step));
    dequeue_step_reservation(step);
    if (step->job_type_ == Step::kJobTorusline && QueueHost::the())
        if (cmTlManager* tl = QueueHost::the()->tlManager()) tl->decrementTlJobCounts(step->state());
    const bool backfill = QueueHost::the() && QueueHost::the()->policy() == 1;
    switch (step->state()) {
        case Step::IDLE:
            if (!(step->marks() & cmStep::kMarkQueued))
                OXEXCEPT(kSrc, "Step %s IDLE and QUEUED_STEP flag is not on.", sid(step));
            {
                // A step gathering machines in the hold-and-defer pass lets them go with its place on the
                // assigned or the minimum queue.
                const bool gathering = the()->AssignedQueue.dequeue(step) | (dequeue_minimum(step) == 1);
                // The two dequeues above are joined with | and not ||, so both run; a step found
                // on the assigned queue would otherwise stay on the minimum queue. Held starters
                // are released before the machines are.
                if (!step->heldStarters().empty() && QueueHost::the())
                    QueueHost::the()->releaseHeldStarters(step, false);
                if (gathering) releaseMachines(step);
            }
            dequeue_waiting(step);
            if (!step->classRec()->class_queue.remove(step))
                OXEXCEPT(kSrc, "Step %s not in class queue.", sid(step));
            break;
        case Step::PENDING:
        case Step::STARTING:
        case Step::RESUME_PENDING:
            // The first machine is used below without a null test, so a step without machines has
            // to be caught here.
            if (step->runMachineCount() == 0) OXEXCEPT(kSrc, "No processors assigned to pending step %s", sid(step));
            addRunning(step, -1);
            if (!onMachine(step, [&] { return step->firstMachine()->dequeue_pending(step); }))
                OXEXCEPT(kSrc, "Step %s not in pending queue.", sid(step));
            break;
        case Step::RUNNING:
        case Step::VACATE_PENDING:
            if (step->runMachineCount() == 0) OXEXCEPT(kSrc, "No processors assigned to running step %s", sid(step));
            addRunning(step, -1);
            addRunningCounts(step, -1);
            if (!onMachine(step, [&] { return step->firstMachine()->dequeue_running(step); }))
                OXEXCEPT(kSrc, "Step %s not in running queue.", sid(step));
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            if (!dequeue_completed(step)) OXEXCEPT(kSrc, "Step %s not in completed queue.", sid(step));
            break;
        case Step::TERMINATED:
            OXEXCEPT(kSrc, "Step %s already terminated.", sid(step));
            break;
        case Step::HOLD:
            if (!dequeue_hold(step)) OXEXCEPT(kSrc, "Step %s not in hold queue.", sid(step));
            step->state(Step::IDLE);
            break;
        case Step::DEFERRED:
            if (!the()->DeferredQueue.dequeue(step))
                OXEXCEPT(kSrc, "Step %s not in deferred queue.", sid(step));
            step->state(Step::IDLE);
            break;
        case Step::NOTQUEUED:
            if (step->marks() & cmStep::kMarkQueued)
                OXEXCEPT(kSrc, "Step %s NOTQUEUED with QUEUED_STEP flag on.", sid(step));
            if (!step->classRec()->class_notqueued_queue.remove(step))
                OXEXCEPT(kSrc, "Step %s not in class not queued queue.", sid(step));
            // Makes the next idle filing treat the step as newly arrived if it has gained a queued
            // place by then.
            step->setMark(cmStep::kMarkOffNotQueued, true);
            step->state(Step::IDLE);
            break;
        case Step::PREEMPTED:
            // Under this policy a preempted step whose resources were not released still has a
            // running place to give back; if they were released, nothing is subtracted.
            // PREEMPT_PENDING has no such exception.
            if (backfill && !step->resourcesReleasedByPreemption()) addRunning(step, -1);
            dequeue_preempted(step);
            break;
        case Step::PREEMPT_PENDING:
            if (backfill) addRunning(step, -1);
            dequeue_preempted(step);
            break;
        // Other states are passed over without complaint, whereas enqueue_step raises an exception
        // for them.
        default:
            break;
    }
}

// ---- first filing and reconciliation with a schedd's report ----

void cmQueues::add_step_queue(cmStep* step) {
    // The reference covers the whole call: enqueue_step may terminate the step, and its lock and
    // id are still used afterwards.
    Ref<cmStep, kAddStepQueueTag> alive(step);
    // Done before the step's lock is taken, because the lock of the schedd's tree ranks before a
    // step's. A step without a schedd machine fails with the same message.
    if (!step->scheddMachine() || !step->scheddMachine()->scheddSteps.enqueue(step, step))
        OXEXCEPT(kSrc, "Step %s already in schedd queue.", sid(step));
    const bool dump = dprintf_flag_is_set(D_QUEUES);
    if (dump) {
        dprintfx(D_QUEUES, "Adding new step %s to system\n", sid(step));
        dprintfx(D_QUEUES, "Queues before adding new step\n");
        dprintfx(D_QUEUES, "\n\n");
        show_queues(step);
    }
    step->lock().p();
    // Must come before enqueue_step, which reads the queued mark set here. It can also change the
    // state: a step whose dependency is false becomes NOTRUN and is then filed as completed.
    add_to_user(step);
    enqueue_step(step);
    step->lock().v();
    if (dump) {
        dprintfx(D_QUEUES, "\n\n");
        dprintfx(D_QUEUES, "Queues after adding new step\n");
        show_queues(step);
        dprintfx(D_QUEUES, "\n\n");
    }
}

// Reconciles the step with the copy its schedd reported. The copy's state is rewritten in place on
// the way, so the caller does not get it back as it was sent.
void cmQueues::update_step_queue(cmStep* step, cmStep* reported) {
    step->lock().p();
    if (step->stepFlags() & Step::kFlagScheddDown) {
        if (step->state() == Step::IDLE) OXEXCEPT(kSrc, "Step %s schedd is down but step is IDLE.", sid(step));
        if (step->state() == Step::NOTQUEUED) {
            // The order matters. dequeue_step makes the step IDLE, and the flag must be off before
            // add_to_user runs, because an IDLE step with the flag on goes straight back to the
            // not-queued queues.
            dequeue_step(step);
            step->dequeue_usergroup_notqueued();
            dprintfx(D_PRIO, "Moving step %s to queued queue.\n", sid(step));
            step->setStepFlag(Step::kFlagScheddDown, false);
            add_to_user(step);
            enqueue_step(step);
            if (QueueHost* host = QueueHost::the()) host->wantCycle();
        } else {
            step->setStepFlag(Step::kFlagScheddDown, false);
        }
    }
    step->setMark(cmStep::kMarkVerify, false);
    // A removal under way here is not overridden by the report. This early exit has to release the
    // lock itself.
    if (step->state() == Step::REMOVE_PENDING) {
        step->lock().v();
        return;
    }
    // Maps the schedd's states onto those compared below. A report of PENDING becomes STARTING, so
    // it agrees with a step that is STARTING here and nothing is changed.
    switch (reported->state()) {
        case Step::SCHEDD_IDLE:
            reported->state(Step::IDLE);
            break;
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
            reported->state(Step::RUNNING);
            break;
        case Step::REMOVE_PENDING:
            reported->state(Step::REMOVED);
            break;
        case Step::PENDING:
            reported->state(Step::STARTING);
            break;
        default:
            break;
    }
    const int mine = step->state();
    const int theirs = reported->state();
    // kDone accepts the difference silently, kDiffers only logs it and kChange takes over the
    // schedd's state. STARTING here against RUNNING there is a change; RUNNING here against IDLE
    // there is only logged; HOLD here against IDLE there is expected, since the hold is kept on
    // this side.
    enum { kDone, kDiffers, kChange } verdict = kDone;
    if (mine != theirs && mine <= Step::NOTQUEUED) {
        switch (mine) {
            case Step::IDLE:
            case Step::COMPLETED:
            case Step::REMOVED:
            case Step::CANCELED:
            case Step::NOTRUN:
                verdict = kDiffers;
                break;
            case Step::PENDING:
                verdict = theirs == Step::IDLE ? kDone : kChange;
                break;
            case Step::STARTING:
                verdict = theirs == Step::IDLE ? kDiffers : kChange;
                break;
            case Step::RUNNING:
                verdict = theirs == Step::IDLE || theirs == Step::STARTING ? kDiffers : kChange;
                break;
            case Step::HOLD:
            case Step::DEFERRED:
            case Step::NOTQUEUED:
                verdict = theirs == Step::IDLE ? kDone : kDiffers;
                break;
            default:
                break;
        }
    }
    if (verdict == kDiffers) {
        dprintfx(D_ALWAYS, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", mine,
                 sid(step), theirs);
    } else if (verdict == kChange) {
        if (theirs == Step::COMPLETED) step->completion_code_ = reported->completion_code_;
        dprintfx(D_ALWAYS, "Changing status of step %s from %d to %d.\n", sid(step), mine, theirs);
        // The old state is needed to find the step's queues, so it is replaced only after the
        // dequeue. The wall clock queue is handled once the new state is set, and the step is
        // filed last.
        dequeue_step(step);
        step->state(theirs);
        if (QueueHost* host = QueueHost::the()) host->manageWallClockQueue(step);
        enqueue_step(step);
        if (QueueHost* host = QueueHost::the()) host->wantCycle();
    }
    step->lock().v();
}

// Gives back the queued place of a step that add_to_user had counted; calling it for an uncounted
// step would push the counts too low.
void cmQueues::unqueue_step(cmStep* step) {
    step->setMark(cmStep::kMarkQueued, false);
    UserRec* user = step->userRec();
    GroupRec* group = step->groupRec();
    AuxClassRec* uclass = step->userClassRec();
    // All three records are lowered before any is checked, because a promotion tests all three.
    // With a maximum of 5 and 5 queued, the count drops to 4 and one waiting step fits. The step
    // itself is not picked again, as it has no reason bit.
    user->steps_queued--;
    dprintfx(D_QUEUES, "user %s steps_queued decremented to %d.\n", user->name().c_str(), user->steps_queued);
    group->steps_queued--;
    dprintfx(D_QUEUES, "group %s steps_queued decremented to %d.\n", group->name().c_str(), group->steps_queued);
    uclass->decrementStepsQueued();
    // A queued place is free: the records at their limit may promote a step.
    if (user->flags & UserRec::kAtMax) user->check_maxqueued_user();
    if (group->flags & GroupRec::kAtMax) group->check_maxqueued_group();
    if (uclass->at_max) uclass->check_maxqueued();
}

void cmQueues::insert_context(Context* context, void* vector, void* extra) {
    if (!context || !vector || extra)
        OXEXCEPT(kSrc, "Invalid entry to insert_context (%p %p %p).", static_cast<void*>(context), vector, extra);
    auto& v = *static_cast<SimpleVector<Context*>*>(vector);
    // The entry in the vector has a reference of its own, taken before the pointer is stored. The
    // store relies on SimpleVector growing when it is indexed at its current size.
    context->get_ref("cm::insert_context");
    v[v.size()] = context;
}

// ---- queue orders ----

void cmQueues::swap_key(cmStep* a, cmStep* b) {
    // Exchanges the ordering keys of two steps, so each takes the other's place. Both must be off
    // the queues ordered by these keys, as follow_user_order arranges, or those trees would be out
    // of order. One fixed SYSPRIO is enough to leave both steps unchanged.
    if ((a->stepFlags() & Step::kFlagSysprioFixed) || (b->stepFlags() & Step::kFlagSysprioFixed)) return;
    // With priorities 10 and 20, a ends at 20 with 10 as its previous value, and b the reverse.
    // Equal priorities leave the previous values alone, but queue time and arrival number are
    // still exchanged below.
    if (a->sysprio_ != b->sysprio_) {
        a->previous_sysprio_ = a->sysprio_;
        b->previous_sysprio_ = b->sysprio_;
        std::swap(a->sysprio_, b->sysprio_);
    }
    const int qa = a->queueTime();
    a->setQueueTime(b->queueTime());
    b->setQueueTime(qa);
    const auto na = a->arrivalSeq();
    a->setArrivalSeq(b->arrivalSeq());
    b->setArrivalSeq(na);
}
