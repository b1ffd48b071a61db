// A central-manager object configured from a private folder, with the fake clock and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>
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
    // Ends every filed step and empties the step and job trees, so that the daemon's steps and jobs (which
    // hold each other) go, and the schedd's machine record, which outlives the test, lets go of its steps.
    void retireFiledSteps(cmMachine* schedd) {
        static constexpr const char* kTag = "CmFixture::retireFiledSteps";
        if (!daemon_) return;
        std::vector<cmStep*> steps;
        auto& steppath = daemon_->queues().global_steppath;
        steppath.lock().p();
        // Each kept by a reference of its own: ending one step can end its job, which lets go of the others.
        for (cmStep* s = steppath.first(); s; s = steppath.next()) {
            s->get_ref(kTag);
            steps.push_back(s);
        }
        steppath.lock().v();
        underQueues([&] {
            for (cmStep* s : steps) {
                s->lock().p();
                if (s->state() != Step::TERMINATED && s->classRec()) {
                    cmQueues::dequeue_step(s);
                    s->state(Step::TERMINATED);
                    cmQueues::enqueue_step(s);
                }
                s->lock().v();
            }
        });
        for (cmStep* s : steps) {
            // An ended step stays in the wall-clock queues until its limit passes; a queue that goes keeps
            // its references.
            daemon_->queues().WallClockHardQueue.dequeue(s);
            daemon_->queues().WallClockSoftQueue.dequeue(s);
            if (schedd) schedd->scheddSteps.dequeue(s);
            s->get_ref(kTag);
            steppath.dequeue(s);
            s->setCmjob(nullptr);
            s->rel_ref(kTag);
            s->rel_ref(kTag);
        }
        std::vector<cmJob*> jobs;
        auto& jobpath = daemon_->queues().jobpath;
        jobpath.lock().p();
        for (cmJob* j = jobpath.first(); j; j = jobpath.next()) jobs.push_back(j);
        jobpath.lock().v();
        for (cmJob* j : jobs) jobpath.dequeue(j);
        daemon_->queues().immediate_steps_list.clear();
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
