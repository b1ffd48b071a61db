// The timed step and job queues on the fake clock: due times, what each queue does with a due element,
// and the cycle requests.
#include "cm/cmTimedQueues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ClassRec.h"
#include "config/OxConfig.h"

namespace {

class TimedQueueTest : public CmFixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", std::to_string(GetParam()));
        config_.set("NEGOTIATOR_REJECT_DEFER", "20");
        config_.set("NEGOTIATOR_REMOVE_COMPLETED", "10");
        config_.set("NEGOTIATOR_PARALLEL_HOLD", "30");
        startDaemon();
        clearCycleRequest();
    }
    void TearDown() override {
        for (cmStep* s : steps_) s->rel_ref("test");
        for (cmJob* j : jobs_) j->rel_ref("test");
    }
    cmStep* newStep(const char* id, int state) {
        auto* s = new cmStep(id);
        s->get_ref("test");
        s->state(state);
        steps_.push_back(s);
        return s;
    }
    cmJob* newJob() {
        auto* j = new cmJob;
        j->get_ref("test");
        jobs_.push_back(j);
        return j;
    }
    bool cycleRequested() {
        Event& e = daemon_->negotiationEvent();
        e.lock().p();
        const bool posted = e.posted();
        e.lock().v();
        return posted;
    }
    void clearCycleRequest() {
        Event& e = daemon_->negotiationEvent();
        e.lock().p();
        e.clear();
        e.lock().v();
    }
    // Seconds of the fake clock.
    long now() { return static_cast<long>(Clock::get().time_of_day().tv_sec); }

    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
};

// A deferred step is released at its start date, also from its not-queued queues, and a cycle is asked for
// whatever the maximum cycle delay.
TEST_P(TimedQueueTest, DeferredStepIsReleasedAtItsStartDate) {
    cmStep* step = newStep("h.1.0", Step::DEFERRED);
    ConfigReadLock config;
    ClassRec small("small");
    UserRec user("alice");
    GroupRec group("staff");
    AuxClassRec* uc = user.get_uclass(&small);
    AuxClassRec* gc = group.get_gclass(&small);
    step->setUserClassRec(uc);
    step->setGroupClassRec(gc);
    uc->notqueued_queue.insert(step);
    gc->notqueued_queue.insert(step);
    step->setStepFlag(Step::kFlagNotQueuedUser, true);
    step->setDeferredUntil(now() + 10);
    ASSERT_EQ(daemon_->DeferredQueue.enqueue(step), 1);

    clock_.advance(9000);
    EXPECT_TRUE(daemon_->DeferredQueue.is_queued(step));
    EXPECT_FALSE(cycleRequested());
    clock_.advance(1000);
    EXPECT_FALSE(daemon_->DeferredQueue.is_queued(step));
    EXPECT_EQ(step->state(), Step::IDLE);
    EXPECT_FALSE(uc->notqueued_queue.contains(step));
    EXPECT_FALSE(gc->notqueued_queue.contains(step));
    EXPECT_FALSE(step->stepFlags() & Step::kFlagNotQueuedUser);
    EXPECT_TRUE(logged("Released step h.1.0"));
    EXPECT_TRUE(cycleRequested());
    EXPECT_EQ(countLogged("DeferredQueue:process requests NEGOTIATOR CYCLE"), 1);
}

// A rejection ends after the reject-defer interval; only an idle step gets a new arrival time, its class a
// rescan mark and the daemon a cycle request.
TEST_P(TimedQueueTest, RejectionEndsAfterTheDeferInterval) {
    ConfigReadLock config;
    ClassRec small("small");
    cmStep* idle = newStep("h.2.0", Step::IDLE);
    cmStep* running = newStep("h.3.0", Step::RUNNING);
    idle->setClassRec(&small);
    running->setClassRec(&small);
    for (cmStep* s : {idle, running}) {
        auto* rec = new RejectedStepMach(s, nullptr);
        rec->get_ref("cmStep rejected machines");
        s->rejectedMachines().insert_last(rec);
        ASSERT_EQ(daemon_->RejectQueue.enqueue(rec), 1);
        EXPECT_EQ(rec->timestamp, now() + 20);
    }
    idle->setArrivalTime(1.0);
    running->setArrivalTime(1.0);

    clock_.advance(19000);
    EXPECT_EQ(daemon_->RejectQueue.count(), 2);
    clock_.advance(1000);
    EXPECT_EQ(daemon_->RejectQueue.count(), 0);
    EXPECT_EQ(idle->rejectedMachines().count(), 0);
    EXPECT_EQ(running->rejectedMachines().count(), 0);
    EXPECT_GT(idle->arrivalTime(), 1.0);
    EXPECT_EQ(running->arrivalTime(), 1.0);
    EXPECT_TRUE(small.needsRescan());
    EXPECT_EQ(countLogged("RejectQueue::process requests NEGOTIATOR CYCLE"), 1);
    EXPECT_TRUE(cycleRequested());
}

TEST_P(TimedQueueTest, RejectionOfAStepNotIdleRequestsNoCycle) {
    cmStep* running = newStep("h.4.0", Step::RUNNING);
    auto* rec = new RejectedStepMach(running, nullptr);
    rec->get_ref("cmStep rejected machines");
    running->rejectedMachines().insert_last(rec);
    ASSERT_EQ(daemon_->RejectQueue.enqueue(rec), 1);
    clock_.advance(20000);
    EXPECT_EQ(daemon_->RejectQueue.count(), 0);
    EXPECT_FALSE(cycleRequested());
}

TEST_P(TimedQueueTest, AssignedStepGivesItsMachinesBackAfterTheHoldInterval) {
    cmStep* step = newStep("h.5.0", Step::IDLE);
    ASSERT_EQ(daemon_->AssignedQueue.enqueue(step), 1);
    EXPECT_EQ(step->assignedStamp().tv_sec, now() + 30);
    clock_.advance(29000);
    EXPECT_TRUE(daemon_->AssignedQueue.is_queued(step));
    clock_.advance(1000);
    EXPECT_FALSE(daemon_->AssignedQueue.is_queued(step));
    EXPECT_TRUE(logged("Released processors held by step h.5.0"));
    EXPECT_TRUE(cycleRequested());
}

TEST_P(TimedQueueTest, WallClockQueuesActAtTheLimits) {
    cmStep* step = newStep("h.6.0", Step::RUNNING);
    step->setSoftLimitEndTime(static_cast<int>(now() + 3));
    step->setHardLimitEndTime(static_cast<int>(now() + 5));
    ASSERT_EQ(daemon_->WallClockSoftQueue.enqueue(step), 1);
    ASSERT_EQ(daemon_->WallClockHardQueue.enqueue(step), 1);
    clock_.advance(3000);
    EXPECT_TRUE(logged("Step h.6.0 has reached soft wallclock limit"));
    EXPECT_TRUE(logged("WallClockSoftQueue::process: Step h.6.0 removed from the queue"));
    EXPECT_FALSE(logged("exceeded the hard wallclock limit"));
    clock_.advance(2000);
    EXPECT_TRUE(logged("Step h.6.0 exceeded the hard wallclock limit"));
    EXPECT_FALSE(daemon_->WallClockHardQueue.is_queued(step));
    EXPECT_FALSE(cycleRequested());
}

// A completed job's steps are terminated after the remove-completed interval; a step already gone from the
// step tree is passed over and the others are still terminated.
TEST_P(TimedQueueTest, InactiveJobTerminatesItsStepsWhenDue) {
    cmJob* job = newJob();
    job->setId("h", 7);
    cmStep* gone = newStep("", Step::COMPLETED);
    cmStep* known = newStep("", Step::COMPLETED);
    known->number_ = 1;
    job->stepList().addStep(gone);
    job->stepList().addStep(known);
    job->stepList().adoptAll();
    ASSERT_NE(gone->id(), known->id());
    daemon_->global_steppath.enqueue(known, known);
    ASSERT_EQ(daemon_->InactiveQueue.enqueue(job), 1);
    EXPECT_EQ(job->inactiveUntil(), now() + 10);

    clock_.advance(9999);
    EXPECT_TRUE(daemon_->InactiveQueue.is_queued(job));
    clock_.advance(1);
    EXPECT_FALSE(daemon_->InactiveQueue.is_queued(job));
    EXPECT_TRUE(logged("Terminating job " + std::string(job->id().c_str())));
    EXPECT_TRUE(logged("Step " + std::string(gone->id().c_str()) +
                       " was not terminated because it was not found in steppath queue."));
    EXPECT_EQ(known->state(), Step::TERMINATED);
    EXPECT_EQ(gone->state(), Step::COMPLETED);
    daemon_->global_steppath.dequeue(known);
}

// A remove-completed interval of 0 removes a job at the next look instead of ending the daemon, and the
// queue keeps working.
TEST_P(TimedQueueTest, InactiveIntervalOfZeroProcessesAtOnce) {
    daemon_->InactiveQueue.setDelay(0);
    cmJob* first = newJob();
    first->setId("h", 8);
    cmJob* second = newJob();
    second->setId("h", 9);
    ASSERT_EQ(daemon_->InactiveQueue.enqueue(first), 1);
    ASSERT_EQ(daemon_->InactiveQueue.enqueue(second), 1);
    clock_.advance(0);
    EXPECT_EQ(daemon_->InactiveQueue.count(), 0);
    EXPECT_EQ(countLogged("Terminating job h.8"), 1);
    EXPECT_EQ(countLogged("Terminating job h.9"), 1);
}

INSTANTIATE_TEST_SUITE_P(MaxCycleDelay, TimedQueueTest, ::testing::Values(0, 60),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "MaxCycleDelay" + std::to_string(info.param);
                         });

}  // namespace
