// -X of the commands over a multicluster of real daemons (integration/MultiCluster.h): a command of
// cluster a that names cluster b reaches b's central manager (or, for a submission, b's inbound schedd),
// and a cluster that cannot be reached costs that cluster alone its answer.
#include <gtest/gtest.h>
#include <pwd.h>

#include <fstream>
#include <string>
#include <vector>

#include "fakes/OtherUser.h"
#include "integration/MultiCluster.h"

namespace {

class ClusterRoutingTest : public MultiClusterTest {
  protected:
    // Runs the command on a as the user nobody; its exit status, and what it printed in *out. (Root counts
    // as a daemon peer, which another cluster's daemons take only from the hosts of their own stanzas.)
    int onA(const char* program, std::vector<std::string> words, std::string* out) {
        std::string binary = std::string(OX_BINARY_DIR) + "/commands/" + program;
        run_as_other(*user_, &binary, &words);
        CommandRun run(clusters_.work(), binary, std::move(words));
        run.env("OXBAR_CFG", clusters_.a().files.machineFolder(clusters_.a().head()) + "/Oxbar.cfg")
            .env("TMPDIR", clusters_.work())
            .name(program);
        const int rc = run.run(60000);
        *out = run.out() + run.err();
        return rc;
    }
    const passwd* user_ = nullptr;
    std::string jobFile(const std::string& name, const std::string& extra) {
        const std::string file = clusters_.work(name);
        std::ofstream(file) << "#!/bin/sh\n#OX class = small\n#OX executable = /bin/true\n"
                               "#OX wall_clock_limit = 00:10:00\n#OX initialdir = "
                            << clusters_.work() << "\n" << extra;
        return file;
    }
    // Whether b's central manager logged a state change of the step that ends with change ("REMOVED(new)").
    bool changedOnB(const std::string& step, const std::string& change) {
        const std::string head = "OX: Step " + step + ": state change ";
        return DaemonProcess::wait_until(
            [&] {
                const std::string log = clusters_.b().cm->log();
                for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1))
                    if (log.substr(at, log.find('\n', at) - at).find(change) != std::string::npos) return true;
                return false;
            },
            60000);
    }
    static std::string jobIdOf(const std::string& out) {
        const size_t open = out.find('"'), close = out.find('"', open + 1);
        return open == std::string::npos || close == std::string::npos ? "" : out.substr(open + 1, close - open - 1);
    }
};

TEST_F(ClusterRoutingTest, ACommandOfOneClusterActsOnTheClusterItNames) {
    user_ = ::getuid() == 0 ? ::getpwnam("nobody") : nullptr;
    if (!user_) GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::string out;
    // A job submitted from a to b goes to b's inbound schedd, which files it as its own; held, it waits.
    ASSERT_EQ(onA("oxsubmit", {"-X", "b", jobFile("held.cmd", "#OX hold = user\n")}, &out), 0) << out;
    const std::string job = jobIdOf(out);
    ASSERT_EQ(job.rfind("b1.", 0), 0u) << out;
    ASSERT_TRUE(clusters_.b().cm->waitFor("OX: Step " + job + ".0: state change "));

    // The queue of b, seen from a, under b's banner; a cluster that does not answer fails alone.
    EXPECT_EQ(onA("oxq", {"-X", "b", "zz"}, &out), 1) << out;
    const size_t b = out.find("===== Cluster b =====");
    const size_t zz = out.find("===== Cluster zz =====");
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(zz, std::string::npos) << out;
    EXPECT_NE(out.substr(b, zz - b).find(job + ".0"), std::string::npos) << out;
    EXPECT_NE(out.find("oxq: 2512-304 An error occurred while receiving data from the Oxbar_negotiator daemon in "
                       "cluster zz.\n"),
              std::string::npos)
        << out;
    // a's own queue does not hold it.
    EXPECT_EQ(onA("oxq", {}, &out), 0) << out;
    EXPECT_EQ(out.find(job), std::string::npos) << out;

    // b's machines, seen from a.
    EXPECT_EQ(onA("oxstatus", {"-X", "b"}, &out), 0) << out;
    EXPECT_NE(out.find("b2"), std::string::npos) << out;
    EXPECT_EQ(out.find("a1 "), std::string::npos) << out;

    // A second held job, cancelled from a.
    ASSERT_EQ(onA("oxsubmit", {"-X", "b", jobFile("gone.cmd", "#OX hold = user\n")}, &out), 0) << out;
    const std::string gone = jobIdOf(out);
    ASSERT_TRUE(clusters_.b().cm->waitFor("OX: Step " + gone + ".0: state change "));
    EXPECT_EQ(onA("oxcancel", {"-X", "b", gone}, &out), 0) << out;
    EXPECT_TRUE(changedOnB(gone + ".0", "REMOVED(new)")) << "cancelled on b";

    // Released from a, the job runs on b.
    EXPECT_EQ(onA("oxhold", {"-r", "-X", "b", job + ".0"}, &out), 0) << out;
    EXPECT_TRUE(changedOnB(job + ".0", "COMPLETED(new)"))
        << "released on b, the job runs there";
}

}  // namespace
