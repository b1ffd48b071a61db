// Whole backfill cycles with preemption on: a blocked step of a class whose rules allow it preempts the
// fewest running steps it needs and waits in the collection; without a candidate or without rules it
// goes on to the top-dog handling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/CollectionReset.h"
#include "cm/ScheddTestUtil.h"
#include "cm/ServedMachines.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"

namespace {

class PreemptDecisionTest : public ServedMachinesFixture {
  public:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", "5");
        config_.set("PREEMPTION_SUPPORT", "FULL");
        config_.set("PREEMPT_CLASS[high]", "ENOUGH:low");
        config_.set("PREEMPT_CLASS[self]", "ALL:self");
        startServed(2);
        for (cmMachine* m : machines_) {
            serve(m, 1);
            for (const char* cls : {"high", "low", "self", "plain"}) serveClass(m, cls);
        }
        schedd_->setQueue(kScheddQueue, new RecordingQueue(schedd_));
    }
    void TearDown() override {
        emptyPreemptCollection();
        {
            ConfigReadLock config;
            filer_.reset();
        }
        stopServed([](cmMachine* m) { m->setMachineGroup(nullptr); });
    }
    // The machine also serves the class with one starter.
    void serveClass(cmMachine* m, const char* name) {
        ConfigReadLock config;
        m->lock().p();
        daemon_->queues().classpath.lock().p();
        RunClassRec* r = m->get_runclass(daemon_->queues().classpath.do_get(name));
        daemon_->queues().classpath.lock().v();
        r->max = 1;
        m->lock().v();
    }
    void cycle() {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }
    static void oneTask(cmStep* s) {
        auto* node = new Node;
        auto* task = new Task;
        node->tasks().insert_last(task);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
    }
    cmStep* idle(const std::string& id, const char* cls) {
        ConfigReadLock config;
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_, "alice", "staff", cls);
        s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = 600;
        oneTask(s);
        return filer_->file(s);
    }
    // A step of the class running on the machine until now + 1000.
    cmStep* running(const std::string& id, const char* cls, cmMachine* m) {
        ConfigReadLock config;
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_, "bob", "staff", cls);
        filer_->file(s);
        daemon_->lockQueues("test");
        s->lock().p();
        cm::dequeue_step(s);
        auto* node = new Node;
        auto* task = new Task;
        node->tasks().insert_last(task);
        node->addMachine(m);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        Step::machine_cursor_t mc = nullptr;
        s->machines().insert_last(m, mc);
        s->state(Step::RUNNING);
        s->setExpectedEndTime(static_cast<int>(clock_.now()) + 1000);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("test");
        return s;
    }
    int countWith(const std::string& text) { return countLogged(text); }
};

TEST_F(PreemptDecisionTest, ABlockedStepPreemptsOneOfTheRunningStepsItMayAndWaitsForIt) {
    cmStep* a = running("low1", "low", machines_[0]);
    cmStep* b = running("low2", "low", machines_[1]);
    cmStep* high = idle("high", "high");
    cycle();
    ASSERT_TRUE(logged("BF PR: PREEMPT. Preemption helps!!!!")) << capture_.sink().all();
    // Two candidates, one victim: the search found the shortest prefix.
    EXPECT_TRUE(logged("BF PR: PREEMPT. |P_s|=2, preempt=1, binary search=1, minimization=0, savings=1"))
        << capture_.sink().all();
    EXPECT_EQ(high->startingMark(), 1);
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    const auto none = c.preemptPendingSet().end();
    const int victims = (c.findPreemptPendingStep(a) != none) + (c.findPreemptPendingStep(b) != none);
    EXPECT_EQ(victims, 1) << capture_.sink().all();
}

TEST_F(PreemptDecisionTest, WithoutACandidateOrWithoutRulesTheStepGoesOnToItsTopDog) {
    running("self1", "self", machines_[0]);
    running("self2", "self", machines_[1]);
    cmStep* own = idle("own", "self");
    cmStep* norules = idle("norules", "plain");
    cycle();
    // A class never preempts its own steps.
    EXPECT_TRUE(logged("BF PR: PREEMPT. There is nothing to be preempted.")) << capture_.sink().all();
    EXPECT_TRUE(
        logged("BF PR: PREEMPT. " + std::string(norules->id().c_str()) + " has no preempt rules defined."))
        << capture_.sink().all();
    EXPECT_EQ(own->startingMark(), 0);
    EXPECT_EQ(own->state(), Step::IDLE);
}

}  // namespace
