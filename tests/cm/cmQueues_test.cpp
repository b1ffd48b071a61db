// The step queues by state, their orders, the queue information of the job query and the user limits,
// on a configured daemon with the fake clock.
#include <algorithm>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/StepFiling.h"
#include "cm/records/ClassRec.h"
#include "cm/records/QueueOrder.h"
#include "config/OxConfig.h"
#include "job/Job.h"
#include "log/DebugFlags.h"

namespace {

// A daemon with a schedd machine and helpers that build filed steps the way arrival does.
class QueuesTest : public CmFixture {
protected:
    void SetUp() override {
        startDaemon();
        // Registry records outlive a test, and a machine's tree of placed steps keeps no references: every
        // test has a machine of its own.
        const std::string name =
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".queues.test";
        // The reference from this lookup is kept for the whole test and released at the end of
        // TearDown.
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    }
    void TearDown() override {
        {
            // The locks are taken in the order configuration, then queues, and both are released
            // at the end of this block, before the references to the steps are dropped.
            ConfigReadLock config;
            daemon_->lockQueues("test");
            // Every step the test made leaves the daemon's queues first. Dropping its reference
            // while it was still filed would leave the queues with a step the test no longer keeps
            // alive.
            for (cmStep* s : steps_) retire(s);
            daemon_->unlockQueues("test");
        }
        for (cmStep* s : steps_) {
            // The machine's tree of its schedd's steps is cleared separately, since retire() deals
            // only with the daemon's queues and records.
            schedd_->scheddSteps.dequeue(s);
            s->rel_ref("test");
        }
        // schedd_ is still null if SetUp stopped before the lookup.
        if (schedd_) schedd_->rel_ref("test");
    }

    // A step of user/group in class cls with its records set, not yet filed.
    cmStep* makeStep(const char* user = "alice", const char* group = "staff", const char* cls = "small") {
        // The ids run queues.1.0, queues.2.0 and so on, taken from the number of steps made so
        // far, so they are distinct within a test.
        auto* s = new cmStep((std::string("queues.") + std::to_string(steps_.size() + 1) + ".0").c_str());
        s->get_ref("test");
        // The exemption covers the set-up of the step only. It is switched off again below, before
        // the step reaches the queues, so the locking in the tests themselves is not exempt.
        s->lock().set_rank_exempt(true);
        s->setScheddMachine(schedd_);
        // userRec() and groupRec() are used right after this, so the records have to be bound
        // first.
        s->bindRecords(user, group, cls);
        // The totals are raised by hand, because a step made here has not passed through the
        // daemon's own arrival code.
        s->userRec()->total_steps++;
        s->groupRec()->total_steps++;
        // Later steps get higher arrival numbers. Steps made without moving the clock share one
        // queue time, so with equal SYSPRIO this number keeps them in the order they were made.
        s->setArrivalSeq(++cmStep::GlobalStepCnt);
        s->setMark(cmStep::kMarkActive, true);  // active in its job, as set-up on arrival makes it
        const int now = static_cast<int>(Clock::get().now());
        s->setJobQueueDate(now);
        s->setQueueTime(now);
        s->lock().set_rank_exempt(false);
        steps_.push_back(s);
        return s;
    }
    // Files a new step as arrival does.
    // The queue work of a unit of work holds the configuration lock for read.
    cmStep* file(cmStep* s) {
        // The step enters the global tree before it is filed. retire() later looks there to tell a
        // filed step from one that was only made.
        daemon_->queues().global_steppath.enqueue(s, s);
        ConfigReadLock config;
        daemon_->lockQueues("test");
        cm::add_step_queue(s);
        daemon_->unlockQueues("test");
        return s;
    }
    cmStep* fileNew(const char* user = "alice", const char* group = "staff", const char* cls = "small") {
        return file(makeStep(user, group, cls));
    }
    // One move through the queues: out of the queues of its state, change, back in.
    template <class F>
    void move(cmStep* s, F change) {
        ConfigReadLock config;
        // The locks nest as configuration, queues, step, and are released the other way round.
        daemon_->lockQueues("test");
        s->lock().p();
        // The step has to leave while it still has its old state, since that state tells which
        // queues it is in. Changing it first would make dequeue_step() look in the wrong ones.
        cm::dequeue_step(s);
        change(s);
        // enqueue_step() may settle on another state than the change left: a change that merely
        // sets a hold flag on an idle step ends in HOLD.
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    // Takes a step out of every queue and record (the step ends). REQUIRES: "Update Queues" held.
    void retire(cmStep* s) {
        // Only a filed step ends through the queues.
        cmStep* filed = daemon_->queues().global_steppath.find_r(s);
        if (!filed) return;
        // find_r() returned the step with a reference of its own, which is given back at once; the
        // test's reference still keeps the step alive.
        filed->rel_ref();
        s->lock().p();
        if (s->state() != Step::TERMINATED) {
            cm::dequeue_step(s);
            // Filing the step again as TERMINATED lets the normal path for an ended step update
            // the records, so the test does not have to correct the counts itself.
            s->state(Step::TERMINATED);
            cm::enqueue_step(s);
        }
        s->lock().v();
    }

    // Returns the steps in the order of the queue, so comparing the result with a vector checks
    // both the contents and the order. The stack holds the position of the walk between the calls.
    static std::vector<cmStep*> walk(BTreeManager<cmStep, cmStep>& q) {
        std::vector<cmStep*> out;
        BT_Path::Stack stack;
        for (void* p = q.path().BT_Path::locate_first(stack); p; p = q.path().BT_Path::locate_next(stack))
            out.push_back(static_cast<cmStep*>(p));
        return out;
    }
    static bool holds(StepIndex& q, cmStep* s) { return q.contains(s); }
    bool queued(cmStep* s) { return (s->marks() & cmStep::kMarkQueued) != 0; }

    cmMachine* schedd_ = nullptr;
    std::vector<cmStep*> steps_;
};

// ---- orders ----

// Two bare steps whose keys a case sets; records only where the case needs a favoured user.
struct OrderCase {
    const char* name;
    int flagsA, flagsB;        // step flags (favoured job 0x4)
    bool favUserA, favUserB;
    int sysA, sysB;            // SYSPRIO in effect
    int qtA, qtB;              // queue time
    int seqA, seqB;            // arrival numbers
    int expected;              // step_prio_compare(a, b)
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class StepPrioOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(StepPrioOrder, RanksByItsKeysInTurn) {
    const OrderCase& c = GetParam();
    // The records are declared before the steps, so they are destroyed after them and the steps'
    // pointers stay valid to the end.
    UserRec ua("ua"), ub("ub");
    if (c.favUserA) ua.flags |= UserRec::kFavored;
    if (c.favUserB) ub.flags |= UserRec::kFavored;
    cmStep a("a.1.0"), b("b.1.0");
    a.setUserRec(&ua);
    b.setUserRec(&ub);
    // For a case without flags this sets no bit, so the call needs no condition.
    a.setStepFlag(c.flagsA, true);
    b.setStepFlag(c.flagsB, true);
    a.sysprio_ = c.sysA;
    b.sysprio_ = c.sysB;
    a.setQueueTime(c.qtA);
    b.setQueueTime(c.qtB);
    a.setArrivalSeq(c.seqA);
    b.setArrivalSeq(c.seqB);
    EXPECT_EQ(step_prio_compare(&a, &b), c.expected);
    // The swapped call has to give the exact opposite, which a tree needs from its order. For
    // equal steps both results are 0.
    EXPECT_EQ(step_prio_compare(&b, &a), -c.expected);
}

// Each case sets the lower keys against the key it tests. In the first, b has a favoured user and
// SYSPRIO 100 against 0, yet a wins by its favoured job. In EarlierQueueTimeFirst, a arrived first
// but has queue time 100 against 50, so the result is 1. In ArrivalNumberIsUnsigned, -1 reads as
// 4294967295 and so comes after 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepPrioOrder,
    ::testing::Values(
        OrderCase{"FavouredJobBeatsFavouredUser", Step::kFlagFavored, 0, false, true, 0, 100, 0, 0, 1, 2, -1},
        OrderCase{"FavouredUserBeatsSysprio", 0, 0, true, false, 0, 100, 0, 0, 1, 2, -1},
        OrderCase{"HigherSysprioFirst", 0, 0, false, false, 3, -5, 0, 0, 2, 1, -1},
        OrderCase{"EarlierQueueTimeFirst", 0, 0, false, false, 7, 7, 100, 50, 1, 2, 1},
        OrderCase{"EarlierArrivalFirst", 0, 0, false, false, 7, 7, 100, 100, 3, 4, -1},
        // The arrival number compares unsigned: a wrapped number comes after every positive one.
        OrderCase{"ArrivalNumberIsUnsigned", 0, 0, false, false, 7, 7, 100, 100, -1, 4, 1},
        OrderCase{"SameStepIsEqual", 0, 0, false, false, 7, 7, 100, 100, 4, 4, 0}),
    [](const ::testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

TEST(StepUprioOrder, UserPriorityThenComputedSysprioThenJobDateThenId) {
    cmStep a("a.1.0"), b("b.1.0");
    // The higher number ranks first: a with 10 comes after b with 20, although its computed
    // SYSPRIO is 100 against 0.
    a.stepVars()->user_priority_ = 10;
    b.stepVars()->user_priority_ = 20;
    a.last_sysprio_ = 100;
    b.last_sysprio_ = 0;
    EXPECT_EQ(step_uprio_compare(&a, &b), 1) << "the user's own priority ranks before SYSPRIO";
    b.stepVars()->user_priority_ = 10;
    EXPECT_EQ(step_uprio_compare(&a, &b), -1) << "then the computed SYSPRIO";
    // With both priorities equal and no job on either step, only the ids are left: "a.1.0" sorts
    // before "b.1.0".
    b.last_sysprio_ = 100;
    EXPECT_EQ(step_uprio_compare(&a, &b), -1) << "then by step id";
    b.setStepFlag(Step::kFlagFavored, true);
    EXPECT_EQ(step_uprio_compare(&a, &b), 1) << "a favoured job first of all";
}

// Within one queue date a schedd's jobs follow its numbers, not their ids' text (job 999 before job 1000).
TEST(StepUprioOrder, OneScheddsJobsOfOneDateGoByNumber) {
    Job* j999 = Job::allocate();
    Job* j1000 = Job::allocate();
    for (Job* j : {j999, j1000}) {
        j->get_ref("test");
        // The host and the queue date are the same for both jobs, so the job number is the first
        // thing that differs.
        j->schedd_host_ = "node1";
        j->queue_date_ = 1700000000;
    }
    j999->number_ = 999;
    j1000->number_ = 1000;
    cmStep a("node1.999.0"), b("node1.1000.0");
    a.setJob(j999);
    b.setJob(j1000);
    // By text "node1.1000.0" would come first, because '1' sorts before '9'. The number 999 is
    // below 1000, so a is first.
    EXPECT_EQ(step_uprio_compare(&a, &b), -1);
    EXPECT_EQ(step_uprio_compare(&b, &a), 1);
    // The steps let go of their jobs before the job references are released below, and the same
    // step pair then shows the plain id order.
    a.setJob(nullptr);
    b.setJob(nullptr);
    EXPECT_EQ(step_uprio_compare(&a, &b), 1) << "steps without their job keep the id order";
    j999->rel_ref("test");
    j1000->rel_ref("test");
}

TEST(SwapKey, ExchangesQueueTimeAndArrivalAndSysprioOnlyWhenItDiffers) {
    cmStep a("a.1.0"), b("b.1.0");
    // SYSPRIO is equal to begin with, so the first swap can be seen to exchange the other keys
    // alone.
    a.sysprio_ = b.sysprio_ = 5;
    a.previous_sysprio_ = 11;
    b.previous_sysprio_ = 12;
    a.setQueueTime(100);
    b.setQueueTime(200);
    a.setArrivalSeq(1);
    b.setArrivalSeq(2);
    cm::swap_key(&a, &b);
    EXPECT_EQ(a.queueTime(), 200);
    EXPECT_EQ(b.queueTime(), 100);
    EXPECT_EQ(a.arrivalSeq(), 2);
    EXPECT_EQ(b.arrivalSeq(), 1);
    EXPECT_EQ(a.previous_sysprio_, 11) << "equal SYSPRIO leaves the previous values alone";
    EXPECT_EQ(b.previous_sysprio_, 12);

    b.sysprio_ = 9;
    cm::swap_key(&a, &b);
    // The values 5 and 9 change places, and each step keeps its own old value as the previous one:
    // 5 for a and 9 for b. The queue times are exchanged a second time too, so a is back at 100.
    EXPECT_EQ(a.sysprio_, 9);
    EXPECT_EQ(b.sysprio_, 5);
    EXPECT_EQ(a.previous_sysprio_, 5);
    EXPECT_EQ(b.previous_sysprio_, 9);

    // The flag on one of the two steps is enough to stop the whole exchange, the queue time and
    // arrival number included.
    b.setStepFlag(Step::kFlagSysprioFixed, true);
    cm::swap_key(&a, &b);
    EXPECT_EQ(a.sysprio_, 9) << "a fixed SYSPRIO keeps every key";
    EXPECT_EQ(a.queueTime(), 100);
}

// ---- the queues of the idle states ----

TEST_F(QueuesTest, QueuedIdleStepWaitsOnGlobalWaitClassAndUserQueues) {
    cmStep* s = fileNew();
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_TRUE(queued(s));
    EXPECT_EQ(walk(daemon_->queues().globalwaitpath), std::vector<cmStep*>{s});
    // One queued step is found in the global queue and also in the queues of its class, its user
    // and its group. The records count it once each.
    EXPECT_TRUE(holds(s->classRec()->class_queue, s));
    EXPECT_TRUE(holds(s->userClassRec()->queue, s));
    EXPECT_TRUE(holds(s->groupClassRec()->queue, s));
    EXPECT_EQ(s->userRec()->steps_queued, 1);
    EXPECT_EQ(s->groupRec()->steps_queued, 1);
    EXPECT_EQ(s->userClassRec()->stepsQueued(), 1);
    EXPECT_EQ(s->enqueueState(), Step::IDLE);
    EXPECT_TRUE(s->scheddMachine()->scheddSteps.find_r(s) == s);
    // Gives back the reference that find_r() took in the check above.
    s->rel_ref(nullptr);

    cmStep* fast = makeStep();
    // The mark is set before filing, because filing chooses between the fast path and the global
    // wait queue.
    fast->setFastPath(true);
    file(fast);
    EXPECT_EQ(walk(daemon_->queues().fastpath), std::vector<cmStep*>{fast});
    // Still 1, from the first step: a fast path step is not put on the global wait queue as well.
    EXPECT_EQ(daemon_->queues().globalwaitpath.count(), 1);
}

TEST_F(QueuesTest, HeldStepLeavesTheQueuedCountsAndIsCountedAgainOnRelease) {
    cmStep* s = fileNew();
    // The change sets only the flag; enqueue_step() turns it into the HOLD state.
    move(s, [](cmStep* st) { st->setStepFlag(Step::kFlagUserHold, true); });
    EXPECT_EQ(s->state(), Step::HOLD);
    EXPECT_FALSE(queued(s));
    EXPECT_EQ(walk(daemon_->queues().holdpath), std::vector<cmStep*>{s});
    EXPECT_EQ(daemon_->queues().globalwaitpath.count(), 0);
    EXPECT_FALSE(holds(s->classRec()->class_queue, s));
    // The held step leaves its class queue but stays known to its user's class record, on the side
    // of the steps that are not queued.
    EXPECT_TRUE(holds(s->userClassRec()->notqueued_queue, s));
    EXPECT_EQ(s->userRec()->steps_queued, 0);

    // The release: out of the hold queue, the hold bit off, counted again, filed again.
    daemon_->lockQueues("test");
    s->lock().p();
    cm::dequeue_step(s);
    s->setStepFlag(Step::kFlagUserHold, false);
    // The hold had put the step on the not-queued queues of its user and group. It has to come off
    // them before add_to_user() counts it as queued again, or it would be on both sides at once.
    s->dequeue_usergroup_notqueued();
    cm::add_to_user(s);
    cm::enqueue_step(s);
    s->lock().v();
    daemon_->unlockQueues("test");
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_TRUE(queued(s));
    EXPECT_EQ(daemon_->queues().holdpath.count(), 0);
    EXPECT_EQ(daemon_->queues().globalwaitpath.count(), 1);
    EXPECT_EQ(s->userRec()->steps_queued, 1);
    EXPECT_TRUE(holds(s->userClassRec()->queue, s));
}

TEST_F(QueuesTest, FutureStartDateDefersAndAPassedOneQueues) {
    cmStep* later = makeStep();
    // The start date is set before filing, since filing compares it with the clock: 600 seconds
    // ahead gives DEFERRED, and one second ago, further down, gives IDLE.
    later->stepVars()->start_date_ = Clock::get().now() + 600;
    file(later);
    EXPECT_EQ(later->state(), Step::DEFERRED);
    EXPECT_TRUE(daemon_->queues().DeferredQueue.is_queued(later));
    EXPECT_EQ(later->deferredDueTime(), later->stepVars()->start_date_);
    EXPECT_EQ(later->userRec()->steps_queued, 0);

    cmStep* past = makeStep();
    past->stepVars()->start_date_ = Clock::get().now() - 1;
    file(past);
    EXPECT_EQ(past->state(), Step::IDLE);
    EXPECT_TRUE(queued(past));
    // A step that was not deferred has no due time, which reads as 0.
    EXPECT_EQ(past->deferredDueTime(), 0);
}

TEST_F(QueuesTest, EnqueuingTheSameStateAgainKeepsTheFirstStamp) {
    cmStep* s = fileNew();
    const timeval first = s->queueChangeStamp();
    clock_.advance(5000);
    // The step goes out and back in with its state unchanged, 5 seconds later, and the stamp does
    // not move. The hold that follows does change the state and takes the new time, first + 5.
    move(s, [](cmStep*) {});
    EXPECT_EQ(s->queueChangeStamp().tv_sec, first.tv_sec);
    move(s, [](cmStep* st) { st->setStepFlag(Step::kFlagSystemHold, true); });
    EXPECT_EQ(s->queueChangeStamp().tv_sec, first.tv_sec + 5);
}

// The schedd hears when a step began to wait: once on filing, again only after the step stopped waiting.
TEST_F(QueuesTest, EligibilityIsToldWhenAStepBeginsToWaitNotWhenItIsPutBack) {
    // The recording queue goes in before the first step is filed, so the notice sent on filing is
    // caught as well.
    auto* orders = new RecordingQueue(schedd_);
    schedd_->setQueue(kScheddQueue, orders);
    cmStep* s = fileNew();
    EXPECT_EQ(orders->codes(), std::vector<int>{235});
    clock_.advance(5000);
    move(s, [](cmStep*) {});
    move(s, [](cmStep*) {});
    EXPECT_EQ(orders->codes(), std::vector<int>{235}) << "put back in its place twice";
    move(s, [](cmStep* st) { st->setStepFlag(Step::kFlagSystemHold, true); });
    // This is a release done inside move(): the step is already out of its queues here, and is
    // filed as idle again once the function returns.
    move(s, [](cmStep* st) {
        st->setStepFlag(Step::kFlagSystemHold, false);
        st->dequeue_usergroup_notqueued();
        cm::add_to_user(st);
    });
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(orders->codes(), (std::vector<int>{235, 235}));
    // The eligible time is that of the second wait, 5 seconds after the first filing, not the
    // original one.
    EXPECT_EQ(s->eligible(), Clock::get().now());
}

using QueuesDeathTest = QueuesTest;

TEST_F(QueuesDeathTest, HoldAndDeferredAreReachedOnlyThroughTheIdleBranch) {
    // In this style the child process runs the test again from its start rather than continuing
    // from a fork, which matters when the daemon has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cmStep* s = makeStep();
    for (int st : {int(Step::HOLD), int(Step::DEFERRED)}) {
        s->state(st);
        // The statement runs in the child process, so the locks it takes are not held in this one
        // when the loop goes round again.
        EXPECT_DEATH(
            {
                daemon_->lockQueues("test");
                s->lock().p();
                cm::enqueue_step(s);
            },
            st == Step::HOLD ? "cannot be enqueued hold" : "cannot be enqueued deferred");
    }
    // Back in the idle state the same step files normally, which shows that the attempts above
    // left this process's queues untouched.
    s->state(Step::IDLE);
    file(s);
}

// ---- limits ----

TEST_F(QueuesTest, MaxQueuedHoldsTheThirdStepBackUntilAPlaceFrees) {
    // The record is fetched by name before any step exists, and the steps made for "bob" are then
    // bound to the same record and its limit.
    UserRec* u = daemon_->do_get_user("bob");
    u->max_steps_queued = 2;
    cmStep* a = fileNew("bob");
    cmStep* b = fileNew("bob");
    cmStep* c = fileNew("bob");
    EXPECT_TRUE(queued(a) && queued(b));
    EXPECT_EQ(c->state(), Step::NOTQUEUED);
    EXPECT_TRUE(c->stepFlags() & Step::kFlagNotQueuedUser);
    // Two steps fill the limit of 2, so the record is marked as full, and the third step carries
    // the flag that says the user's limit held it back.
    EXPECT_TRUE(u->flags & UserRec::kAtMax);
    EXPECT_TRUE(holds(c->classRec()->class_notqueued_queue, c));
    EXPECT_TRUE(holds(c->userClassRec()->notqueued_queue, c));
    EXPECT_EQ(u->steps_queued, 2);

    // Moving the clock on makes the promotion time differ from the time of filing, so the queue
    // time check below can tell them apart.
    clock_.advance(60000);
    const int promoted_at = static_cast<int>(Clock::get().now());
    // Holding a lowers the count from 2 to 1, and c takes the free place within the same move,
    // without a further call from the test.
    move(a, [](cmStep* st) { st->setStepFlag(Step::kFlagSystemHold, true); });
    EXPECT_EQ(c->state(), Step::IDLE);
    EXPECT_TRUE(queued(c));
    EXPECT_FALSE(c->stepFlags() & cmStep::kNotQueuedMask);
    EXPECT_EQ(c->queueTime(), promoted_at) << "a promoted step is ordered as if it arrived now";
    EXPECT_TRUE(holds(c->classRec()->class_queue, c));
    EXPECT_FALSE(holds(c->classRec()->class_notqueued_queue, c));
    // The count is 2 again, now made up of b and c.
    EXPECT_EQ(u->steps_queued, 2);
}

struct LimitCase {
    const char* name;
    // In both limits -1 means no limit, and 0 lets no step queue at all.
    int maxQueued, maxIdle;
    int filed;        // steps filed
    int expectQueued;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// QueuesTest is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class QueueLimits : public QueuesTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(QueueLimits, QueueAsManyAsTheLimitsAllow) {
    const LimitCase& lc = GetParam();
    GroupRec* g = daemon_->do_get_group("limits");
    // The limits are set on the group alone, so the user's record has no part in the results.
    g->max_steps_queued = lc.maxQueued;
    g->max_steps_idle = lc.maxIdle;
    int n = 0;
    // The mark is read as soon as a step is filed, so n counts the steps that were let in on
    // arrival. The group's own count has to agree with it below.
    for (int i = 0; i < lc.filed; ++i) n += queued(fileNew("carol", "limits")) ? 1 : 0;
    EXPECT_EQ(n, lc.expectQueued);
    EXPECT_EQ(g->steps_queued, lc.expectQueued);
}

// Nothing starts to run here, so the idle limit works like the queued limit: with at most 2 idle,
// two of five steps get in and three are kept back.
INSTANTIATE_TEST_SUITE_P(Cases, QueueLimits,
                         ::testing::Values(LimitCase{"NoLimit", -1, -1, 5, 5}, LimitCase{"ZeroRefusesAll", 0, -1, 3, 0},
                                           LimitCase{"MaxQueued", 3, -1, 5, 3},
                                           LimitCase{"MaxIdle", -1, 2, 5, 2},
                                           LimitCase{"IdleZeroRefusesAll", -1, 0, 2, 0}),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

TEST_F(QueuesTest, RaisingALimitPromotesTheUsersBestStepFirst) {
    UserRec* u = daemon_->do_get_user("dave");
    // One place, which the first step takes, so the next two are kept back and compete for the
    // place that comes free later.
    u->max_steps_queued = 1;
    cmStep* a = fileNew("dave");
    // Of one class, the user's own order picks: the computed SYSPRIO ranks there after the user priority.
    cmStep* low = makeStep("dave");
    // sysprio_ is the value in effect and last_sysprio_ the computed one. The user's own order
    // compares the computed value, and setting both alike keeps the two orders consistent.
    low->sysprio_ = low->last_sysprio_ = 1;
    // low is filed before high, so picking by arrival would give the opposite of the expected
    // result.
    file(low);
    cmStep* high = makeStep("dave");
    high->sysprio_ = high->last_sysprio_ = 50;
    file(high);
    ASSERT_TRUE(queued(a));
    ASSERT_EQ(low->state(), Step::NOTQUEUED);
    ASSERT_EQ(high->state(), Step::NOTQUEUED);

    {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        u->max_steps_queued = 2;
        // Changing the number does not move any step; this call does the promotion, with the
        // configuration and queue locks held. One place has opened, going from 1 to 2, so one step
        // is taken and the user is at the maximum again.
        u->check_maxqueued_user();
        daemon_->unlockQueues("test");
    }
    EXPECT_TRUE(queued(high)) << "the higher computed SYSPRIO is promoted first";
    EXPECT_EQ(low->state(), Step::NOTQUEUED);
    EXPECT_TRUE(u->flags & UserRec::kAtMax);
}

TEST_F(QueuesTest, UserPriorityTakesOverTheKeysOfTheUsersOtherStep) {
    cmStep* first = makeStep("erin");
    first->sysprio_ = first->last_sysprio_ = 40;
    first->stepVars()->user_priority_ = 10;
    file(first);
    cmStep* wanted = makeStep("erin");
    wanted->sysprio_ = wanted->last_sysprio_ = 20;
    wanted->stepVars()->user_priority_ = 90;
    // Saved now, because filing the second step changes the arrival number of the first.
    const int firstSeq = first->arrivalSeq();
    file(wanted);
    // The user prefers wanted (90 against 10), while first has the better place (SYSPRIO 40
    // against 20). Filing wanted exchanges the keys: wanted gets 40 and the earlier arrival
    // number, first gets 20. The user's steps change places with each other and do not gain on
    // other users.
    EXPECT_EQ(wanted->sysprio_, 40);
    EXPECT_EQ(first->sysprio_, 20);
    EXPECT_EQ(wanted->arrivalSeq(), firstSeq);
    EXPECT_EQ(walk(daemon_->queues().globalwaitpath), (std::vector<cmStep*>{wanted, first}));
    // The keys of both steps changed while first was already filed. Finding both shows that the
    // sorted queues were kept in step with the new keys.
    EXPECT_TRUE(holds(first->groupClassRec()->queue, first));
    EXPECT_TRUE(holds(wanted->groupClassRec()->queue, wanted));
}

// The two steps of a user exchange keys once while the second is filed and once the other way round
// while the first is filed again: the step locks nest in one order both times (the lock checker aborts
// on a reverse).
TEST_F(QueuesTest, RepositionsBothWaysNestStepLocksInOneOrder) {
    cmStep* first = makeStep("gina");
    first->sysprio_ = first->last_sysprio_ = 40;
    first->stepVars()->user_priority_ = 10;
    file(first);
    cmStep* second = makeStep("gina");
    second->sysprio_ = second->last_sysprio_ = 20;
    second->stepVars()->user_priority_ = 90;
    file(second);
    // Confirms that the first exchange took place, since the reverse one later on depends on it.
    // At this point second has 40 and first has 20.
    ASSERT_EQ(second->sysprio_, 40);

    // The first is held, then released with a user priority above the second's.
    move(first, [](cmStep* st) { st->setStepFlag(Step::kFlagUserHold, true); });
    daemon_->lockQueues("test");
    first->lock().p();
    cm::dequeue_step(first);
    first->setStepFlag(Step::kFlagUserHold, false);
    first->dequeue_usergroup_notqueued();
    // 95 is above the 90 of second, so filing first again exchanges the keys in the other
    // direction. It is set while the step is out of its queues, because it is one of the keys they
    // are ordered by.
    first->stepVars()->user_priority_ = 95;
    cm::add_to_user(first);
    cm::enqueue_step(first);
    first->lock().v();
    daemon_->unlockQueues("test");
    EXPECT_EQ(first->sysprio_, 40) << "the keys went back with the user's new order";
    EXPECT_EQ(walk(daemon_->queues().globalwaitpath), (std::vector<cmStep*>{first, second}));
}

// A false dependency ends the step Not Run with the message its schedd is told; one that cannot be
// evaluated yet keeps the step waiting, counted as queued and dependent; one without text is true.
TEST_F(QueuesTest, DependencyDecidesNotRunWaitingOrQueued) {
    auto* orders = new RecordingQueue(schedd_);
    schedd_->setQueue(kScheddQueue, orders);
    auto dependent = [&](const char* text) {
        cmStep* st = makeStep("hank");
        // The flag is set for the empty text too. Filing clears it there, which the last case
        // checks.
        st->setStepFlag(Step::kFlagHasDependency, true);
        st->dependency_ = text;
        st->dependency_count_ = *text ? 1 : 0;
        return file(st);
    };
    // Two constants need no other step, so the dependency is known to be false as soon as the step
    // is filed.
    cmStep* never = dependent("(1 == 0)");
    EXPECT_EQ(never->state(), Step::NOTRUN);
    EXPECT_FALSE(never->stepFlags() & Step::kFlagHasDependency);
    string text;
    never->getMessages(text);
    EXPECT_NE(std::string(text.c_str()).find("2544-869 Step " + std::string(never->id().c_str()) +
                                             " was marked \"not runnable\""),
              std::string::npos);
    // The schedd gets the order that the step will not run and nothing else: the notice of
    // waiting, 235 in the eligibility test, is absent.
    EXPECT_EQ(orders->codes(), std::vector<int>{65});
    EXPECT_TRUE(daemon_->queues().completedpath.count() == 1);

    UserRec* u = daemon_->do_get_user("hank");
    // The dependency names a step that does not exist, so it can be neither true nor false yet.
    cmStep* waiting = dependent("(no_such_step == 0)");
    EXPECT_EQ(waiting->state(), Step::NOTQUEUED);
    EXPECT_FALSE(queued(waiting));
    // The waiting step uses up one of the user's places although it is not marked as queued. The
    // step that ended above is not counted, which leaves 1.
    EXPECT_EQ(u->steps_queued, 1);
    EXPECT_EQ(u->dependent_steps_queued, 1);
    EXPECT_TRUE(holds(waiting->userClassRec()->notqueued_queue, waiting));

    cmStep* plain = dependent("");
    EXPECT_TRUE(queued(plain));
    EXPECT_FALSE(plain->stepFlags() & Step::kFlagHasDependency);
    schedd_->setQueue(kScheddQueue, nullptr);
}

// A step that stops running while its user was at the user's running maximum marks the user's waiting
// steps for a rescan.
TEST_F(QueuesTest, FreedRunningPlaceMarksTheUsersWaitingStepsForRescan) {
    // The steps of this helper are not in steps_, so the TearDown of the fixture does not retire
    // them.
    StepFiler filer(*daemon_);
    UserRec* u = daemon_->do_get_user("ivan");
    // With a maximum of 1, a single running step puts the user at the limit, and its end is what
    // frees a place.
    u->max_steps_running = 1;
    cmStep* waiting = fileNew("ivan");
    cmStep* running = filer.make("rescan.1.0", schedd_, "ivan");
    filer.file(running);
    move(running, [&](cmStep* st) {
        // The step needs a node with its machine, and the machine in its own list, before it is
        // filed as running, because the running counts are kept for the machines it occupies.
        auto* node = new Node;
        node->machines().insert_last(schedd_);
        ContextList<Node>::cursor_t nc = nullptr;
        st->nodes().insert_last(node, nc);
        Step::machine_cursor_t mc = nullptr;
        st->machines().insert_last(schedd_, mc);
        st->state(Step::RUNNING);
    });
    // Confirms that the user really is at the maximum; otherwise the end of the step would free
    // nothing.
    ASSERT_EQ(u->steps_running.getReal(), 1);
    // Clears the mark that earlier filing may have left, so that finding it afterwards can be put
    // down to the move below.
    waiting->classRec()->flags &= ~unsigned(ClassRec::kRescan);
    const double before = waiting->arrivalTime();
    // One second is enough for a renewed arrival time to be greater than the saved one.
    clock_.advance(1000);
    move(running, [](cmStep* st) { st->state(Step::IDLE); });
    EXPECT_TRUE(waiting->classRec()->flags & ClassRec::kRescan);
    EXPECT_GT(waiting->arrivalTime(), before);
    EXPECT_TRUE(logged("Rescan needed for step " + std::string(waiting->id().c_str())));
    // The step that gave up the place is not marked itself, although it now waits for the same
    // user.
    EXPECT_FALSE(logged("Rescan needed for step rescan.1.0"));
}

// ---- queue information ----

TEST_F(QueuesTest, QueryNumbersDirtyQueuesWithoutGaps) {
    std::vector<cmStep*> s;
    for (int i = 0; i < 5; ++i) {
        cmStep* st = makeStep();
        // The first three steps go to the fast path and the last two to the global wait queue,
        // giving two queues that can be numbered separately.
        st->setFastPath(i < 3);
        s.push_back(file(st));
    }
    daemon_->update_queue_info();
    for (int i = 0; i < 3; ++i) {
        // The queue is told by its dirty bit, and positions start at 1 within a queue. s[4] is the
        // fifth step made but the second in its queue.
        EXPECT_EQ(s[i]->classQueuePosition(), int(cmQueues::kDirtyFastPath));
        EXPECT_EQ(s[i]->queuePosition(), i + 1);
    }
    EXPECT_EQ(s[3]->classQueuePosition(), int(cmQueues::kDirtyGlobalWait));
    EXPECT_EQ(s[4]->queuePosition(), 2);

    // No change: nothing is numbered again.
    s[0]->queuePosition(99);
    daemon_->update_queue_info();
    EXPECT_EQ(s[0]->queuePosition(), 99);
    s[0]->queuePosition(1);

    // The second of three leaves: it shows no queue at once, and the others close the gap.
    move(s[1], [](cmStep* st) { st->setStepFlag(Step::kFlagUserHold, true); });
    // These two are 0 before update_queue_info() has run, so leaving the queue clears them
    // directly.
    EXPECT_EQ(s[1]->classQueuePosition(), 0);
    EXPECT_EQ(s[1]->queuePosition(), 0);
    // The same trick for the other queue. The hold touched the fast path alone, so this value has
    // to survive while s[2] moves up from 3 to 2.
    s[3]->queuePosition(77);
    daemon_->update_queue_info();
    EXPECT_EQ(s[0]->queuePosition(), 1);
    EXPECT_EQ(s[2]->queuePosition(), 2);
    EXPECT_EQ(s[3]->queuePosition(), 77) << "the unchanged global wait queue is not renumbered";
}

TEST_F(QueuesTest, DumpsListEveryUsersAndGroupsClassQueues) {
    // The dump is written under D_QUEUES, which is added here to the flags that the other log
    // checks need.
    capture_.printer().set_debug_flags(kLogFlags | D_QUEUES);
    cmStep* s = fileNew("frank", "ops", "big");
    cm::dump_queues("title line\n");
    EXPECT_TRUE(logged("title line"));
    EXPECT_TRUE(logged("\t\tUser frank class big queued queue\n"));
    // The step is queued, so this queue of the group has nothing in it; its heading is printed all
    // the same.
    EXPECT_TRUE(logged("\t\tGroup ops class big not queued queue\n"));
    EXPECT_TRUE(logged("\t\t\tFound step " + std::string(s->id().c_str()) + "\n"));
    EXPECT_TRUE(logged("Queues after adding new step"));
}

// ---- a schedd's report ----

TEST_F(QueuesTest, ScheddReportsOfIdleLikeStatesChangeNothing) {
    cmStep* s = fileNew();
    // A bare step with the same id stands in for the schedd's report. Only its state is set, as
    // the state is what these checks turn on.
    cmStep reported(s->id().c_str());
    reported.state(Step::RUNNING);
    daemon_->lockQueues("test");
    cm::update_step_queue(s, &reported);
    daemon_->unlockQueues("test");
    EXPECT_EQ(s->state(), Step::IDLE);
    // The states appear as numbers in the log, 0 for IDLE and 3 for RUNNING. An idle step is not
    // moved by a report that it runs; the difference is only logged.
    EXPECT_TRUE(logged("Central Manager status (0) for step " + std::string(s->id().c_str()) +
                       " differs from Schedd status (3)"));

    move(s, [](cmStep* st) { st->setStepFlag(Step::kFlagUserHold, true); });
    reported.state(Step::SCHEDD_IDLE);
    daemon_->lockQueues("test");
    cm::update_step_queue(s, &reported);
    daemon_->unlockQueues("test");
    // The call changes the reported step too: SCHEDD_IDLE has been rewritten as IDLE in it, while
    // the held step keeps its own state.
    EXPECT_EQ(reported.state(), Step::IDLE) << "a schedd's idle-like state reads as idle";
    EXPECT_EQ(s->state(), Step::HOLD);
}

// A starting step counts as running for its schedd and records; the schedd's reports move it on or are
// only logged, as the state table says.
TEST_F(QueuesTest, ScheddReportsOfAStepUnderWayMoveItByTheStateTable) {
    StepFiler filer(*daemon_);
    // The one machine serves both as the schedd of the step and as the machine it runs on, so both
    // kinds of count can be read from schedd_.
    cmStep* s = filer.fileOn("underway.1.0", schedd_, schedd_, Step::STARTING);
    ASSERT_EQ(s->state(), Step::STARTING);
    // A starting step already takes a running place with its schedd and its user, although the
    // machine still lists it as pending.
    EXPECT_EQ(schedd_->scheddStepsRunning.getReal(), 1);
    EXPECT_EQ(s->userRec()->steps_running.getReal(), 1);
    EXPECT_EQ(s->runMachineCount(), 1);
    EXPECT_EQ(schedd_->pendingSteps.count(), 1);
    EXPECT_EQ(daemon_->queues().globalwaitpath.count(), 0);

    auto report = [&](int state) {
        cmStep reported(s->id().c_str());
        reported.state(state);
        daemon_->lockQueues("test");
        cm::update_step_queue(s, &reported);
        daemon_->unlockQueues("test");
    };
    report(Step::PENDING);  // read as starting: nothing changes
    EXPECT_EQ(s->state(), Step::STARTING);
    EXPECT_FALSE(logged("Changing status of step underway.1.0"));

    report(Step::RUNNING);
    EXPECT_EQ(s->state(), Step::RUNNING);
    // The numbers are STARTING (2) and RUNNING (3). The machine moves the step from its pending to
    // its running steps in the same change.
    EXPECT_TRUE(logged("Changing status of step underway.1.0 from 2 to 3."));
    EXPECT_EQ(schedd_->pendingSteps.count(), 0);
    EXPECT_EQ(schedd_->runningSteps.count(), 1);
    EXPECT_EQ(s->userRec()->running, 1);
    // Still 1: the step was counted when it started, so reaching RUNNING must not count it a
    // second time.
    EXPECT_EQ(schedd_->scheddStepsRunning.getReal(), 1);

    // A report of idle does not take a running step back; it is only logged, and the central
    // manager's state stands.
    report(Step::IDLE);
    EXPECT_EQ(s->state(), Step::RUNNING);
    EXPECT_TRUE(logged("Central Manager status (3) for step underway.1.0 differs from Schedd status (0)"));

    // Back to idle (a vacated step): the machines are given back and it waits again, counted as before.
    move(s, [](cmStep* st) { st->state(Step::IDLE); });
    EXPECT_EQ(schedd_->runningSteps.count(), 0);
    EXPECT_EQ(s->userRec()->running, 0);
    EXPECT_EQ(schedd_->scheddStepsRunning.getReal(), 0);
    EXPECT_EQ(s->runMachineCount(), 0);
    EXPECT_EQ(walk(daemon_->queues().globalwaitpath), std::vector<cmStep*>{s});
    EXPECT_EQ(s->userRec()->steps_queued, 1);
}

}  // namespace
