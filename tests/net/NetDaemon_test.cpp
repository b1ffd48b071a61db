// A daemon on loopback with a real munged: authenticated requests are served, everything else is refused at
// the cost of one log line; the local socket; machine queues delivering and retrying by the fake clock.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "LogCapture.h"
#include "TestDaemon.h"
#include "config/OxConfig.h"
#include "fakes/TestRoot.h"
#include "machine/Machine.h"
#include "machine/OxMachine.h"
#include "net/Authentication.h"
#include "net/MachineEndpoints.h"
#include "net/NetMachineQueue.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

namespace {

using testnet::g_handled;
using testnet::kEchoCode;
using testnet::kWhoAmICode;
using testnet::RawClient;

constexpr const char* kClientHost = "client.test";
constexpr int kWait = 10000;  // real-time bound on waits for the daemon (never reached when it works)

// Polls pred until it holds or kWait of real time has passed.
template <class Pred>
bool eventually(Pred pred) {
    RealClock real;
    const int64_t end = real.steady_ms() + kWait;
    while (!pred()) {
        if (real.steady_ms() > end) return false;
        ::poll(nullptr, 0, 1);
    }
    return true;
}

class NetDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* sock = std::getenv("OX_TEST_MUNGE_SOCKET");
        if (!sock || !*sock) GTEST_SKIP() << "no test munged";
        munge_ = sock;
        dir_ = make_test_folder("ox_net_").c_str();
        ASSERT_FALSE(dir_.empty());
        unix_path_ = dir_ + "/comm/Oxbar_test_stream";
        // The machines whose daemons the tests play (none of the names resolves: they run on this host).
        testnet::write_daemon_config(dir_.c_str(), "", {kClientHost, "server.test", "self.queues.test"});
        auto* cfg = new OxConfig;
        string err;
        ASSERT_EQ(0, cfg->read(dir_.c_str(), &err)) << err.c_str();
        OxConfig::install(cfg);
        setSecurityPolicy(SecurityPolicy{"oxbar", {}});
        startDaemon();
    }
    // A fresh daemon listening on a new port, with the settings tune changes (before its threads start).
    void startDaemon(const std::function<void(NetConfig&)>& tune = nullptr) {
        daemon_.reset();
        daemon_ = std::make_unique<testnet::TestDaemon>();
        char arg0[] = "ox_test_netd";
        char* argv[] = {arg0, nullptr};
        daemon_->initialize(1, argv);
        NetConfig& nc = daemon_->netConfig();
        nc.hostName = "server.test";
        nc.mungeSocket = munge_;
        nc.readTimeoutMs = 400;
        nc.headerTimeoutMs = 1000;
        if (tune) tune(nc);
        daemon_->setUnixPath(unix_path_.c_str());
        ASSERT_EQ(0, daemon_->startStreamConnectionThread());
        port_ = daemon_->streamListener()->port();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        daemon_.reset();
        clock_.reset();  // after the daemon: its connection threads read the clock to their end
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + std::string(dir_.c_str()) + "'";
            (void)std::system(cmd.c_str());
        }
        setSecurityPolicy(SecurityPolicy{});
        OxConfig::install(nullptr);
    }

    string credential(int code, const char* host) {
        string cred, err;
        EXPECT_EQ(0, munge_encode_credential(munge_.c_str(), credential_payload(code, host), &cred, &err))
            << err.c_str();
        return cred;
    }
    // A correct echo request; answers the echoed number (or -1).
    int echo(int n) {
        auto c = RawClient::tcp(port_);
        if (!c || !c->sendHeader(kEchoCode, kClientHost, credential(kEchoCode, kClientHost)) || !c->sendEcho(n, "hi"))
            return -1;
        int got = -1;
        string text;
        if (!c->readEcho(&got, &text) || text != "hi") return -1;
        return got;
    }

    string munge_;
    string dir_;
    string unix_path_;
    std::unique_ptr<testnet::TestDaemon> daemon_;
    std::unique_ptr<FakeClock> clock_;  // a test's fake clock that the daemon's connections read
    int port_ = 0;
};

TEST_F(NetDaemonTest, AuthenticatedRequestIsServedAsItsUser) {
    EXPECT_EQ(42, echo(41));

    auto c = RawClient::tcp(port_);
    ASSERT_TRUE(c);
    ConnectionHeader h;
    h.command = kWhoAmICode;
    h.version = 205;
    h.host = kClientHost;
    string cred = credential(kWhoAmICode, kClientHost);
    h.credential.assign(cred.data(), cred.length());
    ASSERT_EQ(1, h.encode(c->stream()));
    testnet::WhoAmI w;
    ASSERT_TRUE(c->readWhoAmI(&w));
    EXPECT_STREQ(user_name_of(::getuid()).c_str(), w.user.c_str());
    EXPECT_GE(w.identity.find("@client.test"), 0) << w.identity.c_str();
    EXPECT_EQ(::getuid() == 0 ? 1 : 0, w.daemon);
    EXPECT_EQ(205, w.version);
    EXPECT_STREQ(::getuid() == 0 ? kClientHost : "", w.writer.c_str());
    // Only a daemon peer (root here) speaks for its machine.
    Machine* m = Machine::find_machine(kClientHost);
    if (::getuid() == 0) {
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(205, m->getLastKnownVersion());
    } else if (m) {
        EXPECT_NE(205, m->getLastKnownVersion());
    }
    if (m) m->rel_ref();
}

TEST_F(NetDaemonTest, CredentialVouchesForItsOwnUserWhateverTheHeaderSays) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make another user's credential";
    passwd* pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    string cred = testnet::credential_as(pw->pw_uid, munge_.c_str(), credential_payload(kWhoAmICode, "server.test"));
    ASSERT_FALSE(cred.empty());
    auto c = RawClient::tcp(port_);
    ASSERT_TRUE(c && c->sendHeader(kWhoAmICode, "server.test", cred));
    testnet::WhoAmI w;
    ASSERT_TRUE(c->readWhoAmI(&w));
    EXPECT_STREQ("nobody", w.user.c_str());
    EXPECT_EQ(0, w.daemon);  // not root, not the Oxbar user: no daemon orders
    EXPECT_STREQ("", w.writer.c_str()) << "a user's stream says nothing of a machine's state";
}

// Each bad connection: one log line, the connection closed, the handler not run; a good one still served.
struct BadPeer {
    const char* name;
    const char* logged;
    std::function<void(RawClient&, NetDaemonTest&)> act;
};

class BadPeerTest : public NetDaemonTest, public ::testing::WithParamInterface<int> {
public:
    string cred(int code, const char* host) { return credential(code, host); }
};

const BadPeer& bad_peer(int i) {
    static const BadPeer peers[] = {
        {"NoCredential", "refused: no credential",
         [](RawClient& c, NetDaemonTest&) { c.sendHeader(kEchoCode, kClientHost, ""); }},
        {"ForgedCredential", "refused: credential refused",
         [](RawClient& c, NetDaemonTest&) { c.sendHeader(kEchoCode, kClientHost, "MUNGE:AAAAforged:"); }},
        {"CredentialForAnotherCode", "credential does not match the header",
         [](RawClient& c, NetDaemonTest& t) {
             c.sendHeader(kEchoCode, kClientHost, static_cast<BadPeerTest&>(t).cred(kWhoAmICode, kClientHost));
         }},
        {"CredentialForAnotherHost", "credential does not match the header",
         [](RawClient& c, NetDaemonTest& t) {
             c.sendHeader(kEchoCode, kClientHost, static_cast<BadPeerTest&>(t).cred(kEchoCode, "other.test"));
         }},
        {"BadMachineName", "bad sending machine name",
         [](RawClient& c, NetDaemonTest& t) {
             c.sendHeader(kEchoCode, "bad host", static_cast<BadPeerTest&>(t).cred(kEchoCode, "bad host"));
         }},
        {"Garbage", "does not open with a header",
         [](RawClient& c, NetDaemonTest&) {
             const char text[] = "GET / HTTP/1.0\r\n\r\n";
             c.sendRaw(text, sizeof text - 1);
         }},
        {"HugeLength", "machine name of 2147483647 bytes",
         [](RawClient& c, NetDaemonTest&) {
             // A well-formed record whose machine name claims 2 GiB.
             const unsigned char rec[] = {0x80, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 212, 0x7f, 0xff, 0xff, 0xff, 'a', 'b', 'c', 'd'};
             c.sendRaw(rec, sizeof rec);
         }},
        {"HugeRecord", "does not open with a header",
         [](RawClient& c, NetDaemonTest&) {
             const unsigned char mark[] = {0xff, 0xff, 0xff, 0xf0, 0, 0, 0, 1};
             c.sendRaw(mark, sizeof mark);
         }},
        {"Silent", "no header within the time limit", [](RawClient&, NetDaemonTest&) {}},
        {"DisconnectMidRecord", "bad connection header",
         [](RawClient& c, NetDaemonTest&) {
             const unsigned char part[] = {0x80, 0, 0, 100, 0, 0, 0, 1, 0, 0};
             c.sendRaw(part, sizeof part);
             c.closeWrite();
         }},
        {"ClosedAtOnce", "closed before sending a header", [](RawClient& c, NetDaemonTest&) { c.closeWrite(); }},
        {"NoHandler", "No handler for command 99",
         [](RawClient& c, NetDaemonTest& t) {
             c.sendHeader(99, kClientHost, static_cast<BadPeerTest&>(t).cred(99, kClientHost));
         }},
    };
    return peers[i];
}
constexpr int kBadPeers = 12;

TEST_P(BadPeerTest, CostsOneLogLineAndItsConnection) {
    const BadPeer& p = bad_peer(GetParam());
    LogCapture log;
    int handled = g_handled.load();
    auto c = RawClient::tcp(port_);
    ASSERT_TRUE(c);
    p.act(*c, *this);
    EXPECT_TRUE(c->waitClosed(kWait));
    EXPECT_EQ(handled, g_handled.load());
    EXPECT_EQ(1, static_cast<int>(log.lines().size())) << log.all().c_str();
    EXPECT_EQ(1, log.count(p.logged)) << log.all().c_str();
    EXPECT_EQ(8, echo(7));
}

INSTANTIATE_TEST_SUITE_P(Peers, BadPeerTest, ::testing::Range(0, kBadPeers),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(bad_peer(i.param).name); });

TEST_F(NetDaemonTest, ReplayedCredentialIsRefused) {
    string cred = credential(kEchoCode, kClientHost);
    {
        auto c = RawClient::tcp(port_);
        ASSERT_TRUE(c && c->sendHeader(kEchoCode, kClientHost, cred) && c->sendEcho(1, "hi"));
        int n;
        string text;
        ASSERT_TRUE(c->readEcho(&n, &text));
        EXPECT_EQ(2, n);
    }
    LogCapture log;
    auto c = RawClient::tcp(port_);
    ASSERT_TRUE(c && c->sendHeader(kEchoCode, kClientHost, cred));
    EXPECT_TRUE(c->waitClosed(kWait));
    EXPECT_EQ(1, log.count("credential refused")) << log.all().c_str();
}

TEST_F(NetDaemonTest, BadRequestAfterAGoodHeaderFailsOnlyThatTransaction) {
    Machine* m = Machine::get_machine(kClientHost);
    int failed = m->transactionCounter().getData(TransActionCounter::kFailedInTransactions);
    {
        auto c = RawClient::tcp(port_);
        ASSERT_TRUE(c && c->sendHeader(kEchoCode, kClientHost, credential(kEchoCode, kClientHost)));
        const unsigned char part[] = {0x80, 0, 0, 40, 0, 0, 0, 1};
        c->sendRaw(part, sizeof part);
        c->closeWrite();
        EXPECT_TRUE(c->waitClosed(kWait));
    }
    // An ordinary user's connection counts on no machine.
    EXPECT_EQ(failed + (::getuid() == 0 ? 1 : 0),
              m->transactionCounter().getData(TransActionCounter::kFailedInTransactions));
    m->rel_ref();
    EXPECT_EQ(4, echo(3));
}

// A request trickled in a byte at a time, each byte well within the read time-out, is cut off by the deadline
// of the whole request; a request that comes whole is served as before.
TEST_F(NetDaemonTest, RequestThatTricklesInIsCutOffByItsDeadline) {
    startDaemon([](NetConfig& nc) {
        nc.requestTimeoutMs = 500;
        nc.readTimeoutMs = kWait;
    });
    LogCapture log;
    const int handled = g_handled.load();
    auto c = RawClient::tcp(port_);
    ASSERT_TRUE(c && c->sendHeader(kEchoCode, kClientHost, credential(kEchoCode, kClientHost)));
    // An echo request of one record: the number, a text announced as 400 bytes; then the text byte by byte.
    const unsigned char start[] = {0x80, 0, 0x01, 0x98, 0, 0, 0, 1, 0, 0, 0x01, 0x90};
    c->sendRaw(start, sizeof start);
    int sent = 0;
    bool closed = false;
    while (sent < 400 && !closed) {
        const char byte = 'a';
        c->sendRaw(&byte, 1);
        ++sent;
        // The client's pace: the next byte after 50 ms, or at once when the daemon closes the connection.
        pollfd p{c->fd(), POLLIN | POLLRDHUP, 0};
        closed = ::poll(&p, 1, 50) > 0;
    }
    EXPECT_TRUE(closed) << "the daemon kept a connection that sent " << sent << " bytes of its request";
    EXPECT_LT(sent, 400);
    EXPECT_TRUE(c->waitClosed(kWait));
    EXPECT_EQ(handled, g_handled.load()) << "a request that never came whole reached its handler";
    const char* cut = "closed: a request did not arrive within the time limit (CONNECTION_REQUEST_TIME_LIMIT)";
    EXPECT_EQ(1, log.count(cut)) << log.all().c_str();
    EXPECT_EQ(8, echo(7));
}

// A peer that stalls holds no lock of the daemon's: while it stalls, another client's request is served (its
// handler takes the control lock) and a reconfiguration gets the configuration lock, long before the stalled
// peer's request and read limits. Each case stalls where a handler would otherwise wait for its peer.
struct Stall {
    const char* name;
    int code;
    // Brings the peer (whose header is sent) to where it stalls; false when it could not.
    std::function<bool(RawClient&)> act;
};

const Stall& stall(int i) {
    static const Stall stalls[] = {
        {"HeaderOnly", kEchoCode, [](RawClient&) { return true; }},
        {"HalfARecord", kEchoCode,
         [](RawClient& c) {
             // An echo record announced as 12 bytes, of which 6 come.
             const unsigned char part[] = {0x80, 0, 0, 12, 0, 0, 0, 1, 0, 0};
             c.sendRaw(part, sizeof part);
             return true;
         }},
        {"SilentBeforeItsSecondRequest", testnet::kTwoRoundsCode,
         [](RawClient& c) {
             int n = 0;
             return c.sendInt(1) && c.readInt(&n) && n == 2;
         }},
        {"NotReadingItsAnswer", testnet::kBigAnswerCode,
         [](RawClient& c) {
             // Far more than the sockets between the two take.
             if (!c.sendInt(32 << 20)) return false;
             pollfd p{c.fd(), POLLIN, 0};
             return ::poll(&p, 1, kWait) == 1;
         }},
    };
    return stalls[i];
}
constexpr int kStalls = 4;

class StalledPeerTest : public NetDaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(StalledPeerTest, HoldsNoReconfigurationAndNoOtherClient) {
    const Stall& s = stall(GetParam());
    // Root is a daemon peer: the stalled one is nobody then, so that the daemon's count shows it is served.
    const passwd* pw = ::getuid() == 0 ? ::getpwnam("nobody") : ::getpwuid(::getuid());
    if (!pw) GTEST_SKIP() << "no ordinary user";
    const std::string user = pw->pw_name;
    SemaphoreConfig config;
    SemaphoreConfig* previous = SemaphoreConfig::install(&config);
    startDaemon([](NetConfig& nc) {
        nc.requestTimeoutMs = 600000;
        nc.readTimeoutMs = 600000;
    });
    const string cred =
        testnet::credential_as(pw->pw_uid, munge_.c_str(), credential_payload(s.code, kClientHost));
    auto stalled = RawClient::tcp(port_);
    ASSERT_TRUE(!cred.empty() && stalled && stalled->sendHeader(s.code, kClientHost, cred));
    ASSERT_TRUE(eventually([&] { return daemon_->userConnections(user.c_str()) == 1; }));
    ASSERT_TRUE(s.act(*stalled));

    EXPECT_EQ(4, echo(3)) << "another client waited for the stalled peer";
    std::atomic<bool> reconfigured{false};
    std::thread reconfig([&] {
        config.p();
        reconfigured = true;
        config.v();
    });
    EXPECT_TRUE(eventually([&] { return reconfigured.load(); }))
        << "the reconfiguration waited for the stalled peer";
    stalled.reset();  // lets a daemon that kept its locks go on
    reconfig.join();
    EXPECT_EQ(6, echo(5));
    EXPECT_TRUE(eventually([&] { return daemon_->userConnections(user.c_str()) == 0; }));
    daemon_.reset();
    SemaphoreConfig::install(previous);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledPeerTest, ::testing::Range(0, kStalls),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(stall(i.param).name);
                         });

// A transaction of two requests on one connection is served whole, each request read before the handler works
// on it, however the client spaces them; a large answer arrives whole.
TEST_F(NetDaemonTest, EveryRequestOfAConversationIsServed) {
    auto c = RawClient::tcp(port_);
    ASSERT_TRUE(c && c->sendHeader(testnet::kTwoRoundsCode, kClientHost,
                                   credential(testnet::kTwoRoundsCode, kClientHost)));
    int n = 0;
    ASSERT_TRUE(c->sendInt(10) && c->readInt(&n));
    EXPECT_EQ(11, n);
    ASSERT_TRUE(c->sendInt(20) && c->readInt(&n));
    EXPECT_EQ(21, n);
    EXPECT_TRUE(c->waitClosed(kWait));

    // Both records at once: the second waits for the handler's second round.
    auto both = RawClient::tcp(port_);
    ASSERT_TRUE(both && both->sendHeader(testnet::kTwoRoundsCode, kClientHost,
                                         credential(testnet::kTwoRoundsCode, kClientHost)));
    ASSERT_TRUE(both->sendInt(30) && both->sendInt(40));
    ASSERT_TRUE(both->readInt(&n));
    EXPECT_EQ(31, n);
    ASSERT_TRUE(both->readInt(&n));
    EXPECT_EQ(41, n);

    // A large answer to a client that reads it arrives whole.
    auto big = RawClient::tcp(port_);
    ASSERT_TRUE(big && big->sendHeader(testnet::kBigAnswerCode, kClientHost,
                                       credential(testnet::kBigAnswerCode, kClientHost)));
    ASSERT_TRUE(big->sendInt(8 << 20));
    big->stream().decode();
    datum answer;
    ASSERT_TRUE(big->stream().route(answer));
    EXPECT_EQ(8 << 20, answer.dsize);
}

// One ordinary user is served at most MAX_CONNECTIONS_PER_USER connections at once, its refusals logged once
// per interval; a daemon peer is not counted, and a connection that ends makes room for the next.
TEST_F(NetDaemonTest, OneUserIsServedAtMostItsShareOfTheConnections) {
    // Root is a daemon peer: the ordinary user is nobody then, else the test's own user.
    const passwd* pw = ::getuid() == 0 ? ::getpwnam("nobody") : ::getpwuid(::getuid());
    if (!pw) GTEST_SKIP() << "no ordinary user";
    const uid_t uid = pw->pw_uid;
    const std::string user = pw->pw_name;
    clock_ = std::make_unique<FakeClock>();  // moves the log interval on
    startDaemon([](NetConfig& nc) {
        nc.maxConnectionsPerUser = 2;
        nc.readTimeoutMs = 60000;
    });
    // Served side by side: each connection waits for its own request only.
    auto connect = [&]() -> std::unique_ptr<RawClient> {
        const int code = testnet::kSideEchoCode;
        string cred = testnet::credential_as(uid, munge_.c_str(), credential_payload(code, kClientHost));
        auto c = RawClient::tcp(port_);
        if (cred.empty() || !c || !c->sendHeader(code, kClientHost, cred)) return nullptr;
        return c;
    };
    auto refused = [&]() {
        auto c = connect();
        return c && c->waitClosed(kWait);
    };
    LogCapture log;
    const int handled = g_handled.load();
    // Two connections that wait for their requests.
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(eventually([&] { return daemon_->userConnections(user.c_str()) == 2; }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(refused()) << "connection " << i + 3;
    EXPECT_EQ(handled, g_handled.load());
    const std::string line =
        "user " + user + ") refused: the user has 2 connections served already (MAX_CONNECTIONS_PER_USER)";
    EXPECT_EQ(1, log.count((line + ".").c_str())) << log.all().c_str();
    if (::getuid() == 0) {
        EXPECT_EQ(4, echo(3)) << "a daemon peer is not counted";
    }

    // The next interval: one line more, saying how many were left out.
    clock_->advance(OxNetProcess::kUserRefusalLogIntervalMs);
    EXPECT_TRUE(refused());
    EXPECT_EQ(1, log.count((line + "; 2 more were refused since the last such line.").c_str()))
        << log.all().c_str();
    EXPECT_EQ(2, log.count(line.c_str()));

    // The first one's request comes; once its connection is done, the user has room for one more.
    int n = 0;
    string text;
    ASSERT_TRUE(first->sendEcho(1, "hi") && first->readEcho(&n, &text));
    EXPECT_EQ(2, n);
    first.reset();
    ASSERT_TRUE(eventually([&] { return daemon_->connectionThreads() == 1; }));
    auto third = connect();
    ASSERT_TRUE(third && third->sendEcho(5, "hi") && third->readEcho(&n, &text));
    EXPECT_EQ(6, n);
}

TEST_F(NetDaemonTest, LocalSocketIdentifiesItsPeerByTheKernel) {
    ASSERT_EQ(0, daemon_->startUnixConnectionThread());
    struct stat st;
    ASSERT_EQ(0, ::stat(unix_path_.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    auto c = RawClient::local(unix_path_.c_str());
    ASSERT_TRUE(c && c->sendHeader(kWhoAmICode, "server.test", ""));
    testnet::WhoAmI w;
    ASSERT_TRUE(c->readWhoAmI(&w));
    EXPECT_STREQ(user_name_of(::getuid()).c_str(), w.user.c_str());
    EXPECT_GE(w.identity.find("@local"), 0) << w.identity.c_str();

    daemon_->stopListeners();
    EXPECT_NE(0, ::stat(unix_path_.c_str(), &st)) << "the socket file is removed at shutdown";
}

TEST_F(NetDaemonTest, StaleSocketFileIsReplacedAndOtherFilesAreLeftAlone) {
    ::mkdir((dir_ + "/comm").c_str(), 0700);
    // A socket file nobody accepts on, as a crashed daemon leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path_.c_str());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ::close(fd);
    EXPECT_EQ(0, daemon_->startUnixConnectionThread());
    auto c = RawClient::local(unix_path_.c_str());
    EXPECT_TRUE(c);
    daemon_->stopListeners();

    string plain = dir_ + "/comm/plain";
    FILE* f = std::fopen(plain.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    UnixListenInfo li(plain.c_str());
    LogCapture log;
    EXPECT_EQ(-1, daemon_->startUnixConnectionThread(&li));
    EXPECT_EQ(1, log.count("is not a socket"));
    struct stat st;
    EXPECT_EQ(0, ::stat(plain.c_str(), &st));
}

// ---- machine queues ----

// An echo order: sends n, expects n + 1 back. Records what the queue did with it.
class EchoOrder : public OutboundTransAction {
public:
    explicit EchoOrder(int n, int retries = -1) : OutboundTransAction(kEchoCode, 1), n_(n), retries_(retries) {}
    void do_command() override {
        string text("q");
        status_ = stream_->route(n_) && stream_->route(text) && stream_->endofrecord(TRUE);
        if (!status_) return;
        stream_->decode();
        status_ = stream_->route(answer) && stream_->route(text) && stream_->skiprecord();
    }
    int reInit(int failures) override {
        reinits.push_back(failures);
        return retries_ < 0 || failures <= retries_ ? 1 : 0;
    }
    void dequeued() override { ++dequeues; }

    int answer = -1;
    int dequeues = 0;
    std::vector<int> reinits;

private:
    int n_;
    int retries_;
};

TEST_F(NetDaemonTest, QueueDeliversOverTcpWithACredential) {
    Machine* m = Machine::get_machine("server.test");
    int out = m->transactionCounter().getData(TransActionCounter::kTotalOutTransactions);
    StreamMachineQueue q("schedd queue of server.test", m, "127.0.0.1", port_);
    q.setSenderName(kClientHost);
    q.setMungeSocket(munge_.c_str());
    auto* order = new EchoOrder(10);
    order->get_ref("test");
    ASSERT_EQ(0, q.enqueue(order));
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(11, order->answer);
    EXPECT_EQ(1, order->dequeues);
    EXPECT_EQ(q.machine(), order->machine());
    EXPECT_EQ(1, order->display_ref());  // the queue gave its reference back
    EXPECT_EQ(out + 1, m->transactionCounter().getData(TransActionCounter::kTotalOutTransactions));
    order->rel_ref("test");
    m->rel_ref();
}

TEST_F(NetDaemonTest, QueueRetriesByTheClockUntilTheDaemonListens) {
    FakeClock clock;
    StreamMachineQueue q("local queue", nullptr, unix_path_.c_str());
    auto* order = new EchoOrder(20);
    order->get_ref("test");
    ASSERT_EQ(0, q.enqueue(order));
    ASSERT_TRUE(q.waitForRetryWaits(1, kWait));  // the first attempt failed: nobody listens yet
    EXPECT_EQ(1, q.attempts());
    clock.advance(1999);
    EXPECT_EQ(1, q.attempts());  // the back-off after one failure is 2 s
    ASSERT_EQ(0, daemon_->startUnixConnectionThread());
    clock.advance(1);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(2, q.attempts());
    EXPECT_EQ(21, order->answer);
    EXPECT_EQ(std::vector<int>({1}), order->reinits);
    EXPECT_EQ(1, order->dequeues);
    order->rel_ref("test");
}

TEST_F(NetDaemonTest, OrderThatGivesUpIsDroppedAfterItsAttempts) {
    FakeClock clock;
    StreamMachineQueue q("dead queue", nullptr, unix_path_.c_str());
    auto* order = new EchoOrder(1, 1);  // one retry, then give up
    order->get_ref("test");
    LogCapture log;
    ASSERT_EQ(0, q.enqueue(order));
    ASSERT_TRUE(q.waitForRetryWaits(1, kWait));
    clock.advance(2000);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(2, q.attempts());
    EXPECT_EQ(std::vector<int>({1, 2}), order->reinits);
    EXPECT_EQ(1, order->dequeues);
    EXPECT_EQ(2, log.count("Cannot connect to unix socket"));
    order->rel_ref("test");
}

TEST_F(NetDaemonTest, PurgedOrderIsNotSentAgain) {
    FakeClock clock;
    StreamMachineQueue q("purge queue", nullptr, unix_path_.c_str());
    auto* order = new EchoOrder(1);
    auto* behind = new EchoOrder(2);
    order->get_ref("test");
    behind->get_ref("test");
    ASSERT_EQ(0, q.enqueue(order));
    ASSERT_EQ(0, q.enqueue(behind));
    ASSERT_TRUE(q.waitForRetryWaits(1, kWait));
    behind->purge();
    order->purge();
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(1, q.attempts());
    EXPECT_EQ(1, order->dequeues);
    EXPECT_EQ(1, behind->dequeues);
    EXPECT_EQ(-1, behind->answer);
    order->rel_ref("test");
    behind->rel_ref("test");
}

TEST_F(NetDaemonTest, StoppedQueueRefusesAndDropsItsOrders) {
    FakeClock clock;
    auto q = std::make_unique<StreamMachineQueue>("stopping queue", nullptr, unix_path_.c_str());
    auto* waiting = new EchoOrder(1);
    waiting->get_ref("test");
    ASSERT_EQ(0, q->enqueue(waiting));
    ASSERT_TRUE(q->waitForRetryWaits(1, kWait));
    q->stop();
    EXPECT_EQ(1, waiting->dequeues);
    EXPECT_TRUE(waiting->purged());
    auto* late = new EchoOrder(2);
    late->get_ref("test");
    EXPECT_EQ(-1, q->enqueue(late));
    EXPECT_TRUE(late->purged());
    EXPECT_EQ(0, late->dequeues);
    waiting->rel_ref("test");
    late->rel_ref("test");
}

// Every daemon's machines reach their peers through the queues the process object's maker builds: this
// host's daemons over their local sockets in COMM, other machines' over TCP with a credential.
TEST_F(NetDaemonTest, MachineQueuesReachThisHostByLocalSocketAndOthersByTcp) {
    NetConfig& nc = daemon_->netConfig();
    nc.hostName = "self.queues.test";
    nc.commDir = (dir_ + "/comm").c_str();
    MachineEndpoints ports;
    ports.configured.scheddPort = port_;
    set_machine_endpoints(ports);
    string master_socket = nc.commDir + "/" + kMasterUnixStreamFileName;
    daemon_->setUnixPath(master_socket.c_str());
    ASSERT_EQ(0, daemon_->startUnixConnectionThread());

    Machine* self = Machine::get_machine("self.queues.test");
    Machine* peer = Machine::get_machine("127.0.0.1");
    auto* local = static_cast<OxMachine*>(self);
    auto* remote = static_cast<OxMachine*>(peer);
    auto* to_master = new EchoOrder(30);
    auto* to_schedd = new EchoOrder(40);
    to_master->get_ref("test");
    to_schedd->get_ref("test");
    ASSERT_EQ(0, local->queueStreamMaster(to_master));
    ASSERT_EQ(0, remote->queueSchedd(to_schedd));
    auto* master_q = dynamic_cast<StreamMachineQueue*>(local->getQueue(kStreamMasterQueue));
    auto* schedd_q = dynamic_cast<StreamMachineQueue*>(remote->getQueue(kScheddQueue));
    ASSERT_NE(nullptr, master_q);
    ASSERT_NE(nullptr, schedd_q);
    EXPECT_EQ(string("unix socket ") + master_socket, master_q->target());
    EXPECT_EQ(string::format("127.0.0.1 port %d", port_), schedd_q->target());
    EXPECT_EQ(string("schedd queue of 127.0.0.1"), schedd_q->name());
    ASSERT_TRUE(master_q->waitUntilEmpty(kWait));
    ASSERT_TRUE(schedd_q->waitUntilEmpty(kWait));
    EXPECT_EQ(31, to_master->answer);
    EXPECT_EQ(41, to_schedd->answer);
    to_master->rel_ref("test");
    to_schedd->rel_ref("test");
    for (OxMachine* m : {local, remote})
        for (int k = 0; k < kMachineQueueKinds; ++k) m->setQueue(MachineQueueKind(k), nullptr);
    self->rel_ref("test");
    peer->rel_ref("test");
    set_machine_endpoints({});
}

class ControlProbe : public OutboundTransAction {
public:
    explicit ControlProbe(bool giveUp) : OutboundTransAction(20, 1), give_up_(giveUp) {}
    void set_thread_control() override {
        if (give_up_)
            Thread::loseControl();
        else
            OutboundTransAction::set_thread_control();
    }
    void do_command() override {
        had_control = Thread::hasControl() ? 1 : 0;
        if (++runs < 2) requestReExecute();
    }
    int had_control = -1;
    int runs = 0;

private:
    bool give_up_;
};

TEST(LocalMachineQueueTest, RunsItsTransactionsInProcessUnderTheirThreadControl) {
    LocalMachineQueue q("local queue of node1", nullptr);
    auto* held = new ControlProbe(false);
    auto* given = new ControlProbe(true);
    held->get_ref("test");
    given->get_ref("test");
    ASSERT_EQ(0, q.enqueue(held));
    ASSERT_EQ(0, q.enqueue(given));
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(1, held->had_control);
    EXPECT_EQ(0, given->had_control);
    EXPECT_EQ(2, held->runs);
    held->rel_ref("test");
    given->rel_ref("test");
}

TEST(MachineQueueMakerTest, KindsPortsAndTheProcessObjectsLifetime) {
    struct Case {
        MachineQueueKind kind;
        const char* target;
    };
    const Case cases[] = {
        {kScheddQueue, "maker.other.test port 7101"},
        {kStartdQueue, "maker.other.test port 7102"},
        {kStreamMasterQueue, "maker.other.test port 7103"},
    };
    // Queues hold references on their machines: the records live on the heap.
    auto* other = new OxMachine("maker.other.test");
    auto* self = new OxMachine("maker.self.test");
    auto* late = new OxMachine("maker.late.test");
    for (OxMachine* m : {other, self, late}) m->get_ref("test");
    {
        testnet::TestDaemon daemon;
        NetConfig& nc = daemon.netConfig();
        nc.hostName = "maker.self.test";
        MachineEndpoints ports;
        ports.configured.scheddPort = 7101;
        ports.configured.startdPort = 7102;
        ports.configured.masterPort = 7103;
        set_machine_endpoints(ports);
        for (const Case& c : cases) {
            auto* q = dynamic_cast<StreamMachineQueue*>(other->getQueue(c.kind));
            ASSERT_NE(nullptr, q) << machine_queue_kind_name(c.kind);
            EXPECT_EQ(string(c.target), q->target());
            EXPECT_EQ(other, q->machine());
        }
        EXPECT_NE(nullptr, dynamic_cast<LocalMachineQueue*>(other->getQueue(kLocalQueue)));
        // This host without COMM: its daemons are reached over TCP as well.
        auto* q = dynamic_cast<StreamMachineQueue*>(self->getQueue(kStartdQueue));
        ASSERT_NE(nullptr, q);
        EXPECT_EQ(string("maker.self.test port 7102"), q->target());
        // Datagrams go to the master's datagram port.
        EXPECT_NE(nullptr, dynamic_cast<DgramMachineQueue*>(other->getQueue(kDgramMasterQueue)));
        // A machine whose stanza names its address and ports is reached there.
        ports.machines["maker.ep.test"].address = "127.0.0.9";
        ports.machines["maker.ep.test"].scheddPort = 7201;
        set_machine_endpoints(ports);
        auto* ep = dynamic_cast<StreamMachineQueue*>(late->getQueue(kScheddQueue));
        ASSERT_NE(nullptr, ep);
        EXPECT_EQ(string("maker.late.test port 7101"), ep->target());
        auto* named = new OxMachine("maker.ep.test");
        named->get_ref("test");
        auto* eq = dynamic_cast<StreamMachineQueue*>(named->getQueue(kScheddQueue));
        ASSERT_NE(nullptr, eq);
        EXPECT_EQ(string("127.0.0.9 port 7201"), eq->target());
        auto* es = dynamic_cast<StreamMachineQueue*>(named->getQueue(kStartdQueue));
        ASSERT_NE(nullptr, es);
        EXPECT_EQ(string("127.0.0.9 port 7102"), es->target());
        set_machine_endpoints({});
        for (int k = 0; k < kMachineQueueKinds; ++k) named->setQueue(MachineQueueKind(k), nullptr);
        named->rel_ref("test");
        late->setQueue(kScheddQueue, nullptr);
        for (OxMachine* m : {other, self})
            for (int k = 0; k < kMachineQueueKinds; ++k) m->setQueue(MachineQueueKind(k), nullptr);
    }
    // The process object is gone: the maker it installed goes with it.
    EXPECT_EQ(nullptr, late->getQueue(kScheddQueue));
    for (OxMachine* m : {other, self, late}) m->rel_ref("test");
}

}  // namespace
