// oxq -w against a running cluster: without ENFORCE_RESOURCE_USAGE the cluster line; with it, a banner per
// running step and a block of figures per machine, each startd reading them from /proc.
#include <gtest/gtest.h>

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
    m.push_back({R"(HOST\.[0-9]+)", "HOST.N"});
    // The figures vary from run to run.
    m.push_back({R"((snapshot|total|high water): -?[0-9]+)", "$1: N"});
    return m;
}

class OxqStatisticsTest : public StepRunTest {
protected:
    void SetUp() override {
        StepRunTest::SetUp();
        // The blocks follow the step's machines in the order they were chosen, that of the server list: by
        // default by load average, which the two startds report as it comes. The faster localhost goes first.
        cluster_.set("MACHPRIO", "(Speed)").admin("          speed = 2.0\n");
    }
    std::unique_ptr<CommandRun> oxq(std::vector<std::string> words) {
        auto run = std::make_unique<CommandRun>(work(), oxq_binary(), std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name("oxq");
        return run;
    }
    void expectGolden(const std::string& name, std::vector<std::string> words) {
        auto run = oxq(std::move(words));
        const int status = run->run();
        EXPECT_TRUE(golden::matches("oxq/" + name + ".out", run->out(), status, masks())) << run->err();
    }
    // A step on both machines, running once both tasks have started.
    std::string runTwoMachineStep() {
        const std::string job = submit("two.cmd", "#OX node = 2\n#OX job_type = parallel\n" +
                                                      gatedStep("small", "gate") + "#OX end_step\n");
        EXPECT_FALSE(job.empty());
        EXPECT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", job + ".0") == 2; }, 60000));
        EXPECT_TRUE(DaemonProcess::wait_until(
            [&] {
                auto run = oxq({});
                return run->run() == 0 && run->out().find(" 1 running") != std::string::npos;
            },
            60000));
        return job + ".0";
    }
};

TEST_F(OxqStatisticsTest, ResourceUsageNotEnforced) {
    startCluster();
    runTwoMachineStep();
    expectGolden("statistics-not-enforced", {"-w"});
    open("gate");
}

TEST_F(OxqStatisticsTest, AFigureBlockPerMachineOfARunningStep) {
    cluster_.set("ENFORCE_RESOURCE_USAGE", "ConsumableCpus ConsumableMemory");
    startCluster();
    expectGolden("statistics-none-running", {"-w"});
    const std::string step = runTwoMachineStep();
    expectGolden("statistics", {"-w"});
    expectGolden("statistics-step", {"-w", step});
    // The step runs on this host's startd; the other startd is asked at localhost, where it does not run.
    auto run = oxq({"-w", step, "-h", host_name()});
    EXPECT_EQ(run->run(), 0) << run->err();
    EXPECT_NE(run->out().find("===== Job Step " + step + " =====\n" + host_name() + ":\n\tResource: CPU\n"),
              std::string::npos)
        << run->out();
    open("gate");
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("end", step) == 2; }, 60000));
    ASSERT_TRUE(inHistory(step));
    expectGolden("statistics-step-ended", {"-w", step, "-h", host_name()});
}

}  // namespace
