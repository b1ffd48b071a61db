// A central-manager object configured from a private folder, with the fake clock and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cm/CmTestConfig.h"
#include "cm/cm.h"
#include "config/OxConfig.h"
#include "log/LogTestUtil.h"
#include "thread/Clock.h"

// Builds the daemon through its start-up hooks up to config (no threads are started).
template <class Daemon = cm>
class CmFixtureOf : public ::testing::Test {
protected:
    static constexpr uint64_t kLogFlags = 0x1 | 0x20000 | 0x100000 | (1ULL << 41);

    // The log flags of the capture; a reconfiguration sets the printer's flags from CM_DEBUG again.
    CmFixtureOf() : capture_(kLogFlags), config_(dir_) { config_.set("CM_DEBUG", "0x100000 0x20000 handlers"); }

    // Writes the configuration and runs allocateConfig, initialize, readConfiguration and config.
    void startDaemon() {
        config_.write();
        daemon_ = std::make_unique<Daemon>();
        std::string d = dir_.path();
        char prog[] = "Oxbar_negotiator";
        char opt[] = "-C";
        char* argv[] = {prog, opt, d.data(), nullptr};
        daemon_->allocateConfig();
        daemon_->initialize(3, argv);
        string err;
        ASSERT_EQ(daemon_->readConfiguration(&err), 0) << err.c_str();
        daemon_->config();
    }
    // Runs f as the negotiator thread files jobs: under the configuration lock (read), then "Update Queues".
    template <class F>
    void underQueues(F f) {
        SemaphoreConfig& config = OxConfig::config_lock();
        config.pr();
        daemon_->lockQueues("CmFixture");
        f();
        daemon_->unlockQueues("CmFixture");
        config.v();
    }
    bool logged(const std::string& text) { return capture_.sink().all().find(text) != std::string::npos; }
    int countLogged(const std::string& text) { return static_cast<int>(lines_with(capture_.sink(), text).size()); }

    FakeClock clock_;
    ScopedCapture capture_;
    CmTestDir dir_;
    CmTestConfig config_;
    std::unique_ptr<Daemon> daemon_;
};

using CmFixture = CmFixtureOf<>;
