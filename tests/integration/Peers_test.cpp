// The peers with the real central manager: one schedd and two startds (this host and a second machine
// name) report to Oxbar_negotiator in a private folder, with a test munged.
#include <gtest/gtest.h>

#include "integration/PeersFixture.h"

namespace {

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
