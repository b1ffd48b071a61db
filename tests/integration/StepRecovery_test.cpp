// Steps that run while a daemon goes away: a central manager restarted during a run re-learns what runs, and
// a schedd or a startd killed with SIGKILL and started again leaves every job accounted for, none twice.
#include "integration/StepRunFixture.h"

namespace {

class StepRecoveryTest : public StepRunTest {
  protected:
    int startedSteps(const std::vector<std::string>& steps) const {
        int n = 0;
        for (const std::string& s : steps) n += markCount("start", s) > 0;
        return n;
    }
    // Each step: one history line, and never two of its tasks at once.
    void expectEachOnce(const std::vector<std::string>& steps) {
        for (const std::string& s : steps) {
            EXPECT_EQ(historyOf(s).size(), 1u) << s << "\n" << history();
            int now = 0;
            for (const auto& m : marks()) {
                if (m.size() < 2 || m[1] != s) continue;
                now += m[0] == "start" ? 1 : -1;
                EXPECT_LE(now, 1) << s << " ran twice at once";
            }
        }
    }
};

TEST_F(StepRecoveryTest, ACentralManagerRestartedDuringARunKeepsTheStepRunningAndTheMachineLimit) {
    // This host has room in its classes for more steps than its max_starters (3) lets run.
    ASSERT_TRUE(cluster_.editAdmin("class = small(2) large(1)", "class = small(4) large(1)"));
    startCluster();
    const std::string a = submit("a.cmd", gatedStep("small", "a.go") + "#OX end_step\n");
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(reaches(a + ".0", "RUNNING")) << cm_->log();

    const size_t before = cm_->log().size();
    const size_t schedd_before = schedd_->log().size();
    restartCentralManager();
    ASSERT_TRUE(waitSince(*schedd_, schedd_before, "Got EnableNegotiatorQueue order from "))
        << schedd_->log();
    ASSERT_TRUE(waitSince(*cm_, before, "Job " + a + " is to be put in jobpath Btree")) << cm_->log();
    ASSERT_TRUE(moreCycles(3));
    // The new central manager did not start it again: no new start, one run only.
    EXPECT_FALSE(reaches(a + ".0", "PENDING", 0, before)) << cm_->log().substr(before);
    EXPECT_EQ(markCount("start", a + ".0"), 1);

    // Five more: with a counted against this host, two of them run here and one on the other machine.
    std::vector<std::string> b;
    for (int i = 0; i < 5; ++i) {
        const std::string job =
            submit("b" + std::to_string(i) + ".cmd", gatedStep("small", "b.go") + "#OX end_step\n");
        ASSERT_FALSE(job.empty());
        b.push_back(job + ".0");
    }
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return startedSteps(b) >= 3; }, 60000))
        << cm_->log().substr(before);
    ASSERT_TRUE(moreCycles(3));
    EXPECT_EQ(startedSteps(b), 3);

    // a ends: its machine is given back and a fourth one starts.
    open("a.go");
    ASSERT_TRUE(reaches(a + ".0", "COMPLETED", 60000, before)) << cm_->log().substr(before);
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return startedSteps(b) >= 4; }, 60000))
        << cm_->log().substr(before);
    open("b.go");
    for (const std::string& s : b) EXPECT_TRUE(reaches(s, "COMPLETED", 60000, before)) << s;
    const std::map<std::string, int> most = mostAtOnce();
    EXPECT_LE(most.count(host_name()) ? most.at(host_name()) : 0, 3);
    EXPECT_LE(most.count(kOther) ? most.at(kOther) : 0, 1);
    std::vector<std::string> all = b;
    all.push_back(a + ".0");
    expectEachOnce(all);
}

TEST_F(StepRecoveryTest, AScheddKilledWhileStepsRunFindsEveryStepAgainAfterItsRestart) {
    startCluster();
    std::vector<std::string> steps;
    for (int i = 0; i < 3; ++i) {
        const std::string job =
            submit("k" + std::to_string(i) + ".cmd",
                   gatedStep("small", "k" + std::to_string(i) + ".go") + "#OX end_step\n");
        ASSERT_FALSE(job.empty());
        steps.push_back(job + ".0");
    }
    for (const std::string& s : steps) ASSERT_TRUE(reaches(s, "RUNNING")) << cm_->log();

    killHard(schedd_);
    // One step ends while its schedd is away: its startd keeps the report until the schedd is back.
    open("k0.go");
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("end", steps[0]) == 1; }, 60000));
    const size_t before = schedd_->log().size();
    schedd_ = cluster_.schedd();
    schedd_->start();
    ASSERT_TRUE(waitSince(*schedd_, before, "Got EnableNegotiatorQueue order from ")) << schedd_->log();
    ASSERT_TRUE(inHistory(steps[0])) << schedd_->log();
    // The other two still run, where they ran.
    ASSERT_TRUE(moreCycles(2));
    EXPECT_EQ(markCount("start", steps[1]), 1);
    EXPECT_EQ(markCount("start", steps[2]), 1);
    open("k1.go");
    open("k2.go");
    for (const std::string& s : steps) EXPECT_TRUE(inHistory(s)) << s << "\n" << schedd_->log();
    for (const std::string& s : steps) EXPECT_TRUE(reaches(s, "COMPLETED")) << s;
    expectEachOnce(steps);
}

TEST_F(StepRecoveryTest, AStartdKilledWhileItsStepRunsFindsItsTaskAgainAfterItsRestartAndTheStepEndsOnce) {
    startCluster();
    const std::string machine = kOther;
    // One step on the other machine, one on this host that its trouble must not touch.
    const std::string far =
        submit("far.cmd", gatedStep("small", "far.go") + "#OX requirements = (Machine == \"" + machine +
                              "\")\n#OX end_step\n");
    const std::string here = submit("here.cmd", gatedStep("large", "here.go") + "#OX end_step\n");
    ASSERT_FALSE(far.empty());
    ASSERT_FALSE(here.empty());
    const std::string f = far + ".0", h = here + ".0";
    ASSERT_TRUE(reaches(f, "RUNNING")) << cm_->log();
    ASSERT_TRUE(reaches(h, "RUNNING")) << cm_->log();
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return taskPid(f) > 0; }, 60000));
    const pid_t orphan = taskPid(f);

    const size_t before = node2_->log().size();
    killHard(node2_);
    EXPECT_FALSE(processGone(orphan)) << "the task has a session of its own";
    node2_ = cluster_.startdOf(machine);
    node2_->start();
    // The restarted startd finds the task in its running table: it ends it (the step is vacated and runs
    // again) or keeps it as running; either way the step ends once.
    ASSERT_TRUE(waitSince(*node2_, before, "Startd: the running table holds 1 steps")) << node2_->log();
    open("far.go");
    open("here.go");
    // Vacated and run again, or ended: either way it ends once, in the history.
    EXPECT_TRUE(inHistory(f)) << schedd_->log();
    EXPECT_TRUE(inHistory(h)) << schedd_->log();
    EXPECT_TRUE(reaches(h, "COMPLETED"));
    EXPECT_EQ(markCount("start", h), 1);
    expectEachOnce({h});
    EXPECT_EQ(historyOf(f).size(), 1u) << history();
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return processGone(orphan); }, 30000));
}

// Steps that end while their startd is killed go into the history with their real status: 0 for one that
// exited 0 (kept by its starter), and unknown (1000) for one whose starter was killed with it, never 255
// << 8.
TEST_F(StepRecoveryTest, StepsThatEndWhileTheirStartdIsDownKeepTheirStatusOrAreUnknown) {
    startCluster();
    const std::string here = "#OX requirements = (Machine == \"" + host_name() + "\")\n#OX end_step\n";
    const std::string ok = submit("ok.cmd", gatedStep("small", "down.go") + here);
    const std::string lost = submit("lost.cmd", gatedStep("small", "down.go") + here);
    ASSERT_FALSE(ok.empty());
    ASSERT_FALSE(lost.empty());
    const std::string o = ok + ".0", l = lost + ".0";
    ASSERT_TRUE(reaches(o, "RUNNING")) << cm_->log();
    ASSERT_TRUE(reaches(l, "RUNNING")) << cm_->log();
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return taskPid(o) > 0 && taskPid(l) > 0; }, 60000));
    // The task and its starter, the leader of its process group, go together.
    const pid_t task = taskPid(l);
    const pid_t group = ::getpgid(task);
    ASSERT_GT(group, 0);

    const size_t before = startd_->log().size();
    killHard(startd_);
    ::kill(-group, SIGKILL);
    open("down.go");
    ASSERT_TRUE(
        DaemonProcess::wait_until([&] { return markCount("end", o) == 1 && processGone(task); }, 60000));
    startd_ = cluster_.startd();
    startd_->start();
    ASSERT_TRUE(waitSince(*startd_, before, "Startd: the running table holds 2 steps")) << startd_->log();
    ASSERT_TRUE(inHistory(o)) << schedd_->log();
    ASSERT_TRUE(inHistory(l)) << schedd_->log();
    EXPECT_EQ(historyOf(o)[0][kCompletionCode], "0") << history();
    EXPECT_EQ(historyOf(l)[0][kCompletionCode], "1000") << history();
    EXPECT_TRUE(reaches(o, "COMPLETED"));
    EXPECT_TRUE(reaches(l, "COMPLETED"));
    expectEachOnce({o, l});
}

}  // namespace
