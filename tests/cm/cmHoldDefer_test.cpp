// The hold-and-defer pass on the fake clock: machines with a free starter choose the best step they can
// serve, steps gather MIN..MAX machines over the assigned and minimum queues, the limits and the START and
// REQUIREMENTS tests pass steps over, and classes that found nothing are deferred until a rescan.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/ScheddTestUtil.h"
#include "cm/ServedMachines.h"
#include "cm/StepFiling.h"
#include "cm/backfill/cmBackfill.h"
#include "cm/queues/cmTimedQueues.h"
#include "cm/records/ClassRec.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/OxRunpolicy.h"

namespace {

constexpr int kMachines = 4;

class HoldDeferTest : public ServedMachinesFixture {
  public:
    void SetUp() override {
        config_.set("NEGOTIATOR_RESCAN_QUEUE", "90");
        config_.set("NEGOTIATOR_PARALLEL_HOLD", "300");
        config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "1");
        startServed(kMachines, [this] {
            schedd_->lock().p();
            schedd_->setQueue(kScheddQueue, new RecordingQueue(schedd_));
            schedd_->lock().v();
        });
    }
    // The lines of the step choice (which also make a deferred class walk its whole queue).
    void stepLines(bool on) { capture_.printer().set_debug_flags(on ? (kLogFlags | 0x4000) : kLogFlags); }
    void TearDown() override {
        stopServed([](cmMachine* m) { m->setRunpolicy(nullptr); });
    }

    RunClassRec* runclass(cmMachine* m) { return m->runClasses.find("small"); }
    void setStart(cmMachine* m, const char* start) {
        m->lock().p();
        auto* policy = new OxRunpolicy;
        policy->setStartExpr(start);
        m->setRunpolicy(policy);
        m->lock().v();
    }

    // An idle step of the class "small" whose node asks for min..max machines, filed as arrival does.
    cmStep* step(const std::string& id, int min = 1, int max = 1, const char* requirements = "",
                 const char* user = "alice", int sysprio = 0) {
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_, user);
        auto* node = new Node;
        node->min_instances_ = min;
        node->max_instances_ = max;
        node->requirements_ = requirements;
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        s->sysprio_ = s->last_sysprio_ = sysprio;
        return filer_->file(s);
    }

    void pass() {
        ConfigReadLock config;
        daemon_->do_negotiations();
    }
    // One scan as the pass runs it, with the machines it gave steps to.
    int scan(int which, std::vector<cmMachine*>* raised = nullptr) {
        ConfigReadLock config;
        daemon_->machines().serverpath.lock().p();
        daemon_->lockQueues("test");
        Vector<cmMachine*> out(0, 5);
        const int r = daemon_->negotiate_machs(&out, which);
        daemon_->unlockQueues("test");
        daemon_->machines().serverpath.lock().v();
        if (raised)
            for (int i = 0; i < out.size(); ++i) raised->push_back(out[i]);
        return r;
    }
    bool started(cmStep* s) { return s->state() == Step::PENDING; }
    int assignedTo(cmStep* s) {
        return countLogged("assigned to step " + std::string(s->id().c_str()) + " as");
    }
    int count(cmMachine* m) { return runclass(m)->count.getReal(); }
    bool onAssigned(cmStep* s) { return daemon_->queues().AssignedQueue.is_queued(s); }
    bool onMinimum(cmStep* s) {
        daemon_->lockQueues("test");
        const bool on = daemon_->queues().minimumpath.find(s) != nullptr;
        if (on) s->rel_ref(nullptr);
        daemon_->unlockQueues("test");
        return on;
    }
    void advance(int seconds) { clock_.advance(int64_t(seconds) * 1000); }
};

TEST_F(HoldDeferTest, OneMachineStepStartsInThePassThatFindsIt) {
    cmStep* s = step("one");
    std::vector<cmMachine*> raised;
    EXPECT_EQ(scan(1, &raised), 1);
    EXPECT_TRUE(started(s));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(assignedTo(s), 1);
    EXPECT_FALSE(onAssigned(s));
    // The starter the pass held is handed to the start, which charges the machine itself: once.
    EXPECT_TRUE(s->heldStarters().empty());
    EXPECT_LE(count(raised[0]), 1);
    EXPECT_LE(raised[0]->steps_running.getReal(), 1);
    ASSERT_EQ(s->machines().count(), 1);
}

// Consumables are tested before a step starts: a machine of 1,000 MB that runs one step of 800 MB has no
// room for a second, though it has starters to spare; what a step holds while it gathers machines counts
// as held.
class HoldDeferConsumablesTest : public HoldDeferTest {
  public:
    void SetUp() override {
        config_.set("SCHEDULE_BY_RESOURCES", "ConsumableMemory");
        HoldDeferTest::SetUp();
        for (int i = 1; i < kMachines; ++i) serve(machines_[size_t(i)], 0);
        machines_[0]->lock().p();
        machines_[0]->resources().addResource("ConsumableMemory", 1000);
        machines_[0]->lock().v();
    }
    cmStep* memoryStep(const std::string& id, int64_t mb, int min = 1, int max = 1) {
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        auto* node = new Node;
        node->min_instances_ = min;
        node->max_instances_ = max;
        auto* task = new Task;
        task->resourceReqs().add("ConsumableMemory", mb << 20);
        node->tasks().insert_last(task);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        return filer_->file(s);
    }
    int64_t usedMb() { return machines_[0]->resources().getResource("ConsumableMemory")->used(); }
};

TEST_F(HoldDeferConsumablesTest, ASecondStepWaitsForTheMemoryTheFirstUses) {
    cmStep* first = memoryStep("first", 800);
    cmStep* second = memoryStep("second", 800);
    pass();
    ASSERT_TRUE(started(first));
    EXPECT_EQ(usedMb(), 800);
    pass();
    EXPECT_FALSE(started(second));
    EXPECT_EQ(assignedTo(second), 0);
    EXPECT_EQ(usedMb(), 800);
}

TEST_F(HoldDeferConsumablesTest, AMachineHeldForAGatheringStepHoldsItsMemory) {
    // Two machines wanted, one to be had: the step holds the machine (and its 600 MB) on the assigned queue.
    cmStep* gathering = memoryStep("gathering", 600, 2, 2);
    pass();
    ASSERT_TRUE(onAssigned(gathering));
    EXPECT_EQ(usedMb(), 600);
    cmStep* small = memoryStep("small", 500);
    pass();
    EXPECT_FALSE(started(small));
    // Let go when its time on the assigned queue runs out: the machine's memory is free again.
    advance(301);
    EXPECT_FALSE(onAssigned(gathering));
    EXPECT_EQ(usedMb(), 0);
}

TEST_F(HoldDeferTest, BestStepByPriorityWins) {
    cmStep* low = step("low", 1, 1, "", "alice", 10);
    cmStep* high = step("high", 1, 1, "", "bob", 90);
    // One machine only: it takes the step of the higher SYSPRIO.
    for (int i = 1; i < kMachines; ++i) serve(machines_[size_t(i)], 0);
    scan(1);
    EXPECT_TRUE(started(high));
    EXPECT_EQ(assignedTo(low), 0);
}

TEST_F(HoldDeferTest, StatementsThatReadTheStepAreEvaluatedForEachStep) {
    // A pass works START and a shared REQUIREMENTS text out once per machine only when the machine answers
    // all of it: Sysprio is the step's, so each step gets its own answer.
    for (int i = 1; i < kMachines; ++i) serve(machines_[size_t(i)], 0);
    struct Case {
        const char* name;
        const char* start;
        const char* requirements;
    };
    const Case cases[] = {
        {"START", "START = (Sysprio < 50)", ""},
        {"REQUIREMENTS", "", "Sysprio < 50"},
        {"both on the machine", "START = (LoadAvg < 5)", "Memory < 100"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.start) setStart(machines_[0], c.start);
        cmStep* high = step("high" + std::to_string(n), 1, 1, c.requirements, "alice", 90);
        cmStep* low = step("low" + std::to_string(n++), 1, 1, c.requirements, "bob", 10);
        pass();
        // The machine takes one step a cycle: the best one that it can serve.
        const bool both = std::string(c.name) == "both on the machine";
        EXPECT_EQ(started(high), both);
        EXPECT_EQ(started(low), !both);
        machines_[0]->lock().p();
        machines_[0]->setRunpolicy(nullptr);
        machines_[0]->lock().v();
        filer_->retireAll();
    }
}

TEST_F(HoldDeferTest, StepGathersItsMaximumInOneScanAndStarts) {
    // MIN 2, MAX 4 on four machines: first machine -> assigned queue, second -> minimum queue (both
    // machines raised), third raised, fourth: off the minimum queue and started.
    cmStep* s = step("wide", 2, 4);
    std::vector<cmMachine*> raised;
    EXPECT_EQ(scan(1, &raised), 1);
    EXPECT_EQ(assignedTo(s), 4);
    EXPECT_TRUE(started(s));
    EXPECT_FALSE(onMinimum(s));
    EXPECT_FALSE(onAssigned(s));
    EXPECT_EQ(raised.size(), 4u);
    EXPECT_EQ(s->machines().count(), 4);
    for (cmMachine* m : machines_) EXPECT_LE(count(m), 1);
}

TEST_F(HoldDeferTest, StepWhoseMinimumIsItsMaximumStartsFromTheAssignedQueue) {
    cmStep* s = step("pair", 2, 2);
    cmStep* other = step("other", 2, 2);
    std::vector<cmMachine*> raised;
    EXPECT_EQ(scan(1, &raised), 1);
    // The first two machines start the first step; the next two the second.
    EXPECT_TRUE(started(s));
    EXPECT_TRUE(started(other));
    EXPECT_FALSE(onAssigned(s));
    EXPECT_FALSE(onMinimum(s));
    EXPECT_EQ(raised.size(), 4u);
    EXPECT_EQ(assignedTo(s), 2);
    EXPECT_EQ(assignedTo(other), 2);
}

TEST_F(HoldDeferTest, MachineLeavingTheServerListGivesBackItsAssignedStepsAndRescansTheirClass) {
    for (int i = 1; i < kMachines; ++i) serve(machines_[size_t(i)], 0);
    cmStep* s = step("wide", 2, 4);
    EXPECT_EQ(scan(1), 1);
    ASSERT_TRUE(onAssigned(s));
    small_->flags &= ~unsigned(ClassRec::kRescan);
    advance(5);
    {
        ConfigReadLock config;
        daemon_->machines().serverpath.lock().p();
        daemon_->release_assigned(machines_[1]);  // not one the step holds
        EXPECT_TRUE(onAssigned(s));
        EXPECT_FALSE(small_->needsRescan());
        daemon_->release_assigned(machines_[0]);
        daemon_->machines().serverpath.lock().v();
    }
    EXPECT_FALSE(onAssigned(s));
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_TRUE(small_->class_queue.contains(s));
    EXPECT_EQ(count(machines_[0]), 0);
    EXPECT_TRUE(small_->needsRescan());
    EXPECT_EQ(s->arrivalTime(), daemon_->get_based_time());
}

TEST_F(HoldDeferTest, StepBelowItsMinimumWaitsOnTheAssignedQueueHoldingItsMachine) {
    for (int i = 1; i < kMachines; ++i) serve(machines_[size_t(i)], 0);
    cmStep* s = step("wide", 2, 4);
    std::vector<cmMachine*> raised;
    EXPECT_EQ(scan(1, &raised), 1);
    EXPECT_TRUE(raised.empty());
    EXPECT_TRUE(onAssigned(s));
    EXPECT_FALSE(started(s));
    // The starter is held: the machine's class record and its running book count it.
    EXPECT_EQ(count(machines_[0]), 1);
    EXPECT_EQ(machines_[0]->steps_running.getReal(), 1);
    // The machine gave itself in pass 1: pass 0 does not look at it again.
    EXPECT_EQ(scan(0), 0);
    EXPECT_EQ(assignedTo(s), 1);

    // The assigned queue gives the machine back when the parallel hold interval passes.
    advance(301);
    {
        ConfigReadLock config;
        daemon_->queues().AssignedQueue.process(s);
    }
    EXPECT_FALSE(onAssigned(s));
    EXPECT_EQ(count(machines_[0]), 0);
    EXPECT_EQ(machines_[0]->steps_running.getReal(), 0);
    EXPECT_EQ(s->runMachineCount(), 0);
    EXPECT_EQ(s->machines().count(), 0);
    EXPECT_TRUE(s->heldStarters().empty());
}

TEST_F(HoldDeferTest, StepAtItsMinimumStartsWhenAPassFindsNothingMore) {
    stepLines(true);
    serve(machines_[3], 0);
    cmStep* s = step("wide", 2, 4);
    // The first cycle gathers three machines: the step waits on the minimum queue.
    {
        ConfigReadLock config;
        daemon_->machines().serverpath.lock().p();
        daemon_->lockQueues("test");
        Vector<cmMachine*> out(0, 5);
        EXPECT_EQ(daemon_->negotiate_machs(&out, 1), 1);
        EXPECT_EQ(daemon_->negotiate_machs(&out, 0), 0);
        daemon_->unlockQueues("test");
        daemon_->machines().serverpath.lock().v();
    }
    EXPECT_EQ(assignedTo(s), 3);
    EXPECT_TRUE(onMinimum(s));
    EXPECT_FALSE(started(s));
    // The next pass finds no step (each machine holds it already), so it starts what it holds.
    pass();
    EXPECT_EQ(assignedTo(s), 3);
    EXPECT_TRUE(logged("Machine " + std::string(machines_[0]->name().c_str()) + " already assigned to step"));
    EXPECT_TRUE(started(s));
    EXPECT_FALSE(onMinimum(s));
    for (cmMachine* m : machines_) EXPECT_LE(count(m), 1);
}

TEST_F(HoldDeferTest, MinimumQueueStepThatLeftIdleLetsItsMachinesGo) {
    serve(machines_[3], 0);
    cmStep* s = step("wide", 2, 4);
    scan(1);
    ASSERT_TRUE(onMinimum(s));
    // Held by its user while it waits: it gives its machines back and no pass starts it.
    {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        s->lock().p();
        cm::dequeue_step(s);
        s->setStepFlag(Step::kFlagUserHold, true);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    EXPECT_FALSE(onMinimum(s));
    for (cmMachine* m : machines_) EXPECT_EQ(count(m), 0);
    pass();
    EXPECT_FALSE(started(s));
    EXPECT_EQ(s->state(), Step::HOLD);
}

TEST_F(HoldDeferTest, LimitsAndTestsPassStepsOver) {
    struct Case {
        const char* name;
        std::function<void(HoldDeferTest&, cmStep*)> arrange;
        const char* line;
        bool refused;
    };
    const Case cases[] = {
        {"class maxjobs", [](HoldDeferTest& t, cmStep*) { t.small_->maxjobs = 0; }, "Class small is busy",
         false},
        {"user max_steps_running", [](HoldDeferTest&, cmStep* s) { s->userRec()->max_steps_running = 0; },
         "User alice running 0 real steps", false},
        {"group max_steps_running", [](HoldDeferTest&, cmStep* s) { s->groupRec()->max_steps_running = 0; },
         "Group staff running 0 real steps", false},
        {"START false",
         [](HoldDeferTest& t, cmStep*) { t.setStart(t.machines_[0], "START = (LoadAvg > 5)"); },
         "Start expression could not be evaluated or evaluated to FALSE", true},
        {"START not evaluable",
         [](HoldDeferTest& t, cmStep*) { t.setStart(t.machines_[0], "START = (NoSuchValue > 1)"); },
         "Start expression could not be evaluated or evaluated to FALSE", true},
        {"REQUIREMENTS false",
         [](HoldDeferTest& t, cmStep* s) {
             UiLink<Node>* cur = nullptr;
             s->nodes().list().next(cur)->requirements_ = "Memory > 100";
             t.machines_[0]->set_real_memory(10);
         },
         "Requirements FALSE; step skipped", false},
        {"REQUIREMENTS not evaluable",
         [](HoldDeferTest&, cmStep* s) {
             UiLink<Node>* cur = nullptr;
             s->nodes().list().next(cur)->requirements_ = "NoSuchValue > 1";
         },
         "Requirements cannot yet be determined for step", true},
        {"REQUIREMENTS longer than the buffer",
         [](HoldDeferTest&, cmStep* s) {
             UiLink<Node>* cur = nullptr;
             s->nodes().list().next(cur)->requirements_ =
                 "(Memory > 1)" + string(std::string(30000, ' ').c_str());
         },
         "Requirements cannot yet be determined for step", true},
        {"rejected by the machine",
         [](HoldDeferTest& t, cmStep* s) {
             auto* r = new RejectedStepMach(s, t.machines_[0]);
             r->get_ref("cmStep rejected machines");
             s->rejectedMachines().insert_last(r);
         },
         "was recently rejected by machine", false},
        {"schedd not available",
         [](HoldDeferTest&, cmStep* s) { s->setStepFlag(Step::kFlagScheddDown, true); }, "is not available.",
         false},
        {"large pages mandatory", [](HoldDeferTest&, cmStep* s) { s->stepVars()->large_page_ = 2; },
         "has specified large_page = M", false},
        {"master-only machine for a serial step",
         [](HoldDeferTest& t, cmStep*) {
             t.machines_[0]->lock().p();
             t.machines_[0]->setStatus(cmMachine::kMasterNodeExclusive, true);
             t.machines_[0]->lock().v();
         },
         "This machine can only be used as a parallel job master", false},
    };
    for (int i = 1; i < kMachines; ++i) serve(machines_[size_t(i)], 0);
    stepLines(true);
    cmMachine* m = machines_[0];
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* s = step("case" + std::to_string(n++));
        c.arrange(*this, s);
        ConfigReadLock config;
        daemon_->machines().serverpath.lock().p();
        daemon_->lockQueues("test");
        if (std::string(c.name) == "class maxjobs") {
            // The class's own limit is the machine scan's test: the class is not looked at.
            Vector<cmMachine*> out(0, 5);
            EXPECT_EQ(daemon_->negotiate_machs(&out, 1), 0);
        } else {
            auto* allocation = new Machine_Allocation;
            allocation->get_ref("test");
            allocation->setMachine(m);
            cmStep* best = nullptr;
            m->lock().p();
            const int result =
                daemon_->negotiate_steps(allocation, runclass(m), &small_->class_queue.path(), best, 1);
            m->lock().v();
            allocation->rel_ref("test");
            EXPECT_EQ(best, nullptr);
            EXPECT_EQ(result, c.refused ? -1 : 0);
        }
        daemon_->unlockQueues("test");
        daemon_->machines().serverpath.lock().v();
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_FALSE(started(s));

        // Undo for the next case: the step leaves, the machine and records are as they were.
        small_->maxjobs = -1;
        s->userRec()->max_steps_running = -1;
        s->groupRec()->max_steps_running = -1;
        UiLink<RejectedStepMach>* cur = nullptr;
        while (RejectedStepMach* r = s->rejectedMachines().next(cur)) {
            s->rejectedMachines().delete_elem(r);
            r->rel_ref("cmStep rejected machines");
            cur = nullptr;
        }
        m->lock().p();
        m->setRunpolicy(nullptr);
        m->setStatus(cmMachine::kMasterNodeExclusive, false);
        m->set_real_memory(0);
        m->lock().v();
        s->setStepFlag(Step::kFlagScheddDown, false);
        filer_->retireAll();
    }
}

TEST_F(HoldDeferTest, UserLimitLeavesOnlyItsWaitingReason) {
    for (int i = 1; i < kMachines; ++i) serve(machines_[size_t(i)], 0);
    cmStep* s = step("limited");
    s->lock().p();
    s->setStepFlag(static_cast<int>(0x80000000u) | 0x10000000, true);
    s->userRec()->max_steps_running = 0;
    s->lock().v();
    scan(1);
    EXPECT_FALSE(started(s));
    EXPECT_EQ(s->stepFlags() & (static_cast<int>(0x80000000u) | 0x8000000 | 0x10000000), 0x8000000);
    // Once the limit allows it, the reasons clear and the step starts.
    s->userRec()->max_steps_running = -1;
    scan(1);
    EXPECT_TRUE(started(s));
    EXPECT_EQ(s->stepFlags() & (static_cast<int>(0x80000000u) | 0x8000000 | 0x10000000), 0);
}

TEST_F(HoldDeferTest, MachineWithoutAFreeStarterIsSkipped) {
    for (int i = 1; i < kMachines; ++i) serve(machines_[size_t(i)], 0);
    cmStep* s = step("waits");
    machines_[0]->lock().p();
    machines_[0]->steps_running.increaseReal(4);
    machines_[0]->lock().v();
    EXPECT_EQ(scan(1), 0);
    EXPECT_TRUE(logged("Machine " + std::string(machines_[0]->name().c_str()) +
                       " is busy: steps_running(real, virt)=(4, 4), max_starters=4"));
    EXPECT_FALSE(started(s));
    // A full run class is busy too, although the machine has starters left.
    machines_[0]->lock().p();
    machines_[0]->steps_running.decreaseReal(4);
    runclass(machines_[0])->count.increaseReal(4);
    machines_[0]->lock().v();
    EXPECT_EQ(scan(1), 0);
    EXPECT_TRUE(logged("RunClass small is busy: steps_running=4, max=4"));
    machines_[0]->lock().p();
    runclass(machines_[0])->count.decreaseReal(4);
    machines_[0]->lock().v();
    EXPECT_EQ(scan(1), 1);
    EXPECT_TRUE(started(s));
}

// Both walks of a deferred class: over its whole queue in priority order when the step lines are logged,
// through the arrival order of its steps when they are not.
class HoldDeferWalkTest : public HoldDeferTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HoldDeferWalkTest, ClassDeferredUntilNewStepsArriveOrTheRescanIntervalPasses) {
    stepLines(GetParam());
    for (int i = 1; i < kMachines; ++i) serve(machines_[size_t(i)], 0);
    cmStep* old = step("old", 1, 1, "NoSuchValue > 1");
    const std::string refused =
        "Requirements cannot yet be determined for step " + std::string(old->id().c_str());
    // Both scans refuse it; pass 0 defers the class there and the refusal sets the defer time.
    advance(1);
    pass();
    RunClassRec* r = runclass(machines_[0]);
    EXPECT_NE(r->deferValue, 0.0);
    EXPECT_NE(r->deferTime, 0);
    EXPECT_EQ(countLogged(refused), 2);
    // Deferred and not marked for a rescan: the class is not looked at.
    advance(1);
    pass();
    EXPECT_EQ(countLogged(refused), 2);
    // A new step marks the class for a rescan: the new step is looked at and starts, the old is passed over.
    advance(1);
    cmStep* later = step("later", 1, 1, "", "alice", -5);
    pass();
    EXPECT_TRUE(started(later));
    EXPECT_EQ(countLogged(refused), 2);
    EXPECT_EQ(logged("Step " + std::string(old->id().c_str()) + " bypassed by machine"), GetParam());
    // The rescan interval passed: every step is looked at again.
    advance(91);
    pass();
    EXPECT_TRUE(logged("class small defer time passed, will rescan all steps"));
    EXPECT_EQ(countLogged(refused), 4);
    EXPECT_FALSE(started(old));
}

INSTANTIATE_TEST_SUITE_P(Walks, HoldDeferWalkTest, ::testing::Bool());

TEST_F(HoldDeferTest, PassWithNothingGivenOutRequestsNoCycle) {
    for (int i = 1; i < kMachines; ++i) serve(machines_[size_t(i)], 0);
    Event& e = daemon_->negotiationEvent();
    e.lock().p();
    e.clear();
    e.lock().v();
    pass();
    EXPECT_FALSE(logged("cm::do_negotiations requests NEGOTIATOR CYCLE"));
    step("go");
    pass();
    EXPECT_TRUE(logged("cm::do_negotiations requests NEGOTIATOR CYCLE"));
    e.lock().p();
    EXPECT_TRUE(e.posted());
    e.lock().v();
    EXPECT_TRUE(logged("Do_negotiations time = "));
}

}  // namespace
