// The platform clock: every reading of the time goes through the installed Clock.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time since the epoch.
    virtual int64_t now_ms() = 0;
    virtual int64_t now_us() = 0;
    virtual timeval time_of_day() = 0;
    // A time that never goes back; timers run by it.
    virtual int64_t steady_ms() = 0;
    // True when the clock itself runs the due timers (FakeClock::advance), so no timer thread may.
    virtual bool drives_timers() const { return false; }
    time_t now() { return static_cast<time_t>(now_ms() / 1000); }

    // The installed clock (the real one unless another is installed).
    static Clock& get();
    // Installs clock (null: the real clock again); answers the one it replaces. The caller keeps ownership.
    static Clock* install(Clock* clock);
};

// The system's clocks: gettimeofday and CLOCK_MONOTONIC.
class RealClock final : public Clock {
public:
    int64_t now_ms() override;
    int64_t now_us() override;
    timeval time_of_day() override;
    int64_t steady_ms() override;
};

// A clock for tests: installs itself while it lives, and time moves only through advance(), which runs
// every timer that falls due on the calling thread, in due order, each with the clock set to its due time.
class FakeClock final : public Clock {
public:
    static constexpr int64_t kDefaultStartMs = 1700000000000;  // 2023-11-14 22:13:20 UTC

    explicit FakeClock(int64_t start_ms = kDefaultStartMs);
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    int64_t now_ms() override { return wall_us_.load() / 1000; }
    int64_t now_us() override { return wall_us_.load(); }
    timeval time_of_day() override;
    int64_t steady_ms() override { return steady_ms_.load(); }
    bool drives_timers() const override { return true; }

    // Moves both clocks forward by ms (0 runs the timers already due). Not to be called from a timer
    // action or from two threads at once.
    void advance(int64_t ms);

private:
    void move_to(int64_t steady_ms);

    std::atomic<int64_t> wall_us_;
    std::atomic<int64_t> steady_ms_{0};
    Clock* previous_;
};
