// Requests for cycles, the pending work and the deferred status updates.
#include "cm/CmFixture.h"
#include "cm/backfill/Hard.h"

namespace {

class PendingWorkTest : public CmFixture {
protected:
    void SetUp() override {
        // With a delay above 0, tapNegotiatorThread() posts an event and leaves the pending work
        // alone. With "0", as in a later test, the tap would process the list itself.
        config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
        startDaemon();
    }
    // A step held by the test (one reference).
    cmStep* step(const char* id, bool fast = false) {
        auto* s = new cmStep(id);
        s->setFastPath(fast);
        // The test's own reference keeps the step alive after the daemon has released its one, and
        // makes a ref_count() of 1 the expected end state.
        s->get_ref("test");
        steps_.push_back(s);
        return s;
    }
    void TearDown() override {
        for (cmStep* s : steps_) s->rel_ref("test");
    }
    // Hands a reference to the pending list.
    void record(cmStep* s, AllCommands code) {
        // The reference is taken before the step is handed over. Whoever empties the list gives it
        // back: processPendingWork(), or the test itself after it has drained the list.
        s->get_ref("pending");
        daemon_->pendingStatusUpdate(s, code);
    }
    std::vector<cmStep*> steps_;
};

TEST_F(PendingWorkTest, FastPathUpdatesComeFirst) {
    cmStep* a = step("a");
    cmStep* b = step("b", true);
    cmStep* c = step("c");
    record(a, JOB_STARTED);
    record(b, JOB_COMPLETED);
    record(c, JOB_VACATED);
    EXPECT_EQ(daemon_->pendingStatusUpdates(), 3);
    // Three updates leave the value at 1, so it does not count the updates behind it.
    EXPECT_EQ(daemon_->negotiationWanted(), 1);
    SimpleVector<cmStep*> got(0, 5);
    SimpleVector<AllCommands> codes(0, 5);
    ASSERT_EQ(daemon_->pendingStatusUpdates(got, codes), 3);
    // b was recorded second but is on the fast path and so comes out first. a and c follow in the
    // order they were recorded, and codes runs parallel to got.
    EXPECT_EQ(got[0], b);
    EXPECT_EQ(codes[0], JOB_COMPLETED);
    EXPECT_EQ(got[1], a);
    EXPECT_EQ(got[2], c);
    EXPECT_EQ(codes[2], JOB_VACATED);
    EXPECT_EQ(daemon_->pendingStatusUpdates(), 0);
    // Draining the list passes its references to the caller, so they are released here.
    for (int i = 0; i < got.size(); ++i) got[i]->rel_ref("pending");
}

TEST_F(PendingWorkTest, EveryUpdateReleasesItsStep) {
    cmStep* a = step("a");
    cmStep* b = step("b");
    record(a, JOB_STARTED);
    record(b, JOB_NEW);  // not a status report
    daemon_->processPendingWork();
    // Only the test's reference is left, for the reported step and also for b, whose command was
    // refused with an error.
    EXPECT_EQ(a->ref_count(), 1);
    EXPECT_EQ(b->ref_count(), 1);
    EXPECT_TRUE(logged("ERROR: This function does not process command 7 for step b\n"));
    EXPECT_FALSE(logged("for step a\n"));
    EXPECT_EQ(daemon_->pendingStatusUpdates(), 0);
}

TEST_F(PendingWorkTest, NothingToDoTakesNoTopLock) {
    // Held here for write: taking either again on this thread would abort.
    daemon_->serverpathLock().p();
    daemon_->updateQueuesLock().p();
    daemon_->processPendingWork();
    daemon_->updateQueuesLock().v();
    daemon_->serverpathLock().v();
    // Getting here is the check: with nothing pending, processPendingWork() has to return without
    // asking for either lock.
    SUCCEED();
}

TEST_F(PendingWorkTest, TapRequestsACycleOnlyWhenOneIsWanted) {
    daemon_->tapNegotiatorThread();
    EXPECT_FALSE(logged("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"));
    EXPECT_FALSE(daemon_->negotiationEvent().posted());
    daemon_->wantNegotiation();
    daemon_->tapNegotiatorThread();
    EXPECT_TRUE(logged("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n"));
    EXPECT_TRUE(daemon_->negotiationEvent().posted());
    // The tap uses up the wish for a cycle, so a second tap without a new one would have nothing
    // to request.
    EXPECT_EQ(daemon_->negotiationWanted(), 0);
}

TEST_F(CmFixture, TapWithoutTimedCyclesRunsThePendingWorkItself) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "0");
    startDaemon();
    auto* s = new cmStep("s1");
    s->get_ref("test");
    s->get_ref("pending");
    daemon_->pendingStatusUpdate(s, JOB_STARTED);
    daemon_->tapNegotiatorThread();
    EXPECT_EQ(daemon_->pendingStatusUpdates(), 0);
    // Of the two references taken above, the pending one was released by the tap itself, which did
    // the work on this thread without posting the event.
    EXPECT_EQ(s->ref_count(), 1);
    EXPECT_FALSE(daemon_->negotiationEvent().posted());
    s->rel_ref("test");
}

TEST_F(CmFixture, EmptyHoldAndDeferCycleRunsItsFrame) {
    startDaemon();
    daemon_->wantNegotiation();
    daemon_->scheduler()->do_dispatching();
    EXPECT_TRUE(logged("Count of available servers is 0\n"));
    EXPECT_TRUE(logged("Do_negotiations time = "));
    // Even a cycle that finds no servers clears the wish that led to it.
    EXPECT_EQ(daemon_->negotiationWanted(), 0);
}

TEST_F(CmFixture, EmptyBackfillCycleRunsItsFrame) {
    config_.set("SCHEDULER_TYPE", "BACKFILL").set("NEGOTIATOR_CYCLE_TIME_LIMIT", "30");
    startDaemon();
    daemon_->scheduler()->do_dispatching();
    // The second run shows that the cycle number starts at 0 and goes up by one from cycle to
    // cycle.
    daemon_->scheduler()->do_dispatching();
    EXPECT_TRUE(logged("OX: Enter Hard::do_dispatching(). NOW = "));
    EXPECT_TRUE(logged("NEGOTIATOR_CYCLE_TIME_LIMIT is set to 30 seconds\n"));
    EXPECT_TRUE(logged("Calling do_dispatching for globalwaitpath.\n"));
    EXPECT_TRUE(logged("Cycle 0 End.\n"));
    EXPECT_TRUE(logged("Cycle 1 End.\n"));
    EXPECT_TRUE(logged("Number of domains is 0\n"));
}

}  // namespace
