// Time-delay queues by the fake clock: references, due order, processing while queued, wake-ups, scans.
#include "thread/TimeDelayQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "thread/Clock.h"
#include "util/RefCounted.h"

namespace {

// Drives a time-delay queue by a fake clock, so that items come due exactly when a test moves the
// time. An item is enqueued with an absolute due time in seconds and the queue takes a reference
// to it; once the clock reaches that time the queue calls process, which records the item and
// normally dequeues it. Nothing is processed until update_interval has been called. Items that are
// checked after they have left the queue carry a reference of the test's own.
class Item : public RefCounted {
public:
    Item(std::string name, long due) : name(std::move(name)), due(due) {}
    std::string name;
    long due;
    int stamped = 0;
};

// Processes (and, unless told otherwise, dequeues) each due item, recording its name and whether it was
// still queued when process ran.
class TestQueue : public TimeDelayQueueOf<Item> {
public:
    explicit TestQueue(Compare cmp = nullptr) : TimeDelayQueueOf<Item>(cmp) {}
    // Stopped here rather than left to the base class: by the time a base destructor runs, the
    // process override and the processed list are already gone.
    ~TestQueue() override { stop(); }
    void set_timestamp(Item* e) override { ++e->stamped; }
    long get_timestamp(Item* e) override { return e->due; }
    int process(Item* e) override {
        processed.push_back(e->name + (is_queued(e) ? "+" : "-"));
        if (dequeue_in_process) dequeue(e);
        return 0;
    }
    std::vector<std::string> processed;
    bool dequeue_in_process = true;
};

class TimeDelayQueueTest : public ::testing::Test {
protected:
    long in(long seconds) { return clock_.now() + seconds; }
    FakeClock clock_;
};

TEST_F(TimeDelayQueueTest, EnqueueTakesAReferenceAndRefusesASecondTime) {
    TestQueue q;
    Item* a = new Item("a", in(10));
    // A new item has no references, so this one is the test's, and the queue's makes 2.
    a->get_ref("test");
    EXPECT_EQ(q.enqueue(a), 1);
    EXPECT_EQ(a->ref_count(), 2);
    EXPECT_EQ(a->stamped, 1);
    EXPECT_EQ(q.enqueue(a), 0);
    EXPECT_EQ(a->ref_count(), 2);
    EXPECT_EQ(q.count(), 1);
    EXPECT_EQ(q.dequeue(a), 1);
    EXPECT_EQ(q.dequeue(a), 0);
    EXPECT_EQ(a->ref_count(), 1);
    a->rel_ref("test");
}

TEST_F(TimeDelayQueueTest, DueItemsAreProcessedInDueOrderWhileStillQueued) {
    TestQueue q;
    Item* late = new Item("late", in(30));
    Item* early = new Item("early", in(10));
    Item* also_early = new Item("also_early", in(10));
    q.enqueue(late);
    q.enqueue(early);
    q.enqueue(also_early);
    // The interval is in milliseconds, here one day, so the items must be met at their own due
    // times and not at the next regular look. They are due at 10 s: nothing at 9999 ms, both at
    // 10000.
    q.update_interval(86400000);
    clock_.advance(9999);
    EXPECT_TRUE(q.processed.empty());
    clock_.advance(1);
    EXPECT_EQ(q.processed, (std::vector<std::string>{"early+", "also_early+"}));
    clock_.advance(20000);
    EXPECT_EQ(q.processed, (std::vector<std::string>{"early+", "also_early+", "late+"}));
    EXPECT_EQ(q.count(), 0);  // each was dequeued, and its last reference freed it
}

TEST_F(TimeDelayQueueTest, EarlierItemWakesASleepingQueue) {
    TestQueue q;
    q.update_interval(86400000);  // empty: looks once a day
    clock_.advance(1000);
    // One second has passed, so this is due at 11 s, and the next 10000 ms just reach it.
    // Enqueuing has to cut short the one-day sleep.
    q.enqueue(new Item("soon", in(10)));
    clock_.advance(10000);
    EXPECT_EQ(q.processed, (std::vector<std::string>{"soon+"}));
}

TEST_F(TimeDelayQueueTest, StoppedQueueKeepsItsItems) {
    TestQueue q;
    Item* a = new Item("a", in(1));
    a->get_ref("test");
    q.enqueue(a);
    clock_.advance(5000);
    EXPECT_TRUE(q.processed.empty());  // no interval set yet
    q.update_interval(1000);
    // Moves no time but lets the queue run what is already due; the item has been overdue for 4 s.
    clock_.advance(0);
    EXPECT_EQ(q.processed, (std::vector<std::string>{"a+"}));
    a->rel_ref("test");
}

TEST_F(TimeDelayQueueTest, ItemThatProcessLeavesQueuedIsTakenOut) {
    TestQueue q;
    q.dequeue_in_process = false;
    Item* a = new Item("a", in(1));
    a->get_ref("test");
    q.enqueue(a);
    q.update_interval(1000);
    // Three intervals pass and the item is due after the first, so one left in the queue would be
    // met again by the later looks.
    clock_.advance(3000);
    EXPECT_EQ(q.processed, (std::vector<std::string>{"a+"}));  // once, not again and again
    EXPECT_FALSE(q.is_queued(a));
    EXPECT_EQ(a->ref_count(), 1);
    a->rel_ref("test");
}

// Answers 0 for equal names. The queue refuses an item only if both this and the due time agree,
// so the twin due a second later gets in.
int same_name(const void* key, const void* elem) {
    return static_cast<const Item*>(key)->name.compare(static_cast<const Item*>(elem)->name);
}

TEST_F(TimeDelayQueueTest, ComparatorRefusesAnEqualItemOfTheSameDueTime) {
    TestQueue q(&same_name);
    Item* a = new Item("step 1 on m1", in(5));
    Item* twin = new Item("step 1 on m1", in(5));
    Item* later_twin = new Item("step 1 on m1", in(6));
    twin->get_ref("test");
    EXPECT_EQ(q.enqueue(a), 1);
    EXPECT_EQ(q.enqueue(twin), 0);
    EXPECT_EQ(twin->ref_count(), 1);
    EXPECT_EQ(q.enqueue(later_twin), 1);
    twin->rel_ref("test");
    q.update_interval(1000);
    clock_.advance(10000);
    EXPECT_EQ(q.count(), 0);
}

// Enough items for the index to split its nodes many times over.
TEST_F(TimeDelayQueueTest, TiesKeepQueueOrderThroughAGrownIndex) {
    TestQueue q(&same_name);
    const int n = 600;
    std::vector<Item*> items;
    for (int i = 0; i < n; ++i) {
        // i % 3 spreads the items over due times of 10, 11 and 12 s, 200 each. Their names differ,
        // so the comparator refuses none.
        items.push_back(new Item(std::to_string(i), in(10 + i % 3)));
        items.back()->get_ref("test");
        ASSERT_EQ(q.enqueue(items.back()), 1);
    }
    // Leaving and coming back puts an item behind the others of its due time.
    for (int i = 0; i < n; i += 7) ASSERT_EQ(q.dequeue(items[i]), 1);
    for (int i = 0; i < n; i += 7) ASSERT_EQ(q.enqueue(items[i]), 1);
    // A twin of an item far into the run of its due time is found there.
    Item* twin = new Item(std::to_string(n - 1), items[n - 1]->due);
    twin->get_ref("test");
    EXPECT_EQ(q.enqueue(twin), 0);
    twin->rel_ref("test");
    EXPECT_EQ(q.count(), n);

    // Builds the order by hand: for the first due time 3, 6, 9 and so on without the multiples of
    // 7, then 0, 21, 42, which were queued again and so stand last.
    std::vector<std::string> expected;
    for (int d = 0; d < 3; ++d) {
        for (int i = d; i < n; i += 3)
            if (i % 7 != 0) expected.push_back(std::to_string(i) + "+");
        for (int i = d; i < n; i += 3)
            if (i % 7 == 0) expected.push_back(std::to_string(i) + "+");
    }
    q.update_interval(1000);
    clock_.advance(20000);
    EXPECT_EQ(q.processed, expected);
    EXPECT_EQ(q.count(), 0);
    for (Item* e : items) {
        EXPECT_EQ(e->ref_count(), 1);
        e->rel_ref("test");
    }
}

TEST_F(TimeDelayQueueTest, ScanVisitsInDueOrderHoldingEachItem) {
    TestQueue q;
    q.enqueue(new Item("b", in(20)));
    q.enqueue(new Item("a", in(10)));
    long due = 0;
    ASSERT_NE(q.first(&due), nullptr);
    EXPECT_EQ(q.first()->name, "a");
    EXPECT_EQ(due, in(10));
    std::vector<std::string> seen;
    q.scan(
        [](Item* e, void* list, void*) {
            EXPECT_EQ(e->ref_count(), 2);  // the queue's and the scan's
            static_cast<std::vector<std::string>*>(list)->push_back(e->name);
        },
        &seen, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    // a and b have only the queue's reference; letting both come due dequeues and thereby frees
    // them before the queue goes.
    q.update_interval(1000);
    clock_.advance(30000);
}

}  // namespace
