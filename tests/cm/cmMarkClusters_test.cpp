// The MAIN marking its members down and up: which arrival entries of its scale-across steps change, which
// schedds are told to send steps again, and that a repeated mark does nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/MemberClusters.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "job/StepVars.h"
#include "net/NetMachineQueue.h"

namespace {

using namespace ScaleAcross;

class MarkClustersTest : public MemberClustersFixture {
  protected:
    void SetUp() override {
        MemberClustersFixture::SetUp();
        capture_.printer().set_debug_flags(kLogFlags | D_SCALE_ACROSS);
    }

    // A scale-across step in state whose arrival entries are given.
    cmStep* step(const char* id, int state, int aState, int bState) {
        ConfigReadLock config;
        cmStep* s = filer_->make(id, schedd_);
        s->stepVars()->flags_ |= StepVars::kScaleAcross;
        s->initializeScaleAcrossStepData();
        filer_->file(s);
        s->state_ = state;
        ScaleAcrossStepData* d = s->scaleAcrossData();
        d->lock().p();
        if (aState != NOT_FOUND) d->_arrival_states.state(a_, ArrivalState(aState));
        if (bState != NOT_FOUND) d->_arrival_states.state(b_, ArrivalState(bState));
        d->lock().v();
        return s;
    }
    static int arrival(cmStep* s, OxMCluster* c) {
        ScaleAcrossStepData* d = s->scaleAcrossData();
        d->lock().p();
        const int state = d->_arrival_states.stateOf(c);
        d->lock().v();
        return state;
    }
    void markDown(OxMCluster* c) {
        ConfigReadLock config;
        daemon_->markClusterDown(c);
    }
    void markUp(OxMCluster* c) {
        ConfigReadLock config;
        daemon_->markClusterUp(c);
    }
};

TEST_F(MarkClustersTest, AMemberGoingDownTimesItsStepsOutAndHasTheOthersSentAgain) {
    ASSERT_TRUE(a_ && b_);
    a_->set_cluster_up(true);
    struct Case {
        const char* id;
        int state;
        int a, b;  // arrival entries before
        int aAfter, bAfter;
    };
    const Case cases[] = {
        // A Pending step whose other member had answered goes back to SENT there.
        {"m.1.0", Step::PENDING, RECEIVED, RECEIVED, TIMEOUT, SENT},
        {"m.2.0", Step::IDLE, SENT, RECEIVED, TIMEOUT, RECEIVED},
        // Not sent to the member, or no entry for it: left alone.
        {"m.3.0", Step::PENDING, NOT_SENT, RECEIVED, NOT_SENT, RECEIVED},
        {"m.4.0", Step::PENDING, NOT_FOUND, RECEIVED, NOT_FOUND, RECEIVED},
        // Running: its own entry stays, the others are not sent again.
        {"m.5.0", Step::RUNNING, RECEIVED, RECEIVED, RECEIVED, RECEIVED},
        {"m.6.0", Step::PENDING, SENT, RECEIVED, TIMEOUT, SENT},
    };
    for (const Case& c : cases) steps_.push_back(step(c.id, c.state, c.a, c.b));
    const size_t before = queue_->count();
    markDown(a_);
    const std::vector<cmStep*>& steps = steps_;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(cases[i].aAfter, arrival(steps[i], a_));
        EXPECT_EQ(cases[i].bAfter, arrival(steps[i], b_));
    }
    // One ClusterDown order to the schedd, naming both steps to send again.
    ASSERT_EQ(before + 1, queue_->count());
    auto* order = dynamic_cast<ClusterDownOutboundTx*>(queue_->at(before));
    ASSERT_NE(nullptr, order);
    EXPECT_STREQ("a", order->cluster().c_str());
    ASSERT_EQ(2, order->steps().size());
    EXPECT_STREQ("m.1.0", order->steps()[0].c_str());
    EXPECT_STREQ("m.6.0", order->steps()[1].c_str());
    EXPECT_FALSE(a_->flagIsSet(OxMCluster::kUp));

    // Again: already down, nothing more.
    markDown(a_);
    EXPECT_TRUE(logged("Cluster a is already down. No action taken."));
    EXPECT_EQ(before + 1, queue_->count());
}

TEST_F(MarkClustersTest, AMemberComingUpIsSentItsIdleStepsAgain) {
    ASSERT_TRUE(a_ && b_);
    // Without contact: an Idle step's entry becomes NOT_SENT, for a later distribution.
    cmStep* idle = step("m.1.0", Step::IDLE, TIMEOUT, NOT_FOUND);
    cmStep* pending = step("m.2.0", Step::PENDING, TIMEOUT, NOT_FOUND);
    cmStep* unknown = step("m.3.0", Step::IDLE, NOT_FOUND, NOT_FOUND);
    steps_ = {idle, pending, unknown};
    const size_t before = queue_->count();
    markUp(a_);
    EXPECT_TRUE(a_->flagIsSet(OxMCluster::kUp));
    EXPECT_EQ(NOT_SENT, arrival(idle, a_));
    EXPECT_EQ(TIMEOUT, arrival(pending, a_));
    EXPECT_EQ(NOT_SENT, arrival(unknown, a_));
    EXPECT_EQ(before, queue_->count());

    // With contact: SENT, RECEIVED and TIMEOUT entries of Idle steps become SENT and their timer restarts.
    a_->set_cluster_up(false);
    a_->setContact("a1", 9614);
    ScaleAcrossStepData* d = idle->scaleAcrossData();
    d->lock().p();
    d->_arrival_states.state(a_, TIMEOUT);
    d->lock().v();
    markUp(a_);
    EXPECT_EQ(SENT, arrival(idle, a_));
    EXPECT_EQ(TIMEOUT, arrival(pending, a_));
    EXPECT_EQ(NOT_SENT, arrival(unknown, a_));
    EXPECT_TRUE(logged("SA: Timer started for m.1.0. Will timeout in 5 seconds"));

    markUp(a_);
    EXPECT_TRUE(logged("Cluster a is already up. No action taken."));
}

// Marking a member up asks for contact with it, an order that waits on the member's queue to be tried
// again while its inbound schedd does not answer. The daemon that goes ends that queue: were its thread to
// go on, the order given up at last would mark the member down through whatever daemon the process has then.
TEST_F(MarkClustersTest, ADaemonThatGoesEndsTheQueuesToItsMembers) {
    ASSERT_TRUE(a_);
    markUp(a_);
    auto* contact = dynamic_cast<ThreadedMachineQueue*>(a_->contactQueue());
    ASSERT_NE(contact, nullptr);
    ASSERT_TRUE(contact->waitForRetryWaits(1, 30000));
    EXPECT_EQ(1, contact->pending());
    {
        ConfigReadLock config;
        filer_.reset();
    }
    daemon_.reset();
    EXPECT_EQ(0, contact->pending());
    clock_.advance(10 * 60 * 1000);
    EXPECT_EQ(1, contact->failures());
    EXPECT_FALSE(logged("given up"));
}

}  // namespace
