// The negotiation loop of the negotiator thread: when cycles run, and what runs around them.
#pragma once

#include <ctime>
#include <functional>

#include "thread/Event.h"
#include "thread/Timer.h"

// One turn at a time, so that a test can drive the loop with a fake clock; the negotiator thread calls
// turn() forever. Times are seconds of the platform clock.
class NegotiationLoop {
public:
    // What the loop asks of the daemon.
    class Host {
    public:
        virtual ~Host() = default;
        virtual int maxCycleDelay() = 0;
        virtual int minCycleDelay() = 0;
        // True when a reconfiguration was pending and has been run.
        virtual bool performPendingReconfig() = 0;
        virtual void checkOrphan() = 0;
        virtual void processPendingWork() = 0;
        // One scheduling cycle (the scheduler's do_dispatching).
        virtual void dispatch() = 0;
        virtual bool immediateStepsWaiting() = 0;
        // Answers whether a fast-path step arrived and clears the mark.
        virtual bool takeFastPathArrived() = 0;
        // Around every wait for the event: what the thread holds for its work is given up meanwhile.
        virtual void beforeWait() {}
        virtual void afterWait() {}
    };
    // Blocks until the event is posted and answers its code (Event::wait unless a test replaces it).
    using WaitFn = std::function<int(Event&)>;

    NegotiationLoop(Host& host, Event& event);
    NegotiationLoop(const NegotiationLoop&) = delete;
    NegotiationLoop& operator=(const NegotiationLoop&) = delete;

    void setWait(WaitFn wait) { wait_ = std::move(wait); }
    // Runs from the top of a turn (or from the dispatch, after a timed-out wait) until the next turn is due.
    void turn();
    [[noreturn]] void run();

    // Cycles run so far.
    int cycles() const { return cycles_; }

    // Clears the event so that the next wait blocks until a new post: an event that is not posted is first
    // posted with 0, so that a waiter leaves. Takes the event's lock.
    static void reset(Event& event);

private:
    // Arms the timer and waits (steps 10 to 12); false when the next turn begins from the top, true when
    // the wait timed out and the next turn begins at the dispatch.
    bool waitBetweenCycles(long waitSeconds);
    int waitForEvent();
    time_t now() const;

    Host& host_;
    Event& event_;
    Timer timer_;
    WaitFn wait_;
    time_t last_orphan_check_ = 0;
    time_t cycle_start_ = 0;
    time_t cycle_end_ = 0;
    bool resume_at_dispatch_ = false;
    int cycles_ = 0;
};
