// The orders about one step, sent by a real machine queue to a loopback listener that plays the schedd or
// the startd: their records, what their acknowledgements do, which failures are sent again and how often,
// and what giving a job start up does to the step.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/StepFiling.h"
#include "cm/backfill/Hard.h"
#include "cm/orders/StepOrders.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "machine/OxAdapter.h"
#include "net/NetMachineQueue.h"
#include "stream/VectorRoute.h"

namespace {

constexpr int kWait = 10000;  // real-time bound on waits (never reached when it works)
// A step given up waits again in the global wait queue, and its schedd is told when it became eligible:
// one more delivery on the schedd queue (JOB_ELIGIBLE_TIME).
constexpr int kEligibleOrder = 1;

// Sends one XDR int as the reply record.
void reply(OxStream& s, int value) {
    s.skiprecord();
    s.encode();
    s.route(value);
    s.endofrecord(TRUE);
}

// True when the record holds nothing more.
bool record_ends(OxStream& s) {
    int more = 0;
    return !s.route(more);
}

// A step that notes the route flag of the stream it is written on.
class ProbeStep : public cmStep {
public:
    explicit ProbeStep(const char* id) : cmStep(id) {}
    int route(OxStream& s) override {
        if (s.op() == XDR_ENCODE) written_flag.store(s.routeFlag());
        return cmStep::route(s);
    }
    std::atomic<unsigned> written_flag{0};
};

// What a listener read of one job start record.
struct StartRecord {
    std::string id;
    std::string cluster = "unset";
    int dispatch = -1;
    int run_cluster_count = -1;
    std::vector<std::string> run_clusters;
    std::string step_id;
    std::string job_key_text;
    bool ends = false;
};

// Reads a job start record of the given code.
StartRecord read_start(int code, OxStream& s) {
    StartRecord r;
    string id;
    if (!s.route(id)) return r;
    r.id = id.c_str();
    if (code == 109) {
        string cluster;
        if (!s.route(cluster) || !s.route(r.dispatch)) return r;
        r.cluster = cluster.c_str();
    }
    if (code == 110) {
        Vector<string> names;
        if (!names.route(s)) return r;
        r.run_cluster_count = names.size();
        for (int i = 0; i < names.size(); ++i) r.run_clusters.push_back(names[i].c_str());
    }
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return r;
    if (auto* step = dynamic_cast<Step*>(e)) {
        r.step_id = step->id().c_str();
        r.job_key_text = step->job_key_text_.c_str();
    }
    Element::discard(e);
    r.ends = record_ends(s);
    return r;
}

class StepOrdersTest : public CmFixture {
protected:
    void SetUp() override {
        const char* sock = std::getenv("OX_TEST_MUNGE_SOCKET");
        if (!sock || !*sock) GTEST_SKIP() << "no test munged";
        munge_ = sock;
        config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
        startDaemon();
        // The retry lines (bit 35), the step-limit line (bit 3) and the cycle requests (bit 20) too.
        capture_.printer().set_debug_flags(kLogFlags | (1ULL << 35) | (1ULL << 3));
        name_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".test";
        m_ = static_cast<cmMachine*>(Machine::get_machine(name_.c_str()));
        scheddUp(true);
        filer_ = std::make_unique<StepFiler>(*daemon_);
    }
    void TearDown() override {
        if (m_) m_->setQueue(kScheddQueue, nullptr);
        {
            ConfigReadLock config;
            filer_.reset();
        }
        for (cmStep* s : steps_) s->rel_ref("test");
        if (m_) m_->rel_ref("test");
    }
    // A step filed through the queues and then started the way the scheduler starts it: Pending on the
    // schedd's machine, dispatched (so it holds a job key). The queues file a pending step into its
    // machine's pending queue under the step's lock, which ranks after the machine's lock; until that order
    // is settled the step's lock is kept out of the rank check.
    cmStep* pendingStep(const char* id, int flags = 0) {
        ConfigReadLock config;
        cmStep* s = filer_->make(id, m_);
        s->lock().set_rank_exempt(true);
        s->stepVars()->flags_ |= flags;
        filer_->file(s);
        daemon_->lockQueues("test");
        s->lock().p();
        cm::dequeue_step(s);
        auto* node = new Node();
        AttributedListBase::cursor_t cur = nullptr;
        node->machines().AttributedListBase::insert_last(m_, cur);
        s->nodes().insert_last(node);
        s->machines().AttributedListBase::insert_last(m_, cur);
        // Entering the running queues without a run-machine array charges the machine (and makes the
        // array), which giving the start up gives back.
        s->state(Step::PENDING);
        cm::enqueue_step(s);
        s->dispatched(1700000000);
        s->lock().v();
        daemon_->unlockQueues("test");
        return s;
    }
    // What a given-up start leaves: Idle and queued again, without its job key and dispatch time.
    void expectGivenUp(cmStep* s) {
        daemon_->lockQueues("test");
        s->lock().pr();
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_TRUE(s->marks() & cmStep::kMarkQueued);
        EXPECT_EQ(s->dispatch_time_, 0);
        EXPECT_EQ(s->job_key_, Step::kNoJobKey);
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    // A pending step made Idle again and queued, as a give-up does.
    void backToIdle(cmStep* s) {
        daemon_->lockQueues("test");
        s->lock().p();
        cm::dequeue_step(s);
        s->dequeue_usergroup();
        s->state(Step::IDLE);
        cm::add_to_user(s);
        cm::enqueue_step(s);
        s->dispatched(0);
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    // The machine's schedd queue, to the listener.
    StreamMachineQueue& queueTo(PeerListener& peer) {
        auto* q = new StreamMachineQueue("schedd queue", m_, "127.0.0.1", peer.port());
        q->setSenderName("cm.test");
        q->setMungeSocket(munge_.c_str());
        q->setTimeouts(kWait, kWait);
        m_->setQueue(kScheddQueue, q);
        return *q;
    }
    template <class S = cmStep>
    S* addStep(const char* id, int state) {
        auto* s = new S(id);
        s->get_ref("test");
        s->state(state);
        s->setScheddMachine(m_);
        steps_.push_back(s);
        return s;
    }
    void scheddUp(bool up) {
        m_->lock().p();
        m_->setStatus(cmMachine::kScheddUp, up);
        m_->lock().v();
    }
    int stateOf(cmStep* s) {
        s->lock().pr();
        int st = s->state();
        s->lock().v();
        return st;
    }

    std::string munge_;
    std::string name_;
    cmMachine* m_ = nullptr;
    std::vector<cmStep*> steps_;
    std::unique_ptr<StepFiler> filer_;
};

// ---- the job start order ----

TEST_F(StepOrdersTest, JobStartSendsTheStepUnderItsRouteFlagAndAckOneMakesItStarting) {
    auto* step = addStep<ProbeStep>("start.1.0", Step::PENDING);
    step->job_key_ = 0x2a;
    step->dispatch_time_ = 1700000000;
    StartRecord got;
    PeerListener peer([&](int, int code, OxStream& s) {
        got = read_start(code, s);
        reply(s, 1);
    });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(JobStartCommand::queueFor(step), 0);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    ASSERT_TRUE(wait_for([&] { return peer.connections() == 1; }));
    EXPECT_EQ(peer.codes(), (std::vector<int>{3}));
    EXPECT_EQ(got.id, "start.1.0");
    EXPECT_EQ(got.step_id, "start.1.0");
    EXPECT_EQ(got.job_key_text, "42");
    EXPECT_TRUE(got.ends);
    EXPECT_EQ(step->written_flag.load(), 0x32000003u);
    EXPECT_EQ(q.failures(), 0);
    EXPECT_EQ(stateOf(step), Step::STARTING);
    EXPECT_TRUE(logged("Sent JobStart (3) to schedd on " + name_ + " for step start.1.0, dispatched at "));
    EXPECT_TRUE(logged("Received ack=1 from JobStart for start.1.0"));
}

// A checkpointable parallel step is sent with the primary adapter of its machines: the first ready switch
// adapter's name and network type.
TEST_F(StepOrdersTest, JobStartOfACheckpointableParallelStepAddsItsPrimaryAdapters) {
    cmStep* step = pendingStep("ckpt.1.0", 0x100);
    step->job_type_ = Step::kJobParallel;
    step->stepVars()->checkpoint_ = 3;
    auto* sw = new OxSwitchAdapter("sn0");
    sw->setNetworkType("multilink");
    m_->lock().p();
    m_->adapters().insert_last(sw);
    m_->lock().v();
    PeerListener peer([&](int, int, OxStream& s) { reply(s, 1); });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(JobStartCommand::queueFor(step), 0);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    step->lock().pr();
    EXPECT_EQ(std::string(step->pexHost().c_str()), name_);
    EXPECT_EQ(std::string(step->pexAdapter1().c_str()), "sn0");
    EXPECT_EQ(std::string(step->pexAdapter2().c_str()), "multilink");
    step->lock().v();
    m_->lock().p();
    m_->adapters().clearList();
    m_->lock().v();
}

TEST_F(StepOrdersTest, JobStartAckOneLeavesAStepThatIsNoLongerPendingAsItIsAndADispatchOfZeroIsUnknown) {
    cmStep* step = addStep("start.2.0", Step::RUNNING);
    PeerListener peer([&](int, int code, OxStream& s) {
        read_start(code, s);
        reply(s, 1);
    });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(JobStartCommand::queueFor(step), 0);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(stateOf(step), Step::RUNNING);
    EXPECT_TRUE(logged("for step start.2.0, dispatched at UNKNOWN."));
}

// Scale-across starts: 109 carries this cluster's name (empty without a cluster record) and the dispatch
// time; 110 the run clusters (an empty vector when none were filled). Their acknowledgement changes nothing.
TEST_F(StepOrdersTest, ScaleAcrossStartsCarryTheirClusterFields) {
    struct Case {
        int code;
        std::vector<std::string> run_clusters;
    };
    const Case cases[] = {{109, {}}, {110, {}}, {110, {"east", "west"}}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string id = "sa.1." + std::to_string(n++);
        cmStep* step = addStep(id.c_str(), Step::PENDING);
        step->stepVars()->flags_ |= StepVars::kScaleAcross;
        step->dispatch_time_ = 1700000123;
        EXPECT_EQ(JobStartCommand::codeFor(step), 109);  // this cluster is no scale-across main cluster
        StartRecord got;
        PeerListener peer([&](int, int code, OxStream& s) {
            got = read_start(code, s);
            reply(s, 1);
        });
        StreamMachineQueue& q = queueTo(peer);
        auto* order = new JobStartCommand(c.code, step);
        for (const std::string& name : c.run_clusters) order->addRunCluster(name.c_str());
        ASSERT_EQ(q.enqueue(order), 0);
        ASSERT_TRUE(q.waitUntilEmpty(kWait));
        ASSERT_TRUE(wait_for([&] { return peer.connections() == 1; }));
        EXPECT_EQ(got.id, id);
        EXPECT_EQ(got.step_id, id);
        EXPECT_TRUE(got.ends);
        if (c.code == 109) {
            EXPECT_EQ(got.cluster, "");
            EXPECT_EQ(got.dispatch, 1700000123);
            EXPECT_TRUE(logged(
                "Unable to find local cluster information to send with transaction ScaleAcrossJobStart"));
        } else {
            EXPECT_EQ(got.run_cluster_count, static_cast<int>(c.run_clusters.size()));
            EXPECT_EQ(got.run_clusters, c.run_clusters);
        }
        EXPECT_EQ(stateOf(step), Step::PENDING);
        m_->setQueue(kScheddQueue, nullptr);
    }
}

// A schedd that takes the connection and closes it without an answer: every attempt fails.
void hang_up(int, int, OxStream&) {}

// Advances the fake clock through the queue's back-off waits until it has waited n times.
void run_retries(StreamMachineQueue& q, FakeClock& clock, int n) {
    for (int i = 1; i <= n; ++i) {
        ASSERT_TRUE(q.waitForRetryWaits(i, kWait)) << "wait " << i;
        clock.advance(StreamMachineQueue::retryBackoffMs(i));
    }
}

// A distributed step's start is tried 6 times (the first attempt and 5 retries), without looking at the
// schedd; then the step is given up.
TEST_F(StepOrdersTest, DistributedStartGivesUpAfterFiveRetries) {
    cmStep* step = pendingStep("dist.1.0", StepVars::kDistributed);
    scheddUp(false);  // not looked at for a distributed step
    PeerListener peer(hang_up);
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(JobStartCommand::queueFor(step), 0);
    run_retries(q, clock_, 5);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(q.attempts(), 6 + kEligibleOrder);
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(logged("for step dist.1.0, will retry. Retry count = " + std::to_string(i) + ".")) << i;
    EXPECT_TRUE(
        logged("Failed to send JobStart transaction to Schedd on schedd queue for step dist.1.0, 6 times, "
               "Giving up."));
    EXPECT_TRUE(logged("Error receiving JobStart ack from " + name_));
    expectGivenUp(step);
    EXPECT_TRUE(logged("JobStartCommand::reInit: requests NEGOTIATOR CYCLE"));
    EXPECT_TRUE(daemon_->negotiationEvent().posted());
}

// Any other step: retried while its schedd is up, at most 5 times; once the schedd is down the next failure
// gives it up.
TEST_F(StepOrdersTest, StartOfAStepWhoseScheddIsUpIsBoundedAndAScheddDownGivesUpAtOnce) {
    {
        cmStep* step = pendingStep("up.1.0");
        PeerListener peer(hang_up);
        StreamMachineQueue& q = queueTo(peer);
        ASSERT_EQ(JobStartCommand::queueFor(step), 0);
        run_retries(q, clock_, 5);
        ASSERT_TRUE(q.waitUntilEmpty(kWait));
        EXPECT_EQ(q.attempts(), 6 + kEligibleOrder);
        EXPECT_TRUE(logged("for step up.1.0, will retry. Retry count = 5."));
        EXPECT_TRUE(logged("for step up.1.0, 6 times, Giving up."));
        expectGivenUp(step);
        m_->setQueue(kScheddQueue, nullptr);
    }
    {
        cmStep* step = pendingStep("down.1.0");
        scheddUp(false);
        PeerListener peer(hang_up);
        StreamMachineQueue& q = queueTo(peer);
        ASSERT_EQ(JobStartCommand::queueFor(step), 0);
        ASSERT_TRUE(q.waitUntilEmpty(kWait));
        EXPECT_EQ(q.attempts(), 1 + kEligibleOrder);
        EXPECT_TRUE(logged("JobStart: Job down.1.0 Cannot contact schedd on " + name_ +
                           " because schedd is down.  Job Start will not be retried."));
        expectGivenUp(step);
    }
}

// A step that left Pending while its start attempt was out (here made Idle again, as a give-up does) is not
// started by a resend: the failed order is dropped and the step stays as it is.
TEST_F(StepOrdersTest, AFailedStartOfAStepNoLongerPendingIsNotSentAgain) {
    cmStep* step = pendingStep("left.1.0");
    PeerListener peer([&](int, int, OxStream&) { backToIdle(step); });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(JobStartCommand::queueFor(step), 0);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(q.attempts(), 1 + kEligibleOrder);
    EXPECT_EQ(q.retryWaits(), 0);
    EXPECT_TRUE(logged("Step left.1.0 is not pending when JobStart command aborted."));
    expectGivenUp(step);
}

// The same when the step leaves Pending while the order waits out its back-off: the resend writes no start.
TEST_F(StepOrdersTest, AStartWaitingToBeSentAgainIsDroppedOnceItsStepLeftPending) {
    cmStep* step = pendingStep("later.1.0");
    std::atomic<int> starts{0};
    PeerListener peer([&](int n, int code, OxStream& s) {
        if (n > 0 && code == 3 && read_start(code, s).ends) ++starts;
    });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(JobStartCommand::queueFor(step), 0);
    ASSERT_TRUE(q.waitForRetryWaits(1, kWait));
    backToIdle(step);
    clock_.advance(StreamMachineQueue::retryBackoffMs(1));
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(starts.load(), 0);
    EXPECT_EQ(q.retryWaits(), 1);
    EXPECT_TRUE(logged("Step later.1.0 is not pending when JobStart command aborted."));
    expectGivenUp(step);
}

// A start the schedd refuses is given up at once (not sent again); a step that left Pending meanwhile is
// only logged.
TEST_F(StepOrdersTest, RefusedStartGivesThePendingStepUp) {
    struct Case {
        const char* id;
        bool pending;
    };
    const Case cases[] = {{"refused.1.0", true}, {"refused.2.0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        cmStep* step = c.pending ? pendingStep(c.id) : addStep(c.id, Step::RUNNING);
        if (!c.pending) step->dispatch_time_ = 1700000000;
        PeerListener peer([&](int, int code, OxStream& s) {
            read_start(code, s);
            reply(s, 0);
        });
        StreamMachineQueue& q = queueTo(peer);
        ASSERT_EQ(JobStartCommand::queueFor(step), 0);
        ASSERT_TRUE(q.waitUntilEmpty(kWait));
        EXPECT_EQ(q.attempts(), c.pending ? 1 + kEligibleOrder : 1);
        EXPECT_EQ(q.failures(), 0);
        EXPECT_TRUE(logged("Schedd on " + name_ + " refused JobStart for step " + c.id + " (ack=0)"));
        if (c.pending) {
            expectGivenUp(step);
            EXPECT_TRUE(logged("JobStartCommand::do_command: requests NEGOTIATOR CYCLE"));
        } else {
            EXPECT_EQ(stateOf(step), Step::RUNNING);
            EXPECT_TRUE(
                logged(std::string("Step ") + c.id + " is not pending when JobStart command aborted."));
            EXPECT_EQ(step->dispatch_time_, 1700000000);
        }
        m_->setQueue(kScheddQueue, nullptr);
    }
}

// ---- the step's list of active orders ----

// A schedd that holds its first connection until the test lets it go, then acknowledges everything.
class GatedSchedd {
public:
    GatedSchedd()
        : peer_([this](int n, int, OxStream& s) {
              if (n == 0) {
                  std::unique_lock<std::mutex> l(mutex_);
                  held_ = true;
                  cv_.notify_all();
                  cv_.wait_for(l, std::chrono::milliseconds(kWait), [this] { return open_; });
              }
              reply(s, 1);
          }) {}
    PeerListener& peer() { return peer_; }
    // Waits until the first connection is being held.
    bool waitHeld() {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(kWait), [this] { return held_; });
    }
    void open() {
        std::lock_guard<std::mutex> l(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool open_ = false;
    PeerListener peer_;
};

int active_orders(cmStep* s) {
    s->activeTransactionsLock().pr();
    int n = s->activeTransactions().count();
    s->activeTransactionsLock().v();
    return n;
}

// Queued step orders sit on their step's list until they leave the queue; removing the step purges them
// unsent. JOB_NOTRUN is not bound to the step and is sent all the same.
TEST_F(StepOrdersTest, PurgingAStepsOrdersKeepsThemFromItsSchedd) {
    cmStep* other = addStep("other.1.0", Step::IDLE);
    cmStep* step = addStep("purged.1.0", Step::RUNNING);
    GatedSchedd schedd;
    StreamMachineQueue& q = queueTo(schedd.peer());
    ASSERT_EQ(q.enqueue(new JobPrioCommand(other)), 0);
    ASSERT_TRUE(schedd.waitHeld());
    EXPECT_EQ(active_orders(other), 1);
    ASSERT_EQ(q.enqueue(new JobFlagsCommand(step)), 0);
    ASSERT_EQ(q.enqueue(new JobTerminateCommand(step, 0, "root")), 0);
    ASSERT_EQ(q.enqueue(new JobNotRunCommand(step)), 0);
    EXPECT_EQ(active_orders(step), 2);
    step->purgeTransActions();
    EXPECT_EQ(active_orders(step), 0);
    EXPECT_TRUE(logged("Step purged.1.0 purging 2 transactions before terminating."));
    schedd.open();
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    ASSERT_TRUE(wait_for([&] { return schedd.peer().connections() == 2; }));
    EXPECT_EQ(schedd.peer().codes(), (std::vector<int>{5, 65}));
    EXPECT_EQ(active_orders(other), 0);
}

// ---- step orders ----

// The eligibility time travels as its low 32 bits, and no acknowledgement is read even when one comes.
TEST_F(StepOrdersTest, JobEligibleTimeSendsTheLow32BitsAndReadsNoAck) {
    cmStep* step = addStep("elig.1.0", Step::IDLE);
    step->eligibility_time_ = 0x123456789LL;
    std::string got_id;
    int got_time = 0;
    bool ends = false;
    PeerListener peer([&](int, int, OxStream& s) {
        string id;
        if (!s.route(id) || !s.route(got_time)) return;
        got_id = id.c_str();
        ends = record_ends(s);
        reply(s, 0);  // not read
    });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(q.enqueue(new JobEligibleCommand(step)), 0);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    ASSERT_TRUE(wait_for([&] { return peer.connections() == 1; }));
    EXPECT_EQ(q.failures(), 0);
    EXPECT_EQ(got_id, "elig.1.0");
    EXPECT_EQ(got_time, 0x23456789);
    EXPECT_TRUE(ends);
    EXPECT_TRUE(logged("Sent JOB_ELIGIBLE_TIME (235) for elig.1.0"));
}

TEST_F(StepOrdersTest, JobFlagsCarriesTheHoldTimesThePeerVersionKnows) {
    struct Case {
        int version;
        int fields;
    };
    const Case cases[] = {{159, 2}, {160, 4}, {161, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const std::string id = "flags." + std::to_string(c.version) + ".0";
        cmStep* step = addStep(id.c_str(), Step::IDLE);
        step->flags_ = Step::kFlagUserHold | Step::kFlagSystemHold | 0x1000 | Step::kFlagScheddDown | 0x20;
        step->user_hold_time_ = 300;
        step->user_hold_start_ = 1700000100;
        step->system_hold_start_ = 1700000200;
        m_->setLastKnownVersion(c.version);
        std::vector<int> got;
        std::string got_id;
        bool ends = false;
        PeerListener peer([&](int, int, OxStream& s) {
            string sid;
            if (!s.route(sid)) return;
            got_id = sid.c_str();
            for (int i = 1; i < c.fields; ++i) {
                int v = 0;
                if (!s.route(v)) return;
                got.push_back(v);
            }
            ends = record_ends(s);
            reply(s, 1);
        });
        StreamMachineQueue& q = queueTo(peer);
        ASSERT_EQ(q.enqueue(new JobFlagsCommand(step)), 0);
        ASSERT_TRUE(q.waitUntilEmpty(kWait));
        ASSERT_TRUE(wait_for([&] { return peer.connections() == 1; }));
        EXPECT_EQ(q.failures(), 0);
        EXPECT_EQ(got_id, id);
        std::vector<int> want = {Step::kFlagUserHold | Step::kFlagSystemHold | 0x1000, 300, 1700000100,
                                 1700000200};
        want.resize(static_cast<size_t>(c.fields - 1));
        EXPECT_EQ(got, want);
        EXPECT_TRUE(ends);
        EXPECT_TRUE(logged("Sent JOB_FLAGS (4) for " + id));
        EXPECT_TRUE(logged("Sending _flags value 1018 for " + id + " to Schedd"));
        m_->setQueue(kScheddQueue, nullptr);
    }
}

TEST_F(StepOrdersTest, HoldStartsOfHoldsNotInForceTravelAsZero) {
    cmStep* step = addStep("flags.9.0", Step::IDLE);
    step->user_hold_time_ = 60;
    step->user_hold_start_ = 1700000100;  // a hold that ended
    step->system_hold_start_ = 1700000200;
    m_->setLastKnownVersion(161);
    std::vector<int> got;
    PeerListener peer([&](int, int, OxStream& s) {
        string sid;
        s.route(sid);
        for (int i = 0; i < 4; ++i) {
            int v = -1;
            if (s.route(v)) got.push_back(v);
        }
        reply(s, 1);
    });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(q.enqueue(new JobFlagsCommand(step)), 0);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    ASSERT_TRUE(wait_for([&] { return peer.connections() == 1; }));
    EXPECT_EQ(got, (std::vector<int>{0, 60, 0, 0}));
}

// Which orders take an acknowledgement of 0 as a failed delivery (sent again) and which take any value.
TEST_F(StepOrdersTest, AnAckOfZeroIsSentAgainOnlyByTheOrdersThatWantOne) {
    struct Case {
        const char* name;
        std::function<OutboundTransAction*(cmStep*)> make;
        bool resent;
    };
    const Case cases[] = {
        {"JOB_FLAGS", [](cmStep* s) { return new JobFlagsCommand(s); }, true},
        {"JOB_PRIO", [](cmStep* s) { return new JobPrioCommand(s); }, true},
        {"JOB_NOTRUN", [](cmStep* s) { return new JobNotRunCommand(s); }, true},
        {"Resume", [](cmStep* s) { return new ResumeJobOutboundTransaction(s->id()); }, true},
        {"terminate", [](cmStep* s) { return new JobTerminateCommand(s, 1, "root"); }, true},
        {"MachineDown", [](cmStep* s) { return new MachineDownCommand(s, Vector<string>(0, 5)); }, false},
        {"STEP_LIMIT", [](cmStep* s) { return new StepLimitOutboundTransaction(s->id(), 2); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* step = addStep(("ack." + std::to_string(n++) + ".0").c_str(), Step::IDLE);
        PeerListener peer([](int i, int, OxStream& s) { reply(s, i == 0 ? 0 : 1); });
        StreamMachineQueue& q = queueTo(peer);
        ASSERT_EQ(q.enqueue(c.make(step)), 0);
        if (c.resent) run_retries(q, clock_, 1);
        ASSERT_TRUE(q.waitUntilEmpty(kWait));
        EXPECT_EQ(q.attempts(), c.resent ? 2 : 1);
        EXPECT_EQ(q.failures(), c.resent ? 1 : 0);
        m_->setQueue(kScheddQueue, nullptr);
    }
}

// A step order whose daemon never answers is sent 6 times (the first attempt and 5 resends), then dropped.
TEST_F(StepOrdersTest, ResentOrdersAreDroppedAfterFiveResends) {
    cmStep* step = addStep("bound.1.0", Step::IDLE);
    PeerListener peer(hang_up);
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(q.enqueue(new JobPrioCommand(step)), 0);
    run_retries(q, clock_, 5);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(q.attempts(), 6);
    EXPECT_EQ(peer.codes(), std::vector<int>(6, 5));
    EXPECT_EQ(countLogged("Error receiving JOB_PRIO ack from " + name_), 6);
    EXPECT_TRUE(logged("Giving up JOB_PRIO for step bound.1.0 to " + name_ + " after 6 failed attempts."));
}

TEST_F(StepOrdersTest, JobPrioAndJobNotRunCarryTheirFields) {
    cmStep* step = addStep("fields.1.0", Step::IDLE);
    step->stepVars()->user_priority_ = 77;
    step->messages("cannot run here");
    struct Got {
        std::string id;
        int prio = -1;
        std::string messages;
        bool ends = false;
    };
    Got prio, notrun;
    PeerListener peer([&](int, int code, OxStream& s) {
        Got& g = code == 5 ? prio : notrun;
        string id;
        if (!s.route(id)) return;
        g.id = id.c_str();
        if (code == 5) {
            if (!s.route(g.prio)) return;
        } else {
            string text;
            if (!s.route(text)) return;
            g.messages = text.c_str();
        }
        g.ends = record_ends(s);
        reply(s, 1);
    });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(q.enqueue(new JobPrioCommand(step)), 0);
    auto* notrun_order = new JobNotRunCommand(step);
    step->messages(" and later text");  // copied when built
    ASSERT_EQ(q.enqueue(notrun_order), 0);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    ASSERT_TRUE(wait_for([&] { return peer.connections() == 2; }));
    EXPECT_EQ(peer.codes(), (std::vector<int>{5, 65}));
    EXPECT_EQ(prio.id, "fields.1.0");
    EXPECT_EQ(prio.prio, 77);
    EXPECT_TRUE(prio.ends);
    EXPECT_EQ(notrun.id, "fields.1.0");
    EXPECT_EQ(notrun.messages, "cannot run here");
    EXPECT_TRUE(notrun.ends);
    EXPECT_TRUE(logged("Sent JOB_PRIO (5) for fields.1.0"));
    EXPECT_TRUE(logged("Sent JOB_NOTRUN (65) for fields.1.0"));
}

TEST_F(StepOrdersTest, TerminateNamesRemoveOrVacateAndSendsItsMode) {
    for (int mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE(mode);
        const std::string id = "term." + std::to_string(mode) + ".0";
        cmStep* step = addStep(id.c_str(), Step::IDLE);
        std::string got_id, got_who;
        int got_mode = -1;
        PeerListener peer([&](int, int, OxStream& s) {
            string sid, who;
            if (!s.route(sid) || !s.route(who) || !s.route(got_mode)) return;
            got_id = sid.c_str();
            got_who = who.c_str();
            reply(s, 1);
        });
        StreamMachineQueue& q = queueTo(peer);
        ASSERT_EQ(q.enqueue(new JobTerminateCommand(step, mode, "admin")), 0);
        ASSERT_TRUE(q.waitUntilEmpty(kWait));
        ASSERT_TRUE(wait_for([&] { return peer.connections() == 1; }));
        EXPECT_EQ(peer.codes(), (std::vector<int>{133}));
        EXPECT_EQ(got_id, id);
        EXPECT_EQ(got_who, "admin");
        EXPECT_EQ(got_mode, mode);
        EXPECT_TRUE(logged(std::string("Sent ") + (mode ? "JOB_VACATE" : "JOB_REMOVE") + " (133) for " + id +
                           " by admin"));
        m_->setQueue(kScheddQueue, nullptr);
    }
}

TEST_F(StepOrdersTest, MachineDownWithNoMachinesStillSendsAnEmptyArray) {
    struct Case {
        std::vector<std::string> machines;
    };
    const Case cases[] = {{{}}, {{"n1", "n2"}}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machines.size());
        const std::string id = "down." + std::to_string(n++) + ".0";
        cmStep* step = addStep(id.c_str(), Step::RUNNING);
        std::string got_id = "unset";
        int got_type = -1, got_count = -1;
        std::string got_items;
        PeerListener peer([&](int, int, OxStream& s) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return;
            string v;
            e->to_string(v);
            got_id = v.c_str();
            Element::discard(e);
            e = nullptr;
            if (!Element::route_decode(s, e)) return;
            if (auto* a = dynamic_cast<ArrayElement*>(e)) {
                got_type = a->item_type();
                got_count = a->count();
            }
            Element::discard(e);
            reply(s, 7);  // any value will do
        });
        StreamMachineQueue& q = queueTo(peer);
        Vector<string> names(0, 5);
        for (const std::string& m : c.machines) names[names.size()] = m.c_str();
        ASSERT_EQ(q.enqueue(new MachineDownCommand(step, names)), 0);
        ASSERT_TRUE(q.waitUntilEmpty(kWait));
        ASSERT_TRUE(wait_for([&] { return peer.connections() == 1; }));
        EXPECT_EQ(q.failures(), 0);
        EXPECT_EQ(got_id, id);
        EXPECT_EQ(got_type, 55);
        EXPECT_EQ(got_count, static_cast<int>(c.machines.size()));
        EXPECT_TRUE(logged("Received ack=7 from MachineDown for " + id));
        m_->setQueue(kScheddQueue, nullptr);
    }
}

TEST_F(StepOrdersTest, StepLimitNamesItsLimitAndResumeCarriesTheStepId) {
    std::vector<std::pair<std::string, int>> limits;
    std::string resumed;
    PeerListener peer([&](int, int code, OxStream& s) {
        string id;
        if (!s.route(id)) return;
        if (code == 96) {
            resumed = id.c_str();
            reply(s, 1);
            return;
        }
        int type = -1;
        if (!s.route(type)) return;
        limits.emplace_back(id.c_str(), type);
        reply(s, 0);  // not looked at
    });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(q.enqueue(new StepLimitOutboundTransaction("lim.1.0", 2)), 0);
    ASSERT_EQ(q.enqueue(new StepLimitOutboundTransaction("lim.2.0", 3)), 0);
    ASSERT_EQ(q.enqueue(new StepLimitOutboundTransaction("lim.3.0", 7)), 0);
    auto* resume = new ResumeJobOutboundTransaction("res.1.0");
    EXPECT_EQ(static_cast<unsigned>(resume->routeFlag()), 0x32000060u);
    ASSERT_EQ(q.enqueue(resume), 0);
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    ASSERT_TRUE(wait_for([&] { return peer.connections() == 4; }));
    EXPECT_EQ(q.failures(), 0);
    EXPECT_EQ(limits,
              (std::vector<std::pair<std::string, int>>{{"lim.1.0", 2}, {"lim.2.0", 3}, {"lim.3.0", 7}}));
    EXPECT_EQ(resumed, "res.1.0");
    EXPECT_TRUE(logged("Sent STEP_LIMIT (90) for Hard Wall Clock limit for step lim.1.0 to " + name_));
    EXPECT_TRUE(logged("Sent STEP_LIMIT (90) for Soft Wall Clock limit for step lim.2.0 to " + name_));
    EXPECT_TRUE(logged("Sent STEP_LIMIT (90) for Soft Wall Clock limit for step lim.3.0 to " + name_));
}

}  // namespace
