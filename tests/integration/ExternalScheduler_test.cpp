// The external-scheduler policy end to end: SCHEDULER_TYPE API, the real central manager, schedd and two
// startds of one starter each, and the small external scheduler (extsched) that starts what fits; the
// Start command's refusals from the client library; and a hard wall-clock limit that ends a step through
// the startd's StepLimitCmd.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/ApiProcess.h"
#include "client/OxStart.h"
#include "integration/StepRunFixture.h"

namespace {

class ExternalSchedulerTest : public StepRunTest {
  protected:
    void SetUp() override {
        StepRunTest::SetUp();
        cluster_.set("SCHEDULER_TYPE", "API").set("CM_DEBUG", "handlers 0x20000 0x100000 negotiate");
        oneStarterEach();
    }
    void TearDown() override {
        if (extsched_) extsched_->kill();
        ::unsetenv("OXBAR_CFG");
        ApiProcess::destroy();
    }
    void startCluster() {
        StepRunTest::startCluster();
        ::setenv("OXBAR_CFG", (cluster_.localFolder() + "/Oxbar.cfg").c_str(), 1);
        ApiProcess::destroy();
    }
    // The external scheduler, a pass every half second.
    void startExtsched() {
        extsched_ = std::make_unique<DaemonProcess>(
            "/usr/bin/env",
            std::vector<std::string>{"OXBAR_CFG=" + cluster_.localFolder() + "/Oxbar.cfg",
                                     std::string(OX_BINARY_DIR) + "/tests/extsched/extsched", "-i", "500"},
            cluster_.file("extsched.log"), cluster_.file("extsched.out"));
        extsched_->start();
    }
    // Start through the client library (the test runs as an administrator).
    static int startStep(const std::string& step, const std::vector<std::string>& machines) {
        StartParms parms;
        parms.step_id_ = step.c_str();
        for (const std::string& m : machines) parms.machines_.insert(string(m.c_str()));
        string why;
        const int rc = ox_start_step(parms, &why);
        EXPECT_NE(rc, OX_START_NOT_SENT) << why.c_str();
        return rc;
    }
    // A step of the class small whose tasks (nodes x tasks per node) wait for the gate.
    std::string gatedJob(const std::string& name, const std::string& gate, int nodes = 1, int tasks = 1) {
        std::string text;
        if (nodes > 1 || tasks > 1)
            text = "#OX job_type = parallel\n#OX node = " + std::to_string(nodes) +
                   "\n#OX tasks_per_node = " + std::to_string(tasks) + "\n";
        return submit(name + ".cmd", text + gatedStep("small", gate) + "#OX end_step\n");
    }
    // The central manager filed the step (idle from its arrival: the policy files it at once).
    bool filed(const std::string& step) const { return cm_->waitFor("enqueue_step " + step + ".\n", 1, 60000); }

    std::unique_ptr<DaemonProcess> extsched_;
};

TEST_F(ExternalSchedulerTest, JobsWaitForExtschedThenRunAndCompleteNeverTwoOnAMachine) {
    startCluster();
    std::vector<std::string> steps;
    for (int i = 0; i < 3; ++i) {
        const std::string job = gatedJob("j" + std::to_string(i), "go");
        ASSERT_FALSE(job.empty());
        steps.push_back(job + ".0");
    }
    // The central manager's own cycles start nothing.
    const int from = cm_->count("Dispatching.\n");
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return cm_->count("Dispatching.\n") >= from + 3; }, 60000));
    for (const std::string& s : steps) {
        const std::vector<std::string> states = newStates(s);
        EXPECT_EQ(std::count(states.begin(), states.end(), "PENDING"), 0) << s;
    }
    EXPECT_TRUE(marks().empty());

    startExtsched();
    // Two machines of one starter: two steps start, the third waits for a free one.
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            int started = 0;
            for (const std::string& s : steps) started += markCount("start", s);
            return started >= 2;
        },
        60000))
        << extsched_->output() << cm_->log();
    open("go");
    for (const std::string& s : steps) EXPECT_TRUE(reaches(s, "COMPLETED")) << s << "\n" << extsched_->output();
    for (const auto& [machine, most] : mostAtOnce()) EXPECT_LE(most, 1) << machine;
}

TEST_F(ExternalSchedulerTest, StartRefusalsBookNothing) {
    startCluster();
    const std::string one = gatedJob("one", "go") + ".0";
    const std::string two = gatedJob("two", "go", 1, 2) + ".0";
    const std::string pair = gatedJob("pair", "go", 2, 1) + ".0";
    for (const std::string& s : {one, two, pair}) ASSERT_TRUE(filed(s)) << s << cm_->log();

    // Another user is no administrator.
    std::string out;
    {
        const passwd* other = nobody();
        if (other) {
            std::string binary = std::string(OX_BINARY_DIR) + "/tests/extsched/extsched";
            std::vector<std::string> words{"-1"};
            run_as_other(*other, &binary, &words);
            CommandRun run(work(), binary, words);
            run.env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg");
            run.run();
            EXPECT_NE(run.out().find(": -7"), std::string::npos) << run.out() << run.err();
            EXPECT_TRUE(cm_->waitFor("nobody not an adminstrator, job start command rejected.\n")) << cm_->log();
        }
    }
    // A two-task step with the one-starter machine named twice.
    EXPECT_EQ(startStep(two, {kOther, kOther}), -11);
    // A machine that does not exist after a good one.
    EXPECT_EQ(startStep(pair, {host_name(), "no-such-machine.invalid"}), -10);
    EXPECT_TRUE(cm_->waitFor("Cannot find machine no-such-machine.invalid.\n"));
    // Nothing was booked: each machine still takes a step.
    EXPECT_EQ(startStep(one, {kOther}), 0);
    ASSERT_TRUE(reaches(one, "RUNNING")) << cm_->log();
    EXPECT_EQ(startStep(one, {host_name()}), -9);
    EXPECT_EQ(startStep(pair, {host_name(), kOther}), -11);
    open("go");
    ASSERT_TRUE(reaches(one, "COMPLETED")) << cm_->log();
    EXPECT_EQ(startStep(two, {host_name(), host_name()}), -11);
    EXPECT_EQ(startStep(pair, {host_name(), kOther}), 0);
    EXPECT_TRUE(reaches(pair, "COMPLETED")) << cm_->log();
}

TEST_F(ExternalSchedulerTest, AHardWallClockLimitEndsTheStepThroughTheStartdsReport) {
    startCluster();
    const std::string job = submit("limit.cmd", "#OX class = small\n#OX wall_clock_limit = 00:00:05\n"
                                                "#OX executable = /bin/sleep\n#OX arguments = 60\n#OX initialdir = " +
                                                    work() + "\n#OX end_step\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(filed(step)) << cm_->log();
    ASSERT_EQ(startStep(step, {host_name()}), 0);
    ASSERT_TRUE(reaches(step, "RUNNING")) << cm_->log();
    EXPECT_TRUE(startd_->waitFor("Startd: step " + step + " passed its hard wall clock limit", 1, 60000))
        << startd_->log();
    EXPECT_TRUE(cm_->waitFor("Step " + step + " exceeded the Hard Wall Clock limit\n", 1, 60000)) << cm_->log();
    EXPECT_TRUE(startd_->waitFor("Got STEP_LIMIT for step " + step + " (hard wall clock limit).\n", 1, 60000))
        << startd_->log();
    EXPECT_TRUE(DaemonProcess::wait_until(
        [&] {
            const std::vector<std::string> states = newStates(step);
            return !states.empty() && states.back() != "RUNNING" && states.back() != "PENDING" &&
                   states.back() != "starting";
        },
        60000))
        << cm_->log();
    // The central manager keeps no wall-clock queue under API: the report was the startd's.
    EXPECT_EQ(cm_->count("exceeded the hard wallclock limit"), 0);
}

}  // namespace
