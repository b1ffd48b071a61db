// The timed step and job queues on the fake clock: due times, what each queue does with a due element,
// and the cycle requests.
#include "cm/queues/cmTimedQueues.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/StepFiling.h"
#include "cm/orders/StepOrders.h"
#include "cm/records/ClassRec.h"
#include "config/OxConfig.h"

namespace {

// Drives the daemon's timed queues from a fake clock. A case files or builds a step or job, puts
// it into a queue, advances the clock in milliseconds to just before the due time and then onto
// it, and checks state, queue membership, log lines and the cycle request. The negotiation event
// is the shared signal by which a queue asks for a cycle; it is cleared at setup, and the cases
// only read it. Steps filed through filer_ are known to the daemon, while those from newStep() are
// bare objects kept alive by the fixture's own references.
class TimedQueueTest : public CmFixture, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        // The settings are in place before the daemon starts. The due times checked below follow
        // from them: 20 seconds for a rejection, 10 for a completed job, 30 for an assigned step.
        config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", std::to_string(GetParam()));
        config_.set("NEGOTIATOR_REJECT_DEFER", "20");
        config_.set("NEGOTIATOR_REMOVE_COMPLETED", "10");
        config_.set("NEGOTIATOR_PARALLEL_HOLD", "30");
        startDaemon();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine("timed-schedd.test"));
        filer_ = std::make_unique<StepFiler>(*daemon_);
        // A request posted while the daemon started would satisfy cycleRequested() without any
        // queue having acted.
        clearCycleRequest();
    }
    void TearDown() override {
        // The filer goes before the test's references are dropped. Steps made through it are not
        // in steps_, so they get no rel_ref() here.
        filer_.reset();
        for (cmStep* s : steps_) s->rel_ref("test");
        for (cmJob* j : jobs_) j->rel_ref("test");
        if (schedd_) schedd_->rel_ref("test");
    }
    // One move through the queues: out of the queues of its state, a new state, back in.
    void moveTo(cmStep* s, int state) {
        // Locks are taken in the order configuration, queues, step, and given back in reverse.
        ConfigReadLock config;
        daemon_->lockQueues("test");
        s->lock().p();
        // The state must change between the two calls: changed earlier, the step would be looked
        // for in the queues of its new state and stay behind in the old ones.
        cm::dequeue_step(s);
        s->state(state);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    // Reads the mark on the step, not the membership of a queue, so the cases check the class's
    // queues as well.
    bool queued(cmStep* s) { return (s->marks() & cmStep::kMarkQueued) != 0; }
    // Sets the state directly and files the step nowhere. The reference taken here is the one
    // TearDown() gives back through steps_.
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
    // Copies the flag under the event's lock and leaves it set, so asking twice gives the same
    // answer.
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

    cmMachine* schedd_ = nullptr;
    std::unique_ptr<StepFiler> filer_;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
};

// A deferred step is released at its start date into the queues of an idle step, and a cycle is asked for
// whatever the maximum cycle delay.
TEST_P(TimedQueueTest, DeferredStepIsReleasedAtItsStartDate) {
    cmStep* step = filer_->fileDeferred("h.1.0", schedd_);
    ASSERT_EQ(step->state(), Step::DEFERRED);
    ASSERT_TRUE(daemon_->queues().DeferredQueue.is_queued(step));
    EXPECT_EQ(step->deferredDueTime(), now() + 3600);

    // 3599000 ms leaves one second of the hour. The next 1000 ms reach the start date exactly, and
    // that is already enough for the release.
    clock_.advance(3599000);
    EXPECT_TRUE(daemon_->queues().DeferredQueue.is_queued(step));
    EXPECT_FALSE(cycleRequested());
    clock_.advance(1000);
    EXPECT_FALSE(daemon_->queues().DeferredQueue.is_queued(step));
    EXPECT_EQ(step->state(), Step::IDLE);
    EXPECT_TRUE(queued(step));
    EXPECT_TRUE(step->classRec()->class_queue.contains(step));
    EXPECT_FALSE(step->userClassRec()->notqueued_queue.contains(step));
    EXPECT_TRUE(logged("Released step h.1.0"));
    EXPECT_TRUE(cycleRequested());
    EXPECT_EQ(countLogged("DeferredQueue:process requests NEGOTIATOR CYCLE"), 1);
}

// Released while its user is at the queued limit, a deferred step waits as Not Queued.
TEST_P(TimedQueueTest, DeferredStepOfAUserAtItsLimitEndsNotQueued) {
    cmStep* first = filer_->fileIdle("h.10.0", schedd_);
    ASSERT_TRUE(queued(first));
    // Lowered only after the first step is queued: that step uses up the limit, 1 of 1, so the
    // deferred one finds no place when it is released.
    first->userRec()->max_steps_queued = 1;
    cmStep* step = filer_->fileDeferred("h.11.0", schedd_);
    clock_.advance(3600000);
    EXPECT_EQ(step->state(), Step::NOTQUEUED);
    EXPECT_TRUE(step->classRec()->class_notqueued_queue.contains(step));
    EXPECT_FALSE(step->classRec()->class_queue.contains(step));
}

// A rejection ends after the reject-defer interval; only an idle step gets a new arrival time, its class a
// rescan mark and the daemon a cycle request.
TEST_P(TimedQueueTest, RejectionEndsAfterTheDeferInterval) {
    cmStep* idle = filer_->fileIdle("h.2.0", schedd_);
    cmStep* held = filer_->fileHeld("h.3.0", schedd_);
    ClassRec& small = *idle->classRec();
    // Filing the step may have left the mark set; cleared here, it can only come back through what
    // follows.
    small.flags &= ~unsigned(ClassRec::kRescan);
    for (cmStep* s : {idle, held}) {
        auto* rec = new RejectedStepMach(s, nullptr);
        // The record is put into the step's list by hand, so the reference is taken under the
        // list's tag. The test drops none itself and later expects the list to be empty.
        rec->get_ref("cmStep rejected machines");
        s->rejectedMachines().insert_last(rec);
        ASSERT_EQ(daemon_->queues().RejectQueue.enqueue(rec), 1);
        EXPECT_EQ(rec->timestamp, now() + 20);
    }
    // A marker value: a new arrival time shows as greater than 1.0, an untouched one as still
    // equal.
    idle->setArrivalTime(1.0);
    held->setArrivalTime(1.0);

    clock_.advance(19000);
    EXPECT_EQ(daemon_->queues().RejectQueue.count(), 2);
    clock_.advance(1000);
    EXPECT_EQ(daemon_->queues().RejectQueue.count(), 0);
    EXPECT_EQ(idle->rejectedMachines().count(), 0);
    EXPECT_EQ(held->rejectedMachines().count(), 0);
    EXPECT_GT(idle->arrivalTime(), 1.0);
    EXPECT_EQ(held->arrivalTime(), 1.0);
    EXPECT_TRUE(small.needsRescan());
    // Two records come due together but one request is logged, the idle step's.
    EXPECT_EQ(countLogged("RejectQueue::process requests NEGOTIATOR CYCLE"), 1);
    EXPECT_TRUE(cycleRequested());
}

// With the held step alone, the empty queue proves that the record was processed, so the absent
// request is not merely a queue that never ran.
TEST_P(TimedQueueTest, RejectionOfAStepNotIdleRequestsNoCycle) {
    cmStep* held = filer_->fileHeld("h.4.0", schedd_);
    auto* rec = new RejectedStepMach(held, nullptr);
    rec->get_ref("cmStep rejected machines");
    held->rejectedMachines().insert_last(rec);
    ASSERT_EQ(daemon_->queues().RejectQueue.enqueue(rec), 1);
    clock_.advance(20000);
    EXPECT_EQ(daemon_->queues().RejectQueue.count(), 0);
    EXPECT_FALSE(cycleRequested());
}

TEST_P(TimedQueueTest, AssignedStepGivesItsMachinesBackAfterTheHoldInterval) {
    cmStep* step = filer_->fileIdle("h.5.0", schedd_);
    ASSERT_EQ(daemon_->queues().AssignedQueue.enqueue(step), 1);
    // The stamp holds the due time, 30 seconds ahead, not the moment of the assignment.
    EXPECT_EQ(step->assignedStamp().tv_sec, now() + 30);
    clock_.advance(29000);
    EXPECT_TRUE(daemon_->queues().AssignedQueue.is_queued(step));
    clock_.advance(1000);
    EXPECT_FALSE(daemon_->queues().AssignedQueue.is_queued(step));
    EXPECT_TRUE(logged("Released processors held by step h.5.0"));
    EXPECT_EQ(step->state(), Step::IDLE);
    EXPECT_TRUE(step->classRec()->class_queue.contains(step));
    EXPECT_TRUE(cycleRequested());
}

TEST_P(TimedQueueTest, WallClockQueuesActAtTheLimits) {
    cmStep* step = newStep("h.6.0", Step::RUNNING);
    auto* machine = static_cast<cmMachine*>(Machine::get_machine("timed-startd.test"));
    // Takes the place of the machine's startd queue and keeps the orders in the sequence they
    // arrive, for the checks at the end.
    auto* startd = new RecordingQueue(machine);
    machine->setQueue(kStartdQueue, startd);
    step->setFirstMachine(machine);
    // Both limits are absolute clock seconds, not durations. The advance of 3000 ms reaches only
    // the soft one; the further 2000 ms reach the hard one at 5 seconds.
    step->setSoftLimitEndTime(static_cast<int>(now() + 3));
    step->setHardLimitEndTime(static_cast<int>(now() + 5));
    ASSERT_EQ(daemon_->queues().WallClockSoftQueue.enqueue(step), 1);
    ASSERT_EQ(daemon_->queues().WallClockHardQueue.enqueue(step), 1);
    clock_.advance(3000);
    EXPECT_TRUE(logged("Step h.6.0 has reached soft wallclock limit"));
    EXPECT_TRUE(logged("WallClockSoftQueue::process: Step h.6.0 removed from the queue"));
    EXPECT_FALSE(logged("exceeded the hard wallclock limit"));
    clock_.advance(2000);
    EXPECT_TRUE(logged("Step h.6.0 exceeded the hard wallclock limit"));
    EXPECT_FALSE(daemon_->queues().WallClockHardQueue.is_queued(step));
    EXPECT_FALSE(cycleRequested());
    // The startd of the step's first machine is told of each limit: soft (3), then hard (2).
    ASSERT_EQ(startd->codes(), (std::vector<int>{90, 90}));
    // The casts and the indexes 0 and 1 rest on the ASSERT before them: exactly two orders, both
    // of code 90.
    EXPECT_EQ(static_cast<StepLimitOutboundTransaction*>(startd->orders[0])->limitType(), 3);
    EXPECT_EQ(static_cast<StepLimitOutboundTransaction*>(startd->orders[1])->limitType(), 2);
    EXPECT_EQ(static_cast<StepLimitOutboundTransaction*>(startd->orders[1])->stepId(), "h.6.0");
    EXPECT_TRUE(
        logged("WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step h.6.0 to Startd on "
               "machine timed-startd.test"));
    // The step lives on until TearDown(), so it is detached from the machine before the machine's
    // reference is given back.
    step->setFirstMachine(nullptr);
    machine->setQueue(kStartdQueue, nullptr);
    machine->rel_ref("test");
}

// A completed job's steps are terminated after the remove-completed interval; a step already gone from the
// step tree is passed over and the others are still terminated.
TEST_P(TimedQueueTest, InactiveJobTerminatesItsStepsWhenDue) {
    cmJob* job = newJob();
    job->setId("h", 7);
    cmStep* gone = newStep("", Step::COMPLETED);
    cmStep* known = filer_->make("", schedd_);
    known->number_ = 1;
    // The unknown step is added ahead of the known one, so the known one's termination shows that
    // the pass goes on after a miss.
    job->stepList().addStep(gone);
    job->stepList().addStep(known);
    job->stepList().adoptAll();
    // Equal ids would make the two steps indistinguishable in the lookup and in the log line
    // checked below.
    ASSERT_NE(gone->id(), known->id());
    filer_->file(known);
    // This step was filed and sits in queues, so its state changes through moveTo(); the other was
    // never filed and could be created as completed.
    moveTo(known, Step::COMPLETED);
    ASSERT_EQ(daemon_->queues().InactiveQueue.enqueue(job), 1);
    EXPECT_EQ(job->inactiveUntil(), now() + 10);

    // One millisecond short of the 10 seconds the job is still queued.
    clock_.advance(9999);
    EXPECT_TRUE(daemon_->queues().InactiveQueue.is_queued(job));
    clock_.advance(1);
    EXPECT_FALSE(daemon_->queues().InactiveQueue.is_queued(job));
    EXPECT_TRUE(logged("Terminating job " + std::string(job->id().c_str())));
    EXPECT_TRUE(logged("Step " + std::string(gone->id().c_str()) +
                       " was not terminated because it was not found in steppath queue."));
    EXPECT_EQ(known->state(), Step::TERMINATED);
    EXPECT_EQ(gone->state(), Step::COMPLETED);
}

// A remove-completed interval of 0 removes a job at the next look instead of ending the daemon, and the
// queue keeps working.
TEST_P(TimedQueueTest, InactiveIntervalOfZeroProcessesAtOnce) {
    // Replaces the configured 10 seconds for this case, so a job is due at the moment it is
    // enqueued.
    daemon_->queues().InactiveQueue.setDelay(0);
    cmJob* first = newJob();
    first->setId("h", 8);
    cmJob* second = newJob();
    second->setId("h", 9);
    ASSERT_EQ(daemon_->queues().InactiveQueue.enqueue(first), 1);
    ASSERT_EQ(daemon_->queues().InactiveQueue.enqueue(second), 1);
    // No time passes; the call only gives the queues their chance to look.
    clock_.advance(0);
    EXPECT_EQ(daemon_->queues().InactiveQueue.count(), 0);
    // Exactly one line for each job: both are handled, and neither is handled twice.
    EXPECT_EQ(countLogged("Terminating job h.8"), 1);
    EXPECT_EQ(countLogged("Terminating job h.9"), 1);
}

INSTANTIATE_TEST_SUITE_P(MaxCycleDelay, TimedQueueTest, ::testing::Values(0, 60),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Gives the suffixes MaxCycleDelay0 and MaxCycleDelay60. Googletest
                             // wants them unique and made of letters, digits and underscores only.
                             return "MaxCycleDelay" + std::to_string(info.param);
                         });

}  // namespace
