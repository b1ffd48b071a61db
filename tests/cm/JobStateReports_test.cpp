// The schedds' job-state reports: received on a real socket through the command table, recorded, and
// applied by the pending work as the negotiator thread applies them.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/ServeRecord.h"
#include "cm/StepFiling.h"
#include "cm/transactions/JobStateReports.h"
#include "config/OxConfig.h"
#include "net/CommandTable.h"
#include "net/Security.h"
#include "stream/StreamDescriptor.h"

namespace {

constexpr const char* kTag = "test";
constexpr int64_t kDispatched = 1700000100;

const Peer kOxbar{"oxbar", 4242};
const Peer kAlice{"alice", 5000};

// A report's request record: the step id, then the fields given (ints and strings in order).
struct Field {
    bool isString;
    int number;
    std::string text;
};
Field num(int64_t v) {
    return {false, static_cast<int>(v), ""};
}
Field text(const std::string& s) {
    return {true, 0, s};
}

std::vector<char> request(const std::vector<Field>& fields) {
    OxMemoryStream w;
    for (const Field& f : fields) {
        if (f.isString) {
            string s = f.text.c_str();
            w.route(s);
        } else {
            int v = f.number;
            w.route(v);
        }
    }
    w.endofrecord(TRUE);
    return w.bytes();
}

// Registry records outlive a test and a machine's trees keep no references: each test has machines of
// its own, named after it.
std::string testMachine(const char* suffix) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '-';
    return name + suffix;
}

class ReportsTest : public CmFixture {
  protected:
    // More of the administration file.
    virtual std::string adminExtra() const { return ""; }
    void SetUp() override {
        scheddName_ = testMachine(".schedd.reports.test");
        otherName_ = testMachine(".other.reports.test");
        execName_ = testMachine(".exec.reports.test");
        config_.set("NEGOTIATOR_REJECT_DEFER", "120")
            .admin(scheddName_ + ": type = machine\n schedd_host = true\n" + otherName_ +
                   ": type = machine\n schedd_host = true\n" + execName_ + ": type = machine\n" +
                   adminExtra());
        startDaemon();
        setSecurityPolicy(SecurityPolicy{"oxbar", {}});
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(scheddName_.c_str()));
        other_ = static_cast<cmMachine*>(Machine::get_machine(otherName_.c_str()));
        exec_ = static_cast<cmMachine*>(Machine::get_machine(execName_.c_str()));
        queue_ = new RecordingQueue(schedd_);
        schedd_->setQueue(kScheddQueue, queue_);
        filer_ = std::make_unique<StepFiler>(*daemon_);
    }
    void TearDown() override {
        applyPending();
        // A rejection and its step hold each other until the reject queue lets the rejection go; a queue
        // that goes keeps its references, so the rejections are let go here.
        cmRejectQueue& rejects = daemon_->queues().RejectQueue;
        while (RejectedStepMach* r = rejects.first()) rejects.process(r);
        filer_.reset();
        schedd_->setQueue(kScheddQueue, nullptr);
        setSecurityPolicy(SecurityPolicy{});
        for (cmMachine* m : {schedd_, other_, exec_}) m->rel_ref(kTag);
    }

    // A step of the schedd in state on the execution machine, dispatched at kDispatched.
    cmStep* stepIn(const char* id, int state) {
        cmStep* s =
            state == Step::IDLE ? filer_->fileIdle(id, schedd_) : filer_->fileOn(id, schedd_, exec_, state);
        s->lock().p();
        s->dispatch_time_ = state == Step::IDLE ? 0 : kDispatched;
        s->lock().v();
        return s;
    }
    // Sends the record on a socket and serves it with the table's entry for code, from peer on machine
    // (the verified sending machine of a daemon peer). The peer speaks protocol version.
    void send(int code, const std::vector<char>& record, const Peer& peer = kOxbar,
              cmMachine* machine = nullptr, int version = 212) {
        if (!machine) machine = schedd_;
        const char* writer = peer.uid == kOxbar.uid ? machine->name().c_str() : nullptr;
        reply_ = serve_record(
            *daemon_, record, peer,
            {.code = code, .version = version, .machine = machine, .writer = writer, .configLock = false});
    }
    // Applies the recorded updates as the negotiator thread does; answers how many there were.
    int applyPending() {
        const int n = daemon_->pendingStatusUpdates();
        ConfigReadLock config;
        daemon_->processPendingWork();
        return n;
    }
    int stateOf(cmStep* s) {
        s->lock().pr();
        const int st = s->state();
        s->lock().v();
        return st;
    }
    int queryStateOf(cmStep* s) {
        s->lock().pr();
        const int st = s->queryState();
        s->lock().v();
        return st;
    }
    // The step goes back on the execution machine as a newly dispatched step; a held one is released
    // first.
    void redispatch(cmStep* s) {
        ConfigReadLock config;
        daemon_->lockQueues(kTag);
        s->lock().p();
        const bool held = s->state() == Step::HOLD;
        cm::dequeue_step(s);
        if (held) {
            s->dequeue_usergroup_notqueued();
            s->setUserHold(0);
            cm::add_to_user(s);
        }
        ContextList<Node>::cursor_t nc = nullptr;
        Node* node = s->nodes().list().next(nc);
        if (node->machines().count() == 0) node->machines().insert_last(exec_);
        if (s->machines().count() == 0) {
            Step::machine_cursor_t mc = nullptr;
            s->machines().insert_last(exec_, mc);
        }
        s->state(Step::PENDING);
        s->dispatch_time_ = kDispatched;
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues(kTag);
    }
    std::string id(cmStep* s) const { return s->id().c_str(); }
    // The orders to the schedd besides the eligibility times that idle steps send.
    std::vector<int> scheddOrders() const {
        std::vector<int> out;
        for (int code : queue_->codes())
            if (code != 235) out.push_back(code);
        return out;
    }

    std::string scheddName_, otherName_, execName_;
    cmMachine* schedd_ = nullptr;
    cmMachine* other_ = nullptr;
    cmMachine* exec_ = nullptr;
    RecordingQueue* queue_ = nullptr;
    std::unique_ptr<StepFiler> filer_;
    std::string reply_;
};

// ---- the seven reports ----

struct ReportCase {
    const char* name;
    int code;
    int from;
    std::vector<Field> fields;  // after the step id
    int to;                     // the state after the update; from when refused
    const char* refusal;        // the refusal logged (after "Step <id> "), or null
    bool recorded;              // the reception recorded an update
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class Reports : public ReportsTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Reports, MoveTheStepOrAreRefusedWithTheirText) {
    const ReportCase& c = GetParam();
    cmStep* s = stepIn("reports.1.0", c.from);
    std::vector<Field> fields{text(id(s))};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    send(c.code, request(fields));
    // Every report that was read is answered, whatever becomes of it.
    EXPECT_EQ(reply_, "1");
    EXPECT_EQ(daemon_->pendingStatusUpdates(), c.recorded ? 1 : 0);
    if (c.recorded && c.to != c.from) {
        EXPECT_EQ(stateOf(s), c.from) << "applied before the negotiator thread";
    }
    applyPending();
    EXPECT_EQ(stateOf(s), c.to);
    if (c.refusal) {
        EXPECT_TRUE(logged("Step " + id(s) + " " + c.refusal)) << capture_.sink().all();
    } else {
        EXPECT_EQ(queryStateOf(s), c.to);
    }
}

const char kStartedRefusal[] = "not found in pending queue by JobStarted command.";

INSTANTIATE_TEST_SUITE_P(
    Cases, Reports,
    ::testing::Values(
        ReportCase{"StartingFromPending", 114, Step::PENDING, {}, Step::STARTING, nullptr, true},
        ReportCase{"StartingFromResumePending", 114, Step::RESUME_PENDING, {}, Step::STARTING, nullptr, true},
        ReportCase{"StartingWhileRunning",
                   114,
                   Step::RUNNING,
                   {},
                   Step::RUNNING,
                   "not found in pending or resume pending state by JobStarting command.",
                   true},
        ReportCase{"RemoteStarting", 179, Step::PENDING, {}, Step::STARTING, nullptr, true},
        ReportCase{"StartedFromPending", 9, Step::PENDING, {num(kDispatched)}, Step::RUNNING, nullptr, true},
        ReportCase{
            "StartedFromStarting", 9, Step::STARTING, {num(kDispatched)}, Step::RUNNING, nullptr, true},
        ReportCase{"StartedWhileRunning",
                   9,
                   Step::RUNNING,
                   {num(kDispatched)},
                   Step::RUNNING,
                   kStartedRefusal,
                   false},
        ReportCase{"RemoteStarted", 175, Step::PENDING, {num(kDispatched)}, Step::RUNNING, nullptr, true},
        ReportCase{"ResumedFromResumePending", 99, Step::RESUME_PENDING, {}, Step::RUNNING, nullptr, true},
        ReportCase{"ResumedWhileRunning",
                   99,
                   Step::RUNNING,
                   {},
                   Step::RUNNING,
                   "not found in resume pending state by JobResumed command.",
                   true},
        ReportCase{"CompletedWhileRunning",
                   10,
                   Step::RUNNING,
                   {num(kDispatched), num(3 << 8)},
                   Step::COMPLETED,
                   nullptr,
                   true},
        ReportCase{
            "CompletedWhileIdle",
            10,
            Step::IDLE,
            {num(0), num(0)},
            Step::IDLE,
            "found neither pending, starting, running, preempted, preempt pending, resume pending, nor "
            "remove pending by JobCompleted command.",
            true},
        ReportCase{"RemovedWhileRunning", 8, Step::RUNNING, {num(kDispatched)}, Step::REMOVED, nullptr, true},
        ReportCase{"RemovedWhenRemoved", 8, Step::REMOVED, {num(kDispatched)}, Step::CANCELED, nullptr, true},
        ReportCase{"RemovedWhenRemovePending",
                   8,
                   Step::REMOVE_PENDING,
                   {num(kDispatched)},
                   Step::CANCELED,
                   nullptr,
                   true},
        ReportCase{"RemovedWhenCompleted",
                   8,
                   Step::COMPLETED,
                   {num(kDispatched)},
                   Step::COMPLETED,
                   "found already completed by JobRemoved command.",
                   true},
        ReportCase{"RejectedWhileStarting",
                   11,
                   Step::STARTING,
                   {num(kDispatched), text("")},
                   Step::IDLE,
                   nullptr,
                   true},
        ReportCase{"RejectedWhileIdle",
                   11,
                   Step::IDLE,
                   {num(0), text("")},
                   Step::IDLE,
                   "found to be not pending or running by JobRejected command.",
                   false},
        ReportCase{
            "VacatedWhileRunning", 12, Step::RUNNING, {num(kDispatched), num(0)}, Step::IDLE, nullptr, true},
        ReportCase{"VacatedWhileIdle",
                   12,
                   Step::IDLE,
                   {num(0), num(0)},
                   Step::IDLE,
                   "found neither pending, starting, running, vacate pending preempt pending, preempted, nor "
                   "resume pending by JobVacated command.",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportsTest, ACompletionGivesTheStepItsExitStatus) {
    cmStep* s = stepIn("reports.2.0", Step::RUNNING);
    send(10, request({text(id(s)), num(kDispatched), num(3 << 8)}));
    applyPending();
    s->lock().pr();
    EXPECT_EQ(s->completion_code_, 3 << 8);
    EXPECT_EQ(s->reportData().completionCode, 0);
    EXPECT_EQ(s->dispatch_time_, 0);
    s->lock().v();
}

TEST_F(ReportsTest, ARemovePendingStepIsRemovedThenCanceled) {
    cmStep* s = stepIn("reports.3.0", Step::REMOVE_PENDING);
    send(8, request({text(id(s)), num(kDispatched)}));
    applyPending();
    EXPECT_TRUE(logged("OX: Step " + id(s) + ": state change IDLE(old)->REMOVE_PENDING(cur)->REMOVED(new)"));
    EXPECT_TRUE(
        logged("OX: Step " + id(s) + ": state change REMOVE_PENDING(old)->REMOVED(cur)->CANCELED(new)"));
}

// ---- bad input ----

struct UnreadableCase {
    const char* name;
    int code;
    std::vector<Field> fields;  // after the step id (none at all when idMissing)
    bool idMissing;
    const char* line;  // logged, with the step id in place of %s
};

void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.name;
}

class Unreadable : public ReportsTest, public ::testing::WithParamInterface<UnreadableCase> {};

// A record that breaks off gets no reply and records nothing: the schedd sends the report again.
TEST_P(Unreadable, FieldsGetNoReplyAndRecordNothing) {
    const UnreadableCase& c = GetParam();
    cmStep* s = stepIn("reports.4.0", Step::RUNNING);
    std::vector<Field> fields;
    if (!c.idMissing) fields.push_back(text(id(s)));
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    send(c.code, request(fields));
    EXPECT_EQ(reply_, "none");
    EXPECT_EQ(daemon_->pendingStatusUpdates(), 0);
    EXPECT_EQ(queryStateOf(s), Step::RUNNING);
    s->lock().pr();
    EXPECT_EQ(s->reportData().completionCode, 0);
    s->lock().v();
    std::string line = c.line;
    const size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, id(s));
    EXPECT_TRUE(logged(line)) << capture_.sink().all();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unreadable,
    ::testing::Values(
        UnreadableCase{"StepId", 9, {}, true, "Cannot receive stepid for JobStarted command"},
        UnreadableCase{
            "DispatchTime", 9, {}, false, "Cannot receive dispatch_time for step %s JobStarted command"},
        UnreadableCase{"CompletionCode",
                       10,
                       {num(kDispatched)},
                       false,
                       "Cannot receive JobCompleted completion code for step %s"},
        UnreadableCase{"RejectingMachine",
                       11,
                       {num(kDispatched)},
                       false,
                       "Cannot receive rejecting machine name for JobRejected command for step %s"},
        UnreadableCase{"HoldAndVacateFlag",
                       12,
                       {num(kDispatched)},
                       false,
                       "Cannot receive hold_and_vacate flag for JobVacated command"}),
    [](const auto& info) { return std::string(info.param.name); });

// A report about another dispatch of the step is dropped; JobRemoved carries the time but is not
// compared.
TEST_F(ReportsTest, ADispatchTimeOtherThanTheStepsDropsAllButRemoved) {
    cmStep* started = stepIn("reports.5.0", Step::PENDING);
    send(9, request({text(id(started)), num(kDispatched - 60)}));
    EXPECT_EQ(reply_, "1");
    EXPECT_EQ(daemon_->pendingStatusUpdates(), 0);
    EXPECT_TRUE(logged("Step " + id(started) + " dispatch time, "));
    EXPECT_EQ(queryStateOf(started), Step::PENDING);

    cmStep* idle = stepIn("reports.5.1", Step::IDLE);
    send(10, request({text(id(idle)), num(kDispatched), num(0)}));
    EXPECT_TRUE(
        logged("Step " + id(idle) + " dispatch time, UNKNOWN, differs from dispatch time in command, "));

    cmStep* removed = stepIn("reports.5.2", Step::RUNNING);
    send(8, request({text(id(removed)), num(kDispatched - 60)}));
    applyPending();
    EXPECT_EQ(stateOf(removed), Step::REMOVED);
}

TEST_F(ReportsTest, OnlyTheStepsOwnScheddsDaemonsAreHeard) {
    cmStep* s = stepIn("reports.6.0", Step::PENDING);
    // An ordinary user gets nothing and the record is not read.
    send(9, request({text(id(s)), num(kDispatched)}), kAlice, schedd_);
    EXPECT_EQ(reply_, "none");
    EXPECT_TRUE(logged("JobStarted from user alice on " + scheddName_ + " is refused"));
    // Another schedd's daemons are answered (the record was read) but speak for none of this step.
    send(9, request({text(id(s)), num(kDispatched)}), kOxbar, other_);
    EXPECT_EQ(reply_, "1");
    EXPECT_TRUE(logged("Step " + id(s) + " is not a step of schedd " + otherName_ + ": JobStarted refused."));
    // A machine without a schedd is not heard at all.
    send(11, request({text(id(s)), num(kDispatched), text(execName_)}), kOxbar, exec_);
    EXPECT_EQ(reply_, "none");
    EXPECT_EQ(daemon_->pendingStatusUpdates(), 0);
    EXPECT_EQ(queryStateOf(s), Step::PENDING);
}

TEST_F(ReportsTest, ReportsRecordedTogetherAreAppliedInTheirOrder) {
    cmStep* s = stepIn("reports.7.0", Step::PENDING);
    send(114, request({text(id(s))}));
    send(9, request({text(id(s)), num(kDispatched)}));
    send(10, request({text(id(s)), num(kDispatched), num(0)}));
    EXPECT_EQ(applyPending(), 3);
    EXPECT_EQ(stateOf(s), Step::COMPLETED);
    const std::string all = capture_.sink().all();
    const size_t starting =
        all.find("OX: Step " + id(s) + ": state change IDLE(old)->PENDING(cur)->starting(new)");
    const size_t running =
        all.find("OX: Step " + id(s) + ": state change PENDING(old)->starting(cur)->RUNNING(new)");
    const size_t completed =
        all.find("OX: Step " + id(s) + ": state change starting(old)->RUNNING(cur)->COMPLETED(new)");
    ASSERT_NE(starting, std::string::npos) << all;
    ASSERT_NE(running, std::string::npos) << all;
    ASSERT_NE(completed, std::string::npos) << all;
    EXPECT_LT(starting, running);
    EXPECT_LT(running, completed);
}

// ---- the reject queue ----

TEST_F(ReportsTest, ARejectionKeepsTheStepOffTheMachineAndARepeatStartsItAgain) {
    cmStep* s = stepIn("reports.8.0", Step::STARTING);
    send(11, request({text(id(s)), num(kDispatched), text(execName_)}));
    applyPending();
    EXPECT_EQ(stateOf(s), Step::IDLE);
    ASSERT_EQ(daemon_->queues().RejectQueue.count(), 1);
    RejectedStepMach* first = daemon_->queues().RejectQueue.first();
    EXPECT_EQ(first->machine(), exec_);
    const long due = first->timestamp;
    EXPECT_EQ(due, static_cast<long>(Clock::get().time_of_day().tv_sec) + 120);

    // Placed on the same machine again before the interval ended, and rejected again.
    clock_.advance(60000);
    redispatch(s);
    send(11, request({text(id(s)), num(kDispatched), text(execName_)}));
    applyPending();
    EXPECT_EQ(stateOf(s), Step::IDLE);
    EXPECT_EQ(daemon_->queues().RejectQueue.count(), 1);
    s->lock().pr();
    EXPECT_EQ(s->rejectedMachines().count(), 1);
    EXPECT_TRUE(s->reportData().rejectingMachine.empty());
    s->lock().v();
    EXPECT_EQ(daemon_->queues().RejectQueue.first()->timestamp, due + 60);
    EXPECT_TRUE(logged("Job " + id(s) + " for machine " + execName_ + " already in reject queue"));
}

TEST_F(ReportsTest, AnUnknownRejectingMachineOfAOneMachineStepIsItsMachine) {
    cmStep* s = stepIn("reports.9.0", Step::RUNNING);
    send(11, request({text(id(s)), num(kDispatched), text("nosuch.reports.test")}));
    applyPending();
    EXPECT_TRUE(logged(
        "Cannot find cm_machine for rejecting machine nosuch.reports.test in list of assigned machines"));
    ASSERT_EQ(daemon_->queues().RejectQueue.count(), 1);
    EXPECT_EQ(daemon_->queues().RejectQueue.first()->machine(), exec_);
    // No record is made for a name from the stream.
    EXPECT_EQ(Machine::find_machine("nosuch.reports.test"), nullptr);
}

// ---- vacating ----

TEST_F(ReportsTest, EveryVacateSetsTheHoldMarkSoAPlainOneClearsIt) {
    cmStep* s = stepIn("reports.10.0", Step::RUNNING);
    send(12, request({text(id(s)), num(kDispatched), num(1)}));
    applyPending();
    EXPECT_TRUE(logged("Got JobHoldAndVacate command for " + id(s)));
    EXPECT_EQ(stateOf(s), Step::HOLD);
    EXPECT_EQ(scheddOrders(), std::vector<int>{4});

    // Released, started again, then vacated without the request: it stays out of hold.
    redispatch(s);
    send(12, request({text(id(s)), num(kDispatched), num(0)}));
    applyPending();
    EXPECT_EQ(stateOf(s), Step::IDLE);
    s->lock().pr();
    EXPECT_FALSE(s->reportData().holdAndVacate);
    EXPECT_FALSE(s->stepFlags() & Step::kFlagUserHold);
    s->lock().v();
    EXPECT_EQ(scheddOrders(), std::vector<int>{4});
}

TEST_F(ReportsTest, AHoldAndVacateOfAHeldStepOnlyVacates) {
    cmStep* s = stepIn("reports.11.0", Step::RUNNING);
    s->lock().p();
    s->setUserHold(1);
    s->lock().v();
    send(12, request({text(id(s)), num(kDispatched), num(1)}));
    applyPending();
    EXPECT_TRUE(logged("Step " + id(s) + " already on user hold"));
    EXPECT_EQ(stateOf(s), Step::HOLD);
    EXPECT_TRUE(scheddOrders().empty());
}

// A peer of protocol version 201 sends no flag: the vacate is a plain one.
TEST_F(ReportsTest, AnOldPeersVacateCarriesNoFlag) {
    cmStep* s = stepIn("reports.12.0", Step::RUNNING);
    send(12, request({text(id(s)), num(kDispatched)}), kOxbar, schedd_, 201);
    EXPECT_EQ(reply_, "1");
    applyPending();
    EXPECT_EQ(stateOf(s), Step::IDLE);
}

// ---- the scheduler's lists ----

TEST_F(ReportsTest, ACompletedImmediateStepLeavesTheImmediateList) {
    cmStep* a = stepIn("reports.13.0", Step::IDLE);
    cmStep* b = stepIn("reports.13.1", Step::RUNNING);
    cmStep* c = stepIn("reports.13.2", Step::IDLE);
    b->lock().p();
    b->flags_ |= cmStep::kFlagImmediate;
    b->lock().v();
    for (cmStep* s : {a, b, c}) daemon_->queues().immediate_steps_list.insert(s);
    send(10, request({text(id(b)), num(kDispatched), num(0)}));
    applyPending();
    ASSERT_EQ(daemon_->queues().immediate_steps_list.size(), 2);
    EXPECT_EQ(daemon_->queues().immediate_steps_list[0], a);
    EXPECT_EQ(daemon_->queues().immediate_steps_list[1], c);
    daemon_->queues().immediate_steps_list.clear();
}

}  // namespace

namespace {

class ExternalSchedulerReportsTest : public ReportsTest {
  protected:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "API");
        ReportsTest::SetUp();
    }
};

// The external scheduler places steps itself: a rejection keeps no machine from it.
TEST_F(ExternalSchedulerReportsTest, ARejectionLeavesNoRejectQueueEntry) {
    cmStep* s = stepIn("reports.20.0", Step::RUNNING);
    send(11, request({text(id(s)), num(kDispatched), text(execName_)}));
    applyPending();
    EXPECT_EQ(stateOf(s), Step::IDLE);
    EXPECT_EQ(daemon_->queues().RejectQueue.count(), 0);
}

class BackfillReportsTest : public ReportsTest {
  protected:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        ReportsTest::SetUp();
    }
};

// The time a resumed step spent preempted moves its end times on.
TEST_F(BackfillReportsTest, AResumedStepsEndTimesMoveByItsTimePreempted) {
    cmStep* s = stepIn("reports.21.0", Step::RESUME_PENDING);
    const int64_t now = Clock::get().now();
    s->lock().p();
    s->reportData().preemptionTime = now - 300;
    s->setExpectedEndTime(static_cast<int>(now + 1000));
    s->setSoftLimitEndTime(static_cast<int>(now + 900));
    s->lock().v();
    send(99, request({text(id(s))}));
    applyPending();
    EXPECT_EQ(stateOf(s), Step::RUNNING);
    s->lock().pr();
    EXPECT_EQ(s->expectedEndTime(), now + 1300);
    EXPECT_EQ(s->softLimitEndTime(), now + 1200);
    s->lock().v();
}

}  // namespace

namespace {

class MaxIdleReportsTest : public ReportsTest {
  protected:
    std::string adminExtra() const override { return "alice: type = user\n maxidle = 1\n"; }
};

// A step that starts running is no longer idle: the user's step held back by its idle limit is queued.
TEST_F(MaxIdleReportsTest, AStartedStepLetsAHeldBackStepIn) {
    {
        // The record reads its stanza when it is made under the configuration lock.
        ConfigReadLock config;
        daemon_->lockQueues(kTag);
        daemon_->do_get_user("alice");
        daemon_->unlockQueues(kTag);
    }
    cmStep* first = stepIn("reports.22.0", Step::PENDING);
    cmStep* second = stepIn("reports.22.1", Step::IDLE);
    ASSERT_EQ(stateOf(second), Step::NOTQUEUED);
    send(9, request({text(id(first)), num(kDispatched)}));
    applyPending();
    EXPECT_EQ(stateOf(first), Step::RUNNING);
    EXPECT_EQ(stateOf(second), Step::IDLE);
}

}  // namespace
