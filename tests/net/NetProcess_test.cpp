// The test daemon as a real process: start-up from its configuration, an authenticated request, shutdown on
// SIGTERM, and a configuration it cannot read.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TestDaemon.h"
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
        char tmpl[] = "/tmp/ox_netd_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        unix_path_ = dir_ + "/comm/Oxbar_test_stream";
        std::string user = user_name_of(::getuid()).c_str();
        std::ofstream(dir_ + "/Oxbar.cfg") << "OxbarUserid = " << user << "\nOxbarGroupid = " << user
                                           << "\nOxbarConfig = oxbar.config\n";
        std::ofstream(dir_ + "/oxbar.config") << "COMM = " << dir_ << "/comm\n"
                                              << "MUNGE_SOCKET = " << munge_ << "\n"
                                              << "STARTD_LOG = " << dir_ << "/netd.log\n"
                                              << "TESTD_STREAM_PORT = 0\n"
                                              << "TESTD_UNIX_PATH = " << unix_path_ << "\n";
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
