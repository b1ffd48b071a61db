// The backfill policy's resource books and the start-after-preemption collection: what a step's demand
// moves in the requirements, virtual and real books, the machines it locks, and how a waiting step enters
// and leaves the collection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/CollectionReset.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/Scheduler.h"
#include "cm/StepFiling.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/machines/cmMachines.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmMachine.h"
#include "cm/torusline/cmTlMachine.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/DebugFlags.h"
#include "machine/OxCluster.h"
#include "util/VirtualSpaces.h"

namespace {

using PRT = PreemptResourcesTracker;

class BackfillBooksTest : public CmFixture {
  protected:
    // Files the step in the start-and-preempt collection as the cycle does: the collection's lock for read,
    // the step's taken for write under it. REQUIRES: "Update Queues" held, the step's lock not.
    static void addStarting(cmStep* s) {
        JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
        c.lock().pr();
        s->lock().pr_promote();
        c.addStartingCMStep(s);
        s->lock().v();
        c.lock().v();
    }
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        startDaemon();
        filer_ = std::make_unique<StepFiler>(*daemon_);
        schedd_ = machine("schedd");
        virtual_spaces()->resetToNow(clock_.now());
    }
    void TearDown() override {
        {
            ConfigReadLock config;
            filer_.reset();
        }
        for (cmMachine* m : machines_) m->rel_ref("test");
        virtual_spaces()->resetToNow(0);
    }

    cmMachine* machine(const char* suffix) {
        const std::string name =
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." + suffix +
            ".bf";
        auto* m = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
        machines_.push_back(m);
        m->lock().p();
        m->maxStarters = 8;
        m->resources().addResource("ConsumableMemory", 1000);
        m->setStatus(cmMachine::kRecovered, true);
        m->lock().v();
        return m;
    }
    // An idle step with one node per entry of on: the node's task of kTasks instances (100 memory each)
    // placed once on that machine.
    static constexpr int kTasks = 2;
    cmStep* step(const char* id, const std::vector<cmMachine*>& on, bool bindCpus = true,
                 const char* cls = "small") {
        ConfigReadLock config;
        cmStep* s = filer_->file(filer_->make(id, schedd_, "alice", "staff", cls));
        daemon_->lockQueues("test");
        s->lock().p();
        for (cmMachine* m : on) {
            m->lock().p();
            daemon_->queues().classpath.lock().p();
            m->get_runclass(s->classRec());
            daemon_->queues().classpath.lock().v();
            m->lock().v();
            auto* node = new Node;
            auto* task = new Task;
            task->instances_ = kTasks;
            task->resourceReqs().add("ConsumableMemory", int64_t{100} << 20);  // 100 MB
            node->tasks().insert_last(task);
            AttributedListBase::cursor_t cur = nullptr;
            node->machines().AttributedListBase::insert_last(m, cur);
            auto* usage = static_cast<NodeMachineUsage*>(cur->elem->attribute());
            usage->count_ = 1;
            if (bindCpus) {
                // Each task instance bound to a cpu of its own: cpu 0 and cpu 1.
                std::vector<BitArray> cpus(kTasks, BitArray(8, 0));
                for (int t = 0; t < kTasks; ++t) cpus[static_cast<size_t>(t)] += t;
                usage->assignAffinityUsages(std::move(cpus));
            }
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes().insert_last(node, nc);
        }
        s->lock().v();
        daemon_->unlockQueues("test");
        return s;
    }
    // Charges the step's demand to the real books of its machines, or gives it back.
    void charge(cmStep* s) {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        s->lock().p();
        PRT::lockMachinesOf(s, nullptr, false);
        PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
        PRT::unlockMachinesOf(s);
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    void giveBack(cmStep* s) {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        s->lock().p();
        {
            step_lock_order::Held held(s);
            s->decrement_count();
        }
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    // Three time points V0 (now), V1, V2 with the operation range V1..V2.
    static void threePoints(long now) {
        VirtualSpaces* vs = virtual_spaces();
        vs->resetToNow(now);
        vs->growSpaceSlots(3);
        vs->numSpaces = 3;
        vs->setTimeAtVirtualSpace(1, now + 100);
        vs->setTimeAtVirtualSpace(2, now + 200);
        vs->currentSpace = 1;
        vs->lastSpace = 2;
    }

    std::unique_ptr<StepFiler> filer_;
    cmMachine* schedd_ = nullptr;
    std::vector<cmMachine*> machines_;
};

TEST(PreemptMethodTest, NamesAndTheirFallback) {
    const std::vector<std::pair<int, std::string>> cases = {{0, "SUSPEND"},     {1, "TERMINATE"},
                                                            {2, "ASSIGN_STEP"}, {3, "ASSIGN_SUSPENDED_STEP"},
                                                            {4, "UNDEFINED"},   {-1, "UNDEFINED"}};
    for (const auto& [method, name] : cases) EXPECT_EQ(PRT::toString(method), name) << method;
    const std::vector<std::pair<int, PRT::_backfill_preempt_method>> rules = {{0, PRT::SUSPEND},
                                                                              {1, PRT::TERMINATE},
                                                                              {2, PRT::TERMINATE},
                                                                              {3, PRT::TERMINATE},
                                                                              {4, PRT::TERMINATE}};
    for (const auto& [rule, method] : rules) {
        PreemptPendingCMStepContainer victim(nullptr);
        victim.preemptMethod = rule;
        EXPECT_EQ(victim.getPreemptMethod(), method) << rule;
    }
}

// Two nodes that name one host (a host list can): the machine is locked once, charged once for the step
// with the tasks of both nodes, and given everything back.
TEST_F(BackfillBooksTest, AMachineTwoNodesNameIsLockedAndChargedOnce) {
    cmMachine* m = machine("m");
    cmStep* s = step("twice.1.0", {m, m});
    EXPECT_EQ(PRT::machinesOf(s).size(), 1u);
    {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        s->lock().p();
        PRT::lockMachinesOf(s, nullptr, false);
        EXPECT_TRUE(m->lock().held_by_me(HeldFor::kWrite));
        PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
        PRT::unlockMachinesOf(s);
        EXPECT_FALSE(m->lock().held_by_me());
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    EXPECT_EQ(m->tasks_running.getReal(), 2 * kTasks);
    EXPECT_EQ(m->tasks_running.getVirtual(0), 2 * kTasks);
    EXPECT_EQ(m->steps_running.getReal(), 1);
    EXPECT_EQ(m->resources().getResource("ConsumableMemory")->used(), 2 * kTasks * 100);
    EXPECT_EQ(m->runClasses.find(s->classRec()->name().c_str())->count.getReal(), 2 * kTasks);

    giveBack(s);
    EXPECT_EQ(m->tasks_running.getReal(), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(m->resources().getResource("ConsumableMemory")->used(), 0);
}

// The requirements book by method: ASSIGN_STEP leaves the step counts of the records out, but not the
// user-in-class record's; increase then decrease by TERMINATE leaves nothing behind.
TEST_F(BackfillBooksTest, RequirementsByMethod) {
    cmMachine* m = machine("m");
    cmStep* s = step("req.1.0", {m});
    m->lock().p();
    PRT::initializeRequirementsOnResources(s, PRT::ASSIGN_STEP);
    PRT::increaseRequirementsOnResourcesBy(s, PRT::ASSIGN_STEP);
    EXPECT_EQ(s->userRec()->steps_running.getAmountRequirement(), 0);
    EXPECT_EQ(s->classRec()->steps_running.getAmountRequirement(), 0);
    EXPECT_EQ(s->userClassRec()->steps_running.getAmountRequirement(), 1);
    EXPECT_EQ(s->userRec()->cur_total_tasks.getAmountRequirement(), kTasks);
    EXPECT_EQ(m->tasks_running.getAmountRequirement(), kTasks);
    EXPECT_EQ(s->scheddMachine()->scheduledSteps.getAmountRequirement(), 0);

    PRT::initializeRequirementsOnResources(s, PRT::TERMINATE);
    EXPECT_EQ(s->userClassRec()->steps_running.getAmountRequirement(), 0);
    EXPECT_EQ(m->tasks_running.getAmountRequirement(), 0);
    PRT::increaseRequirementsOnResourcesBy(s, PRT::TERMINATE);
    EXPECT_EQ(s->userRec()->steps_running.getAmountRequirement(), 1);
    EXPECT_EQ(s->scheddMachine()->scheduledSteps.getAmountRequirement(), 1);
    PRT::decreaseRequirementsOnResourcesBy(s, PRT::TERMINATE);
    for (ResourceAmount<int>* a : {&s->userRec()->steps_running, &s->userRec()->cur_total_tasks,
                                   &s->classRec()->steps_running, &s->userClassRec()->steps_running,
                                   &m->tasks_running, &m->steps_running, &s->scheddMachine()->scheduledSteps})
        EXPECT_EQ(a->getAmountRequirement(), 0);
    m->lock().v();
}

// A virtual charge moves the points of the operation range only, and the machine's count of virtually
// preempted steps only when the range starts at V0; the give-back restores every point.
TEST_F(BackfillBooksTest, VirtualMovesStayInTheirRange) {
    cmMachine* m = machine("m");
    cmStep* s = step("virt.1.0", {m});
    threePoints(clock_.now());
    m->lock().p();
    PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    EXPECT_EQ(m->tasks_running.getVirtual(0), 0);
    EXPECT_EQ(m->tasks_running.getVirtual(1), kTasks);
    EXPECT_EQ(m->tasks_running.getVirtual(2), kTasks);
    EXPECT_EQ(m->tasks_running.getReal(), 0);
    EXPECT_EQ(s->userRec()->cur_total_tasks.getVirtual(2), kTasks);
    EXPECT_EQ(m->virtuallyPreemptedStepCount, 0);
    // The cpus the step is bound to are booked over the range too.
    auto cpusAt = [&](int p) {
        const ResourceAmountDiscrete used = cmMachineBooks(*m).cpu().usedCpusBArray();
        const BitArray* set = used.pointSet(p);
        return set ? set->ones() : 0;
    };
    EXPECT_EQ(cpusAt(0), 0);
    EXPECT_EQ(cpusAt(1), kTasks);
    EXPECT_EQ(cpusAt(2), kTasks);
    PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(m->tasks_running.getVirtual(p), 0) << p;
    for (int p = 0; p < 3; ++p) EXPECT_EQ(cpusAt(p), 0) << p;

    VirtualSpaces* vs = virtual_spaces();
    vs->currentSpace = 0;
    PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    EXPECT_EQ(m->tasks_running.getVirtual(0), kTasks);
    EXPECT_EQ(m->virtuallyPreemptedStepCount, -1);
    PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    EXPECT_EQ(m->virtuallyPreemptedStepCount, 0);
    // An empty range moves nothing.
    vs->currentSpace = 2;
    vs->lastSpace = 1;
    PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(m->tasks_running.getVirtual(p), 0) << p;
    m->lock().v();
}

// An availability event gathers its step's demand at its first move and sets it from that record later:
// every later move, after other steps' gathers have left their own requirements in the same books, moves
// what the first did (tasks, consumables, the user's and class's counts, the idle-machine count). A step
// bound to cpus still moves its cpus each time.
TEST_F(BackfillBooksTest, AnEventMovesTheDemandItsFirstMoveGathered) {
    cmMachine* a = machine("a");
    cmMachine* b = machine("b");
    cmStep* s = step("rec.1.0", {a, b}, false);
    cmStep* other = step("rec.2.0", {a, a});  // twice the tasks on a, bound to cpus
    cmStep* bound = step("rec.3.0", {b});
    ConfigReadLock config;
    daemon_->lockQueues("test");
    const long now = clock_.now();
    threePoints(now);
    ResourceAmount<int>& idle = Scheduler::current()->idleMachines();
    // The books the moves reach, at V0..V2.
    auto books = [&] {
        std::vector<long> out;
        for (int p = 0; p < 3; ++p) {
            for (cmMachine* m : {a, b}) {
                m->lock().p();
                out.push_back(m->tasks_running.getVirtual(p));
                out.push_back(m->steps_running.getVirtual(p));
                out.push_back(static_cast<long>(
                    m->resources().getResource("ConsumableMemory")->usedBook().getVirtual(p)));
                out.push_back(m->virtuallyPreemptedStepCount);
                const ResourceAmountDiscrete used = cmMachineBooks(*m).cpu().usedCpusBArray();
                out.push_back(used.pointSet(p) ? used.pointSet(p)->ones() : 0);
                m->lock().v();
            }
            out.push_back(s->userRec()->cur_total_tasks.getVirtual(p));
            out.push_back(s->classRec()->steps_running.getVirtual(p));
            out.push_back(idle.getVirtual(p));
        }
        return out;
    };
    const std::vector<long> empty = books();
    ResourceUpdatingCMStepContainer e(s, now, now + 150, PRT::TERMINATE);
    ResourceUpdatingCMStepContainer cpuEvent(bound, now, now + 150, PRT::TERMINATE);
    std::vector<long> charged;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        e.decreaseVirtualResources(1, 2);
        if (round == 0) {
            charged = books();
            a->lock().p();
            EXPECT_EQ(a->tasks_running.getVirtual(1), kTasks);
            EXPECT_EQ(a->resources().getResource("ConsumableMemory")->usedBook().getVirtual(2),
                      kTasks * 100u);
            EXPECT_EQ(a->tasks_running.getVirtual(0), 0);
            a->lock().v();
            EXPECT_EQ(s->userRec()->cur_total_tasks.getVirtual(2), 2 * kTasks);
            EXPECT_EQ(idle.getVirtual(1), idle.getVirtual(0) - 2);
        }
        EXPECT_EQ(books(), charged);
        e.increaseVirtualResources(1, 2);
        EXPECT_EQ(books(), empty);
        // Another step's gather leaves its requirements (and cpus) in a's books between the moves.
        a->lock().p();
        PRT::decreaseVirtualResourcesBy(other, PRT::TERMINATE, false);
        PRT::increaseVirtualResourcesBy(other, PRT::TERMINATE, false);
        a->lock().v();
    }
    // From V0 the machines' counts of virtually preempted steps move too.
    e.increaseVirtualResources(0, 0);
    a->lock().p();
    EXPECT_EQ(a->virtuallyPreemptedStepCount, 1);
    a->lock().v();
    e.decreaseVirtualResources(0, 0);
    EXPECT_EQ(books(), empty);
    // A recorded move writes the lock lines of the tracker's own locking.
    capture_.printer().set_debug_flags(kLogFlags | D_LOCKS);
    const std::string on =
        " for cm_machine for machine " + std::string(b->name().c_str()) + " in PreemptResourcesTracker::";
    const int requested = countLogged(" LOCK: Requested lock" + on + "lockMachinesOf");
    const int released = countLogged(" LOCK: Released lock" + on + "unlockMachinesOf");
    e.decreaseVirtualResources(1, 2);
    e.increaseVirtualResources(1, 2);
    capture_.printer().set_debug_flags(kLogFlags);
    EXPECT_EQ(countLogged(" LOCK: Requested lock" + on + "lockMachinesOf"), requested + 2);
    EXPECT_EQ(countLogged(" LOCK: Acquired lock" + on + "lockMachinesOf"), requested + 2);
    EXPECT_EQ(countLogged(" LOCK: Released lock" + on + "unlockMachinesOf"), released + 2);
    for (int round = 0; round < 2; ++round) {
        cpuEvent.decreaseVirtualResources(1, 2);
        b->lock().p();
        const ResourceAmountDiscrete used = cmMachineBooks(*b).cpu().usedCpusBArray();
        EXPECT_EQ(used.pointSet(2) ? used.pointSet(2)->ones() : 0, kTasks) << round;
        b->lock().v();
        cpuEvent.increaseVirtualResources(1, 2);
        EXPECT_EQ(books(), empty) << round;
    }
    daemon_->unlockQueues("test");
}

// A step that waits in the collection keeps its demand booked in the plan only until it would end: the
// cycle's space holds an event for the wait, from now to the step's expected end, which goes with the entry.
TEST_F(BackfillBooksTest, AWaitingStepsDemandEndsInThePlanWhereTheStepWould) {
    cmMachine* m = machine("m");
    cmStep* s = step("ends.1.0", {m});
    s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = 300;
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    ConfigReadLock config;
    daemon_->lockQueues("test");
    ClusterAvailabilityVSpace* space = daemon_->getClusterAvailabilityVSpace();
    ASSERT_NE(space, nullptr);
    s->lock().p();
    s->setHasPreemptDependency(true);
    s->lock().v();
    addStarting(s);
    const int i = space->findStartingCMStepContainer(s);
    ASSERT_GE(i, 0);
    ResourceUpdatingContainer* e = space->event(i);
    EXPECT_EQ(e->type(), ResourceUpdatingContainer::kStartingStep);
    EXPECT_EQ(e->getExpectedEndTime(), s->expectedEndTime(clock_.now()));
    EXPECT_EQ(m->tasks_running.getVirtual(0), kTasks);
    // Past its end the plan has the demand back.
    e->increaseVirtualResources();
    EXPECT_EQ(m->tasks_running.getVirtual(0), 0);
    e->decreaseVirtualResources();
    daemon_->unlockQueues("test");
    clock_.advance((JobStartPreemptCollection::kMaxStartingWait + 1) * 1000LL);
    daemon_->lockQueues("test");
    c.removeStuckStartingCMSteps();
    EXPECT_EQ(space->findStartingCMStepContainer(s), -1);
    EXPECT_TRUE(logged("BF PR: " + std::string(s->id().c_str()) + " (s) removed from CAS"));
    EXPECT_EQ(m->tasks_running.getVirtual(0), 0);
    daemon_->deleteClusterAvailabilityVSpace();
    daemon_->unlockQueues("test");
    s->lock().p();
    s->setHasPreemptDependency(false);
    s->lock().v();
}

// At the end of a cycle the steps whose wait is over start, except an application step that waits for its
// data staging: the staging's dispatch starts it.
TEST_F(BackfillBooksTest, AnApplicationStepThatWaitsForItsStagingIsNotStartedAtTheCyclesEnd) {
    cmStep* s = step("app.1.0", {});
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    ConfigReadLock config;
    daemon_->lockQueues("test");
    s->lock().p();
    s->stepVars()->flags_ |= StepVars::kDstgDependent;
    s->stepVars()->dstg_dependency_ = "in.1.0";
    s->setHasPreemptDependency(true);
    s->lock().v();
    addStarting(s);
    s->lock().p();
    s->setHasPreemptDependency(false);
    s->lock().v();
    c.startStartableCMSteps();
    EXPECT_NE(c.findStartingStep(s), c.startingSet().end());
    EXPECT_FALSE(logged("BF PR:   starting startable step app.1.0"));
    EXPECT_EQ(s->state(), Step::IDLE);
    daemon_->unlockQueues("test");
    clock_.advance((JobStartPreemptCollection::kMaxStartingWait + 1) * 1000LL);
    daemon_->lockQueues("test");
    c.removeStuckStartingCMSteps();
    daemon_->unlockQueues("test");
}

// A step that must wait (a preempt dependency) gets an entry; an entry 1800 seconds old stays, one 1801
// seconds old is dropped with its mark.
TEST_F(BackfillBooksTest, AWaitingStepIsDroppedOnlyAfterItsMaximumWait) {
    cmStep* s = step("wait.1.0", {});
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    ConfigReadLock config;
    daemon_->lockQueues("test");
    s->lock().p();
    s->setHasPreemptDependency(true);
    s->lock().v();
    addStarting(s);
    daemon_->unlockQueues("test");
    ASSERT_NE(c.findStartingStep(s), c.startingSet().end());
    EXPECT_EQ(s->startingMark(), 1);
    c.lock().p();
    EXPECT_EQ(c.buildPreemptWaitList(s), 0);
    c.lock().v();

    clock_.advance(JobStartPreemptCollection::kMaxStartingWait * 1000LL);
    c.removeStuckStartingCMSteps();
    EXPECT_NE(c.findStartingStep(s), c.startingSet().end());
    clock_.advance(1000);
    c.removeStuckStartingCMSteps();
    EXPECT_EQ(c.findStartingStep(s), c.startingSet().end());
    EXPECT_EQ(s->startingMark(), 0);
    EXPECT_TRUE(logged("BF PR:   removing stuck starting step wait.1.0"));
    s->lock().p();
    s->setHasPreemptDependency(false);
    s->lock().v();
}

// ---- the DaemonInfo dumps ----

class BackfillDumpsTest : public BackfillBooksTest {
  protected:
    void TearDown() override {
        capture_.printer().set_debug_flags(kLogFlags);
        emptyPreemptCollection();
        daemon_->machines().serverpath.lock().p();
        for (cmMachine* m : listed_) {
            m->lock().p();
            daemon_->machines().serverpath.do_dequeue(m);
            m->setStatus(cmMachine::kOnServerpath, false);
            m->lock().v();
        }
        daemon_->machines().serverpath.lock().v();
        BackfillBooksTest::TearDown();
    }
    // A machine of the test on the machine tree.
    cmMachine* listed(const char* suffix) {
        cmMachine* m = machine(suffix);
        daemon_->machines().serverpath.lock().p();
        m->lock().p();
        daemon_->machines().serverpath.do_enqueue(m, m);
        m->setStatus(cmMachine::kOnServerpath, true);
        m->lock().v();
        daemon_->machines().serverpath.lock().v();
        listed_.push_back(m);
        return m;
    }
    std::vector<cmMachine*> listed_;
    // Runs f holding what the negotiator holds when it writes the dumps.
    template <class F>
    void asTheNegotiator(F f) {
        ConfigReadLock config;
        daemon_->machines().serverpath.lock().p();
        daemon_->lockQueues("test");
        JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
        c.lock().p();
        f();
        c.lock().v();
        daemon_->unlockQueues("test");
        daemon_->machines().serverpath.lock().v();
    }
    static std::string line(const char* fmt, const std::string& a, const std::string& b = "",
                            const std::string& c = "") {
        return std::string(string::format(fmt, a.c_str(), b.c_str(), c.c_str()).c_str());
    }
};

// The amount texts: the real value, then every time point of the table, wide or narrow; an empty table
// leaves the real value alone.
TEST_F(BackfillDumpsTest, AmountTexts) {
    struct Case {
        int points;
        int wide;
        const char* text;
    } const cases[] = {
        {3, 1, " 3,  3,  1, 12"}, {3, 0, "3,3,1,12"}, {3, 7, "3,3,1,12"}, {0, 1, " 3"}, {0, 0, "3"},
    };
    threePoints(clock_.now());
    ResourceAmount<int> a{AMOUNT_USED};
    a.setReal(3);
    a.decreaseVirtual(2, 1, 1);
    a.increaseVirtual(9, 2, 2);
    ResourceAmount<unsigned long> u{AMOUNT_USED};
    u.setReal(3);
    u.decreaseVirtual(2, 1, 1);
    u.increaseVirtual(9, 2, 2);
    for (const Case& c : cases) {
        virtual_spaces()->numSpaces = c.points;
        EXPECT_STREQ(PRT::resourceAmountToString(a, c.wide).c_str(), c.text) << c.points << " " << c.wide;
        if (c.wide == 1) {
            EXPECT_STREQ(PRT::resourceAmountToString(u).c_str(), c.text) << c.points;
        }
    }
    virtual_spaces()->numSpaces = 1;
}

// The analysis counts the steps that hold a machine against its real books: agreeing books give equal
// pairs and 0; a preempted step or one whose resources preemption released is not counted, so the books
// that still hold it disagree. A machine that two nodes of a step name holds the step once; a data-staging
// step's tasks are its own count.
TEST_F(BackfillDumpsTest, AnalysisComparesTheStepsHoldingAMachineWithItsBooks) {
    // Cases that leave their books disagreeing come last: the result covers every machine.
    struct Case {
        const char* what;
        int nodes;
        int state;
        bool released;
        unsigned flags;
        int result;
        const char* steps;
        const char* tasks;
        const char* dstgTasks;
    } const cases[] = {
        {"running", 1, Step::RUNNING, false, 0, 0, "(1, 1)", "(2, 2)", "(0, 0)"},
        {"two nodes on one machine", 2, Step::RUNNING, false, 0, 0, "(1, 1)", "(4, 4)", "(0, 0)"},
        {"data staging", 1, Step::RUNNING, false, StepVars::kDstgInbound, 0, "(1, 1)", "(0, 0)", "(2, 2)"},
        {"preempted", 1, Step::PREEMPTED, false, 0, 1, "(0, 1)", "(0, 2)", "(0, 0)"},
        {"resources released", 1, Step::RUNNING, true, 0, 1, "(0, 1)", "(0, 2)", "(0, 0)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "an" + std::to_string(n++) + ".1.0";
        // A machine of its own: what a case leaves charged stays out of the next.
        cmMachine* m = listed(id.c_str());
        const std::string name = m->name().c_str();
        cmStep* s = step(id.c_str(), std::vector<cmMachine*>(static_cast<size_t>(c.nodes), m));
        s->stepVars()->flags_ |= c.flags;
        charge(s);
        s->lock().p();
        s->state(c.state);
        s->setResourcesReleasedByPreemption(c.released);
        s->lock().v();
        capture_.sink().clear();
        int result = -1;
        asTheNegotiator([&] { result = PRT::printAnalysis(); });
        EXPECT_EQ(result, c.result) << c.what;
        const bool differ = c.result == 1;
        const std::string block = "BF PR: Analysis for machine " + name + ":\n" +
                                  "BF PR:   steps_running  (computed, real) = " + c.steps + "\n" +
                                  (differ ? "BF PR: ERROR!!! steps_running mismatch!\n" : "") +
                                  "BF PR:   tasks_running  (computed, real) = " + c.tasks + "\n" +
                                  (differ ? "BF PR: ERROR!!! tasks_running mismatch!\n" : "") +
                                  "BF PR:   dstg_tasks_running  (computed, real) = " + c.dstgTasks + "\n" +
                                  "BF PR:   virtuallyPreemptedStepCount     = (0)\n";
        EXPECT_TRUE(logged(block)) << c.what << "\n" << capture_.sink().all();
        s->lock().p();
        s->state(Step::IDLE);
        s->setResourcesReleasedByPreemption(false);
        s->lock().v();
        giveBack(s);
        s->stepVars()->flags_ &= ~c.flags;
    }
}

// The global step path tags each step by the collection's sets; its machines are listed only under debug
// flag 0x100000.
TEST_F(BackfillDumpsTest, GlobalStepPathTagsTheStepsAndListsTheirMachinesWhenTraced) {
    cmMachine* m = listed("m");
    cmStep* running = step("path-r.1.0", {m});
    cmStep* starting = step("path-s.1.0", {});
    cmStep* victim = step("path-p.1.0", {m});
    starting->lock().p();
    starting->setHasPreemptDependency(true);
    starting->lock().v();
    {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        addStarting(starting);
        daemon_->unlockQueues("test");
    }
    starting->lock().p();
    starting->setHasPreemptDependency(false);
    starting->lock().v();
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    c.lock().p();
    c.getPreemptPendingCMStepContainer(victim);
    c.lock().v();
    const std::string idle = Step::stateName(Step::IDLE);
    const std::string machineLine = line("BF PR: VR    %s has %s tasks wind={}\n", m->name().c_str(), "2");
    for (const uint64_t flags : {kLogFlags, uint64_t{1}}) {
        capture_.printer().set_debug_flags(flags);
        capture_.sink().clear();
        asTheNegotiator([] { PRT::printGlobalStepPath(); });
        const std::string all = capture_.sink().all();
        EXPECT_EQ(all.find("BF PR: global_step_path:\n"), 0u) << all;
        EXPECT_TRUE(logged("BF PR:   - path-r.1.0(r) " + idle + "\n")) << all;
        EXPECT_TRUE(logged("BF PR:   - path-s.1.0(s) " + idle + "\n")) << all;
        EXPECT_TRUE(logged("BF PR:   - path-p.1.0(p) " + idle + "\n")) << all;
        EXPECT_EQ(countLogged("BF PR:   - "), 3) << all;
        EXPECT_TRUE(logged("BF PR: end of global_step_path\n")) << all;
        if (flags == kLogFlags) {
            EXPECT_TRUE(logged("BF PR: VR Machine List for path-r.1.0\n" + machineLine)) << all;
            EXPECT_EQ(countLogged("BF PR: VR Machine List for "), 3) << all;
            EXPECT_EQ(countLogged(machineLine), 2) << all;
        } else {
            EXPECT_EQ(all.find("BF PR: VR"), std::string::npos) << all;
        }
    }
    (void)running;
}

// The inventory writes each book with its time points, the table of time points and the range.
TEST_F(BackfillDumpsTest, InventoryWritesTheBooksAndTheTimePoints) {
    cmMachine* m = listed("m");
    cmStep* s = step("inv.1.0", {m});
    const long now = clock_.now();
    threePoints(now);
    charge(s);
    capture_.sink().clear();
    asTheNegotiator([] { PRT::printInventory(); });
    const std::string all = capture_.sink().all();
    EXPECT_EQ(all.find("BF PR: inventory, START\n"), 0u) << all;
    EXPECT_TRUE(
        logged("BF PR: inventory, ClassRec ::name                      = [small]\n"
               "BF PR: inventory,          ::steps_running   (r,v0,v1) = "))
        << all;
    EXPECT_TRUE(logged("BF PR: inventory, UserRec  ::name                      = [alice]\n")) << all;
    EXPECT_TRUE(logged("BF PR: inventory, GroupRec ::name                      = [staff]\n")) << all;
    EXPECT_TRUE(
        logged(line("BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name().c_str()) +
               "BF PR: inventory,          ::steps_scheduled (r,v0,v1) =  0,  0,  0,  0\n"
               "BF PR: inventory,          ::steps_running   (r,v0,v1) =  1,  1,  1,  1\n"
               "BF PR: inventory,          ::tasks_running   (r,v0,v1) =  2,  2,  2,  2\n"
               "BF PR: inventory,          ::dstg_tasks_run  (r,v0,v1) =  0,  0,  0,  0\n"))
        << all;
    EXPECT_TRUE(logged("BF PR: inventory,          ::RCR->count(r,v0,v1), name =  2,  2,  2,  2 [small]\n"))
        << all;
    EXPECT_TRUE(
        logged("BF PR: inventory,          ::OXR->used (r,v0,v1), name = 200, 200, 200, 200 "
               "[ConsumableMemory]\n"))
        << all;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(logged(std::string(string::format("BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", i,
                                                      static_cast<int>(now + 100 * i), i,
                                                      virtual_spaces()->slotOfVirtualSpace(i))
                                           .c_str())))
            << all;
    EXPECT_TRUE(all.ends_with("BF PR: inventory, virtual space = V1..2\n")) << all;
    giveBack(s);
}

// The Torusline inventory dumps the scheduling model the daemon installed, and says so when there is none.
TEST_F(BackfillDumpsTest, ToruslineInventoryReadsTheInstalledModel) {
    capture_.sink().clear();
    PRT::printToruslineInventory();
    EXPECT_TRUE(logged("TL: inventory ERROR: cm::thecm->tlMachine() is NULL!\n")) << capture_.sink().all();
    cmTlMachine model;
    cmTlPartitionManager partitions(&model);
    cmTlPartition* p = partitions.getPartition(string("P1"));
    p->size_ = 512;
    cmTlMachine::install(&model);
    capture_.sink().clear();
    PRT::printToruslineInventory();
    cmTlMachine::remove(&model);
    EXPECT_EQ(capture_.sink().all(),
              "OX: TL: PT=P1(FREE) ex=0,0 OX's=F reusable=F shape=0x0x0 sz=512 conn=MESH\n");
}

// ---- the preempt dependencies of the cycle's start ----

class PreemptDependencyTest : public BackfillBooksTest {
  protected:
    void SetUp() override {
        config_.set("PREEMPT_CLASS[high]", "ENOUGH:low");
        config_.set("PREEMPT_CLASS[top]", "ALL:avuzoduzes");
        BackfillBooksTest::SetUp();
    }
};

// A step gets a preempt dependency when a step after it (the system-preempted queue first, then the
// global wait queue) may preempt it by its class rules; a data-staging or scale-across step only by an
// "avuzoduzes" rule. Positions of an earlier computation do not carry over.
TEST_F(PreemptDependencyTest, AStepBehindOneThatMayPreemptItWaits) {
    cmMachine* m = machine("m");
    struct Member {
        const char* cls;
        bool preempted;  // on the system-preempted queue, else waiting
        unsigned flags;
        bool dependency;
    };
    struct Case {
        const char* what;
        std::vector<Member> steps;
    } const cases[] = {
        {"behind a class whose rules name it", {{"low", false, 0, true}, {"high", false, 0, false}}},
        {"nothing left from the computation before", {{"low", false, 0, false}}},
        {"ahead of it", {{"high", false, 0, false}, {"low", false, 0, false}}},
        {"a preempted step comes before the waiting ones",
         {{"high", false, 0, false}, {"low", true, 0, true}, {"low", false, 0, false}}},
        {"a preempted step behind a waiting one", {{"low", false, 0, false}, {"high", true, 0, false}}},
        {"by the wildcard", {{"plain", false, 0, true}, {"high", false, 0, true}, {"top", false, 0, false}}},
        {"no class names a class of its own", {{"high", false, 0, false}, {"high", false, 0, false}}},
        {"data staging by a class rule",
         {{"low", false, StepVars::kDstgInbound, false}, {"high", false, 0, false}}},
        {"data staging by the wildcard",
         {{"low", false, StepVars::kDstgOutbound, true}, {"top", false, 0, false}}},
        {"scale-across by a class rule",
         {{"low", false, StepVars::kScaleAcross, false}, {"high", false, 0, false}}},
        {"scale-across by the wildcard",
         {{"low", false, StepVars::kScaleAcross, true}, {"top", false, 0, false}}},
    };
    auto* hard = dynamic_cast<Hard*>(daemon_->scheduler());
    ASSERT_NE(hard, nullptr);
    int n = 0;
    for (const Case& c : cases) {
        std::vector<cmStep*> steps;
        for (const Member& s : c.steps) {
            const std::string id = "dep" + std::to_string(n++) + ".1.0";
            cmStep* st = step(id.c_str(), {m}, false, s.cls);
            ConfigReadLock config;
            daemon_->lockQueues("test");
            st->lock().p();
            if (s.preempted) {
                cm::dequeue_step(st);
                st->preemptingStepId() = "preemptor.1.0";
                st->state(Step::PREEMPTED);
                cm::enqueue_step(st);
            }
            st->stepVars()->flags_ |= s.flags;
            // The opposite of what is expected: the computation must set or clear it.
            st->setHasPreemptDependency(!s.dependency);
            st->lock().v();
            daemon_->unlockQueues("test");
            steps.push_back(st);
        }
        {
            ConfigReadLock config;
            daemon_->lockQueues("test");
            hard->initializeStepPreemptDependencies();
            daemon_->unlockQueues("test");
        }
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i]->hasPreemptDependency(), c.steps[i].dependency) << c.what << ", step " << i;
            steps[i]->lock().p();
            steps[i]->stepVars()->flags_ &= ~c.steps[i].flags;
            steps[i]->setHasPreemptDependency(false);
            steps[i]->lock().v();
        }
        ConfigReadLock config;
        filer_->retireAll();
    }
    EXPECT_FALSE(logged("computeStepPreemptDependencies() ERROR")) << capture_.sink().all();
}

}  // namespace
