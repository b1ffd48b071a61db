// The operations of a step that send an order: removal and vacating (the step queues and the terminate
// order) and eligibility (its order to the schedd).
#include <string>

#include "cm/orders/StepOrders.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "thread/Clock.h"

// ---- removal and vacating ----

void cmStep::terminate(const string& message, int how) {
    if (how != 0) {
        // The step leaves its queues while it still has its old state and is filed again once it
        // is VACATE_PENDING. A second vacate finds that state already set: the previous state and
        // the change time stay as they are, but the step is refiled and another order goes out.
        cmQueues::dequeue_step(this);
        if (state_ != VACATE_PENDING) {
            int64_t now = Clock::get().now();
            dprintfx(0x1, "OX: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id_.c_str(),
                     stateName(previous_state_), stateName(state_), stateName(VACATE_PENDING));
            previous_state_ = state_;
            state_ = VACATE_PENDING;
            state_change_time_ = now;
            query_state_ = VACATE_PENDING;
        }
        cmQueues::enqueue_step(this);
        if (how == 2) {
            setUserHold(1);
        } else if (how == 3) {
            flags_ |= kFlagSystemHold;
            system_hold_start_ = Clock::get().now();
        }
    } else {
        const bool trace = dprintf_flag_is_set(0x4000000);
        if (trace) {
            dprintfx(0x4000000, "Removing step %s\n", id_.c_str());
            dprintfx(0x4000000, "\n");
            dprintfx(0x4000000, "Queues before remove\n");
            cmQueues::show_queues(this);
        }
        cmQueues::dequeue_step(this);
        state(REMOVE_PENDING);
        cmQueues::enqueue_step(this);
        if (QueueHost* host = QueueHost::the()) host->wantCycle();
        if (trace) {
            dprintfx(0x4000000, "\n");
            dprintfx(0x4000000, "Queues after remove\n");
            cmQueues::show_queues(this);
            dprintfx(0x4000000, "\n");
        }
        // The purge has to come before the removal order is queued: that order joins the step's
        // list of active orders too, and a later purge would drop it unsent.
        purgeTransActions();
    }
    if (schedd_machine_) schedd_machine_->queueSchedd(new JobTerminateCommand(this, how, message));
}

void cmStep::terminateByPreemptMethod(int method, const string& who) {
    // Indexed by method: 1 vacates, 2 removes, 3 vacates into system hold, 4 vacates into user
    // hold. Entry 0 is a filler, as the range test lets only 1 to 4 through.
    static constexpr int kHow[] = {-1, 1, 0, 3, 2};
    if (method >= 1 && method <= 4) terminate(who, kHow[method]);
}

// ---- eligibility ----

void cmStep::eligible(int64_t t) {
    // The order is given the step and not the time, so the field must be set before the order is
    // queued.
    eligibility_time_ = t;
    if (schedd_machine_) schedd_machine_->queueSchedd(new JobEligibleCommand(this));
}
