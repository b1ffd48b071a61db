// The lock-order checker: wrong order and self-deadlocks abort naming the locks; allowed patterns pass.
#include <gtest/gtest.h>

#include "thread/Semaphore.h"
#include "thread/SemInternal.h"

namespace {

class LockOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef OX_LOCK_CHECK
        GTEST_SKIP() << "built without OX_LOCK_CHECK";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(LockOrderTest, LowerRankUnderAHigherOneAborts) {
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
    EXPECT_DEATH(
        {
            Semaphore q("Update Queues", kRankUpdateQueues);
            q.p();
            q.p();
        },
        "Lock misuse: taking \"Update Queues\" for write while holding \"Update Queues\" for write");
}

TEST_F(LockOrderTest, WriteWhileHoldingReadAborts) {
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
    Semaphore classpath("classpath", kRankClasspath);
    step.set_rank_exempt(true);
    step.p();
    classpath.p();  // below the step's rank, but nobody else can reach the step yet
    classpath.v();
    step.set_rank_exempt(false);  // published while held
    classpath.p();                // the exempt hold was never recorded
    classpath.v();
    step.v();
    EXPECT_EQ(ThreadLocks::current()->held_count(), 0u);
}

}  // namespace
