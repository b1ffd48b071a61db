// The real Oxbar_master answering Control 71 over its stream port with MUNGE credentials: an administrator is
// obeyed, another user is refused, an unknown sub-command is refused after its log line, and the orders reach
// the real schedd and startd the master runs.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "client/ControlCommand.h"
#include "master/MasterProcess.h"

namespace {

std::string test_munge_socket() {
    const char* s = std::getenv("OX_TEST_MUNGE_SOCKET");
    if (!s || !*s) return std::string();
    char real[PATH_MAX];
    // The resolved path: another user reaches it even when the test's own path runs through a private folder.
    return ::realpath(s, real) ? std::string(real) : std::string(s);
}

// Runs body in a child that is uid/gid (no supplementary groups); its exit status, or -1.
int run_as(uid_t uid, gid_t gid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::_exit(body());
    }
    if (pid < 0) return -1;
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) == 126) return -1;
    return WEXITSTATUS(st);
}

int count_of(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
}

// The answer as an exit status: 0 accepted, 1 refused, 2 no answer.
int exit_code_of(int answer) { return answer == 0 ? 0 : answer == -1 ? 1 : 2; }

class MasterControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        munge_ = test_munge_socket();
        if (munge_.empty()) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
        cfg_.set("MUNGE_SOCKET", munge_);
        cfg_.set("MASTER_DEBUG", "0x20000");
    }
    void TearDown() override {
        if (master_.pid() > 0) {
            master_.signal(SIGTERM);
            master_.waitExit();
        }
    }
    // Starts the master and learns its stream port.
    void start() {
        cfg_.write();
        master_.start({"-f"});
        port_ = master_.streamPort();
        ASSERT_GT(port_, 0) << master_.err() << master_.log();
    }
    int control(int command, std::vector<string> classes = {}) {
        CtlParms p;
        p.command = command;
        p.classes = std::move(classes);
        string why;
        ControlCommand c(MasterTestConfig::host().c_str(), port_, munge_.c_str());
        const int rc = c.send(p, &why);
        if (rc == ControlCommand::kNoAnswer) ADD_FAILURE() << why.c_str();
        return rc;
    }

    CmTestDir dir_;
    MasterTestConfig cfg_{dir_};
    MasterProcess master_{dir_};
    std::string munge_;
    int port_ = -1;
};

TEST_F(MasterControlTest, ReconfigIsObeyedForAnAdministratorAndRefusedForAnotherUser) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(0, control(CtlParms::RECONFIG));
    const std::string me = MasterTestConfig::user();
    EXPECT_TRUE(master_.waitLog("Got RECONFIG command from \"" + me + "\" with uid = " + std::to_string(::getuid())))
        << master_.log();

    if (::getuid() != 0) GTEST_SKIP() << "a second MUNGE identity needs root (it runs as nobody)";
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const std::string host = MasterTestConfig::host();
    const int port = port_;
    const std::string munge = munge_;
    // The record claims the administrator's name; the master goes by the credential.
    const int rc = run_as(uid, gid, [&] {
        CtlParms p;
        p.command = CtlParms::RECONFIG;
        p.userName = me.c_str();
        p.uid = 0;
        string why;
        ControlCommand c(host.c_str(), port, munge.c_str());
        return exit_code_of(c.send(p, &why));
    });
    EXPECT_EQ(1, rc);
    EXPECT_TRUE(master_.waitLog("Only the Oxbarrow administrator is permitted to issue control commands."))
        << master_.log();
    EXPECT_EQ(std::string::npos, master_.log().find("Got RECONFIG command from \"nobody\""));
    EXPECT_EQ(1, count_of(master_.log(), "Got RECONFIG command from"));
}

TEST_F(MasterControlTest, UnknownSubCommandsAreLoggedAndRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (int code : {0, 9, 16, 18, 20, -5}) {
        EXPECT_EQ(-1, control(code)) << code;
    }
    EXPECT_TRUE(master_.waitLog("Got unknown command from \"" + MasterTestConfig::user() + "\"")) << master_.log();
    // Still serving.
    EXPECT_EQ(0, control(CtlParms::RECONFIG));
}

TEST_F(MasterControlTest, ShutdownEndsTheMasterWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(0, control(CtlParms::SHUTDOWN));
    EXPECT_EQ(0, master_.waitExit());
}

// The master runs the real schedd and startd of this host; its orders reach them over their local sockets.
TEST_F(MasterControlTest, OrdersReachTheScheddAndTheStartd) {
    const std::string bin = std::string(OX_BINARY_DIR) + "/peers/";
    cfg_.set("SCHEDD", bin + "Oxbar_schedd");
    cfg_.set("STARTD", bin + "Oxbar_startd");
    cfg_.set("STARTER", bin + "Oxbar_startd");
    cfg_.set("SCHEDD_LOG", dir_.file("ScheddLog"));
    cfg_.set("STARTD_LOG", dir_.file("StartdLog"));
    cfg_.set("SPOOL", dir_.file("spool"));
    cfg_.set("EXECUTE", dir_.path());
    cfg_.admin("            schedd_host = true\n            startd = true\n");
    ASSERT_NO_FATAL_FAILURE(start());
    auto log_of = [this](const char* name) { return [this, name] { return MasterProcess::read_file(dir_.file(name)); }; };
    const std::string listening = ": Listening on port ";
    ASSERT_TRUE(MasterProcess::waitFor(log_of("StartdLog"), listening) &&
                MasterProcess::waitFor(log_of("ScheddLog"), listening))
        << "the master did not bring up the schedd and the startd:\n"
        << master_.log();

    EXPECT_EQ(0, control(CtlParms::RESUMESTARTD));
    EXPECT_TRUE(MasterProcess::waitFor(log_of("StartdLog"), "Got Resume order from "))
        << MasterProcess::read_file(dir_.file("StartdLog"));
    EXPECT_EQ(0, control(CtlParms::DRAINSCHEDD));
    EXPECT_TRUE(MasterProcess::waitFor(log_of("ScheddLog"), "Got Drain order from"))
        << MasterProcess::read_file(dir_.file("ScheddLog"));
    // DRAIN goes to the startd only.
    EXPECT_EQ(0, control(CtlParms::DRAIN));
    EXPECT_TRUE(MasterProcess::waitFor(log_of("StartdLog"), "Got Drain order from"))
        << MasterProcess::read_file(dir_.file("StartdLog"));
    EXPECT_EQ(1, count_of(MasterProcess::read_file(dir_.file("ScheddLog")), "Got Drain order from"));

    // The class orders carry the request's classes to the startd; one whose first class is empty sends
    // nothing. The capture order carries the record too (the startd has no handler for it).
    EXPECT_EQ(0, control(CtlParms::RESUMECLASS, {""}));
    EXPECT_TRUE(master_.waitLog("Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD"))
        << master_.log();
    EXPECT_EQ(0, control(CtlParms::DRAINCLASS, {"small"}));
    EXPECT_TRUE(MasterProcess::waitFor(log_of("StartdLog"), "Got DrainClass order from"))
        << MasterProcess::read_file(dir_.file("StartdLog"));
    EXPECT_EQ(0, count_of(MasterProcess::read_file(dir_.file("StartdLog")), "Got ResumeClass order from"));
    EXPECT_EQ(0, control(CtlParms::CAPTURE, {"event1"}));
    EXPECT_TRUE(MasterProcess::waitFor(log_of("StartdLog"), "No handler for command 61"))
        << MasterProcess::read_file(dir_.file("StartdLog"));
}

}  // namespace
