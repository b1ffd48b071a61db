// oxq -x against a running cluster: the schedd answers for the jobs it keeps, -d lists their command file
// statements (to their owner and administrators only), and a stopped schedd is told and ends the command
// with status 1.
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
    // The test's private folder, in the job command file statements.
    m.push_back({R"(/\S*/cm-test-[A-Za-z0-9]+)", "DIR"});
    m.push_back(golden::literal(host_name(), "HOST"));
    if (host != host_name()) m.push_back(golden::literal(host, "HOST"));
    m.push_back(golden::literal(CmTestConfig::user(), "USER"));
    m.push_back({R"(HOST\.[0-9]+)", "HOST.N"});
    m.push_back({R"([ 0-9][0-9]/[0-9][ 0-9] [0-9]{2}:[0-9]{2})", "MM/DD hh:mm"});
    return m;
}

class OxqScheddTest : public StepRunTest {
protected:
    std::unique_ptr<CommandRun> oxq(std::vector<std::string> words, const passwd* as = nullptr) {
        std::string binary = oxq_binary();
        if (as) run_as_other(*as, &binary, &words);
        auto run = std::make_unique<CommandRun>(work(), binary, std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name("oxq");
        return run;
    }
    void expectGolden(const std::string& name, std::vector<std::string> words, const passwd* as = nullptr) {
        auto run = oxq(std::move(words), as);
        const int status = run->run();
        EXPECT_TRUE(golden::matches("oxq/" + name + ".out", run->out(), status, masks())) << run->err();
    }
    std::string submitted(const std::string& name, const std::string& text) {
        const std::string job = submit(name, text);
        EXPECT_FALSE(job.empty());
        EXPECT_TRUE(cm_->waitFor("Job " + job + " is to be put in jobpath Btree"));
        return job;
    }
};

TEST_F(OxqScheddTest, TheScheddAnswersForItsJobs) {
    startCluster(false);
    const std::string running = submitted("run.cmd", "#OX job_name = first\n" + gatedStep("large", "gate"));
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", running + ".0") == 1; }, 60000));
    const std::string idle =
        submitted("idle.cmd", "#OX environment = TOKEN=secret\n" + gatedStep("large", "gate"));
    // The schedd has heard of the start once -x shows the step running.
    std::string last;
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            auto run = oxq({"-x"});
            const int status = run->run();
            last = run->out() + run->err();
            return status == 0 && last.find(" 1 running") != std::string::npos;
        },
        60000))
        << last;

    expectGolden("schedd", {"-x"});
    expectGolden("schedd-joblist", {"-x", idle, running + ".0"});
    expectGolden("schedd-jcf", {"-x", "-d", idle});
    expectGolden("schedd-user", {"-x", "-u", CmTestConfig::user()});
    // An id whose job the central manager does not know is dropped without a word.
    expectGolden("schedd-unknown", {"-x", host_name() + ".999"});
    // Another user is not shown the statements (they may hold secrets), and the command still ends well.
    if (const passwd* other = nobody()) {
        auto run = oxq({"-x", "-d", idle}, other);
        EXPECT_EQ(run->run(), 0) << run->err();
        EXPECT_EQ(run->out().find("TOKEN"), std::string::npos) << run->out();
        EXPECT_NE(run->out().find("There is currently no job status to report."), std::string::npos) << run->out();
    }

    open("gate");
    schedd_->signal(SIGTERM);
    ASSERT_EQ(schedd_->waitExit(), 0);
    expectGolden("schedd-stopped", {"-x", "-h", host_name()});
}

TEST_F(OxqScheddTest, TheScheddsKnowNoMachineFamilies) {
    CmTestDir dir;
    CmTestConfig(dir).write();
    for (const auto& words : {std::vector<std::string>{"-x", "-b"}, std::vector<std::string>{"-b", "-x"}}) {
        CommandRun run(dir.path(), oxq_binary(), words);
        run.env("OXBAR_CFG", dir.file("Oxbar.cfg")).name("oxq");
        const int status = run.run();
        EXPECT_TRUE(golden::matches("oxq/schedd-family.out", run.out(), status, masks())) << run.err();
    }
}

}  // namespace
