// The negotiation loop's timing rules, driven one turn at a time with the fake clock.
#include "cm/NegotiationLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/CmTestConfig.h"
#include "log/LogTestUtil.h"
#include "thread/Clock.h"
#include "thread/Timer.h"

namespace {

constexpr uint64_t kNegotiateFlag = 0x100000;

// The daemon side of the loop: counts what the loop runs; a cycle takes cycle_ms of fake time.
class FakeHost : public NegotiationLoop::Host {
public:
    explicit FakeHost(FakeClock& clock) : clock_(clock) {}
    int maxCycleDelay() override { return max_delay; }
    int minCycleDelay() override { return min_delay; }
    bool performPendingReconfig() override {
        ++reconfig_checks;
        return false;
    }
    void checkOrphan() override { ++orphan_checks; }
    void processPendingWork() override { ++pending_work; }
    void dispatch() override {
        ++cycles;
        cycle_starts.push_back(clock_.now_ms());
        if (during_cycle) during_cycle();
        clock_.advance(cycle_ms);
    }
    bool immediateStepsWaiting() override { return immediate; }
    bool takeFastPathArrived() override { return std::exchange(fast_path, false); }

    int max_delay = 60;
    int min_delay = 10;
    int64_t cycle_ms = 5000;
    int cycles = 0;
    std::vector<int64_t> cycle_starts;  // fake ms
    int orphan_checks = 0;
    int pending_work = 0;
    int reconfig_checks = 0;
    bool immediate = false;
    bool fast_path = false;
    std::function<void()> during_cycle;

private:
    FakeClock& clock_;
};

void post_request(Event& e) {
    e.lock().p();
    if (!e.posted()) e.do_post(1);
    e.lock().v();
}

class NegotiationLoopTest : public ::testing::Test {
protected:
    NegotiationLoopTest() : capture_(kNegotiateFlag), host_(clock_), loop_(host_, event_) {
        loop_.setWait([this](Event& e) {
            ++waits_;
            if (!scripts_.empty()) {
                auto step = scripts_.front();
                scripts_.erase(scripts_.begin());
                step(e);
            }
            // Nothing scripted: the time passes until the armed timer expires.
            int64_t due = 0;
            if (!e.posted() && TimerMgr::instance().next_due(&due)) clock_.advance(due - clock_.steady_ms());
            return e.wait();
        });
    }

    // The next wait: time passes for ms, then (when request) a request arrives.
    void thenWait(int64_t ms, bool request) {
        scripts_.push_back([this, ms, request](Event& e) {
            clock_.advance(ms);
            if (request) post_request(e);
        });
    }
    std::vector<std::string> timerLines() { return lines_with(capture_.sink(), "Enabling dispatching timer"); }
    int count(const std::string& text) { return static_cast<int>(lines_with(capture_.sink(), text).size()); }

    FakeClock clock_;
    ScopedCapture capture_;
    Event event_;
    FakeHost host_;
    NegotiationLoop loop_;
    std::vector<std::function<void(Event&)>> scripts_;
    int waits_ = 0;
};

TEST_F(NegotiationLoopTest, TimedCycleWaitsTheMaximumLessTheCycle) {
    loop_.turn();  // cycle 1, then 55 s until the timer
    EXPECT_EQ(host_.cycles, 1);
    ASSERT_EQ(timerLines().size(), 1u);
    EXPECT_NE(timerLines()[0].find("Enabling dispatching timer for 55 seconds."), std::string::npos);
    EXPECT_EQ(count("Dispatching event wait timed out."), 1);
    const int64_t before = clock_.now_ms();
    loop_.turn();  // the timed-out wait resumes at the dispatch
    EXPECT_EQ(host_.cycles, 2);
    EXPECT_EQ(count("Dispatching."), 2);
    EXPECT_GE(clock_.now_ms() - before, 5000);
}

TEST_F(NegotiationLoopTest, RequestSoonAfterACycleWaitsForTheMinimumDelay) {
    thenWait(3000, true);  // a request 3 s after the end
    loop_.turn();
    ASSERT_EQ(timerLines().size(), 2u);
    EXPECT_NE(timerLines()[1].find("for 7 seconds."), std::string::npos) << timerLines()[1];
    EXPECT_EQ(count("Dispatching event wait was interrupted."), 1);
    EXPECT_EQ(count("Dispatching event wait timed out."), 1);
    loop_.turn();
    ASSERT_EQ(host_.cycles, 2);
    // The second cycle began 10 s after the first ended: 3 s until the request and 7 s on the timer.
    EXPECT_EQ(host_.cycle_starts[1] - host_.cycle_starts[0], 5000 + 10000);
}

TEST_F(NegotiationLoopTest, LateRequestStartsACycleAtOnce) {
    thenWait(12000, true);  // a request 12 s after the end: past the minimum delay
    loop_.turn();
    ASSERT_EQ(timerLines().size(), 2u);
    EXPECT_NE(timerLines()[1].find("for -2 seconds."), std::string::npos) << timerLines()[1];
    EXPECT_EQ(waits_, 1);
    const int64_t at_request = clock_.now_ms();
    loop_.turn();
    ASSERT_EQ(host_.cycles, 2);
    EXPECT_EQ(host_.cycle_starts[1], at_request);
    // The timer that expired at once left no post behind: the wait after the second cycle is a full one.
    loop_.turn();
    ASSERT_EQ(host_.cycles, 3);
    EXPECT_EQ(host_.cycle_starts[2] - host_.cycle_starts[1], 60000);
}

TEST_F(NegotiationLoopTest, RequestsDuringACycleGiveOneMoreCycle) {
    host_.during_cycle = [this] {
        if (host_.cycles == 1) {
            post_request(event_);
            post_request(event_);
        }
    };
    loop_.turn();  // cycle 1; the latched request brings cycle 2 to 10 s after its end
    loop_.turn();  // cycle 2; nothing more: a full timed wait
    EXPECT_EQ(host_.cycles, 2);
    EXPECT_EQ(count("Dispatching event wait was interrupted."), 1);
    ASSERT_EQ(timerLines().size(), 3u);
    EXPECT_NE(timerLines()[1].find("for 10 seconds."), std::string::npos);
    EXPECT_NE(timerLines()[2].find("for 55 seconds."), std::string::npos);
}

TEST_F(NegotiationLoopTest, ZeroMaximumDelayWaitsForTheEvent) {
    host_.max_delay = 0;
    bool dispatched_before_wait = false;
    scripts_.push_back([this, &dispatched_before_wait](Event& e) {
        dispatched_before_wait = host_.cycles > 0;
        post_request(e);
    });
    loop_.turn();
    EXPECT_FALSE(dispatched_before_wait);
    EXPECT_EQ(host_.cycles, 1);
    EXPECT_EQ(host_.orphan_checks, 1);
    EXPECT_EQ(host_.reconfig_checks, 0);
    EXPECT_TRUE(timerLines().empty());
    EXPECT_FALSE(event_.posted());
    thenWait(1000, true);
    loop_.turn();
    EXPECT_EQ(host_.orphan_checks, 2);  // before every cycle
}

struct ShortWaitCase {
    const char* name;
    bool immediate;
    bool fast_path;
    int waits_after_first_cycle;
};

void PrintTo(const ShortWaitCase& c, std::ostream* os) { *os << c.name; }

class LongCycleTest : public NegotiationLoopTest, public ::testing::WithParamInterface<ShortWaitCase> {};

// A cycle longer than the maximum less the minimum: the pending work runs at once; an immediate or a
// fast-path step starts the next cycle without a wait, otherwise the minimum delay follows the cycle.
TEST_P(LongCycleTest, NextCycleByWaitingSteps) {
    const ShortWaitCase& c = GetParam();
    host_.cycle_ms = 55000;
    host_.immediate = c.immediate;
    host_.fast_path = c.fast_path;
    loop_.turn();
    EXPECT_EQ(host_.pending_work, 2);
    EXPECT_EQ(waits_, c.waits_after_first_cycle);
    if (c.waits_after_first_cycle > 0) {
        ASSERT_EQ(timerLines().size(), 1u);
        EXPECT_NE(timerLines()[0].find("for 10 seconds."), std::string::npos);
    } else {
        EXPECT_TRUE(timerLines().empty());
    }
    EXPECT_FALSE(host_.fast_path);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongCycleTest,
                         ::testing::Values(ShortWaitCase{"Plain", false, false, 1},
                                           ShortWaitCase{"Immediate", true, false, 0},
                                           ShortWaitCase{"FastPath", false, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NegotiationLoopTest, OrphanCheckOncePerMaximumDelay) {
    for (int i = 0; i < 3; ++i) loop_.turn();  // cycles 60 s apart
    EXPECT_EQ(host_.cycles, 3);
    EXPECT_EQ(host_.orphan_checks, 3);
    host_.max_delay = 200;
    host_.min_delay = 0;
    thenWait(1000, true);
    loop_.turn();  // a requested cycle soon after: no orphan check, less than 200 s since the last
    EXPECT_EQ(host_.cycles, 4);
    EXPECT_EQ(host_.orphan_checks, 3);
}

}  // namespace
