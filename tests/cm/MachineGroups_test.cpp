// Machine groups on the fake clock: the machine's summaries, the group's tests and membership, the
// regrouping after a startd report, and the qualification build that evaluates one member of a group.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cm/ServedMachines.h"
#include "cm/backfill/Hard.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/records/cmMachineGroup.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/OxCluster.h"
#include "machine/OxRunpolicy.h"

namespace {

class MachineGroupsTest : public ServedMachinesFixture {
public:
    void SetUp() override { start(); }
    void TearDown() override { stopServed([](cmMachine*) {}); }

    void start() {
        startServed(4);
        for (cmMachine* m : machines_) {
            m->lock().p();
            // The records outlive a daemon: what a test changed on them is set back.
            m->set_cpus(8);
            m->set_enforce_resources(0);
            m->set_custom_metric(0);
            m->setRunpolicy(new OxRunpolicy);
            m->lock().v();
        }
    }
    // What a startd report changes, then the regrouping that follows it.
    template <class Fn>
    void report(cmMachine* m, Fn change) {
        m->lock().p();
        change(m);
        m->lock().v();
        Hard::groupMachine(m);
    }
    void reportAll() {
        for (cmMachine* m : machines_) Hard::groupMachine(m);
    }
    cmMachineGroup* group(int i) {
        machines_[i]->lock().pr();
        cmMachineGroup* g = machines_[i]->machineGroup;
        machines_[i]->lock().v();
        return g;
    }
    size_t tableSize() {
        daemon_->plan().globalMachineGroupLock.pr();
        const size_t n = daemon_->plan().machineGroups.size();
        daemon_->plan().globalMachineGroupLock.v();
        return n;
    }
    bool inTable(cmMachineGroup* g) {
        daemon_->plan().globalMachineGroupLock.pr();
        bool found = false;
        for (const auto& [id, entry] : daemon_->plan().machineGroups)
            found = found || (entry == g && id == g->groupNumber());
        daemon_->plan().globalMachineGroupLock.v();
        return found;
    }
    static std::string numberedName(cmMachineGroup* g) {
        return "machGroup_" + std::to_string(g->groupNumber()) + "[";
    }
};

// ---- the machine's summaries ----

TEST_F(MachineGroupsTest, SummariesAreBuiltOnceAndRebuiltOnlyAfterTheyAreCleaned) {
    cmMachine* m = machines_[0];
    m->lock().p();
    // Without summaries, cleaning only resets the two cached values.
    m->pcoreSiblingCount = 5;
    m->startExprText = "stale";
    m->cleanAllSummary();
    EXPECT_EQ(m->pcoreSiblingCount, -1);
    EXPECT_EQ(std::string(m->startExprText.c_str()), "");

    Vector<string> features;
    features.insert(string("zeta"));
    features.insert(string("alpha"));
    m->set_feature_list(features);
    const FeatureListSummary_t& first = m->getFeatureListSummary();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(std::string(first[0].c_str()), "alpha");  // sorted
    features.insert(string("beta"));
    m->set_feature_list(features);
    EXPECT_EQ(&m->getFeatureListSummary(), &first);
    EXPECT_EQ(m->getFeatureListSummary().size(), 2u);
    m->cleanAllSummary();
    EXPECT_EQ(m->getFeatureListSummary().size(), 3u);

    // The START text is the parsed expression's, so spellings of one expression are equal.
    m->runpolicy()->setStartExpr("START = (Cpus>=8)");
    EXPECT_EQ(std::string(m->getSTARTExpr().c_str()), "(Cpus >= 8)");
    m->cleanAllSummary();
    m->lock().v();
}

// ---- one group's operations ----

TEST_F(MachineGroupsTest, MembershipChangesOnlyOnceAndDeleteClearsThePendingMark) {
    auto* g = new cmMachineGroup;
    g->get_ref("test");
    cmMachineGroup::iterator it;
    EXPECT_EQ(g->getFirstMachine(it), nullptr);
    cmMachine* m = machines_[0];
    m->lock().p();
    daemon_->plan().globalMachineGroupLock.p();
    g->init(*m);
    daemon_->plan().globalMachineGroupLock.v();
    g->groupLock.p();
    g->addMachine(m);
    const int refs = g->ref_count();
    const int lines = countLogged("add machine, [\"" + std::string(m->name().c_str()) + "\":S] to   group");
    g->addMachine(m);
    EXPECT_EQ(g->countAll(), 1);
    EXPECT_EQ(g->ref_count(), refs);
    EXPECT_EQ(countLogged("add machine, [\"" + std::string(m->name().c_str()) + "\":S] to   group"), lines);
    EXPECT_EQ(g->getFirstMachine(it), m);
    EXPECT_EQ(g->getNextMachine(it), nullptr);

    g->setPending(m);
    EXPECT_TRUE(g->isPending(m));
    g->delMachine(m);
    EXPECT_FALSE(g->isPending(m));
    EXPECT_FALSE(g->isGrouped(m));
    EXPECT_EQ(m->machineGroup, nullptr);
    g->delMachine(m);  // not a member: nothing
    EXPECT_EQ(g->countAll(), 0);
    g->addMachine(m);  // the pending mark stays clear
    EXPECT_FALSE(g->isPending(m));
    g->delMachine(m);
    g->groupLock.v();
    m->lock().v();
    EXPECT_EQ(g->rel_ref("test"), 0);
}

TEST_F(MachineGroupsTest, EveryInitTakesTheNextNumberAndNamesTheGroupByIt) {
    auto* g = new cmMachineGroup;
    g->get_ref("test");
    EXPECT_EQ(std::string(g->name().c_str()), "UNKNOWN");
    cmMachine* m = machines_[0];
    m->lock().p();
    daemon_->plan().globalMachineGroupLock.p();
    g->init(*m);
    const int first = g->groupNumber();
    g->init(*m);  // an empty group may be initialised again
    daemon_->plan().globalMachineGroupLock.v();
    m->lock().v();
    EXPECT_EQ(g->groupNumber(), first + 1);
    EXPECT_EQ(std::string(g->name().c_str()).rfind(numberedName(g), 0), 0u) << g->name().c_str();
    EXPECT_TRUE(logged("initialize cmMachineGroup " + std::string(g->name().c_str()) + ", initial machine " +
                       m->name().c_str()));
    EXPECT_EQ(g->rel_ref("test"), 0);
}

TEST_F(MachineGroupsTest, InitOfAGroupWithMembersIsABrokenInvariant) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* g = new cmMachineGroup;
            g->get_ref("test");
            cmMachine* m = machines_[0];
            m->lock().p();
            daemon_->plan().globalMachineGroupLock.p();
            g->init(*m);
            g->groupLock.p();
            g->addMachine(m);
            g->groupLock.v();
            g->init(*m);
        },
        "countAll == 0");
}

// ---- regrouping after a report ----

TEST_F(MachineGroupsTest, EqualMachinesShareOneGroupAndAnUnchangedMachineStays) {
    reportAll();
    cmMachineGroup* g = group(0);
    ASSERT_NE(g, nullptr);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(group(i), g) << i;
    EXPECT_EQ(g->countAll(), 4);
    EXPECT_EQ(tableSize(), 1u);
    EXPECT_TRUE(inTable(g));
    // The custom metric is copied, never compared.
    report(machines_[1], [](cmMachine* m) { m->set_custom_metric(7); });
    EXPECT_EQ(group(1), g);
    // A pending member that still fits stays, its mark cleared; the grouping frees its summaries.
    g->groupLock.p();
    g->setPending(machines_[2]);
    g->groupLock.v();
    Hard::groupMachine(machines_[2]);
    EXPECT_EQ(group(2), g);
    g->groupLock.pr();
    EXPECT_FALSE(g->isPending(machines_[2]));
    g->groupLock.v();
    EXPECT_EQ(machines_[2]->summaries.features, nullptr);
    EXPECT_EQ(tableSize(), 1u);
}

TEST_F(MachineGroupsTest, AChangedMachineMovesToAGroupThatAcceptsItOrFoundsOne) {
    reportAll();
    cmMachineGroup* g1 = group(0);
    const int id1 = g1->groupNumber();
    // A machine of a new kind leaves a group with other members, which keeps its id and members.
    report(machines_[3], [](cmMachine* m) { m->set_cpus(32); });
    cmMachineGroup* g2 = group(3);
    ASSERT_NE(g2, nullptr);
    EXPECT_NE(g2, g1);
    EXPECT_EQ(g1->groupNumber(), id1);
    EXPECT_EQ(g1->countAll(), 3);
    EXPECT_TRUE(inTable(g1));
    EXPECT_EQ(tableSize(), 2u);
    // Another machine that becomes alike joins the existing group.
    report(machines_[2], [](cmMachine* m) { m->set_cpus(32); });
    EXPECT_EQ(group(2), g2);
    EXPECT_EQ(g2->countAll(), 2);
    EXPECT_EQ(g1->countAll(), 2);
    // A changed run policy moves a machine too.
    report(machines_[1], [](cmMachine* m) { m->runpolicy()->setMachineMode("batch"); });
    EXPECT_NE(group(1), g1);
    EXPECT_EQ(tableSize(), 3u);
    // A machine without a run policy is in no group, and its old group, now empty, leaves the table.
    cmMachineGroup* g3 = group(1);
    g3->get_ref("test");
    report(machines_[1], [](cmMachine* m) { m->setRunpolicy(nullptr); });
    EXPECT_EQ(group(1), nullptr);
    EXPECT_FALSE(inTable(g3));
    EXPECT_EQ(g3->rel_ref("test"), 0);
    EXPECT_EQ(tableSize(), 2u);
}

TEST_F(MachineGroupsTest, TheLastMemberThatChangesGetsItsGroupBackUnderANewNumber) {
    reportAll();
    report(machines_[3], [](cmMachine* m) { m->set_cpus(32); });
    cmMachineGroup* g = group(3);
    const int before = g->groupNumber();
    report(machines_[3], [](cmMachine* m) { m->set_cpus(16); });
    EXPECT_EQ(group(3), g);
    EXPECT_GT(g->groupNumber(), before);
    EXPECT_EQ(g->countAll(), 1);
    EXPECT_TRUE(inTable(g));
    EXPECT_EQ(std::string(g->name().c_str()).rfind(numberedName(g), 0), 0u);
    EXPECT_EQ(tableSize(), 2u);
}

TEST_F(MachineGroupsTest, TwoMachinesOfANewKindReportedAtOnceEndInOneGroup) {
    reportAll();
    for (int i : {2, 3}) {
        machines_[i]->lock().p();
        machines_[i]->set_cpus(64);
        machines_[i]->lock().v();
    }
    std::atomic<int> ready{0};
    auto regroup = [&](cmMachine* m) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        Hard::groupMachine(m);
    };
    std::thread a(regroup, machines_[2]);
    std::thread b(regroup, machines_[3]);
    a.join();
    b.join();
    ASSERT_NE(group(2), nullptr);
    EXPECT_EQ(group(2), group(3));
    EXPECT_EQ(group(2)->countAll(), 2);
    EXPECT_EQ(tableSize(), 2u);
}

// Under an enforcing cluster the enforce settings separate machines; a member whose setting changes
// stays in its group, which ignores the configuration test.
TEST_F(MachineGroupsTest, EnforceSettingsSeparateOnlyUnderAnEnforcingCluster) {
    for (bool enforcing : {false, true}) {
        SCOPED_TRACE(enforcing);
        stopServed([](cmMachine*) {});
        machines_.clear();
        config_.set("ENFORCE_RESOURCE_USAGE", enforcing ? "ConsumableMemory" : "");
        start();
        {
            ConfigReadLock config;
            OxCluster* cluster = OxConfig::this_cluster();
            ASSERT_NE(cluster, nullptr);
            ASSERT_EQ(cluster->settings().enforce_resource_usage.empty(), !enforcing);
        }
        reportAll();
        cmMachineGroup* g = group(0);
        report(machines_[0], [](cmMachine* m) { m->set_enforce_resources(1); });
        EXPECT_EQ(group(0), g);
        report(machines_[1], [](cmMachine* m) {
            m->set_enforce_resources(1);
            // Out of its group first, as a changed attribute would take it.
            m->set_cpus(4);
        });
        report(machines_[1], [](cmMachine* m) { m->set_cpus(8); });
        EXPECT_EQ(group(1) == g, !enforcing);
    }
}

// ---- the qualification build over groups ----

class GroupQualificationTest : public MachineGroupsTest {
public:
    cmStep* step(const std::string& id, int machines, int tasks) {
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        s->stepVars()->wallClockLimit().hard_ = 3600;
        s->stepVars()->wallClockLimit().soft_ = 3600;
        StepFiler::addNode(s, machines, tasks);
        return filer_->file(s);
    }
    int qualify(cmStep* s) {
        ConfigReadLock config;
        daemon_->machines().serverpath.lock().p();
        daemon_->lockQueues("test");
        s->recreate_step_vector = 1;
        hard_.do_create_vector_map(s);
        daemon_->unlockQueues("test");
        daemon_->machines().serverpath.lock().v();
        return s->machine_usable;
    }
    Hard hard_;
};

TEST_F(GroupQualificationTest, OneMemberIsEvaluatedForItsGroupAndAPendingMemberOnItsOwn) {
    cmStep* s = step("q", 2, 2);
    const std::string looking = "create_vector_map is looking at machine ";
    // Ungrouped: every machine is evaluated.
    int before = countLogged(looking);
    EXPECT_EQ(qualify(s), 4);
    EXPECT_EQ(countLogged(looking) - before, 4);

    reportAll();
    before = countLogged(looking);
    EXPECT_EQ(qualify(s), 4);
    EXPECT_EQ(countLogged(looking) - before, 1);
    for (cmMachine* m : machines_) EXPECT_TRUE((*s->machineMaps()[0])[m->number()]) << m->name().c_str();

    cmMachineGroup* g = group(0);
    g->groupLock.p();
    g->setPending(machines_[3]);
    g->groupLock.v();
    before = countLogged(looking);
    EXPECT_EQ(qualify(s), 4);
    EXPECT_EQ(countLogged(looking) - before, 2);
    // Once evaluated on its own before the groups, once now.
    EXPECT_EQ(countLogged(looking + std::string(machines_[3]->name().c_str())), 2);
}

}  // namespace
