// First contact with a member's central manager: what goes to its inbound schedd, which answers set the
// contact and the central-manager queue, and how long the order is tried.
#include "net/RemoteCMContact.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "machine/OxCluster.h"
#include "net/AllCommands.h"
#include "net/NetMachineQueue.h"
#include "net/PeerHost.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

// What the inbound schedd's side read, and its answer (none: it closes the connection).
struct Exchange {
    std::string requesting;
    int flags = -9, value = -9;
    std::string text = "unset";
};

struct Answer {
    bool answers = true;
    const char* cluster = "b";
    const char* cmHost = "bcm.test";
    int cmPort = 9614;
};

// Runs the order's work against a peer thread over a socket pair; answers the order's status.
int run_contact(RemoteCMContactOutboundTransaction& t, const Answer& a, Exchange* seen) {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::thread peer([&] {
        OxStream s(std::make_unique<FdDescriptor>(fds[1], true), XDR_DECODE);
        string requesting, text;
        int flags = 0, value = 0;
        if (s.route(requesting) && s.route(flags) && s.route(text) && s.route(value)) {
            s.skiprecord();
            seen->requesting = requesting.c_str();
            seen->flags = flags;
            seen->text = text.c_str();
            seen->value = value;
        }
        if (!a.answers) return;
        s.encode();
        string cluster(a.cluster), host(a.cmHost);
        int port = a.cmPort;
        s.route(cluster) && s.route(host) && s.route(port) && s.endofrecord(TRUE);
    });
    OxStream mine(std::make_unique<FdDescriptor>(fds[0], true), XDR_ENCODE);
    const int status = t.executeCommand(&mine);
    peer.join();
    return status;
}

OxMClusterUsage usage_of(const char* address) {
    OxMClusterUsage u;
    u.inbound_hosts = {"b1", "b2"};
    u.inbound_schedd_port = 9700;
    u.address = address;
    return u;
}

TEST(RemoteCMContactTest, TheMembersAnswerSetsItsContactAndQueue) {
    struct Case {
        const char* name;
        const char* address;  // the member's stanza address
        Answer answer;
        bool contact;
        const char* queueTarget;  // null: no queue
    } const cases[] = {
        {"answered", "", {}, true, "bcm.test port 9614"},
        {"answered, stanza address", "127.0.0.1", {}, true, "127.0.0.1 port 9614"},
        {"another cluster answers", "", {true, "x"}, false, nullptr},
        {"no host", "", {true, "b", ""}, false, nullptr},
        {"no port", "", {true, "b", "bcm.test", 0}, false, nullptr},
        {"port out of range", "", {true, "b", "bcm.test", 70000}, false, nullptr},
        {"no answer", "", {false}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* member = new OxMCluster("b", OxMCluster::kLocal, usage_of(c.address));
        member->get_ref("test");
        {
            RemoteCMContactOutboundTransaction t(member);
            EXPECT_EQ(t.command(), REMOTE_CM_CONTACT);
            EXPECT_EQ(t.inboundSchedds(), (std::vector<string>{"b1", "b2"}));
            t.requesting_cluster_ = "m";
            Exchange seen;
            EXPECT_EQ(run_contact(t, c.answer, &seen) != 0, c.contact);
            EXPECT_EQ(seen.requesting, "m");
            EXPECT_EQ(seen.flags, 0);
            EXPECT_EQ(seen.text, "");
            EXPECT_EQ(seen.value, -1);
        }
        EXPECT_EQ(member->flagIsSet(OxMCluster::kContact), c.contact);
        EXPECT_FALSE(member->flagIsSet(OxMCluster::kUp));  // the central manager marks it up, not contact
        auto* q = dynamic_cast<StreamMachineQueue*>(member->queue());
        EXPECT_EQ(q != nullptr, c.queueTarget != nullptr);
        if (q && c.queueTarget) {
            EXPECT_STREQ(q->target().c_str(), c.queueTarget);
            EXPECT_EQ(member->cmHost(), "bcm.test");
            EXPECT_EQ(member->cmPort(), 9614);
        }
        member->rel_ref("test");
    }
}

class CountingContact : public RemoteCMContactOutboundTransaction {
  public:
    using RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction;
    void transactionFailed() override { ++failed; }
    int failed = 0;
};

TEST(RemoteCMContactTest, TriedThreeTimesThenGivenUpOnce) {
    auto* member = new OxMCluster("b", 0, usage_of(""));
    member->get_ref("test");
    {
        CountingContact t(member);
        EXPECT_EQ(t.reInit(1), 1);
        EXPECT_EQ(t.reInit(2), 1);
        EXPECT_EQ(t.failed, 0);
        EXPECT_EQ(t.reInit(3), 0);
        EXPECT_EQ(t.failed, 1);
    }
    // A member without inbound schedds is not contacted at all.
    auto* lonely = new OxMCluster("c");
    lonely->get_ref("test");
    EXPECT_FALSE(queueRemoteCMContact(lonely, "m"));
    EXPECT_EQ(lonely->contactQueue(), nullptr);
    lonely->rel_ref("test");
    member->rel_ref("test");
}

// Another cluster's daemons may send the cluster codes, and only those, from the hosts its stanza names;
// their addresses are those of the stanza's address when it gives one.
TEST(RemoteCMContactTest, ClusterCodesComeFromTheHostsOfOtherMembers) {
    OxCluster::Settings s;
    s.multicluster = true;
    OxCluster::Settings::Member own, b;
    own.name = "a";
    own.local = true;
    own.usage.inbound_hosts = {"a1"};
    b.name = "b";
    b.flags = OxMCluster::kLocal;
    b.usage = usage_of("127.0.0.1");
    b.usage.outbound_hosts = {"b9"};
    s.members = {own, b};
    OxCluster cluster(std::move(s));
    struct Case {
        const char* name;
        int command;
        const char* host;
        const char* connectName;  // null: refused
    } const cases[] = {
        {"first contact from an inbound host", REMOTE_CM_CONTACT, "b1", "127.0.0.1"},
        {"MetaCmd from an outbound host", META_CMD, "b9", "127.0.0.1"},
        {"shutdown notice", LOCAL_CM_SHUTDOWN, "b2", "127.0.0.1"},
        {"a job report is no cluster code", JOB_STARTED, "b1", nullptr},
        {"a host of no other member", META_CMD, "x1", nullptr},
        {"this cluster's own hosts are its machines", META_CMD, "a1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        string connect;
        EXPECT_EQ(cluster_member_host(cluster, c.command, c.host, &connect), c.connectName != nullptr);
        if (c.connectName) {
            EXPECT_STREQ(connect.c_str(), c.connectName);
        }
    }

    // The peer's address against the stanza's address: loopback passes, another host does not.
    IpAddress loop, other;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), &loop));
    sa.sin_addr.s_addr = htonl(0x0a010203);  // 10.1.2.3
    ASSERT_TRUE(IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), &other));
    string why;
    EXPECT_EQ(check_peer_host_at("b1", "127.0.0.1", &loop, &why), 0) << why;
    EXPECT_EQ(check_peer_host_at("b1", "127.0.0.1", &other, &why), -1);
    EXPECT_NE(why.find("machine b1 has the addresses 127.0.0.1"), std::string::npos) << why;
}

// An order that holds a member, given up at once; tells when it is gone.
class HoldsMember : public OutboundTransAction {
  public:
    HoldsMember(OxMCluster* m, std::atomic<bool>* gone)
        : OutboundTransAction(POLLING_LOCAL_CM, 1), m_(m), gone_(gone) {
        m_->get_ref("HoldsMember");
    }
    ~HoldsMember() override {
        m_->rel_ref("HoldsMember");
        gone_->store(true);
    }
    void do_command() override {}
    int reInit(int) override { return 0; }

  private:
    OxMCluster* m_;
    std::atomic<bool>* gone_;
};

// Keeps the queue's thread in its first order until the test opens the gate.
class Gate : public OutboundTransAction {
  public:
    explicit Gate(std::atomic<bool>* open) : OutboundTransAction(POLLING_LOCAL_CM, 1), open_(open) {}
    void do_command() override {}
    int reInit(int) override {
        for (int i = 0; i < 1000 && !open_->load(); ++i) ::poll(nullptr, 0, 10);
        return 0;
    }

  private:
    std::atomic<bool>* open_;
};

TEST(RemoteCMContactTest, AMemberWhoseLastReferenceGoesOnItsOwnQueueThreadIsFreedElsewhere) {
    // Nobody listens on the port: the order fails, is given up and let go on the queue's thread, where the
    // member's last reference then goes.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);

    auto* member = new OxMCluster("b");
    member->get_ref("test");
    member->setQueue(new StreamMachineQueue("central manager queue of cluster b", nullptr, "127.0.0.1",
                                            ntohs(a.sin_port)));
    std::atomic<bool> gone{false}, open{false};
    ASSERT_EQ(1, member->forceQueueCM(new Gate(&open)));
    ASSERT_EQ(1, member->forceQueueCM(new HoldsMember(member, &gone)));
    member->rel_ref("test");
    open.store(true);
    for (int i = 0; i < 500 && !gone.load(); ++i) ::poll(nullptr, 0, 10);
    EXPECT_TRUE(gone.load());
}

}  // namespace
