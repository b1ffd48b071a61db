// A step's preemption: the suspend order and Preempt Pending, the lending of its adapter windows to
// preemptors and their return, the try-preemption marks of a coscheduled job, a starting preemptor
// dropped, a user's un-preemption.
#include <vector>

#include "cm/orders/StepOrders.h"
#include "cm/queues/MachineWriteLock.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/Node.h"
#include "log/Log.h"
#include "machine/OxAdapter.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kWindowFlag = 0x20000;

// The lent windows of the step move by sign (+1 lent to preemptors, -1 taken back).
void moveLentWindows(cmStep* step, int sign, const char* name, const char* verb) {
    if (!takes_windows(step)) return;
    for_each_window_adapter(step, [&](Node*, cmMachine*, OxSwitchAdapter* sw, int windows) {
        sw->windowIds().freePreemptedWindowCount() += sign * windows;
        dprintfx(kWindowFlag,
                 "cmStep::%s: on network %s, %s %d window count in free preempted window count.\n", name,
                 sw->adapterName().c_str(), verb, windows);
    });
}

// The job's coscheduled steps in state Preempted.
template <class Fn>
void forPreemptedPartners(cmStep* step, Fn fn) {
    cmJob* job = step->cmjob();
    if (!job) {
        if (step->state() == Step::PREEMPTED) fn(step);
        return;
    }
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur)) {
        auto* c = static_cast<cmStep*>(s);
        if (c->state() == Step::PREEMPTED) fn(c);
    }
}

// A known step by id, with a reference; the step locks held are given up around the search (the step
// tree's lock ranks before a step's).
Ref<cmStep, nullptr> lookUp(const string& id) {
    if (id.empty() || !cmQueues::the()) return {};
    step_lock_order::Gap gap;
    return Ref<cmStep, nullptr>::adopt(find_step_by_id(cmQueues::the()->global_steppath, id.c_str()));
}

}  // namespace

// ---- the suspend order and Preempt Pending ----

void cmStep::preempt() {
    if (cmMachine* schedd = scheddMachine())
        schedd->queueSchedd(
            new PreemptJobOutboundTransaction(id(), preempting_step_id_, preempt_order_value_));
    QueueHost* host = QueueHost::the();
    if (host) host->wantCycle();
    // Under the backfill policy the resources are given back when the schedd reports the step preempted.
    if (!host || host->policy() != 1) preempt_used_resources();
    ++preempt_count_;
    preemption_start_time_ = Clock::get().now();
    setMplId(-1);
}

void cmStep::preempt_nohold() {
    preempt();
    const int remembered = state_;
    cmQueues::dequeue_step(this);
    state(PREEMPT_PENDING);
    cmQueues::enqueue_step(this);
    setEnqueueState(remembered);
}

// ---- lending adapter windows ----

void cmStep::emptyPreemptedStep() {
    if (!takes_windows(this)) return;
    dprintfx(kWindowFlag,
             "cmStep::emptyPreemptedStep: preempted Step %s back it's window count to free window.\n",
             id().c_str());
    moveLentWindows(this, +1, "emptyPreemptedStep", "increase");
}

void cmStep::preemptedStepStarted() {
    if (!takes_windows(this)) return;
    dprintfx(kWindowFlag, "cmStep::preemptedStepStarted: preempted Step %s start.\n", id().c_str());
    moveLentWindows(this, -1, "preemptedStepStarted", "decrease");
}

void cmStep::emptyPreemptedStepOnCoscheduleStep() {
    forPreemptedPartners(this, [](cmStep* s) {
        if (!s->windowsHeld()) s->emptyPreemptedStep();
    });
}

void cmStep::preemptedStepStartOnCoscheduleStep() {
    forPreemptedPartners(this, [](cmStep* s) {
        if (!s->windowsHeld()) s->preemptedStepStarted();
    });
}

void cmStep::turnOnTryPreemptionOnCoscheduleStep() {
    forPreemptedPartners(this, [](cmStep* s) { s->setTryPreemption(true); });
}

void cmStep::turnOffTryPreemptionOnCoscheduleStep() {
    forPreemptedPartners(this, [](cmStep* s) { s->setTryPreemption(false); });
}

// ---- a starting preemptor dropped ----

void cmStep::removeStartingPreemptingStep(cmStep* newPreemptor) {
    static constexpr const char* kWho = "void cmStep::removeStartingPreemptingStep(cmStep*)";
    if (!windows_lent_ || state_ == PREEMPTED) return;
    const string newName = newPreemptor ? newPreemptor->id() : string();
    const bool windowPath = takes_windows(this);
    if (windowPath) {
        dprintfx(kWindowFlag,
                 "cmStep::removeStartingPreemptingStep: Using preempted window resources starting step "
                 "unassign.\n");
        for (const auto& [m, tasks] : machineTasks(this)) {
            (void)tasks;
            MachineWriteLock hold(m, kWho);
            UiLink<OxAdapter>* cur = nullptr;
            for (OxAdapter* a = m->adapters().list().next(cur); a; a = m->adapters().list().next(cur)) {
                if (!a->isType(kAdapterTypeWindows)) continue;
                OxWindowIds& w = static_cast<OxSwitchAdapter*>(a)->windowIds();
                const int n = w.getUsingPreemptedWindowCount(id());
                if (n == 0) continue;
                w.freePreemptedWindowCount() += n;
                w.removePreemptingStep(id());
            }
        }
    }
    for (int i = 0; i < preempted_step_ids_.size(); ++i) {
        Ref<cmStep, nullptr> victim = lookUp(preempted_step_ids_[i]);
        if (victim) victim->preemptingStepId() = newName;
    }
    // The victims now wait for the new preemptor: they join its list, so that it is the one they wait
    // for and the one whose end frees them.
    if (newPreemptor && newPreemptor != this)
        for (int i = 0; i < preempted_step_ids_.size(); ++i)
            newPreemptor->preemptedStepIds().insert(preempted_step_ids_[i]);
    preempted_step_ids_.clear();
    windows_lent_ = false;
}

// ---- a user's un-preemption ----

void cmStep::preempt_unhold() {
    if (!cmQueues::dequeue_userpreempted(this)) {
        dprintfx(1, "step %s not found in user preempted queue\n", id().c_str());
        return;
    }
    SchedulingEvent& e = sched_event_;
    e.preemptor = "user";
    e.eventTime = Clock::get().now();
    e.estimatedStart = -1;
    e.mode = 1;
    e.code = 1;
    generatePreemptionLog();
    preempting_step_id_ = "user-initiated-unpreempted";
    cmQueues::enqueue_step_system_preempted(this);
    if (QueueHost* host = QueueHost::the()) host->wantCycle();
}
