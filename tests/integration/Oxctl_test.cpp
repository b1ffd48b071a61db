// oxctl and oxrunscheduler on the quickstart cluster: the administrator drains, resumes, suspends, flushes,
// purges, reconfigures, recycles, stops and starts the daemons of this host; other users are refused; a host
// name that is no plain word is never contacted; a start on another host goes through the remote shell.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/ApiProcess.h"
#include "client/ControlCommand.h"
#include "fakes/OtherUser.h"
#include "integration/FailoverSend.h"
#include "master/MasterProcess.h"
#include "net/AllCommands.h"

namespace {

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

// The state letter of /proc/<pid>/stat ('?' when the process is gone).
char proc_state(pid_t pid) {
    const std::string stat =
        MasterProcess::read_file(std::string("/proc/").append(std::to_string(pid)) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class OxctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* s = std::getenv("OX_TEST_MUNGE_SOCKET");
        if (!s || !*s) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
        char real[PATH_MAX];
        munge_ = ::realpath(s, real) ? real : s;
        ::chmod(dir_.path().c_str(), 0755);
        cluster_ = dir_.file("cluster");
        script_ = std::string(OX_SOURCE_DIR) + "/scripts/quickstart";
        std::string out;
        ASSERT_EQ(0, run(std::string("OX_BUILD=").append(OX_BINARY_DIR) + " MUNGE_SOCKET=" + munge_ + " " +
                             script_ + " start " + cluster_,
                         &out))
            << out;
        started_ = true;
        env_ = "OXBAR_CFG=" + cluster_ + "/Oxbar.cfg ";
        ASSERT_TRUE(waitLog("StartdLog", ": Listening on port ")) << log("StartdLog");
        ASSERT_TRUE(waitStatus("Idle")) << status();
    }
    void TearDown() override {
        std::string out;
        if (started_) run(script_ + " stop " + cluster_, &out);
    }
    std::string log(const char* name) const { return MasterProcess::read_file(cluster_ + "/log/" + name); }
    bool waitLog(const char* name, const std::string& text, int ms = 60000) const {
        return MasterProcess::waitFor([&] { return log(name); }, text, ms);
    }
    std::string bin(const char* program) const { return std::string(OX_BINARY_DIR) + "/commands/" + program; }
    // Runs a command of the cluster; its exit status, its output in *out.
    int cmd(const std::string& words, std::string* out, const std::string& prefix = "") const {
        return run("cd " + dir_.path() + " && " + env_ + prefix + words, out);
    }
    int oxctl(const std::string& args, std::string* out) const { return cmd(bin("oxctl") + " " + args, out); }
    std::string status() const {
        std::string out;
        cmd(bin("oxstatus"), &out);
        return out;
    }
    bool waitStatus(const std::string& text) const {
        return MasterProcess::waitFor([&] { return status(); }, text, 60000);
    }
    void append(const char* file, const std::string& lines) const {
        std::ofstream(cluster_ + "/" + file, std::ios::app) << lines;
    }
    std::string asNobody() const { return setpriv_prefix(*::getpwnam("nobody")); }
    bool canBeNobody() const { return ::geteuid() == 0 && ::getpwnam("nobody"); }
    // Submits a step that writes its pid to pids and sleeps; answers once it is running.
    void submitLong() {
        const std::string job = dir_.file("long.job");
        std::ofstream(job) << "#!/bin/sh\n#OX job_name = long\n#OX class = small\n#OX output = long.out\n"
                              "#OX error = long.err\necho $$ >>" +
                                  dir_.file("pids") + "\nexec sleep 300\n";
        std::string out;
        ASSERT_EQ(0, cmd(bin("oxsubmit") + " " + job, &out)) << out;
        ASSERT_TRUE(waitPids(1));
    }
    std::vector<pid_t> pids() const {
        std::istringstream in(MasterProcess::read_file(dir_.file("pids")));
        std::vector<pid_t> out;
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    }
    bool waitPids(size_t n) const {
        return MasterProcess::waitFor([&] { return pids().size() >= n ? std::string("yes") : std::string(); },
                                      "yes", 90000);
    }

    CmTestDir dir_;
    std::string munge_, cluster_, script_, env_;
    bool started_ = false;
};

TEST_F(OxctlTest, AdministratorDrainsResumesAndOrdersTheDaemons) {
    const std::string host = MasterTestConfig::host();
    std::string out;
    EXPECT_EQ(0, oxctl("drain startd", &out)) << out;
    EXPECT_EQ("oxctl: Sent drain command to host " + host + "\n", out);
    // The central manager's record, as oxstatus lists it: drained (no step runs).
    EXPECT_TRUE(waitStatus(" Drned ")) << status();
    EXPECT_EQ(0, oxctl("resume startd", &out)) << out;
    EXPECT_TRUE(waitStatus("Idle")) << status();

    // A class drain reaches the startd and, through it, the central manager.
    EXPECT_EQ(0, oxctl("drain startd small", &out)) << out;
    EXPECT_TRUE(waitLog("StartdLog", "Got DrainClass order from")) << log("StartdLog");
    EXPECT_TRUE(waitLog("NegotiatorLog", "Got DRAIN_CLASS command.")) << log("NegotiatorLog");
    EXPECT_EQ(0, oxctl("resume startd small", &out)) << out;
    EXPECT_TRUE(waitLog("NegotiatorLog", "Got RESUME_CLASS command.")) << log("NegotiatorLog");
    // A class the cluster does not know ends the command before anything is sent.
    EXPECT_EQ(22, oxctl("drain startd nosuchclass", &out)) << out;

    EXPECT_EQ(0, oxctl("-q dumplogs", &out)) << out;
    EXPECT_EQ("", out);
    EXPECT_EQ(0, oxctl("version", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Oxbar_master")) << out;
    EXPECT_EQ(0, oxctl("ckconfig", &out)) << out;
    EXPECT_EQ(0, oxctl("reconfig", &out)) << out;
    EXPECT_EQ("oxctl: Sent reconfig command to host " + host + "\n", out);
    EXPECT_TRUE(waitLog("MasterLog", "Got RECONFIG command from")) << log("MasterLog");
    // The reconfiguration runs to its end while the daemons run.
    EXPECT_TRUE(waitLog("MasterLog", "Leaving Master::init_params")) << log("MasterLog");
}

// A class drain reaches the central manager's record of the machine: the class has no free slot there
// while it is drained, and a step of it waits until the class is resumed.
TEST_F(OxctlTest, AClassDrainKeepsTheCentralManagerFromStartingTheClassUntilItIsResumed) {
    const std::string host = MasterTestConfig::host();
    auto freeSlots = [&] {
        std::string out;
        cmd(bin("oxclass"), &out);
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string name, jobCpu, procCpu, free, max;
            if (words >> name >> jobCpu >> procCpu >> free >> max && name == "small") return free + "/" + max;
        }
        return out;
    };
    ASSERT_TRUE(MasterProcess::waitFor(freeSlots, "2/2", 60000)) << freeSlots();
    std::string out;
    EXPECT_EQ(0, oxctl("drain startd small", &out)) << out;
    ASSERT_TRUE(waitLog("NegotiatorLog", "machine " + host + ",  class small, count = 0,"))
        << log("NegotiatorLog");
    ASSERT_TRUE(MasterProcess::waitFor(freeSlots, "0/2", 60000)) << freeSlots();
    const std::string job = dir_.file("long.job");
    std::ofstream(job) << "#!/bin/sh\n#OX job_name = long\n#OX class = small\n#OX output = long.out\n"
                          "#OX error = long.err\necho $$ >>" +
                              dir_.file("pids") + "\nexec sleep 300\n";
    ASSERT_EQ(0, cmd(bin("oxsubmit") + " " + job, &out)) << out;
    ASSERT_TRUE(waitLog("NegotiatorLog", "is to be put in jobpath Btree")) << log("NegotiatorLog");
    EXPECT_EQ(freeSlots(), "0/2");
    EXPECT_TRUE(pids().empty()) << "a step of a drained class started";
    EXPECT_EQ(0, oxctl("resume startd small", &out)) << out;
    EXPECT_TRUE(waitPids(1)) << log("NegotiatorLog");
}

// What a plain user asks of the daemons is refused at every step of the road: by oxctl before it sends, by
// the master when the request is sent all the same, and by the central manager when the orders the masters
// and startds pass on are sent to it directly. The machine stays as it was.
TEST_F(OxctlTest, APlainUsersDrainResumeFlushAndClassOrdersAreRefused) {
    if (!canBeNobody()) GTEST_SKIP() << "another Unix user needs root (nobody)";
    const std::string host = MasterTestConfig::host();
    std::string out;
    for (const char* words : {"drain startd", "resume startd", "flush", "drain startd small", "resume"}) {
        EXPECT_EQ(1, cmd(program_for_others("commands/oxctl") + " " + words, &out, asNobody())) << words;
        EXPECT_EQ(out,
                  "oxctl: 2512-025 Only the Oxbarrow administrator is permitted to issue this command.\n")
            << words;
    }

    int cmPort = 0;
    std::istringstream config(MasterProcess::read_file(cluster_ + "/Oxbar_config"));
    for (std::string line; std::getline(config, line);)
        if (line.rfind("NEGOTIATOR_STREAM_PORT", 0) == 0)
            cmPort = std::atoi(line.substr(line.find('=') + 1).c_str());
    ASSERT_GT(cmPort, 0);
    const passwd* nobody = ::getpwnam("nobody");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
        ::setenv("OXBAR_CFG", (cluster_ + "/Oxbar.cfg").c_str(), 1);
        ControlCommand ctl("oxctl");
        CtlParms parms;
        char* words[] = {const_cast<char*>("oxctl"), const_cast<char*>("drain"), const_cast<char*>("startd"),
                         nullptr};
        if (parms.setCtlParms(3, words, 1) != 0) ::_exit(101);
        if (!ctl.sendTransaction(parms, OX_MASTER, string(host.c_str())) ||
            ctl.status() != ControlCommand::kNoAuthority)
            ::_exit(102);
        for (int code : {DRAIN, RESUME, FLUSH, DRAIN_CLASS, RESUME_CLASS})
            if (send_failover(munge_, host, cmPort, code, false) != 0) ::_exit(103);
        ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(
        waitLog("MasterLog", "Only the Oxbarrow administrator is permitted to issue control commands."));
    for (const char* order : {"Drain", "Resume", "Flush", "DrainClass", "ResumeClass"})
        EXPECT_TRUE(waitLog("NegotiatorLog", std::string("CM: ") + order +
                                                 " refused: user nobody is not root or the Oxbar user of a "
                                                 "configured machine."))
            << order << log("NegotiatorLog");
    EXPECT_EQ(std::string::npos, log("StartdLog").find("Got DrainClass order from")) << log("StartdLog");
    EXPECT_NE(std::string::npos, status().find("Idle")) << status();
}

TEST_F(OxctlTest, SuspendFlushAndPurgeActOnTheRunningStep) {
    ASSERT_NO_FATAL_FAILURE(submitLong());
    const pid_t first = pids()[0];
    std::string out;
    EXPECT_EQ(0, oxctl("suspend", &out)) << out;
    EXPECT_TRUE(MasterProcess::waitFor([&] { return std::string(1, proc_state(first)); }, "T", 30000));
    EXPECT_EQ(0, oxctl("resume", &out)) << out;
    EXPECT_TRUE(MasterProcess::waitFor([&] { return std::string(1, proc_state(first)); }, "S", 30000));

    // Flush vacates the step; after the resume it runs again.
    EXPECT_EQ(0, oxctl("flush", &out)) << out;
    EXPECT_TRUE(waitLog("StartdLog", "(vacate)")) << log("StartdLog");
    EXPECT_EQ(0, oxctl("resume startd", &out)) << out;
    ASSERT_TRUE(waitPids(2)) << log("ScheddLog");

    // Purge vacates the steps the schedd runs on the named machine; the step runs once more.
    EXPECT_EQ(0, oxctl("purge " + MasterTestConfig::host(), &out)) << out;
    EXPECT_TRUE(waitLog("ScheddLog", "Got PURGE command from")) << log("ScheddLog");
    EXPECT_TRUE(waitPids(3)) << log("ScheddLog");
}

TEST_F(OxctlTest, RecycleStopAndStart) {
    std::string out;
    auto starts = [&] {
        const std::string text = log("MasterLog");
        size_t n = 0;
        for (size_t at = text.find(" started, pid = "); at != std::string::npos;
             at = text.find(" started, pid = ", at + 1))
            ++n;
        return n;
    };
    const size_t first = starts();
    ASSERT_GT(first, 0u) << log("MasterLog");
    EXPECT_EQ(0, oxctl("recycle", &out)) << out;
    EXPECT_TRUE(waitLog("MasterLog", "Got RECYCLE command from")) << log("MasterLog");
    // The daemons of before the recycle may still answer for a moment, and the master is away while it
    // starts again: the recycle is over once the new master has started every daemon once more.
    EXPECT_TRUE(MasterProcess::waitFor([&] { return starts() >= 2 * first ? "again" : ""; }, "again", 60000))
        << log("MasterLog");
    EXPECT_TRUE(waitStatus("Idle")) << status();
    EXPECT_EQ(0, oxctl("stop", &out)) << out;
    EXPECT_TRUE(waitLog("MasterLog", "Master shutting down now.")) << log("MasterLog");
    // Nothing answers until the master is started again.
    EXPECT_TRUE(MasterProcess::waitFor(
        [&] {
            std::string o;
            return oxctl("-q dumplogs", &o) == 1 ? std::string("down") : std::string();
        },
        "down", 60000));
    EXPECT_EQ(0, oxctl("start", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Attempting to start Oxbarrow on host")) << out;
    EXPECT_TRUE(waitStatus("Idle")) << status() << log("MasterLog");
}

TEST_F(OxctlTest, RefusalsAndTheRemoteShell) {
    std::string out;
    EXPECT_EQ(1, oxctl("-g -h " + MasterTestConfig::host() + " stop", &out));
    EXPECT_NE(std::string::npos,
              out.find("2512-039 The -h option is not compatible with any of the following "
                       "options: -g."))
        << out;

    const std::string rsh = dir_.file("fake_rsh");
    const std::string calls = dir_.file("rsh.calls");
    std::ofstream(rsh) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >>" << calls
                       << "\n";
    ::chmod(rsh.c_str(), 0755);
    append("Oxbar_config", "OX_RSH_COMMAND = " + rsh + "\n");
    append("Oxbar_admin", "\nnode2:      type = machine\n            startd = false\n");

    // A host that is no plain word is never handed on.
    EXPECT_EQ(1, oxctl("-h 'a;b' start", &out));
    EXPECT_NE(std::string::npos, out.find("oxctl: 2512-183 Error occurred sending start command to a;b"))
        << out;
    EXPECT_EQ(1, oxctl("-h 'a;b' stop", &out));
    EXPECT_EQ("", MasterProcess::read_file(calls));

    EXPECT_EQ(0, oxctl("-h node2 start drained", &out)) << out;
    EXPECT_EQ(rsh + std::string("\nnode2\n-n\n").append(OX_BINARY_DIR) + "/oxrctl\nstart\ndrained\n",
              MasterProcess::read_file(calls));

    if (!canBeNobody()) GTEST_SKIP() << "another Unix user needs root (nobody)";
    EXPECT_EQ(1, cmd(program_for_others("commands/oxctl") + " stop", &out, asNobody()));
    EXPECT_NE(
        std::string::npos,
        out.find("oxctl: 2512-025 Only the Oxbarrow administrator is permitted to issue this command.\n"))
        << out;
    EXPECT_EQ(1, cmd(program_for_others("commands/oxctl") + " start", &out, asNobody()));
    EXPECT_NE(std::string::npos, out.find("2512-025")) << out;
    EXPECT_EQ(std::string::npos, log("MasterLog").find("Got SHUTDOWN command"));
}

TEST_F(OxctlTest, RunSchedulerNeedsAnAdministratorAndCyclesOnRequest) {
    std::string out;
    // The quickstart cycles every 2 s: the request is refused (-4).
    EXPECT_EQ(1, cmd(bin("oxrunscheduler"), &out)) << out;
    EXPECT_NE(std::string::npos, out.find("oxrunscheduler: request has not been sent to Oxbarrow.")) << out;
    EXPECT_TRUE(waitLog("NegotiatorLog", "Negotiator interval must be zero to issue RunScheduler command"));
    if (canBeNobody()) {
        EXPECT_EQ(1, cmd(program_for_others("commands/oxrunscheduler") + " -q", &out, asNobody())) << out;
        EXPECT_NE(std::string::npos, out.find("request has not been sent")) << out;
        EXPECT_TRUE(waitLog("NegotiatorLog", "nobody has no permissions to issue RunScheduler command"));
    }
    EXPECT_EQ(1, cmd(bin("oxrunscheduler") + " -x", &out)) << out;

    append("Oxbar_config", "NEGOTIATOR_MAX_CYCLE_DELAY = 0\nCM_DEBUG = D_NEGOTIATE\n");
    EXPECT_EQ(0, oxctl("recycle", &out)) << out;
    ASSERT_TRUE(waitLog("MasterLog", "Got RECYCLE command from"));
    ASSERT_TRUE(MasterProcess::waitFor(
        [&] {
            std::string o;
            return cmd(bin("oxrunscheduler"), &o) == 0 ? o : std::string();
        },
        "oxrunscheduler: request has been sent to Oxbarrow.\n", 60000));
    EXPECT_TRUE(waitLog("NegotiatorLog", "Posting event to do negotiation.")) << log("NegotiatorLog");
}

}  // namespace
