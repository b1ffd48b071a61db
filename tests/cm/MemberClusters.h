// A MAIN central manager "m" with two scale-across members, "a" and "b", and an up schedd whose orders are
// recorded: the set-up of the tests of the MAIN's scale-across records.
#pragma once

#include <memory>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/StepFiling.h"

class MemberClustersFixture : public CmFixture {
  protected:
    void SetUp() override {
        config_.set("MULTICLUSTER", "true").set("SCALE_ACROSS_SCHEDULING_TIMEOUT", "5");
        config_.admin(
            "m: type = cluster\n   local = true\n   main_scale_across_cluster = true\n"
            "a: type = cluster\n   allow_scale_across_jobs = true\n   inbound_hosts = a1\n"
            "b: type = cluster\n   allow_scale_across_jobs = true\n   inbound_hosts = b1\n");
        startDaemon();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine("schedd1.test"));
        schedd_->lock().p();
        schedd_->setStatus(cmMachine::kScheddUp, true);
        schedd_->lock().v();
        queue_ = new RecordingQueue(schedd_);
        schedd_->setQueue(kScheddQueue, queue_);
        filer_ = std::make_unique<StepFiler>(*daemon_);
        ConfigReadLock config;
        a_ = OxConfig::this_cluster()->getRemoteCluster(string("a"), "test");
        b_ = OxConfig::this_cluster()->getRemoteCluster(string("b"), "test");
    }
    void TearDown() override {
        // Steps leave as idle ones: a pending step would hold machines.
        for (cmStep* s : steps_) s->state_ = Step::IDLE;
        schedd_->setQueue(kScheddQueue, nullptr);
        {
            ConfigReadLock config;
            filer_.reset();
        }
        if (a_) a_->rel_ref("test");
        if (b_) b_->rel_ref("test");
        schedd_->rel_ref("test");
    }

    cmMachine* schedd_ = nullptr;
    RecordingQueue* queue_ = nullptr;
    std::unique_ptr<StepFiler> filer_;
    std::vector<cmStep*> steps_;
    OxMCluster* a_ = nullptr;
    OxMCluster* b_ = nullptr;
};
