// The adapter windows a starting preemptor takes over: its need per switch adapter covered by suspended
// victims, by victims that were starting preemptors and by preempted steps, the surplus lent on, the lists
// handed over, and a resuming step's victims and preempted steps lending theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/CollectionReset.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/StepFiling.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machine/OxAdapter.h"
#include "thread/Clock.h"

namespace {

// A victim of the starter: its class rule's method (0 suspend, 1 vacate) and the windows of each of its
// network usages.
struct Victim {
    int method;
    std::vector<int> windows;
};

class PreemptWindowsTest : public CmFixture {
  protected:
    virtual const char* support() const { return "FULL"; }
    void SetUp() override {
        config_.set("PREEMPTION_SUPPORT", support());
        startDaemon();
        filer_ = std::make_unique<StepFiler>(*daemon_);
        schedd_ = machine("schedd");
    }
    void TearDown() override {
        emptyPreemptCollection();
        {
            ConfigReadLock config;
            filer_.reset();
        }
        for (cmMachine* m : machines_) m->rel_ref("test");
    }

    std::string name(const std::string& suffix) const {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." + suffix;
    }
    // A registry machine of this test with one ready switch adapter on network 5.
    cmMachine* machine(const std::string& suffix) {
        auto* m = static_cast<cmMachine*>(Machine::get_machine((name(suffix) + ".win").c_str()));
        machines_.push_back(m);
        m->lock().p();
        auto* sw = new OxSwitchAdapter("sn0");
        sw->setNetworkId(5);
        m->adapters().insert_last(sw);
        m->lock().v();
        return m;
    }
    static OxSwitchAdapter* adapter(cmMachine* m) {
        UiLink<OxAdapter>* cur = nullptr;
        return static_cast<OxSwitchAdapter*>(m->adapters().list().next(cur));
    }
    // A filed idle step with one task on the machine and one usage of windows on every switch network per
    // entry of windows.
    cmStep* step(const std::string& id, cmMachine* m, const std::vector<int>& windows) {
        cmStep* s = filer_->fileIdle(name(id).c_str(), schedd_);
        auto* node = new Node;
        node->tasks().insert_last(new Task);
        AttributedListBase::cursor_t cur = nullptr;
        node->machines().AttributedListBase::insert_last(m, cur);
        static_cast<NodeMachineUsage*>(cur->elem->attribute())->count_ = 1;
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        Step::machine_cursor_t mc = nullptr;
        s->machines().insert_last(m, mc);
        for (int w : windows) {
            auto u = std::make_unique<OxNetworkUsage>();
            u->network_id = 0;
            u->instances = 1;
            u->window_multiplier = static_cast<uint16_t>(w);
            s->networkUsages().push_back(std::move(u));
        }
        return s;
    }
    // Under the collection: the starter's entry, with the victims as its direct victims by their methods.
    void enter(cmStep* starter, const std::vector<cmStep*>& victims, const std::vector<int>& methods) {
        JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
        c.lock().p();
        auto* e =
            new StartingCMStepContainer(starter, PreemptResourcesTracker::TERMINATE, Clock::get().now());
        auto position = c.insertStartingCMStepContainer(e);
        for (size_t i = 0; i < victims.size(); ++i) {
            auto pp = c.getPreemptPendingCMStepContainer(victims[i]);
            (*pp)->preemptMethod = methods[i];
            (*pp)->directPreemptor = position;
            (*pp)->hasDirectPreemptor = true;
            e->directDependencies.push_back(pp);
        }
        c.lock().v();
    }
    // One of the two recordings with the holds of the dispatcher of a preempting step: "Update Queues",
    // the collection for write, global_steppath for read, the starter promotable, the victims and the
    // window steps for write, every machine. The queues nest step locks in id order: the tests name the
    // starter, its victims and the window steps in that order.
    void record(cmStep* starter, const std::vector<cmStep*>& victims, const std::vector<cmStep*>& windowSteps,
                bool waiting, bool resume = false) {
        underQueues([&] {
            JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
            c.lock().p();
            daemon_->queues().global_steppath.lock().pr();
            starter->lock().pr_promote();
            std::vector<cmMachine*> held;
            for (cmStep* s : victims) s->lock().p();
            for (cmStep* s : windowSteps) s->lock().p();
            std::vector<cmStep*> steps{starter};
            steps.insert(steps.end(), victims.begin(), victims.end());
            steps.insert(steps.end(), windowSteps.begin(), windowSteps.end());
            for (cmStep* x : steps)
                for (cmMachine* m : PreemptResourcesTracker::machinesOf(x))
                    if (std::find(held.begin(), held.end(), m) == held.end()) held.push_back(m);
            PreemptResourcesTracker::lockMachinesOf(held);
            if (resume)
                c.recordPreemptedResumeByPreemption(starter, windowSteps, waiting);
            else
                c.recordPreemptionWindowInfo(starter, windowSteps, waiting);
            PreemptResourcesTracker::unlockMachinesOf(held);
            for (cmStep* s : windowSteps) s->lock().v();
            for (cmStep* s : victims) s->lock().v();
            starter->lock().v();
            daemon_->queues().global_steppath.lock().v();
            c.lock().v();
        });
    }
    static std::vector<std::string> list(cmStep* s) {
        std::vector<std::string> out;
        for (int i = 0; i < s->preemptedStepIds().size(); ++i)
            out.emplace_back(s->preemptedStepIds()[i].c_str());
        return out;
    }

    cmMachine* schedd_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::unique_ptr<StepFiler> filer_;
};

// An Idle starter that needs `need` windows on the adapter, its victims and window steps (each 1 task on
// the same machine): the windows recorded as used from each (victims first, then window steps), what
// becomes free preempted windows and which steps the starter then uses windows of.
struct RecordCase {
    const char* what;
    int need;
    std::vector<Victim> victims;
    std::vector<int> windowSteps;
    bool waiting;
    std::vector<int> used;
    int free;
    std::vector<std::string> uses;  // "v<i>" and "w<i>"
    bool torusline = false;
};

TEST_F(PreemptWindowsTest, NeedIsCoveredByWhatTheVictimsAndPreemptedStepsHoldAndTheSurplusIsLent) {
    const std::vector<RecordCase> cases = {
        {"a vacated victim without the flag records nothing and keeps the need",
         6,
         {{1, {8}}, {0, {4}}},
         {},
         true,
         {0, 4},
         0,
         {"v1"}},
        {"a window step of 8 where 6 are needed", 6, {}, {8}, false, {6}, 2, {"w0"}},
        {"suspended victims in order, the rest lent",
         6,
         {{0, {4}}, {0, {4}}},
         {},
         true,
         {4, 2},
         2,
         {"v0", "v1"}},
        {"victims before window steps", 5, {{0, {3}}}, {4}, true, {3, 2}, 2, {"v0", "w0"}},
        // Each usage's windows are recorded: the second adds to the first.
        {"a step with two usages on the adapter", 6, {}, {4, 4}, false, {6}, 2, {"w0"}},
        {"nothing to take over", 6, {}, {}, true, {}, 0, {}},
        {"a Torusline starter", 6, {}, {8}, false, {0}, 0, {}, true},
    };
    int n = 0;
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string k = "c" + std::to_string(n++);
        cmMachine* m = machine(k);
        cmStep* starter = step(k + ".starter", m, {c.need});
        if (c.torusline) starter->job_type_ = Step::kJobTorusline;
        std::vector<cmStep*> victims, windowSteps, all;
        std::vector<int> methods;
        for (size_t i = 0; i < c.victims.size(); ++i) {
            victims.push_back(step(k + ".v" + std::to_string(i), m, c.victims[i].windows));
            methods.push_back(c.victims[i].method);
        }
        // The "two usages" case gives its window step both usages.
        if (std::string(c.what) == "a step with two usages on the adapter")
            windowSteps.push_back(step(k + ".w0", m, c.windowSteps));
        else
            for (size_t i = 0; i < c.windowSteps.size(); ++i)
                windowSteps.push_back(step(k + ".w" + std::to_string(i), m, {c.windowSteps[i]}));
        all = victims;
        all.insert(all.end(), windowSteps.begin(), windowSteps.end());
        if (c.waiting) enter(starter, victims, methods);

        record(starter, victims, windowSteps, c.waiting);

        OxWindowIds& ids = adapter(m)->windowIds();
        ASSERT_EQ(all.size(), c.used.size());
        for (size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ(ids.getPreemptingUsingPreemptedWindowCount(starter->id(), all[i]->id()), c.used[i])
                << i;
        EXPECT_EQ(ids.freePreemptedWindowCount(), c.free);
        EXPECT_EQ(ids.neededWindowCount(), 0);
        std::vector<std::string> expected;
        for (const std::string& u : c.uses) expected.push_back(name(k + "." + u));
        EXPECT_EQ(list(starter), expected);
        EXPECT_EQ(starter->windowsLent(), !expected.empty());
        for (cmStep* w : windowSteps)
            EXPECT_EQ(std::string(w->preemptingStepId().c_str()), c.torusline ? "" : starter->id().c_str());
        // A vacated victim hands nothing over while it ends: its preemptor hand-over flag is cleared.
        for (size_t i = 0; i < victims.size(); ++i)
            if (c.victims[i].method == 1) {
                EXPECT_FALSE(victims[i]->windowsReleased()) << i;
            }
    }
}

// A vacated victim that was a starting preemptor itself (it used 4 windows of p0, preempted with p1): the
// starter takes over its list, p0 and p1 wait for the starter, and the windows it used of p0 are the
// starter's now. Its own windows are given back once.
TEST_F(PreemptWindowsTest, AVictimThatWasAStartingPreemptorHandsItsListToTheStarter) {
    cmMachine* m = machine("m");
    cmStep* starter = step("starter", m, {4});
    cmStep* victim = step("victim", m, {4});
    cmStep* p0 = step("p0", m, {4});
    cmStep* p1 = step("p1", m, {2});
    cmStep* other = step("other", m, {4});
    OxSwitchAdapter* sw = adapter(m);
    // The victim and another step run with their windows charged; the victim uses p0's lent windows.
    for (cmStep* s : {victim, other}) {
        sw->chargeUsage(*s->networkUsages().front(), 1);
        s->setWindowsHeld(true);
    }
    sw->windowIds().setPreemptingStepUsedPreemptedWindow(victim->id(), p0->id(), 4);
    victim->setWindowsLent(true);
    victim->preemptedStepIds().insert(p0->id());
    victim->preemptedStepIds().insert(p1->id());
    p0->preemptingStepId() = victim->id();
    p1->preemptingStepId() = victim->id();
    // Preempting the victim named the starter its preemptor.
    victim->preemptingStepId() = starter->id();
    enter(starter, {victim}, {1});

    record(starter, {victim}, {}, true);

    EXPECT_EQ(list(starter), (std::vector<std::string>{p0->id().c_str(), p1->id().c_str()}));
    EXPECT_EQ(victim->preemptedStepIds().size(), 0);
    EXPECT_FALSE(victim->windowsLent());
    EXPECT_FALSE(victim->windowsReleased());
    EXPECT_TRUE(starter->windowsLent());
    EXPECT_EQ(std::string(p0->preemptingStepId().c_str()), starter->id().c_str());
    EXPECT_EQ(std::string(p1->preemptingStepId().c_str()), starter->id().c_str());
    OxWindowIds& ids = sw->windowIds();
    EXPECT_EQ(ids.getPreemptingUsingPreemptedWindowCount(starter->id(), p0->id()), 4);
    EXPECT_EQ(ids.getUsingPreemptedWindowCount(victim->id()), 0);
    EXPECT_EQ(ids.getPreemptingUsingPreemptedWindowCount(starter->id(), victim->id()), 0);
    EXPECT_EQ(ids.freePreemptedWindowCount(), 0);
    // The victim's own windows are back; its end gives back nothing more (the other step keeps its 4).
    EXPECT_EQ(sw->windowsInUse(), 4);
    m->lock().p();
    victim->releaseNetwork(m, 1, false);
    m->lock().v();
    EXPECT_EQ(sw->windowsInUse(), 4);
}

// A Preempted starter resuming by preemption: its window steps lend their windows; waiting, its suspended
// victims lend theirs too and a vacated one loses its hand-over flag.
TEST_F(PreemptWindowsTest, AResumingStarterLendsTheWindowsOfItsWindowStepsAndSuspendedVictims) {
    for (bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting" : "now");
        const std::string k = waiting ? "wait" : "now";
        cmMachine* m = machine(k);
        cmStep* starter = step(k + ".starter", m, {6});
        cmStep* suspended = step(k + ".suspended", m, {4});
        cmStep* vacated = step(k + ".vacated", m, {5});
        cmStep* lender = step(k + ".window", m, {3});
        if (waiting) enter(starter, {suspended, vacated}, {0, 1});

        record(starter, {suspended, vacated}, {lender}, waiting, true);

        EXPECT_EQ(adapter(m)->windowIds().freePreemptedWindowCount(), waiting ? 3 + 4 : 3);
        EXPECT_EQ(vacated->windowsReleased(), !waiting);
        EXPECT_TRUE(suspended->windowsReleased());
    }
}

// Registering a starter that waits (here for the end of the cycle) records the windows it takes over
// under the holds it takes itself: the window steps' and every machine's.
TEST_F(PreemptWindowsTest, ARegisteredStarterRecordsTheWindowsItTakesOver) {
    cmMachine* m = machine("m");
    cmStep* starter = step("starter", m, {6});
    cmStep* window = step("window", m, {8});
    starter->setHasPreemptDependency(true);
    underQueues([&] {
        JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
        c.lock().p();
        daemon_->queues().global_steppath.lock().pr();
        starter->lock().pr_promote();
        c.addStartingCMStep(starter, {}, {}, {window});
        starter->lock().v();
        daemon_->queues().global_steppath.lock().v();
        c.lock().v();
    });
    OxWindowIds& ids = adapter(m)->windowIds();
    EXPECT_EQ(ids.getPreemptingUsingPreemptedWindowCount(starter->id(), window->id()), 6);
    EXPECT_EQ(ids.freePreemptedWindowCount(), 2);
    EXPECT_EQ(list(starter), (std::vector<std::string>{window->id().c_str()}));
    EXPECT_EQ(std::string(window->preemptingStepId().c_str()), starter->id().c_str());
}

// PREEMPTION_SUPPORT NO_ADAPTER: a suspended step keeps its windows.
class PreemptWindowsNoAdapterTest : public PreemptWindowsTest {
  protected:
    const char* support() const override { return "NO_ADAPTER"; }
};

TEST_F(PreemptWindowsNoAdapterTest, SuspendedVictimsLendNoWindows) {
    cmMachine* m = machine("m");
    cmStep* starter = step("starter", m, {6});
    cmStep* suspended = step("suspended", m, {4});
    enter(starter, {suspended}, {0});
    record(starter, {suspended}, {}, true);
    OxWindowIds& ids = adapter(m)->windowIds();
    EXPECT_EQ(ids.getPreemptingUsingPreemptedWindowCount(starter->id(), suspended->id()), 0);
    EXPECT_EQ(ids.freePreemptedWindowCount(), 0);
    EXPECT_EQ(ids.neededWindowCount(), 0);
    EXPECT_EQ(starter->preemptedStepIds().size(), 0);
    EXPECT_FALSE(starter->windowsLent());

    cmStep* resumer = step("resumer", m, {6});
    cmStep* other = step("stopped", m, {4});
    enter(resumer, {other}, {0});
    record(resumer, {other}, {}, true, true);
    EXPECT_EQ(ids.freePreemptedWindowCount(), 0);
}

}  // namespace
