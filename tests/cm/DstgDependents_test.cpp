// Data-staging dependents on the fake clock: what the end of a staging or application step does to the
// other steps of its job through the collection's ended-step handler (with the step locks in id order
// whatever the caller holds), and the application's earliest start behind a running inbound step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/ServedMachines.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmJob.h"
#include "job/StepVars.h"

namespace {

class DstgDependentsTest : public ServedMachinesFixture {
public:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        startServed(1);
        job_ = new cmJob;
        job_->get_ref("test");
        job_->setId((prefix_ + "job").c_str(), 1);
        // Counted active as arrival counts it, one more than its steps, so that no end here retires it.
        job_->job_new();
    }
    void TearDown() override {
        for (cmStep* s : steps_) s->setCmjob(nullptr);
        job_->rel_ref("test");
        stopServed([](cmMachine*) {});
    }

    // A step of the job: number n ("<job>.<n>"), staging flags, dependency text and state.
    cmStep* add(int n, int flags, const char* dependency, int state) {
        cmStep* s = filer_->make((prefix_ + "job." + std::to_string(n)).c_str(), schedd_);
        s->number_ = n;
        s->stepVars()->flags_ |= flags;
        s->stepVars()->dstg_dependency_ = dependency;
        s->stepVars()->wallClockLimit().hard_ = 600;
        s->stepVars()->wallClockLimit().soft_ = 600;
        job_->stepList().addStep(s);
        s->setCmjob(job_);
        job_->job_new();
        filer_->file(s);
        if (state != Step::IDLE) move(s, state);
        steps_.push_back(s);
        return s;
    }
    // The step's state changed through the queues; a running step runs on the machine.
    void move(cmStep* s, int state) {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        s->lock().p();
        cm::dequeue_step(s);
        if (state == Step::RUNNING && s->machines().count() == 0) {
            auto* node = new Node;
            node->machines().insert_last(machines_[0]);
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes().insert_last(node, nc);
            Step::machine_cursor_t mc = nullptr;
            s->machines().insert_last(machines_[0], mc);
        }
        s->state(state);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    static std::string dependency(cmStep* s) { return s->stepVars()->dstg_dependency_.c_str(); }

    // How the caller of the handler holds the ended step's lock.
    enum class Hold { kRecorded, kUnrecorded, kGap };
    // The handler as its callers run it: "Update Queues", the collection, the step's lock as hold says.
    void ended(cmStep* s, Hold hold) {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
        if (hold == Hold::kUnrecorded) {
            collection.lock().p();
            s->lock().p();
            collection.postTerminateSuccessEventHandler(s, collection.terminateSuccessEventHandler(s));
            s->lock().v();
            collection.lock().v();
        } else {
            s->lock().p();
            {
                step_lock_order::Held held(s);
                if (hold == Hold::kRecorded) {
                    s->lock().v();
                    collection.lock().p();
                    s->lock().p();
                    collection.postTerminateSuccessEventHandler(s, collection.terminateSuccessEventHandler(s));
                    collection.lock().v();
                } else {
                    // As endStep: the step's lock given up while the collection is taken.
                    step_lock_order::Gap gap;
                    collection.lock().p();
                    StartingCMStepContainer* waiting = collection.terminateSuccessEventHandler(s);
                    collection.lock().v();
                    (void)waiting;
                }
            }
            s->lock().v();
        }
        daemon_->unlockQueues("test");
    }

    cmJob* job_ = nullptr;
    std::vector<cmStep*> steps_;
};

struct HoldCase {
    const char* name;
    int hold;
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class DstgHoldTest : public DstgDependentsTest, public ::testing::WithParamInterface<HoldCase> {};

// The outbound step "<job>.10" orders before the application "<job>.2" by id, so the handler must give
// the application's lock up and take both in order; the lock checker aborts on any other order.
TEST_P(DstgHoldTest, AnEndedApplicationStepFreesItsOutboundStepWithBothLocksInIdOrder) {
    add(0, StepVars::kDstgInbound, "", Step::COMPLETED);
    cmStep* app = add(2, StepVars::kDstgDependent, "", Step::IDLE);
    const std::string appId = app->id().c_str();
    cmStep* out = add(10, StepVars::kDstgOutbound, appId.c_str(), Step::IDLE);
    move(app, Step::COMPLETED);
    ASSERT_LT(strcmp(out->id().c_str(), app->id().c_str()), 0);
    out->lock().pr();
    EXPECT_EQ(out->state(), Step::NOTQUEUED);
    out->lock().v();
    ended(app, static_cast<Hold>(GetParam().hold));
    EXPECT_EQ(dependency(out), "");
    // Off the not-queued queues and queued as idle.
    out->lock().pr();
    EXPECT_EQ(out->state(), Step::IDLE);
    EXPECT_NE(out->marks() & cmStep::kMarkQueued, 0);
    out->lock().v();
    // Every lock the handler took is given back.
    EXPECT_FALSE(out->lock().held_by_me());
    EXPECT_FALSE(app->lock().held_by_me());
}

INSTANTIATE_TEST_SUITE_P(Holds, DstgHoldTest,
                         ::testing::Values(HoldCase{"Recorded", 0}, HoldCase{"Unrecorded", 1}, HoldCase{"InAGap", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// An inbound step's end: completed, its dependency is dropped wherever its whole id stands; a step that
// names only a longer id ("<job>.1" is a prefix of "<job>.10") keeps its text; preempted is no end.
TEST_F(DstgDependentsTest, AnInboundStepsEndMatchesWholeIdsAndPreemptedIsNoEnd) {
    cmStep* in = add(1, StepVars::kDstgInbound, "", Step::PREEMPTED);
    const std::string inId = in->id().c_str();
    const std::string longer = inId + "0";
    cmStep* app = add(2, StepVars::kDstgDependent, inId.c_str(), Step::IDLE);
    cmStep* other = add(3, StepVars::kDstgDependent, longer.c_str(), Step::IDLE);

    app->lock().pr();
    const int waiting = app->state();
    app->lock().v();
    ended(in, Hold::kRecorded);
    EXPECT_EQ(dependency(app), inId);
    app->lock().pr();
    EXPECT_EQ(app->state(), waiting);
    app->lock().v();

    move(in, Step::COMPLETED);
    ended(in, Hold::kGap);
    EXPECT_EQ(dependency(app), "");
    EXPECT_EQ(dependency(other), longer);
}

// An inbound step that ended without completing takes along the steps that depend on it, and only those.
TEST_F(DstgDependentsTest, AnInboundStepRemovedTakesItsDependentsAlong) {
    cmStep* in = add(1, StepVars::kDstgInbound, "", Step::IDLE);
    const std::string inId = in->id().c_str();
    const std::string longer = inId + "0";
    cmStep* app = add(2, StepVars::kDstgDependent, inId.c_str(), Step::IDLE);
    cmStep* other = add(3, StepVars::kDstgDependent, longer.c_str(), Step::IDLE);
    move(in, Step::REMOVED);
    ended(in, Hold::kUnrecorded);
    app->lock().pr();
    EXPECT_EQ(app->state(), Step::REMOVE_PENDING);
    app->lock().v();
    other->lock().pr();
    EXPECT_NE(other->state(), Step::REMOVE_PENDING);
    other->lock().v();
}

// Behind a running inbound step without a window the application starts at the inbound step's
// dispatch end, which stays put from cycle to cycle.
TEST_F(DstgDependentsTest, TheApplicationWaitsForTheRunningInboundStepsDispatchEnd) {
    cmStep* in = add(0, StepVars::kDstgInbound, "", Step::RUNNING);
    cmStep* app = add(1, StepVars::kDstgDependent, "", Step::IDLE);
    const int64_t now = Clock::get().now();
    in->lock().p();
    ASSERT_EQ(in->state(), Step::RUNNING);
    ASSERT_EQ(DstgSchedHelper::getDstgInStep(app), in);
    // Dispatched 100 s ago with its 600 s limit.
    in->dispatched(now - 100);
    in->setExpectedEndTime(static_cast<int>(now + 500));
    in->lock().v();
    const int64_t end = int64_t(in->expectedEndTime()) + in->topDogFudge() + 5;
    DstgSchedHelper& h = DstgSchedHelper::theInstance();
    EXPECT_EQ(h.getEarliestStartTime(app), end);
    clock_.advance(60 * 1000);
    EXPECT_EQ(h.getEarliestStartTime(app), end);
    // Past its end it is at once.
    clock_.advance(600 * 1000);
    EXPECT_EQ(h.getEarliestStartTime(app), int64_t(Clock::get().now()));
}

// The machine a named step runs on becomes a job attribute that later steps' dependencies read; a step
// that never runs because of its dependency leaves it empty.
TEST_F(DstgDependentsTest, RunningAndNotRunStepsGiveTheJobTheirMachineAttribute) {
    auto attribute = [&](const char* name) {
        Element* e = job_->fetch(name);
        string text;
        if (e) e->to_string(text);
        const bool found = e && e->sub_type() == OX_STRING;
        if (e) e->deallocate();
        return found ? std::string(text.c_str()) : std::string("<none>");
    };
    cmStep* first = filer_->make((prefix_ + "job.1").c_str(), schedd_);
    first->number_ = 1;
    first->name_ = "first";
    job_->stepList().addStep(first);
    first->setCmjob(job_);
    job_->job_new();
    filer_->file(first);
    steps_.push_back(first);
    move(first, Step::RUNNING);
    EXPECT_EQ(attribute("machine.first"), machines_[0]->name().c_str());

    cmStep* second = filer_->make((prefix_ + "job.2").c_str(), schedd_);
    second->number_ = 2;
    second->name_ = "second";
    second->setStepFlag(Step::kFlagHasDependency, true);
    second->dependency_ = "(1 == 0)";
    second->dependency_count_ = 1;
    job_->stepList().addStep(second);
    second->setCmjob(job_);
    job_->job_new();
    filer_->file(second);
    steps_.push_back(second);
    EXPECT_EQ(second->state(), Step::NOTRUN);
    EXPECT_EQ(attribute("machine.second"), "");
}

}  // namespace
