// Whole backfill cycles on the fake clock: a step that needs its machines alone reserves its start where the
// steps before it end, a coscheduled set starts together, and a start raises its machines' load.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cm/ScheddTestUtil.h"
#include "cm/ServedMachines.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/DebugFlags.h"
#include "log/Printer.h"

namespace {

class BackfillStartsTest : public ServedMachinesFixture {
  public:
    // The machines served (the second with no starter).
    int served_ = 2;
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", "1");
        startServed(served_);
        serve(machines_[1], 0);
        // The start orders stay with the test: a queue thread must not drop a started step after the
        // daemon has gone.
        schedd_->setQueue(kScheddQueue, new RecordingQueue(schedd_));
    }
    void TearDown() override {
        {
            ConfigReadLock config;
            filer_.reset();
        }
        stopServed([](cmMachine* m) { m->setMachineGroup(nullptr); });
    }
    void cycle() {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }
    // An idle step of one node (machines machines of tasks tasks each), running limit seconds, with the
    // node usage given; filed unless asked not to.
    cmStep* idle(const std::string& id, int nodeUsage, int limit = 600, bool file = true, int machines = 1,
                 int tasks = 1) {
        ConfigReadLock config;
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = limit;
        s->stepVars()->node_usage_ = nodeUsage;
        StepFiler::addNode(s, machines, tasks);
        return file ? filer_->file(s) : s;
    }
};

// The machine runs a step until now + 100; a step that asks for its nodes not shared reserves its start
// there (the plan frees the machine, and counts it idle, where the running step ends).
struct UsageCase {
    const char* name;
    int nodeUsage;
};
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}
class ReservedStartsByUsageTest : public BackfillStartsTest,
                                  public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ReservedStartsByUsageTest, AStepBehindARunningOneReservesItsStartWhereThatOneEnds) {
    cmStep* running;
    {
        ConfigReadLock config;
        running = filer_->fileOn((prefix_ + "running").c_str(), schedd_, machines_[0], Step::RUNNING);
    }
    running->setExpectedEndTime(static_cast<int>(clock_.now()) + 100);
    cmStep* s = idle("waits", GetParam().nodeUsage);
    cycle();
    EXPECT_FALSE(logged("NO SOLUTION :-(")) << capture_.sink().all();
    const std::string reserved = "BF PR: TopDog = " + std::string(s->id().c_str()) +
                                 ", now = " + std::to_string(clock_.now()) + ", future = ";
    EXPECT_TRUE(logged(reserved)) << capture_.sink().all();
    EXPECT_EQ(s->state(), Step::IDLE);
}

INSTANTIATE_TEST_SUITE_P(Usages, ReservedStartsByUsageTest,
                         ::testing::Values(UsageCase{"NotShared", 3}, UsageCase{"SliceNotShared", 4}),
                         [](const ::testing::TestParamInfo<UsageCase>& info) {
                             return std::string(info.param.name);
                         });

// A start raises its machine's load-average estimate by its tasks (the configured increment each), so the
// server list orders the machine by the load it is about to carry.
TEST_F(BackfillStartsTest, AStartRaisesItsMachinesLoad) {
    cmMachine* m = machines_[0];
    const float before = m->loadAvgEstimate;
    const int adjustments = m->loadAvgAdjustments;
    cmStep* s = idle("loads", 2);
    cycle();
    ASSERT_EQ(s->state(), Step::PENDING) << capture_.sink().all();
    EXPECT_EQ(m->loadAvgAdjustments, adjustments + 1);
    // The raise starts from the reported load, or from the estimate while earlier raises are still counted
    // (machine records outlive a daemon, so a repeat in one process finds them).
    const double base = adjustments <= 0 ? m->get_load_average() : double(before);
    EXPECT_FLOAT_EQ(m->loadAvgEstimate, float(base + 0.5));
    EXPECT_NE(before, m->loadAvgEstimate);
    EXPECT_TRUE(m->hasStatus(cmMachine::kOnServerpath));
}

// A job of two coscheduled steps on two machines of one starter each: the first met is the set's primary
// step and both start in the cycle that places them, each on a machine of its own; the other is passed
// over as a partner.
TEST_F(BackfillStartsTest, ACoscheduledSetStartsTogether) {
    serve(machines_[0], 1);
    serve(machines_[1], 1);
    auto* job = new cmJob;
    job->get_ref("test");
    job->setId("set.example", 1);
    std::vector<cmStep*> members;
    for (int k = 0; k < 2; ++k) {
        cmStep* s = idle("c" + std::to_string(k), 2, 600, false);
        s->stepVars()->flags_ |= StepVars::kCoschedule;
        s->number_ = k;
        job->stepList().addStep(s);
        s->setCmjob(job);
        members.push_back(filer_->file(s));
    }
    cycle();
    for (cmStep* s : members)
        EXPECT_EQ(s->state(), Step::PENDING) << s->id().c_str() << capture_.sink().all();
    ASSERT_EQ(members[0]->runMachineCount(), 1);
    ASSERT_EQ(members[1]->runMachineCount(), 1);
    EXPECT_NE(members[0]->runMachines()[0], members[1]->runMachines()[0]);
    EXPECT_EQ(countLogged("BF PR: do_dispatching considering " + std::string(members[1]->id().c_str())), 0);
    {
        ConfigReadLock config;
        for (cmStep* s : members) s->setCmjob(nullptr);
    }
    job->rel_ref("test");
}

// A member that is not in the queue keeps the set from being dispatched, with the reason in the primary
// step's query text.
TEST_F(BackfillStartsTest, ASetWithAMemberElsewhereIsNotDispatched) {
    auto* job = new cmJob;
    job->get_ref("test");
    job->setId("apart.example", 1);
    cmStep* queued = idle("queued", 2, 600, false);
    cmStep* held = idle("held", 2, 600, false);
    int number = 0;
    for (cmStep* s : {queued, held}) {
        s->stepVars()->flags_ |= StepVars::kCoschedule;
        s->number_ = number++;
        job->stepList().addStep(s);
        s->setCmjob(job);
    }
    held->setStepFlag(Step::kFlagUserHold, true);
    filer_->file(queued);
    filer_->file(held);
    cycle();
    EXPECT_EQ(queued->state(), Step::IDLE);
    string text;
    queued->getMessages(text);
    EXPECT_NE(std::string(text.c_str())
                  .find("Step " + std::string(queued->id().c_str()) +
                        " cannot be scheduled because coschedule step " + std::string(held->id().c_str()) +
                        "(state "),
              std::string::npos)
        << text.c_str();
    {
        ConfigReadLock config;
        for (cmStep* s : {queued, held}) s->setCmjob(nullptr);
    }
    job->rel_ref("test");
}

// An application step's staging window is tried on what the machines are now: a step whose qualification
// was never built gets it built and its window placed at the window's start.
TEST_F(BackfillStartsTest, AStagingWindowIsPlannedOnACurrentQualification) {
    auto* hard = dynamic_cast<Hard*>(daemon_->scheduler());
    ASSERT_NE(hard, nullptr);
    cmStep* app = idle("app", 2);
    ConfigReadLock config;
    ASSERT_FALSE(hard->qualificationCurrent(app));
    daemon_->machines().serverpath.lock().p();
    daemon_->lockQueues("test");
    time_t now = clock_.now();
    int freeInitiators = 0, freeDstg = 0, domains = 0;
    hard->initializeResources(now, freeInitiators, freeDstg, domains, false, nullptr);
    DstgSchedHelper& helper = DstgSchedHelper::theInstance();
    auto* window = new SchedWindow(app, now + 100);
    ASSERT_EQ(helper.insertSchedWindowInList(window, app), 1);
    auto* allocation = new SchedWindowAllocation(window);
    app->lock().pr_promote();
    const int fits = allocation->computeNewStartTime();
    app->lock().v();
    EXPECT_EQ(fits, 1) << capture_.sink().all();
    EXPECT_TRUE(hard->qualificationCurrent(app));
    EXPECT_GE(allocation->virtualSpace, 1);
    EXPECT_NE(window->accumulator(), nullptr);
    delete allocation;
    helper.removeSchedWindowForStep(app);
    daemon_->deleteClusterAvailabilityVSpace();
    daemon_->unlockQueues("test");
    daemon_->machines().serverpath.lock().v();
}

}  // namespace

namespace {

std::string messages(cmStep* s) {
    string out;
    s->getMessages(out);
    return out.c_str();
}

std::string without(std::string text, const std::string& id) {
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at))
        text.replace(at, id.size(), "<id>");
    return text;
}

// Behind a top dog, steps alike in what placement reads are refused at V0 with the reasons of the first of
// them, each under its own id (unoptimised builds also walk again on each reuse and stop on a difference);
// a start between two of them makes the later one be walked again. The walk's debug lines are off, as a
// walk that writes them is always made in full. Steps are taken in the order of their ids here.
// The debug lines off while the test runs.
class QuietStartsTest : public BackfillStartsTest {
  public:
    void SetUp() override {
        BackfillStartsTest::SetUp();
        Printer::defPrinter()->set_debug_flags(D_ALWAYS);
    }
    void TearDown() override {
        Printer::defPrinter()->set_debug_flags(kLogFlags);
        BackfillStartsTest::TearDown();
    }
};

class StepsAlikeTest : public QuietStartsTest {
  public:
    void SetUp() override {
        QuietStartsTest::SetUp();
        {
            ConfigReadLock config;
            running_ = filer_->fileOn((prefix_ + "running").c_str(), schedd_, machines_[0], Step::RUNNING);
        }
        running_->setExpectedEndTime(static_cast<int>(clock_.now()) + 100);
        hard_ = static_cast<Hard*>(daemon_->scheduler());
    }
    cmStep* running_ = nullptr;
    Hard* hard_ = nullptr;
};

TEST_F(StepsAlikeTest, StepsAlikeAreRefusedOnceUntilAStart) {
    idle("a-top", 3);
    std::vector<cmStep*> alike;
    for (const char* id : {"b-alike", "c-alike", "d-alike"}) alike.push_back(idle(id, 3));
    const uint64_t before = hard_->v0RefusalsReused();
    cycle();
    EXPECT_EQ(hard_->v0RefusalsReused(), before + 2);
    const std::string first = without(messages(alike[0]), alike[0]->id().c_str());
    EXPECT_NE(first.find("Not enough resources to start now.\n"), std::string::npos) << first;
    for (cmStep* s : alike) {
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_EQ(without(messages(s), s->id().c_str()), first);
    }
}

TEST_F(StepsAlikeTest, AStartBetweenStepsAlikeHasTheLaterOneWalkedAgain) {
    idle("a-top", 3);
    cmStep* a = idle("b-alike", 3);
    // Ends before the top dog's start, so it backfills beside the running step.
    cmStep* shared = idle("c-shared", 2, 50);
    cmStep* b = idle("d-alike", 3);
    const uint64_t before = hard_->v0RefusalsReused();
    cycle();
    ASSERT_EQ(shared->state(), Step::PENDING) << capture_.sink().all();
    EXPECT_EQ(hard_->v0RefusalsReused(), before);
    EXPECT_EQ(a->state(), Step::IDLE);
    EXPECT_EQ(b->state(), Step::IDLE);
}

// Steps of one node shared with others: a start changes the books of its machine only, so the later step
// alike is judged again on that machine alone. Its reasons tell the new numbers there and one machine
// fewer available (unoptimised builds also walk it in full and stop on a difference).
class StepsAlikeByMachineTest : public StepsAlikeTest {
  public:
    void SetUp() override {
        served_ = 4;
        StepsAlikeTest::SetUp();
    }
};

TEST_F(StepsAlikeByMachineTest, AStartBetweenStepsAlikeIsJudgedAgainOnItsMachine) {
    // One task fewer free on a machine, then the cycle's one top dog, so later refusals try none.
    cmStep* fill = idle("a-fill", 2, 50, true, 1, 1);
    idle("b-top", 3, 600, true, 3, 1);
    cmStep* a = idle("c-alike", 2, 50, true, 3, 4);
    cmStep* small = idle("d-small", 2, 50, true, 1, 2);
    cmStep* b = idle("e-alike", 2, 50, true, 3, 4);
    const uint64_t reused = hard_->v0RefusalsReused();
    const uint64_t rejudged = hard_->v0RefusalsRejudged();
    cycle();
    ASSERT_EQ(fill->state(), Step::PENDING) << capture_.sink().all();
    ASSERT_EQ(small->state(), Step::PENDING) << capture_.sink().all();
    EXPECT_EQ(a->state(), Step::IDLE);
    EXPECT_EQ(b->state(), Step::IDLE);
    EXPECT_EQ(hard_->v0RefusalsReused(), reused + 1);
    EXPECT_EQ(hard_->v0RefusalsRejudged(), rejudged + 1);
    const std::string before = without(messages(a), a->id().c_str());
    const std::string after = without(messages(b), b->id().c_str());
    EXPECT_NE(before.find("available = 2, needed = 3"), std::string::npos) << before;
    EXPECT_NE(after.find("available = 1, needed = 3"), std::string::npos) << after;
    EXPECT_NE(after.find("2 is reserved, 4 is needed"), std::string::npos) << after;
}

}  // namespace

namespace {

// A mixed queue over three cycles with the debug lines off, so that refusals are kept and reused: steps of
// a few signatures and run lengths, shared and not, one or two nodes, behind running steps that end at
// different times. Unoptimised builds walk again on every reuse and stop the run on any difference in
// answer or reasons; the run must have reused some.
class MixedQueueTest : public QuietStartsTest {
  public:
    void SetUp() override {
        served_ = 4;
        QuietStartsTest::SetUp();
    }
};

TEST_F(MixedQueueTest, KeptRefusalsHoldOverCyclesAndStarts) {
    for (int i = 0; i < 3; ++i) {
        cmStep* running;
        {
            ConfigReadLock config;
            running = filer_->fileOn((prefix_ + "run" + std::to_string(i)).c_str(), schedd_, machines_[i],
                                     Step::RUNNING);
        }
        running->setExpectedEndTime(static_cast<int>(clock_.now()) + 100 * (i + 1));
    }
    struct Shape {
        int usage, machines, tasks;
    };
    const Shape shapes[] = {{3, 1, 1}, {2, 1, 3}, {2, 2, 2}, {3, 2, 1}, {2, 1, 4}};
    const int limits[] = {50, 150, 250, 600};
    std::vector<cmStep*> steps;
    for (int i = 0; i < 40; ++i) {
        const Shape& sh = shapes[i % 5];
        char id[16];
        snprintf(id, sizeof id, "q%02d", i);
        steps.push_back(idle(id, sh.usage, limits[(i / 5) % 4], true, sh.machines, sh.tasks));
    }
    auto* hard = static_cast<Hard*>(daemon_->scheduler());
    const uint64_t before = hard->v0RefusalsReused();
    for (int c = 0; c < 3; ++c) {
        cycle();
        clock_.advance(120 * 1000LL);
    }
    EXPECT_GT(hard->v0RefusalsReused(), before);
    int started = 0;
    for (cmStep* s : steps) started += s->state() != Step::IDLE;
    EXPECT_GT(started, 0);
}

}  // namespace
