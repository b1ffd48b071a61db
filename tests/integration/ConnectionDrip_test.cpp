// One user opens 300 connections to the real Oxbar_schedd and sends each request a byte at a time: the
// schedd serves only that user's share of its connection threads (MAX_CONNECTIONS_PER_USER) and cuts each
// request off at its time limit (CONNECTION_REQUEST_TIME_LIMIT); another user's oxsubmit goes through.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/CommandRun.h"
#include "integration/FakeJobIntake.h"
#include "integration/PeerCluster.h"
#include "net/AllCommands.h"

namespace {

// Connections that each open a SubmitJob whose record announces a job as a string of a megabyte and then
// send that string one byte per connection every kPaceMs, far inside the schedd's 60 s read time-out.
class Drip {
public:
    static constexpr int kPaceMs = 500;

    // n connections to 127.0.0.1:port as the user uid (the credentials made first, so that the connections
    // open at once).
    Drip(int port, uid_t uid, int n) {
        const std::string host = host_name();
        std::vector<string> creds;
        for (int i = 0; i < n; ++i) {
            creds.push_back(OrderClient::credential(uid, credential_payload(SUBMIT_JOB, host.c_str())));
            if (creds.back().empty()) return;
        }
        for (const string& cred : creds) {
            const int fd = connect_tcp(port);
            if (fd < 0) return;
            fds_.push_back(fd);
            OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_ENCODE);
            ConnectionHeader h;
            h.command = SUBMIT_JOB;
            h.host = host.c_str();
            h.credential.assign(cred.data(), cred.length());
            if (h.encode(s) != 1) return;
            // The request record (one fragment of 1,000,008 bytes): a string element (55) of a million bytes.
            const unsigned char start[] = {0x80, 0x0f, 0x42, 0x48, 0, 0, 0, 55, 0x00, 0x0f, 0x42, 0x40};
            if (::send(fd, start, sizeof start, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof start)) return;
        }
        opened_ = true;
    }
    ~Drip() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    bool opened() const { return opened_; }
    int open() const {
        int n = 0;
        for (int fd : fds_) n += fd >= 0 ? 1 : 0;
        return n;
    }
    int closed() const { return static_cast<int>(fds_.size()) - open(); }

    // Drips on every connection the schedd has not closed until done() holds (true) or timeoutMs of real time
    // has passed (false).
    bool until(const std::function<bool()>& done, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            noteClosed();
            if (done()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return false;
            if (now >= next) {
                const char byte = 'a';
                for (int& fd : fds_)
                    if (fd >= 0 && ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                        forget(fd);
                next = now + std::chrono::milliseconds(kPaceMs);
            }
            ::poll(nullptr, 0, 20);
        }
    }

private:
    void forget(int& fd) {
        ::close(fd);
        fd = -1;
    }
    // Closes the connections the schedd closed (it sends nothing before it does).
    void noteClosed() {
        std::vector<pollfd> p;
        for (int fd : fds_)
            if (fd >= 0) p.push_back({fd, POLLIN | POLLRDHUP, 0});
        if (p.empty() || ::poll(p.data(), p.size(), 0) <= 0) return;
        for (const pollfd& q : p) {
            if (!q.revents) continue;
            char buf[256];
            const ssize_t got = ::recv(q.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
            for (int& fd : fds_)
                if (fd == q.fd) forget(fd);
        }
    }

    std::vector<int> fds_;
    bool opened_ = false;
};

class ConnectionDripTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (munge_socket().empty()) GTEST_SKIP() << "OX_TEST_MUNGE_SOCKET is not set";
        if (::getuid() != 0) GTEST_SKIP() << "the dripping user is another Unix user (nobody): needs root";
        dripper_ = ::getpwnam("nobody");
        if (!dripper_) GTEST_SKIP() << "no user nobody";
        ASSERT_TRUE(collector_.listening() && intake_.listening());
    }
    // The schedd with the connection limits given, listening; its stream port.
    int startSchedd(const std::string& perUser, const std::string& requestLimit) {
        cluster_.set("MAX_CONNECTIONS_PER_USER", perUser).set("CONNECTION_REQUEST_TIME_LIMIT", requestLimit);
        cluster_.setCentralManagerPorts(collector_.port(), intake_.port());
        cluster_.writeCentralManager();
        cluster_.writePeers();
        schedd_ = cluster_.schedd();
        schedd_->start();
        return schedd_->boundPort("Oxbar_schedd");
    }
    // oxsubmit of a small job by the test's own user, started (the caller waits for it).
    std::unique_ptr<CommandRun> oxsubmit(const std::string& name) {
        const std::string folder = cluster_.file(name);
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/job.cmd") << "#!/bin/sh\n#OX class = small\necho one\n";
        auto run = std::make_unique<CommandRun>(folder, PeerCluster::bin("commands", "oxsubmit"),
                                                std::vector<std::string>{folder + "/job.cmd"});
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg");
        run->start();
        return run;
    }

    PeerCluster cluster_;
    FakeCollector collector_;
    FakeJobIntake intake_;
    std::unique_ptr<DaemonProcess> schedd_;
    const passwd* dripper_ = nullptr;
};

TEST_F(ConnectionDripTest, OneUsersDripHoldsItsShareOfThreadsWhileAnotherUserSubmits) {
    // The per-user cap of 8 is the only bound here: the requests would take hours at this pace.
    const int port = startSchedd("8", "3600");
    ASSERT_GT(port, 0) << schedd_->log() << schedd_->output();
    constexpr int kConnections = 300;  // more than MAX_CONNECTION_THREADS (256)
    Drip drip(port, dripper_->pw_uid, kConnections);
    ASSERT_TRUE(drip.opened());

    // All but the cap's share are closed at once, although they keep dripping.
    EXPECT_TRUE(drip.until([&] { return drip.closed() >= kConnections - 8; }, 60000))
        << drip.open() << " of the user's connections still open\n"
        << schedd_->log();
    EXPECT_EQ(8, drip.open());
    const std::string refused = "(MAX_CONNECTIONS_PER_USER)";
    EXPECT_EQ(1, schedd_->count(refused)) << schedd_->log();
    EXPECT_EQ(1, schedd_->count("user nobody) refused: the user has 8 connections served already " + refused +
                                ".\n"))
        << schedd_->log();

    // Another user submits meanwhile, the drip going on.
    auto run = oxsubmit("submitter");
    ASSERT_TRUE(drip.until([&] { return !run->running(); }, 60000)) << schedd_->log();
    EXPECT_EQ(run->wait(), 0) << run->out() << run->err() << schedd_->log();
    EXPECT_NE(run->out().find("oxsubmit: The job \"" + host_name() + ".1\" has been submitted.\n"),
              std::string::npos)
        << run->out() << run->err();
    EXPECT_EQ(8, drip.open()) << "the user's share is still held";
}

TEST_F(ConnectionDripTest, DrippedRequestsAreCutOffAtTheirTimeLimit) {
    const int port = startSchedd("8", "3");
    ASSERT_GT(port, 0) << schedd_->log() << schedd_->output();
    Drip drip(port, dripper_->pw_uid, 8);
    ASSERT_TRUE(drip.opened());
    // Each byte comes well inside the read time-out; the whole request never comes in time.
    ASSERT_TRUE(drip.until([&] { return drip.open() == 0; }, 60000))
        << drip.open() << " of the user's connections still open\n"
        << schedd_->log();
    EXPECT_EQ(8, schedd_->count("user nobody) closed: a request did not arrive within the time limit "
                                "(CONNECTION_REQUEST_TIME_LIMIT).\n"))
        << schedd_->log();
    // A request that never came whole is not handed to its handler.
    EXPECT_EQ(0, schedd_->count("SubmitJob from user nobody: cannot read the job.\n")) << schedd_->log();
}

}  // namespace
