// Connection threads of a daemon on loopback: the cap on how many run, kept threads, the deadline of a
// connection's first record, waiting for them to be gone, a listener started while the process shuts down, a
// delivery to a peer that never answers, which must not hold the configuration lock, and orders without an
// answer, which wait for their peer to close.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestDaemon.h"
#include "fakes/TestRoot.h"
#include "net/NetMachineQueue.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

namespace {

using testnet::RawClient;

constexpr int kWait = 10000;  // real-time bound on waits for the daemon (never reached when it works)

// Polls pred until it holds or kWait of real time has passed.
template <class Pred>
bool eventually(Pred pred) {
    RealClock real;
    const int64_t end = real.steady_ms() + kWait;
    while (!pred()) {
        if (real.steady_ms() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

class NetConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_test_folder("ox_conn_").c_str();
        ASSERT_FALSE(dir_.empty());
        daemon_ = std::make_unique<testnet::TestDaemon>();
        char arg0[] = "ox_test_netd";
        char* argv[] = {arg0, nullptr};
        daemon_->initialize(1, argv);
        NetConfig& nc = daemon_->netConfig();
        nc.hostName = "server.test";
        // Only the deadline of the first record or a closed connection ends these connections.
        nc.readTimeoutMs = 60000;
        nc.headerTimeoutMs = 60000;
    }
    void TearDown() override {
        daemon_.reset();
        if (!dir_.empty()) (void)std::system(("rm -rf '" + std::string(dir_.c_str()) + "'").c_str());
    }
    int listen() {
        EXPECT_EQ(0, daemon_->startStreamConnectionThread());
        return daemon_->streamListener()->port();
    }

    string dir_;
    std::unique_ptr<testnet::TestDaemon> daemon_;
};

TEST_F(NetConnectionsTest, CapRefusesTheConnectionBeyondItWithOneLogLine) {
    daemon_->netConfig().maxConnectionThreads = 1;
    const int port = listen();
    const int threads_before = Thread::active_thread_list.count();
    LogCapture log;
    auto held = RawClient::tcp(port);  // silent: its thread waits for the header
    ASSERT_TRUE(held);
    ASSERT_TRUE(eventually([&] { return daemon_->connectionThreads() == 1; }));

    auto refused = RawClient::tcp(port);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->waitClosed(kWait));
    EXPECT_EQ(1, log.count("Connection refused: 1 connection threads run already (MAX_CONNECTION_THREADS)"))
        << log.all().c_str();
    EXPECT_EQ(1, static_cast<int>(log.lines().size())) << log.all().c_str();

    held->closeWrite();
    EXPECT_TRUE(held->waitClosed(kWait));
    daemon_->waitForConnections();
    EXPECT_EQ(0, daemon_->connectionThreads());
    // Waiting for the connections means waiting until their threads are gone, not merely done.
    EXPECT_EQ(threads_before, Thread::active_thread_list.count());

    // Below the cap again: the next connection gets its thread.
    auto next = RawClient::tcp(port);
    ASSERT_TRUE(next);
    ASSERT_TRUE(eventually([&] { return daemon_->connectionThreads() == 1; }));
    next->closeWrite();
    EXPECT_TRUE(next->waitClosed(kWait));
}

// A connection's thread is kept when its connection ends and serves the next one; waiting for the
// connections ends the kept threads too.
TEST_F(NetConnectionsTest, ThreadOfAnEndedConnectionServesTheNext) {
    const int port = listen();
    const int threads_before = Thread::active_thread_list.count();
    for (int round = 0; round < 3; ++round) {
        auto c = RawClient::tcp(port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(eventually([&] { return daemon_->connectionThreads() == 1; })) << "round " << round;
        EXPECT_TRUE(eventually([&] { return Thread::active_thread_list.count() == threads_before + 1; }))
            << "round " << round << ": " << Thread::active_thread_list.count() << " threads";
        c->closeWrite();
        EXPECT_TRUE(c->waitClosed(kWait));
        ASSERT_TRUE(eventually([&] { return daemon_->connectionThreads() == 0; }));
    }
    EXPECT_EQ(threads_before + 1, Thread::active_thread_list.count());
    daemon_->waitForConnections();
    EXPECT_EQ(threads_before, Thread::active_thread_list.count());
}

TEST_F(NetConnectionsTest, HeaderThatTricklesInIsCutOffByItsDeadline) {
    daemon_->netConfig().headerTimeoutMs = 300;
    const int port = listen();
    LogCapture log;
    const int handled = testnet::g_handled.load();
    auto c = RawClient::tcp(port);
    ASSERT_TRUE(c);
    // A plausible header mark, then its 200 bytes one at a time; each byte well within the read time-out.
    const unsigned char mark[] = {0x80, 0, 0, 200};
    c->sendRaw(mark, sizeof mark);
    int sent = 0;
    bool closed = false;
    while (sent < 200 && !closed) {
        const unsigned char byte = 0;
        c->sendRaw(&byte, 1);
        ++sent;
        // The client's pace: the next byte after 50 ms, or at once when the daemon closes the connection.
        pollfd p{c->fd(), POLLIN | POLLRDHUP, 0};
        closed = ::poll(&p, 1, 50) > 0;
    }
    EXPECT_TRUE(closed) << "the daemon kept a connection that sent " << sent << " header bytes";
    EXPECT_LT(sent, 200);
    EXPECT_TRUE(c->waitClosed(kWait));
    EXPECT_EQ(1, log.count("refused: no header within the time limit")) << log.all().c_str();
    EXPECT_EQ(handled, testnet::g_handled.load());
}

TEST_F(NetConnectionsTest, ListenerStartedDuringShutdownDoesNotOutliveIt) {
    for (int i = 0; i < 20; ++i) {
        auto d = std::make_unique<testnet::TestDaemon>();
        InetListenInfo listener(0);
        std::thread stopper([&] { d->shutdown(); });
        const int rc = d->startStreamConnectionThread(&listener);
        stopper.join();
        // Either the start came first and the shutdown stopped it, or the shutdown came first and refused it.
        EXPECT_TRUE(rc == 0 ? listener.state() == ListenInfo::kStopped : listener.state() == ListenInfo::kIdle)
            << "round " << i << ": start answered " << rc << ", state " << listener.state();
        d->stopListeners();
    }
}

// An order to a peer that takes it and never answers: the queue waits for the answer (up to its read
// time-out) without the configuration lock, so a reconfiguration gets the lock meanwhile.
TEST_F(NetConnectionsTest, DeliveryWaitingForItsPeerDoesNotHoldTheConfiguration) {
    SemaphoreConfig config;
    SemaphoreConfig* previous = SemaphoreConfig::install(&config);
    const string path = dir_ + "/silent_peer";
    string err;
    std::unique_ptr<Socket> peer(Socket::listenUnix(path.c_str(), 4, &err));
    ASSERT_TRUE(peer) << err.c_str();

    class Order : public OutboundTransAction {
    public:
        Order() : OutboundTransAction(testnet::kEchoCode, 1) {}
        void do_command() override {
            int n = 1;
            status_ = stream_->route(n) && stream_->endofrecord(TRUE);
            if (!status_) return;
            stream_->decode();
            status_ = stream_->route(n);
        }
        int reInit(int) override { return 0; }
    };
    StreamMachineQueue q("silent peer queue", nullptr, path.c_str());
    q.setTimeouts(kWait, 60000);
    ASSERT_EQ(0, q.enqueue(new Order));

    pollfd p{peer->fd(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, kWait));
    std::unique_ptr<Socket> conn(peer->accept());
    ASSERT_TRUE(conn);
    conn->setTimeouts(kWait, kWait);
    unsigned char first[4];
    ASSERT_EQ(4, ::recv(conn->fd(), first, sizeof first, MSG_WAITALL));  // the queue is sending: order encoded

    std::atomic<bool> reconfigured{false};
    std::thread reconfig([&] {
        config.p();
        reconfigured = true;
        config.v();
    });
    EXPECT_TRUE(eventually([&] { return reconfigured.load(); }));
    conn->close();  // the answer never comes: the attempt fails and the order is dropped
    EXPECT_TRUE(q.waitUntilEmpty(kWait));
    reconfig.join();
    q.stop();
    SemaphoreConfig::install(previous);
}

// Orders without an answer: the queue sends the next only once the peer has closed the connection of the
// one before, so a burst of them keeps one connection of the peer busy, not one per order.
TEST_F(NetConnectionsTest, OrdersWithoutAnswerWaitForThePeerToClose) {
    const string path = dir_ + "/busy_peer";
    string err;
    std::unique_ptr<Socket> peer(Socket::listenUnix(path.c_str(), 4, &err));
    ASSERT_TRUE(peer) << err.c_str();
    class Order : public OutboundTransAction {
    public:
        Order() : OutboundTransAction(testnet::kEchoCode, 1) {}
        void do_command() override {
            int n = 1;
            status_ = stream_->route(n) && stream_->endofrecord(TRUE);
        }
        int reInit(int) override { return 0; }
    };
    StreamMachineQueue q("busy peer queue", nullptr, path.c_str());
    q.setTimeouts(kWait, 60000);
    ASSERT_EQ(0, q.enqueue(new Order));
    ASSERT_EQ(0, q.enqueue(new Order));

    pollfd p{peer->fd(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, kWait));
    std::unique_ptr<Socket> first(peer->accept());
    ASSERT_TRUE(first);
    first->setTimeouts(kWait, kWait);
    // The whole order, then the end of what the queue sends on this connection.
    char buf[512];
    ssize_t got;
    while ((got = ::recv(first->fd(), buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(0, got);
    // Still serving the first order (the connection is open): the second has not connected.
    EXPECT_EQ(0, ::poll(&p, 1, 0));
    EXPECT_EQ(2, q.pending());  // the one being delivered is still in the queue
    first->close();
    ASSERT_EQ(1, ::poll(&p, 1, kWait));
    std::unique_ptr<Socket> second(peer->accept());
    ASSERT_TRUE(second);
    second->close();
    EXPECT_TRUE(q.waitUntilEmpty(kWait));
    q.stop();
}

// Strings and opaques of a length that needs padding, decoded on two streams by two threads at once (the
// padding must not go through storage the streams share; ThreadSanitizer checks this in CI).
TEST(TwoStreamsTest, DecodePaddedFieldsOnTwoThreadsAtOnce) {
    auto record = [](const char* host) {
        BufferDescriptor out;
        OxStream s(&out, XDR_ENCODE);
        ConnectionHeader h;
        h.command = 7;
        h.host = host;
        h.credential.assign("abcde", 5);
        EXPECT_EQ(1, h.encode(s));
        string text("odd");
        EXPECT_TRUE(s.route(text) && s.endofrecord(TRUE));
        return out.output();
    };
    const std::vector<char> bytes[2] = {record("one.test"), record("second.test")};
    std::atomic<int> good{0};
    auto decode = [&](int i) {
        for (int round = 0; round < 200; ++round) {
            OxStream s(std::make_unique<BufferDescriptor>(bytes[i].data(), bytes[i].size()), XDR_DECODE);
            ConnectionHeader h;
            string why, text;
            if (h.decode(s, &why) && s.route(text) && h.host == (i == 0 ? "one.test" : "second.test") &&
                h.credential.dsize == 5 && text == "odd")
                ++good;
        }
    };
    std::thread a(decode, 0), b(decode, 1);
    a.join();
    b.join();
    EXPECT_EQ(400, good.load());
}

}  // namespace
