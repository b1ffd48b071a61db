// Events: the first post wins, a post before the wait is kept, destroying an unposted event posts -1.
#include "thread/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include "thread/WaitUntil.h"

namespace {

TEST(EventTest, PostBeforeTheWaitIsKept) {
    Event ev;
    ev.post_ready();
    EXPECT_TRUE(ev.posted());
    EXPECT_EQ(ev.wait(), 0);
    EXPECT_EQ(ev.wait(), 0);  // waiting does not clear it
}

TEST(EventTest, FirstPostWins) {
    Event ev;
    ev.lock().p();
    ev.do_post(-1);
    ev.lock().v();
    ev.post_ready();
    EXPECT_EQ(ev.code(), -1);
}

TEST(EventTest, ClearedEventWaitsForTheNextPost) {
    Event ev;
    ev.post_ready();
    ev.lock().p();
    ev.clear();
    ev.lock().v();
    std::atomic<int> got{99};
    std::thread waiter([&] { got = ev.wait(); });
    ASSERT_TRUE(wait_until([&] { return ev.waiter_count() == 1; }));
    EXPECT_EQ(got, 99);
    ev.lock().p();
    ev.do_post(1);
    ev.lock().v();
    waiter.join();
    EXPECT_EQ(got, 1);
}

struct DestroyCase {
    const char* name;
    bool post_before_destroy;
    int expected;
};

void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class EventDestroyTest : public ::testing::TestWithParam<DestroyCase> {};

// The waiter is blocked first; the event is then posted with 5 (or not) and destroyed at once, so the
// destructor runs while the waiter may not have woken yet.
TEST_P(EventDestroyTest, DestructionWakesTheWaiter) {
    const DestroyCase c = GetParam();
    auto* ev = new Event("negotiation event");
    std::atomic<int> got{99};
    std::thread waiter([&] { got = ev->wait(); });
    ASSERT_TRUE(wait_until([&] { return ev->waiter_count() == 1; }));
    if (c.post_before_destroy) {
        ev->lock().p();
        ev->do_post(5);
        ev->lock().v();
    }
    delete ev;
    waiter.join();
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Posts, EventDestroyTest,
                         ::testing::Values(DestroyCase{"Unposted", false, -1}, DestroyCase{"PostedWith5", true, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
