// Interval timers: interval changes, wake-ups, the running action's gate and the ordered teardown.
#include "thread/IntervalTimer.h"

#include "thread/Clock.h"

namespace {
uint64_t g_next_serial = 0;  // under the timer manager's mutex
}  // namespace

IntervalTimer::IntervalTimer() : lock_("interval timer", kRankLeaf), synch_("interval timer synch", kRankUnordered) {
    timer_.interval_owner_ = this;
    TimerMgr& m = TimerMgr::instance();
    std::lock_guard<std::mutex> l(m.mutex_);
    serial_ = ++g_next_serial;
    m.interval_timers_[serial_] = this;
}

IntervalTimer::~IntervalTimer() {
    IntervalTimer::update_interval(0);
    wait_till_inactive();
    // The gate stays shut from here on: no action can start any more.
    synch_.p();
    delete owned_;
    owned_ = nullptr;
    synch_.v_traced("virtual IntervalTimer::~IntervalTimer()");
    TimerMgr& m = TimerMgr::instance();
    std::lock_guard<std::mutex> l(m.mutex_);
    m.interval_timers_.erase(serial_);
    // The members go next in the required order: the synch lock, the timer (cancelled), the first lock.
}

void IntervalTimer::post_ready() { synch_.v_traced("virtual void IntervalTimer::post_ready()"); }

void IntervalTimer::update_interval(int ms) {
    // lock_needed is asked here, where the object is whole, not by the timer thread.
    const bool needs_config = ms > 0 && lock_needed();
    TimerMgr& m = TimerMgr::instance();
    std::lock_guard<std::mutex> l(m.mutex_);
    ++generation_;
    interval_ = ms > 0 ? ms : 0;
    if (interval_ > 0) {
        needs_config_ = needs_config;
        m.schedule_locked(&timer_, Clock::get().steady_ms() + interval_);
    } else {
        m.unschedule_locked(&timer_);
    }
}

void IntervalTimer::wakeup() { arm(0); }

void IntervalTimer::arm(int64_t ms) {
    TimerMgr& m = TimerMgr::instance();
    std::lock_guard<std::mutex> l(m.mutex_);
    if (interval_ <= 0) return;
    m.schedule_locked(&timer_, Clock::get().steady_ms() + (ms > 0 ? ms : 0));
}

int IntervalTimer::interval() const {
    TimerMgr& m = TimerMgr::instance();
    std::lock_guard<std::mutex> l(m.mutex_);
    return interval_;
}

void IntervalTimer::stop() {
    IntervalTimer::update_interval(0);
    wait_till_inactive();
}

void IntervalTimer::wait_till_inactive() {
    TimerMgr& m = TimerMgr::instance();
    std::unique_lock<std::mutex> l(m.mutex_);
    m.idle_.wait(l, [&] { return !running_ || running_thread_ == std::this_thread::get_id(); });
}

void IntervalTimer::adopt(TimerOwned* obj) {
    if (owned_ != obj) delete owned_;
    owned_ = obj;
}
