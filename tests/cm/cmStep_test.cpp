// The central manager's step and job: set-up on arrival, job keys, SYSPRIO, step times, the job's counts,
// the outbound orders of a step, the dependency test, the node listing and the step dump.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/cmBackfill.h"
#include "cm/records/ClassRec.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/FieldCodes.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/VirtualSpaces.h"

namespace {

// Seconds between the daemon's base time and the queue date of a test job. QDate evaluates to this
// offset, so the SYSPRIO totals expected below stay fixed whatever the clock shows.
constexpr int64_t kQueuedAfterStart = 42;

// A step order that counts its purges.
class CountingOrder : public OutboundTransAction {
public:
    CountingOrder() : OutboundTransAction(133, 1) {}
    // Empty because the tests hang the order on a step directly and look at its references and
    // purges, not at its delivery.
    void do_command() override {}
    void purge() override { ++purged; }
    // A count rather than a flag, so that a second purge of one order would also fail a test that
    // expects 1.
    int purged = 0;
};

// Builds jobs and steps by hand and files them as far as a test needs. The configuration read lock
// and the queue lock stay held from SetUp to TearDown, so test bodies may change queues directly.
// One reference named "test" is kept on each job and step, which leaves them readable after the
// daemon has let them go.
class StepTest : public CmFixture {
protected:
    void SetUp() override {
        // No SYSPRIO recalculation: the tests advance the clock while they hold "Update Queues".
        config_.set("SYSPRIO", "UserTotalJobs * 1000 + GroupTotalJobs * 100 + QDate")
            .set("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", "0")
            .admin("alice: type = user\n priority = 7\n"
                   "default: type = user\n priority = 2\n"
                   "staff: type = group\n priority = 5\n"
                   "short: type = class\n priority = 3\n");
        // The settings above have to be in place before the daemon starts. The configuration lock
        // is then taken before the queue lock, and TearDown releases the two in reverse order.
        startDaemon();
        OxConfig::config_lock().pr();
        daemon_->lockQueues("test");
        // The host carries the test's own name, for instance "DependencyEvaluation.schedd", so a
        // machine record made by one test is not mistaken for that of another.
        host_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".schedd";
        // The schedd's machine is known before its jobs arrive, as the collector makes it.
        if (Machine* m = Machine::get_machine(host_.c_str())) m->rel_ref();
    }
    void TearDown() override {
        // The job's list and its steps hold each other: the list lets them go, as the last termination does.
        for (cmJob* j : jobs_) {
            // A job whose last step has terminated is already out of the tree; dequeuing it once
            // more is accepted.
            daemon_->queues().jobpath.dequeue(j);
            JobStep::step_cursor_t cur = nullptr;
            while (Step* s = j->getFirstJobStep(cur)) {
                j->stepList().removeStep(s);
                // Removing the step leaves the cursor on a link that is gone, so the walk starts
                // again from the head until the list is empty.
                cur = nullptr;
            }
        }
        // The test's references go last, after the lists are emptied, because the loops above
        // still use these pointers.
        for (cmStep* s : steps_) s->rel_ref("test");
        for (cmJob* j : jobs_) j->rel_ref("test");
        daemon_->unlockQueues("test");
        OxConfig::config_lock().v();
    }

    // A job of the schedd host filed in the job tree, owned by user.
    cmJob* job(const char* user = "alice", int number = 1) {
        auto* j = static_cast<cmJob*>(cm::allocJob());
        // This reference outlives the job's removal from the job tree, which lets tests read its
        // counts after termination.
        j->get_ref("test");
        j->submit_host_ = host_.c_str();
        j->credential()->owner_ = user;
        // Set relative to the base time, which makes QDate come out as 42.
        j->queue_date_ = daemon_->baseTime() + kQueuedAfterStart;
        j->setId(host_.c_str(), number);
        daemon_->queues().jobpath.enqueue(j, j);
        jobs_.push_back(j);
        return j;
    }
    // A step of the job with nodes whose single tasks have the given instance counts.
    cmStep* step(cmJob* j, int number, std::vector<int> nodeTasks = {1}, const char* cls = "short",
                 const char* group = "staff") {
        auto* s = static_cast<cmStep*>(cm::allocStep());
        s->get_ref("test");
        s->number_ = number;
        s->stepVars()->class_name_ = cls;
        s->stepVars()->group_name_ = group;
        int n = 0;
        for (int tasks : nodeTasks) {
            auto* node = new Node;
            node->number_ = n++;
            // Two machine instances per node, whatever the task count: a step with two nodes
            // therefore gets room for 2 * 2 = 4 run machines.
            node->max_instances_ = 2;
            auto* task = new Task;
            task->instances_ = tasks;
            node->tasks().insert_last(task);
            s->nodes().insert_last(node);
        }
        j->stepList().addStep(s);
        steps_.push_back(s);
        return s;
    }

    // Sets the step up and files it as arrival does: the step tree, then the queues of its state.
    cmStep* file(cmStep* s) {
        // Set-up comes first because it binds the step to the machine, user, group and class
        // records whose queues the filing uses, and because it may change the state that selects
        // the queue.
        s->initialize();
        daemon_->queues().global_steppath.enqueue(s, s);
        cm::add_step_queue(s);
        return s;
    }
    // One move through the queues: out of the queues of its state, change, back in.
    template <class F>
    void move(cmStep* s, F change) {
        s->lock().p();
        cm::dequeue_step(s);
        change(s);
        cm::enqueue_step(s);
        s->lock().v();
    }
    // State and wait status change within one move, so the enqueue that publishes a return code
    // sees both. The default status 0 stands for a normal exit with code 0.
    void moveTo(cmStep* s, int state, int wait = 0) {
        move(s, [&](cmStep* st) {
            st->state(state);
            st->completion_code_ = wait;
        });
    }
    // The filed step runs on its schedd's machine (one node, one machine instance).
    void run(cmStep* s) {
        cmMachine* m = s->scheddMachine();
        // The assignment charges the machine's class record and steps, which ending the step gives back.
        m->lock().p();
        daemon_->queues().classpath.lock().p();
        m->get_runclass(s->classRec())->count.increaseReal(1);
        daemon_->queues().classpath.lock().v();
        m->steps_running.increaseReal(1);
        m->lock().v();
        // The machine is entered in the node, the step's machine list and the run machine table
        // before the state becomes RUNNING, so the enqueue that ends the move finds a complete
        // assignment.
        move(s, [m](cmStep* st) {
            AttributedListBase::cursor_t cur = nullptr;
            Node* node = st->nodes().list().head()->elem;
            node->machines().AttributedListBase::insert_last(m, cur);
            st->machines().AttributedListBase::insert_last(m, cur);
            st->setFirstMachine(m);
            // Replaces the table that set-up sized for the maximum number of instances with a
            // single entry, matching the count of 1 set next.
            st->runMachines().assign(1, m);
            st->setRunMachineCount(1);
            st->state(Step::RUNNING);
        });
    }
    bool inTree(BTreeManager<cmStep, cmStep>& tree, cmStep* s) {
        cmStep* found = tree.find_r(s);
        // find_r returns the step with a reference added, which has to be given back. The
        // comparison afterwards uses the address alone, and it also fails if a different step with
        // an equal key is found.
        if (found) found->rel_ref();
        return found == s;
    }
    int attribute(cmJob* j, const char* name) {
        Element* e = j->fetch(name);
        // Stays in place when the job has no attribute of that name; no test publishes this value,
        // so it tells "absent" from a real return code, 0 included.
        int v = -12345;
        if (e) {
            e->to_int(v);
            e->deallocate();
        }
        return v;
    }

    std::string host_;
    std::vector<cmJob*> jobs_;
    std::vector<cmStep*> steps_;
};

TEST_F(StepTest, InitializeBindsTheStepToItsRecordsJobAndContext) {
    cmJob* j = job();
    cmStep* s = step(j, 0, {1, 3});
    // The global step count is compared with its value before set-up, because steps made by other
    // tests in the same process may have raised it.
    int before = cmStep::GlobalStepCnt;
    s->initialize();

    ASSERT_NE(s->scheddMachine(), nullptr);
    EXPECT_EQ(std::string(s->scheddMachine()->name().c_str()), host_);
    ASSERT_NE(s->userRec(), nullptr);
    EXPECT_EQ(std::string(s->userRec()->name().c_str()), "alice");
    EXPECT_EQ(std::string(s->groupRec()->name().c_str()), "staff");
    EXPECT_EQ(std::string(s->classRec()->name().c_str()), "short");
    EXPECT_NE(s->userClassRec(), nullptr);
    EXPECT_NE(s->groupClassRec(), nullptr);
    EXPECT_EQ(s->cmjob(), j);
    // A single arrival raises both counts: one is lowered by completion, the other by termination.
    EXPECT_EQ(j->activeCount(), 1);
    EXPECT_EQ(j->terminatingCount(), 1);
    EXPECT_EQ(s->userRec()->total_steps, 1);
    EXPECT_EQ(s->arrivalSeq(), before + 1);
    EXPECT_EQ(s->runMachines().size(), 4u);  // two nodes of two instances each
    EXPECT_EQ(s->machineMaps().size(), 2u);
    // Set-up does not enqueue the step, so no enqueue state is recorded yet.
    EXPECT_EQ(s->enqueueState(), -1);
    EXPECT_TRUE(s->marks() & cmStep::kMarkActive);
    // The three priorities come from the stanzas for alice, staff and short in SetUp.
    EXPECT_EQ(s->user_sysprio_, 7);
    EXPECT_EQ(s->group_sysprio_, 5);
    EXPECT_EQ(s->class_sysprio_, 3);
    EXPECT_EQ(s->sysprioVar(cmStep::kQDate), kQueuedAfterStart);
    EXPECT_EQ(s->queueTime(), s->jobQueueDate());
    // SYSPRIO = UserTotalJobs * 1000 + GroupTotalJobs * 100 + QDate.
    EXPECT_EQ(s->sysprio_, 1000 + 100 + kQueuedAfterStart);
    EXPECT_EQ(s->last_sysprio_, s->sysprio_);
}

TEST_F(StepTest, AUserWithoutAStanzaGetsTheDefaultUsersPriority) {
    // SetUp has no stanza for bob, so the 2 of the "default" user stanza applies.
    cmStep* s = step(job("bob"), 0);
    s->initialize();
    EXPECT_EQ(s->user_sysprio_, 2);
}

TEST_F(StepTest, ArrivingStatesAreNormalised) {
    struct Case {
        int arrives;
        int filed;
    };
    const Case cases[] = {{Step::SCHEDD_IDLE, Step::IDLE}, {Step::PENDING, Step::STARTING},
                          {Step::COMPLETE_PENDING, Step::RUNNING}, {Step::REJECT_PENDING, Step::RUNNING},
                          {Step::REMOVE_PENDING, Step::REMOVED}, {Step::IDLE, Step::IDLE},
                          {Step::HOLD, Step::HOLD}};
    cmJob* j = job();
    int n = 0;
    for (const Case& c : cases) {
        cmStep* s = step(j, n++);
        // Written straight to the field, as a state that came with the step, so that the change
        // made by initialize() is the first one recorded.
        s->state_ = c.arrives;
        s->initialize();
        EXPECT_EQ(s->state(), c.filed) << Step::stateName(c.arrives);
        // Where the state is changed, the arriving one is kept as the previous state. IDLE and
        // HOLD pass through unchanged and leave nothing to compare.
        if (c.arrives != c.filed) {
            EXPECT_EQ(s->previousState(), c.arrives);
            EXPECT_EQ(s->queryState(), c.filed);
        }
    }
    EXPECT_TRUE(logged("(old)->PENDING(cur)->starting(new)"));
}

TEST_F(StepTest, TaskGeometryOrdersNodesByInitiatorsLowestIndexFirstOnTies) {
    // Nodes 1 and 2 tie at five initiators and keep their index order, then node 0 follows with
    // two and node 3 with one: 1 2 0 3. The group sizes in the geometry text match these counts.
    cmStep* s = step(job(), 0, {2, 5, 5, 1});
    s->task_geometry_ = "{(0,1) (2,3,4,5,6) (7,8,9,10,11) (12)}";
    s->initialize();
    std::vector<int> order;
    for (int i = 0; i < s->taskGeometryOrder().size(); ++i) order.push_back(s->taskGeometryOrder()[i]);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0, 3}));
    EXPECT_TRUE(logged("1 2 0 3 "));
}

TEST_F(StepTest, ADependencySetsTheHasDependencyFlag) {
    cmStep* s = step(job(), 0);
    s->dependency_ = "step0 == 0";
    s->dependency_count_ = 1;
    s->initialize();
    EXPECT_TRUE(s->stepFlags() & Step::kFlagHasDependency);
}

// ---- job keys ----

TEST_F(StepTest, ScaleAcrossStepsCarryTheAdjustedKeyAndGiveThePoolKeyBack) {
    cmStep* s = step(job(), 0);
    s->stepVars()->flags_ |= StepVars::kScaleAcross;
    // The pool hands out keys from 0 upwards, so 18 calls use up 0 to 0x11 and the step receives
    // 0x12. The step carries it shifted up by 16 bits: 0x12 becomes 0x120000.
    for (int i = 0; i < 0x12; ++i) daemon_->createJobKey();
    s->dispatched(1000);
    EXPECT_EQ(static_cast<unsigned>(s->job_key_), 0x120000u);
    EXPECT_TRUE(logged("Adjusted Job Key 120000 assigned to step"));
    EXPECT_NE(s->acct_key_, 0);
    // The pool knows the key in its unshifted form, so returning it has to undo the shift;
    // otherwise 0x12 would stay taken.
    EXPECT_TRUE(daemon_->jobKeys().inUse(0x12));
    // A dispatch time of 0 undoes the dispatch and gives the key back.
    s->dispatched(0);
    EXPECT_EQ(static_cast<unsigned>(s->job_key_), cmStep::kNoJobKey);
    EXPECT_FALSE(daemon_->jobKeys().inUse(0x12));
    EXPECT_TRUE(logged("Job Key 12 is returned for re-use."));
}

TEST_F(StepTest, AScaleAcrossStepWithPoolKeyZeroHasNoAdjustedPrefix) {
    cmStep* s = step(job(), 0);
    s->stepVars()->flags_ |= StepVars::kScaleAcross;
    s->dispatched(1000);
    // The first key of a fresh pool is 0, and shifting 0 gives 0 again. The adjusted key then
    // looks like a plain one, and the log names it without the prefix. It is still a valid key,
    // different from kNoJobKey.
    ASSERT_EQ(s->job_key_, 0);
    s->returnJobKey();
    EXPECT_TRUE(logged("Job Key 0 is removed from step"));
    EXPECT_FALSE(logged("Adjusted Job Key 0 is removed"));
}

TEST_F(StepTest, DispatchingWithoutAKeyOrForADistributedStep) {
    cmStep* plain = step(job(), 0);
    // Undoing a dispatch that never took place must not draw a key or record a time.
    plain->dispatched(0);
    EXPECT_EQ(plain->dispatch_time_, 0);
    EXPECT_EQ(static_cast<unsigned>(plain->job_key_), cmStep::kNoJobKey);

    cmStep* distributed = step(job("alice", 2), 0);
    distributed->stepVars()->flags_ |= StepVars::kDistributed;
    // A distributed step draws nothing from the pool: the call answers -1 and the step's key field
    // stays at kNoJobKey.
    EXPECT_EQ(distributed->createJobKey(), -1);
    EXPECT_EQ(static_cast<unsigned>(distributed->job_key_), cmStep::kNoJobKey);
}

TEST_F(StepTest, ACarriedKeyIsRecordedAndADuplicateKeepsItInUse) {
    cmJob* j = job();
    cmStep* a = step(j, 0);
    cmStep* b = step(j, 1);
    // Both steps arrive with key 7 already set. The first recording marks it in use and the second
    // counts as one duplicate, so it takes two returns to free the key.
    a->job_key_ = 7;
    b->job_key_ = 7;
    a->recordJobKey();
    b->recordJobKey();
    EXPECT_TRUE(daemon_->jobKeys().inUse(7));
    EXPECT_EQ(daemon_->jobKeys().duplicateCount(), 1);
    a->returnJobKey();
    EXPECT_TRUE(daemon_->jobKeys().inUse(7));  // b still holds it
    b->returnJobKey();
    EXPECT_FALSE(daemon_->jobKeys().inUse(7));
}

// A copy of a dispatched step read from a schedd's report (a duplicate being dropped) carries the filed
// step's key: letting the copy go must leave the key in use, or the next dispatch hands it out twice.
TEST_F(StepTest, ACopyThatNeverRecordedItsKeyGivesNoKeyBack) {
    cmStep* filed = step(job(), 0);
    filed->dispatched(1000);
    const int key = filed->job_key_;
    ASSERT_TRUE(daemon_->jobKeys().inUse(static_cast<unsigned>(key)));
    cmStep* copy = step(job("alice", 2), 0);
    // The key is copied without recordJobKey(), so this step has no claim on the pool. Its return
    // clears its own field and nothing else.
    copy->job_key_ = key;
    copy->returnJobKey();
    EXPECT_EQ(static_cast<unsigned>(copy->job_key_), cmStep::kNoJobKey);
    EXPECT_TRUE(daemon_->jobKeys().inUse(static_cast<unsigned>(key)));
    // Drawing a fresh key shows the effect: had the copy freed the key, the pool could hand it out
    // again here.
    EXPECT_NE(static_cast<unsigned>(key), daemon_->createJobKey());
    filed->dispatched(0);
    EXPECT_FALSE(daemon_->jobKeys().inUse(static_cast<unsigned>(key)));
}

// ---- SYSPRIO ----

TEST_F(StepTest, AFixedSysprioIsKeptAndNotLogged) {
    cmStep* s = step(job(), 0);
    s->initialize();
    s->sysprio_ = -5;
    s->flags_ |= Step::kFlagSysprioFixed;
    // initialize() has already logged a calculation, so the test compares the number of lines
    // before and after instead of expecting none.
    int lines = countLogged("SYSPRIO for step");
    EXPECT_EQ(s->calculate_sysprio(), -5);
    EXPECT_EQ(countLogged("SYSPRIO for step"), lines);
}

TEST_F(StepTest, SysprioVariablesAreAnsweredByNameInAnyCase) {
    cmStep* s = step(job(), 0);
    s->initialize();
    s->setSysprioVar(cmStep::kUserQueuedJobs, 9);
    for (const char* name : {"UserQueuedJobs", "userqueuedjobs", "USERQUEUEDJOBS"}) {
        // fetch() gives the caller an element to deallocate, here once for each spelling of the
        // name.
        Element* e = s->fetch(name);
        ASSERT_NE(e, nullptr) << name;
        int v = 0;
        EXPECT_TRUE(e->to_int(v));
        EXPECT_EQ(v, 9);
        e->deallocate();
    }
    Element* qdate = s->fetch("QDate");
    int v = 0;
    ASSERT_NE(qdate, nullptr);
    qdate->to_int(v);
    qdate->deallocate();
    EXPECT_EQ(v, kQueuedAfterStart);
}

// Needs its own fixture because StepTest starts the daemon with a valid SYSPRIO in SetUp, and the
// bad expression has to be set before the start.
class StepSysprioErrorTest : public CmFixture {};

TEST_F(StepSysprioErrorTest, AnUnevaluableExpressionGivesZero) {
    config_.set("SYSPRIO", "NoSuchVariable + 1");
    startDaemon();
    OxConfig::config_lock().pr();
    // Created without a job or set-up; evaluation fails on the unknown name, and the log can still
    // identify the step by the id given here.
    auto* s = new cmStep("err.1.0");
    s->get_ref("test");
    EXPECT_EQ(s->calculate_sysprio(), 0);
    EXPECT_TRUE(logged("Cannot evaluate \"SYSPRIO\" for step err.1.0"));
    s->rel_ref("test");
    OxConfig::config_lock().v();
}

// ---- step times ----

TEST_F(StepTest, RemainingWallClockAndEndTimesSaturate) {
    cmStep* s = step(job(), 0);
    s->stepVars()->wall_clock_limit_.hard_ = 3600;
    // The remaining time is the hard limit plus five seconds: 3600 + 5 = 3605, and from time 1000
    // the end is 4605.
    EXPECT_EQ(s->expectedWallClockRemaining(), 3605);
    EXPECT_EQ(s->expectedEndTime(1000), 4605);
    // 100 seconds before kNever leaves no room for 3605, so the sum is cut off at kNever instead
    // of running past it.
    EXPECT_EQ(s->expectedEndTime(cmStep::kNever - 100), cmStep::kNever);

    s->setExpectedEndTime(static_cast<int>(cmStep::kNever));
    // kNever stands for no end, so moving it by 60 seconds must leave it as it is.
    s->adj_expected_end_time(60);
    EXPECT_EQ(s->expectedEndTime(), cmStep::kNever);
    s->setSoftLimitEndTime(2147483000);
    // 2147483000 + 1000 exceeds 2147483647, the largest 32-bit int. The adjustment has to
    // saturate, as a wrapped sum would be a negative end time. The step down by 10 shows that
    // ordinary adjustments still work in both directions.
    s->adj_soft_limit_end_time(1000);
    EXPECT_EQ(s->softLimitEndTime(), cmStep::kNever);
    s->setSoftLimitEndTime(1000);
    s->adj_soft_limit_end_time(-10);
    EXPECT_EQ(s->softLimitEndTime(), 990);

    // A preempted step counts from its suspension.
    s->state_ = Step::PREEMPTED;
    s->setExpectedEndTime(5000);
    s->suspend_time_ = 4000;
    s->setWallClockAdjustment(10);
    // From suspension to expected end are 5000 - 4000 = 1000 seconds; the adjustment of 10 and the
    // same five extra seconds make 1015. The current clock plays no part.
    EXPECT_EQ(s->expectedWallClockRemaining(), 1015);
}

// The end tests count from the backfill plan's current time point (here V0 of a cycle started at a time
// the clock is not at).
TEST_F(StepTest, AStepThatWouldRunPastNeverNeverEndsBy) {
    const int64_t now = 1000000;
    virtual_spaces()->resetToNow(now);
    cmStep* s = step(job(), 0);
    s->stepVars()->wall_clock_limit_.hard_ = 2147483000;
    // Starting at 1000000, this limit reaches past the largest end time. The answer is false even
    // for kNever itself, so a saturated end is not taken for one that fits.
    EXPECT_FALSE(s->willEndBy(cmStep::kNever));
    EXPECT_FALSE(s->willEndBy(0));
    s->stepVars()->wall_clock_limit_.hard_ = 100;
    // The step ends at now + 100 + 5. An end exactly at the given time still counts as in time,
    // one second less does not.
    EXPECT_TRUE(s->willEndBy(now + 105));
    EXPECT_FALSE(s->willEndBy(now + 104));
    EXPECT_TRUE(s->overlapsTimeRegion(now + 50, now + 200));
    // A region that begins at the very second the step ends does not overlap it.
    EXPECT_FALSE(s->overlapsTimeRegion(now + 105, now + 200));
}

TEST_F(StepTest, WallClockUsedByStateAndClockMode) {
    cmStep* s = step(job(), 0);
    s->stepVars()->wall_clock_limit_.hard_ = 3600;
    int64_t now = Clock::get().now();
    s->wall_clock_used_ = 77;
    s->updateWallClockUsed();
    EXPECT_EQ(s->wall_clock_used_, 0);  // idle

    s->state_ = Step::RUNNING;
    s->setExpectedEndTime(static_cast<int>(now + 3000));
    s->updateWallClockUsed();
    // Used time is the limit less what is left until the expected end: 3600 - 3000 = 600, and with
    // 2900 left it is 700. The five extra seconds do not enter here.
    EXPECT_EQ(s->wall_clock_used_, 600);
    s->setExpectedEndTime(static_cast<int>(now + 2900));  // 100 seconds less to go
    s->updateWallClockUsed();
    EXPECT_EQ(s->wall_clock_used_, 700);

    s->clock_mode_ = 1;
    // In this mode the step's stamp takes the place of the clock. From now + 1000 to the end at
    // now + 2900 leaves 1900 seconds, so 3600 - 1900 = 1700 are used.
    s->clock_stamp_ = now + 1000;
    s->updateWallClockUsed();
    EXPECT_EQ(s->wall_clock_used_, 1700);

    s->state_ = Step::PREEMPTED;
    // For a preempted step the suspension time takes over, even with the clock mode still set:
    // 2900 - 2000 = 900 seconds left, 2700 used.
    s->suspend_time_ = static_cast<int>(now + 2000);
    s->updateWallClockUsed();
    EXPECT_EQ(s->wall_clock_used_, 2700);
}

TEST_F(StepTest, TopDogDataAndItsLog) {
    cmStep* s = step(job(), 0);
    int64_t now = Clock::get().now();
    TopDog first(s);
    first.startTime = now + 100;
    first.persistent = true;
    // The log line is derived by comparing with the data the step already holds, so printing has
    // to come before setTopDogData(). With nothing stored, the step is reported as new.
    s->printTopDogData(&first);
    EXPECT_TRUE(logged("TD: Step " + std::string(s->id().c_str()) + " is a new top dog."));
    s->setTopDogData(&first);
    // The step keeps the address of the caller's object and not a copy, so the object has to live
    // as long as the step refers to it.
    EXPECT_EQ(s->persistentTopDog(), &first);
    EXPECT_EQ(s->estimatedStartTime(), now + 100);
    TopDog later(s);
    later.startTime = now + 160;
    s->printTopDogData(&later);
    // The stored start is now + 100 and the later one now + 160, hence 60 seconds.
    EXPECT_TRUE(logged("start time increased by 60 seconds"));
    s->setTopDogData(&later);
    // The second entry is not marked persistent, so storing it also drops the pointer to the
    // first.
    EXPECT_EQ(s->persistentTopDog(), nullptr);
    s->clearTopDogData();
    EXPECT_EQ(s->top_dog_, 0);
    EXPECT_EQ(s->estimatedStartTime(), 0);
}

// ---- the job ----

TEST_F(StepTest, TheJobWaitsInactiveExactlyWhileEveryArrivedStepHasCompleted) {
    cmJob* j = job();
    cmStep* a = step(j, 0);
    cmStep* b = step(j, 1);
    a->initialize();
    b->initialize();
    EXPECT_EQ(j->activeCount(), 2);
    EXPECT_EQ(j->terminatingCount(), 2);
    // The return value is the number of steps still active. The job enters the inactive queue when
    // it reaches 0, not before.
    EXPECT_EQ(j->job_completed(), 1);
    EXPECT_FALSE(daemon_->queues().InactiveQueue.is_queued(j));
    EXPECT_EQ(j->job_completed(), 0);
    EXPECT_TRUE(daemon_->queues().InactiveQueue.is_queued(j));
    EXPECT_TRUE(logged("enqueued inactive"));
    cmStep* c = step(j, 2);
    c->initialize();
    // A late arrival takes the waiting job out of the inactive queue again, with just the new step
    // active.
    EXPECT_FALSE(daemon_->queues().InactiveQueue.is_queued(j));
    EXPECT_EQ(j->activeCount(), 1);

    // The last termination takes the job out of the job tree.
    j->job_terminated();
    j->job_terminated();
    EXPECT_NE(daemon_->queues().jobpath.find_r(j), nullptr);
    j->rel_ref();  // the lookup's
    j->job_terminated();
    EXPECT_EQ(daemon_->queues().jobpath.find_r(j), nullptr);
    EXPECT_TRUE(logged("terminated"));
}

TEST_F(StepTest, TheCoscheduleWalkSkipsFinishedSteps) {
    cmJob* j = job();
    cmStep* done = step(j, 0);
    cmStep* idle = step(j, 1);
    cmStep* alone = step(j, 2);
    cmStep* running = step(j, 3);
    // Step 2 is left without the coschedule flag and step 0 gets it but has completed, so the walk
    // skips each of them for a different reason.
    for (cmStep* s : {done, idle, running}) s->stepVars()->flags_ |= StepVars::kCoschedule;
    done->state_ = Step::COMPLETED;
    running->state_ = Step::RUNNING;
    (void)alone;
    JobStep::step_cursor_t cur = nullptr;
    EXPECT_EQ(j->getFirstCoscheduleStep(cur), idle);
    EXPECT_EQ(j->getNextCoscheduleStep(cur), running);
    EXPECT_EQ(j->getNextCoscheduleStep(cur), nullptr);
    // Called on one step, it marks the unfinished coscheduled steps of the whole job.
    idle->turnOnScheduleForNowOnCoscheduleStep();
    EXPECT_TRUE(idle->scheduleNow());
    EXPECT_TRUE(running->scheduleNow());
    EXPECT_FALSE(done->scheduleNow());
}

TEST_F(StepTest, PrepareMapEncodesTheJob) {
    cmJob* j = job();
    step(j, 0);
    datum* d = j->prepareMap(181);
    ASSERT_NE(d, nullptr);
    EXPECT_GT(d->dsize, 0);
    // The encoded map belongs to the caller.
    delete d;
}

// ---- step operations ----

TEST_F(StepTest, ActiveOrdersHoldAReferenceUntilDequeuedOrPurged) {
    cmStep* s = step(job(), 0);
    auto* a = new CountingOrder;
    auto* b = new CountingOrder;
    auto* stranger = new CountingOrder;
    // The test's own references keep the orders alive, so their counts can be read after the step
    // has let go.
    for (CountingOrder* t : {a, b, stranger}) t->get_ref("test");
    s->enqueued(a);
    s->enqueued(b);
    // One reference is the test's and one the step's; taking the order off the step brings the
    // count back to 1.
    EXPECT_EQ(a->ref_count(), 2);
    s->dequeued(stranger);  // not listed: nothing changes
    EXPECT_EQ(stranger->ref_count(), 1);
    EXPECT_EQ(s->activeTransactions().count(), 2);
    s->dequeued(a);
    EXPECT_EQ(a->ref_count(), 1);
    EXPECT_EQ(s->activeTransactions().count(), 1);
    s->purgeTransActions();
    // Only the order still listed is purged. The one dequeued earlier is left alone, which is also
    // why the log speaks of 1 transaction.
    EXPECT_EQ(b->purged, 1);
    EXPECT_EQ(a->purged, 0);
    EXPECT_EQ(b->ref_count(), 1);
    EXPECT_EQ(s->activeTransactions().count(), 0);
    EXPECT_TRUE(logged("purging 1 transactions before terminating."));
    for (CountingOrder* t : {a, b, stranger}) t->rel_ref("test");
}

TEST_F(StepTest, DependencyEvaluation) {
    cmJob* j = job();
    cmStep* s = step(j, 1);
    int result = -1;
    // The return value says whether the dependency can be decided; the truth of the expression
    // goes into result. A step without the flag has nothing to wait for.
    EXPECT_EQ(s->dependencyCanBeEvaluated(&result), 1);  // no dependency at all
    s->flags_ |= Step::kFlagHasDependency;
    EXPECT_EQ(s->dependencyCanBeEvaluated(&result), 0);  // the flag without a text

    s->dependency_ = "first == 0";
    j->addAttribute("first", Element::allocate_int(0));
    EXPECT_EQ(s->dependencyCanBeEvaluated(&result), 1);
    EXPECT_EQ(result, 1);
    // Attribute names ignore case, so this replaces the value of "first". The expression becomes 3
    // == 0: it can still be evaluated, but is false.
    j->addAttribute("FIRST", Element::allocate_int(3));
    EXPECT_EQ(s->dependencyCanBeEvaluated(&result), 1);
    EXPECT_EQ(result, 0);
    // A caller that just wants to know whether a decision is possible may pass null.
    EXPECT_EQ(s->dependencyCanBeEvaluated(nullptr), 1);

    s->dependency_ = "nobody == 0";
    // An unknown name and a broken expression both answer "not yet" rather than false, so the step
    // is not ended on their account.
    EXPECT_EQ(s->dependencyCanBeEvaluated(&result), 0);
    s->dependency_ = "first ==";
    EXPECT_EQ(s->dependencyCanBeEvaluated(&result), 0);
}

TEST_F(StepTest, SchedulableOnlyWhenIdleOrPreemptedAndNotStarting) {
    cmStep* s = step(job(), 0);
    EXPECT_TRUE(s->isSchedulable());
    s->state_ = Step::PREEMPTED;
    EXPECT_TRUE(s->isSchedulable());
    // The state is still PREEMPTED here, so the mark alone has to rule the step out.
    s->setStartingMark(1);
    EXPECT_FALSE(s->isSchedulable());
    s->setStartingMark(0);
    s->state_ = Step::RUNNING;
    EXPECT_FALSE(s->isSchedulable());
}

TEST_F(StepTest, TransformStepKeepsMapsWhenTheNodesStay) {
    cmStep* s = step(job(), 0, {1, 1});
    s->initialize();
    // A map and a time set by hand serve as markers: both must survive the return to IDLE, because
    // the number of nodes stays the same.
    s->machineMaps()[0] = std::make_unique<BitVector>(8);
    s->setMachineMapTime(99);
    s->state(Step::RUNNING);
    s->transformStep();
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_NE(s->machineMaps()[0], nullptr);
    EXPECT_EQ(s->machineMapTime(), 99);
}

TEST_F(StepTest, FormatListsTheNodes) {
    cmStep* s = step(job(), 0, {3});
    string out;
    s->format(out, "  ");
    std::string text = out.c_str();
    EXPECT_NE(text.find("  >>>>>>>>>> Node(0) <<<<<<<<<<\n"), std::string::npos);
    EXPECT_NE(text.find("  \tmaxInstances   = 2\n"), std::string::npos);
    // The initiator count adds up task instances, while the task count counts task entries: one
    // task of three instances gives 3 and 1.
    EXPECT_NE(text.find("  \tinitiatorCount = 3\n"), std::string::npos);
    EXPECT_NE(text.find("  \ttaskCount = 1\n"), std::string::npos);
}

TEST_F(StepTest, RoutedDispatchTimeAndScaleAcrossSettings) {
    cmStep* s = step(job(), 0);
    s->insert(kSpecStepDispatchTime, Element::allocate_int(1234));
    EXPECT_EQ(s->routedDispatchTime(), 1234);
    EXPECT_EQ(s->dispatch_time_, 1234);
    s->insert(kSpecStepDispatchTime, Element::allocate_int(0));
    EXPECT_EQ(s->routedDispatchTime(), 1234);  // 0 is not stored as the routed time
    Element* e = s->fetch(kSpecStepDispatchTime);
    int v = 0;
    ASSERT_NE(e, nullptr);
    e->to_int(v);
    e->deallocate();
    EXPECT_EQ(v, 1234);

    // The scale-across data does not exist until a value for it arrives; the insert creates it and
    // stores the 6.
    EXPECT_EQ(s->scaleAcrossData(), nullptr);
    EXPECT_EQ(s->insert(OX_Specification(40124), Element::allocate_int(6)), 1);
    ASSERT_NE(s->scaleAcrossData(), nullptr);
    EXPECT_EQ(s->getScaleAcross()->_total_tasks, 6);
}

TEST_F(StepTest, OffTheMainClusterTheStepEncodesAsThePlatformStep) {
    cmStep* s = step(job(), 0);
    s->stepVars()->flags_ |= StepVars::kScaleAcross;
    // The same flag is set on both streams, since the encoding depends on the route. The qualified
    // call below bypasses the override of cmStep and gives the bytes to compare with.
    for (unsigned flag : {0x3100001fu, 0x32000003u}) {
        OxMemoryStream ours;
        ours.encode();
        ours.setRouteFlag(flag);
        OxMemoryStream platform;
        platform.encode();
        platform.setRouteFlag(flag);
        EXPECT_EQ(s->encode(ours), 1);
        EXPECT_EQ(s->Step::encode(platform), 1);
        ours.endofrecord(TRUE);
        platform.endofrecord(TRUE);
        EXPECT_EQ(ours.bytes(), platform.bytes()) << std::hex << flag;
    }
}

// ---- completion and termination ----

TEST_F(StepTest, ANamedStepPublishesItsReturnCode) {
    struct Case {
        const char* name;
        int state;
        int wait;
        int rc;  // -12345: no attribute
    };
    // The codes come from the wait status: 256 is an exit with code 1 (256 / 256), while 9 is an
    // end by signal 9 and is published as 9. Removed and not-run steps get 1001 and 1002 whatever
    // their status. The step named "2" ends like the first one but publishes nothing.
    const Case cases[] = {{"exit1", Step::COMPLETED, 256, 1},  {"removed", Step::REMOVED, 0, 1001},
                          {"killed", Step::COMPLETED, 9, 9},   {"notrun", Step::NOTRUN, 0, 1002},
                          {"2", Step::COMPLETED, 256, -12345}};
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A job of its own for each case lets the active count fall to 0 and keeps the attributes
        // apart.
        cmJob* j = job("alice", 100 + number);
        cmStep* s = step(j, number++);
        s->name_ = c.name;
        file(s);
        moveTo(s, c.state, c.wait);
        EXPECT_EQ(attribute(j, c.name), c.rc);
        EXPECT_TRUE(inTree(daemon_->queues().completedpath, s));
        EXPECT_FALSE(s->marks() & cmStep::kMarkActive);
        EXPECT_EQ(j->activeCount(), 0);
        EXPECT_TRUE(daemon_->queues().InactiveQueue.is_queued(j));
        EXPECT_NE(s->completion_date_, 0);
    }
}

TEST_F(StepTest, ACompletedStepEnqueuedAgainIsNotFiledTwice) {
    cmJob* j = job();
    cmStep* s = step(j, 0);
    s->name_ = "only";
    file(s);
    moveTo(s, Step::COMPLETED);
    s->lock().p();
    // The second filing is recognised and changes nothing. Counting the completion twice would
    // push the job's active count below 0.
    EXPECT_EQ(cm::enqueue_step_completed(s, 0), 1);
    s->lock().v();
    EXPECT_TRUE(logged("Step " + std::string(s->id().c_str()) + " already COMPLETED"));
    EXPECT_EQ(j->activeCount(), 0);
}

TEST_F(StepTest, ARunningStepThatCompletesGivesItsMachinesBack) {
    cmJob* j = job();
    cmStep* s = step(j, 0);
    s->name_ = "ran";
    file(s);
    run(s);
    cmMachine* m = s->scheddMachine();
    // Makes sure that run() really placed the step, or the opposite check after completion would
    // prove nothing.
    ASSERT_TRUE(m->isRunningStep(s));
    moveTo(s, Step::COMPLETED, 0);
    EXPECT_FALSE(m->isRunningStep(s));
    // Under hold-and-defer the class deferrals on its machines end.
    EXPECT_TRUE(logged("set machine rescan in machine " + std::string(m->name().c_str())));
    EXPECT_EQ(s->runMachineCount(), 0);
    EXPECT_EQ(s->firstMachine(), nullptr);
    EXPECT_EQ(attribute(j, "ran"), 0);
    EXPECT_EQ(j->activeCount(), 0);
}

TEST_F(StepTest, ARemovePendingStepKeepsItsJobActive) {
    cmJob* j = job();
    cmStep* s = step(j, 0);
    s->name_ = "rp";
    file(s);
    // The step is already filed with the completed ones, but its end is still outstanding: it
    // keeps its active mark, and no return code is published that a dependent step could act on.
    moveTo(s, Step::REMOVE_PENDING);
    EXPECT_TRUE(inTree(daemon_->queues().completedpath, s));
    EXPECT_TRUE(s->marks() & cmStep::kMarkActive);
    EXPECT_EQ(j->activeCount(), 1);
    EXPECT_EQ(attribute(j, "rp"), -12345);
}

TEST_F(StepTest, ADependentStepIsDecidedWhenTheStepItWaitsForCompletes) {
    cmJob* j = job();
    cmStep* first = step(j, 0);
    first->name_ = "first";
    cmStep* second = step(j, 1);
    second->name_ = "second";
    second->dependency_ = "first == 0";
    second->dependency_count_ = 1;
    file(first);
    file(second);
    // The attribute "first" does not exist yet, so the dependency cannot be decided and the second
    // step is held out of the queues.
    ASSERT_EQ(second->state(), Step::NOTQUEUED);
    // Completion publishes first = 0 on the job and then has the waiting steps tested again, which
    // moves the second one to IDLE without any call from the test.
    moveTo(first, Step::COMPLETED, 0);
    EXPECT_EQ(attribute(j, "first"), 0);
    EXPECT_EQ(second->state(), Step::IDLE);
    EXPECT_TRUE(second->marks() & cmStep::kMarkQueued);
}

TEST_F(StepTest, ADependencyThatTurnsFalseEndsTheStepNotRun) {
    cmJob* j = job();
    cmStep* first = step(j, 0);
    first->name_ = "first";
    cmStep* second = step(j, 1);
    second->name_ = "second";
    second->dependency_ = "first == 0";
    second->dependency_count_ = 1;
    file(first);
    file(second);
    // Status 256 publishes first = 1, so "first == 0" can now be decided and is false. The second
    // step ends at once with 1002, and both steps count as completed.
    moveTo(first, Step::COMPLETED, 256);
    EXPECT_EQ(second->state(), Step::NOTRUN);
    EXPECT_EQ(attribute(j, "second"), 1002);
    EXPECT_TRUE(inTree(daemon_->queues().completedpath, second));
    EXPECT_EQ(j->activeCount(), 0);
}

TEST_F(StepTest, TerminationTakesTheStepOutOfEveryTreeAndEndsTheJob) {
    cmJob* j = job();
    cmStep* s = step(j, 0);
    s->name_ = "t";
    file(s);
    ASSERT_TRUE(inTree(daemon_->queues().global_steppath, s));
    ASSERT_TRUE(inTree(s->scheddMachine()->scheddSteps, s));
    auto* order = new CountingOrder;
    order->get_ref("test");
    s->enqueued(order);
    // Completion and termination are two separate moves: the first lowers the active count, the
    // second takes the step out of the trees and ends the job.
    moveTo(s, Step::COMPLETED);
    moveTo(s, Step::TERMINATED);
    EXPECT_FALSE(inTree(daemon_->queues().global_steppath, s));
    EXPECT_FALSE(inTree(s->scheddMachine()->scheddSteps, s));
    EXPECT_FALSE(inTree(daemon_->queues().completedpath, s));
    // It never held machines: none are counted.
    EXPECT_EQ(s->runMachineCount(), 0);
    EXPECT_EQ(order->purged, 1);
    EXPECT_EQ(s->userRec()->total_steps, 0);
    // A lookup that finds nothing adds no reference, so there is none to give back.
    EXPECT_EQ(daemon_->queues().jobpath.find_r(j), nullptr);
    EXPECT_FALSE(daemon_->queues().InactiveQueue.is_queued(j));
    EXPECT_TRUE(logged("Job " + std::string(j->name().c_str()) + " terminated"));
    order->rel_ref("test");
}

TEST_F(StepTest, AnIdleStepTerminatedAtOnceLeavesItsQueues) {
    cmJob* j = job();
    cmStep* s = step(j, 0);
    file(s);
    ASSERT_TRUE(s->marks() & cmStep::kMarkQueued);
    // The step skips COMPLETED, so this one move has to settle both counts of the job as well as
    // the class and user queues.
    moveTo(s, Step::TERMINATED);
    EXPECT_FALSE(s->classRec()->class_queue.contains(s));
    EXPECT_FALSE(s->userClassRec()->queue.contains(s));
    EXPECT_EQ(s->userRec()->steps_queued, 0);
    EXPECT_EQ(j->activeCount(), 0);
    EXPECT_EQ(j->terminatingCount(), 0);
}

TEST_F(StepTest, TerminateRemovesOrVacatesAndTellsTheSchedd) {
    struct Case {
        int how;
        int state;
        bool userHold;
        bool systemHold;
    };
    // The first column is the second argument of terminate(): 0 removes, 1 vacates, 2 vacates with
    // a user hold and 3 with a system hold.
    const Case cases[] = {{0, Step::REMOVE_PENDING, false, false},
                          {1, Step::VACATE_PENDING, false, false},
                          {2, Step::VACATE_PENDING, true, false},
                          {3, Step::VACATE_PENDING, false, true}};
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        cmJob* j = job("alice", 300 + number);
        cmStep* s = step(j, number++);
        file(s);
        run(s);
        // Stands in for the schedd machine's outbound queue and records the codes of the orders
        // sent there.
        auto* queue = new RecordingQueue(s->scheddMachine());
        s->scheddMachine()->setQueue(kScheddQueue, queue);
        auto* order = new CountingOrder;
        order->get_ref("test");
        s->enqueued(order);
        // terminate() is called with the step lock held, as move() holds it around a change of
        // state.
        s->lock().p();
        s->terminate("removed by the test", c.how);
        s->lock().v();
        EXPECT_EQ(s->state(), c.state);
        EXPECT_EQ((s->stepFlags() & Step::kFlagUserHold) != 0, c.userHold);
        EXPECT_EQ((s->stepFlags() & Step::kFlagSystemHold) != 0, c.systemHold);
        if (c.systemHold) {
            EXPECT_EQ(s->system_hold_start_, Clock::get().now());
        }
        // Removal purges the orders still queued; vacating leaves them.
        EXPECT_EQ(order->purged, c.how == 0 ? 1 : 0);
        std::vector<int> codes = queue->codes();
        // back() on an empty vector is undefined, so an empty record is turned into 0, which fails
        // the comparison cleanly.
        EXPECT_EQ(codes.empty() ? 0 : codes.back(), 133);
        // After a vacate the order is still listed and is taken off here; after a removal it has
        // already gone and the call changes nothing.
        s->dequeued(order);
        order->rel_ref("test");
        // Takes the recording queue off the machine again before the next case installs its own.
        s->scheddMachine()->setQueue(kScheddQueue, nullptr);
    }
}

// ---- the dump ----

TEST_F(StepTest, TheDumpListsOrphansAndKnownStepsAndSaysWhenItCannotOpen) {
    cmStep* a = step(job(), 0);
    cmStep* orphan = step(job("alice", 2), 0);
    // The steps are put into the two trees directly, without set-up: one as known, the other as an
    // orphan, so the dump has an entry for both sections.
    daemon_->queues().global_steppath.enqueue(a, a);
    daemon_->queues().orphanpath.enqueue(orphan, orphan);
    // The bit is added to the flags already set, so the printer's other output stays on.
    Printer::defPrinter()->set_debug_flags(Printer::defPrinter()->debug_flags() | 0x400000);

    std::string file = dir_.file("CM.OxStep");
    print_cmStep(file.c_str());
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("orphanpath: " + std::string(orphan->id().c_str()) + "\n\n\n"), std::string::npos);
    EXPECT_NE(text.str().find("Step " + std::string(a->id().c_str()) + ": state IDLE"), std::string::npos);

    // The folder does not exist, so opening fails; the dump must log that once and return.
    print_cmStep(dir_.file("no-such-folder/CM.OxStep").c_str());
    EXPECT_EQ(countLogged("print_cmStep: cannot open"), 1);

    // TearDown empties the job tree and the jobs' step lists but not these two trees, so the test
    // undoes its own filing.
    daemon_->queues().global_steppath.dequeue(a);
    daemon_->queues().orphanpath.dequeue(orphan);
}

}  // namespace
