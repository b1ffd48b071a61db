// Reconfiguration and SIGHUP: rereading the configuration, the reconfigure flag and the requests they make.
#include <thread>

#include "cm/CmFixture.h"
#include "thread/Semaphore.h"

namespace {

// Counts reconfigurations; on the first one a SIGHUP arrives from another thread, as the signal thread
// would deliver it while the reconfiguration holds the configuration lock.
class CountingCm : public cm {
public:
    void reconfig() override {
        ++runs;
        std::thread signal;
        if (runs == 1 && signal_during_first) signal = std::thread([this] { handleSighup(); });
        cm::reconfig();
        if (signal.joinable()) signal.join();
    }
    int runs = 0;
    bool signal_during_first = false;
};

using ReconfigTest = CmFixtureOf<CountingCm>;

TEST_F(ReconfigTest, RereadsAChangedSetting) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
    startDaemon();
    EXPECT_EQ(daemon_->maxCycleDelay(), 60);
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "30").set("NEGOTIATOR_REJECT_DEFER", "11");
    config_.write();
    daemon_->reconfig();
    EXPECT_EQ(daemon_->maxCycleDelay(), 30);
    EXPECT_EQ(daemon_->queues().RejectQueue.delay(), 11);
    EXPECT_TRUE(logged("Re reading config file\n"));
    EXPECT_TRUE(logged("Max_CM_cycle_delay = 30\n"));
    // The banner belongs to the start only.
    EXPECT_EQ(countLogged("OXBAR_NEGOTIATOR STARTING UP"), 1);
}

TEST_F(ReconfigTest, UnreadableConfigurationKeepsTheRunningOne) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
    startDaemon();
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "not-a-number");
    config_.write();
    daemon_->reconfig();
    EXPECT_EQ(daemon_->maxCycleDelay(), 60);
    EXPECT_TRUE(logged("cm::reconfig: the configuration could not be read, the running one stays in force"));
}

TEST_F(ReconfigTest, SighupWithCyclesLeavesTheReconfigurationPending) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
    startDaemon();
    daemon_->handleSighup();
    EXPECT_EQ(daemon_->runs, 0);
    EXPECT_TRUE(daemon_->needsReconfig());
    EXPECT_TRUE(daemon_->negotiationEvent().posted());
    EXPECT_TRUE(logged("cm::handleSighup() requests NEGOTIATOR CYCLE\n"));
    // A second SIGHUP before the negotiator looks gives still one reconfiguration.
    daemon_->handleSighup();
    EXPECT_TRUE(daemon_->performPendingReconfig());
    EXPECT_FALSE(daemon_->performPendingReconfig());
    EXPECT_EQ(daemon_->runs, 1);
    EXPECT_TRUE(logged("Reconfig is pending, perform the reconfig in the dispatch thread.\n"));
}

TEST_F(ReconfigTest, SighupDuringAReconfigurationCausesOneMore) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
    startDaemon();
    daemon_->signal_during_first = true;
    daemon_->setReconfigFlag(true);
    EXPECT_TRUE(daemon_->performPendingReconfig());
    EXPECT_TRUE(daemon_->needsReconfig());
    EXPECT_TRUE(daemon_->performPendingReconfig());
    EXPECT_FALSE(daemon_->performPendingReconfig());
    EXPECT_EQ(daemon_->runs, 2);
}

TEST_F(ReconfigTest, SighupWithoutCyclesReconfiguresAtOnce) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "0");
    startDaemon();
    daemon_->handleSighup();
    EXPECT_EQ(daemon_->runs, 1);
    EXPECT_FALSE(daemon_->needsReconfig());
    EXPECT_FALSE(daemon_->negotiationEvent().posted());
    // When the new configuration turns timed cycles on, a cycle is requested after the reconfiguration.
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "5");
    config_.write();
    daemon_->handleSighup();
    EXPECT_EQ(daemon_->runs, 2);
    EXPECT_EQ(daemon_->maxCycleDelay(), 5);
    EXPECT_TRUE(daemon_->negotiationEvent().posted());
    EXPECT_FALSE(daemon_->needsReconfig());
}

TEST_F(ReconfigTest, NegotiatorThreadGivesUpItsConfigurationHold) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
    startDaemon();
    // The negotiator thread holds the configuration lock for read; the reconfiguration needs it for write.
    daemon_->configLock().pr();
    daemon_->setReconfigFlag(true);
    EXPECT_TRUE(daemon_->performPendingReconfig());
    EXPECT_EQ(daemon_->configLock().held_here(), 1);
    daemon_->configLock().v();
    EXPECT_EQ(daemon_->runs, 1);
}

}  // namespace
