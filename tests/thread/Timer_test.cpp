// One-shot timers by the fake clock: due order, zero delays, cancel, re-arming; and the real timer thread.
#include "thread/Timer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/WaitUntil.h"

namespace {

// Records the fake time of every post.
class Recorder : public SynchronizationEvent {
public:
    explicit Recorder(std::vector<int64_t>* log, int64_t base) : log_(log), base_(base) {}
    // Logs the time instead of waking anyone. While advance runs, the clock stands at the due time
    // of the timer being fired, so a timer set to 100 logs 100 even within an advance of 1000.
    void post_ready() override { log_->push_back(Clock::get().steady_ms() - base_); }

private:
    std::vector<int64_t>* log_;
    int64_t base_;
};

class TimerTest : public ::testing::Test {
protected:
    FakeClock clock_;
};

TEST_F(TimerTest, FiresOnceItsDelayHasPassed) {
    Event ev;
    Timer t;
    ASSERT_EQ(t.enable(100, ev), 1);
    EXPECT_TRUE(t.armed());
    EXPECT_EQ(t.get_remaining_time(), 100);
    clock_.advance(99);
    EXPECT_FALSE(ev.posted());
    EXPECT_EQ(t.get_remaining_time(), 1);
    clock_.advance(1);
    EXPECT_TRUE(ev.posted());
    EXPECT_EQ(ev.code(), 0);
    EXPECT_TRUE(t.expired());
    EXPECT_FALSE(t.armed());
    EXPECT_EQ(t.get_remaining_time(), 0);
}

class TimerZeroDelayTest : public TimerTest, public ::testing::WithParamInterface<long> {};

TEST_P(TimerZeroDelayTest, ZeroOrNegativeDelayFiresAtOnce) {
    Event ev;
    Timer t;
    // 0 says that nothing was armed: the post has already happened when enable returns, without
    // the clock moving.
    EXPECT_EQ(t.enable(GetParam(), ev), 0);
    EXPECT_TRUE(ev.posted());
    EXPECT_TRUE(t.expired());
    EXPECT_FALSE(t.armed());
}

INSTANTIATE_TEST_SUITE_P(Delays, TimerZeroDelayTest, ::testing::Values(0L, -5L));

TEST_F(TimerTest, TimersFireInDueOrderWithTheClockAtTheirDueTime) {
    std::vector<int64_t> log;
    Recorder rec(&log, clock_.steady_ms());
    Timer a, b, c, same;
    a.enable(300, rec);
    b.enable(100, rec);
    c.enable(200, rec);
    same.enable(200, rec);
    clock_.advance(1000);
    EXPECT_EQ(log, (std::vector<int64_t>{100, 200, 200, 300}));
}

TEST_F(TimerTest, CancelAndReenable) {
    Event ev;
    Timer t;
    t.enable(100, ev);
    EXPECT_EQ(t.cancel(), 1);
    EXPECT_EQ(t.cancel(), 0);
    clock_.advance(200);
    EXPECT_FALSE(ev.posted());
    t.enable(100, ev);
    // The first arming would have posted at 100 ms, so silence up to 299 shows that it was dropped
    // and not kept beside the new one.
    t.enable(300, ev);  // replaces the first arming
    clock_.advance(299);
    EXPECT_FALSE(ev.posted());
    clock_.advance(1);
    EXPECT_TRUE(ev.posted());
}

TEST_F(TimerTest, DestroyedTimerNeverFires) {
    Event ev;
    {
        Timer t;
        t.enable(50, ev);
    }
    clock_.advance(100);
    EXPECT_FALSE(ev.posted());
}

TEST_F(TimerTest, SelectDelayBlocksUntilTheClockHasMoved) {
    std::atomic<bool> done{false};
    int64_t due = -1;
    std::thread sleeper([&] {
        Timer::selectDelay(1000);
        done = true;
    });
    // The clock may move only once the sleeper's timer is registered. If it moved earlier, the
    // 1000 ms would count from the later time and the join below would wait for ever.
    ASSERT_TRUE(wait_until([&] { return TimerMgr::instance().next_due(&due); }));
    clock_.advance(999);
    EXPECT_FALSE(done.load());
    clock_.advance(1);
    sleeper.join();
    EXPECT_TRUE(done.load());
}

TEST_F(TimerTest, ManagerHooksPointTheSelectAtTheWindowAndReadTheClock) {
    TimerMgr& m = TimerMgr::instance();
    m.ready();
    // ready has pointed the select at window_time, and refetchTod then copies the installed
    // clock's time into tod.
    EXPECT_EQ(Timer::select_timer, &Timer::window_time);
    EXPECT_EQ(m.refetchTod(), 0);
    EXPECT_EQ(Timer::tod.tv_sec, clock_.now());
}

TEST(RealTimerTest, TimerThreadPostsByTheRealClock) {
    // No fake clock is installed here, so the post has to come from the timer thread.
    Event ev;
    Timer t;
    ASSERT_EQ(t.enable(1, ev), 1);
    EXPECT_EQ(ev.wait(), 0);
    EXPECT_TRUE(t.expired());
}

TEST(ClockTest, FakeClockInstallsItselfAndMovesBothClocks) {
    const int64_t real_before = Clock::get().now_ms();
    {
        // 1000000 ms are 1000 s. After 1500 ms more, now_ms would be 1001500, hence 1001500000 us,
        // or 1001 s and 500000 us; the steady clock began at 0 and shows 1500.
        FakeClock fake(1000000);
        EXPECT_EQ(&Clock::get(), &fake);
        EXPECT_EQ(fake.now_ms(), 1000000);
        EXPECT_EQ(fake.now(), 1000);
        fake.advance(1500);
        EXPECT_EQ(fake.now_us(), 1001500000);
        EXPECT_EQ(fake.steady_ms(), 1500);
        EXPECT_EQ(fake.time_of_day().tv_sec, 1001);
        EXPECT_EQ(fake.time_of_day().tv_usec, 500000);
    }
    // The fake clock uninstalled itself at the end of its scope, so the real one answers again.
    EXPECT_FALSE(Clock::get().drives_timers());
    EXPECT_GE(Clock::get().now_ms(), real_before);
}

}  // namespace
