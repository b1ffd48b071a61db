// The operations of a step that reach the daemon above cm/records: removal and vacating (the step queues
// and the terminate order), eligibility (its order to the schedd), the backfill scheduler's top-dog marks,
// the Torusline partitions it must wait for, and the debug dump of every step.
#include <cstdio>
#include <ctime>
#include <string>

#include "cm/backfill/ResourceAllocation.h"
#include "cm/cm.h"
#include "cm/orders/StepOrders.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/torusline/cmTorusline.h"
#include "log/Log.h"
#include "thread/Clock.h"

// ---- removal and vacating ----

void cmStep::terminate(const string& message, int how) {
    cm* daemon = cm::thecm;
    if (how != 0) {
        cm::dequeue_step(this);
        if (state_ != VACATE_PENDING) {
            int64_t now = Clock::get().now();
            dprintfx(0x1, "OX: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id_.c_str(),
                     stateName(previous_state_), stateName(state_), stateName(VACATE_PENDING));
            previous_state_ = state_;
            state_ = VACATE_PENDING;
            state_change_time_ = now;
            query_state_ = VACATE_PENDING;
        }
        cm::enqueue_step(this);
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
            cm::show_queues(this);
        }
        cm::dequeue_step(this);
        state(REMOVE_PENDING);
        cm::enqueue_step(this);
        if (daemon) daemon->wantNegotiation();
        if (trace) {
            dprintfx(0x4000000, "\n");
            dprintfx(0x4000000, "Queues after remove\n");
            cm::show_queues(this);
            dprintfx(0x4000000, "\n");
        }
        purgeTransActions();
    }
    if (schedd_machine_) schedd_machine_->queueSchedd(new JobTerminateCommand(this, how, message));
}

// ---- eligibility and top dogs ----

void cmStep::eligible(int64_t t) {
    eligibility_time_ = t;
    if (schedd_machine_) schedd_machine_->queueSchedd(new JobEligibleCommand(this));
}

void cmStep::setTopDogData(TopDog* topdog) {
    top_dog_ = 1;
    persistent_top_dog_ = topdog && topdog->persistent ? topdog : nullptr;
    estimatedStartTime(static_cast<time_t>(topdog ? topdog->startTime : 0));
}

void cmStep::clearTopDogData() {
    top_dog_ = 0;
    persistent_top_dog_ = nullptr;
    estimatedStartTime(0);
}

void cmStep::printTopDogData(TopDog* topdog) {
    if (!topdog || !dprintf_flag_is_set(0x100000)) return;
    time_t start = static_cast<time_t>(topdog->startTime);
    char text[64];
    if (!ctime_r(&start, text)) text[0] = '\0';
    if (!top_dog_) {
        dprintfx(0x100000, "TD: Step %s is a new top dog. Start time is %s", id_.c_str(), text);
        return;
    }
    int d = static_cast<int>(topdog->startTime - int64_t(estimatedStartTime()));
    if (d == 0)
        dprintfx(0x100000, "TD: Step %s remains a top dog, no change in start time. Start time is %s", id_.c_str(), text);
    else if (d < 0)
        dprintfx(0x100000, "TD: Step %s remains a top dog, start time decreased by %d seconds. Start time is %s",
                 id_.c_str(), -d, text);
    else
        dprintfx(0x100000, "TD: Step %s remains a top dog, start time increased by %d seconds. Start time is %s",
                 id_.c_str(), d, text);
}

// ---- Torusline ----

int cmStep::interferingPartitionsAreFree() {
    if (interfering_partitions_.empty()) return 1;
    cmTlPartitionManager* manager = cm::thecm ? cm::thecm->tlPartitionManager() : nullptr;
    if (!manager) return 1;
    for (const string& name : interfering_partitions_) {
        cmTlPartition* p = manager->findPartition(name);
        if (p && p->inUse) return 0;
    }
    return 1;
}

// ---- the debug dump ----

void print_cmStep(const char* file) {
    if (!dprintf_flag_is_set(0x400000) || !cm::thecm) return;
    FILE* out = file ? fopen(file, "w") : nullptr;
    // A dump that cannot be written is said once, instead of losing every line in silence.
    if (!out) dprintfx(0x1, "print_cmStep: cannot open %s for writing.\n", file ? file : "(null)");
    cm* daemon = cm::thecm;
    daemon->orphanpath.lock().p();
    if (out) {
        for (cmStep* s = daemon->orphanpath.first(); s; s = daemon->orphanpath.next())
            fprintf(out, "orphanpath: %s\n", s->id().c_str());
        fputs("\n\n", out);
    }
    daemon->orphanpath.lock().v();
    if (!out) return;
    daemon->global_steppath.lock().pr();
    BTreeManager<cmStep, cmStep>::Stack stack;
    string text;
    for (void* p = daemon->global_steppath.path().BT_Path::locate_first(stack); p;
         p = daemon->global_steppath.path().BT_Path::locate_next(stack)) {
        static_cast<cmStep*>(p)->to_string(text);
        fprintf(out, "%s\n", text.c_str());
    }
    fclose(out);
    daemon->global_steppath.lock().v();
}
