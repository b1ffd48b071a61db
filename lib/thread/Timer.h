// One-shot timers and the timer manager that runs every timer by the platform clock.
#pragma once

#include <sys/time.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

class IntervalTimer;
class SynchronizationEvent;

// A one-shot timer: once its delay has passed, the timer thread (or FakeClock::advance) calls the event's
// post_ready (an Event is posted with 0).
class Timer {
public:
    Timer();
    ~Timer();  // cancels
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer for ms milliseconds on ev, replacing an earlier arming: answers 1. A delay of 0 or
    // less posts ev at once, in the calling thread, and answers 0. ev must outlive the arming.
    int enable(long ms, SynchronizationEvent& ev);
    // Disarms the timer: 1 when it was armed, else 0. Once cancel returns, the timer's event is not being
    // posted by another thread.
    int cancel();
    // Milliseconds until the timer fires; 0 when it is not armed.
    long get_remaining_time() const;
    // True once the timer has fired, until it is armed again.
    bool expired() const;
    bool armed() const;

    // Blocks the calling thread for ms milliseconds of the platform clock; answers 0.
    static int selectDelay(long ms);

    // The timer thread's wait: select_timer points at window_time (its time-out) once ready() ran; tod
    // is the time of day it last read.
    static timeval* select_timer;
    static timeval window_time;
    static timeval tod;

private:
    friend class TimerMgr;
    friend class IntervalTimer;

    SynchronizationEvent* event_ = nullptr;
    IntervalTimer* interval_owner_ = nullptr;  // set when this is an interval timer's own timer
    bool armed_ = false;
    bool expired_ = false;
    bool firing_ = false;
    std::thread::id firing_thread_;
    std::pair<int64_t, uint64_t> key_{0, 0};  // due (steady ms) and arming order
};

// The timer manager: keeps the armed timers in due order and runs them, on the timer thread with the real
// clock (each interval action on a thread of its own) or in FakeClock::advance (all inline). The hooks keep the default bodies.
class TimerMgr {
public:
    virtual ~TimerMgr();
    virtual void init() {}
    virtual void lock() {}
    virtual void unlock() {}
    // Points Timer::select_timer at Timer::window_time before the timer thread waits.
    virtual void ready();
    // Refreshes Timer::tod from the clock's time of day; answers 0 (gettimeofday's result).
    virtual int refetchTod();
    virtual void cancelPost(SynchronizationEvent*) {}

    static TimerMgr& instance();

    // Due time of the earliest armed timer; false when none.
    bool next_due(int64_t* due);
    // Runs the earliest timer when it is due at steady time now; false when none is.
    bool run_one_due(int64_t now);
    // A clock was installed or removed: the timer thread looks again.
    void clock_changed();

private:
    friend class Timer;
    friend class IntervalTimer;
    TimerMgr() = default;

    // REQUIRES: mutex_ held.
    void schedule_locked(Timer* t, int64_t due);
    void unschedule_locked(Timer* t);
    void fire(std::unique_lock<std::mutex>& l, Timer* t);
    void fire_interval(std::unique_lock<std::mutex>& l, IntervalTimer* it);
    // Runs a dispatched interval action (the one registered under serial, unless destroyed meanwhile).
    void run_interval(std::unique_lock<std::mutex>& l, IntervalTimer* it, uint64_t serial);
    void thread_main();
    void ensure_thread_locked();

    std::mutex mutex_;
    std::condition_variable changed_;  // the schedule or the clock changed
    std::condition_variable idle_;     // a timer finished firing or an action ended
    std::map<std::pair<int64_t, uint64_t>, Timer*> schedule_;
    std::unordered_map<uint64_t, IntervalTimer*> interval_timers_;  // live ones, by serial
    uint64_t next_seq_ = 0;
    bool initialized_ = false;
    bool thread_started_ = false;
};
