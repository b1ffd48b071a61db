// The real and the fake clock, and the installed-clock switch.
#include "thread/Clock.h"

#include <cassert>

#include "log/Log.h"
#include "thread/Timer.h"

namespace {
RealClock& real_clock() {
    static RealClock* clock = new RealClock;  // never destroyed: the timer thread reads it until the end
    return *clock;
}
std::atomic<Clock*> g_clock{nullptr};  // null: the real clock
}  // namespace

Clock& Clock::get() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : real_clock();
}

Clock* Clock::install(Clock* clock) {
    Clock* previous = g_clock.exchange(clock, std::memory_order_acq_rel);
    TimerMgr::instance().clock_changed();
    // Log lines carry the time of the installed clock, so tests on a fake clock see fake times.
    if (clock)
        set_log_clock([] { return static_cast<time_t>(Clock::get().now_us() / 1000000); });
    else
        set_log_clock(nullptr);
    return previous ? previous : &real_clock();
}

int64_t RealClock::now_ms() { return now_us() / 1000; }

int64_t RealClock::now_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

timeval RealClock::time_of_day() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

int64_t RealClock::steady_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

FakeClock::FakeClock(int64_t start_ms) : wall_us_(start_ms * 1000), previous_(Clock::install(this)) {}

FakeClock::~FakeClock() { Clock::install(previous_); }

timeval FakeClock::time_of_day() {
    int64_t us = wall_us_.load();
    timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

void FakeClock::move_to(int64_t steady) {
    int64_t delta = steady - steady_ms_.load();
    if (delta <= 0) return;
    wall_us_ += delta * 1000;
    steady_ms_ = steady;
}

void FakeClock::advance(int64_t ms) {
    assert(ms >= 0);
    TimerMgr& timers = TimerMgr::instance();
    const int64_t target = steady_ms_.load() + (ms > 0 ? ms : 0);
    int64_t due;
    while (timers.next_due(&due) && due <= target) {
        move_to(due);
        timers.run_one_due(steady_ms_.load());
    }
    move_to(target);
}
