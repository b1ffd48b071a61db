// oxmodify end to end under hold-and-defer: the real central manager, schedd and startds; class changes that
// survive restarts, the rights of owners and administrators, a wall-clock extension of a running step, a
// start date that defers a step and the modify hold of ENFORCE_RESOURCE_SUBMISSION.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "integration/StepRunFixture.h"

namespace {

// Drives the real oxmodify binary against running daemons and judges each change by its exit
// status, the daemons' logs and the oxq listing. Tests mostly submit a held job, take step ".0" of
// it, wait for HOLD, then modify it. A zero exit only means the request was sent, so a test waits
// for the schedd's "stored" line before it relies on the new value. Cluster settings have to be
// made before startCluster.
class OxmodifyTest : public StepRunTest {
  protected:
    void SetUp() override {
        StepRunTest::SetUp();
        // JOB_CLASS needs the class's stanza (or "default").
        cluster_.admin("small: type = class\nlarge: type = class\n");
    }
    // Replaces *out with standard output followed by standard error, so one search covers both,
    // and an exact comparison also proves that nothing else was printed. With as given,
    // run_as_other gets the binary and its words by pointer and must run before CommandRun takes
    // them.
    int command(const std::string& name, std::vector<std::string> words, std::string* out,
                const passwd* as = nullptr) {
        std::string binary = std::string(OX_BINARY_DIR) + "/commands/" + name;
        if (as) run_as_other(*as, &binary, &words);
        CommandRun run(work(), binary, std::move(words));
        run.env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").env("TMPDIR", work());
        const int rc = run.run();
        *out = run.out() + run.err();
        return rc;
    }
    int oxmodify(std::vector<std::string> words, std::string* out, const passwd* as = nullptr) {
        return command("oxmodify", std::move(words), out, as);
    }
    // The user hold keeps /bin/true from starting, so the step stays put while it is modified.
    // Returns the job id, to which callers append ".0", or an empty string, which they check for.
    std::string heldJob(const std::string& name, const passwd* as = nullptr) {
        return submit(name + ".cmd",
                      "#OX class = small\n#OX hold = user\n#OX executable = /bin/true\n#OX initialdir = " +
                          work() + "\n",
                      as);
    }
    // The oxq row of the step ("" when it lists none).
    std::string oxqRow(const std::string& step) {
        std::string out;
        command("oxq", {}, &out);
        // The trailing space stops a step ending in ".1" from matching one ending in ".10". If the
        // row is the last text without a newline, the length becomes huge and substr stops at the
        // end of the output.
        const size_t at = out.find(step + " ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    }
    bool stored(const std::string& keyword, const std::string& step, int n = 1) {
        return schedd_->waitFor(
            "Got ModifyJob order from " + host_name() + ": " + keyword + " of step " + step + " stored.\n", n,
            60000);
    }
    // The old schedd must have exited before its successor starts. The wait for the queue order
    // shows that the central manager has found the new one.
    void restartSchedd() {
        schedd_->signal(SIGTERM);
        ASSERT_EQ(schedd_->waitExit(), 0);
        schedd_ = cluster_.schedd();
        schedd_->start();
        ASSERT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from ", 1, 60000));
    }
};

TEST_F(OxmodifyTest, AClassChangeIsListedAndSurvivesRestartsOfTheScheddAndTheCentralManager) {
    startCluster(false);
    const std::string job = heldJob("cls");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "HOLD")) << cm_->log();

    std::string out;
    ASSERT_EQ(oxmodify({"-C", "large", step}, &out), 0) << out;
    EXPECT_EQ(out, "oxmodify: request has been sent to Oxbarrow.\n");
    ASSERT_TRUE(stored("JOB_CLASS", step)) << schedd_->log();
    EXPECT_NE(oxqRow(step).find(" large "), std::string::npos) << oxqRow(step);

    // Another Unix user may not change the step.
    if (const passwd* other = nobody()) {
        // The refusal arrives as exit status 1 with (-14) in the text; an owner who lacks
        // administrator rights gets (-13) instead, as the SYSPRIO test shows.
        EXPECT_EQ(oxmodify({"-C", "small", step}, &out, other), 1) << out;
        EXPECT_NE(out.find("(-14)"), std::string::npos) << out;
        EXPECT_NE(out.find("oxmodify: request has not been sent to Oxbarrow.\n"), std::string::npos) << out;
    }

    restartSchedd();
    // Only log text past this offset counts, so an enqueue line written before the restart cannot
    // satisfy the wait below.
    const size_t before = cm_->log().size();
    restartCentralManager();
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            const std::string log = cm_->log();
            return log.size() > before &&
                   log.find("Step " + step + " enqueued HOLD\n", before) != std::string::npos;
        },
        60000))
        << cm_->log();
    // Both daemons are new processes by now, so the class can only come from what was kept across
    // the restarts.
    EXPECT_NE(oxqRow(step).find(" large "), std::string::npos) << oxqRow(step);
}

TEST_F(OxmodifyTest, SysprioIsTheAdministratorsAndTheValuesAreCheckedBeforeAnythingIsSent) {
    const passwd* owner = nobody();
    if (!owner) GTEST_SKIP() << "needs root and the user nobody";
    startCluster(false);
    const std::string job = heldJob("prio", owner);
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "HOLD")) << cm_->log();

    std::string out;
    // The step's own owner is refused, while the same option from the test's user succeeds next;
    // ownership alone does not grant it.
    EXPECT_EQ(oxmodify({"-s", "5", step}, &out, owner), 1) << out;
    EXPECT_NE(out.find("(-13)"), std::string::npos) << out;
    EXPECT_EQ(oxmodify({"-s", "-5", step}, &out), 0) << out;
    EXPECT_TRUE(stored("SYSPRIO", step)) << schedd_->log();
    // The owner may change the account.
    EXPECT_EQ(oxmodify({"-a", "acct-7", step}, &out, owner), 0) << out;
    EXPECT_TRUE(stored("ACCOUNT_NO", step)) << schedd_->log();

    // Refused on the command line: nothing reaches the central manager.
    const int asked = cm_->count("Got Modify command\n");
    EXPECT_EQ(oxmodify({"-W", "-5", step}, &out), 1);
    EXPECT_NE(out.find("oxmodify: 2512-040 Invalid input specified: \"-5\" is not valid for"),
              std::string::npos)
        << out;
    EXPECT_EQ(oxmodify({"-c", "4", "-m", "512", step}, &out), 1);
    EXPECT_NE(out.find("oxmodify: 2512-039 The -m option is not compatible"), std::string::npos) << out;
    // An unchanged count shows that both refusals happened inside the command.
    EXPECT_EQ(cm_->count("Got Modify command\n"), asked);
}

TEST_F(OxmodifyTest, AStartDateAheadDefersTheStepOnceItIsReleased) {
    startCluster(false);
    const std::string job = heldJob("later");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "HOLD")) << cm_->log();
    const std::time_t ahead = std::time(nullptr) + 86400 * 2;
    char date[64];
    // Local time cut to the minute, which loses up to 59 seconds; two days ahead makes that
    // irrelevant.
    std::strftime(date, sizeof date, "%m/%d/%Y %H:%M", std::localtime(&ahead));
    std::string out;
    ASSERT_EQ(oxmodify({"-k", std::string("startdate=") + date, step}, &out), 0) << out;
    // The date has to be stored before the release, or the step could start without it.
    ASSERT_TRUE(stored("STARTDATE", step)) << schedd_->log();
    ASSERT_EQ(command("oxhold", {"-r", step}, &out), 0) << out;
    EXPECT_TRUE(reaches(step, "DEFERRED")) << cm_->log();
}

// Nothing opens the gate never.go here, so only the wall clock limit can end the step.
TEST_F(OxmodifyTest, MoreMinutesLetARunningStepRunPastItsLimit) {
    startCluster(false);
    const std::string job = submit(
        "wc.cmd", "#OX wall_clock_limit = 00:00:20\n" + gatedStep("large", "never.go") + "#OX end_step\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "RUNNING")) << cm_->log();
    const auto running = std::chrono::steady_clock::now();
    std::string out;
    // The option counts minutes while the log counts seconds: 20 + 1 * 60 = 80.
    ASSERT_EQ(oxmodify({"-W", "1", step}, &out), 0) << out;
    ASSERT_TRUE(cm_->waitFor("Current Hard Wall Clock Limit: old:  20 sec. new: 80 sec.\n")) << cm_->log();
    EXPECT_TRUE(stored("WCLIMIT_ADD_MIN", step)) << schedd_->log();
    // The limit now ends it, a minute later than it would have.
    ASSERT_TRUE(cm_->waitFor("Step " + step + " exceeded the hard wallclock limit\n", 1, 180000))
        << cm_->log();
    const auto ran =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - running);
    // The old limit would end the step about 20 seconds in, the new one about 80. Measuring starts
    // only once RUNNING has been seen, so 55 leaves room for that delay and still tells the two
    // apart.
    EXPECT_GE(ran.count(), 55) << "ended by the old limit";
    // No end mark: the step was cut off and did not finish by itself.
    EXPECT_EQ(markCount("end", step), 0);
}

class OxmodifyEnforcedTest : public OxmodifyTest {
  protected:
    void SetUp() override {
        OxmodifyTest::SetUp();
        // Set after the base SetUp and before the test calls startCluster, so the daemons start
        // with enforcement on.
        cluster_.set("ENFORCE_RESOURCE_SUBMISSION", "true").set("ENFORCE_RESOURCE_USAGE", "ConsumableCpus");
    }
};

// The job file asks for no hold, so the HOLD seen first comes from the enforcement. Naming
// ConsumableCpus is enough to lift it; no oxhold -r is issued.
TEST_F(OxmodifyEnforcedTest, AStepWithoutTheEnforcedResourceWaitsInTheModifyHoldUntilItAsksForIt) {
    startCluster(false);
    const std::string job = submit(
        "bare.cmd", "#OX class = small\n#OX executable = /bin/true\n#OX initialdir = " + work() + "\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "HOLD")) << cm_->log();
    EXPECT_NE(oxqRow(step).find(" H "), std::string::npos) << oxqRow(step);
    std::string out;
    // A statement without the enforced resource keeps the hold.
    ASSERT_EQ(oxmodify({"-k", "resources=ConsumableMemory(10)", step}, &out), 0) << out;
    // The schedd stores the statement even though it does not satisfy the enforcement.
    ASSERT_TRUE(stored("RESOURCES", step)) << schedd_->log();
    EXPECT_TRUE(cm_->waitFor("stays in modify hold")) << cm_->log();
    ASSERT_EQ(oxmodify({"-k", "resources=ConsumableCpus(1)", step}, &out), 0) << out;
    EXPECT_TRUE(reaches(step, "COMPLETED")) << cm_->log();
}

}  // namespace
