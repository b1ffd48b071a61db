// scripts/quickstart as the README runs it: a private cluster in a fresh folder comes up under its master
// within a bound, and the stop form leaves no process of it behind.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/OdbcSources.h"
#include "fakes/OtherUser.h"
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

// The processes of the cluster's steps: the startd hands each task OX_HOSTFILE in the cluster's SPOOL.
std::vector<pid_t> step_pids(const std::string& dir) {
    std::vector<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string env = MasterProcess::read_file(e.path().string() + "/environ");
        for (char& c : env)
            if (c == '\0') c = '\n';
        if (("\n" + env).find("\nOX_HOSTFILE=" + dir + "/") != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

// The process groups of the given processes (their tasks' sessions, each led by its starter).
std::vector<pid_t> groups_of(const std::vector<pid_t>& pids) {
    std::vector<pid_t> groups;
    for (pid_t p : pids) {
        const pid_t g = ::getpgid(p);
        if (g > 0 && std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    }
    return groups;
}

// A process's state letter from /proc (0 when it is gone).
char state_of(pid_t p) {
    const std::string stat = MasterProcess::read_file("/proc/" + std::to_string(p) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// The processes still alive in one of the groups (a zombie has ended; whether its parent reaps it is not
// the cluster's doing).
std::vector<pid_t> in_groups(const std::vector<pid_t>& groups) {
    std::vector<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t p = std::stoi(name);
        const pid_t g = ::getpgid(p);
        const char state = state_of(p);
        if (g > 0 && state && state != 'Z' && std::find(groups.begin(), groups.end(), g) != groups.end())
            pids.push_back(p);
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
    // The master starts the schedd after the script returns: the job goes once the schedd listens.
    ASSERT_TRUE(MasterProcess::waitFor([&] { return log("ScheddLog"); }, ": Listening on port ", 30000))
        << log("ScheddLog") << "\nMasterLog:\n" << log("MasterLog");
    // The job's output lands in the folder it was submitted from.
    ASSERT_EQ(0, run("cd " + dir_.path() + " && OXBAR_CFG=" + cluster_ + "/Oxbar.cfg " + OX_BINARY_DIR +
                         "/commands/oxsubmit " + OX_SOURCE_DIR + "/etc/sample.job",
                     &out))
        << out;
    EXPECT_TRUE(MasterProcess::waitFor([&] { return MasterProcess::read_file(dir_.file("oxbar-sample.out")); },
                                       "Hello from Oxbar on ", 60000))
        << "StartdLog:\n" << log("StartdLog") << "\nScheddLog:\n" << log("ScheddLog");
}

// The stop form ends the steps that still run, with what their tasks started, not only the daemons.
TEST_F(QuickstartTest, TheStopFormEndsTheStepsThatStillRun) {
    std::string out;
    ASSERT_EQ(0, run("OX_BUILD=" + std::string(OX_BINARY_DIR) + " MUNGE_SOCKET=" + munge_ + " " + script_ +
                         " start " + cluster_,
                     &out))
        << out;
    started_ = true;
    ASSERT_TRUE(MasterProcess::waitFor([&] { return log("ScheddLog"); }, ": Listening on port ", 30000))
        << log("ScheddLog") << "\nMasterLog:\n" << log("MasterLog");
    const std::string job = dir_.file("sleeper.job");
    std::ofstream(job) << "#!/bin/sh\n#OX class = small\n#OX output = sleeper.out\n#OX error = sleeper.err\n"
                          "sleep 600 &\nsleep 600\n";
    ASSERT_EQ(0, run("cd " + dir_.path() + " && OXBAR_CFG=" + cluster_ + "/Oxbar.cfg " + OX_BINARY_DIR +
                         "/commands/oxsubmit " + job,
                     &out))
        << out;
    // The task's shell and both of its sleeps.
    ASSERT_TRUE(MasterProcess::waitFor([&] { return std::string(step_pids(cluster_).size() >= 3 ? "up" : ""); }, "up",
                                       60000))
        << "StartdLog:\n" << log("StartdLog") << "\nScheddLog:\n" << log("ScheddLog");
    // A second step, suspended by hand: its processes and its starter are stopped when the cluster ends.
    ASSERT_EQ(0, run("cd " + dir_.path() + " && OXBAR_CFG=" + cluster_ + "/Oxbar.cfg " + OX_BINARY_DIR +
                         "/commands/oxsubmit " + job,
                     &out))
        << out;
    ASSERT_TRUE(MasterProcess::waitFor(
        [&] { return std::string(step_pids(cluster_).size() >= 6 ? "up" : ""); }, "up", 60000))
        << "StartdLog:\n"
        << log("StartdLog");
    ASSERT_EQ(0, run("OXBAR_CFG=" + cluster_ + "/Oxbar.cfg " + OX_BINARY_DIR + "/commands/oxpreempt -u " +
                         std::string(::getpwuid(::getuid())->pw_name),
                     &out))
        << out;
    const std::vector<pid_t> groups = groups_of(step_pids(cluster_));
    ASSERT_TRUE(MasterProcess::waitFor(
        [&] {
            for (pid_t p : step_pids(cluster_))
                if (state_of(p) == 'T') return std::string("stopped");
            return std::string();
        },
        "stopped", 60000))
        << "StartdLog:\n"
        << log("StartdLog");

    ASSERT_EQ(0, run(script_ + " stop " + cluster_, &out)) << out;
    started_ = false;
    EXPECT_TRUE(cluster_pids(cluster_).empty());
    EXPECT_TRUE(step_pids(cluster_).empty());
    // The starters too, the suspended one among them.
    const std::vector<pid_t> left = in_groups(groups);
    std::string what;
    for (pid_t p : left) what += MasterProcess::read_file("/proc/" + std::to_string(p) + "/stat") + "\n";
    EXPECT_TRUE(left.empty()) << what;
}

// The quickstart cluster loaded into a configuration database (SQLite) by oxconfig: after a master restart
// the central manager, the schedd and the startd read the database, and the sample job runs.
TEST_F(QuickstartTest, RunsTheSampleJobFromTheConfigurationDatabase) {
    odbc_test::Source source("sqlite", dir_.path());
    if (!source.ready()) GTEST_SKIP() << "no SQLite data source can be set up here";
    std::string out;
    ASSERT_EQ(0, run("OX_BUILD=" + std::string(OX_BINARY_DIR) + " MUNGE_SOCKET=" + munge_ + " " + script_ +
                         " start " + cluster_,
                     &out))
        << out;
    started_ = true;
    ASSERT_EQ(0, run(script_ + " stop " + cluster_, &out)) << out;
    // Every program of the cluster reaches the data source through the environment the master hands on.
    const std::string env = "ODBCSYSINI=" + source.sysini() + " ODBCINI=" + source.ini() + " LSAN_OPTIONS=" +
                            odbc_test::kLsanOptions + " OXBAR_CFG=" + cluster_ + "/Oxbar.cfg ";
    std::ofstream(cluster_ + "/Oxbar_dsn") << "DSN = oxtest\n";
    ASSERT_EQ(0, run(env + OX_BINARY_DIR + "/commands/oxconfig -i -q", &out)) << out;
    const std::string cfg = MasterProcess::read_file(cluster_ + "/Oxbar.cfg");
    ASSERT_NE(std::string::npos, cfg.find("\nOxbarDB = oxtest\n")) << cfg;
    // The files are gone: what runs now can only come from the database.
    ASSERT_EQ(0, ::rename((cluster_ + "/Oxbar_config").c_str(), (cluster_ + "/Oxbar_config.loaded").c_str()));
    ASSERT_EQ(0, ::rename((cluster_ + "/Oxbar_admin").c_str(), (cluster_ + "/Oxbar_admin.loaded").c_str()));

    const size_t schedd_before = log("ScheddLog").size();
    ASSERT_EQ(0, run(env + "setsid " + OX_BINARY_DIR + "/master/Oxbar_master -f -C " + cluster_ + " >" + cluster_ +
                         "/log/master2.out 2>&1 </dev/null & echo $! >" + cluster_ + "/master.pid",
                     &out))
        << out;
    started_ = true;
    ASSERT_TRUE(MasterProcess::waitFor([&] { return log("ScheddLog").substr(schedd_before); }, ": Listening on port ",
                                       60000))
        << log("ScheddLog") << "\nMasterLog:\n" << log("MasterLog");
    ASSERT_EQ(0, run("cd " + dir_.path() + " && " + env + OX_BINARY_DIR + "/commands/oxsubmit " + OX_SOURCE_DIR +
                         "/etc/sample.job",
                     &out))
        << out;
    EXPECT_TRUE(MasterProcess::waitFor([&] { return MasterProcess::read_file(dir_.file("oxbar-sample.out")); },
                                       "Hello from Oxbar on ", 90000))
        << "StartdLog:\n" << log("StartdLog") << "\nScheddLog:\n" << log("ScheddLog");
}

// The README's road for a user without root: the cluster runs as that user, its startd runs that user's
// sample job, and the stop form (by the same user) leaves nothing behind. Tests running as root take the
// unprivileged user "nobody"; a test run as any other user is that case already.
TEST_F(QuickstartTest, RunsTheSampleJobForAUserWithoutRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the other quickstart tests run without root already";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    // The script, the programs and the sample job as that user can reach them.
    const std::string build =
        build_for_others({"master/Oxbar_master", "cm/Oxbar_negotiator", "peers/Oxbar_schedd",
                          "peers/Oxbar_startd", "commands/oxsubmit"});
    const std::string script = for_others(script_);
    const std::string job = for_others(std::string(OX_SOURCE_DIR) + "/etc/sample.job");
    ASSERT_FALSE(build.empty() || script.empty() || job.empty());
    ASSERT_EQ(0, ::chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid));
    const std::string as_nobody = setpriv_prefix(*nobody) + "env HOME=" + dir_.path() + " ";
    std::string out;
    ASSERT_EQ(0, run(as_nobody + "OX_BUILD=" + build + " MUNGE_SOCKET=" + munge_ + " " + script + " start " +
                         cluster_,
                     &out))
        << out;
    started_ = true;
    const std::string cfg = MasterProcess::read_file(cluster_ + "/Oxbar.cfg");
    EXPECT_NE(std::string::npos, cfg.find("OxbarUserid   = nobody\n")) << cfg;
    ASSERT_EQ(0, run("cd " + dir_.path() + " && " + as_nobody + "OXBAR_CFG=" + cluster_ + "/Oxbar.cfg " +
                         build + "/commands/oxsubmit " + job,
                     &out))
        << out << "\nScheddLog:\n" << log("ScheddLog");
    EXPECT_TRUE(MasterProcess::waitFor([&] { return MasterProcess::read_file(dir_.file("oxbar-sample.out")); },
                                       "Hello from Oxbar on ", 60000))
        << "StartdLog:\n" << log("StartdLog") << "\nScheddLog:\n" << log("ScheddLog");
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir_.file("oxbar-sample.out").c_str(), &st));
    EXPECT_EQ(nobody->pw_uid, st.st_uid);

    ASSERT_EQ(0, run(as_nobody + script + " stop " + cluster_, &out)) << out;
    started_ = false;
    EXPECT_TRUE(cluster_pids(cluster_).empty());
}

}  // namespace
