// Two real central managers on loopback as a multicluster, m the MAIN on m1 and a a LOCAL on a1, each in a
// folder of its own, with the test playing both clusters' inbound schedds (which tell where each central
// manager listens): the MAIN sees the LOCAL come up, go down when it ends and come up again when it
// returns, and the central managers' notices are taken only from the cluster they speak for.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "integration/FakeCentralManager.h"
#include "integration/NegotiatorProcess.h"
#include "job/ContextList.h"
#include "machine/MetaMessages.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"

namespace {

constexpr int kTimeoutSeconds = 4;

// An inbound schedd of one cluster: answers RemoteCMContact with its cluster's name and where that cluster's
// central manager listens, once it knows the port; a closing one shuts the connection while it does not.
class FakeInboundSchedd : public LoopbackServer {
  public:
    FakeInboundSchedd(std::string cluster, std::string cmHost)
        : cluster_(std::move(cluster)), cm_host_(std::move(cmHost)) {
        start();
    }
    ~FakeInboundSchedd() override { stop(); }
    void setCmPort(int port) { cm_port_ = port; }
    void setClosing(bool closing) { closing_ = closing; }
    int contacts() const { return contacts_; }
    int closed() const { return closed_; }

  private:
    void serve(int fd) override {
        OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
        ConnectionHeader h;
        string why, requesting, text;
        int flags = 0, value = 0;
        if (h.decode(s, &why) != 1 || h.command != REMOTE_CM_CONTACT) return;
        if (!(s.route(requesting) && s.route(flags) && s.route(text) && s.route(value) && s.skiprecord()))
            return;
        // Its cluster's central manager may still be starting: the answer waits for its port (bounded),
        // as a real inbound schedd's would come once it knows it.
        int port = cm_port_.load();
        if (port <= 0 && closing_) {
            ++closed_;
            return;
        }
        for (int waited = 0; port <= 0 && waited < 20000; waited += 20) {
            ::poll(nullptr, 0, 20);
            port = cm_port_.load();
        }
        if (port <= 0) return;
        s.encode();
        string cluster(cluster_.c_str()), host(cm_host_.c_str());
        int p = port;
        if (s.route(cluster) && s.route(host) && s.route(p) && s.endofrecord(TRUE)) ++contacts_;
    }

    std::string cluster_, cm_host_;
    std::atomic<int> cm_port_{0};
    std::atomic<int> contacts_{0};
    std::atomic<int> closed_{0};
    std::atomic<bool> closing_{false};
};

// One cluster's folder: Oxbar.cfg naming its host, its configuration and its administration file with its
// own machine and the stanzas of both clusters.
class ClusterFolder {
  public:
    ClusterFolder(std::string name, std::string host)
        : name_(std::move(name)), host_(std::move(host)), daemon_(dir_) {}
    const CmTestDir& dir() const { return dir_; }
    NegotiatorProcess& daemon() { return daemon_; }
    const std::string& host() const { return host_; }

    void write(const std::string& clusterStanzas) {
        dir_.write("Oxbar.cfg",
                   "OxbarUserid = " + CmTestConfig::user() + "\nOxbarGroupid = " + CmTestConfig::group() +
                       "\nOxbarConfig = Oxbar_config\nOxbarDB = none\nOxbarHostname = " + host_ + "\n");
        dir_.write("Oxbar_config", "COMM = " + dir_.file("comm") + "\nLOG = " + dir_.path() +
                                       "\nADMIN_FILE = " + dir_.file("Oxbar_admin") +
                                       "\nNEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n"
                                       "MASTER_STREAM_PORT = 0\nMUNGE_SOCKET = " +
                                       munge_socket() + "\nCM_LOG = " + daemon_.logPath() +
                                       "\nCM_DEBUG = handlers 0x800000000 0x20000 0x100000\n"
                                       "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 2\n"
                                       "MULTICLUSTER = true\nSCALE_ACROSS_SCHEDULING_TIMEOUT = " +
                                       std::to_string(kTimeoutSeconds) + "\nLOCAL_CM_POLLING_INTERVAL = 1\n");
        std::string admin = host_ + ": type = machine\n";
        // The own stanza says local = true.
        const std::string own = name_ + ": type = cluster\n";
        const size_t at = clusterStanzas.find(own);
        admin += clusterStanzas.substr(0, at + own.size()) + "   local = true\n" +
                 clusterStanzas.substr(at + own.size());
        dir_.write("Oxbar_admin", admin);
    }

  private:
    CmTestDir dir_;
    std::string name_, host_;
    NegotiatorProcess daemon_;
};

// Sends one cluster notice (185, 186) naming cluster as a daemon of host; true when it was written.
bool send_notice(int port, int code, const std::string& host, const std::string& cluster) {
    const int fd = connect_tcp(port);
    if (fd < 0) return false;
    OxStream s(std::make_unique<FdDescriptor>(fd, true), XDR_ENCODE);
    ConnectionHeader h;
    h.command = code;
    h.host = host.c_str();
    string cred, err;
    if (munge_encode_credential(munge_socket().c_str(), credential_payload(code, h.host), &cred, &err) != 0)
        return false;
    h.credential.assign(cred.data(), cred.length());
    string name(cluster.c_str());
    const bool ok = h.encode(s) == 1 && s.route(name) && s.endofrecord(TRUE);
    closed_by_peer(fd, 5000);
    return ok;
}

// Sends a MetaCmd as a daemon of host, its record written by body; answers the acknowledgement, or -9 when
// none came.
int send_meta(int port, const std::string& host, const std::function<void(OxStream&)>& body) {
    const int fd = connect_tcp(port);
    if (fd < 0) return -9;
    OxStream s(std::make_unique<FdDescriptor>(fd, true), XDR_ENCODE);
    ConnectionHeader h;
    h.command = META_CMD;
    h.host = host.c_str();
    string cred, err;
    if (munge_encode_credential(munge_socket().c_str(), credential_payload(META_CMD, h.host), &cred, &err) !=
        0)
        return -9;
    h.credential.assign(cred.data(), cred.length());
    if (h.encode(s) != 1) return -9;
    body(s);
    if (!s.endofrecord(TRUE)) return -9;
    s.decode();
    int ack = -9;
    if (!s.route(ack)) return -9;
    return ack;
}

void one_message(OxStream& s, MetaData* m) {
    ContextList<MetaData> list;
    list.insert_last(m);
    list.routeFastPath(s);
}

class CentralManagerContactTest : public ::testing::Test {
  protected:
    CentralManagerContactTest() : inboundM_("m", "m1"), inboundA_("a", "a1"), m_("m", "m1"), a_("a", "a1") {}

    void SetUp() override {
        ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set";
        ASSERT_TRUE(inboundM_.listening() && inboundA_.listening());
        const std::string stanzas =
            "m: type = cluster\n   main_scale_across_cluster = true\n   inbound_hosts = m1\n"
            "   inbound_schedd_port = " +
            std::to_string(inboundM_.port()) +
            "\n   address = 127.0.0.1\n"
            "a: type = cluster\n   allow_scale_across_jobs = true\n   inbound_hosts = a1\n"
            "   inbound_schedd_port = " +
            std::to_string(inboundA_.port()) +
            "\n   address = 127.0.0.1\n"
            "b: type = cluster\n   allow_scale_across_jobs = true\n   inbound_hosts = b1\n"
            "   address = 127.0.0.1\n";
        m_.write(stanzas);
        a_.write(stanzas);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "---- m's log ----\n"
                      << m_.daemon().log() << "---- a's log ----\n"
                      << a_.daemon().log() << "-----------------\n";
        }
    }

    void startM() {
        m_.daemon().start();
        const int port = m_.daemon().streamPort();
        ASSERT_GT(port, 0);
        inboundM_.setCmPort(port);
    }
    void startA() {
        a_.daemon().start();
        int bound = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A restarted daemon appends to its log: the newest line is its port.
        while (std::chrono::steady_clock::now() < deadline) {
            bound = listening_port(a_.daemon().log(), "Oxbar_negotiator", true);
            if (bound > 0 && bound != last_a_port_) break;
            ::poll(nullptr, 0, 20);
        }
        ASSERT_GT(bound, 0);
        last_a_port_ = bound;
        inboundA_.setCmPort(bound);
    }

    FakeInboundSchedd inboundM_, inboundA_;
    ClusterFolder m_, a_;
    int last_a_port_ = -1;
};

TEST_F(CentralManagerContactTest, TheMainMarksItsLocalDownWhenItEndsAndUpWhenItReturns) {
    ASSERT_NO_FATAL_FAILURE(startM());
    ASSERT_NO_FATAL_FAILURE(startA());
    ASSERT_TRUE(m_.daemon().waitFor("Cluster a is marked UP.", 1, 30000));

    // A LOCAL that ends tells the MAIN, which marks it down within one time-out.
    const auto ended = std::chrono::steady_clock::now();
    a_.daemon().signal(SIGTERM);
    EXPECT_EQ(0, a_.daemon().waitExit(20000));
    ASSERT_TRUE(m_.daemon().waitFor("Cluster a is marked DOWN.", 1, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(kTimeoutSeconds));
    EXPECT_TRUE(m_.daemon().waitFor("@@@ LocalCMShutdownCmd machine a1", 1, 1000));

    // Back again, it makes first contact and has the MAIN reset it to up.
    ASSERT_NO_FATAL_FAILURE(startA());
    EXPECT_TRUE(m_.daemon().waitFor("Cluster a is marked UP.", 2, 30000));
    // The MAIN never polls a member that is up: every poll it queued went to a while it was down, or to b.
    EXPECT_EQ(0, m_.daemon().count("queue polling request for local CM, m."));
}

// The MAIN's first contact meets a's inbound schedd before a's central manager runs, and a's own first
// contact with the MAIN fails too (so no reset notice comes): the MAIN asks for contact again on its polling
// interval, one order at a time, and then polls a up.
TEST_F(CentralManagerContactTest, TheMainAsksAgainForAContactThatWasClosedAndPollsTheLocalUp) {
    inboundA_.setClosing(true);
    inboundM_.setClosing(true);  // never told the MAIN's port
    m_.daemon().start();
    ASSERT_GT(m_.daemon().streamPort(), 0);
    ASSERT_TRUE(m_.daemon().waitFor("RemoteCMContact to cluster a: given up after 3 tries.", 1, 30000));
    ASSERT_NO_FATAL_FAILURE(startA());
    EXPECT_TRUE(m_.daemon().waitFor("Cluster a is marked UP.", 1, 30000));
    EXPECT_TRUE(m_.daemon().waitFor("RemoteCMContact: cluster a has its central manager on a1", 1, 1000));
    EXPECT_GE(m_.daemon().count("no contact with the central manager of cluster a; asking again."), 1);
    EXPECT_GE(inboundA_.closed(), 3);
    EXPECT_EQ(0, m_.daemon().count("@@@ LocalCMResetCmd"));
}

TEST_F(CentralManagerContactTest, ANoticeActsOnlyOnTheSendersOwnCluster) {
    ASSERT_NO_FATAL_FAILURE(startM());
    ASSERT_NO_FATAL_FAILURE(startA());
    ASSERT_TRUE(m_.daemon().waitFor("Cluster a is marked UP.", 1, 30000));
    const int port = m_.daemon().streamPort();

    // a's host speaking for b: neither reset nor shut down.
    ASSERT_TRUE(send_notice(port, LOCAL_CM_RESET, "a1", "b"));
    ASSERT_TRUE(send_notice(port, LOCAL_CM_SHUTDOWN, "a1", "m"));
    EXPECT_TRUE(m_.daemon().waitFor("a1 of cluster a may not reset cluster b."));
    EXPECT_TRUE(m_.daemon().waitFor("a1 of cluster a may not shut down cluster m."));
    EXPECT_EQ(0, m_.daemon().count("Starting thread to reset cluster b"));
    // A host of no member is refused before any handler runs; the MAIN's own machine is no member.
    ASSERT_TRUE(send_notice(port, LOCAL_CM_SHUTDOWN, "m1", "a"));
    EXPECT_TRUE(
        m_.daemon().waitFor("LocalCMShutdownInboundTransaction::do_command(): refused: m1 is not a daemon "
                            "of another member cluster."));
    EXPECT_EQ(0, m_.daemon().count("Cluster a is marked DOWN."));

    // a's own notice is taken.
    ASSERT_TRUE(send_notice(port, LOCAL_CM_SHUTDOWN, "a1", "a"));
    EXPECT_TRUE(m_.daemon().waitFor("Cluster a is marked DOWN."));
}

TEST_F(CentralManagerContactTest, AMetaCmdIsAnsweredAndMarksItsSenderUp) {
    ASSERT_NO_FATAL_FAILURE(startM());
    ASSERT_NO_FATAL_FAILURE(startA());
    ASSERT_TRUE(m_.daemon().waitFor("Cluster a is marked UP.", 1, 30000));
    // The sender is told by its central manager's machine, which the MAIN learns by its own first contact.
    ASSERT_TRUE(m_.daemon().waitFor("RemoteCMContact: cluster a has its central manager on a1", 1, 30000));
    ASSERT_TRUE(a_.daemon().waitFor("RemoteCMContact: cluster m has its central manager on m1", 1, 30000));
    const int port = m_.daemon().streamPort();
    struct Case {
        const char* name;
        const char* host;
        std::function<void(OxStream&)> body;
        int ack;
        const char* logged;
    };
    const Case cases[] = {
        {"a response from a's central manager", "a1",
         [](OxStream& s) { one_message(s, new MetaResponseSynchronize()); }, 0,
         "SA: MetaInboundTransaction: receive MetaResponseSynchronize for [dispatch cycle] from cluster a"},
        {"an order at the MAIN is skipped, still accepted", "a1",
         [](OxStream& s) { one_message(s, new MetaOrderSynchronize()); }, 0,
         "SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders."},
        {"a host that runs no member's central manager", "m1",
         [](OxStream& s) { one_message(s, new MetaResponseSynchronize()); }, -1,
         "SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM machine m1"},
        {"a list that cannot be read is answered, not dropped", "a1",
         [](OxStream& s) {
             int zero = 0, type = kTypeMetaResponseForScheduling, machine = 6;
             Element* key = Element::allocate_int(0);
             string id("s");
             s.route(zero) && s.route(zero) && s.route(zero) && s.route(key) && s.route(type) &&
                 s.route(id) && s.route(machine);
             Element::discard(key);
         },
         -1, "unable to receive the MetaData ContextList"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ack, send_meta(port, c.host, c.body));
        EXPECT_TRUE(m_.daemon().waitFor(c.logged, 1, 5000));
    }

    // Marked down, a member that sends a MetaCmd is marked up again.
    ASSERT_TRUE(send_notice(port, LOCAL_CM_SHUTDOWN, "a1", "a"));
    ASSERT_TRUE(m_.daemon().waitFor("Cluster a is marked DOWN."));
    EXPECT_EQ(0, send_meta(port, "a1", [](OxStream& s) { one_message(s, new MetaResponseSynchronize()); }));
    EXPECT_TRUE(m_.daemon().waitFor("Cluster a is marked UP.", 2, 10000));

    // The LOCAL takes the MAIN's orders and refuses responses.
    const int aport = listening_port(a_.daemon().log(), "Oxbar_negotiator", true);
    EXPECT_EQ(0, send_meta(aport, "m1", [](OxStream& s) { one_message(s, new MetaOrderUnSynchronize()); }));
    EXPECT_TRUE(a_.daemon().waitFor("SA: unsynchronize the [dispatch cycle]", 1, 5000));
    EXPECT_EQ(0, send_meta(aport, "m1", [](OxStream& s) { one_message(s, new MetaResponseStepArrived()); }));
    EXPECT_TRUE(a_.daemon().waitFor(
        "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses.", 1, 5000));
}

}  // namespace
