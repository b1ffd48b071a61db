// Interval timers by the fake clock: periods, stop, wake-up, the configuration hold and the teardown order.
#include "thread/IntervalTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/SemaphoreConfig.h"
#include "thread/WaitUntil.h"

namespace {

// Notes the clock's time before it calls the action, so the action can tell which run it is in
// from runs.size(), which is 1 during the first.
class TestTimer : public IntervalTimer {
public:
    explicit TestTimer(std::function<void()> action = {}) : action_(std::move(action)) {}
    // Stopping has to happen in this destructor. Once it is over, runs and action_ are gone and
    // the override of IntervalAction no longer applies, so a later run would have nothing to work
    // on.
    ~TestTimer() override { stop(); }
    void IntervalAction() override {
        runs.push_back(Clock::get().steady_ms());
        if (action_) action_();
    }
    // The timer takes obj over and frees it at its own end, so the caller must not delete it.
    void own(TimerOwned* obj) { adopt(obj); }
    std::vector<int64_t> runs;

private:
    std::function<void()> action_;
};

class IntervalTimerTest : public ::testing::Test {
protected:
    // As a member of the fixture the clock outlives the timers, which are local to the test
    // bodies.
    FakeClock clock_;
};

TEST_F(IntervalTimerTest, RunsEveryIntervalUntilStopped) {
    TestTimer t;
    clock_.advance(1000);
    EXPECT_TRUE(t.runs.empty());  // built without an interval: never runs
    const int64_t base = clock_.steady_ms();
    t.update_interval(100);
    EXPECT_EQ(t.interval(), 100);
    // With a period of 100 the runs fall at 100, 200 and 300. The next would be due at 400, but at
    // 350 the interval of 0 stops the timer, and the following 1000 add nothing.
    clock_.advance(350);
    EXPECT_EQ(t.runs, (std::vector<int64_t>{base + 100, base + 200, base + 300}));
    t.update_interval(0);
    clock_.advance(1000);
    EXPECT_EQ(t.runs.size(), 3u);
}

TEST_F(IntervalTimerTest, WakeupRunsAtOnceThenKeepsThePeriod) {
    TestTimer t;
    t.wakeup();  // no interval yet: no wake-up
    // Advancing by 0 moves no time but still runs what is due, so a wake-up left pending would
    // show up here.
    clock_.advance(0);
    EXPECT_TRUE(t.runs.empty());
    const int64_t base = clock_.steady_ms();
    t.update_interval(500);
    t.wakeup();
    clock_.advance(0);
    EXPECT_EQ(t.runs, (std::vector<int64_t>{base}));
    clock_.advance(500);
    EXPECT_EQ(t.runs, (std::vector<int64_t>{base, base + 500}));
}

TEST_F(IntervalTimerTest, ActionMayChangeOrStopItsOwnInterval) {
    // The action reaches its own timer through this pointer, which must be set before
    // update_interval makes a run possible.
    TestTimer* self = nullptr;
    TestTimer t([&] {
        if (self->runs.size() == 1) self->update_interval(300);
        if (self->runs.size() == 2) self->update_interval(0);
    });
    self = &t;
    const int64_t base = clock_.steady_ms();
    t.update_interval(100);
    clock_.advance(2000);
    // The run at 100 sets the interval to 300, so the second comes at 100 + 300 = 400 and stops
    // the timer. The rest of the 2000 brings no more.
    EXPECT_EQ(t.runs, (std::vector<int64_t>{base + 100, base + 400}));
}

TEST_F(IntervalTimerTest, LockNeededActionsHoldTheConfigurationForRead) {
    SemaphoreConfig config;
    // The timers are not given the configuration lock; they find it through this installation. It
    // is withdrawn at the end because config lives on this test's stack.
    SemaphoreConfig::install(&config);
    // They start at -1 so that a timer that never ran cannot pass for one that saw no readers.
    int queue_like_readers = -1, plain_readers = -1;
    struct ConfigTimer : TestTimer {
        using TestTimer::TestTimer;
        // This answer is the only difference between the two timers. With true, the action runs
        // while the configuration is held for reading.
        bool lock_needed() override { return true; }
    };
    ConfigTimer queue_like([&] { queue_like_readers = config.reader_count(); });
    TestTimer plain([&] { plain_readers = config.reader_count(); });
    queue_like.update_interval(10);
    plain.update_interval(20);
    // One timer runs at 10 and 20, the other at 20 only. Although both are due at 20, the plain
    // one sees no reader, so the hold does not stretch beyond the action it was taken for.
    clock_.advance(20);
    EXPECT_EQ(queue_like_readers, 1);
    EXPECT_EQ(plain_readers, 0);
    EXPECT_EQ(config.reader_count(), 0);
    SemaphoreConfig::install(nullptr);
}

// Records, when destroyed, whether the timer's action was still running.
struct Owned : TimerOwned {
    Owned(std::atomic<bool>* running, std::atomic<bool>* freed_while_running)
        : running(running), freed_while_running(freed_while_running) {}
    ~Owned() override { *freed_while_running = running->load(); }
    std::atomic<bool>* running;
    std::atomic<bool>* freed_while_running;
};

TEST_F(IntervalTimerTest, DestructorWaitsForTheRunningActionBeforeFreeingWhatItOwns) {
    // freed_while_running starts as true, so the final check also fails if the owned object was
    // never destroyed.
    std::atomic<bool> running{false}, freed_while_running{true}, destroying{false}, destroyed{false};
    Event release("release");
    auto* t = new TestTimer([&] {
        running = true;
        release.wait();
        running = false;
    });
    t->own(new Owned(&running, &freed_while_running));
    t->update_interval(100);
    std::thread ticker([&] { clock_.advance(100); });  // runs the action on this thread
    ASSERT_TRUE(wait_until([&] { return running.load(); }));
    std::thread destroyer([&] {
        destroying = true;
        delete t;
        destroyed = true;
    });
    ASSERT_TRUE(wait_until([&] { return destroying.load(); }));
    // destroying only says that the delete is about to start, and the yields give it time to get
    // going. The check after them cannot fail by bad timing: until release is posted, a destructor
    // that waits for the action cannot have finished.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(destroyed.load());
    // This has to come before the joins. The ticker is inside the action and the destroyer waits
    // for that action, so joining either one first would hang.
    release.post_ready();
    destroyer.join();
    ticker.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(freed_while_running.load());
}

}  // namespace

// On the real timer thread: one interval action that blocks (as a rebalance waiting for the queues while
// the cycle waits on a one-shot timer) must stop neither another interval timer nor the one-shot timers.
TEST(RealIntervalTimerTest, ABlockedActionStopsNeitherOtherIntervalsNorOneShotTimers) {
    std::atomic<bool> blocked{false};
    std::atomic<int> others{0};
    // Declared before the timers so that it is destroyed after them, since an action may still be
    // using it.
    Event release("release");
    struct Counting : IntervalTimer {
        explicit Counting(std::function<void()> f) : f(std::move(f)) {}
        ~Counting() override { stop(); }
        void IntervalAction() override { f(); }
        std::function<void()> f;
    };
    Counting blocking([&] {
        // exchange returns the former value, so only the first run goes on to wait. Later ones
        // return at once.
        if (blocked.exchange(true)) return;
        release.wait();
    });
    Counting ticking([&] { ++others; });
    blocking.update_interval(1);
    ASSERT_TRUE(wait_until([&] { return blocked.load(); }));
    ticking.update_interval(1);
    // The results are kept and checked only after release is posted. Leaving the test at this
    // point would hang it, as the destructor of blocking waits for its action.
    const bool ticked = wait_until([&] { return others.load() >= 2; });
    Event oneShot("one shot");
    Timer t;
    t.enable(1, oneShot);
    const bool fired = wait_until([&] { return t.expired(); });
    release.post_ready();
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(fired);
}

// A wake-up that comes while the action runs is not lost, and the runs of one timer never overlap.
TEST(RealIntervalTimerTest, AWakeupDuringTheActionRunsItOnceMoreWithoutOverlap) {
    std::atomic<int> runs{0}, inside{0}, overlaps{0};
    Event release("release");
    struct Counting : IntervalTimer {
        explicit Counting(std::function<void()> f) : f(std::move(f)) {}
        ~Counting() override { stop(); }
        void IntervalAction() override { f(); }
        std::function<void()> f;
    };
    Counting t([&] {
        // fetch_add returns the value before the addition, so anything but 0 means that another
        // run is still inside.
        if (inside.fetch_add(1) != 0) ++overlaps;
        if (runs.fetch_add(1) == 0) release.wait();
        inside.fetch_sub(1);
    });
    // The interval is ten minutes, so the runs seen in this test come from the wake-ups and not
    // from the period.
    t.update_interval(600000);
    t.wakeup();
    ASSERT_TRUE(wait_until([&] { return runs.load() == 1; }));
    // Both calls come while the first run is blocked. Together they are to give one more run, 2 in
    // all.
    t.wakeup();
    t.wakeup();
    release.post_ready();
    EXPECT_TRUE(wait_until([&] { return runs.load() == 2; }));
    EXPECT_EQ(overlaps.load(), 0);
}
