// Whole backfill cycles with preemption on: a blocked step of a class whose rules allow it preempts the
// fewest running steps it needs and waits in the collection; without a candidate or without rules it
// goes on to the top-dog handling.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cm/CollectionReset.h"
#include "cm/ScheddTestUtil.h"
#include "cm/ServedMachines.h"
#include "cm/WrappedPreemptionHost.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/preempt/CandidateIndex.h"
#include "cm/preempt/PreemptSpace.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "util/VirtualSpaces.h"

namespace {

class PreemptDecisionTest : public ServedMachinesFixture {
  public:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", "5");
        config_.set("PREEMPTION_SUPPORT", "FULL");
        config_.set("PREEMPT_CLASS[high]", "ENOUGH:low");
        config_.set("PREEMPT_CLASS[self]", "ALL:self");
        config_.set("PREEMPT_CLASS[top]", "ENOUGH:mid ALL:low/vc");
        config_.set("PREEMPT_CLASS[mid]", "ENOUGH:low");
        startServed(machineCount_);
        for (cmMachine* m : machines_) {
            serve(m, 1);
            for (const char* cls : {"high", "low", "self", "plain", "top", "mid"}) serveClass(m, cls);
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
    static void oneTask(cmStep* s, int machines = 1) {
        auto* node = new Node;
        node->min_instances_ = node->max_instances_ = machines;
        auto* task = new Task;
        node->tasks().insert_last(task);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
    }
    cmStep* idle(const std::string& id, const char* cls, int machines = 1, int limit = 600) {
        ConfigReadLock config;
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_, "alice", "staff", cls);
        s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = limit;
        oneTask(s, machines);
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

    int machineCount_ = 2;
};

// Each decision of the cycle first gathers its candidates twice, from the candidate index and by walking
// the whole step tree, and records both; then decides as the daemon does.
class OracleHost : public WrappedPreemptionHost {
  public:
    ~OracleHost() override { CandidateIndex::setEnabled(true); }

    bool scheduleStepUsingPreemption(cmStep* s) override {
        VirtualSpaces* vs = virtual_spaces();
        const int last = vs->lastSpace;
        vs->lastSpace = Hard::computeLastInterferingVirtualSpace(s);
        walked.push_back(candidates(s, false));
        indexed.push_back(candidates(s, true));
        vs->lastSpace = last;
        return inner_->scheduleStepUsingPreemption(s);
    }

    std::vector<std::string> candidates(cmStep* s, bool index) {
        CandidateIndex::setEnabled(index);
        ClusterAvailabilityPreemptSpace space(JobStartPreemptCollection::theInstance().hard, s);
        space.retrieveResourceContainers();
        std::vector<std::string> out{s->id().c_str()};
        for (ResourceUpdatingContainer* e : space.candidates())
            out.push_back(std::string(e->name().c_str()) + ":" + std::to_string(e->type()));
        return out;
    }

    std::vector<std::vector<std::string>> walked;
    std::vector<std::vector<std::string>> indexed;
};

class PreemptSeededCycleTest : public PreemptDecisionTest {
  public:
    void SetUp() override {
        machineCount_ = 12;
        PreemptDecisionTest::SetUp();
        // Without the skip trace: with it every search walks the tree to name what it passes over.
        capture_.printer().set_debug_flags(capture_.printer().debug_flags() & ~uint64_t{0x20000});
    }
    std::vector<std::string> victims() {
        std::vector<std::string> out;
        for (PreemptPendingCMStepContainer* pp : JobStartPreemptCollection::theInstance().preemptPendingSet())
            out.push_back(pp->step->id().c_str());
        return out;
    }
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

// A victim being vacated gives the search nothing while it has its entry in the collection; off the set it
// is an ending step again, whose resources the search may count on at its end.
TEST_F(PreemptDecisionTest, AVacatingStepIsACandidateOnlyOffThePreemptPendingSet) {
    cmStep* v = running("low1", "low", machines_[0]);
    cmStep* blocked = idle("hi", "high");
    daemon_->lockQueues("test");
    v->lock().p();
    cm::dequeue_step(v);
    v->state(Step::VACATE_PENDING);
    cm::enqueue_step(v);
    v->lock().v();
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    c.lock().p();
    daemon_->queues().global_steppath.lock().pr();
    auto candidates = [&] {
        ClusterAvailabilityPreemptSpace space(c.hard, blocked);
        space.retrieveResourceContainers();
        return space.eventCount();
    };
    auto pp = c.getPreemptPendingCMStepContainer(v);
    EXPECT_TRUE(v->preemptPending());
    EXPECT_EQ(candidates(), 0);
    PreemptPendingCMStepContainer* entry = *pp;
    c.preemptPendingSet().erase(pp);
    delete entry;
    EXPECT_FALSE(v->preemptPending());
    EXPECT_EQ(c.findPreemptPendingStep(v), c.preemptPendingSet().end());
    EXPECT_EQ(candidates(), 1);
    daemon_->queues().global_steppath.lock().v();
    c.lock().v();
    daemon_->unlockQueues("test");
}

// The index gives the walk's candidates in the walk's order at every decision of a seeded cycle, while
// the cycle starts steps and preempts victims, and again in the next cycle after steps ended: the victims
// are the same with and without it.
TEST_F(PreemptSeededCycleTest, TheCandidateIndexGivesTheWalksCandidatesAtEveryDecision) {
    std::mt19937 rng(11);
    const char* const kinds[] = {"top", "mid", "low", "plain", "self"};
    std::vector<cmStep*> run;
    for (int i = 0; i < 10; ++i) {
        cmStep* s =
            running("r" + std::to_string(i), i % 3 == 0 ? "mid" : "low", machines_[static_cast<size_t>(i)]);
        // A step the search passes over by its flag, kept in the index all the same.
        if (i == 4) s->setPreemptable(false);
        run.push_back(s);
    }
    // The first search builds the index and books nothing (no solution on 20 machines); two low steps
    // then take the free machines, and the top step's search meets them as candidates.
    idle("i0", "mid", 20);
    idle("i1", "low");
    idle("i2", "low");
    idle("i3", "top");
    // A low step that becomes a top dog, and a long top step whose range its booked start overlaps.
    idle("i4", "low", 2);
    idle("i5", "top", 1, 20000);
    for (int i = 6; i < 24; ++i) idle("i" + std::to_string(i), kinds[rng() % 5]);
    std::vector<std::string> first;
    {
        OracleHost oracle;
        cycle();
        first = victims();
        ASSERT_FALSE(oracle.walked.empty());
        EXPECT_EQ(oracle.walked, oracle.indexed);
        int none = 0, some = 0, topDogs = 0;
        for (const auto& d : oracle.walked) {
            (d.size() == 1 ? none : some) += 1;
            for (const std::string& e : d) topDogs += e.size() > 2 && e.compare(e.size() - 2, 2, ":3") == 0;
        }
        EXPECT_GT(topDogs, 0);
        // Both the short cut and the merged walk were taken.
        EXPECT_GT(none, 0);
        EXPECT_GT(some, 0);
    }
    EXPECT_FALSE(first.empty());
    // Between the cycles another thread (as a schedd's report would) ends steps and files new running
    // ones: the next cycle's index is built afresh.
    std::thread reports([&] {
        {
            ConfigReadLock config;
            daemon_->lockQueues("test");
            for (size_t i = 0; i < run.size(); i += 2) {
                cmStep* s = run[i];
                if (s->state() != Step::RUNNING) continue;
                s->lock().p();
                cm::dequeue_step(s);
                s->state(Step::COMPLETED);
                cm::enqueue_step(s);
                s->lock().v();
            }
            daemon_->unlockQueues("test");
        }
        running("late0", "low", machines_[0]);
        running("late2", "low", machines_[2]);
    });
    reports.join();
    OracleHost oracle;
    cycle();
    ASSERT_FALSE(oracle.walked.empty());
    EXPECT_EQ(oracle.walked, oracle.indexed);
}

}  // namespace
