// The peers with the real central manager: one schedd and two startds (this host and a second machine
// name) report to Oxbar_negotiator in a private folder, with a test munged.
#include <gtest/gtest.h>

#include <iostream>

#include "integration/PeerCluster.h"

namespace {

class PeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set";
        cluster_.machineFolder(PeerCluster::kSecondMachine);
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (auto* d : {cm_.get(), schedd_.get(), startd_.get(), node2_.get()})
            if (d) std::cerr << "---- log ----\n" << d->log() << d->output() << "-------------\n";
    }
    // The central manager, then the peers once its listeners accept.
    void startAll() {
        cluster_.writeCentralManager();
        cm_ = cluster_.negotiator();
        cm_->start();
        const int collector = cm_->boundPort("Oxbar_negotiator_collector");
        const int stream = cm_->boundPort("Oxbar_negotiator");
        ASSERT_GT(collector, 0);
        ASSERT_GT(stream, 0);
        cluster_.setCentralManagerPorts(collector, stream);
        cluster_.writePeers();
        schedd_ = cluster_.schedd();
        startd_ = cluster_.startd();
        node2_ = cluster_.startdOf(PeerCluster::kSecondMachine);
        schedd_->start();
        startd_->start();
        node2_->start();
    }
    // The central manager's line for a connection it authenticated and served.
    static std::string arrived(const char* transaction, int code, const std::string& machine) {
        return std::string("Oxbar_negotiator: ") + transaction + " (" + std::to_string(code) + ") from " + machine +
               ", user " + CmTestConfig::user() + ".\n";
    }

    PeerCluster cluster_;
    std::unique_ptr<DaemonProcess> cm_, schedd_, startd_, node2_;
};

TEST_F(PeersTest, EveryReportArrivesAuthenticatedAndKeepsComing) {
    startAll();
    const std::string host = host_name();
    const std::string node2 = PeerCluster::kSecondMachine;
    EXPECT_TRUE(cm_->waitFor(arrived("ScheddReset", 22, host)));
    EXPECT_TRUE(cm_->waitFor(arrived("ScheddInfo", 19, host)));
    EXPECT_TRUE(cm_->waitFor(arrived("SendAllAdapters", 120, host)));
    EXPECT_TRUE(cm_->waitFor(arrived("StartdInfo", 20, host)));
    EXPECT_TRUE(cm_->waitFor(arrived("SendAllAdapters", 120, node2)));
    EXPECT_TRUE(cm_->waitFor(arrived("StartdInfo", 20, node2)));
    // Half the update interval (one second) apart, with nobody restarted.
    EXPECT_TRUE(cm_->waitFor(arrived("StartdInfo", 20, host), 3));
    EXPECT_TRUE(cm_->waitFor(arrived("StartdInfo", 20, node2), 3));
    EXPECT_TRUE(cm_->waitFor(arrived("ScheddInfo", 19, host), 3));
    EXPECT_EQ(cm_->count("refused"), 0);
    EXPECT_TRUE(schedd_->running());
    EXPECT_TRUE(startd_->running());
    EXPECT_TRUE(node2_->running());
}

TEST_F(PeersTest, ShutdownReportsAreSentAtExit) {
    startAll();
    const std::string host = host_name();
    ASSERT_TRUE(cm_->waitFor(arrived("StartdInfo", 20, PeerCluster::kSecondMachine)));
    ASSERT_TRUE(cm_->waitFor(arrived("ScheddInfo", 19, host)));
    node2_->signal(SIGTERM);
    EXPECT_EQ(node2_->waitExit(), 0);
    EXPECT_TRUE(cm_->waitFor(arrived("StartdShutdown", 27, PeerCluster::kSecondMachine)));
    schedd_->signal(SIGINT);
    EXPECT_EQ(schedd_->waitExit(), 0);
    EXPECT_TRUE(cm_->waitFor(arrived("ScheddShutdown", 24, host)));
    EXPECT_NE(node2_->log().find("Killed by SIGTERM"), std::string::npos);
}

}  // namespace
