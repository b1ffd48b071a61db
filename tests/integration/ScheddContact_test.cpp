// A real schedd as its cluster's inbound schedd: it tells another member's central manager where its own
// central manager listens (first contact), and only a daemon of another member is told.
#include <gtest/gtest.h>

#include "integration/FakeCentralManager.h"
#include "integration/PeersFixture.h"
#include "net/AllCommands.h"

namespace {

// Starts a real central manager and schedd for cluster m, with member a configured beside it, then
// sends the schedd one REMOTE_CM_CONTACT per case. The manager has to be up first, since the
// expected answer carries its stream port. An accepted contact gets cluster name, host and port
// back; a refused one gets a closed connection and a log line.
class ScheddContactTest : public PeersTest {};

TEST_F(ScheddContactTest, TheInboundScheddAnswersOnlyAnotherMembersDaemonWithItsCentralManager) {
    cluster_.set("MULTICLUSTER", "true")
        .admin(
            "m: type = cluster\n   local = true\n"
            "a: type = cluster\n   allow_scale_across_jobs = true\n   inbound_hosts = a1\n"
            "   address = 127.0.0.1\n");
    ASSERT_NO_FATAL_FAILURE(startCentralManager());
    schedd_ = cluster_.schedd();
    schedd_->start();
    const int port = schedd_->boundPort("Oxbar_schedd");
    ASSERT_GT(port, 0);

    struct Case {
        const char* name;
        std::string host;
        bool answered;
    };
    const Case cases[] = {
        {"a daemon on member a's inbound host", "a1", true},
        {"a machine of this cluster is no other member", host_name(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderClient contact(port, REMOTE_CM_CONTACT, c.host);
        ASSERT_TRUE(contact.ok());
        // Both cases name cluster "a" and send the same fields, so the host given to OrderClient
        // is the one thing that can decide the outcome.
        string requesting("a"), text;
        int flags = 0, value = -1;
        OxStream& s = contact.stream();
        ASSERT_TRUE(s.route(requesting) && s.route(flags) && s.route(text) && s.route(value));
        ASSERT_TRUE(contact.endRecord());
        if (!c.answered) {
            // A refusal carries no reply record, so there is nothing to decode and the case ends
            // here.
            EXPECT_TRUE(contact.closedByPeer());
            continue;
        }
        s.decode();
        string cluster, cmHost;
        int cmPort = 0;
        ASSERT_TRUE(s.route(cluster) && s.route(cmHost) && s.route(cmPort));
        EXPECT_EQ(std::string(cluster.c_str()), "m");
        EXPECT_EQ(std::string(cmHost.c_str()), host_name());
        EXPECT_EQ(cmPort, stream_port_);
    }
    EXPECT_TRUE(schedd_->waitFor("RemoteCMContact refused: " + host_name() +
                                 " is no daemon of another member cluster."));
}

}  // namespace
