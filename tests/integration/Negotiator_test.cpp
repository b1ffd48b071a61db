// The central manager as a real process: start-up, its listeners, the master announcement, cycles,
// SIGHUP, SIGTERM and the refusal of connections that do not authenticate.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "integration/NegotiatorProcess.h"

namespace {

class NegotiatorTest : public ::testing::Test {
protected:
    NegotiatorTest() : config_(dir_), daemon_(dir_) {
        config_.set("CM_LOG", dir_.file("NegotiatorLog"))
            .set("CM_DEBUG", "0x100000 0x20000 handlers")
            .set("MUNGE_SOCKET", munge_socket())
            .set("NEGOTIATOR_MIN_CYCLE_DELAY", "1")
            .set("NEGOTIATOR_MAX_CYCLE_DELAY", "2");
    }
    void SetUp() override { ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set"; }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- daemon log ----\n" << daemon_.log() << "--------------------\n";
    }
    std::string unixPath() const { return dir_.file("comm") + "/Oxbar_negotiator_stream"; }
    void startAndWaitForListeners() {
        config_.write();
        daemon_.start();
        ASSERT_TRUE(daemon_.waitFor("Listening on unix socket")) << "the listeners did not open";
    }

    CmTestDir dir_;
    CmTestConfig config_;
    NegotiatorProcess daemon_;
};

TEST_F(NegotiatorTest, StartsAnnouncesItselfAndRunsTimedCycles) {
    // The master of this host is reached on its local socket in COMM.
    ASSERT_EQ(::mkdir(dir_.file("comm").c_str(), 0700), 0);
    int master = listen_unix(dir_.file("comm") + "/Oxbar_master_stream");
    ASSERT_GE(master, 0);
    config_.write();
    daemon_.start();

    // Start-up time: from the start of the process to all three listeners accepting.
    const int stream_port = config_.port("NEGOTIATOR_STREAM_PORT");
    const int collector_port = config_.port("NEGOTIATOR_COLLECTOR_PORT");
    int fds[3] = {-1, -1, -1};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fds[0] < 0) fds[0] = connect_tcp(stream_port);
        if (fds[1] < 0) fds[1] = connect_tcp(collector_port);
        if (fds[2] < 0) fds[2] = connect_unix(unixPath());
        if (fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0) break;
        ::poll(nullptr, 0, 1);
    }
    const auto up = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                          daemon_.startedAt());
    for (int fd : fds) EXPECT_GE(fd, 0);
    std::cout << "Oxbar_negotiator start-up (start to listeners open): " << up.count() / 1000.0 << " ms\n";
    RecordProperty("startup_us", static_cast<int>(up.count()));
    for (int fd : fds)
        if (fd >= 0) ::close(fd);

    // The master of this host hears of the central manager: CMnotify (67), with the empty credential of the
    // local socket, whose peer the kernel vouches for.
    int notify = accept_within(master, 20000);
    ASSERT_GE(notify, 0) << "no CMnotify at the master's local socket";
    {
        ucred peer{};
        socklen_t len = sizeof peer;
        ASSERT_EQ(::getsockopt(notify, SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
        EXPECT_EQ(peer.pid, daemon_.pid());
        EXPECT_EQ(peer.uid, ::getuid());
        OxStream s(std::make_unique<FdDescriptor>(notify, false), XDR_DECODE);
        ConnectionHeader h;
        string why;
        ASSERT_EQ(h.decode(s, &why), 1) << why.c_str();
        EXPECT_EQ(h.command, 67);
        EXPECT_EQ(h.version, kProtocolVersion);
        EXPECT_FALSE(h.host.empty());
        EXPECT_EQ(h.credential.dsize, 0);
    }
    ::close(notify);
    ::close(master);

    // The banner and the settings are in the log.
    ASSERT_TRUE(daemon_.waitFor("***       OXBAR_NEGOTIATOR STARTING UP        ***"));
    const std::string log = daemon_.log();
    EXPECT_NE(log.find("Min_CM_cycle_delay = 1\n"), std::string::npos);
    EXPECT_NE(log.find("Max_CM_cycle_delay = 2\n"), std::string::npos);
    EXPECT_NE(log.find("CM Rescan Queue Interval = 90\n"), std::string::npos);
    EXPECT_NE(log.find("The Hold_and_Defer scheduler will be used.\n"), std::string::npos);
    EXPECT_LT(log.find("Max_CM_cycle_delay = 2\n"), log.find("OXBAR_NEGOTIATOR STARTING UP"));

    // Empty cycles on the timer, two seconds apart.
    EXPECT_TRUE(daemon_.waitFor("Dispatching.\n", 2));
    EXPECT_TRUE(daemon_.waitFor("Dispatching event wait timed out.\n"));
    // Each cycle's lines are waited for, not counted: the second cycle may still be writing them.
    EXPECT_TRUE(daemon_.waitFor("Count of available servers is 0\n", 2));
    EXPECT_GE(daemon_.count("Enabling dispatching timer for "), 1);
}

TEST_F(NegotiatorTest, SighupRereadsTheConfigurationAndRequestsACycle) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "600");
    startAndWaitForListeners();
    ASSERT_TRUE(daemon_.waitFor("Enabling dispatching timer for "));
    ASSERT_EQ(daemon_.count("Dispatching.\n"), 1);
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "300");
    config_.write();
    daemon_.signal(SIGHUP);
    EXPECT_TRUE(daemon_.waitFor("cm::handleSighup() requests NEGOTIATOR CYCLE\n"));
    EXPECT_TRUE(daemon_.waitFor("Dispatching event wait was interrupted.\n"));
    EXPECT_TRUE(daemon_.waitFor("Re reading config file\n"));
    EXPECT_TRUE(daemon_.waitFor("Max_CM_cycle_delay = 300\n"));
    // The request brings the next cycle to the minimum delay (1 s) after the first, long before the timer.
    ASSERT_TRUE(daemon_.waitFor("Dispatching.\n", 2));
    const std::string log = daemon_.log();
    const size_t interrupted = log.find("Dispatching event wait was interrupted.\n");
    ASSERT_NE(interrupted, std::string::npos);
    const size_t second = log.find("Dispatching.\n", log.find("Dispatching.\n") + 1);
    ASSERT_LT(interrupted, second);
    EXPECT_EQ(log.substr(0, interrupted).find("Dispatching event wait timed out.\n"), std::string::npos);
    // What is left of the minimum delay once the reconfiguration is done is counted in whole seconds of
    // the clock: one second (one more wait, which times out) or none (the cycle runs at once), depending
    // on whether a second boundary passed meanwhile.
    const std::string between = log.substr(interrupted, second - interrupted);
    const std::string enabling = "Enabling dispatching timer for ";
    const size_t at = between.find(enabling);
    ASSERT_NE(at, std::string::npos) << between;
    const int left = std::stoi(between.substr(at + enabling.size()));
    EXPECT_LE(left, 1);
    const bool timed_out = between.find("Dispatching event wait timed out.\n") != std::string::npos;
    EXPECT_EQ(timed_out, left >= 1) << between;
}

TEST_F(NegotiatorTest, SighupWithoutTimedCyclesReconfiguresAtOnce) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "0");
    startAndWaitForListeners();
    ASSERT_TRUE(daemon_.waitFor("Max_CM_cycle_delay = 0\n"));
    config_.set("NEGOTIATOR_REJECT_DEFER", "42");
    config_.write();
    // The negotiator thread waits for a request meanwhile; the signal thread reconfigures on its own.
    daemon_.signal(SIGHUP);
    EXPECT_TRUE(daemon_.waitFor("CM Reject Defer Interval = 42\n"));
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.waitExit(), 0);
    // What must not have happened is looked for once the log is complete.
    EXPECT_EQ(daemon_.count("cm::handleSighup() requests NEGOTIATOR CYCLE"), 0);
    EXPECT_EQ(daemon_.count("Dispatching.\n"), 0);
}

TEST_F(NegotiatorTest, SigtermEndsWithStatusZeroAndRemovesTheLocalSocket) {
    startAndWaitForListeners();
    struct stat st;
    ASSERT_EQ(::stat(unixPath().c_str(), &st), 0);
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.waitExit(), 0);
    EXPECT_NE(daemon_.log().find("Killed by SIGTERM\n"), std::string::npos);
    EXPECT_NE(::stat(unixPath().c_str(), &st), 0);
}

TEST_F(NegotiatorTest, OnlyAuthenticatedConnectionsAreServed) {
    startAndWaitForListeners();
    const int port = config_.port("NEGOTIATOR_STREAM_PORT");

    int garbage = connect_tcp(port);
    ASSERT_GE(garbage, 0);
    ASSERT_EQ(::write(garbage, "\x80\x00\x00\x04" "GARBAGE!", 12), 12);
    ::shutdown(garbage, SHUT_WR);
    EXPECT_TRUE(closed_by_peer(garbage, 20000));
    ::close(garbage);
    EXPECT_TRUE(daemon_.waitFor("Connection from 127.0.0.1 refused"));

    int anonymous = connect_tcp(port);
    ASSERT_TRUE(send_header(anonymous, 134, false));
    EXPECT_TRUE(closed_by_peer(anonymous, 20000));
    ::close(anonymous);
    EXPECT_TRUE(daemon_.waitFor("command 134) refused: no credential"));

    // A credential made for another command does not open this one.
    int moved = connect_tcp(port);
    ASSERT_TRUE(send_header(moved, 134, true, 40));
    EXPECT_TRUE(closed_by_peer(moved, 20000));
    ::close(moved);
    EXPECT_TRUE(daemon_.waitFor("command 134) refused: credential does not match the header"));
    EXPECT_EQ(daemon_.count("@@@ "), 0);

    int good = connect_tcp(port);
    ASSERT_TRUE(send_header(good, 134, true));
    EXPECT_TRUE(closed_by_peer(good, 20000));
    ::close(good);
    EXPECT_TRUE(daemon_.waitFor("@@@ RunScheduler\n"));

    // The local socket vouches for its peer by the kernel's credentials; the collector port serves the same
    // table.
    int local = connect_unix(unixPath());
    ASSERT_TRUE(send_header(local, 40, false));
    EXPECT_TRUE(closed_by_peer(local, 20000));
    ::close(local);
    EXPECT_TRUE(daemon_.waitFor("@@@ Hold\n"));
    int collector = connect_tcp(config_.port("NEGOTIATOR_COLLECTOR_PORT"));
    ASSERT_TRUE(send_header(collector, 20, true));
    EXPECT_TRUE(closed_by_peer(collector, 20000));
    ::close(collector);
    // A StartdInfo without its buffer is dropped with its line.
    EXPECT_TRUE(daemon_.waitFor("Cannot receive context buffer from startd at"));
}

}  // namespace

namespace {

// A configuration the daemon cannot read: it says where and why on standard error and exits non-zero.
TEST_F(NegotiatorTest, UnreadableConfigurationEndsWithAMessageAndStatusOne) {
    config_.set("MAX_TOP_DOGS", "lots");
    config_.write();
    daemon_.start();
    EXPECT_EQ(daemon_.waitExit(), 1);
    std::ifstream out(dir_.file("stdout.txt"));
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("cannot read the configuration"), std::string::npos) << text;
    EXPECT_NE(text.find("value of MAX_TOP_DOGS: expected a whole number, found \"lots\""), std::string::npos)
        << text;
}

}  // namespace
