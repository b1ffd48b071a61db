// The start of a step whose machines are chosen: its state, dispatch time, job key and end times, the
// wall-clock queues it joins, and the start order its schedd receives (a loopback listener plays it).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/StepFiling.h"
#include "cm/orders/StepOrders.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "net/NetMachineQueue.h"

namespace {

constexpr int kWait = 10000;  // real-time bound on waits (never reached when it works)
constexpr int kNow = static_cast<int>(FakeClock::kDefaultStartMs / 1000);

// What the listener read of one JobStart record.
struct StartRecord {
    std::string id;
    std::string step_id;
    std::string job_key_text;
    int64_t dispatch = -1;
    int state = -1;
    std::vector<std::string> machines;
    bool ends = false;
};

StartRecord read_start(OxStream& s) {
    StartRecord r;
    string id;
    if (!s.route(id)) return r;
    r.id = id.c_str();
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return r;
    if (auto* step = dynamic_cast<Step*>(e)) {
        r.step_id = step->id().c_str();
        r.job_key_text = step->job_key_text_.c_str();
        r.dispatch = step->dispatch_time_;
        r.state = step->state();
        Step::machine_cursor_t cur = nullptr;
        for (AttributedAssociation* a = step->machines().list().next(cur); a;
             a = step->machines().list().next(cur))
            r.machines.push_back(static_cast<OxMachine*>(a->object())->name().c_str());
    }
    Element::discard(e);
    int more = 0;
    r.ends = !s.route(more);
    return r;
}

class StartStepTest : public CmFixture {
  protected:
    void SetUp() override {
        const char* sock = std::getenv("OX_TEST_MUNGE_SOCKET");
        if (!sock || !*sock) GTEST_SKIP() << "no test munged";
        munge_ = sock;
        config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
        if (!policy_.empty()) config_.set("SCHEDULER_TYPE", policy_.c_str());
        startDaemon();
        capture_.printer().set_debug_flags(kLogFlags | D_QUEUES);
        name_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".test";
        m_ = static_cast<cmMachine*>(Machine::get_machine(name_.c_str()));
        m_->lock().p();
        m_->setStatus(cmMachine::kScheddUp, true);
        m_->lock().v();
        filer_ = std::make_unique<StepFiler>(*daemon_);
    }
    void TearDown() override {
        if (!m_) return;
        for (cmStep* s : started_) {
            daemon_->queues().WallClockHardQueue.dequeue(s);
            daemon_->queues().WallClockSoftQueue.dequeue(s);
        }
        m_->setQueue(kScheddQueue, nullptr);
        {
            ConfigReadLock config;
            filer_.reset();
        }
        m_->rel_ref("test");
    }

    // A queued idle step of the schedd's machine with limits, given that machine the way the
    // hold-and-defer pass gives it one: in its node and its run-machine array, not yet in its list.
    cmStep* idleOnMachine(const char* id, int64_t hard, int64_t soft, int varFlags = 0) {
        ConfigReadLock config;
        cmStep* s = filer_->make(id, m_);
        s->lock().set_rank_exempt(true);
        s->stepVars()->wallClockLimit().hard_ = hard;
        s->stepVars()->wallClockLimit().soft_ = soft;
        s->stepVars()->flags_ |= varFlags;
        filer_->file(s);
        // The pass charges the class's record on the machine and its steps, which the step's end gives back.
        m_->lock().p();
        daemon_->queues().classpath.lock().p();
        m_->get_runclass(s->classRec())->count.increaseReal(1);
        daemon_->queues().classpath.lock().v();
        m_->steps_running.increaseReal(1);
        m_->lock().v();
        daemon_->lockQueues("test");
        s->lock().p();
        auto* node = new Node();
        AttributedListBase::cursor_t cur = nullptr;
        node->machines().AttributedListBase::insert_last(m_, cur);
        s->nodes().insert_last(node);
        s->setFirstMachine(m_);
        s->runMachines().push_back(m_);
        s->setRunMachineCount(1);
        s->lock().v();
        daemon_->unlockQueues("test");
        return s;
    }
    void start(cmStep* s) {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        daemon_->start_step(s);
        daemon_->unlockQueues("test");
        started_.push_back(s);
    }
    // The schedd queue keeps its orders instead of sending them.
    RecordingQueue& recording() {
        auto* q = new RecordingQueue(m_);
        m_->setQueue(kScheddQueue, q);
        return *q;
    }
    StreamMachineQueue& queueTo(PeerListener& peer) {
        auto* q = new StreamMachineQueue("schedd queue", m_, "127.0.0.1", peer.port());
        q->setSenderName("cm.test");
        q->setMungeSocket(munge_.c_str());
        q->setTimeouts(kWait, kWait);
        m_->setQueue(kScheddQueue, q);
        return *q;
    }
    bool pendingOnMachine(cmStep* s) {
        m_->lock().pr();
        const bool on = m_->isPendingStep(s);
        m_->lock().v();
        return on;
    }
    bool assignedToMachine(cmStep* s) {
        m_->lock().pr();
        const bool on = m_->isAssignedStep(s);
        m_->lock().v();
        return on;
    }

    std::string policy_;
    std::string munge_;
    std::string name_;
    cmMachine* m_ = nullptr;
    std::unique_ptr<StepFiler> filer_;
    std::vector<cmStep*> started_;
};

// The whole road: an idle step becomes Pending with its times, joins both wall-clock queues and its
// machine's pending queue, and its schedd receives JobStart (3) with the step, its machine list and its
// job key; the acknowledgement 1 makes it Starting.
TEST_F(StartStepTest, AnIdleStepWithItsMachineBecomesPendingAndItsScheddGetsTheJobStart) {
    StartRecord got;
    PeerListener peer([&](int, int code, OxStream& s) {
        if (code != 3) return;  // the eligibility time of the filing
        got = read_start(s);
        s.skiprecord();
        s.encode();
        int ack = 1;
        s.route(ack);
        s.endofrecord(TRUE);
    });
    StreamMachineQueue& q = queueTo(peer);
    cmStep* s = idleOnMachine("a.1.0", 600, 300);
    ASSERT_EQ(s->state(), Step::IDLE);
    start(s);

    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    ASSERT_TRUE(wait_for([&] {
        const std::vector<int> codes = peer.codes();
        return std::find(codes.begin(), codes.end(), 3) != codes.end() &&
               peer.connections() == int(codes.size());
    }));
    EXPECT_EQ(got.id, "a.1.0");
    EXPECT_EQ(got.step_id, "a.1.0");
    EXPECT_EQ(got.dispatch, kNow);
    EXPECT_EQ(got.state, Step::PENDING);
    EXPECT_EQ(got.machines, std::vector<std::string>{name_});
    EXPECT_TRUE(got.ends);

    s->lock().pr();
    EXPECT_EQ(s->state(), Step::STARTING);
    EXPECT_EQ(s->dispatch_time_, kNow);
    EXPECT_NE(s->job_key_, Step::kNoJobKey);
    EXPECT_EQ(got.job_key_text, std::to_string(s->job_key_));
    EXPECT_EQ(s->expectedEndTime(), kNow + 600);
    EXPECT_EQ(s->hardLimitEndTime(), kNow + 600);
    EXPECT_EQ(s->softLimitEndTime(), kNow + 300);
    EXPECT_EQ(s->softLimitPassed(), 0);
    EXPECT_EQ(s->start_count_, 1);
    EXPECT_EQ(s->non_backfill_start_, 1);
    EXPECT_EQ(s->machines().count(), 1);
    s->lock().v();
    EXPECT_TRUE(pendingOnMachine(s));
    EXPECT_TRUE(assignedToMachine(s));  // the machine knows the step as one of its own
    EXPECT_TRUE(daemon_->queues().WallClockHardQueue.is_queued(s));
    EXPECT_TRUE(daemon_->queues().WallClockSoftQueue.is_queued(s));

    EXPECT_EQ(countLogged("OX: Step a.1.0: state change "), 2);  // Pending, then Starting
    EXPECT_TRUE(logged("OX: Step a.1.0: state change IDLE(old)->IDLE(cur)->PENDING(new)"));
    EXPECT_TRUE(logged("step a.1.0 dispatch time is " + std::to_string(kNow)));
    EXPECT_TRUE(logged("Step a.1.0 hard limit is 600"));
    EXPECT_TRUE(logged("step a.1.0 end time is " + std::to_string(kNow + 600)));
    EXPECT_TRUE(logged("step a.1.0 soft limit end time is " + std::to_string(kNow + 300)));
    EXPECT_TRUE(logged("Scheduler::manage_wallclockqueue::added Step a.1.0 with end_time of " +
                       std::to_string(kNow + 600) + " to wallclockhardqueue"));
    EXPECT_TRUE(logged("Scheduler::manage_wallclockqueue::Step a.1.0 with end_time of " +
                       std::to_string(kNow + 300) + " to wallclocksoftqueue"));
    EXPECT_TRUE(logged("Starting step a.1.0"));
    EXPECT_TRUE(logged("Queues before starting step"));
    EXPECT_TRUE(logged("Queues after starting step"));
}

// A start its schedd refuses gives the step up: Idle again, and off the wall-clock queues it joined.
TEST_F(StartStepTest, ARefusedStartTakesTheStepOffTheWallClockQueues) {
    PeerListener peer([&](int, int code, OxStream& s) {
        if (code != 3) return;
        read_start(s);
        s.skiprecord();
        s.encode();
        int ack = -1;
        s.route(ack);
        s.endofrecord(TRUE);
    });
    StreamMachineQueue& q = queueTo(peer);
    cmStep* s = idleOnMachine("r.1.0", 600, 300);
    start(s);
    EXPECT_TRUE(daemon_->queues().WallClockHardQueue.is_queued(s));
    ASSERT_TRUE(wait_for([&] {
        const std::vector<int> codes = peer.codes();
        return std::count(codes.begin(), codes.end(), 3) == 1 && q.pending() == 0 &&
               peer.connections() == int(codes.size());
    }));
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    ASSERT_TRUE(wait_for([&] {
        s->lock().pr();
        const int st = s->state();
        s->lock().v();
        return st == Step::IDLE;
    }));
    EXPECT_FALSE(daemon_->queues().WallClockHardQueue.is_queued(s));
    EXPECT_FALSE(daemon_->queues().WallClockSoftQueue.is_queued(s));
    EXPECT_FALSE(pendingOnMachine(s));
}

// The end times by limit: none without a limit (and no wall-clock queue), and a sum that would pass the
// 32-bit end of time ends there instead of wrapping to a negative time.
TEST_F(StartStepTest, EndTimesFollowTheLimitsAndStopAtTheEndOfTime) {
    struct Case {
        const char* id;
        int64_t hard, soft;
        int end, softEnd;  // 0: not set
        bool hardQueued, softQueued;
    };
    const int cap = INT_MAX;
    const Case cases[] = {
        {"n.1.0", -1, -1, 0, 0, false, false},
        {"n.2.0", -1, 300, 0, kNow + 300, false, true},
        {"n.3.0", 60, -1, kNow + 60, 0, true, false},
        {"n.4.0", INT_MAX - 10, INT_MAX - 10, cap, cap, true, true},
        {"n.5.0", int64_t(1) << 40, int64_t(1) << 40, cap, cap, true, true},  // narrowed to 32 bits first
        {"n.6.0", cap - kNow, cap - kNow - 1, cap, cap - 1, true, true},      // exactly at and before the end
    };
    RecordingQueue& q = recording();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        cmStep* s = idleOnMachine(c.id, c.hard, c.soft);
        start(s);
        s->lock().pr();
        EXPECT_EQ(s->state(), Step::PENDING);
        EXPECT_EQ(s->expectedEndTime(), c.end);
        EXPECT_EQ(s->hardLimitEndTime(), c.end);
        EXPECT_EQ(s->softLimitEndTime(), c.softEnd);
        s->lock().v();
        EXPECT_EQ(daemon_->queues().WallClockHardQueue.is_queued(s), c.hardQueued);
        EXPECT_EQ(daemon_->queues().WallClockSoftQueue.is_queued(s), c.softQueued);
        ASSERT_FALSE(q.codes().empty());
        EXPECT_EQ(q.codes().back(), 3);
    }
}

// A step that is Pending already gets no second state change, but a new dispatch time, job key, end times
// and start count.
TEST_F(StartStepTest, APendingStepStartedAgainKeepsItsStateChangeAndIsDispatchedAgain) {
    RecordingQueue& q = recording();
    cmStep* s = idleOnMachine("p.1.0", 100, -1);
    start(s);
    s->lock().pr();
    const int64_t changed = s->stateChangeTime();
    s->lock().v();
    clock_.advance(5000);
    start(s);
    s->lock().pr();
    EXPECT_EQ(s->state(), Step::PENDING);
    EXPECT_EQ(s->stateChangeTime(), changed);
    EXPECT_EQ(s->dispatch_time_, kNow + 5);
    EXPECT_EQ(s->expectedEndTime(), kNow + 105);
    EXPECT_EQ(s->start_count_, 2);
    EXPECT_NE(s->job_key_, Step::kNoJobKey);
    s->lock().v();
    EXPECT_TRUE(pendingOnMachine(s));
    EXPECT_EQ(countLogged("OX: Step p.1.0: state change "), 1);
    int starts = 0;
    for (int code : q.codes()) starts += code == 3;
    EXPECT_EQ(starts, 2);
}

// A scale-across step on a cluster without a multicluster record: its dispatch time is not set here, and
// the order is the scale-across start of a cluster that is not the main one (109).
TEST_F(StartStepTest, AScaleAcrossStepOffTheMainClusterIsNotDispatchedHere) {
    RecordingQueue& q = recording();
    cmStep* s = idleOnMachine("sa.1.0", -1, -1, StepVars::kScaleAcross);
    start(s);
    s->lock().pr();
    EXPECT_EQ(s->state(), Step::PENDING);
    EXPECT_EQ(s->dispatch_time_, 0);
    EXPECT_EQ(s->start_count_, 1);
    s->lock().v();
    ASSERT_FALSE(q.codes().empty());
    EXPECT_EQ(q.codes().back(), 109);
}

class StartStepBackfillTest : public StartStepTest {
  protected:
    StartStepBackfillTest() { policy_ = "BACKFILL"; }
};

// Under the backfill policy the non-backfill mark stays as it was; the start is counted all the same.
TEST_F(StartStepBackfillTest, TheNonBackfillMarkStaysUnderTheBackfillPolicy) {
    recording();
    cmStep* s = idleOnMachine("bf.1.0", -1, -1);
    start(s);
    s->lock().pr();
    EXPECT_EQ(s->state(), Step::PENDING);
    EXPECT_EQ(s->non_backfill_start_, 0);
    EXPECT_EQ(s->start_count_, 1);
    s->lock().v();
}

}  // namespace
