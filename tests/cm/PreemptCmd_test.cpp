// PreemptJob 95 from the preempt command and the schedd's PreemptedJob 98: the requester's rights from the
// connection, the one answer after the pass, the queues a preempted step waits on, and the report applied
// once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/CollectionReset.h"
#include "cm/ScheddTestUtil.h"
#include "cm/ServedCommandFixture.h"
#include "cm/ServedMachines.h"
#include "cm/StepFiling.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptionHost.h"
#include "cm/machines/cmMachines.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepLockOrder.h"
#include "cm/transactions/JobStateReports.h"
#include "cm/transactions/PreemptCmd.h"
#include "cm/transactions/StartCommand.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/OxAdapter.h"
#include "net/CommandTable.h"
#include "net/Security.h"
#include "net/StartParms.h"
#include "net/UserParms.h"
#include "stream/StreamDescriptor.h"

namespace {

class PreemptCmdTest : public ServedCommandTest {
  public:
    const char* policy() const override { return "BACKFILL"; }
    // The collection outlives the test's steps: what a test left in it goes first.
    void TearDown() override {
        emptyPreemptCollection();
        ServedCommandTest::TearDown();
    }

    // A running step of one task on machine 0, filed through the queues (after before, when given, has
    // set it up).
    cmStep* runningStep(const std::string& id, const std::function<void(cmStep*)>& before = {}) {
        cmStep* s = step(id);
        if (before) before(s);
        daemon_->lockQueues("test");
        s->lock().p();
        cm::dequeue_step(s);
        ContextList<Node>::cursor_t nc = nullptr;
        Node* node = s->nodes().list().next(nc);
        node->machines().insert_last(machines_[0]);
        static_cast<NodeMachineUsage*>(node->machines().find(machines_[0])->attribute())->count_ = 1;
        Step::machine_cursor_t mc = nullptr;
        s->machines().insert_last(machines_[0], mc);
        s->state(Step::RUNNING);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("test");
        queue_->clear();
        return s;
    }
    std::string send(OxPreemptParms& parms, const char* user, const Peer& peer) {
        parms.setUserName(user);
        OxMemoryStream w;
        Element* e = &parms;
        w.route(e);
        w.endofrecord(TRUE);
        return sendBytes(w.bytes(), peer, 95);
    }
    std::string preempt(cmStep* s, int type, int method, const Peer& peer = kRoot) {
        OxPreemptParms parms;
        parms.preempt_type_ = type;
        parms.preempt_method_ = method;
        parms.steps_.insert(s->id());
        return send(parms, peer.user, peer);
    }
    // The schedd's PreemptedJob for the step, received and applied as the negotiator thread does.
    std::string reportPreempted(cmStep* s, const Peer& peer = kOxbar) {
        OxMemoryStream w;
        string id = s->id();
        w.route(id);
        w.endofrecord(TRUE);
        return sendBytes(w.bytes(), peer, 98);
    }
    // The report's work as the negotiator thread applies it (the reception's checks are the job-state
    // reports' own).
    void applyPreempted(cmStep* s) {
        ConfigReadLock config;
        cmMachines::the()->serverpath.lock().p();
        daemon_->lockQueues("test");
        JobPreemptedInboundTransaction::do_work(s);
        daemon_->unlockQueues("test");
        cmMachines::the()->serverpath.lock().v();
    }

    // A step of the collection's victims preempted without a text, in its own victim entry.
    std::string preemptedBy(cmStep* v) {
        JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
        daemon_->lockQueues("test");
        c.lock().p();
        auto pp = c.getPreemptPendingCMStepContainer(v);
        (*pp)->preempt(nullptr);
        PreemptPendingCMStepContainer* entry = *pp;
        c.removeToBePreemptedStep(entry);
        c.preemptPendingSet().erase(pp);
        delete entry;
        c.lock().v();
        daemon_->unlockQueues("test");
        return v->preemptingStepId().c_str();
    }
};

TEST_F(PreemptCmdTest, RefusalsAnswerMinusOneAndChangeNothing) {
    cmStep* s = runningStep("r");
    struct Case {
        const char* name;
        Peer peer;
        int type, method;
    } const cases[] = {
        {"not an administrator", kAlice, 2, 0},    {"unknown type", kRoot, 3, 0},
        {"method below -1", kRoot, 2, -2},         {"method above 4", kRoot, 2, 5},
        {"resume of a running step", kRoot, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(preempt(s, c.type, c.method, c.peer), "-1") << c.name;
        EXPECT_EQ(stateOf(s), Step::RUNNING) << c.name;
        EXPECT_EQ(orders(), std::vector<int>{}) << c.name;
    }
}

// The requester is the connection's user: a record that names another user is not served at all.
TEST_F(PreemptCmdTest, TheRecordsUserNameGivesNoRights) {
    cmStep* s = runningStep("n");
    OxPreemptParms parms;
    parms.preempt_type_ = 2;
    parms.preempt_method_ = 0;
    parms.step_count_ = 1;
    parms.step_id_ = s->id();
    EXPECT_EQ(send(parms, "root", kAlice), "none");
    EXPECT_EQ(stateOf(s), Step::RUNNING);
}

TEST_F(PreemptCmdTest, SystemSuspendFilesTheStepSystemPreemptedAndSendsTheOrder) {
    cmStep* s = runningStep("sys");
    EXPECT_EQ(preempt(s, 2, 0), "0");
    EXPECT_EQ(stateOf(s), Step::PREEMPT_PENDING);
    EXPECT_STREQ(s->preemptingStepId().c_str(), "Oxbarrow");
    EXPECT_EQ(daemon_->queues().systempreemptedpath.count(), 1);
    EXPECT_EQ(daemon_->queues().userpreemptedpath.count(), 0);
    EXPECT_EQ(orders(), std::vector<int>{95});
    EXPECT_EQ(s->preemptCount(), 1);
    EXPECT_EQ(machines_[0]->preemptedInitiators, 1);
    EXPECT_EQ(s->preemptionHistory().starts_with("P#"), true);
}

TEST_F(PreemptCmdTest, UserSuspendWaitsOnTheUserQueueUntilResumed) {
    cmStep* s = runningStep("usr");
    EXPECT_EQ(preempt(s, 0, 0), "0");
    EXPECT_EQ(stateOf(s), Step::PREEMPT_PENDING);
    EXPECT_TRUE(s->preemptingStepId().empty());
    EXPECT_EQ(daemon_->queues().userpreemptedpath.count(), 1);
    UserRec* user = s->userRec();
    EXPECT_EQ(user->user_preempted_steps_queued, 1);
    EXPECT_EQ(user->sys_preempted_steps_queued, 0);

    // The schedd's report makes it Preempted; a resume moves it to the system's queue.
    applyPreempted(s);
    EXPECT_EQ(stateOf(s), Step::PREEMPTED);
    EXPECT_EQ(preempt(s, 1, 0), "0");
    EXPECT_STREQ(s->preemptingStepId().c_str(), "user-initiated-unpreempted");
    EXPECT_EQ(daemon_->queues().userpreemptedpath.count(), 0);
    EXPECT_EQ(daemon_->queues().systempreemptedpath.count(), 1);
    EXPECT_EQ(user->user_preempted_steps_queued, 0);
    EXPECT_EQ(user->sys_preempted_steps_queued, 1);
    EXPECT_EQ(s->preemptedStepStartable(), 1);
}

// Vacating an interactive step would end it: it is skipped, and with nothing else named the answer is -1.
TEST_F(PreemptCmdTest, AnInteractiveStepAskedToVacateIsSkippedNotRemoved) {
    cmStep* s = runningStep("int");
    s->flags_ |= cmStep::kFlagImmediate;
    for (int method : {1, 3, 4}) {
        EXPECT_EQ(preempt(s, 2, method), "-1") << method;
        EXPECT_EQ(stateOf(s), Step::RUNNING) << method;
    }
    EXPECT_EQ(orders(), std::vector<int>{});
    EXPECT_TRUE(logged("Interactive step " + std::string(s->id().c_str()) + " can not be preempted"));
}

// Two reports of the same step change its state once; queries show Preempted only once it is applied.
TEST_F(PreemptCmdTest, APreemptedReportIsAppliedOnce) {
    cmStep* s = runningStep("twice");
    EXPECT_EQ(preempt(s, 2, 0), "0");
    applyPreempted(s);
    EXPECT_EQ(stateOf(s), Step::PREEMPTED);
    EXPECT_TRUE(s->resourcesReleasedByPreemption());
    EXPECT_EQ(booked(0), (Booked{0, 0, 0}));
    applyPreempted(s);
    EXPECT_EQ(stateOf(s), Step::PREEMPTED);
    EXPECT_TRUE(logged("Step " + std::string(s->id().c_str()) +
                       " not found in preempt pending state by JobPreempted command."));
}

// Only the daemons of the step's schedd machine report it preempted: an ordinary user's report is not
// answered and changes nothing.
TEST_F(PreemptCmdTest, APreemptedReportFromAnOrdinaryUserIsRefused) {
    cmStep* s = runningStep("forged");
    EXPECT_EQ(preempt(s, 2, 0), "0");
    EXPECT_EQ(reportPreempted(s, kAlice), "none");
    {
        ConfigReadLock config;
        daemon_->processPendingWork();
    }
    EXPECT_EQ(stateOf(s), Step::PREEMPT_PENDING);
    EXPECT_EQ(s->queryState(), Step::PREEMPT_PENDING);
}

TEST_F(PreemptCmdTest, AReportForAStepNotPreemptPendingLeavesTheQueryState) {
    cmStep* s = runningStep("q");
    applyPreempted(s);
    EXPECT_EQ(stateOf(s), Step::RUNNING);
    EXPECT_EQ(s->queryState(), Step::RUNNING);
}

// A preempted step with no machines left has nothing to suspend or resume: it waits as an idle step and
// its schedd vacates it.
TEST_F(PreemptCmdTest, APreemptedStepWithoutMachinesWaitsIdleAgain) {
    cmStep* s = step("none");
    daemon_->lockQueues("test");
    s->lock().p();
    cm::dequeue_step(s);
    s->preemptingStepId() = "hi.1.0";
    s->state(Step::PREEMPTED);
    cm::enqueue_step(s);
    s->lock().v();
    daemon_->unlockQueues("test");
    EXPECT_EQ(stateOf(s), Step::IDLE);
    EXPECT_EQ(daemon_->queues().systempreemptedpath.count(), 0);
    EXPECT_EQ(orders(), std::vector<int>{133});
}

// A system preemption never leaves the empty text, which files a step as its user's preemption (never
// resumed by the cycle): without a preemptor the step keeps the one it has, else gets the system's.
TEST_F(PreemptCmdTest, TheCollectionsPreemptionsNeverLookLikeAUsers) {
    cmStep* plain = runningStep("plain");
    EXPECT_EQ(preemptedBy(plain), "Oxbarrow");
    EXPECT_EQ(stateOf(plain), Step::PREEMPT_PENDING);
    EXPECT_EQ(daemon_->queues().systempreemptedpath.count(), 1);
    EXPECT_EQ(daemon_->queues().userpreemptedpath.count(), 0);
    cmStep* named = runningStep("named");
    named->preemptingStepId() = "hi.1.0";
    EXPECT_EQ(preemptedBy(named), "hi.1.0");
    EXPECT_EQ(daemon_->queues().userpreemptedpath.count(), 0);
}

// A victim still starting waits on the to-be-preempted list; once it has left the list it can be put on
// it again (else a victim that starts once more would never be preempted and its preemptor wait 1800 s).
TEST_F(PreemptCmdTest, AVictimOffTheToBePreemptedListCanBeListedAgain) {
    cmStep* v = runningStep("again");
    daemon_->lockQueues("test");
    v->lock().p();
    cm::dequeue_step(v);
    v->state(Step::STARTING);
    cm::enqueue_step(v);
    v->lock().v();
    daemon_->unlockQueues("test");
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    c.lock().p();
    auto pp = c.getPreemptPendingCMStepContainer(v);
    PreemptPendingCMStepContainer* entry = *pp;
    for (int round = 0; round < 2; ++round) {
        entry->preempt(nullptr);
        EXPECT_NE(c.findToBePreemptedStep(v), c.toBePreempted().end()) << round;
        c.removeToBePreemptedStep(entry);
        EXPECT_FALSE(entry->onToBePreemptedList) << round;
    }
    c.preemptPendingSet().erase(pp);
    delete entry;
    c.lock().v();
    EXPECT_EQ(stateOf(v), Step::STARTING);
}

// The time a step spends suspended counts against none of its limits: the resume moves its expected end,
// its soft and its hard limit by that time.
// The preempted step's new queue time moves it past its class mates: the queues ordered by that time find it
// in its new place, and it leaves them when it ends.
TEST_F(PreemptCmdTest, APreemptedStepsNewQueueTimeKeepsItFindableInTheOrderedQueues) {
    cmStep* early = runningStep("early");
    cmStep* mid = runningStep("mid");
    cmStep* late = runningStep("late");
    EXPECT_EQ(preempt(early, 2, 0), "0");
    clock_.advance(60 * 1000);
    applyPreempted(early);
    ASSERT_EQ(stateOf(early), Step::PREEMPTED);
    EXPECT_GT(early->queueTime(), late->queueTime());
    daemon_->lockQueues("test");
    for (cmStep* s : {early, mid, late}) EXPECT_TRUE(s->groupClassRec()->queue.contains(s)) << s->id();
    EXPECT_EQ(daemon_->queues().systempreemptedpath.dequeue(early), 1);
    EXPECT_TRUE(daemon_->queues().systempreemptedpath.enqueue(early, nullptr));
    daemon_->unlockQueues("test");
}

TEST_F(PreemptCmdTest, AResumedStepsLimitsMoveByItsSuspendedTime) {
    cmStep* s = runningStep("limits", [](cmStep* step) {
        step->stepVars()->wallClockLimit().hard_ = 600;
        step->stepVars()->wallClockLimit().soft_ = 500;
    });
    const int hard = s->hardLimitEndTime();
    const int soft = s->softLimitEndTime();
    ASSERT_GT(hard, 0);
    EXPECT_EQ(preempt(s, 2, 0), "0");
    applyPreempted(s);
    ASSERT_EQ(stateOf(s), Step::PREEMPTED);
    clock_.advance(300 * 1000);
    {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        s->lock().p();
        {
            step_lock_order::Held held(s);
            PreemptionHost::the()->resumeStep(s);
        }
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    EXPECT_EQ(stateOf(s), Step::RESUME_PENDING);
    EXPECT_EQ(orders().back(), 96);
    {
        ConfigReadLock config;
        cmMachines::the()->serverpath.lock().p();
        daemon_->lockQueues("test");
        JobResumedInboundTransaction::do_work(s);
        daemon_->unlockQueues("test");
        cmMachines::the()->serverpath.lock().v();
    }
    EXPECT_EQ(stateOf(s), Step::RUNNING);
    EXPECT_EQ(s->hardLimitEndTime(), hard + 300);
    EXPECT_EQ(s->softLimitEndTime(), soft + 300);
    // The history: the preemption, then the resumption.
    EXPECT_TRUE(s->preemptionHistory().starts_with("P#"));
    EXPECT_NE(s->preemptionHistory().find("\nR#"), -1);
}

// A preempted step waits only for a preemptor that still runs and still lists it.
TEST_F(PreemptCmdTest, APreemptedStepMayStartUnlessItsPreemptorRunsAndListsIt) {
    cmStep* preemptor = step("by");
    cmStep victim((prefix_ + "victim").c_str());
    struct Case {
        const char* name;
        int victimState;
        const char* by;  // null: the preemptor's id
        int preemptorState;
        bool listed;
        int startable;
    } const cases[] = {
        {"not preempted", Step::IDLE, nullptr, Step::RUNNING, true, 1},
        {"preemptor runs and lists it", Step::PREEMPTED, nullptr, Step::RUNNING, true, 0},
        {"preemptor runs, no longer lists it", Step::PREEMPTED, nullptr, Step::RUNNING, false, 1},
        {"preemptor completed", Step::PREEMPTED, nullptr, Step::COMPLETED, true, 1},
        {"preemptor removed", Step::PREEMPTED, nullptr, Step::REMOVED, true, 1},
        {"preemptor unknown", Step::PREEMPTED, "gone.1.0", Step::RUNNING, true, 1},
        {"un-preempted by its user", Step::PREEMPTED, "user-initiated-unpreempted", Step::RUNNING, true, 1},
    };
    for (const Case& c : cases) {
        victim.state(c.victimState);
        victim.preemptingStepId() = c.by ? string(c.by) : preemptor->id();
        preemptor->lock().p();
        const int saved = preemptor->state();
        preemptor->state(c.preemptorState);
        preemptor->preemptedStepIds().clear();
        if (c.listed) preemptor->preemptedStepIds().insert(victim.id());
        preemptor->lock().v();
        EXPECT_EQ(victim.preemptedStepStartable(), c.startable) << c.name;
        preemptor->lock().p();
        preemptor->state(saved);
        preemptor->preemptedStepIds().clear();
        preemptor->lock().v();
    }
}

// A starting preemptor that is dropped hands its victims to the new one: they name it and join its list,
// so that its end frees them; with no new preemptor they name none.
TEST_F(PreemptCmdTest, ADroppedStartingPreemptorsVictimsPassToTheNewOne) {
    cmStep* first = step("first");
    cmStep* second = step("second");
    cmStep* a = step("va");
    cmStep* b = step("vb");
    for (cmStep* v : {a, b}) v->preemptingStepId() = first->id();
    first->setWindowsLent(true);
    first->preemptedStepIds().insert(a->id());
    first->preemptedStepIds().insert(b->id());
    first->removeStartingPreemptingStep(second);
    EXPECT_STREQ(a->preemptingStepId().c_str(), second->id().c_str());
    EXPECT_STREQ(b->preemptingStepId().c_str(), second->id().c_str());
    ASSERT_EQ(second->preemptedStepIds().size(), 2);
    EXPECT_STREQ(second->preemptedStepIds()[0].c_str(), a->id().c_str());
    EXPECT_EQ(first->preemptedStepIds().size(), 0);
    EXPECT_FALSE(first->windowsLent());

    second->setWindowsLent(true);
    second->removeStartingPreemptingStep(nullptr);
    EXPECT_TRUE(a->preemptingStepId().empty());
    EXPECT_TRUE(b->preemptingStepId().empty());
    EXPECT_EQ(second->preemptedStepIds().size(), 0);
}

}  // namespace
