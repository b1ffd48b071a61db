// Read/write locks: the state machine, starting holds, promotion, writer preference and holds by thread.
#include "thread/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "thread/SemInternal.h"
#include "thread/Thread.h"
#include "thread/WaitUntil.h"

namespace {

// Takes Semaphore through its states and checks the state text, the reader count and the holds
// recorded for each thread. Tests that need a blocked writer do not sleep; they poll this count
// until the lock itself reports one waiting. Helper threads are joined before the lock they use
// goes out of scope.
int waiting_writers(const Semaphore& s) { return s.internal()->waiting_writers(); }

TEST(SemaphoreTest, StateTextAndSharedCountFollowTheHolds) {
    Semaphore s("test lock", kRankLeaf);
    EXPECT_STREQ(s.name(), "test lock");
    EXPECT_EQ(s.rank(), kRankLeaf);
    EXPECT_STREQ(s.state(), "Unlocked");
    ASSERT_EQ(s.pr(), 0);
    ASSERT_EQ(s.pr(), 0);  // the same thread reads again
    EXPECT_STREQ(s.state(), "Shared Lock");
    EXPECT_EQ(s.reader_count(), 2);
    EXPECT_EQ(s.v(), 0);
    EXPECT_EQ(s.v(), 0);
    ASSERT_EQ(s.p(), 0);
    EXPECT_STREQ(s.state(), "Locked Exclusive");
    EXPECT_EQ(s.reader_count(), 0);
    // Turns the write hold into one read hold without letting go in between. demote and promote
    // change the hold and add none, so a single v frees the lock at the end.
    ASSERT_EQ(s.demote(), 0);
    EXPECT_STREQ(s.state(), "Shared Lock");
    EXPECT_EQ(s.reader_count(), 1);
    ASSERT_EQ(s.promote(), 0);  // a demoted write lock may be promoted again
    EXPECT_STREQ(s.state(), "Locked Exclusive");
    EXPECT_EQ(s.v(), 0);
    EXPECT_STREQ(s.state(), "Unlocked");
    EXPECT_EQ(ThreadLocks::current()->held_count(), 0u);
}

TEST(SemaphoreTest, StartingReadHoldsAreReleasedByAnyThread) {
    // Starts with three read holds that no thread took, so any thread may give them back. Two
    // releases leave 1, and the writer gets in after the third.
    Semaphore s("listening_count", kRankUnordered, 1, 3);
    EXPECT_EQ(s.reader_count(), 3);
    std::thread a([&] { s.v(); });
    std::thread b([&] { s.v(); });
    a.join();
    b.join();
    EXPECT_EQ(s.reader_count(), 1);
    std::thread last([&] { s.v(); });
    std::thread writer([&] { s.p(); s.v(); });  // waits for the last starting hold
    last.join();
    writer.join();
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(SemaphoreTest, ValueZeroStartsHeldForWrite) {
    Semaphore s("handshake", kRankUnordered, 0, 0);
    EXPECT_STREQ(s.state(), "Locked Exclusive");
    // The release comes from a thread that never took the lock, as a handshake needs.
    std::thread releaser([&] { EXPECT_EQ(s.v(), 0); });
    releaser.join();
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(SemaphoreTest, CountingSemaphoreHandsOutItsUnits) {
    Semaphore s("units", kRankUnordered, 0, 0, SEM_COUNTING);
    EXPECT_STREQ(s.state(), "Locked Exclusive");
    std::atomic<int> taken{0};
    std::thread taker([&] {
        s.p();
        s.p();
        taken = 2;
    });
    // Each v adds one unit and each p in the taker uses one up, so the taker finishes only after
    // both. The further v below leaves a unit over, and the state reads Unlocked.
    s.v();
    s.v();
    taker.join();
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(s.v(), 0);
    EXPECT_STREQ(s.state(), "Unlocked");
    EXPECT_EQ(s.reader_count(), 0);
    EXPECT_EQ(ThreadLocks::current()->held_count(), 0u);  // counting semaphores are never recorded
}

TEST(SemaphoreTest, PromoteWaitsForTheOtherReaders) {
    Semaphore s("step lock", kRankStep);
    std::atomic<bool> reader_in{false}, release{false};
    std::thread reader([&] {
        s.pr();
        reader_in = true;
        EXPECT_TRUE(wait_until([&] { return release.load(); }));
        s.v();
    });
    // The reader must be inside before promotion is tried, or promote would have nobody to wait
    // for.
    ASSERT_TRUE(wait_until([&] { return reader_in.load(); }));
    ASSERT_EQ(s.pr_promote(), 0);
    std::atomic<bool> promoted{false};
    // Runs on its own thread because the main thread is blocked in promote until the reader
    // leaves.
    std::thread promoter_side([&] {
        // A promotion that is waiting counts as a waiting writer, which shows that promote has
        // really blocked before the reader is let go.
        EXPECT_TRUE(wait_until([&] { return waiting_writers(s) == 1; }));
        EXPECT_FALSE(promoted.load());
        release = true;
    });
    ASSERT_EQ(s.promote(), 0);
    promoted = true;
    EXPECT_STREQ(s.state(), "Locked Exclusive");
    reader.join();
    promoter_side.join();
    EXPECT_EQ(s.v(), 0);
}

TEST(SemaphoreTest, OneReadToPromoteHolderAtATime) {
    Semaphore s("step lock", kRankStep);
    ASSERT_EQ(s.pr_promote(), 0);
    std::atomic<bool> second{false};
    std::thread other([&] {
        s.pr_promote();  // waits until the first holder lets go
        second = true;
        s.v();
    });
    std::thread plain([&] {
        s.pr();  // plain readers still come in
        s.v();
    });
    // Joined while the first hold is still in place, so the test would hang here if pr_promote
    // kept plain readers out.
    plain.join();
    EXPECT_FALSE(second.load());
    s.v();
    other.join();
    EXPECT_TRUE(second.load());
}

TEST(SemaphoreTest, WaitingWriterHoldsOffNewReadersButNotARereadingHolder) {
    Semaphore s("jobpath", kRankJobpath);
    ASSERT_EQ(s.pr(), 0);
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        s.p();
        wrote = true;
        s.v();
    });
    // Without this wait the next read could come before the writer has queued and would prove
    // nothing.
    ASSERT_TRUE(wait_until([&] { return waiting_writers(s) == 1; }));
    ASSERT_EQ(s.pr(), 0);  // a holder reading again must not deadlock behind the writer
    EXPECT_EQ(s.reader_count(), 2);
    EXPECT_FALSE(wrote.load());
    // Both read holds must go before the writer gets in; one release would leave it waiting.
    s.v();
    s.v();
    writer.join();
    EXPECT_TRUE(wrote.load());
}

TEST(SemaphoreTest, HoldsOnBehalfOfAThreadAreRecordedForIt) {
    Semaphore s("machine", kRankMachine);
    // Serves only as the owner of the hold. The main thread makes the calls, and its own record
    // stays at 0.
    Thread other("other");
    ASSERT_EQ(s.p(&other), 0);
    EXPECT_EQ(other.locks()->held_count(), 1u);
    EXPECT_EQ(ThreadLocks::current()->held_count(), 0u);
    ASSERT_EQ(s.v(&other), 0);
    EXPECT_EQ(other.locks()->held_count(), 0u);
}

TEST(SemaphoreTest, ReleaseByAnotherThreadClearsTheHoldersRecord) {
    Semaphore s("handoff", kRankLeaf);
    // Shared ownership keeps the record readable after the thread that held the lock has ended.
    std::shared_ptr<ThreadLocks> holder;
    std::thread t([&] {
        s.p();
        holder = ThreadLocks::current_shared();
    });
    t.join();
    ASSERT_EQ(holder->held_count(), 1u);
    // Called from the main thread, yet the entry must vanish from the ended thread's record and
    // not be looked for in the caller's.
    ASSERT_EQ(s.v(), 0);
    EXPECT_EQ(holder->held_count(), 0u);
    EXPECT_STREQ(s.state(), "Unlocked");
}

// Uses the default constructor, which leaves the lock without an implementation and with an empty
// name. Operations on it then return -1.
class BareLock : public Semaphore {
public:
    BareLock() = default;
};

TEST(SemaphoreTest, WithoutImplementationEveryOperationIsRefused) {
    auto* s = new BareLock;
    EXPECT_EQ(s->p(), -1);
    EXPECT_EQ(s->pr(), -1);
    EXPECT_EQ(s->v(), -1);
    EXPECT_EQ(s->internal(), nullptr);
    EXPECT_STREQ(s->name(), "");
    delete s;  // nothing to free, no error
}

TEST(SemaphoreTest, TracedFormsTakeAndReleaseTheLock) {
    Semaphore s("protocol lock", kRankLeaf);
    // The traced forms return the same 0 as the plain ones and change the state in the same way.
    ASSERT_EQ(s.pr_traced("int Machine::getLastKnownVersion()"), 0);
    EXPECT_EQ(s.reader_count(), 1);
    ASSERT_EQ(s.v_traced("int Machine::getLastKnownVersion()"), 0);
    ASSERT_EQ(s.p_traced("int Machine::getLastKnownVersion()"), 0);
    EXPECT_STREQ(s.state(), "Locked Exclusive");
    ASSERT_EQ(s.v_traced("int Machine::getLastKnownVersion()"), 0);
}

}  // namespace
