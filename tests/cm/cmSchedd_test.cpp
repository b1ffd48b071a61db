// A machine's schedd state: the orders a reset queues, the steps a schedd that goes down moves, the steps
// a send-all does not report again, and the schedd reports.
#include <atomic>
#include <thread>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/NegotiatorCmd.h"
#include "cm/ScheddTestUtil.h"
#include "cm/StepFiling.h"
#include "job/Element.h"
#include "machine/OxMCluster.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"

namespace {

class ScheddTest : public CmFixture {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<cm>();
        // Registry records outlive a test: each test has a machine of its own.
        name_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".test";
        m_ = static_cast<cmMachine*>(Machine::get_machine(name_.c_str()));
        queue_ = new RecordingQueue(m_);
        m_->setQueue(kScheddQueue, queue_);
        filer_ = std::make_unique<StepFiler>(*daemon_);
    }
    void TearDown() override {
        filer_.reset();
        for (cmStep* s : steps_) {
            m_->scheddSteps.dequeue(s);
            s->rel_ref("test");
        }
        m_->setQueue(kScheddQueue, nullptr);
        m_->rel_ref("test");
    }
    // A step of the schedd in its tree only, in no queue of its state: for steps the tests never move
    // through the queues. queued marks it counted among its user's queued steps.
    cmStep* addStep(const char* id, int state, bool queued) {
        auto* s = new cmStep(id);
        s->get_ref("test");
        s->state(state);
        s->setMark(cmStep::kMarkQueued, queued);
        s->setScheddMachine(m_);
        m_->scheddSteps.enqueue(s, s);
        steps_.push_back(s);
        return s;
    }
    // Runs f holding "Update Queues" and the machine's lock, as the callers of reset and down do.
    template <class F>
    void underQueuesAndMachine(F f) {
        daemon_->lockQueues("test");
        m_->lock().p();
        f();
        m_->lock().v();
        daemon_->unlockQueues("test");
    }
    void reset(int code) {
        underQueuesAndMachine([&] { m_->schedd_reset(code); });
    }

    std::string name_;
    cmMachine* m_ = nullptr;
    RecordingQueue* queue_ = nullptr;
    std::vector<cmStep*> steps_;
    // Steps filed through the queues of their state.
    std::unique_ptr<StepFiler> filer_;
};

// Two resets in a row, the send-all of the first still active: the orders each queues, by the schedd's
// protocol version and the reset's code.
TEST_F(ScheddTest, ResetQueuesItsOrdersByCodeAndVersion) {
    struct Case {
        int code;
        int version;
        std::vector<int> first;
        std::vector<int> second;
    };
    const Case cases[] = {
        {22, 212, {131, 25, 118}, {131, 118}},
        {22, 133, {131, 25, 118}, {131, 118}},
        {22, 132, {25, 118, 131}, {131}},
        {22, 90, {25, 118, 131}, {131}},
        {22, 89, {25, 118}, {}},
        {180, 212, {181, 182}, {}},
        {180, 100, {181, 182}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " version " << c.version);
        m_->setLastKnownVersion(c.version);
        m_->lock().p();
        m_->setStatus(cmMachine::kScheddUp | cmMachine::kSendAllActive, false);
        m_->lock().v();
        queue_->clear();
        const int not_queued = countLogged("because one is already active");
        const int backlevel = countLogged("will not be sent to backlevel Schedd on " + name_);

        reset(c.code);
        EXPECT_EQ(queue_->codes(), c.first);
        EXPECT_TRUE(m_->hasStatus(cmMachine::kScheddUp | cmMachine::kSendAllActive));
        EXPECT_EQ(m_->get_schedd_state(), 0);
        queue_->clear();
        reset(c.code);
        EXPECT_EQ(queue_->codes(), c.second);
        EXPECT_EQ(countLogged("New Send All Command not queued for machine " + name_ + " because one is already active."),
                  not_queued + 1);
        EXPECT_EQ(countLogged("will not be sent to backlevel Schedd on " + name_),
                  backlevel + (c.version < 90 ? 2 : 0));
    }
    EXPECT_EQ(countLogged("Schedd on machine " + name_ + " is up"), 7);  // once per case: the second finds it up
}

TEST_F(ScheddTest, ResetMarksEveryStepForVerification) {
    cmStep* a = addStep("schedd.test.1.0", Step::IDLE, true);
    cmStep* b = addStep("schedd.test.2.0", Step::RUNNING, false);
    m_->setLastKnownVersion(212);
    reset(22);
    EXPECT_TRUE(a->marks() & cmStep::kMarkVerify);
    EXPECT_TRUE(b->marks() & cmStep::kMarkVerify);
}

TEST_F(ScheddTest, ScheddUpConnectsAndResetsOnlyAnAvailableSchedd) {
    m_->setLastKnownVersion(212);
    // A schedd that says it is not available is connected, never reset.
    m_->lock().p();
    m_->set_schedd_state(3);
    m_->lock().v();
    m_->schedd_up();
    EXPECT_TRUE(m_->hasStatus(cmMachine::kScheddConnected | cmMachine::kReported));
    EXPECT_FALSE(m_->hasStatus(cmMachine::kScheddUp));
    EXPECT_TRUE(queue_->codes().empty());

    // Already connected: only the reported mark.
    m_->lock().p();
    m_->set_schedd_state(0);
    m_->setStatus(cmMachine::kReported, false);
    m_->lock().v();
    m_->schedd_up();
    EXPECT_TRUE(m_->hasStatus(cmMachine::kReported));
    EXPECT_FALSE(m_->hasStatus(cmMachine::kScheddUp));
    EXPECT_TRUE(queue_->codes().empty());

    // Not connected and available: connected and reset.
    m_->lock().p();
    m_->set_connected(0);
    m_->lock().v();
    m_->schedd_up();
    EXPECT_TRUE(m_->hasStatus(cmMachine::kScheddConnected | cmMachine::kScheddUp));
    EXPECT_EQ(queue_->codes(), (std::vector<int>{131, 25, 118}));
}

TEST_F(ScheddTest, DownMovesOnlyQueuedStepsThatAreNotUnderWay) {
    // A queued idle step is moved and waits Not Queued until its schedd is back; held and deferred steps
    // are counted as queued no more, and steps under way keep their machines.
    struct Case {
        int state;
        bool queued;
        bool moved;
        int after;
    };
    const Case cases[] = {
        {Step::IDLE, true, true, Step::NOTQUEUED}, {Step::HOLD, false, false, Step::HOLD},
        {Step::DEFERRED, false, false, Step::DEFERRED}, {Step::IDLE, false, false, Step::IDLE},
        {Step::PENDING, true, false, Step::PENDING}, {Step::STARTING, true, false, Step::STARTING},
        {Step::RUNNING, true, false, Step::RUNNING}, {Step::VACATE_PENDING, true, false, Step::VACATE_PENDING},
    };
    std::vector<cmStep*> made;
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "schedd.test." + std::to_string(++n) + ".0";
        if (c.state == Step::IDLE && c.queued)
            made.push_back(filer_->fileIdle(id.c_str(), m_));
        else if (c.state == Step::HOLD)
            made.push_back(filer_->fileHeld(id.c_str(), m_));
        else if (c.state == Step::DEFERRED)
            made.push_back(filer_->fileDeferred(id.c_str(), m_));
        else
            made.push_back(addStep(id.c_str(), c.state, c.queued));
    }
    m_->setLastKnownVersion(212);
    reset(22);
    underQueuesAndMachine([&] { m_->schedd_down(); });
    EXPECT_FALSE(m_->hasStatus(cmMachine::kScheddUp));
    EXPECT_EQ(m_->get_schedd_state(), 7);
    EXPECT_TRUE(logged("Schedd on machine " + name_ + " is down"));
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(made[i]->id().c_str());
        EXPECT_TRUE(made[i]->stepFlags() & Step::kFlagScheddDown);
        EXPECT_EQ(made[i]->state(), cases[i].after);
        const std::string id = made[i]->id().c_str();
        EXPECT_EQ(countLogged("Moving step " + id + " because schedd is down."), cases[i].moved ? 1 : 0);
        EXPECT_EQ(countLogged("Schedd is down for step " + id + ", but no need to requeue step."),
                  cases[i].moved ? 0 : 1);
    }
    EXPECT_EQ(made[0]->userRec()->steps_queued, 0) << "a step whose schedd is down is not counted as queued";
}

// While a step is moved the tree's lock is free: a step that leaves the tree then is skipped, and the
// steps after it are still moved.
TEST_F(ScheddTest, DownMovesEveryStepWhenOneLeavesTheTreeMeanwhile) {
    std::vector<cmStep*> made;
    for (int i = 1; i <= 5; ++i) made.push_back(filer_->fileIdle(("schedd.test." + std::to_string(i) + ".0").c_str(), m_));
    const int third_lines = countLogged("schedd.test.3.0");  // its filing
    // Another thread holds the second step's lock, so the walk waits there.
    std::atomic<int> holder_state{0};
    std::thread holder([&] {
        made[1]->lock().p();
        holder_state = 1;
        while (holder_state != 2) std::this_thread::yield();
        made[1]->lock().v();
    });
    ASSERT_TRUE(wait_for([&] { return holder_state == 1; }));
    std::thread down([&] { underQueuesAndMachine([&] { m_->schedd_down(); }); });
    ASSERT_TRUE(wait_for([&] { return logged("Moving step schedd.test.1.0 because"); }));
    // The walk is at the second step or on its way there; the third leaves the tree.
    m_->scheddSteps.dequeue(made[2]);
    holder_state = 2;
    holder.join();
    down.join();
    for (int i : {1, 2, 4, 5})
        EXPECT_EQ(countLogged("Moving step schedd.test." + std::to_string(i) + ".0 because schedd is down."), 1) << i;
    EXPECT_EQ(countLogged("schedd.test.3.0"), third_lines);
    EXPECT_FALSE(made[2]->stepFlags() & Step::kFlagScheddDown);
    m_->scheddSteps.enqueue(made[2], made[2]);  // its schedd's again, so that it ends as filed steps do
}

TEST_F(ScheddTest, VerifyEndsTheStepsTheSchedddidNotSendAgain) {
    cmStep* reported = filer_->fileIdle("schedd.test.1.0", m_);
    cmStep* lost = filer_->fileIdle("schedd.test.2.0", m_);
    m_->setLastKnownVersion(212);
    reset(22);
    reported->lock().p();
    reported->setMark(cmStep::kMarkVerify, false);  // what the schedd's job list does for a known step
    reported->lock().v();
    const int lost_changes = countLogged("OX: Step schedd.test.2.0: state change");
    daemon_->lockQueues("test");
    m_->verify_steps();
    daemon_->unlockQueues("test");
    EXPECT_EQ(reported->state(), Step::IDLE);
    EXPECT_EQ(lost->state(), Step::TERMINATED);
    EXPECT_EQ(lost->previousState(), Step::IDLE);
    EXPECT_EQ(countLogged("OX: Step schedd.test.2.0: state change"), lost_changes + 1);
    EXPECT_EQ(lost->userRec()->steps_queued, 1) << "the ended step is counted no more";
    EXPECT_FALSE(m_->hasStatus(cmMachine::kSendAllActive));
}

TEST_F(ScheddTest, CheckScheddEndsTheSendAllOfASchedThatWentDown) {
    cmStep* s = filer_->fileIdle("schedd.test.1.0", m_);
    m_->setLastKnownVersion(212);
    reset(22);
    EXPECT_EQ(m_->check_schedd(), 1);
    EXPECT_TRUE(s->marks() & cmStep::kMarkVerify);
    underQueuesAndMachine([&] { m_->schedd_down(); });
    EXPECT_EQ(m_->check_schedd(), 0);
    EXPECT_FALSE(m_->hasStatus(cmMachine::kSendAllActive));
    EXPECT_FALSE(s->marks() & cmStep::kMarkVerify);
}

TEST_F(ScheddTest, MachineDownTakesTheStartdAndTheScheddDown) {
    m_->setLastKnownVersion(212);
    reset(22);
    underQueuesAndMachine([&] {
        m_->setStatus(cmMachine::kStartdAvailable, true);
        m_->set_startd_state("Idle");
        m_->machine_down();
    });
    EXPECT_FALSE(m_->hasStatus(cmMachine::kStartdAvailable | cmMachine::kScheddUp | cmMachine::kScheddConnected));
    EXPECT_EQ(m_->get_startd_state(), string("Down"));
    EXPECT_EQ(m_->get_schedd_state(), 7);
    EXPECT_TRUE(logged("Schedd on " + name_ + " no longer available."));
    EXPECT_TRUE(logged("Startd on machine " + name_ + " is down"));
    EXPECT_TRUE(logged("Schedd on machine " + name_ + " is down"));
}

// A schedd report in the machine's stream form, with the schedd state given.
OxMemoryStream schedd_report(const std::string& machine, int scheddState) {
    OxMachine sent(machine.c_str());
    sent.set_schedd_state(scheddState);
    sent.set_total_jobs(4);
    OxMemoryStream w;
    Element* const& e = &sent;
    EXPECT_TRUE(w.route(e));
    EXPECT_TRUE(w.endofrecord(TRUE));
    return OxMemoryStream(w.bytes().data(), w.bytes().size());
}

TEST_F(ScheddTest, ScheddReportResetsOrTakesDownBySchedState) {
    m_->setLastKnownVersion(212);
    OxMemoryStream up = schedd_report(name_, 0);
    EXPECT_EQ(m_->scheddInfo(up), 1);
    EXPECT_TRUE(m_->hasStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected));
    EXPECT_EQ(m_->get_total_jobs(), 4);
    EXPECT_EQ(queue_->codes(), (std::vector<int>{131, 25, 118}));

    OxMemoryStream down = schedd_report(name_, 5);
    EXPECT_EQ(m_->scheddInfo(down), 1);
    EXPECT_FALSE(m_->hasStatus(cmMachine::kScheddUp));
    EXPECT_TRUE(m_->hasStatus(cmMachine::kScheddConnected));
}

TEST_F(ScheddTest, FencedScheddReportIsReadAndDropped) {
    m_->lock().p();
    m_->set_schedd_fenced(1);
    m_->lock().v();
    OxMemoryStream up = schedd_report(name_, 0);
    EXPECT_EQ(m_->scheddInfo(up), 1);
    EXPECT_TRUE(logged("SCHEDD update for \"" + name_ + "\" discarded. Schedd has been fenced."));
    EXPECT_FALSE(m_->hasStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected));
    EXPECT_EQ(m_->get_total_jobs(), 0);
    EXPECT_TRUE(queue_->codes().empty());
}

TEST_F(ScheddTest, ScheddReportThatFailsToDecodeChangesNothing) {
    const char junk[] = {0, 0, 0, 4, 0, 0, 0, 0};
    OxMemoryStream bad(junk, 3);
    EXPECT_EQ(m_->scheddInfo(bad), 0);
    EXPECT_TRUE(logged("Cannot receive machine from schedd"));
    EXPECT_FALSE(m_->hasStatus(cmMachine::kScheddConnected));
    // The lock was given back.
    m_->lock().p();
    m_->lock().v();
}

TEST_F(ScheddTest, RefetchGoesOnlyToAnAvailableSchedd) {
    OxMCluster cluster("east");
    m_->lock().p();
    m_->set_schedd_state(7);
    m_->lock().v();
    EXPECT_EQ(cm::sendRefetchTx(m_, &cluster), 1);
    EXPECT_TRUE(queue_->codes().empty());
    m_->lock().p();
    m_->set_schedd_state(0);
    m_->lock().v();
    EXPECT_EQ(cm::sendRefetchTx(m_, &cluster), 1);
    ASSERT_EQ(queue_->codes(), (std::vector<int>{116}));
    auto* refetch = dynamic_cast<RefetchJobsOutboundTx*>(queue_->orders[0]);
    ASSERT_NE(refetch, nullptr);
    ASSERT_EQ(refetch->clusters().size(), 1);
    EXPECT_EQ(refetch->clusters()[0], string("east"));
}

}  // namespace
