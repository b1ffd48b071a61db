// The negotiation loop of the negotiator thread.
#include "cm/NegotiationLoop.h"

#include <cstdint>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/Clock.h"

namespace {
constexpr uint64_t kNegotiateFlag = D_NEGOTIATE;
}  // namespace

NegotiationLoop::NegotiationLoop(Host& host, Event& event)
    : host_(host), event_(event), wait_([](Event& e) { return e.wait(); }) {}

time_t NegotiationLoop::now() const { return Clock::get().now(); }

void NegotiationLoop::reset(Event& event) {
    event.lock().p();
    if (!event.posted()) event.do_post(0);
    event.clear();
    event.lock().v();
}

int NegotiationLoop::waitForEvent() {
    host_.beforeWait();
    int code = wait_(event_);
    host_.afterWait();
    return code;
}

void NegotiationLoop::run() {
    for (;;) turn();
}

void NegotiationLoop::turn() {
    if (!resume_at_dispatch_) {
        if (host_.maxCycleDelay() == 0) {
            waitForEvent();
            reset(event_);
        } else {
            host_.performPendingReconfig();
        }
    }
    resume_at_dispatch_ = false;

    dprintfx(kNegotiateFlag, "Dispatching.\n");
    cycle_start_ = now();
    int max_delay = host_.maxCycleDelay();
    if (static_cast<int32_t>(cycle_start_ - last_orphan_check_) >= max_delay) {
        host_.checkOrphan();
        last_orphan_check_ = cycle_start_;
    }
    host_.processPendingWork();
    host_.dispatch();
    ++cycles_;

    max_delay = host_.maxCycleDelay();
    if (max_delay <= 0) return;

    cycle_end_ = now();
    long remaining = max_delay - static_cast<long>(cycle_end_ - cycle_start_);
    long wait_seconds;
    if (remaining > host_.minCycleDelay()) {
        wait_seconds = remaining;
    } else {
        // The cycle used up the time to the next one: the work that came meanwhile runs now, and the next
        // cycle keeps the minimum distance from this one unless something must start at once.
        host_.processPendingWork();
        host_.performPendingReconfig();
        if (host_.immediateStepsWaiting()) return;
        if (host_.takeFastPathArrived()) return;
        wait_seconds = host_.minCycleDelay() - static_cast<long>(now() - cycle_end_);
    }
    resume_at_dispatch_ = waitBetweenCycles(wait_seconds);
}

bool NegotiationLoop::waitBetweenCycles(long wait_seconds) {
    for (;;) {
        dprintfx(kNegotiateFlag, "Enabling dispatching timer for %d seconds.\n", static_cast<int>(wait_seconds));
        if (timer_.enable(wait_seconds * 1000, event_) <= 0) {
            // Nothing armed: the cycle is due now. A timer that expired at once has posted the event; it is
            // cleared so that the next wait does not take that post for a later expiry.
            reset(event_);
            return false;
        }
        int code = waitForEvent();
        timer_.cancel();
        reset(event_);
        dprintfx(kNegotiateFlag, "Dispatching event wait %s.\n", code != 0 ? "was interrupted" : "timed out");
        if (code == 0) {
            if (host_.maxCycleDelay() == 0) return false;
            host_.performPendingReconfig();
            return true;
        }
        // A request: it may bring the next cycle forward, but not nearer than the minimum delay after the
        // end of the last cycle.
        host_.processPendingWork();
        host_.performPendingReconfig();
        if (host_.immediateStepsWaiting()) return false;
        if (host_.takeFastPathArrived()) return false;
        wait_seconds = host_.minCycleDelay() - static_cast<long>(now() - cycle_end_);
    }
}
