// Jobs submitted with oxsubmit to the real Oxbar_schedd reach the real Oxbar_negotiator, which files them
// once, also after it restarts and the schedd sends its jobs again.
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

}  // namespace
