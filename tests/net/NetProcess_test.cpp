// The test daemon as a real process: start-up from its configuration, an authenticated request, shutdown on
// SIGTERM, a configuration it cannot read, and what the peers of its connections may change in its machine
// registry (ordinary users as a second Unix user, daemon peers by the machines they name).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestDaemon.h"
#include "fakes/TestRoot.h"
#include "net/Authentication.h"

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
    int err = -1;  // its standard error
};

Child spawn(const std::string& cdir) {
    int o[2], e[2];
    Child c;
    if (::pipe(o) != 0 || ::pipe(e) != 0) return c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(o[1], 1);
        ::dup2(e[1], 2);
        ::close(o[0]);
        ::close(e[0]);
        ::execl(OX_TEST_NETD, "ox_test_netd", "-C", cdir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    c.out = o[0];
    c.err = e[0];
    return c;
}

// One line of fd, waiting at most ms of real time for it.
std::string read_line(int fd, int ms) {
    std::string line;
    char ch;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0 || ::read(fd, &ch, 1) != 1) break;
        line += ch;
    }
    return line;
}

std::string read_all(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

int wait_exit(pid_t pid) {
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1000;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

class NetProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* sock = std::getenv("OX_TEST_MUNGE_SOCKET");
        if (!sock || !*sock) GTEST_SKIP() << "no test munged";
        munge_ = sock;
        dir_ = make_test_folder("ox_netd_");
        ASSERT_FALSE(dir_.empty());
        unix_path_ = dir_ + "/comm/Oxbar_test_stream";
        writeConfig({"client.test"});
    }
    void writeConfig(const std::vector<std::string>& machines) {
        testnet::write_daemon_config(dir_,
                                     "COMM = " + dir_ + "/comm\nMUNGE_SOCKET = " + munge_ + "\nSTARTD_LOG = " + dir_ +
                                         "/netd.log\nTESTD_STREAM_PORT = 0\nTESTD_UNIX_PATH = " + unix_path_ + "\n",
                                     machines);
    }
    void TearDown() override {
        if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::string munge_, dir_, unix_path_;
};

TEST_F(NetProcessTest, ServesAuthenticatedRequestsAndEndsOnSigterm) {
    Child c = spawn(dir_);
    ASSERT_GT(c.pid, 0);
    std::string line = read_line(c.out, 10000);
    int port = 0;
    ASSERT_EQ(1, std::sscanf(line.c_str(), "port %d", &port)) << line << read_all(c.err);

    auto client = testnet::RawClient::tcp(port);
    ASSERT_TRUE(client);
    string cred, err;
    ASSERT_EQ(0, munge_encode_credential(munge_.c_str(), credential_payload(testnet::kEchoCode, "client.test"),
                                         &cred, &err));
    ASSERT_TRUE(client->sendHeader(testnet::kEchoCode, "client.test", cred) && client->sendEcho(99, "hello"));
    int n = 0;
    string text;
    ASSERT_TRUE(client->readEcho(&n, &text));
    EXPECT_EQ(100, n);
    EXPECT_STREQ("hello", text.c_str());
    struct stat st;
    EXPECT_EQ(0, ::stat(unix_path_.c_str(), &st));

    ASSERT_EQ(0, ::kill(c.pid, SIGTERM));
    EXPECT_EQ(0, wait_exit(c.pid));
    EXPECT_NE(0, ::stat(unix_path_.c_str(), &st)) << "the local socket is removed at shutdown";
    std::stringstream log;
    log << std::ifstream(dir_ + "/netd.log").rdbuf();
    EXPECT_NE(std::string::npos, log.str().find("ox_test_netd: Listening on port " + std::to_string(port)))
        << log.str();
    ::close(c.out);
    ::close(c.err);
}

TEST_F(NetProcessTest, ConfigurationThatCannotBeReadEndsTheStartWithAMessage) {
    Child c = spawn(dir_ + "/missing");
    ASSERT_GT(c.pid, 0);
    std::string err = read_all(c.err);
    EXPECT_EQ(1, wait_exit(c.pid));
    EXPECT_NE(std::string::npos, err.find("ox_test_netd: cannot read the configuration: ")) << err;
    EXPECT_NE(std::string::npos, err.find("missing/Oxbar.cfg")) << err;
    ::close(c.out);
    ::close(c.err);
}

// ---- who may change the machine registry ----

// The daemon process with machines in its administration file: two that do not resolve (daemons simulated on
// this host), one that resolves to this host (localhost) and one that resolves elsewhere (a documentation
// address; nothing is sent to it). The running user is the Oxbar user, so the test's own connections are
// daemon peers.
class PeerTrustTest : public NetProcessTest {
protected:
    static constexpr int kVersion = 190;

    void SetUp() override {
        NetProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        writeConfig({"client.test", "server.test", "localhost", "192.0.2.1"});
        daemon_ = spawn(dir_);
        ASSERT_GT(daemon_.pid, 0);
        std::string line = read_line(daemon_.out, 10000);
        ASSERT_EQ(1, std::sscanf(line.c_str(), "port %d", &port_)) << line << read_all(daemon_.err);
    }
    void TearDown() override {
        if (daemon_.pid > 0) {
            ::kill(daemon_.pid, SIGTERM);
            EXPECT_EQ(0, wait_exit(daemon_.pid));
            ::close(daemon_.out);
            ::close(daemon_.err);
        }
        NetProcessTest::TearDown();
    }

    struct Record {
        int count = -1, version = -1, connections = -1;
    };
    // What the daemon's registry holds for name, asked over the local socket as the machine server.test.
    Record registry(const char* name) {
        Record r;
        auto c = testnet::RawClient::local(unix_path_.c_str());
        EXPECT_TRUE(c && c->sendHeader(testnet::kRegistryCode, "server.test", "") &&
                    c->askRegistry(name, &r.count, &r.version, &r.connections));
        return r;
    }
    std::string credential(int code, const char* host) {
        string cred, err;
        EXPECT_EQ(0, munge_encode_credential(munge_.c_str(), credential_payload(code, host), &cred, &err))
            << err.c_str();
        return cred.c_str();
    }
    // An echo request over TCP naming host; true when it was answered.
    bool echo(const char* host) {
        auto c = testnet::RawClient::tcp(port_);
        int n = 0;
        string text;
        return c && c->sendHeader(testnet::kEchoCode, host, credential(testnet::kEchoCode, host).c_str(), kVersion) &&
               c->sendEcho(1, "t") && c->readEcho(&n, &text) && n == 2;
    }
    std::vector<std::string> logLines() {
        std::ifstream in(dir_ + "/netd.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The lines the daemon logged after the first `from`, waiting (within a bound) for at least one.
    std::vector<std::string> linesAfter(size_t from) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::string> lines = logLines();
        while (lines.size() <= from && std::chrono::steady_clock::now() < deadline) {
            ::poll(nullptr, 0, 10);
            lines = logLines();
        }
        return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
    }

    Child daemon_;
    int port_ = 0;
};

TEST_F(PeerTrustTest, OrdinaryUserChangesNoMachineRecord) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a connection as a second user";
    passwd* pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    ASSERT_TRUE(echo("client.test"));  // a daemon peer of client.test: the record exists, with its version
    const Record before = registry("client.test");
    ASSERT_EQ(kVersion, before.version);
    const std::string socket = testnet::reachable_socket(munge_.c_str());
    const int port = port_;
    // As nobody: a configured machine with another version, and made-up names. Each request is served.
    for (const char* host : {"client.test", "made-up-1.test", "made-up-2.test"}) {
        int rc = testnet::run_as(pw->pw_uid, pw->pw_gid, [&] {
            string cred, err;
            if (munge_encode_credential(socket.c_str(), credential_payload(testnet::kEchoCode, host), &cred, &err))
                return 2;
            auto c = testnet::RawClient::tcp(port);
            int n = 0;
            string text;
            bool ok = c && c->sendHeader(testnet::kEchoCode, host, cred, 150) && c->sendEcho(41, "u") &&
                      c->readEcho(&n, &text) && n == 42;
            return ok ? 0 : 3;
        });
        EXPECT_EQ(0, rc) << host;
    }
    const Record after = registry("client.test");
    EXPECT_EQ(before.count, after.count) << "no record was added";
    EXPECT_EQ(kVersion, after.version) << "the user did not set the machine's version";
    EXPECT_EQ(before.connections, after.connections) << "nothing was counted on the machine";
    EXPECT_EQ(testnet::kNoRecord, registry("made-up-1.test").version);
}

struct RefusedHost {
    const char* name;
    const char* host;
    const char* logged;
};

void PrintTo(const RefusedHost& h, std::ostream* os) { *os << h.name; }

class RefusedDaemonPeerTest : public PeerTrustTest, public ::testing::WithParamInterface<RefusedHost> {};

TEST_P(RefusedDaemonPeerTest, CostsOneLogLineAndChangesNoRecord) {
    const RefusedHost& p = GetParam();
    const Record before = registry(p.host);
    const size_t lines = logLines().size();
    auto c = testnet::RawClient::tcp(port_);
    ASSERT_TRUE(c && c->sendHeader(testnet::kEchoCode, p.host, credential(testnet::kEchoCode, p.host).c_str()) &&
                c->sendEcho(1, "t"));
    EXPECT_TRUE(c->waitClosed(10000));
    std::vector<std::string> logged = linesAfter(lines);
    ASSERT_EQ(1u, logged.size());
    EXPECT_NE(std::string::npos, logged[0].find(p.logged)) << logged[0];
    EXPECT_NE(std::string::npos, logged[0].find("refused")) << logged[0];
    const Record after = registry(p.host);
    EXPECT_EQ(testnet::kNoRecord, after.version);
    EXPECT_EQ(before.count, after.count);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, RefusedDaemonPeerTest,
    ::testing::Values(
        RefusedHost{"NotInTheAdministrationFile", "unknown.test",
                    "machine unknown.test is not in the administration file"},
        RefusedHost{"TheDefaultStanza", "default", "machine default is not in the administration file"},
        RefusedHost{"ResolvesToAnotherAddress", "192.0.2.1",
                    "machine 192.0.2.1 has the addresses 192.0.2.1, not the connection's (127.0.0.1)"}),
    [](const ::testing::TestParamInfo<RefusedHost>& i) { return std::string(i.param.name); });

TEST_F(PeerTrustTest, DaemonPeerOfAMachineOnThisHostIsServedAndRecorded) {
    // Over loopback: a name that does not resolve, and one that resolves to this host.
    for (const char* host : {"client.test", "localhost"}) {
        ASSERT_TRUE(echo(host)) << host;
        const Record r = registry(host);
        EXPECT_EQ(kVersion, r.version) << host;
        EXPECT_EQ(1, r.connections) << host;
    }
    // Over the local socket.
    auto c = testnet::RawClient::local(unix_path_.c_str());
    int n = 0;
    string text;
    ASSERT_TRUE(c && c->sendHeader(testnet::kEchoCode, "client.test", "", 191) && c->sendEcho(1, "t") &&
                c->readEcho(&n, &text));
    EXPECT_EQ(2, n);
    EXPECT_EQ(191, registry("client.test").version);
    EXPECT_EQ(testnet::kNoRecord, registry("made-up.test").version);
}

TEST_F(NetProcessTest, ConnectionCapComesFromTheConfiguration) {
    std::ofstream(dir_ + "/oxbar.config", std::ios::app) << "MAX_CONNECTION_THREADS = 1\n";
    Child c = spawn(dir_);
    ASSERT_GT(c.pid, 0);
    std::string line = read_line(c.out, 10000);
    int port = 0;
    ASSERT_EQ(1, std::sscanf(line.c_str(), "port %d", &port)) << line << read_all(c.err);

    // Accepted in the order they connect: the silent one holds the one thread while it waits for its header.
    auto held = testnet::RawClient::tcp(port);
    ASSERT_TRUE(held);
    auto refused = testnet::RawClient::tcp(port);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->waitClosed(10000));

    ASSERT_EQ(0, ::kill(c.pid, SIGTERM));
    EXPECT_EQ(0, wait_exit(c.pid));
    std::stringstream log;
    log << std::ifstream(dir_ + "/netd.log").rdbuf();
    EXPECT_NE(std::string::npos, log.str().find("Connection refused: 1 connection threads run already")) << log.str();
    ::close(c.out);
    ::close(c.err);
}

}  // namespace
