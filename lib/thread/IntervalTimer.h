// Interval timers: a periodic action run by the timer manager.
#pragma once

#include <cstdint>
#include <thread>

#include "thread/Semaphore.h"
#include "thread/Timer.h"

// Base of an object that an interval timer owns: freed only once the timer has stopped and its action
// has drained.
class TimerOwned {
public:
    virtual ~TimerOwned() = default;
};

// Runs IntervalAction every interval milliseconds, on a thread of its own that the timer thread starts
// for each run (or inline in FakeClock::advance); one timer's runs never overlap. While
// the action runs, its dispatcher holds the "interval timer synch" lock and releases it through
// post_ready; the destructor waits for a running action. When lock_needed() answers true the action runs
// holding the configuration lock for read (see SemaphoreConfig).
// A derived timer whose action uses its own members calls stop() first in its destructor; a timer is never
// destroyed from its own action.
class IntervalTimer : public SynchronizationEvent {
public:
    IntervalTimer();
    ~IntervalTimer() override;
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // Releases the "interval timer synch" lock, traced under debug flag 0x20.
    void post_ready() override;
    // Sets the interval and runs the action ms from now, then every ms; 0 (or less) stops the timer.
    virtual void update_interval(int ms);
    virtual bool lock_needed() { return false; }
    virtual void IntervalAction() = 0;

    // Runs the action as soon as possible (at once on the timer thread) when the interval is above 0.
    void wakeup();
    int interval() const;
    // update_interval(0), then wait_till_inactive().
    void stop();
    // Returns once the action is not running (at once when called from the action itself).
    void wait_till_inactive();
    // The timer's own lock ("interval timer"); a time-delay queue guards its index with it.
    Semaphore& timer_lock() { return lock_; }

protected:
    // Runs the action once, after ms (0: at once), keeping the interval; for actions that choose their
    // next wake-up. Ignored while the interval is 0.
    void arm(int64_t ms);
    // The timer takes ownership of obj (replacing an earlier one).
    void adopt(TimerOwned* obj);

private:
    friend class TimerMgr;

    Semaphore lock_;   // "interval timer"
    Timer timer_;
    Semaphore synch_;  // "interval timer synch"
    TimerOwned* owned_ = nullptr;
    // Under the timer manager's mutex:
    int interval_ = 0;
    uint64_t generation_ = 0;  // changes with every update_interval
    uint64_t serial_ = 0;
    bool needs_config_ = false;
    bool running_ = false;
    bool dispatched_ = false;  // an action was handed to its thread and has not ended
    bool again_ = false;       // the timer came due again meanwhile
    std::thread::id running_thread_;
};
