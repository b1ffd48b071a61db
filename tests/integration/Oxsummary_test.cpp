// oxsummary over the history a real cluster wrote: three jobs in two classes, one of them removed, with the
// detail fields of ACCT = A_DETAIL.
#include "integration/StepRunFixture.h"

namespace {

class OxsummaryClusterTest : public StepRunTest {
  protected:
    int command(const std::string& name, std::vector<std::string> words, std::string* out) {
        CommandRun run(work(), std::string(OX_BINARY_DIR) + "/commands/" + name, std::move(words));
        run.env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").env("TMPDIR", work());
        const int rc = run.run();
        *out = run.out() + run.err();
        return rc;
    }
};

TEST_F(OxsummaryClusterTest, SummarisesTheJobsTheScheddMovedToItsHistory) {
    cluster_.set("ACCT", "A_ON A_DETAIL");
    startCluster(false);
    const std::string small = submit("s.cmd", "#OX class = small\n#OX executable = /bin/true\n#OX initialdir = " +
                                                  work() + "\n");
    const std::string large = submit("l.cmd", "#OX class = large\n#OX executable = /bin/true\n#OX initialdir = " +
                                                  work() + "\n");
    const std::string held = submit("h.cmd", "#OX class = small\n#OX hold = user\n#OX executable = /bin/true\n"
                                             "#OX initialdir = " + work() + "\n");
    ASSERT_TRUE(reaches(held + ".0", "HOLD")) << cm_->log();
    std::string out;
    ASSERT_EQ(command("oxcancel", {held}, &out), 0) << out;
    for (const std::string& job : {small, large, held}) ASSERT_TRUE(inHistory(job + ".0")) << history();

    // The default history file of the configuration, by class.
    ASSERT_EQ(command("oxsummary", {"-d", "class"}, &out), 0) << out;
    EXPECT_NE(out.find("           large      1      1"), std::string::npos) << out;
    EXPECT_NE(out.find("           small      2      2"), std::string::npos) << out;
    EXPECT_NE(out.find("           TOTAL      3      3"), std::string::npos) << out;

    // The removed job never ran: it counts in the resource report, not in the throughput of steps that ran.
    ASSERT_EQ(command("oxsummary", {"-j", held, "-r", "avgthroughput", "-d", "jobid", historyPath()}, &out), 0)
        << out;
    EXPECT_NE(out.find("00:00:00       00:00:00       00:00:00"), std::string::npos) << out;

    // The long form with the detail fields the schedd recorded.
    ASSERT_EQ(command("oxsummary", {"-l", "-x", "-j", small, historyPath()}, &out), 0) << out;
    EXPECT_NE(out.find("             Job Id: " + small + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("              Class: small\n"), std::string::npos) << out;
    const size_t rss = out.find("       Max Rss (KB): ");
    ASSERT_NE(rss, std::string::npos) << out;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[rss + 21]))) << out;
}

}  // namespace
