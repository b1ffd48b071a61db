// scripts/quickstart as the README runs it: a private cluster in a fresh folder comes up under its master
// within a bound, and the stop form leaves no process of it behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "master/MasterProcess.h"

namespace {

// Runs a shell command line (the script's own interface) and answers its exit status and output.
int run(const std::string& command, std::string* out) {
    out->clear();
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The processes whose command line names the folder as -C's value.
std::vector<pid_t> cluster_pids(const std::string& dir) {
    std::vector<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = MasterProcess::read_file(e.path().string() + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if ((" " + cmd).find(" -C " + dir + " ") != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

class QuickstartTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* s = std::getenv("OX_TEST_MUNGE_SOCKET");
        if (!s || !*s) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
        char real[PATH_MAX];
        munge_ = ::realpath(s, real) ? real : s;
        cluster_ = dir_.file("cluster");
        script_ = std::string(OX_SOURCE_DIR) + "/scripts/quickstart";
    }
    void TearDown() override {
        std::string out;
        if (started_) run(script_ + " stop " + cluster_, &out);
    }
    std::string log(const char* name) const { return MasterProcess::read_file(cluster_ + "/log/" + name); }

    CmTestDir dir_;
    std::string munge_, cluster_, script_;
    bool started_ = false;
};

TEST_F(QuickstartTest, BringsUpThePrivateClusterAndTheStopFormEndsIt) {
    std::string out;
    const int rc = run("OX_BUILD=" + std::string(OX_BINARY_DIR) + " MUNGE_SOCKET=" + munge_ + " " + script_ +
                           " start " + cluster_,
                       &out);
    started_ = true;
    ASSERT_EQ(0, rc) << out;
    EXPECT_EQ("OXBAR_CFG=" + cluster_ + "/Oxbar.cfg\n", out);
    const std::string cfg = MasterProcess::read_file(cluster_ + "/Oxbar.cfg");
    EXPECT_NE(std::string::npos, cfg.find("OxbarUserid   = " + MasterTestConfig::user() + "\n")) << cfg;

    // The master starts the central manager, the schedd and the startd of this machine.
    const std::string listening = ": Listening on port ";
    for (const char* name : {"NegotiatorLog", "ScheddLog", "StartdLog"})
        EXPECT_TRUE(MasterProcess::waitFor([&] { return log(name); }, listening, 30000))
            << name << ":\n" << log(name) << "\nMasterLog:\n" << log("MasterLog");
    // The startd reports to the central manager, which then knows the machine.
    EXPECT_TRUE(MasterProcess::waitFor([&] { return log("NegotiatorLog"); }, MasterTestConfig::host(), 30000));
    EXPECT_GE(cluster_pids(cluster_).size(), 4u);
    // The sample job of the README is accepted by the cluster's schedd.
    EXPECT_EQ(0, run("cd " + dir_.path() + " && OXBAR_CFG=" + cluster_ + "/Oxbar.cfg " + OX_BINARY_DIR +
                         "/commands/oxsubmit " + OX_SOURCE_DIR + "/etc/sample.job",
                     &out))
        << out << "\nScheddLog:\n" << log("ScheddLog");

    ASSERT_EQ(0, run(script_ + " stop " + cluster_, &out)) << out;
    started_ = false;
    EXPECT_TRUE(cluster_pids(cluster_).empty());
    EXPECT_NE(std::string::npos, log("MasterLog").find("Received SIGTERM, shutting down master..."));
}

TEST_F(QuickstartTest, RunsTheSampleJob) {
    std::string out;
    ASSERT_EQ(0, run("OX_BUILD=" + std::string(OX_BINARY_DIR) + " MUNGE_SOCKET=" + munge_ + " " + script_ +
                         " start " + cluster_,
                     &out))
        << out;
    started_ = true;
    // The start form returns once the master listens; the schedd that takes the job may still be starting.
    ASSERT_TRUE(MasterProcess::waitFor([&] { return log("ScheddLog"); }, ": Listening on port ", 30000))
        << log("ScheddLog");
    // The job's output lands in the folder it was submitted from.
    ASSERT_EQ(0, run("cd " + dir_.path() + " && OXBAR_CFG=" + cluster_ + "/Oxbar.cfg " + OX_BINARY_DIR +
                         "/commands/oxsubmit " + OX_SOURCE_DIR + "/etc/sample.job",
                     &out))
        << out;
    EXPECT_TRUE(MasterProcess::waitFor([&] { return MasterProcess::read_file(dir_.file("oxbar-sample.out")); },
                                       "Hello from Oxbar on ", 60000))
        << "StartdLog:\n" << log("StartdLog") << "\nScheddLog:\n" << log("ScheddLog");
}

}  // namespace
