// CkptOrder 94 to a real Oxbar_master: the local daemon's order runs the checkpoint program as the named user
// (never root); another user's order is refused and runs nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "master/MasterProcess.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "net/Socket.h"
#include "stream/NetStream.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

// The order record of CkptOrder 94 as the startd writes it (docs/wire-format.md): this test links no master
// code.
struct CkptOrderParms {
    string stepId, requestingMachine;
    int action = 0;
    string vantrelJobId, ckptDir;
    int softLimit = 0;
    string limitName;
    int64_t softValue = 0, hardValue = 0;
    int uid = -1, gid = -1;
    // The order of the fields is the record layout, so moving one shifts every later value for the
    // reader. The chain stops at the first field that fails and then yields 0.
    int route(NetStream& s) {
        return s.route(stepId) && s.route(requestingMachine) && s.route(action) && s.route(vantrelJobId) &&
               s.route(ckptDir) && s.route(softLimit) && s.route(limitName) && s.route(softValue) &&
               s.route(hardValue) && s.route(uid) && s.route(gid);
    }
};

// Unset and empty both give "", which makes the fixture skip. A path that cannot be resolved is
// returned as it was given.
std::string munge_socket() {
    const char* s = std::getenv("OX_TEST_MUNGE_SOCKET");
    if (!s || !*s) return std::string();
    char real[PATH_MAX];
    return ::realpath(s, real) ? std::string(real) : std::string(s);
}

// Sends one CkptOrder to the master at port; true when the record went out.
bool send_order(int port, const std::string& munge, CkptOrderParms parms) {
    ConnectionHeader h;
    h.command = CKPT_ORDER;
    h.host = MasterTestConfig::host().c_str();
    string cred, err;
    // The credential covers the command and the host, so both are set before this call. MUNGE also
    // records the calling process's user, which is how a child under run_as sends as somebody
    // else.
    if (munge_encode_credential(munge.c_str(), credential_payload(h.command, h.host), &cred, &err) != 0)
        return false;
    h.credential.assign(cred.data(), cred.length());
    std::unique_ptr<Socket> socket(Socket::connectTcp(h.host.c_str(), port, 20000, &err));
    if (!socket) return false;
    OxStream s(std::make_unique<FdDescriptor>(socket->fd(), false), XDR_ENCODE);
    // Success covers only the sending: an order the master refuses also gives true, so the tests
    // look for the outcome in the log and the calls file.
    return h.encode(s) && parms.route(s) && s.endofrecord(TRUE);
}

// Returns body's result as the child's exit status, 126 when the user could not be switched, and
// -1 when the fork or wait failed or a signal ended the child.
int run_as(uid_t uid, gid_t gid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The groups go first: after setuid has given up root, the process may no longer change
        // them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::_exit(body());
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

class MasterCkptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        munge_ = munge_socket();
        // A skip here still runs TearDown, with no master started yet.
        if (munge_.empty()) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
        ::chmod(dir_.path().c_str(), 0777);
        program_ = dir_.file("ckpt_program");
        // The program appends each argument on its own line, then the uid it runs under. The
        // directory is open to all users because that uid may not be the test's. The temporary
        // stream closes at the end of the statement, so the script is complete before it is run.
        std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >>" << dir_.file("calls") << "\nid -u >>"
                                << dir_.file("calls") << "\n";
        ::chmod(program_.c_str(), 0755);
        cfg_.set("MUNGE_SOCKET", munge_);
        cfg_.set("MASTER_DEBUG", "0x200");
        cfg_.set("CKPT_PROGRAM", program_);
        cfg_.write();
        master_.start({"-f"});
        port_ = master_.streamPort();
        ASSERT_GT(port_, 0) << master_.err() << master_.log();
        // Root needs another user, since an order for uid 0 fails. Without root the test can only
        // name its own user.
        const passwd* pw = ::geteuid() == 0 ? ::getpwnam("nobody") : ::getpwuid(::getuid());
        if (!pw) GTEST_SKIP() << "no user to run the checkpoint as";
        uid_ = static_cast<int>(pw->pw_uid);
        gid_ = static_cast<int>(pw->pw_gid);
    }
    void TearDown() override {
        if (master_.pid() > 0) {
            master_.signal(SIGTERM);
            master_.waitExit();
        }
    }
    CkptOrderParms order() const {
        CkptOrderParms p;
        p.stepId = "host.7.0";
        p.requestingMachine = MasterTestConfig::host().c_str();
        p.action = 2;
        p.vantrelJobId = "vt7";
        p.ckptDir = dir_.path().c_str();
        p.uid = uid_;
        p.gid = gid_;
        return p;
    }

    // The directory is declared first because the configuration and the master are constructed
    // from it.
    CmTestDir dir_;
    MasterTestConfig cfg_{dir_};
    MasterProcess master_{dir_};
    std::string munge_, program_;
    int port_ = -1, uid_ = -1, gid_ = -1;
};

TEST_F(MasterCkptTest, LocalDaemonsOrderRunsTheProgramAsTheStepOwner) {
    ASSERT_TRUE(send_order(port_, munge_, order()));
    // With uid 1000 the recorded text ends in vt7, <dir>/ckpt_1, -k and 1000, one per line. The
    // last line proves which user ran the program.
    const std::string expected = dir_.path() + "/ckpt_1\n-k\n" + std::to_string(uid_) + "\n";
    EXPECT_TRUE(MasterProcess::waitFor([&] { return MasterProcess::read_file(dir_.file("calls")); },
                                       "vt7\n" + expected))
        << MasterProcess::read_file(dir_.file("calls")) << master_.log();
    EXPECT_TRUE(master_.waitLog("CKPT: Queueing CkptUpdateOutboundTransaction(CKPT_BEGUN) to Startd on "));
    EXPECT_TRUE(master_.waitLog("CKPT: ox_vtcr-checkpoint exits with rc=0, termsig=0, coredump=0."));

    // Root is never the owner the program runs as: the order fails before anything runs.
    CkptOrderParms root = order();
    root.uid = 0;
    // A step id of its own ties the failure line to this order and not to the one before.
    root.stepId = "host.8.0";
    ASSERT_TRUE(send_order(port_, munge_, root));
    EXPECT_TRUE(
        master_.waitLog("2512-753 Checkpoint of job step host.8.0 failed due to an internal error (\"The "
                        "checkpoint program is not run as root.\""));
}

TEST_F(MasterCkptTest, AnotherUsersOrderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "another Unix user needs root (nobody)";
    const passwd* pw = ::getpwnam("nobody");
    const int port = port_;
    const std::string munge = munge_;
    // The order is the same one the local daemon may send, even naming nobody's own uid, so only
    // the credential's user differs.
    const CkptOrderParms parms = order();
    EXPECT_EQ(0, run_as(pw->pw_uid, pw->pw_gid, [&] { return send_order(port, munge, parms) ? 0 : 1; }));
    EXPECT_TRUE(master_.waitLog("CKPT: CkptOrder from user nobody refused")) << master_.log();
    // Read only after the refusal is logged; earlier, an empty file could just mean the order was
    // still waiting.
    EXPECT_EQ("", MasterProcess::read_file(dir_.file("calls")));
}

}  // namespace
