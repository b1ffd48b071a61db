// The lock-order checker: wrong order and self-deadlocks abort naming the locks; allowed patterns pass.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "thread/MultiLock.h"
#include "thread/Semaphore.h"
#include "thread/SemInternal.h"

namespace {

class LockOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef OX_LOCK_CHECK
        // Nothing would abort without the checker, and the tests that lock against themselves
        // could hang, so the whole fixture is skipped.
        GTEST_SKIP() << "built without OX_LOCK_CHECK";
#endif
        // In this style the child process starts afresh and runs the test again up to the death
        // statement, instead of continuing from a bare fork. That matters here because some of the
        // statements start threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(LockOrderTest, LowerRankUnderAHigherOneAborts) {
    // Ranks have to rise: 900 is held when 700 is asked for. Taking the second lock only for read
    // does not help. The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            Semaphore step("step 1.1.0", kRankStep);
            Semaphore global("global_steppath", kRankGlobalSteppath);
            step.p();
            global.pr();
        },
        "Lock order violation: taking \"global_steppath\" \\(rank 700\\) while holding \"step 1.1.0\" \\(rank 900\\)");
}

TEST_F(LockOrderTest, SecondWriteLockOnTheSameSemaphoreAborts) {
    // The second p() would wait for its own thread for ever, so the check has to strike before the
    // wait begins.
    EXPECT_DEATH(
        {
            Semaphore q("Update Queues", kRankUpdateQueues);
            q.p();
            q.p();
        },
        "Lock misuse: taking \"Update Queues\" for write while holding \"Update Queues\" for write");
}

TEST_F(LockOrderTest, WriteWhileHoldingReadAborts) {
    // A writer waits until the readers have left, and here the reader is the thread that would be
    // waiting.
    EXPECT_DEATH(
        {
            Semaphore q("serverpath", kRankServerpath);
            q.pr();
            q.p();
        },
        "taking \"serverpath\" for write while holding \"serverpath\" for read");
}

TEST_F(LockOrderTest, ReleasingALockNobodyHoldsAborts) {
    EXPECT_DEATH(
        {
            Semaphore q("classpath", kRankClasspath);
            q.v();
        },
        "Lock misuse: releasing, while nobody holds it, \"classpath\"");
}

// Two locks of one rank taken in both orders, the first order by another thread.
struct EqualRankCase {
    const char* name;
    int rank;
    bool read;  // both takes for read: with writers preferred, readers deadlock the same way
};

TEST_F(LockOrderTest, EqualRankLocksTakenInReverseAbort) {
    const EqualRankCase cases[] = {
        {"Machines", kRankMachine, false},
        {"Steps", kRankStep, false},
        {"Leaves", kRankLeaf, false},
        {"MachinesForRead", kRankMachine, true},
    };
    for (const EqualRankCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first thread has taken a, then b, and has ended before this one takes them the other
        // way round. No deadlock is possible in this run; the abort rests on the remembered order
        // alone.
        EXPECT_DEATH(
            {
                Semaphore a("lock a", c.rank);
                Semaphore b("lock b", c.rank);
                auto take = [&](Semaphore& s) { c.read ? s.pr() : s.p(); };
                std::thread first([&] {
                    take(a);
                    take(b);
                    b.v();
                    a.v();
                });
                first.join();
                take(b);
                take(a);
            },
            "Lock order inversion: taking \"lock a\" while holding \"lock b\" \\(both rank " +
                std::to_string(c.rank) + "\\), but \"lock a\" was held when \"lock b\" was taken before");
    }
}

TEST_F(LockOrderTest, EqualRankLocksKeepTheirFirstOrder) {
    // Pairs recorded for other locks in this process would count as well, so the checks compare
    // with a starting value instead of 0.
    const size_t before = ThreadLocks::ordered_pair_count();
    {
        Semaphore a("machine a", kRankMachine);
        Semaphore b("machine b", kRankMachine);
        for (int i = 0; i < 3; ++i) {
            a.p();
            b.pr();
            b.v();
            a.v();
        }
        b.p();  // apart, either may come first
        b.v();
        // Three rounds in the same order make one pair, not three, and taking b with a free adds
        // none.
        EXPECT_EQ(ThreadLocks::ordered_pair_count(), before + 1);
    }
    // A destroyed lock takes its order with it: a new lock at a reused address starts free.
    EXPECT_EQ(ThreadLocks::ordered_pair_count(), before);
    // The order alternates: round 0 takes y then x, round 1 takes x then y. The new locks may well
    // land on the addresses of the old ones, so an order left behind by a destroyed lock could
    // abort the next round.
    for (int i = 0; i < 50; ++i) {
        Semaphore x("machine x", kRankMachine);
        Semaphore y("machine y", kRankMachine);
        Semaphore& first = i % 2 ? x : y;
        Semaphore& second = i % 2 ? y : x;
        first.p();
        second.p();
        second.v();
        first.v();
    }
    EXPECT_EQ(ThreadLocks::ordered_pair_count(), before);
}

struct Record {
    int index;
    Semaphore lock;
    // Every record's lock has the machine rank, so rank cannot put two of them in order; only the
    // index can.
    Record(const char* name, int i) : index(i), lock(name, kRankMachine) {}
};

// The first function gives the value to sort by and the second the lock to take. The result owns
// the holds, and they end when it is destroyed.
MultiLock lock_in_index_order(const std::vector<Record*>& records) {
    return MultiLock(records, [](Record& r) { return r.index; }, [](Record& r) -> Semaphore& { return r.lock; });
}

TEST_F(LockOrderTest, TakingByHandAgainstTheIndexOrderAborts) {
    auto run = [] {
        Record low("machine 1", 1);
        Record high("machine 2", 2);
        { MultiLock held = lock_in_index_order({&high, &low}); }
        // The MultiLock was given high first but took the locks by index, 1 before 2. It has
        // released them, yet the order is remembered, and taking 2 and then 1 by hand contradicts
        // it.
        high.lock.p();
        low.lock.p();
    };
    EXPECT_DEATH(run(),
                 "Lock order inversion: taking \"machine 1\" while holding \"machine 2\".* \\(their index order\\)");
}

TEST_F(LockOrderTest, IndexOrderAgainstAnEarlierOrderByHandAborts) {
    auto run = [] {
        Record low("machine 1", 1);
        Record high("machine 2", 2);
        // The reverse of the test before: taking by hand sets the order 2, then 1. The MultiLock
        // then goes by index, takes 1 first and aborts at 2. The message says that this time the
        // index order is the newcomer.
        high.lock.p();
        low.lock.p();
        low.lock.v();
        high.lock.v();
        MultiLock held = lock_in_index_order({&low, &high});
    };
    EXPECT_DEATH(run(),
                 "Lock order inversion: taking \"machine 2\" while holding \"machine 1\".*; taken now in index order");
}

TEST_F(LockOrderTest, ReleasingAnotherThreadsReadHoldAborts) {
    // The lock does have a reader when v() is called, so asking whether anybody holds it would not
    // be enough. The checker looks for a read hold of the calling thread.
    EXPECT_DEATH(
        {
            Semaphore s("jobpath", kRankJobpath);
            std::thread reader([&] { s.pr(); });  // ends still holding it
            reader.join();
            s.v();
        },
        "Lock misuse: releasing, without a read hold of its own, \"jobpath\"");
}

TEST_F(LockOrderTest, ReadingUnderOwnReadToPromoteHoldAborts) {
    // A hold for read_to_promote is a mode of its own. A plain read on top of it is refused,
    // whereas a second plain read on a plain read passes, as AllowedPatternsPass shows.
    EXPECT_DEATH(
        {
            Semaphore s("step 1.1.0", kRankStep);
            s.pr_promote();
            s.pr();
        },
        "Lock misuse: taking \"step 1.1.0\" for read while holding \"step 1.1.0\" for read_to_promote");
}

// How the lock stands before the check. kStartingWrite takes nothing but builds the semaphore
// already held; kExemptNone takes nothing either but lifts the lock out of the checking.
enum class Take { kNone, kRead, kPromotable, kWrite, kOtherThreadWrite, kStartingWrite, kExemptNone };

struct HeldCase {
    const char* name;
    Take take;
    HeldFor asked;
    bool passes;
};

TEST_F(LockOrderTest, AssertHeldChecksTheCallersHold) {
    // The modes are not ranked by strength: a write hold satisfies kWrite and kEither but not
    // kRead. A promotable hold counts as a read one and not as a write one.
    const HeldCase cases[] = {
        {"NotHeld", Take::kNone, HeldFor::kEither, false},
        {"ReadForRead", Take::kRead, HeldFor::kRead, true},
        {"ReadForEither", Take::kRead, HeldFor::kEither, true},
        {"ReadForWrite", Take::kRead, HeldFor::kWrite, false},
        {"PromotableForRead", Take::kPromotable, HeldFor::kRead, true},
        {"PromotableForWrite", Take::kPromotable, HeldFor::kWrite, false},
        {"WriteForWrite", Take::kWrite, HeldFor::kWrite, true},
        {"WriteForEither", Take::kWrite, HeldFor::kEither, true},
        {"WriteForRead", Take::kWrite, HeldFor::kRead, false},
        {"AnotherThreadsHold", Take::kOtherThreadWrite, HeldFor::kEither, false},
        {"StartingHoldBelongsToNobody", Take::kStartingWrite, HeldFor::kWrite, true},
        {"ExemptLock", Take::kExemptNone, HeldFor::kWrite, true},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&] {
            // A first count of 0 makes the semaphore start out held for write without any thread
            // on record as its holder. With 1 it starts free.
            Semaphore s("serverpath", kRankServerpath, c.take == Take::kStartingWrite ? 0 : 1, 0);
            switch (c.take) {
                case Take::kRead: s.pr(); break;
                case Take::kPromotable: s.pr_promote(); break;
                case Take::kWrite: s.p(); break;
                // The thread is joined before the check, so its hold outlasts it. The case is
                // expected to die, so this runs only in a child process.
                case Take::kOtherThreadWrite: std::thread([&] { s.p(); }).join(); break;
                case Take::kExemptNone: s.set_rank_exempt(true); break;
                case Take::kNone:
                case Take::kStartingWrite: break;
            }
            s.assert_held(c.asked);
            // Releasing a lock that was never taken would abort in its own right, so the two cases
            // without a hold are left out. The starting hold is released here although no thread
            // took it.
            if (c.take != Take::kNone && c.take != Take::kExemptNone) s.v();
        };
        if (c.passes)
            run();
        else
            EXPECT_DEATH(run(), "Lock not held: \"serverpath\" must be held for ");
    }
    // The passing cases ran on this very thread, so each of them must have removed its record
    // again.
    EXPECT_EQ(ThreadLocks::current()->held_count(), 0u);
}

TEST_F(LockOrderTest, AllowedPatternsPass) {
    Semaphore config("Configuration", kRankConfig);
    Semaphore queues("Update Queues", kRankUpdateQueues);
    Semaphore machine_a("machine a", kRankMachine);
    Semaphore machine_b("machine b", kRankMachine);
    Semaphore gate("interval timer synch", kRankUnordered);
    config.pr();
    config.pr();  // reading again
    queues.p();
    machine_a.p();
    machine_b.p();  // equal ranks of a multi-instance kind
    gate.p();       // outside the order
    machine_b.v();
    machine_a.v();
    queues.v();
    config.v();
    config.v();
    // Released out of order: the records follow.
    EXPECT_EQ(ThreadLocks::current()->held_count(), 1u);
    gate.v();
    EXPECT_EQ(ThreadLocks::current()->held_count(), 0u);
}

TEST_F(LockOrderTest, LocksOfAnUnpublishedObjectAreExempt) {
    Semaphore step("step being initialised", kRankStep);
    Semaphore steppath("global_steppath", kRankGlobalSteppath);
    // The exemption has to be set before p(), because it decides at that moment whether the hold
    // is recorded.
    step.set_rank_exempt(true);
    step.p();
    steppath.p();  // below the step's rank, but nobody else can reach the step yet
    steppath.v();
    step.set_rank_exempt(false);  // published while held
    steppath.p();                 // the exempt hold was never recorded
    steppath.v();
    // The step is no longer exempt, yet its hold has no record. The release must be accepted all
    // the same and leave the count at 0.
    step.v();
    EXPECT_EQ(ThreadLocks::current()->held_count(), 0u);
}

// The one exception to rising rank: a machine's lock under a step's (or the collection's) while
// "Update Queues" is held for write; several machines that way only in index order.
TEST_F(LockOrderTest, MachineUnderAStepNeedsTheQueuesForWrite) {
    EXPECT_DEATH(
        {
            Semaphore step("step 1.1.0", kRankStep);
            Semaphore machine("machine m1", kRankMachine);
            step.p();
            machine.p();
        },
        "Lock order violation: taking \"machine m1\" \\(rank 400\\) while holding \"step 1.1.0\" \\(rank 900\\) "
        "without \"Update Queues\" held for write");
    // Here the queues are held, but only for read. A write hold lets one thread at a time go
    // against the rising ranks, while several readers could do so at once, so a read hold does not
    // count.
    EXPECT_DEATH(
        {
            Semaphore queues("Update Queues", kRankUpdateQueues);
            Semaphore step("step 1.1.0", kRankStep);
            Semaphore machine("machine m1", kRankMachine);
            queues.pr();
            step.p();
            machine.p();
        },
        "without \"Update Queues\" held for write");
}

TEST_F(LockOrderTest, MachinesUnderAStepWithTheQueuesComeOnlyThroughMultiLock) {
    Semaphore queues("Update Queues", kRankUpdateQueues);
    Semaphore collection("JobStartPreemptCollection", kRankCollection);
    Semaphore step("step 1.1.0", kRankStep);
    Semaphore m1("machine m1", kRankMachine);
    Semaphore m2("machine m2", kRankMachine);
    queues.p();
    // The collection and the step are not held for write here. For the exception it is the mode of
    // the queues that matters.
    collection.pr();
    step.pr_promote();
    m1.p();  // one machine: the exception
    m1.v();
    {
        // The locks are given as m2, m1 and taken by name, m1 first. Since MultiLock sorts them
        // itself, two threads that need the same machines cannot take them in opposite orders.
        std::vector<Semaphore*> machines{&m2, &m1};
        MultiLock both(machines, [](Semaphore& s) { return std::string(s.name()); },
                       [](Semaphore& s) -> Semaphore& { return s; });
        EXPECT_EQ(both.locks().size(), 2u);
    }
    step.v();
    collection.v();
    queues.v();
    // AllowedPatternsPass takes two machines one after the other by hand, but no step is held
    // there. Under a step the second one is refused even though these two were never taken the
    // other way round.
    EXPECT_DEATH(
        {
            Semaphore q("Update Queues", kRankUpdateQueues);
            Semaphore s("step 1.1.0", kRankStep);
            Semaphore a("machine a", kRankMachine);
            Semaphore b("machine b", kRankMachine);
            q.p();
            s.p();
            a.p();
            b.p();
        },
        "another machine's lock outside MultiLock");
}

TEST_F(LockOrderTest, ClasspathUnderAStepNeedsUpdateQueuesForWrite) {
    // This is a rule of its own and not a matter of rank, so the message names the missing hold
    // and gives no ranks.
    EXPECT_DEATH(
        {
            Semaphore s("step 1.1.0", kRankStep);
            Semaphore classpath("classpath", kRankClasspath);
            s.p();
            classpath.p();
        },
        "taking \"classpath\" while holding \"step 1.1.0\" without \"Update Queues\" held for write");
    // As with the machines, holding the queues for read is not enough.
    EXPECT_DEATH(
        {
            Semaphore q("Update Queues", kRankUpdateQueues);
            Semaphore s("step 1.1.0", kRankStep);
            Semaphore classpath("classpath", kRankClasspath);
            q.pr();
            s.p();
            classpath.p();
        },
        "without \"Update Queues\" held for write");
    // Under "Update Queues" for write: a step's lock, one of its machines' under it, then "classpath".
    Semaphore q("Update Queues", kRankUpdateQueues);
    Semaphore s("step 1.1.0", kRankStep);
    Semaphore m("machine m1", kRankMachine);
    Semaphore classpath("classpath", kRankClasspath);
    q.p();
    s.p();
    m.p();
    // The queues' single write hold covers both rules at once: the machine under the step, and
    // "classpath" under the step with the machine still held.
    classpath.p();
    classpath.v();
    m.v();
    s.v();
    q.v();
    // Under a machine's lock alone (a machine's report of its run classes), or alone: nothing more.
    m.p();
    classpath.p();
    classpath.v();
    m.v();
    classpath.p();
    classpath.v();
}

TEST_F(LockOrderTest, TheExceptionCoversOnlyAMachineUpToAStep) {
    // A machine under a class record (above a step) or global_steppath under a step stays a violation.
    EXPECT_DEATH(
        {
            Semaphore q("Update Queues", kRankUpdateQueues);
            Semaphore classpath("classpath", kRankClasspath);
            Semaphore m("machine m1", kRankMachine);
            q.p();
            classpath.p();
            m.p();
        },
        "Lock order violation: taking \"machine m1\" \\(rank 400\\) while holding \"classpath\"");
    // The queues are held for write here too, so it is the lock asked for that is refused: the
    // exception lets in a machine's lock and not just anything of lower rank.
    EXPECT_DEATH(
        {
            Semaphore q("Update Queues", kRankUpdateQueues);
            Semaphore s("step 1.1.0", kRankStep);
            Semaphore g("global_steppath", kRankGlobalSteppath);
            q.p();
            s.p();
            g.pr();
        },
        "Lock order violation: taking \"global_steppath\"");
    // These are checked when the test is compiled, so they also hold in builds where the fixture
    // skips its tests.
    static_assert(kRankCollection < kRankGlobalSteppath, "the collection's lock comes before global_steppath");
    static_assert(kRankStep < kRankGlobalMachineGroup && kRankGlobalMachineGroup < kRankMachineGroup,
                  "globalMachineGroup_lock, then a group's lock, after a step's");
}

}  // namespace
