// The answer tables of scale-across steps: how each operation moves an entry, how a waiter is woken by an
// answer or by the step's timer on the fake clock, and what marking a member down does to a waiting step.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/MemberClusters.h"
#include "cm/records/Solution.h"
#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "job/StepVars.h"
#include "thread/Thread.h"
#include "thread/WaitUntil.h"

namespace {

using namespace ScaleAcross;

// Names of the cluster-change threads asked for; each change runs at once on the asking thread.
std::vector<std::string>& started_threads() {
    // A function-local static is built on first use, so it does not depend on the order in which
    // globals are initialised.
    static std::vector<std::string> names;
    return names;
}
// The mark-down can be asked for on a collector's thread while the test's thread reads the names,
// so both sides lock this.
std::mutex started_mutex;

// Stands in for the daemon's thread starter: it records the name, runs the body to its end on the
// caller and returns 0 as a successful start. The effects of a mark-down are therefore complete
// when the call that asked for it returns, and no extra thread has to be joined.
int run_here(ThreadAttrs&, void (*body)(void*), void* arg, int, const char* name) {
    {
        // The lock ends before the body runs, so a body that starts another such thread can record
        // its name without blocking on this mutex.
        std::lock_guard<std::mutex> l(started_mutex);
        started_threads().push_back(name);
    }
    body(arg);
    return 0;
}

// Gives each test steps with scale-across data and two member clusters, a_ and b_. The tests set
// table entries with set(), read them with of(), deliver replies with answer(), and move the fake
// clock to make a step's timer fire. Cluster changes run through run_here, so their results can be
// checked at once.
class ScaleAcrossAnswersTest : public MemberClustersFixture {
  protected:
    void SetUp() override {
        MemberClustersFixture::SetUp();
        // Comes after the base SetUp, which provides the daemon.
        daemon_->setClusterThreadStarter(&run_here);
        started_threads().clear();
    }

    cmStep* step(const char* id, int state = Step::IDLE) {
        ConfigReadLock config;
        cmStep* s = filer_->make(id, schedd_);
        // The step is flagged as scale-across before its data is created, and the data exists
        // before the step is filed, so other code does not find a half-prepared step.
        s->stepVars()->flags_ |= StepVars::kScaleAcross;
        s->initializeScaleAcrossStepData();
        filer_->file(s);
        s->state_ = state;
        steps_.push_back(s);
        return s;
    }
    // Sets entries of table under its lock.
    static void set(ScaleAcrossClusterStates& t, OxMCluster* c, ArrivalState s) {
        t.lock().p();
        t.state(c, s);
        t.lock().v();
    }
    static ArrivalState of(ScaleAcrossClusterStates& t, OxMCluster* c) {
        // Reading takes the shared side with pr(), while set() takes the exclusive side with p();
        // v() releases either.
        t.lock().pr();
        const ArrivalState s = t.stateOf(c);
        t.lock().v();
        return s;
    }
    // A message from sender filed for the step, as the inbound Meta transaction files it, and the answer.
    static void answer(ScaleAcrossStepData* d, OxMCluster* sender, MetaData* m) {
        // The message is queued before the post, and both happen under one lock, so a collector
        // woken by the post finds the message already there. A null m stands for a reply that
        // carries nothing to hand over.
        d->lock().p();
        if (m) d->pushMetaData(m, sender);
        d->_scheduling_states.post(sender);
        d->lock().v();
    }
    // Returns a copy made under the lock, so a test can compare it while another thread adds
    // names.
    std::vector<std::string> started() {
        std::lock_guard<std::mutex> l(started_mutex);
        return started_threads();
    }
};

TEST_F(ScaleAcrossAnswersTest, EachOperationMovesAnEntryAsItsTableSays) {
    ASSERT_TRUE(a_ && b_);
    a_->set_cluster_up(true);
    ScaleAcrossStepData* d = step("m.1.0")->scaleAcrossData();
    ScaleAcrossClusterStates& t = d->_scheduling_states;
    EXPECT_STREQ("m.1.0", t.name().c_str());
    enum Op { kSetNotSent, kSetSent, kPost, kRetry, kFailure, kTimeout };
    struct Case {
        int before;  // NOT_FOUND: no entry
        Op op;
        ArrivalState after;
        // Null means that no state change may be logged.
        const char* line;  // logged by the operation
        bool markedDown;   // the member's mark-down thread started
    };
    // The three posts accept an entry that is SENT or TIMEOUT and leave any other as it was, with
    // a log line that says so. They differ in where they move it: post() to RECEIVED, postRetry()
    // to NOT_SENT, postFailure() to TIMEOUT. timeout() touches just SENT entries, and it is the
    // one operation here that starts a mark-down.
    const Case cases[] = {
        {NOT_FOUND, kSetSent, SENT, "SA: ScaleAcrossStepCluster::state(m.1.0, a) NOT_FOUND->SENT\n", false},
        {NOT_SENT, kSetNotSent, NOT_SENT, nullptr, false},
        {SENT, kSetSent, SENT, "SA: ScaleAcrossStepCluster::state(m.1.0, a) SENT->SENT\n", false},
        {SENT, kPost, RECEIVED, "SA: post(), wake up m.1.0\n", false},
        {TIMEOUT, kPost, RECEIVED, "SA: post(), wake up m.1.0 after timeout\n", false},
        {RECEIVED, kPost, RECEIVED,
         "SA: post(), wake up m.1.0, cluster state RECEIVED is not STATE_SENT or STATE_TIMEOUT.\n", false},
        {NOT_SENT, kPost, NOT_SENT,
         "SA: post(), wake up m.1.0, cluster state NOT_SENT is not STATE_SENT or STATE_TIMEOUT.\n", false},
        {NOT_FOUND, kPost, NOT_FOUND,
         "SA: post(), wake up m.1.0, cluster state NOT_FOUND is not STATE_SENT or STATE_TIMEOUT.\n", false},
        {SENT, kRetry, NOT_SENT, "SA: postRetry(), wake up m.1.0\n", false},
        {TIMEOUT, kRetry, NOT_SENT, "SA: ScaleAcrossStepCluster::state(m.1.0, a) TIMEOUT->NOT_SENT\n", false},
        {RECEIVED, kRetry, RECEIVED,
         "SA: postRetry(), wake up m.1.0, cluster state RECEIVED is not STATE_SENT or STATE_TIMEOUT.\n",
         false},
        {SENT, kFailure, TIMEOUT, "SA: postFailure(), wake up m.1.0\n", false},
        {TIMEOUT, kFailure, TIMEOUT, "SA: ScaleAcrossStepCluster::state(m.1.0, a) TIMEOUT->TIMEOUT\n", false},
        {NOT_SENT, kFailure, NOT_SENT,
         "SA: postFailure(), wake up m.1.0, cluster state NOT_SENT is not STATE_SENT or STATE_TIMEOUT.\n",
         false},
        {SENT, kTimeout, TIMEOUT, "SA: ScaleAcrossStepCluster::state(m.1.0, a) SENT->TIMEOUT\n", true},
        {RECEIVED, kTimeout, RECEIVED, nullptr, false},
        {TIMEOUT, kTimeout, TIMEOUT, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(stateName(c.before)) + " op " + std::to_string(c.op));
        t.lock().p();
        // Starts from an empty table, so NOT_FOUND means that the entry is really absent and not
        // left over from the previous case.
        t.clear();
        if (c.before != NOT_FOUND) t.state(a_, ArrivalState(c.before));
        t.lock().v();
        t.resetEvent();
        // A timeout case leaves a_ marked down, so the flag is raised again for the next one.
        a_->set_cluster_up(true);
        started_threads().clear();
        // Preparing the entry logs a state line of its own, so the capture is emptied after that
        // and before the operation; otherwise the checks for a line, or for none, would match the
        // preparation.
        capture_.sink().clear();
        if (c.op == kTimeout) {
            ConfigReadLock config;
            // Called without the table lock, unlike the operations in the other branch. The
            // mark-down it starts runs inside this call through run_here, under the configuration
            // lock held here.
            t.timeout();
        } else {
            t.lock().p();
            switch (c.op) {
                case kSetNotSent:
                    t.state(a_, NOT_SENT);
                    break;
                case kSetSent:
                    t.state(a_, SENT);
                    break;
                case kPost:
                    t.post(a_);
                    break;
                case kRetry:
                    t.postRetry(a_);
                    break;
                case kFailure:
                    t.postFailure(a_);
                    break;
                default:
                    break;
            }
            t.lock().v();
        }
        EXPECT_EQ(c.after, of(t, a_));
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << capture_.sink().all();
        } else {
            EXPECT_FALSE(logged("ScaleAcrossStepCluster::state(")) << capture_.sink().all();
        }
        // Every post wakes the waiter, whatever the entry; a state change alone does not.
        EXPECT_EQ(c.op == kPost || c.op == kRetry || c.op == kFailure, d->event().posted());
        EXPECT_EQ(c.markedDown, !started().empty());
        // The recorded name shows that the mark-down was asked for; the flag shows that it also
        // took effect on the member.
        EXPECT_EQ(c.markedDown, !a_->flagIsSet(OxMCluster::kUp));
    }

    // A bare wake-up changes no entry.
    t.lock().p();
    t.clear();
    t.state(a_, SENT);
    t.lock().v();
    t.resetEvent();
    capture_.sink().clear();
    t.lock().p();
    t.post(nullptr);
    t.lock().v();
    EXPECT_TRUE(logged("SA: post(), wake up m.1.0\n"));
    EXPECT_EQ(SENT, of(t, a_));
    EXPECT_TRUE(d->event().posted());
    // A SENT entry is what keeps a table pending; an empty table is not.
    EXPECT_TRUE(t.isPending());
    t.lock().p();
    t.clear();
    t.lock().v();
    EXPECT_FALSE(t.isPending());
    // With no message queued the result is null.
    EXPECT_EQ(nullptr, d->popMetaData(t));
}

// The event remembers that it was posted but not how often. A waiter therefore has to look at the
// table after waking and cannot count one wake-up for each answer.
TEST_F(ScaleAcrossAnswersTest, TwoPostsWakeOneWaitAndTheNextWaitEndsOnTheTimer) {
    ASSERT_TRUE(a_ && b_);
    ScaleAcrossStepData* d = step("m.1.0")->scaleAcrossData();
    ScaleAcrossClusterStates& t = d->_scheduling_states;
    set(t, a_, SENT);
    set(t, b_, SENT);
    t.startTimer(5);
    answer(d, a_, nullptr);
    answer(d, b_, nullptr);
    t.wait();  // both posts before it: it returns at once, and takes the post
    // The wait consumed the post, so the next wait has to block.
    EXPECT_FALSE(d->event().posted());
    EXPECT_TRUE(logged("SA: wait(), waiting for a post() to m.1.0. Will timeout in 5 seconds.\n"));

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        t.wait();
        woke = true;
    });
    // Waits until the thread is really blocked, so that the clock step below is what wakes it.
    ASSERT_TRUE(wait_until([&] { return d->event().waiter_count() == 1; }));
    // The timer was set for 5 seconds: at 4999 ms the waiter must still sleep, and one more
    // millisecond releases it.
    clock_.advance(4999);
    EXPECT_FALSE(woke.load());
    clock_.advance(1);
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_TRUE(t.timerExpired());
}

// A wait whose timer nobody armed is still bounded by the time-out; one whose timer fired already (and
// whose post was taken) does not block at all.
TEST_F(ScaleAcrossAnswersTest, AWaitWithoutAnArmedTimerIsBoundedByTheTimeOut) {
    ASSERT_TRUE(a_);
    ScaleAcrossStepData* d = step("m.1.0")->scaleAcrossData();
    ScaleAcrossClusterStates& t = d->_scheduling_states;
    set(t, a_, SENT);
    std::thread waiter([&] {
        // The waiting thread holds the configuration lock because wait() itself has to arm the
        // timer here.
        ConfigReadLock config;
        t.wait();
    });
    ASSERT_TRUE(wait_until([&] { return d->event().waiter_count() == 1; }));
    // No startTimer() call was made, so it was wait() that armed the timer.
    EXPECT_TRUE(d->timer().armed());
    clock_.advance(5000);
    waiter.join();
    EXPECT_TRUE(t.timerExpired());
    // An expired timer stays expired until it is started again. If this call blocked, the test
    // would hang, since nothing is left to advance the clock.
    t.wait();  // returns at once
    EXPECT_EQ(0, d->event().waiter_count());
}

// The MAIN's gathered answers and a LOCAL's kept solutions hold their references until they go.
TEST_F(ScaleAcrossAnswersTest, GatheredAnswersHoldTheirReferencesUntilCleared) {
    ASSERT_TRUE(a_ && b_);
    ScaleAcrossStepData* d = step("m.1.0")->scaleAcrossData();
    // Reference counts are compared with this starting value, because the fixture and the daemon
    // hold references of their own.
    const int aRefs = a_->ref_count();
    ClusterMetaResourceAllocations* ca = d->_cluster_resources.do_get(a_);
    // The first request for a cluster creates its entry and later ones return the same object, so
    // asking twice for a_ still adds a single reference.
    EXPECT_EQ(ca, d->_cluster_resources.do_get(a_));
    EXPECT_NE(ca, d->_cluster_resources.do_get(b_));
    EXPECT_EQ(2u, d->_cluster_resources._cluster_allocations.size());
    EXPECT_EQ(aRefs + 1, a_->ref_count());
    auto* aid = new MetaResponseSchedulingAid();
    // The test's own reference keeps the object alive after clear(), so that its count can still
    // be read.
    aid->get_ref("test");
    ca->setSchedulingAid(aid);
    ca->setSchedulingAid(aid);
    // One reference is the test's and one the entry's; setting the same object twice must not add
    // a third, nor drop it in between.
    EXPECT_EQ(2, aid->ref_count());
    d->_cluster_resources.clear();
    EXPECT_EQ(1, aid->ref_count());
    EXPECT_EQ(aRefs, a_->ref_count());
    aid->rel_ref("test");

    auto* first = new Accumulator(1);
    auto* second = new Accumulator(1);
    first->get_ref("test");
    second->get_ref("test");
    {
        // The constructor takes a reference to first, and setting first again leaves the count at
        // 2. Setting second releases first, down to 1, and takes second up to 2. Leaving the block
        // destroys kept and brings second back to 1.
        ScaleAcrossLocalAccumulator kept(0, first);
        kept.setAccumulator(first);
        EXPECT_EQ(2, first->ref_count());
        kept.setAccumulator(second);
        EXPECT_EQ(1, first->ref_count());
        EXPECT_EQ(2, second->ref_count());
    }
    EXPECT_EQ(1, second->ref_count());
    first->rel_ref("test");
    second->rel_ref("test");
}

// One thread records answers while the other collects them with the step's time-out as its bound.
TEST_F(ScaleAcrossAnswersTest, AnswerTablesWithTwoThreads) {
    ASSERT_TRUE(a_ && b_);
    a_->set_cluster_up(true);
    b_->set_cluster_up(true);

    // The collection ends on the last answer, each message handed over once and in order.
    {
        ScaleAcrossStepData* d = step("m.1.0")->scaleAcrossData();
        ScaleAcrossClusterStates& t = d->_scheduling_states;
        set(t, a_, SENT);
        set(t, b_, SENT);
        t.startTimer(5);
        std::vector<std::string> seen;
        // The main thread polls this counter; the vector itself is read after the join, so it
        // needs no lock.
        std::atomic<int> seenCount{0};
        std::atomic<int> result{-1};
        std::thread collector([&] {
            // collectAnswers() must give this lock up while it waits and take it back afterwards.
            // If it kept it, the main thread's own gainControl() below would block for good.
            Thread::gainControl();  // as the negotiator holds it
            result = d->collectAnswers(
                         t,
                         [&](MetaData* m) {
                             seen.push_back(std::string(m->cluster() ? m->cluster()->name().c_str() : "?") +
                                            ":" + m->_step_id.c_str());
                             ++seenCount;
                         })
                         ? 1
                         : 0;
            Thread::loseControl();
        });
        ASSERT_TRUE(wait_until([&] { return d->event().waiter_count() == 1; }));
        // The waiter gave the control lock up: an answering thread can take it.
        Thread::gainControl();
        Thread::loseControl();
        auto* m1 = new MetaResponseStepArrived();
        m1->_step_id = "m.1.0";
        answer(d, a_, m1);
        // Waits for the first message to be handled and for the collector to block again. This
        // fixes the order a, b and makes sure that the second answer has to wake a sleeping
        // thread.
        ASSERT_TRUE(wait_until([&] { return seenCount == 1 && d->event().waiter_count() == 1; }));
        // b_ is still SENT, so one answer must not end the collection.
        EXPECT_EQ(-1, result.load());
        auto* m2 = new MetaResponseStepArrived();
        m2->_step_id = "m.1.0";
        answer(d, b_, m2);
        collector.join();
        EXPECT_EQ(1, result.load());
        EXPECT_EQ((std::vector<std::string>{"a:m.1.0", "b:m.1.0"}), seen);
        EXPECT_TRUE(logged("SA: everything arrived for m.1.0\n"));
        EXPECT_EQ(RECEIVED, of(t, a_));
        EXPECT_EQ(RECEIVED, of(t, b_));
        EXPECT_TRUE(started().empty());
        // Both messages were taken out on the way, so none is left for a later collection.
        EXPECT_EQ(0u, d->queuedMetaData());
    }

    // The collection ends on the time-out: the silent member times out and is marked down, the answer that
    // came stays.
    {
        ScaleAcrossStepData* d = step("m.2.0")->scaleAcrossData();
        ScaleAcrossClusterStates& t = d->_scheduling_states;
        set(t, a_, SENT);
        set(t, b_, SENT);
        t.startTimer(5);
        std::atomic<int> result{-1};
        std::thread collector([&] {
            ConfigReadLock config;
            result = d->collectAnswers(t, nullptr) ? 1 : 0;
        });
        answer(d, a_, nullptr);
        // The answer from a_ may arrive before or after the collector starts to wait, so the test
        // looks for the state both orders lead to: a_ recorded and the collector blocked on b_.
        ASSERT_TRUE(wait_until([&] { return of(t, a_) == RECEIVED && d->event().waiter_count() == 1; }));
        clock_.advance(4999);
        EXPECT_EQ(-1, result.load());
        clock_.advance(1);
        collector.join();
        EXPECT_EQ(0, result.load());
        EXPECT_TRUE(logged("SA: timeout waiting on m.2.0\n"));
        EXPECT_EQ(RECEIVED, of(t, a_));
        EXPECT_EQ(TIMEOUT, of(t, b_));
        // One name, because just the entry that was still SENT leads to a mark-down.
        EXPECT_EQ(std::vector<std::string>{"cm::markClusterDownThread"}, started());
        EXPECT_FALSE(b_->flagIsSet(OxMCluster::kUp));
        EXPECT_TRUE(a_->flagIsSet(OxMCluster::kUp));

        // The time-out is spent for the attempt: a later collection with a cluster SENT does not wait.
        set(t, a_, SENT);
        started_threads().clear();
        ConfigReadLock config;
        // Runs on the test's own thread, where a blocking wait would never end. The false result
        // and a_ turning to TIMEOUT show that the spent timer was applied at once.
        EXPECT_FALSE(d->collectAnswers(t, nullptr));
        EXPECT_EQ(TIMEOUT, of(t, a_));
        // A late answer still counts.
        answer(d, a_, nullptr);
        EXPECT_EQ(RECEIVED, of(t, a_));
        EXPECT_TRUE(logged("SA: post(), wake up m.2.0 after timeout\n"));
    }
}

// A Pending step waiting for its arrivals when one member goes down: its entry times out, the members that
// had answered are asked again and the step's bound starts again; the wait ends on their new answers, or
// on the new time-out.
TEST_F(ScaleAcrossAnswersTest, MarkingAMemberDownWhileAStepWaitsForItsAnswers) {
    // Two rounds share one clock. In each, a_ is still to answer and b_ has answered when a_ is
    // marked down three seconds into a five-second bound. The rounds differ in whether b_ answers
    // the repeated request.
    ASSERT_TRUE(a_ && b_);
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "b answers again" : "b stays silent");
        a_->set_cluster_up(true);
        b_->set_cluster_up(true);
        started_threads().clear();
        ScaleAcrossStepData* d = step(answers ? "m.1.0" : "m.2.0", Step::PENDING)->scaleAcrossData();
        ScaleAcrossClusterStates& t = d->_arrival_states;
        set(t, a_, SENT);
        set(t, b_, RECEIVED);
        t.startTimer(5);
        std::atomic<int> result{-1};
        std::thread collector([&] {
            ConfigReadLock config;
            result = d->collectAnswers(t, nullptr) ? 1 : 0;
        });
        ASSERT_TRUE(wait_until([&] { return d->event().waiter_count() == 1; }));
        clock_.advance(3000);
        {
            ConfigReadLock config;
            // Called directly here, so the change comes from outside the collection while the
            // collector sleeps.
            daemon_->markClusterDown(a_);
        }
        EXPECT_EQ(TIMEOUT, of(t, a_));
        EXPECT_EQ(SENT, of(t, b_));
        // Still waiting, now for b, with a full time-out from the mark-down.
        clock_.advance(4000);
        // 7000 ms have now passed since the timer was first set, beyond its original 5000. The
        // collector is still waiting because the mark-down at 3000 began a new bound that ends at
        // 8000.
        EXPECT_EQ(-1, result.load());
        EXPECT_EQ(1, d->event().waiter_count());
        if (answers) {
            d->lock().p();
            t.post(b_);
            d->lock().v();
            collector.join();
            // The collection succeeds although a_ is at TIMEOUT: what counts is that nothing is
            // left SENT, not that each member answered.
            EXPECT_EQ(1, result.load());
            EXPECT_EQ(RECEIVED, of(t, b_));
            EXPECT_TRUE(b_->flagIsSet(OxMCluster::kUp));
        } else {
            // Brings the total to 8000 ms, the end of the new bound.
            clock_.advance(1000);
            collector.join();
            EXPECT_EQ(0, result.load());
            EXPECT_EQ(TIMEOUT, of(t, b_));
            EXPECT_FALSE(b_->flagIsSet(OxMCluster::kUp));
        }
        EXPECT_EQ(TIMEOUT, of(t, a_));
        EXPECT_FALSE(a_->flagIsSet(OxMCluster::kUp));
        // In the round where b_ answers, the timer still has a second to run; cancelling it keeps
        // it from firing when the next round moves the clock.
        t.cancelTimer();
    }
}

TEST_F(ScaleAcrossAnswersTest, WaitingForTheDistributionEndsOnTheArrivalsOrOnTheTimeOut) {
    ASSERT_TRUE(a_ && b_);
    for (bool arrives : {true, false}) {
        SCOPED_TRACE(arrives ? "b answers" : "b is silent");
        // The log is emptied for each round, because both messages are checked in both rounds and
        // a line from the first would break the checks in the second.
        capture_.sink().clear();
        b_->set_cluster_up(true);
        started_threads().clear();
        cmStep* s = step(arrives ? "m.1.0" : "m.2.0");
        ScaleAcrossClusterStates& t = s->scaleAcrossData()->_arrival_states;
        set(t, a_, RECEIVED);
        set(t, b_, SENT);
        t.startTimer(5);
        std::thread waiter([&] {
            ConfigReadLock config;
            s->waitForDistribute();
        });
        ASSERT_TRUE(wait_until([&] { return s->scaleAcrossData()->event().waiter_count() == 1; }));
        if (arrives) {
            t.lock().p();
            t.post(b_);
            t.lock().v();
        } else {
            clock_.advance(5000);
        }
        waiter.join();
        EXPECT_EQ(arrives ? RECEIVED : TIMEOUT, of(t, b_));
        EXPECT_EQ(arrives, logged("SA: Distribute: step m.1.0 all StepArrived responses received\n"));
        EXPECT_EQ(!arrives, logged("SA: Distribute: step m.2.0 timeout waiting for StepArrived\n"));
        EXPECT_EQ(!arrives, !b_->flagIsSet(OxMCluster::kUp));
        // The wait must leave the step's timer and event clean in both outcomes, since a left-over
        // post or a running timer would cut the step's next wait short.
        EXPECT_FALSE(s->scaleAcrossData()->timer().armed());
        EXPECT_FALSE(s->scaleAcrossData()->event().posted());
    }
}

// A request that cannot be queued (no contact with the member) fails at once: the collection does not wait
// for it.
TEST_F(ScaleAcrossAnswersTest, ARequestThatCannotBeQueuedFailsAtOnce) {
    ASSERT_TRUE(a_ && b_);
    ScaleAcrossStepData* d = step("m.1.0")->scaleAcrossData();
    d->_scheduling_states.startTimer(5);
    auto* order = new MetaOrderScheduleMaxSubStep();
    order->get_ref("test");
    {
        ConfigReadLock config;
        // Each entry is first set to SENT and then failed when the request cannot be queued, which
        // the two log lines below show for a_.
        request_answers(d->step(), order, {a_, b_});
    }
    order->rel_ref("test");
    EXPECT_TRUE(logged("SA: ScaleAcrossStepCluster::state(m.1.0, a) NOT_FOUND->SENT\n"));
    EXPECT_TRUE(logged("SA: postFailure(), wake up m.1.0\n"));
    EXPECT_EQ(TIMEOUT, of(d->_scheduling_states, a_));
    EXPECT_EQ(TIMEOUT, of(d->_scheduling_states, b_));
    ConfigReadLock config;
    // True, because no entry is SENT any more: a failed request leaves the entry at TIMEOUT but is
    // not a time-out of the collection.
    EXPECT_TRUE(d->collectAnswers(d->_scheduling_states, nullptr));
    // The clock never moved, so the full 5 seconds remain and the collection did not use up the
    // timer.
    EXPECT_EQ(5, static_cast<int>(d->timer().get_remaining_time() / 1000));
}

TEST_F(ScaleAcrossAnswersTest, ActiveSynchronizedClustersAreThoseOfTheCycleThatHoldTheStep) {
    ASSERT_TRUE(a_ && b_);
    cmStep* s = step("m.1.0");
    ScaleAcrossStepData* d = s->scaleAcrossData();
    set(d->_arrival_states, a_, RECEIVED);
    set(d->_arrival_states, b_, RECEIVED);
    ScaleAcrossClusterList out;
    // The step has arrivals from both clusters, but the daemon's table for the cycle is still
    // empty, and a cluster must be RECEIVED in both.
    s->getScaleAcrossActiveSynchronizedClusters(out);
    EXPECT_TRUE(out.empty()) << "no cluster answered the cycle";

    ScaleAcrossClusterStates& cycle = daemon_->scaleAcrossSync()._dispatch_cycle_states;
    set(cycle, b_, RECEIVED);
    set(cycle, a_, RECEIVED);
    set(d->_arrival_states, a_, SENT);
    s->getScaleAcrossActiveSynchronizedClusters(out);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(b_, out[0].get());
    set(d->_arrival_states, a_, RECEIVED);
    out.clear();
    s->getScaleAcrossActiveSynchronizedClusters(out);
    ASSERT_EQ(2u, out.size());
    // b_ was entered into the cycle's table first, and the result follows that table and not the
    // step's own.
    EXPECT_EQ(b_, out[0].get());  // in the cycle's order
    EXPECT_EQ(a_, out[1].get());
    cycle.lock().p();
    // This table belongs to the daemon and not to the step, so the test empties it before it ends.
    cycle.clear();
    cycle.lock().v();
}

TEST_F(ScaleAcrossAnswersTest, DestroyingTheDataWakesItsWaiterAndReleasesWhatItHolds) {
    ASSERT_TRUE(a_);
    cmStep* s = step("m.1.0");
    // A second data object, separate from the one the step already has, so that the test can
    // destroy it on its own.
    auto data = std::make_unique<ScaleAcrossStepData>(s);
    auto* m = new MetaResponseStepArrived();
    m->get_ref("test");
    set(data->_scheduling_states, a_, SENT);
    data->_scheduling_states.startTimer(5);
    data->lock().p();
    data->pushMetaData(m, a_);
    data->lock().v();
    // One reference is the test's and the other the message queue's.
    EXPECT_EQ(2, m->ref_count());
    // Taken after the table entry and the queued message have each been given the cluster, so both
    // are part of this count.
    const int clusterRefs = a_->ref_count();
    std::thread waiter([&] { data->_scheduling_states.wait(); });
    ASSERT_TRUE(wait_until([&] { return data->event().waiter_count() == 1; }));
    // Destroys the data while a thread is blocked in it. Without a wake-up from the destructor the
    // join below would never return. The waiter count checked just before guarantees that the
    // thread is already inside wait().
    data.reset();
    waiter.join();
    EXPECT_EQ(1, m->ref_count());
    EXPECT_EQ(clusterRefs - 1, a_->ref_count());  // the entry's reference (the message keeps its own)
    m->rel_ref("test");
}

}  // namespace
