// oxq -s against a running cluster (the real central manager, schedd and two startds): steps that wait for
// different reasons, each diagnosis compared with its golden file in tests/golden/oxq.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "integration/Golden.h"
#include "integration/StepRunFixture.h"

namespace {

std::string oxq_binary() { return std::string(OX_BINARY_DIR) + "/commands/oxq"; }

std::vector<golden::Mask> masks() {
    std::string host = host_name();
    if (const size_t dot = host.find('.'); dot != std::string::npos) host.resize(dot);
    std::vector<golden::Mask> m;
    m.push_back(golden::literal(host_name(), "HOST"));
    if (host != host_name()) m.push_back(golden::literal(host, "HOST"));
    m.push_back(golden::literal(CmTestConfig::user(), "USER"));
    // Job numbers vary with the order the cases submit in.
    m.push_back({R"(HOST\.[0-9]+)", "HOST.N"});
    m.push_back({R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})", "DATE"});
    return m;
}

class OxqDiagnosisTest : public StepRunTest {
protected:
    std::unique_ptr<CommandRun> oxq(std::vector<std::string> words) {
        auto run = std::make_unique<CommandRun>(work(), oxq_binary(), std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name("oxq");
        return run;
    }
    void expectGolden(const std::string& name, std::vector<std::string> words) {
        auto run = oxq(words);
        const int status = run->run();
        EXPECT_TRUE(golden::matches("oxq/" + name + ".out", run->out(), status, masks())) << run->err();
        // The masks hide job numbers: the banner must still name the step that was asked about.
        if (words.size() == 2 && words[0] == "-s" && status == 0 && run->out().find("=====") != std::string::npos) {
            EXPECT_NE(run->out().find("EVALUATIONS FOR JOB STEP " + words[1] + " ="), std::string::npos) << run->out();
        }
    }
    // Waits until oxq -s on the step prints text (the central manager's view has caught up).
    bool diagnosisShows(const std::string& step, const std::string& text) {
        return DaemonProcess::wait_until(
            [&] {
                auto run = oxq({"-s", step});
                return run->run() == 0 && run->out().find(text) != std::string::npos;
            },
            60000);
    }
    std::string submitted(const std::string& name, const std::string& text) {
        const std::string job = submit(name, text);
        EXPECT_FALSE(job.empty());
        EXPECT_TRUE(cm_->waitFor("Job " + job + " is to be put in jobpath Btree"));
        return job;
    }
};

TEST_F(OxqDiagnosisTest, StepsWaitingForDifferentReasons) {
    startCluster();
    // Class large has one slot, on this host: the first step runs, the next waits for the machine only.
    const std::string running = submitted("run.cmd", gatedStep("large", "gate"));
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", running + ".0") == 1; }, 60000));
    ASSERT_TRUE(diagnosisShows(running + ".0", "Running"));
    expectGolden("diagnosis-running", {"-s", running + ".0"});

    const std::string busy = submitted("busy.cmd", gatedStep("large", "gate"));
    ASSERT_TRUE(moreCycles(2));
    expectGolden("diagnosis-busy-machine", {"-s", busy + ".0"});

    const std::string held = submitted("held.cmd", "#OX hold = user\n" + gatedStep("small", "gate"));
    ASSERT_TRUE(diagnosisShows(held + ".0", "User Hold"));
    expectGolden("diagnosis-user-hold", {"-s", held + ".0"});

    const time_t later = ::time(nullptr) + 3600;
    char when[32];
    tm local{};
    ::localtime_r(&later, &local);
    ::strftime(when, sizeof when, "%m/%d/%Y %H:%M:%S", &local);
    const std::string deferred =
        submitted("deferred.cmd", "#OX startdate = " + std::string(when) + "\n" + gatedStep("small", "gate"));
    ASSERT_TRUE(diagnosisShows(deferred + ".0", "Deferred"));
    expectGolden("diagnosis-deferred", {"-s", deferred + ".0"});

    // A second step that waits for the first, still running, to end.
    const std::string chain = submitted("chain.cmd", "#OX step_name = first\n" + gatedStep("small", "gate") +
                                                         "#OX end_step\n#OX step_name = second\n"
                                                         "#OX dependency = (first == 0)\n" +
                                                         gatedStep("small", "gate") + "#OX end_step\n");
    ASSERT_TRUE(diagnosisShows(chain + ".1", "Not Queued"));
    expectGolden("diagnosis-dependency", {"-s", chain + ".1"});

    // Names the central manager does not know.
    expectGolden("diagnosis-unknown", {"-s", host_name() + ".999"});

    // The schedd goes: its waiting steps are told it is down.
    schedd_->signal(SIGTERM);
    ASSERT_EQ(schedd_->waitExit(), 0);
    ASSERT_TRUE(diagnosisShows(busy + ".0", "Oxbar_schedd daemon"));
    expectGolden("diagnosis-schedd-down", {"-s", busy + ".0"});
    open("gate");
}

TEST_F(OxqDiagnosisTest, UserLimitsOfTheQueueAndOfRunningSteps) {
    cluster_.admin(CmTestConfig::user() + ": type = user\n          maxjobs = 1\n          maxqueued = 2\n");
    startCluster();
    const std::string first = submitted("first.cmd", gatedStep("small", "gate"));
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", first + ".0") == 1; }, 60000));
    // The second is Idle with a free machine in the cluster: its user may run one step at a time.
    const std::string second = submitted("second.cmd", gatedStep("small", "gate"));
    ASSERT_TRUE(diagnosisShows(second + ".0", "maximum number jobs allowed running"));
    expectGolden("diagnosis-maxjobs", {"-s", second + ".0"});
    // The third finds two steps of its user queued already.
    const std::string third = submitted("third.cmd", gatedStep("small", "gate"));
    ASSERT_TRUE(diagnosisShows(third + ".0", "Not Queued"));
    expectGolden("diagnosis-maxqueued", {"-s", third + ".0"});
    open("gate");
}

TEST_F(OxqDiagnosisTest, ATopDogOfTheBackfillScheduler) {
    cluster_.set("SCHEDULER_TYPE", "BACKFILL");
    startCluster();
    // Class large: one slot, taken by a step with a wall clock limit; the next one waits as the top dog.
    const std::string running =
        submitted("run.cmd", "#OX wall_clock_limit = 00:30:00\n" + gatedStep("large", "gate"));
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", running + ".0") == 1; }, 60000));
    const std::string waiting =
        submitted("wait.cmd", "#OX wall_clock_limit = 00:10:00\n" + gatedStep("large", "gate"));
    ASSERT_TRUE(diagnosisShows(waiting + ".0", "Top dog estimated start time"));
    expectGolden("diagnosis-top-dog", {"-s", waiting + ".0"});
    open("gate");
}

// A step's network statement reaches the central manager with the job: the backfill scheduler tests the
// machines' adapters for it and says why none serves it, and the long listing shows the requirement.
TEST_F(OxqDiagnosisTest, ANetworkStatementIsTestedAgainstTheMachinesAdapters) {
    cluster_.set("SCHEDULER_TYPE", "BACKFILL");
    startCluster();
    const std::string job = submitted("net.cmd",
                                      "#OX wall_clock_limit = 00:10:00\n"
                                      "#OX network = MPI,ib7,not_shared,US,instances=2\n" +
                                          gatedStep("small", "gate"));
    ASSERT_TRUE(diagnosisShows(job + ".0", "cannot meet the adapter requirement"));
    auto run = oxq({"-l", job + ".0"});
    ASSERT_EQ(run->run(), 0) << run->err();
    EXPECT_NE(run->out().find("Adapter Requirement: (ib7,MPI,NOT_SHARED,US,LOW,2)\n"), std::string::npos)
        << run->out();
    EXPECT_EQ(markCount("start", job + ".0"), 0);
    open("gate");
}

}  // namespace
