// The notice fan-out over queues the test holds: a burst far larger than kInFlight is sent with never more
// than kInFlight queues alive, each queue destroyed once its notice left; one master's notices go one at a
// time in order; notices not on their way are dropped by dropPending and stop; a host without a queue costs
// its notice only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "master/NoticeFanout.h"
#include "thread/WaitUntil.h"

namespace {

std::atomic<int> g_orders{0};

class CountedNotice : public FanoutOrder {
public:
    CountedNotice() : FanoutOrder(67, 1) { ++g_orders; }
    ~CountedNotice() override { --g_orders; }
    void do_command() override {}
};

// Queues that keep their one order until the test lets it go; the live ones are listed.
class HeldQueues {
public:
    class Queue : public MachineQueue {
    public:
        Queue(HeldQueues& all, const string& host) : MachineQueue("held", nullptr), all_(all), host_(host.c_str()) {
            std::lock_guard<std::mutex> l(all_.mutex_);
            all_.live_.push_back(this);
            all_.most_ = std::max(all_.most_, static_cast<int>(all_.live_.size()));
        }
        ~Queue() override {
            OutboundTransAction* t = take();
            if (t) {
                t->purge();
                t->dequeued();
                t->rel_ref("MachineQueue");
            }
            std::lock_guard<std::mutex> l(all_.mutex_);
            all_.live_.erase(std::remove(all_.live_.begin(), all_.live_.end(), this), all_.live_.end());
        }
        int enqueue(OutboundTransAction* t) override {
            t->get_ref("MachineQueue");
            t->enqueued(this);
            std::lock_guard<std::mutex> l(all_.mutex_);
            order_ = t;
            return 0;
        }
        int drain() override { return 0; }
        void purged(OutboundTransAction*) override {}
        int pending() const override { return 0; }
        OutboundTransAction* take() {
            std::lock_guard<std::mutex> l(all_.mutex_);
            OutboundTransAction* t = order_;
            order_ = nullptr;
            return t;
        }

    private:
        friend class HeldQueues;
        HeldQueues& all_;
        std::string host_;
        OutboundTransAction* order_ = nullptr;
    };

    NoticeFanout::QueueMaker maker() {
        return [this](const string& host) -> std::unique_ptr<MachineQueue> {
            if (host == "nowhere") return nullptr;
            return std::make_unique<Queue>(*this, host);
        };
    }
    // Queues alive now that hold an order, and the most alive at once.
    int holding() {
        std::lock_guard<std::mutex> l(mutex_);
        int n = 0;
        for (Queue* q : live_) n += q->order_ != nullptr;
        return n;
    }
    // The orders held for host's master, in the order their queues were made.
    std::vector<OutboundTransAction*> heldFor(const std::string& host) {
        std::lock_guard<std::mutex> l(mutex_);
        std::vector<OutboundTransAction*> out;
        for (Queue* q : live_)
            if (q->host_ == host && q->order_) out.push_back(q->order_);
        return out;
    }
    int live() {
        std::lock_guard<std::mutex> l(mutex_);
        return static_cast<int>(live_.size());
    }
    int most() {
        std::lock_guard<std::mutex> l(mutex_);
        return most_;
    }
    // Lets up to n held orders leave (sent); answers how many did. The queue goes afterwards, on the
    // fan-out's thread: nothing of it is touched once its order has left.
    int deliver(int n) {
        std::vector<OutboundTransAction*> out;
        {
            std::lock_guard<std::mutex> l(mutex_);
            for (Queue* q : live_) {
                if (static_cast<int>(out.size()) >= n) break;
                if (q->order_) out.push_back(std::exchange(q->order_, nullptr));
            }
        }
        for (OutboundTransAction* t : out) {
            t->dequeued();
            t->rel_ref("MachineQueue");
        }
        return static_cast<int>(out.size());
    }

private:
    std::mutex mutex_;
    std::vector<Queue*> live_;
    int most_ = 0;
};

TEST(NoticeFanout, ABurstGoesOutAtMostInFlightAtATimeAndLeavesNoQueueBehind) {
    HeldQueues queues;
    constexpr int kNotices = NoticeFanout::kInFlight * 5 + 7;
    {
        NoticeFanout fanout(queues.maker());
        for (int i = 0; i < kNotices; ++i) fanout.send(string::format("m%d", i), new CountedNotice);
        int sent = 0;
        while (sent < kNotices) {
            ASSERT_TRUE(wait_until([&] { return queues.holding() == std::min(NoticeFanout::kInFlight, kNotices - sent); }))
                << sent;
            sent += queues.deliver(NoticeFanout::kInFlight / 2 + 1);
        }
        ASSERT_TRUE(wait_until([&] { return fanout.outstanding() == 0 && queues.live() == 0; }));
        EXPECT_EQ(fanout.mostInFlight(), NoticeFanout::kInFlight);
        // A notice after the burst goes out the same way.
        fanout.send("late", new CountedNotice);
        ASSERT_TRUE(wait_until([&] { return queues.holding() == 1; }));
        EXPECT_EQ(queues.deliver(1), 1);
        ASSERT_TRUE(wait_until([&] { return queues.live() == 0; }));
    }
    EXPECT_LE(queues.most(), NoticeFanout::kInFlight);
    EXPECT_EQ(g_orders.load(), 0);
}

TEST(NoticeFanout, OneMasterHearsItsNoticesOneAtATimeInTheirOrder) {
    HeldQueues queues;
    NoticeFanout fanout(queues.maker());
    auto* first = new CountedNotice;
    auto* second = new CountedNotice;
    fanout.send("h", first);
    fanout.send("h", second);
    fanout.send("k", new CountedNotice);
    // k's notice passes h's second, which waits for h's first.
    ASSERT_TRUE(wait_until([&] { return queues.holding() == 2; }));
    ASSERT_EQ(queues.heldFor("h"), std::vector<OutboundTransAction*>{first});
    EXPECT_EQ(queues.heldFor("k").size(), 1u);
    EXPECT_EQ(fanout.outstanding(), 3);
    EXPECT_EQ(queues.deliver(1), 1);  // h's first
    ASSERT_TRUE(wait_until([&] { return queues.heldFor("h") == std::vector<OutboundTransAction*>{second}; }));
    fanout.stop();
    EXPECT_EQ(g_orders.load(), 0);
}

TEST(NoticeFanout, DropPendingAndStopLeaveNoNoticeAndNoQueue) {
    HeldQueues queues;
    NoticeFanout fanout(queues.maker());
    // A host no queue reaches costs its notice, not a place on the way.
    fanout.send("nowhere", new CountedNotice);
    for (int i = 0; i < NoticeFanout::kInFlight * 2; ++i) fanout.send(string::format("m%d", i), new CountedNotice);
    ASSERT_TRUE(wait_until([&] { return queues.holding() == NoticeFanout::kInFlight; }));
    fanout.dropPending();
    EXPECT_EQ(g_orders.load(), NoticeFanout::kInFlight);
    EXPECT_EQ(fanout.outstanding(), NoticeFanout::kInFlight);
    // Those on their way still leave.
    EXPECT_EQ(queues.deliver(2), 2);
    ASSERT_TRUE(wait_until([&] { return fanout.outstanding() == NoticeFanout::kInFlight - 2; }));
    fanout.stop();
    EXPECT_EQ(queues.live(), 0);
    EXPECT_EQ(g_orders.load(), 0);
    // Refused once stopped.
    fanout.send("m0", new CountedNotice);
    EXPECT_EQ(g_orders.load(), 0);
    EXPECT_EQ(queues.live(), 0);
}

}  // namespace
