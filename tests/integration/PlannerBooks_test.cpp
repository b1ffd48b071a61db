// What the central manager books for running steps, end to end on the real daemons: consumables under both
// policies, the processors of steps bound to cpus across a restart of the central manager, not-shared steps
// that reserve their start behind a running one, and coscheduled steps that start together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/StepRunFixture.h"

namespace {

std::string oxq_binary() {
    return std::string(OX_BINARY_DIR) + "/commands/oxq";
}

class PlannerBooksTest : public StepRunTest {
  protected:
    std::unique_ptr<CommandRun> oxq(std::vector<std::string> words) {
        auto run = std::make_unique<CommandRun>(work(), oxq_binary(), std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name("oxq");
        return run;
    }
    // Waits until what oxq prints for the words holds text.
    bool oxqShows(const std::vector<std::string>& words, const std::string& text,
                  std::string* out = nullptr) {
        return DaemonProcess::wait_until(
            [&] {
                auto run = oxq(words);
                const bool shown = run->run() == 0 && run->out().find(text) != std::string::npos;
                if (out) *out = run->out();
                return shown;
            },
            60000);
    }
    // One gated step of class small with a wall-clock limit and the job command file lines extra; its step
    // id.
    std::string submitStep(const std::string& name, const std::string& extra, const std::string& gate) {
        const std::string job = submit(name + ".cmd", "#OX wall_clock_limit = 00:10:00\n" + extra +
                                                          gatedStep("small", gate) + "#OX end_step\n");
        return job.empty() ? job : job + ".0";
    }
    // Cycles of either policy.
    int anyCycles() const {
        return cm_->count("Do_negotiations time = ") + cm_->count("OX: Do_hard_dispatching_time = ");
    }
    bool moreAnyCycles(int n) const {
        const int from = anyCycles();
        return DaemonProcess::wait_until([&] { return anyCycles() >= from + n; }, 60000);
    }
    // The marks-file line of what first: the position of "start step" and of "end step" ("" none: npos).
    size_t markAt(const std::string& what, const std::string& step) const {
        const std::vector<std::vector<std::string>> all = marks();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].size() >= 2 && all[i][0] == what && all[i][1] == step) return i;
        return std::string::npos;
    }
};

// ---- consumables, under both policies ----

class ConsumablesTest : public PlannerBooksTest, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        PlannerBooksTest::SetUp();
        // One machine of 1,000 MB with two starters: room for two steps by starters, for one by memory.
        cluster_.replaceAdmin(host_name() +
                              ": type = machine\n"
                              "          schedd_host = true\n"
                              "          class = small(2)\n"
                              "          max_starters = 2\n"
                              "          resources = ConsumableMemory(1000 mb)\n");
        cluster_.set("SCHEDULER_TYPE", GetParam()).set("SCHEDULE_BY_RESOURCES", "ConsumableMemory");
    }
    bool backfill() const { return std::string(GetParam()) == "BACKFILL"; }
};

TEST_P(ConsumablesTest, TwoStepsOf800MbRunOneAfterTheOther) {
    startCluster(false);
    const std::string memory = "#OX resources = ConsumableMemory(800 mb)\n";
    const std::string first = submitStep("first", memory, "first.go");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(reaches(first, "RUNNING")) << cm_->log();
    const std::string second = submitStep("second", memory, "second.go");
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(
        cm_->waitFor("Job " + second.substr(0, second.size() - 2) + " is to be put in jobpath Btree"));
    ASSERT_TRUE(moreAnyCycles(3));
    EXPECT_EQ(markCount("start", second), 0);
    EXPECT_FALSE(reaches(second, "PENDING", 0)) << cm_->log();

    // The diagnosis names the consumable: the backfill planner's reason, the requirement of the long listing
    // under hold-and-defer (whose pass leaves the step no message).
    std::string out;
    if (backfill())
        EXPECT_TRUE(oxqShows({"-s", second}, "does not have enough consumable resources", &out)) << out;
    else
        EXPECT_TRUE(oxqShows({"-s", "-l", second}, "ConsumableMemory(", &out)) << out;

    open("first.go");
    ASSERT_TRUE(reaches(second, "RUNNING")) << cm_->log();
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", second) == 1; }, 60000));
    EXPECT_LT(markAt("end", first), markAt("start", second));
    open("second.go");
    EXPECT_TRUE(reaches(second, "COMPLETED")) << cm_->log();
}

INSTANTIATE_TEST_SUITE_P(Policies, ConsumablesTest, ::testing::Values("BACKFILL", "HOLD_DEFER"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "BACKFILL" ? "Backfill" : "HoldAndDefer";
                         });

// ---- processors of steps bound to cpus ----

class AffinityTest : public PlannerBooksTest {
  protected:
    void SetUp() override {
        PlannerBooksTest::SetUp();
        // This host alone, its cpus counted as ConsumableCpus, room for three steps.
        cluster_.replaceAdmin(host_name() +
                              ": type = machine\n"
                              "          schedd_host = true\n"
                              "          class = small(3)\n"
                              "          max_starters = 3\n"
                              "          resources = ConsumableCpus(ALL)\n");
        cluster_.set("SCHEDULER_TYPE", "BACKFILL").set("MAX_TOP_DOGS", "1");
    }
    // The cpus the long listing says the step's task uses on its machine ("Allocated Hosts :
    // host:state:,0-1").
    std::set<int> cpusOf(const std::string& step) {
        std::set<int> cpus;
        std::string out;
        EXPECT_TRUE(oxqShows({"-l", step}, "Allocated Hosts : ", &out)) << out;
        const size_t at = out.find("Allocated Hosts : ");
        if (at == std::string::npos) return cpus;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        std::istringstream items(line.substr(line.rfind(':') + 1));
        for (std::string item; std::getline(items, item, ',');) {
            if (item.empty()) continue;
            const size_t dash = item.find('-');
            const int lo = std::stoi(item.substr(0, dash));
            const int hi = dash == std::string::npos ? lo : std::stoi(item.substr(dash + 1));
            for (int c = lo; c <= hi; ++c) cpus.insert(c);
        }
        return cpus;
    }
    static bool disjoint(const std::set<int>& a, const std::set<int>& b) {
        for (int c : a)
            if (b.count(c)) return false;
        return true;
    }
};

TEST_F(AffinityTest, StepsBoundToCpusNeverShareOneAndARestartedManagerKeepsThem) {
    startCluster(false);
    const std::string bound =
        "#OX job_type = parallel\n#OX rset = RSET_MCM_AFFINITY\n#OX resources = ConsumableCpus(2)\n";
    const std::string a = submitStep("a", bound, "a.go");
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(reaches(a, "RUNNING")) << cm_->log();
    const std::string b = submitStep("b", bound, "b.go");
    ASSERT_FALSE(b.empty());
    ASSERT_TRUE(reaches(b, "RUNNING")) << cm_->log();
    const std::set<int> cpusA = cpusOf(a);
    const std::set<int> cpusB = cpusOf(b);
    EXPECT_EQ(cpusA.size(), 2u);
    EXPECT_EQ(cpusB.size(), 2u);
    EXPECT_TRUE(disjoint(cpusA, cpusB));

    // A new central manager learns the running steps from the schedd and their cpus with them; B ends, and
    // the next step bound to cpus takes B's, never A's.
    const size_t before = cm_->log().size();
    restartCentralManager();
    ASSERT_TRUE(cm_->waitFor(available(host_name()), 1, 60000));
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            return cm_->log().find("Job " + b.substr(0, b.size() - 2) + " is to be put in jobpath Btree",
                                   before) != std::string::npos;
        },
        60000));
    ASSERT_TRUE(moreAnyCycles(2));
    open("b.go");
    ASSERT_TRUE(reaches(b, "COMPLETED", 60000, before)) << cm_->log();
    const std::string c = submitStep("c", bound, "c.go");
    ASSERT_FALSE(c.empty());
    ASSERT_TRUE(reaches(c, "RUNNING")) << cm_->log();
    const std::set<int> cpusC = cpusOf(c);
    EXPECT_EQ(cpusC.size(), 2u);
    EXPECT_TRUE(disjoint(cpusA, cpusC));
    EXPECT_EQ(cpusOf(a), cpusA);
    open("a.go");
    open("c.go");
    EXPECT_TRUE(reaches(c, "COMPLETED")) << cm_->log();
}

// ---- reserved starts and sets that start together ----

class BackfillPlanTest : public PlannerBooksTest {
  protected:
    void SetUp() override {
        PlannerBooksTest::SetUp();
        oneStarterEach();
        cluster_.set("SCHEDULER_TYPE", "BACKFILL").set("MAX_TOP_DOGS", "1");
    }
    // The machines the marks file says the step started on.
    std::vector<std::string> startedOn(const std::string& step) const {
        for (const auto& m : marks())
            if (m.size() >= 2 && m[0] == "start" && m[1] == step) return {m.begin() + 2, m.end()};
        return {};
    }
};

TEST_F(BackfillPlanTest, ANotSharedStepBehindARunningOneReservesItsStartAndRunsThere) {
    startCluster(false);
    const std::string first = submitStep("first", "", "first.go");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(reaches(first, "RUNNING")) << cm_->log();
    const std::string alone = submitStep("alone", "#OX node_usage = not_shared\n", "alone.go");
    ASSERT_FALSE(alone.empty());
    ASSERT_TRUE(cm_->waitFor("BF PR: TopDog = " + alone + ", now = ", 1, 60000)) << cm_->log();
    const long reserved = topDogStart(alone);
    EXPECT_GT(reserved, 0) << cm_->log();
    EXPECT_EQ(cm_->log().find("NO SOLUTION :-("), std::string::npos) << cm_->log();

    open("first.go");
    ASSERT_TRUE(reaches(alone, "RUNNING")) << cm_->log();
    EXPECT_LE(static_cast<long>(::time(nullptr)), reserved);
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", alone) == 1; }, 60000));
    EXPECT_EQ(startedOn(alone), startedOn(first));
    EXPECT_LT(markAt("end", first), markAt("start", alone));
    open("alone.go");
    EXPECT_TRUE(reaches(alone, "COMPLETED")) << cm_->log();
}

TEST_F(BackfillPlanTest, ACoscheduledPairStartsTogether) {
    startCluster();
    const std::string member = "#OX coschedule = yes\n#OX wall_clock_limit = 00:10:00\n";
    const std::string job = submit("pair.cmd", member + gatedStep("small", "pair.go") + "#OX end_step\n" +
                                                   member + gatedStep("small", "pair.go") + "#OX end_step\n");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(reaches(job + ".0", "RUNNING")) << cm_->log();
    ASSERT_TRUE(reaches(job + ".1", "RUNNING")) << cm_->log();
    // Both were sent to start in one cycle: no cycle ends between their pending states.
    const std::string log = cm_->log();
    const size_t a = log.find("OX: Step " + job + ".0: state change IDLE(old)->IDLE(cur)->PENDING(new)");
    const size_t b = log.find("OX: Step " + job + ".1: state change IDLE(old)->IDLE(cur)->PENDING(new)");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    EXPECT_EQ(
        log.substr(std::min(a, b), std::max(a, b) - std::min(a, b)).find("OX: Do_hard_dispatching_time = "),
        std::string::npos);
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] { return markCount("start", job + ".0") == 1 && markCount("start", job + ".1") == 1; }, 60000));
    EXPECT_NE(startedOn(job + ".0"), startedOn(job + ".1"));
    open("pair.go");
    EXPECT_TRUE(reaches(job + ".0", "COMPLETED")) << cm_->log();
    EXPECT_TRUE(reaches(job + ".1", "COMPLETED")) << cm_->log();
}

}  // namespace
