// The timed step and job queues: what each does with an element whose due time has come.
#include "cm/queues/cmTimedQueues.h"

#include <new>
#include <vector>

#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordHost.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "thread/Clock.h"

namespace {

constexpr char kSource[] = "cm/cmTimedQueues";
constexpr char kRejectTag[] = "RejectQueue::process";
constexpr char kInactiveWho[] = "int InactiveQueue::process(cmJob*)";

// The step's write lock with the step-lock trace lines.
void lock_step(cmStep* step, const char* who) {
    dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", who, 0, step->id().c_str(),
             0);
    step->lock().p();
    dprintfx(D_LOCKS, "%s: Got Step write lock, value = %d\n", who, 0);
}

void unlock_step(cmStep* step, const char* who) {
    dprintfx(D_LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", who, 0, step->id().c_str(), 0);
    step->lock().v();
}

// Asks for a negotiation cycle. Also without timed cycles (a maximum cycle delay of 0 or less): the
// negotiator thread then still runs the cycle the released step waits for.
void request_cycle(const char* line) {
    dprintfx(D_NEGOTIATE, "%s", line);
    if (QueueHost* host = QueueHost::the()) host->requestCycle();
}

// Takes the step out of a not-queued queue of its user or group in its class; absence is fatal.
void leave_notqueued(cmStep* step, AuxClassRec* rec, const char* text) {
    if (rec && !rec->notqueued_queue.remove(step)) OXEXCEPT(kSource, text, step->id().c_str());
}

}  // namespace

RejectedStepMach::RejectedStepMach(cmStep* step, cmMachine* machine) : step_(step), machine_(machine) {}

RejectedStepMach::~RejectedStepMach() = default;

void cmRejectQueue::set_timestamp(RejectedStepMach* rec) {
    rec->timestamp = static_cast<long>(Clock::get().time_of_day().tv_sec) + delay_locked();
}

int cmRejectQueue::process(RejectedStepMach* rec) {
    cmQueues* queues = cmQueues::the();
    cmStep* step = rec->step();
    const char* machine = rec->machine() ? rec->machine()->name().c_str() : "";
    Ref<RejectedStepMach, kRejectTag> held(rec);
    queues->lockQueues("RejectQueue::process");
    // The step may have left the system meanwhile and taken its rejections with it: nothing is left to do.
    if (!dequeue(rec)) {
        dprintfx(D_PRIO, "Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s \n",
                 step->id().c_str(), machine);
        queues->unlockQueues("RejectQueue::process");
        return 0;
    }
    lock_step(step, "RejectQueue::process");
    dprintfx(D_PRIO, "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
             step->id().c_str(), machine);
    // The step's list holds a reference on each of its rejections.
    if (step->rejectedMachines().delete_elem(rec)) rec->rel_ref("cmStep rejected machines");
    if (step->state() == Step::IDLE) {
        if (ClassRec* cls = step->classRec()) cls->flags |= ClassRec::kRescan;
        step->setArrivalTime(RecordHost::the()->get_based_time());
        request_cycle("RejectQueue::process requests NEGOTIATOR CYCLE\n");
    }
    unlock_step(step, "RejectQueue::process");
    queues->unlockQueues("RejectQueue::process");
    return 0;
}

int cmDeferredQueue::process(cmStep* step) {
    cmQueues* queues = cmQueues::the();
    queues->lockQueues("DeferredQueue::process");
    lock_step(step, "DeferredQueue::process");
    if (dequeue(step)) {
        dprintfx(D_ALWAYS, "Released step %s\n", step->id().c_str());
        if (step->state() != Step::IDLE) step->state(Step::IDLE);
        leave_notqueued(step, step->userClassRec(), "Step %s not in user class not queued queue.");
        leave_notqueued(step, step->groupClassRec(), "Step %s not in group class not queued queue.");
        step->setStepFlag(cmStep::kNotQueuedMask, false);
        cmQueues::add_to_user(step);
        cmQueues::enqueue_step(step);
    }
    unlock_step(step, "DeferredQueue::process");
    request_cycle("DeferredQueue:process requests NEGOTIATOR CYCLE\n");
    queues->unlockQueues("DeferredQueue::process");
    return 0;
}

void cmAssignedQueue::set_timestamp(cmStep* step) {
    timeval& stamp = step->assignedStamp();
    stamp = Clock::get().time_of_day();
    stamp.tv_sec += delay_locked();
}

int cmAssignedQueue::process(cmStep* step) {
    cmQueues* queues = cmQueues::the();
    queues->lockQueues("AssignedQueue::process");
    lock_step(step, "AssignedQueue::process");
    if (dequeue(step)) {
        // The gathered processors go back to their machines (whose locks the give-back takes in the gap
        // of the step lock recorded here): the starters the pass holds for the step, then whatever a
        // charge of the step put on its machines.
        step_lock_order::Held held(step);
        if (QueueHost* host = QueueHost::the()) host->releaseHeldStarters(step, false);
        step->decrement_count();
        step->removeMachines();
        step->setRunMachineCount(0);
        cmQueues::dequeue_step(step);
        dprintfx(D_PRIO, "Released processors held by step %s\n", step->id().c_str());
        cmQueues::enqueue_step(step);
    }
    unlock_step(step, "AssignedQueue::process");
    request_cycle("AssignedQueue::process requests NEGOTIATOR CYCLE\n");
    queues->unlockQueues("AssignedQueue::process");
    return 0;
}

int cmWallClockQueue::process(cmStep* step) {
    const char* queue = hard_ ? "WallClockHardQueue" : "WallClockSoftQueue";
    if (hard_)
        dprintfx(D_ALWAYS, "Step %s exceeded the hard wallclock limit\n", step->id().c_str());
    else
        dprintfx(D_ALWAYS, "Step %s has reached soft wallclock limit\n", step->id().c_str());
    cmQueues* queues = cmQueues::the();
    queues->lockQueues(hard_ ? "WallClockHardQueue::process" : "WallClockSoftQueue::process");
    lock_step(step, queue);
    if (dequeue(step)) {
        dprintfx(D_ALWAYS, "%s::process: Step %s removed from the queue\n", queue, step->id().c_str());
        // Stand-in: scale-across clusters come later, so this cluster is never the scale-across MAIN that
        // leaves the order of a scale-across step to its own clusters; the order is always sent.
        if (cmMachine* m = step->firstMachine()) {
            QueueHost* host = QueueHost::the();
            if (host && !host->queueStepLimit(m, step->id(), hard_))
                OXEXCEPT(kSource,
                         hard_ ? "Out of memory for hard limit processing of Step %s."
                               : "Out of memory for soft limit processing of Step %s.",
                         step->id().c_str());
            dprintfx(D_ALWAYS,
                     "%s::process: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n",
                     queue, step->id().c_str(), m->name().c_str());
        }
    }
    unlock_step(step, queue);
    queues->unlockQueues(hard_ ? "WallClockHardQueue::process" : "WallClockSoftQueue::process");
    return 0;
}

void cmInactiveQueue::set_timestamp(cmJob* job) {
    job->setInactiveUntil(static_cast<int64_t>(Clock::get().time_of_day().tv_sec) + delay_locked());
}

int cmInactiveQueue::process(cmJob* job) {
    if (!dequeue(job)) return 0;
    dprintfx(D_PRIO, "Terminating job %s\n", job->id().c_str());
    cmQueues* queues = cmQueues::the();
    // The pointers first: terminating the last step may take the job's list apart.
    std::vector<string> ids;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) ids.push_back(s->id());
    for (const string& id : ids) {
        dprintfx(D_LOCKS, "%s: Attempting to acquire read lock for global_steppath\n", kInactiveWho);
        auto held = Ref<cmStep, nullptr>::adopt(find_step_by_id(queues->global_steppath, id.c_str()));
        cmStep* step = held.get();
        dprintfx(D_LOCKS, "%s: Acquired, and released read lock for global_steppath\n", kInactiveWho);
        if (!step) {
            // The job's own list keeps its reference on the step until the job goes.
            dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.\n",
                     id.c_str());
            continue;
        }
        lock_step(step, "InactiveQueue::process");
        cmQueues::dequeue_step(step);
        if (step->state() != Step::TERMINATED) step->state(Step::TERMINATED);
        cmQueues::enqueue_step(step);
        unlock_step(step, "InactiveQueue::process");
    }
    return 0;
}

void cmInactiveQueue::IntervalAction() {
    // Thread::loseControl is the timer thread's state already: timer actions run without process control.
    cmQueues* queues = cmQueues::the();
    long due = 0;
    const long now = static_cast<long>(Clock::get().time_of_day().tv_sec);
    if (queues && first(&due) && due <= now) {
        queues->lockQueues("InactiveQueue::IntervalAction");
        // Processes every due job (without the interval timer lock), then re-arms for the next one; a next
        // job already due re-arms at once.
        TimeDelayQueueOf<cmJob>::IntervalAction();
        queues->unlockQueues("InactiveQueue::IntervalAction");
        return;
    }
    TimeDelayQueueOf<cmJob>::IntervalAction();
}

void cmQueues::startTimedQueues() {
    RejectQueue.start();
    DeferredQueue.start();
    AssignedQueue.start();
    WallClockHardQueue.start();
    WallClockSoftQueue.start();
    InactiveQueue.start();
}
