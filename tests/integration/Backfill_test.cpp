// The backfill policy end to end: the real central manager under SCHEDULER_TYPE BACKFILL with one top dog,
// the schedd and two one-starter machines on this host. A step that cannot start reserves its earliest
// start; a later short step backfills around it, a long one waits. The two machines are alike and form
// one machine group.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "integration/StepRunFixture.h"

namespace {

class BackfillTest : public StepRunTest {
protected:
    void SetUp() override {
        StepRunTest::SetUp();
        oneStarterEach();
        cluster_.set("SCHEDULER_TYPE", "BACKFILL")
            .set("MAX_TOP_DOGS", "1")
            .set("CM_DEBUG", "handlers 0x20000 0x100000");
    }

    // One gated step of class small with a wall-clock limit; nodes > 1 makes it a parallel step.
    std::string submitStep(const std::string& name, const std::string& limit, int nodes, const std::string& gate) {
        std::string text = "#OX wall_clock_limit = " + limit + "\n";
        if (nodes > 1) text += "#OX node = " + std::to_string(nodes) + "\n#OX job_type = parallel\n";
        const std::string job = submit(name + ".cmd", text + gatedStep("small", gate) + "#OX end_step\n");
        return job.empty() ? job : job + ".0";
    }

    int backfillCycles() const { return cm_->count("OX: Do_hard_dispatching_time = "); }
    bool moreBackfillCycles(int n) const {
        const int from = backfillCycles();
        return DaemonProcess::wait_until([&] { return backfillCycles() >= from + n; }, 60000);
    }

    // The log position of the first state change of step to state; npos when none.
    size_t whenReached(const std::string& step, const std::string& state) const {
        const std::string log = cm_->log();
        const std::string head = "OX: Step " + step + ": state change ";
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.size() > state.size() + 5 && line.compare(line.rfind("->") + 2, state.size(), state) == 0)
                return at;
        }
        return std::string::npos;
    }
    // The group the machine last joined ("" when none).
    std::string groupOf(const std::string& machine) const {
        const std::string log = cm_->log();
        const std::string head = "add machine, [\"" + machine + "\":";
        const size_t at = log.rfind(head);
        if (at == std::string::npos) return "";
        const size_t from = log.find("group, [\"", at);
        if (from == std::string::npos) return "";
        const size_t end = log.find('"', from + 9);
        return log.substr(from + 9, end - from - 9);
    }
};

TEST_F(BackfillTest, AShortStepBackfillsAroundTheTopDogAndALongOneWaitsForIt) {
    startCluster();
    // A holds one machine for up to 90 seconds.
    const std::string a = submitStep("a", "00:01:30", 1, "a.go");
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(reaches(a, "RUNNING")) << cm_->log();

    // B needs both machines: it becomes the top dog at A's expected end.
    const std::string b = submitStep("b", "00:02:00", 2, "b.go");
    ASSERT_FALSE(b.empty());
    ASSERT_TRUE(cm_->waitFor("BF PR: TopDog = " + b + ", now = ", 1, 60000)) << cm_->log();
    const long reserved = topDogStart(b);
    EXPECT_GT(reserved, 0) << cm_->log();
    // The two machines report alike and share one group, so the qualification of a step evaluates one
    // of them and gives its verdict to the other.
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return !groupOf(kOther).empty(); }, 60000)) << cm_->log();
    EXPECT_EQ(groupOf(host_name()), groupOf(kOther)) << cm_->log();
    EXPECT_EQ(groupOf(kOther).rfind("machGroup_", 0), 0u);
    EXPECT_NE(cm_->log().find("broadcast map result to machine "), std::string::npos) << cm_->log();

    // C ends before B's start: it starts at once on the free machine.
    const std::string c = submitStep("c", "00:00:20", 1, "c.go");
    ASSERT_FALSE(c.empty());
    ASSERT_TRUE(reaches(c, "RUNNING")) << cm_->log();
    // D would run past B's start: it waits while B is the top dog.
    open("c.go");
    ASSERT_TRUE(reaches(c, "COMPLETED")) << cm_->log();
    const std::string d = submitStep("d", "00:10:00", 1, "d.go");
    ASSERT_FALSE(d.empty());
    ASSERT_TRUE(cm_->waitFor("Job " + d.substr(0, d.size() - 2) + " is to be put in jobpath Btree"));
    ASSERT_TRUE(moreBackfillCycles(3));
    EXPECT_EQ(whenReached(d, "PENDING"), std::string::npos) << cm_->log();
    EXPECT_EQ(whenReached(b, "PENDING"), std::string::npos) << cm_->log();

    // A ends early: B starts (no later than its reserved start), and D only after B.
    open("a.go");
    ASSERT_TRUE(reaches(b, "RUNNING")) << cm_->log();
    EXPECT_LE(static_cast<long>(time(nullptr)), reserved);
    EXPECT_EQ(whenReached(d, "PENDING"), std::string::npos) << cm_->log();
    open("b.go");
    ASSERT_TRUE(reaches(d, "RUNNING")) << cm_->log();
    EXPECT_LT(whenReached(b, "PENDING"), whenReached(d, "PENDING"));
    open("d.go");
    EXPECT_TRUE(reaches(d, "COMPLETED")) << cm_->log();
}

}  // namespace
