// Whole backfill cycles with Torusline steps over the simulated bridge (a 2x2x2 machine of 512-c-node
// BPs), on the fake clock: steps started in one cycle get partitions apart, and a step behind a running
// one plans its start where that one ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cm/ScheddTestUtil.h"
#include "cm/ServedMachines.h"
#include "cm/backfill/Hard.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/torusline/Partition.h"
#include "config/OxConfig.h"
#include "job/Credential.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"

namespace {

class TlCycleTest : public ServedMachinesFixture {
  public:
    void SetUp() override {
        std::string lib = dir_.file("libtlbridge_sim.so");
        std::filesystem::copy_file(OX_TLSIM_LIBRARY, lib);
        ::chmod(lib.c_str(), 0755);
        dir_.write("model", "machine name=tl1 size=2x2x2 bp=8x8x8 io=2\n");
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", "5");
        config_.set("TORUSLINE", "true");
        config_.set("TL_BRIDGE_LIBRARY", lib);
        config_.set("TL_BRIDGE_MODEL", dir_.file("model"));
        startServed(2);
        schedd_->setQueue(kScheddQueue, new RecordingQueue(schedd_));
    }
    void TearDown() override {
        {
            ConfigReadLock config;
            // The test's jobs are no arrival's: the filer's retirement must not complete them.
            for (cmStep* s : steps_) s->setCmjob(nullptr);
            filer_.reset();
        }
        stopServed([](cmMachine* m) { m->setMachineGroup(nullptr); });
        for (cmJob* j : jobs_) j->rel_ref("test");
    }
    void cycle() {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }
    // An idle Torusline step of size c-nodes (MESH), running limit seconds; its job's owner is alice, whom
    // the start road adds to the partition it boots.
    cmStep* idle(const std::string& id, int size, int limit = 600) {
        ConfigReadLock config;
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        auto* job = new cmJob;
        job->get_ref("test");
        job->setId((prefix_ + id).c_str(), 1);
        job->credential()->owner_ = "alice";
        job->stepList().addStep(s);
        s->setCmjob(job);
        jobs_.push_back(job);
        steps_.push_back(s);
        // First come, first served.
        s->sysprio_ = s->last_sysprio_ = -static_cast<int>(steps_.size());
        s->job_type_ = Step::kJobTorusline;
        s->stepVars()->tl_size_ = size;
        s->stepVars()->tl_connection_ = TL_MESH;
        s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = limit;
        StepFiler::addNode(s);
        return filer_->file(s);
    }

    std::vector<cmJob*> jobs_;
    std::vector<cmStep*> steps_;
};

// Each start books its partition at once: the next step of the same cycle is placed on other BPs, so its
// boot cannot meet the first one's partition.
TEST_F(TlCycleTest, StepsStartedInOneCycleGetPartitionsApart) {
    std::vector<cmStep*> steps;
    for (int i = 0; i < 3; ++i) steps.push_back(idle("bp" + std::to_string(i), 512));
    cycle();
    std::set<std::string> bps;
    for (cmStep* s : steps) {
        ASSERT_EQ(s->state(), Step::PENDING) << s->id().c_str() << capture_.sink().all();
        ASSERT_NE(s->tlPartition(), nullptr);
        ASSERT_EQ(s->tlPartition()->bps.size(), 1u);
        bps.insert(s->tlPartition()->bps[0]->name_.c_str());
    }
    EXPECT_EQ(bps.size(), 3u);
    EXPECT_FALSE(logged("TL: ERROR booting partition")) << capture_.sink().all();
}

// A whole-machine step starts; the step behind it is refused now and, as a top dog, plans its start where
// the first one ends (its partition is given back there, however often the plan moves it).
TEST_F(TlCycleTest, AStepBehindAWholeMachineStepPlansItsStartWhereThatOneEnds) {
    cmStep* whole = idle("whole", 4096, 1000);
    cmStep* next = idle("next", 512);
    cycle();
    ASSERT_EQ(whole->state(), Step::PENDING) << capture_.sink().all();
    EXPECT_EQ(next->state(), Step::IDLE);
    EXPECT_FALSE(logged("NO SOLUTION :-(")) << capture_.sink().all();
    // Where the first step's limit ends it.
    const std::string planned = "BF PR: TopDog = " + std::string(next->id().c_str()) +
                                ", now = " + std::to_string(clock_.now()) + ", future = " +
                                std::to_string(whole->expectedEndTime(clock_.now()));
    EXPECT_TRUE(logged(planned)) << capture_.sink().all();
}

}  // namespace
