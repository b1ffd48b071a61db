// Jobs submitted with oxsubmit to the real Oxbar_schedd reach the real Oxbar_negotiator, which files them
// once, also after it restarts and the schedd sends its jobs again, and lists a job sent right after a large
// one without keeping it waiting behind the large job's filing.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/CommandRun.h"
#include "integration/PeersFixture.h"

namespace {

class JobIntakeTest : public PeersTest {
  protected:
    std::unique_ptr<CommandRun> oxsubmit(const std::string& jobFile) {
        const std::string folder = cluster_.localFolder();
        std::ofstream(folder + "/job.cmd") << jobFile;
        auto run = std::make_unique<CommandRun>(folder, std::string(OX_BINARY_DIR) + "/commands/oxsubmit",
                                                std::vector<std::string>{folder + "/job.cmd"});
        run->env("OXBAR_CFG", folder + "/Oxbar.cfg").env("TMPDIR", folder);
        return run;
    }
    std::string filed(int number) const {
        return "Job " + host_name() + "." + std::to_string(number) + " is to be put in jobpath Btree";
    }
    // The central manager and this host's schedd; no startd, so that no step runs.
    void startCentralManagerAndSchedd() {
        cluster_.set("CM_DEBUG", "handlers 0x8000");
        cluster_.writeCentralManager();
        cm_ = cluster_.negotiator();
        cm_->start();
        collector_port_ = cm_->boundPort("Oxbar_negotiator_collector");
        stream_port_ = cm_->boundPort("Oxbar_negotiator");
        ASSERT_GT(collector_port_, 0);
        ASSERT_GT(stream_port_, 0);
        cluster_.setCentralManagerPorts(collector_port_, stream_port_);
        cluster_.writePeers();
        schedd_ = cluster_.schedd();
        schedd_->start();
        ASSERT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from "));
    }
    // Whether the central manager's listing (oxq with the job's id) shows the job's first step.
    bool listed(const std::string& job) {
        const std::string folder = cluster_.localFolder();
        CommandRun run(folder, std::string(OX_BINARY_DIR) + "/commands/oxq", {job});
        run.env("OXBAR_CFG", folder + "/Oxbar.cfg");
        return run.run() == 0 && run.out().find(job + ".0 ") != std::string::npos;
    }
};

TEST_F(JobIntakeTest, SubmittedJobsAreFiledOnceAcrossACentralManagerRestart) {
    startAll();
    ASSERT_TRUE(cm_->waitFor("Schedd on machine " + host_name() + " is up"));
    // Held, so that neither job runs and leaves the queue before the restart.
    auto one = oxsubmit("#!/bin/sh\n#OX class = small\n#OX hold = user\necho one\n");
    ASSERT_EQ(one->run(), 0) << one->err();
    auto two = oxsubmit(
        "#!/bin/sh\n#OX class = small\n#OX hold = user\n#OX step_name = a\n#OX end_step\n#OX step_name = b\n"
        "#OX end_step\necho two\n");
    ASSERT_EQ(two->run(), 0) << two->err();
    ASSERT_TRUE(cm_->waitFor(filed(1)));
    ASSERT_TRUE(cm_->waitFor(filed(2)));
    EXPECT_EQ(cm_->count(filed(1)), 1);

    // The restarted central manager (its log goes on in the same file) learns the jobs from the schedd's
    // send-all, each once.
    restartCentralManager();
    ASSERT_TRUE(cm_->waitFor(filed(1), 2));
    ASSERT_TRUE(cm_->waitFor(filed(2), 2));
    ASSERT_TRUE(cm_->waitFor("Schedd on machine " + host_name() + " is up", 2));
    EXPECT_EQ(cm_->count(filed(1)), 2);
    EXPECT_EQ(cm_->count(filed(2)), 2);
    EXPECT_EQ(cm_->count("cannot be scheduled because of the following reasons"), 0);
}

// The steps of a large job were filed in the order of their id text, each then moved on the system queues
// past every step of a higher number filed before it, and a job sent after them waited for all of that: the
// 5,000 steps below kept it out of the listing for six minutes in the sanitizer builds (a 10,000-step job
// for 35 to 55 s in a release build). It is listed within seconds now; the bound is far below the old stall
// and far above the filing, so that a loaded machine passes.
TEST_F(JobIntakeTest, AJobSubmittedAfterALargeJobIsListedWithoutWaitingForItsFiling) {
    constexpr int kSteps = 5000;
    constexpr int kBoundMs = 90000;
    startCentralManagerAndSchedd();
    std::string large = "#!/bin/sh\n#OX class = small\n#OX output = /dev/null\n#OX error = /dev/null\n";
    for (int k = 0; k < kSteps; ++k) large += "#OX step_name = s" + std::to_string(k) + "\n#OX end_step\n";
    large += "true\n";
    auto one = oxsubmit(large);
    ASSERT_EQ(one->run(120000), 0) << one->err();
    auto two = oxsubmit("#!/bin/sh\n#OX class = small\n#OX output = /dev/null\n#OX error = /dev/null\ntrue\n");
    ASSERT_EQ(two->run(), 0) << two->err();

    const std::string small = host_name() + ".2";
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return listed(small); }, kBoundMs))
        << "job " << small << " is not listed " << kBoundMs / 1000 << " s after it was submitted";
    // It came to the central manager after the large job, whose steps were all filed before it.
    const std::string log = cm_->log();
    EXPECT_LT(log.find(filed(1)), log.find(filed(2)));
    EXPECT_EQ(cm_->count(" added to global_steppath."), kSteps + 1);
}

}  // namespace
