// Arrival of jobs: a schedd's job list decoded, the jobs filed into the trees and queues, the steps the
// policy cannot run refused, and JobNew served on a real socket.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <vector>

#include "cm/ArrivalTestUtil.h"
#include "cm/CmFixture.h"
#include "cm/NegotiatorCmd.h"
#include "cm/ScheddTestUtil.h"
#include "cm/ServeRecord.h"
#include "cm/orders/StepOrders.h"
#include "cm/reservations/cmReservations.h"
#include "cm/transactions/ScheddReports.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "net/CommandDriver.h"
#include "net/Security.h"
#include "stream/StreamDescriptor.h"

// A request past what the sanitizers' allocators serve answers null to an allocation that does not throw,
// as it does without them, so that a step's set-up without its machine array can be tested.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

constexpr const char* kTag = "test";

std::string this_host() {
    return CmTestConfig::host();
}

class ArrivalTest : public CmFixture {
  protected:
    // The orders to the schedd besides the eligibility times that idle steps send.
    std::vector<OutboundTransAction*> notices() const {
        std::vector<OutboundTransAction*> out;
        for (OutboundTransAction* t : queue_->orders)
            if (t->command() != 235) out.push_back(t);
        return out;
    }
    void SetUp() override {
        // This host's stanza goes on: it is a schedd machine offering the classes "small" and "large";
        // "big" has a class stanza of its own.
        // "node.arrival.test" is a machine whose startd has not reported yet.
        config_.admin(
            "          schedd_host = true\n          class = small(2) large(1)\nbig: type = class\n"
            "fast: type = class\n          fast_path = true\nprov: type = class\n          provisioning = "
            "true\n"
            "node.arrival.test: type = machine\n          class = small(1)\n");
        startDaemon();
        host_ = this_host();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(host_.c_str()));
        queue_ = new RecordingQueue(schedd_);
        schedd_->setQueue(kScheddQueue, queue_);
        setScheddUp(true);
    }
    void TearDown() override {
        retireAll();
        schedd_->setQueue(kScheddQueue, nullptr);
        schedd_->rel_ref(kTag);
    }
    void retireAll() { retireFiledSteps(schedd_); }
    void startWith(const std::string& scheduler) {
        config_.set("SCHEDULER_TYPE", scheduler);
        retireAll();
        daemon_.reset();
        startDaemon();
    }
    void setScheddUp(bool up) {
        schedd_->lock().p();
        schedd_->setStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected, up);
        schedd_->lock().v();
    }

    // Decodes a list into jobs; answers receive_steps' result.
    int receive(const std::vector<char>& bytes, Vector<cmJob*>& jobs, int code = 7) {
        OxMemoryStream r(bytes.data(), bytes.size());
        return daemon_->receive_steps(r, jobs, code);
    }
    static void drop(Vector<cmJob*>& jobs) {
        for (int i = 0; i < jobs.size(); ++i)
            jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
        jobs.clear();
    }
    // Receives the jobs and files them, as the negotiator thread does.
    void file(std::vector<Job*> list) {
        Vector<cmJob*> jobs(0, 5);
        ASSERT_EQ(receive(job_list_bytes(std::move(list)), jobs), 1);
        underQueues([&] { daemon_->process_received_steps(jobs); });
        drop(jobs);
    }
    // Files the jobs as the answer to the send-all whose window has that mark.
    void fileSendAll(std::vector<Job*> list, EndedJobs::Mark mark) {
        Vector<cmJob*> jobs(0, 5);
        ASSERT_EQ(receive(job_list_bytes(std::move(list)), jobs, 25), 1);
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->jobFlags |= cmJob::kFromSendAll;
        underQueues([&] { daemon_->process_received_steps(jobs, &mark); });
        drop(jobs);
    }
    // Ends the filed step, as the end of its run does; its job goes with its last step.
    void terminate(const std::string& id) {
        cmStep* s = step(id);
        ASSERT_NE(s, nullptr);
        underQueues([&] {
            s->lock().p();
            cm::dequeue_step(s);
            s->state(Step::TERMINATED);
            cm::enqueue_step(s);
            s->lock().v();
        });
        s->rel_ref(kTag);
    }
    cmStep* step(const std::string& id) {
        cmStep key(id.c_str());
        return daemon_->queues().global_steppath.find(&key);
    }
    bool jobFiled(const std::string& id) {
        cmJob key;
        key.id_ = id.c_str();
        cmJob* j = daemon_->queues().jobpath.find(&key);
        if (j) j->rel_ref(kTag);
        return j != nullptr;
    }
    // The state of a filed step (-1: not filed).
    int stateOf(const std::string& id) {
        cmStep* s = step(id);
        if (!s) return -1;
        int st = s->state();
        s->rel_ref(kTag);
        return st;
    }
    std::string messagesOf(const std::string& id) {
        cmStep* s = step(id);
        if (!s) return "";
        string m;
        s->getMessages(m);
        s->rel_ref(kTag);
        return m.c_str();
    }
    std::string jobId(int n) const { return host_ + "." + std::to_string(n); }
    std::string stepId(int n, int k) const { return jobId(n) + "." + std::to_string(k); }

    std::string host_;
    cmMachine* schedd_ = nullptr;
    RecordingQueue* queue_ = nullptr;
};

// ---- decoding ----

TEST_F(ArrivalTest, ListsDecodeUpToTheirEndAndFailuresKeepTheJobsBefore) {
    struct Case {
        const char* name;
        int jobs;
        ListEnd end;
        int result;
        int decoded;
        const char* logged;
    };
    const Case cases[] = {
        {"empty list", 0, ListEnd::kEnd, 1, 0, nullptr},
        {"two jobs", 2, ListEnd::kEnd, 1, 2, "@@@ JobNew jobid "},
        {"not a job after one", 1, ListEnd::kString, 0, 1,
         "Encountered unrecognized element type attempting to receive Job from schedd"},
        {"cut short after one", 1, ListEnd::kNothing, 0, 1, "Cannot receive Job from schedd"},
    };
    int number = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Job*> list;
        for (int i = 0; i < c.jobs; ++i) list.push_back(make_test_job(host_, ++number, {TestStep{}}));
        Vector<cmJob*> jobs(0, 5);
        EXPECT_EQ(receive(job_list_bytes(list, c.end), jobs), c.result);
        EXPECT_EQ(jobs.size(), c.decoded);
        if (c.logged) {
            EXPECT_TRUE(logged(c.logged));
        }
        drop(jobs);
    }
}

// A list too large for one record (a schedd's whole queue in SendAllJobs) goes on in the next record after
// the continuation mark; a mark with no record after it fails the list.
TEST_F(ArrivalTest, AListGoesOnInTheNextRecordAfterTheContinuationMark) {
    auto mark = [](OxStream& s, int value) {
        Element* e = Element::allocate_int(value);
        s.route(e);
        Element::discard(e);
    };
    {
        OxMemoryStream w;
        w.encode();
        for (int n : {201, 202}) {
            Element* e = make_test_job(host_, n, {TestStep{}});
            e->get_ref("test");
            w.route(e);
            e->rel_ref("test");
        }
        mark(w, kJobListContinues);
        w.endofrecord(TRUE);
        write_job_list(w, {make_test_job(host_, 203, {TestStep{}})});
        Vector<cmJob*> jobs(0, 5);
        EXPECT_EQ(receive(w.bytes(), jobs, SEND_ALL_JOBS), 1);
        ASSERT_EQ(jobs.size(), 3);
        EXPECT_EQ(std::string(jobs[2]->id().c_str()), jobId(203));
        drop(jobs);
    }
    {
        OxMemoryStream w;
        w.encode();
        mark(w, kJobListContinues);
        w.endofrecord(TRUE);
        Vector<cmJob*> jobs(0, 5);
        EXPECT_EQ(receive(w.bytes(), jobs, SEND_ALL_JOBS), 0);
        EXPECT_EQ(jobs.size(), 0);
    }
}

TEST_F(ArrivalTest, AJobOfAnUnknownScheddHostIsDiscardedAndEndsTheList) {
    Vector<cmJob*> jobs(0, 5);
    const int before = Machine::machineCount();
    EXPECT_EQ(receive(job_list_bytes({make_test_job(host_, 1, {TestStep{}}),
                                      make_test_job("nowhere.example", 2, {TestStep{}}),
                                      make_test_job(host_, 3, {TestStep{}})}),
                      jobs),
              0);
    EXPECT_EQ(jobs.size(), 1);
    EXPECT_TRUE(
        logged("Job nowhere.example.2 discarded because get_machine returned NULL for the job's schedd "
               "host, nowhere.example."));
    // A name on the stream creates no machine record.
    EXPECT_EQ(Machine::machineCount(), before);
    drop(jobs);
}

// ---- filing ----

TEST_F(ArrivalTest, ANewJobIsFiledWithItsStepsInTheTrees) {
    file({make_test_job(host_, 7, {TestStep{}, TestStep{}})});
    EXPECT_TRUE(jobFiled(jobId(7)));
    EXPECT_EQ(stateOf(stepId(7, 0)), Step::IDLE);
    EXPECT_EQ(stateOf(stepId(7, 1)), Step::IDLE);
    EXPECT_TRUE(logged("Job " + jobId(7) + " is to be put in jobpath Btree"));
    // Each idle step tells its schedd when it became eligible, and nothing else is ordered.
    EXPECT_EQ(queue_->codes(), (std::vector<int>{235, 235}));
    EXPECT_EQ(daemon_->negotiationWanted(), 1);
}

// A job's steps are filed in the order of their numbers, which is the user's own order of them: each takes
// its place on the system queues at once and no step's key is moved past another's. (In the order of the id
// text step 2 would come after steps 10 to 19 and 100 to 119, and be moved past each of them.)
TEST_F(ArrivalTest, AJobsStepsAreFiledInTheirOwnOrderAndNoKeyMoves) {
    file({make_test_job(host_, 12, std::vector<TestStep>(120))});
    EXPECT_EQ(countLogged("Reposition"), 0);
    int last = 0;
    for (int k = 0; k < 120; ++k) {
        cmStep* s = step(stepId(12, k));
        ASSERT_NE(s, nullptr) << k;
        EXPECT_GT(s->arrivalSeq(), last) << k;
        last = s->arrivalSeq();
        s->rel_ref(kTag);
    }
}

// A schedd's report of a running step may come before the step's machine has a record here (a daemon
// restarted during the run): the step is charged to the machine's registered record, which the pass and
// the startd's reports see, never to a copy of the machine read from the report.
TEST_F(ArrivalTest, ARunningStepReportedBeforeItsMachineIsChargedToTheMachinesRecord) {
    constexpr const char* kNode = "node.arrival.test";
    ASSERT_EQ(Machine::find_machine(kNode), nullptr);
    TestStep running;
    running.state = Step::RUNNING;
    Job* job = make_test_job(host_, 9, {running});
    JobStep::step_cursor_t cur = nullptr;
    Step* st = job->getFirstJobStep(cur);
    auto* node = new Node;
    auto* sent = static_cast<OxMachine*>(Machine::allocate_detached(kNode));
    node->machines().insert_last(sent);
    Step::machine_cursor_t mc = nullptr;
    st->machines().insert_last(sent, mc);
    ContextList<Node>::cursor_t nc = nullptr;
    st->nodes().insert_last(node, nc);
    file({job});

    ASSERT_EQ(stateOf(stepId(9, 0)), Step::RUNNING);
    auto* m = static_cast<cmMachine*>(Machine::find_machine(kNode));
    ASSERT_NE(m, nullptr);
    cmStep* s = step(stepId(9, 0));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->usesMachine(m));
    EXPECT_EQ(m->steps_running.getReal(), 1);
    EXPECT_EQ(m->steps_running.getVirtual(), 1);
    s->rel_ref(kTag);
    m->rel_ref(kTag);
}

// After a restart a job can arrive with a step that has ended and a later step that depends on it: the
// ended step's filing must not decide the later step before that step is filed itself.
TEST_F(ArrivalTest, AnEndedStepArrivingBeforeItsDependentLeavesItToItsOwnFiling) {
    TestStep ended;
    ended.state = Step::COMPLETED;
    Job* job = make_test_job(host_, 11, {ended, TestStep{}});
    JobStep::step_cursor_t cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    first->name_ = "a";
    first->completion_code_ = 127 << 8;
    Step* second = job->getNextJobStep(cur);
    second->name_ = "b";
    second->dependency_ = "(a == 0)";
    second->flags_ |= Step::kFlagHasDependency;
    second->dependency_count_ = 1;
    file({job});
    EXPECT_NE(stateOf(stepId(11, 1)), -1);
    EXPECT_NE(stateOf(stepId(11, 1)), Step::IDLE) << "its dependency is not met";
}

// A schedd composes its answer to a send-all at its own time, so the answer can hold a job that ended here
// after the request went out: that copy must not bring the job back for good. A job that ended before the
// request is the schedd's to report, and is filed.
TEST_F(ArrivalTest, ASendAllAnswerDoesNotBringBackAJobThatEndedAfterTheRequest) {
    file({make_test_job(host_, 12, {TestStep{}})});
    file({make_test_job(host_, 13, {TestStep{}})});
    terminate(stepId(13, 0));
    ASSERT_FALSE(jobFiled(jobId(13)));
    {
        EndedJobs::Window window(daemon_->queues().ended_jobs);
        terminate(stepId(12, 0));
        ASSERT_FALSE(jobFiled(jobId(12)));
        fileSendAll({make_test_job(host_, 12, {TestStep{}}), make_test_job(host_, 13, {TestStep{}})},
                    window.mark());
        EXPECT_FALSE(jobFiled(jobId(12)));
        EXPECT_EQ(stateOf(stepId(12, 0)), -1);
        EXPECT_TRUE(logged("Job " + jobId(12) +
                           " ended after SendAllJobs was sent: its copy in the answer is not filed."));
        EXPECT_TRUE(jobFiled(jobId(13)));
    }
    // Closed windows leave nothing behind.
    EXPECT_EQ(daemon_->queues().ended_jobs.remembered(), 0u);
}

TEST_F(ArrivalTest, AJobSentTwiceIsFiledOnceAndTheCopyDeleted) {
    file({make_test_job(host_, 8, {TestStep{}})});
    file({make_test_job(host_, 8, {TestStep{}})});
    EXPECT_TRUE(jobFiled(jobId(8)));
    EXPECT_EQ(countLogged("Job " + jobId(8) + " already in jobpath Btree"), 1);
    EXPECT_EQ(countLogged(" Deleting duplicate job " + jobId(8) +
                          " and its job steps in cm::process_received_steps."),
              1);
    EXPECT_EQ(stateOf(stepId(8, 0)), Step::IDLE);
}

// A list that names one step twice files the first and drops the copy; the daemon goes on.
TEST_F(ArrivalTest, AStepNamedTwiceInAJobIsFiledOnce) {
    Job* job = make_test_job(host_, 10, {TestStep{}, TestStep{}});
    JobStep::step_cursor_t cur = nullptr;
    job->getFirstJobStep(cur);
    job->getNextJobStep(cur)->number_ = 0;
    job->stepList().adoptAll();
    file({job});
    EXPECT_EQ(stateOf(stepId(10, 0)), Step::IDLE);
    EXPECT_EQ(
        countLogged("Step " + stepId(10, 0) + " already in step queue, but its job object is not found."), 1);
    cmStep* filed = step(stepId(10, 0));
    ASSERT_NE(filed, nullptr);
    EXPECT_EQ(filed->job()->stepList().size(), 1);
    filed->rel_ref(kTag);
}

TEST_F(ArrivalTest, JobsOfAScheddThatIsNotUpAreNotFiled) {
    Vector<cmJob*> jobs(0, 5);
    ASSERT_EQ(receive(job_list_bytes({make_test_job(host_, 9, {TestStep{}})}), jobs), 1);
    setScheddUp(false);
    underQueues([&] { daemon_->process_received_steps(jobs); });
    drop(jobs);
    EXPECT_FALSE(jobFiled(jobId(9)));
    EXPECT_EQ(stateOf(stepId(9, 0)), -1);
    EXPECT_TRUE(
        logged("Schedd on " + host_ + " has been marked down.  Job " + jobId(9) + " will be deleted."));
}

// ---- refusals ----

struct RefusalCase {
    const char* name;
    const char* scheduler;  // SCHEDULER_TYPE
    TestStep step;
    int state;                          // after filing
    std::vector<std::string> reasons;   // in the reason line, in order
    std::vector<std::string> messages;  // in the step's messages and the order
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusals : public ArrivalTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, RefusedStepsEndNotRunAndTheirScheddIsTold) {
    const RefusalCase& c = GetParam();
    if (*c.scheduler) startWith(c.scheduler);
    queue_->clear();
    // The schedd's machine record outlives the daemon of a case: every case has a job number of its own.
    static int number = 200;
    const int n = ++number;
    file({make_test_job(host_, n, {c.step})});
    const std::string id = stepId(n, 0);
    EXPECT_EQ(stateOf(id), c.state);
    if (c.reasons.empty()) {
        EXPECT_TRUE(notices().empty());
        EXPECT_FALSE(logged("cannot be scheduled because of the following reasons"));
        return;
    }
    ASSERT_EQ(notices().size(), 1u);
    ASSERT_EQ(notices()[0]->command(), 65);
    auto* order = dynamic_cast<JobNotRunCommand*>(notices()[0]);
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->stepId().c_str(), id);
    for (const std::string& m : c.messages)
        EXPECT_NE(std::string(order->messages().c_str()).find(m), std::string::npos) << m;
    const std::vector<std::string> lines = lines_with(capture_.sink(), "Step " + id + " cannot be scheduled");
    ASSERT_EQ(lines.size(), 1u);
    size_t at = 0;
    for (const std::string& r : c.reasons) {
        at = lines[0].find(r, at);
        EXPECT_NE(at, std::string::npos) << r;
    }
    const std::string msgs = messagesOf(id);
    for (const std::string& m : c.messages) EXPECT_NE(msgs.find(m), std::string::npos) << m << " in " << msgs;
    EXPECT_TRUE(logged("Sent JobNotRunCommand to schedd on " + host_ + " for step " + id));
}

TestStep with(std::function<void(TestStep&)> f) {
    TestStep s;
    f(s);
    return s;
}

const RefusalCase kRefusals[] = {
    {"UnknownClass",
     "",
     with([](TestStep& s) { s.cls = "nosuch"; }),
     Step::NOTRUN,
     {"Class nosuch is not configured."},
     {"Oxbar_negotiator: The class \"nosuch\" of step "}},
    {"ClassOfAClassStanza", "", with([](TestStep& s) { s.cls = "big"; }), Step::IDLE, {}, {}},
    {"HoldAndDeferGeometryAndBlocking",
     "",
     with([](TestStep& s) {
         s.task_geometry = "{(0,1)}";
         s.blocking = 2;
     }),
     Step::NOTRUN,
     {"The default scheduler does not support task geometry function.",
      "The default scheduler does not support the blocking function."},
     {"Oxbar_negotiator: 2544-871 The default scheduler does not support task geometry function.",
      "Oxbar_negotiator: 2544-872 The default scheduler does not support the blocking function."}},
    {"HoldAndDeferInteractive",
     "",
     with([](TestStep& s) { s.flags = 0x10000; }),
     Step::NOTRUN,
     {"The default scheduler does not support interactive jobsteps."},
     {"Oxbar_negotiator: 2544-854 The default scheduler does not support interactive jobsteps."}},
    {"BackfillWithoutWallClock",
     "BACKFILL",
     with([](TestStep& s) { s.wall_clock = -1; }),
     Step::NOTRUN,
     {"Wall_clock_limit not specified, but is required when using Backfill scheduler."},
     {"Oxbar_negotiator: 2544-851 Wall_clock_limit not specified, but is required when using this "
      "scheduler."}},
    {"BackfillAllowsGeometry",
     "BACKFILL",
     with([](TestStep& s) { s.task_geometry = "{(0,1)}"; }),
     Step::IDLE,
     {},
     {}},
    {"ExternalSchedulerRefusesAnUnknownClass",
     "API",
     with([](TestStep& s) { s.cls = "nosuch"; }),
     Step::NOTRUN,
     {"Class nosuch is not configured."},
     {"Oxbar_negotiator: The class \"nosuch\" of step "}},
    {"ExternalSchedulerChecksNothing",
     "API",
     with([](TestStep& s) {
         s.wall_clock = -1;
         s.blocking = 2;
     }),
     Step::IDLE,
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArrivalTest, AnImmediateStepIsListedOnce) {
    // Only the backfill policy runs interactive (immediate) steps.
    startWith("BACKFILL");
    file({make_test_job(host_, 30, {with([](TestStep& s) { s.flags = 0x10000; })})});
    cmStep* s = step(stepId(30, 0));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(daemon_->queues().immediate_steps_list.size(), 1);
    EXPECT_EQ(daemon_->queues().immediate_steps_list[0], s);
    // Checked again: still once.
    underQueues([&] { daemon_->check_new_steps({s->id()}); });
    EXPECT_EQ(daemon_->queues().immediate_steps_list.size(), 1);
    EXPECT_EQ(countLogged("Added Step " + stepId(30, 0) + " to immediate_steps_list"), 1);
    s->rel_ref(kTag);
}

// The adapter tests of the hold-and-defer policy, on a filed step given its requirements.
struct AdapterCase {
    const char* name;
    std::vector<cmStep::AdapterReq> reqs;
    const char* message;  // null: the step stays idle
};
void PrintTo(const AdapterCase& c, std::ostream* os) {
    *os << c.name;
}

class AdapterRefusals : public ArrivalTest, public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(AdapterRefusals, HoldAndDeferRefusesWhatItCannotPlace) {
    const AdapterCase& c = GetParam();
    static int number = 400;
    const int n = ++number;
    file({make_test_job(host_, n, {TestStep{}})});
    cmStep* s = step(stepId(n, 0));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->state(), Step::IDLE);
    queue_->clear();
    s->adapterReqs() = c.reqs;
    underQueues([&] { daemon_->check_new_steps({s->id()}); });
    if (!c.message) {
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_TRUE(notices().empty());
    } else {
        EXPECT_EQ(s->state(), Step::NOTRUN);
        ASSERT_EQ(notices().size(), 1u);
        EXPECT_NE(messagesOf(s->id().c_str()).find(c.message), std::string::npos)
            << messagesOf(s->id().c_str());
    }
    s->rel_ref(kTag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterRefusals,
    ::testing::Values(
        AdapterCase{"TwoRequirements",
                    {{"sn_all", "mpi", 1, 1, 2}, {"ethernet", "mpi", 1, 1, 2}},
                    "2544-853 The default scheduler does not support multiple adapter requirements."},
        AdapterCase{"ModeOneInstances",
                    {{"sn_all", "mpi", 1, 2, 1}},
                    "2544-878 The default scheduler does not support adapter requests for more than one "
                    "instance."},
        AdapterCase{"ModeOneOnce", {{"sn_all", "mpi", 1, 1, 1}}, nullptr},
        AdapterCase{"ModeTwoInstances", {{"sn_all", "mpi", 1, 2, 2}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A run-machine array that cannot be allocated: nodes asking for more machine slots than the address
// space holds. Both policies refuse the step.
TEST_F(ArrivalTest, AStepWithoutItsMachineArrayIsRefused) {
    startWith("BACKFILL");
    Job* job = make_test_job(host_, 60, {TestStep{}});
    JobStep::step_cursor_t cur = nullptr;
    Step* s = job->getFirstJobStep(cur);
    for (int i = 0; i < 8192; ++i) {
        auto* node = new Node;
        node->max_instances_ = std::numeric_limits<int>::max();
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
    }
    file({job});
    EXPECT_EQ(stateOf(stepId(60, 0)), Step::NOTRUN);
    EXPECT_TRUE(logged("Insufficient storage for run_mach array of"));
    EXPECT_NE(messagesOf(stepId(60, 0))
                  .find("Oxbar_negotiator: 2544-850 Cannot allocate storage for array of "
                        "machines."),
              std::string::npos);
}

// ---- fast-path and provisioning classes ----

// The step-variable flags of a test job's steps, in order.
void set_vars_flags(Job* job, const std::vector<int>& flags) {
    JobStep::step_cursor_t cur = nullptr;
    size_t k = 0;
    for (Step* s = job->getFirstJobStep(cur); s && k < flags.size(); s = job->getNextJobStep(cur))
        s->stepVars()->flags_ |= flags[k++];
}

struct MarkCase {
    const char* name;
    const char* scheduler;
    std::vector<TestStep> steps;
    std::vector<int> varsFlags;
    std::vector<std::pair<bool, bool>> marks;  // per step: fast path, provisioning
    bool arrived;                              // the fast-path-arrived flag
};
void PrintTo(const MarkCase& c, std::ostream* os) {
    *os << c.name;
}

class ClassMarks : public ArrivalTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(ClassMarks, ArrivingStepsTakeTheMarksOfTheirClasses) {
    const MarkCase& c = GetParam();
    startWith(c.scheduler);
    static int number = 500;
    const int n = ++number;
    Job* job = make_test_job(host_, n, c.steps);
    set_vars_flags(job, c.varsFlags);
    Vector<cmJob*> jobs(0, 5);
    ASSERT_EQ(receive(job_list_bytes({job}), jobs), 1);
    ASSERT_EQ(jobs.size(), 1);
    JobStep::step_cursor_t cur = nullptr;
    size_t k = 0;
    for (Step* s = jobs[0]->getFirstJobStep(cur); s; s = jobs[0]->getNextJobStep(cur), ++k) {
        SCOPED_TRACE(k);
        ASSERT_LT(k, c.marks.size());
        auto* cs = static_cast<cmStep*>(s);
        EXPECT_EQ(cs->isFastPath(), c.marks[k].first);
        EXPECT_EQ(cs->isProvisioning(), c.marks[k].second);
        EXPECT_EQ(logged("Step " + std::string(s->id().c_str()) + " belongs to fastpath class fast.\n"),
                  c.marks[k].first);
        EXPECT_EQ(logged("Step " + std::string(s->id().c_str()) + " belongs to provision job class prov.\n"),
                  c.marks[k].second);
    }
    EXPECT_EQ(daemon_->fastPathArrived(), c.arrived);
    daemon_->clearFastPathArrived();
    drop(jobs);
}

TestStep of_class(const char* cls) {
    return with([cls](TestStep& s) { s.cls = cls; });
}

INSTANTIATE_TEST_SUITE_P(Cases, ClassMarks,
                         ::testing::Values(MarkCase{"Backfill",
                                                    "BACKFILL",
                                                    {of_class("fast"), of_class("prov"), of_class("small")},
                                                    {},
                                                    {{true, false}, {false, true}, {false, false}},
                                                    true},
                                           MarkCase{"BackfillWithDataStaging",
                                                    "BACKFILL",
                                                    {of_class("fast"), of_class("small")},
                                                    {0, StepVars::kDstgInbound},
                                                    {{false, false}, {false, false}},
                                                    false},
                                           MarkCase{"BackfillScaleAcross",
                                                    "BACKFILL",
                                                    {of_class("fast"), of_class("prov")},
                                                    {StepVars::kScaleAcross, StepVars::kScaleAcross},
                                                    {{false, false}, {false, true}},
                                                    false},
                                           MarkCase{"HoldAndDefer",
                                                    "HOLD_AND_DEFER",
                                                    {of_class("fast"), of_class("prov")},
                                                    {},
                                                    {{false, false}, {false, false}},
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fast-path job that arrives while the backfill cycle walks the global wait queue interrupts the
// dispatch: the job is filed, its new step scheduled at once from the fast-path queue, and the
// interrupted step dispatched again.
TEST_F(ArrivalTest, AFastPathArrivalInterruptsTheBackfillWalk) {
    startWith("BACKFILL");
    file({make_test_job(host_, 70, {TestStep{}})});
    cmStep* waiting = step(stepId(70, 0));
    ASSERT_NE(waiting, nullptr);
    Vector<cmJob*> jobs(0, 5);
    ASSERT_EQ(receive(job_list_bytes({make_test_job(host_, 71, {of_class("fast")})}), jobs), 1);
    ASSERT_TRUE(daemon_->fastPathArrived());
    daemon_->queues().appendNewJob(jobs[0]);
    jobs.clear();
    {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }
    const std::string fast = stepId(71, 0);
    EXPECT_TRUE(logged("FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n"));
    EXPECT_TRUE(logged("FASTPATH: do_dispatching processing fastpath interrupt\n"));
    EXPECT_TRUE(logged("BF PR: do_dispatching considering " + fast + "\n"));
    EXPECT_EQ(countLogged("BF PR: do_dispatching considering " + stepId(70, 0) + "\n"), 2);
    EXPECT_FALSE(daemon_->fastPathArrived());
    cmStep* f = step(fast);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->isFastPath());
    EXPECT_EQ(f->marks() & cmStep::kMarkNewBackfill, 0u);
    EXPECT_EQ(f->consideredAt(), clock_.now());
    EXPECT_EQ(waiting->consideredAt(), clock_.now());

    // The next cycle dispatches the fast-path queue before the global wait queue.
    {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }
    const std::string all = capture_.sink().all();
    const size_t next = all.find("Cycle 1 Start.");
    ASSERT_NE(next, std::string::npos);
    EXPECT_NE(all.find("BF PR: total fastpath job steps = 1\n", next), std::string::npos);
    const size_t fastAt = all.find("BF PR: do_dispatching considering " + fast + "\n", next);
    const size_t waitAt = all.find("BF PR: do_dispatching considering " + stepId(70, 0) + "\n", next);
    ASSERT_NE(fastAt, std::string::npos);
    ASSERT_NE(waitAt, std::string::npos);
    EXPECT_LT(fastAt, waitAt);
    f->rel_ref(kTag);
    waiting->rel_ref(kTag);
}

// A recurring job's next occurrence replaces the completed one that waits on the inactive queue: the old
// steps end TERMINATED and the job is filed anew. Without the recurring mark the same job is a duplicate.
TEST_F(ArrivalTest, ARecurringJobsNextOccurrenceReplacesTheCompletedOne) {
    auto recurring = [&] {
        Job* job = make_test_job(host_, 90, {TestStep{}});
        JobStep::step_cursor_t cur = nullptr;
        job->getFirstJobStep(cur)->recurring_step_ = 1;
        return job;
    };
    file({recurring()});
    cmJob key;
    key.id_ = jobId(90).c_str();
    cmJob* filed = daemon_->queues().jobpath.find(&key);
    ASSERT_NE(filed, nullptr);
    underQueues([&] { EXPECT_TRUE(daemon_->queues().InactiveQueue.enqueue(filed)); });
    filed->rel_ref(kTag);
    Vector<cmJob*> next(0, 5);
    ASSERT_EQ(receive(job_list_bytes({recurring()}), next, 171), 1);
    underQueues([&] { daemon_->process_received_steps(next); });
    drop(next);
    EXPECT_TRUE(logged("Terminating job " + jobId(90) + "\n"));
    EXPECT_TRUE(jobFiled(jobId(90)));
    EXPECT_FALSE(logged(" Deleting duplicate job " + jobId(90)));
}

// ---- JobNew on a socket ----

const Peer kRoot{"root", 0};
const Peer kOxbar{"oxbar", 4242};
const Peer kAlice{"alice", 5000};

class JobNewTest : public ArrivalTest {
  protected:
    void SetUp() override {
        ArrivalTest::SetUp();
        setSecurityPolicy(SecurityPolicy{"oxbar", {}});
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
        setSecurityPolicy(SecurityPolicy{});
        ArrivalTest::TearDown();
    }
    // Sends the list as the request and runs JobNew on it from peer, as the connection would; answers the
    // driver's result.
    int run(const std::vector<char>& request, const Peer& peer, cmMachine* machine) {
        EXPECT_EQ(::write(fds_[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
        OxStream r(std::make_unique<FdDescriptor>(fds_[0], false), XDR_DECODE);
        authenticate(r, peer);
        if (machine && (peer.uid == kRoot.uid || peer.uid == kOxbar.uid)) r.setMachineWriter(machine->name());
        r.setRouteFlag(7);
        return CommandDriver<JobNewCommand>::run(r, machine, nullptr);
    }
    // The one integer answered, or "none" when the handler wrote nothing.
    std::string answer() {
        pollfd p{fds_[1], POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return "none";
        OxStream s(std::make_unique<FdDescriptor>(fds_[1], false), XDR_DECODE);
        int v = -99;
        if (!s.route(v)) return "unreadable";
        return std::to_string(v);
    }
    int listed() {
        Vector<cmJob*> jobs(0, 5);
        daemon_->takeNewJobs(jobs);
        const int n = jobs.size();
        for (int i = 0; i < n; ++i) appended_.push_back(jobs[i]);
        return n;
    }
    void TearDownJobs() {
        for (cmJob* j : appended_) j->rel_ref(kTag);
        appended_.clear();
    }

    int fds_[2] = {-1, -1};
    std::vector<cmJob*> appended_;
};

TEST_F(JobNewTest, AScheddThatIsUpHandsItsJobsToTheListAndGetsOne) {
    run(job_list_bytes({make_test_job(host_, 40, {TestStep{}}), make_test_job(host_, 41, {TestStep{}})}),
        kOxbar, schedd_);
    EXPECT_EQ(answer(), "1");
    EXPECT_EQ(listed(), 2);
    EXPECT_TRUE(logged("Got JobNewCmd command from " + host_));
    TearDownJobs();
}

// Under the external scheduler the report files its jobs itself, with those earlier reports left listed.
TEST_F(JobNewTest, UnderTheExternalSchedulerTheReportFilesTheListedJobs) {
    startWith("API");
    Vector<cmJob*> earlier(0, 5);
    ASSERT_EQ(receive(job_list_bytes({make_test_job(host_, 48, {TestStep{}})}), earlier), 1);
    daemon_->appendNewJob(earlier[0]);
    SemaphoreConfig& config = OxConfig::config_lock();
    config.pr();
    // A new daemon installs the configuration's Oxbar user: root is a daemon peer whatever it is.
    run(job_list_bytes({make_test_job(host_, 49, {TestStep{}})}), kRoot, schedd_);
    config.v();
    EXPECT_EQ(answer(), "1");
    EXPECT_EQ(listed(), 0);
    EXPECT_TRUE(jobFiled(jobId(48)));
    EXPECT_TRUE(jobFiled(jobId(49)));
}

TEST_F(JobNewTest, AScheddThatIsNotUpKeepsItsJobsAndGetsZero) {
    setScheddUp(false);
    // The report itself marks the schedd connected; a schedd that is down stays down for its jobs.
    schedd_->lock().p();
    schedd_->set_schedd_state(7);
    schedd_->lock().v();
    run(job_list_bytes({make_test_job(host_, 42, {TestStep{}})}), kRoot, schedd_);
    EXPECT_EQ(answer(), "0");
    EXPECT_EQ(listed(), 0);
    EXPECT_TRUE(logged("receive_steps:Deleting cm job " + jobId(42) + " because schedd is down"));
    schedd_->lock().p();
    schedd_->set_schedd_state(0);
    schedd_->lock().v();
}

TEST_F(JobNewTest, AListThatBreaksOffFilesNothingAndGetsNoAnswer) {
    EXPECT_EQ(
        run(job_list_bytes({make_test_job(host_, 43, {TestStep{}}), make_test_job(host_, 44, {TestStep{}})},
                           ListEnd::kString),
            kOxbar, schedd_),
        0);
    EXPECT_EQ(answer(), "none");
    EXPECT_EQ(listed(), 0);
}

TEST_F(JobNewTest, OnlyTheScheddDaemonsOfAScheddMachineAreServed) {
    cmMachine* plain = static_cast<cmMachine*>(Machine::get_machine("plain.arrival.test"));
    struct Case {
        const char* name;
        Peer peer;
        cmMachine* machine;
    };
    const Case cases[] = {
        {"an ordinary user", kAlice, nullptr},
        {"a machine without a schedd", kOxbar, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int refused = countLogged("JobNew from user " + std::string(c.peer.user));
        run(job_list_bytes({make_test_job(host_, 45, {TestStep{}})}), c.peer, c.machine);
        EXPECT_EQ(answer(), "none");
        EXPECT_EQ(listed(), 0);
        EXPECT_EQ(countLogged("JobNew from user " + std::string(c.peer.user)), refused + 1);
        // What was not read is dropped with the connection.
        ::close(fds_[0]);
        ::close(fds_[1]);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    }
    plain->rel_ref(kTag);
}

TEST_F(JobNewTest, JobsOfAnotherScheddHostAreRefusedAndTheRestTaken) {
    cmMachine* other = static_cast<cmMachine*>(Machine::get_machine("other.arrival.test"));
    run(job_list_bytes(
            {make_test_job("other.arrival.test", 46, {TestStep{}}), make_test_job(host_, 47, {TestStep{}})}),
        kOxbar, schedd_);
    EXPECT_EQ(answer(), "1");
    ASSERT_EQ(listed(), 1);
    EXPECT_EQ(appended_[0]->id().c_str(), jobId(47));
    EXPECT_TRUE(logged("Job other.arrival.test.46 from schedd " + host_ +
                       " is refused: its schedd host is "
                       "other.arrival.test."));
    TearDownJobs();
    other->rel_ref(kTag);
}

// ---- RecurringJobArrived on a socket ----

class RecurringJobArrivedTest : public JobNewTest {
  protected:
    void TearDown() override {
        TearDownJobs();
        cmReservations& res = daemon_->reservations();
        daemon_->lockQueues(kTag);
        for (cmReservation* r : res.copyGlobal(kTag)) {
            if (cmReservation* o = r->occurrence()) res.reservationsetupqueue.dequeue(o);
            res.reservationsetupqueue.dequeue(r);
            res.global_reservation_path.dequeue(r);
            r->rel_ref(kTag);
        }
        daemon_->unlockQueues(kTag);
        for (cmReservation* r : made_) r->rel_ref(kTag);
        JobNewTest::TearDown();
    }
    // An hourly reservation of alice, filed with its first occurrence (number 0) waiting.
    cmReservation* hourly(const std::string& id) {
        auto* r = new cmReservation();
        r->get_ref(kTag);
        made_.push_back(r);
        r->reservation_id_ = id.c_str();
        r->owner_ = "alice";
        r->group_ = "No_Group";
        r->schedd_host_ = host_.c_str();
        r->setup_interval_ = 60;
        r->duration_ = 600;
        const int64_t now = clock_.now() / 1000;
        RecurringSchedule s;
        EXPECT_EQ(RecurringSchedule::make("0 * * * *", "UTC", now + 3600, -1, &s), ScheduleError::None);
        r->setRecurringSchedule(s);
        r->setReservationStartTime(s.start());
        r->reserved_nodes_.insert("node.arrival.test");
        ConfigReadLock config;
        daemon_->lockQueues(kTag);
        r->initializeCM(nullptr, nullptr);
        EXPECT_EQ(daemon_->reservations().enqueue_reservation(r, false), EnqueueResult::Queued);
        daemon_->unlockQueues(kTag);
        return r;
    }
    int run171(const std::vector<char>& request) {
        EXPECT_EQ(::write(fds_[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
        OxStream r(std::make_unique<FdDescriptor>(fds_[0], false), XDR_DECODE);
        authenticate(r, kOxbar);
        r.setMachineWriter(schedd_->name());
        r.setRouteFlag(171);
        return CommandDriver<RecurringJobArrivedCommand>::run(r, schedd_, nullptr);
    }
    // The occurrence number and the answer that follow a list.
    std::pair<int, int> answers() {
        OxStream s(std::make_unique<FdDescriptor>(fds_[1], false), XDR_DECODE);
        int occurrence = -99, ack = -99;
        s.route(occurrence);
        s.route(ack);
        return {occurrence, ack};
    }
    std::vector<cmReservation*> made_;
};

// A recurring job's steps are bound to the occurrence that runs next: the waiting one, else the one after;
// an unknown reservation, or one the job's owner may not use, binds them to none.
TEST_F(RecurringJobArrivedTest, EachJobIsBoundToTheNextOccurrenceItsOwnerMayUse) {
    const std::string id = host_ + ".5.r";
    cmReservation* r = hourly(id);
    ASSERT_NE(r->occurrence(), nullptr);
    struct Case {
        const char* what;
        std::string names, owner;
        bool started;  // the current occurrence is past WAITING
        std::string bound;
        int occurrence;
    } const cases[] = {
        {"the waiting occurrence", id, "alice", false, id + ".0", 0},
        {"the one after a started one", id, "alice", true, id + ".1", 1},
        {"an unknown reservation", host_ + ".9.r", "alice", false, "", -1},
        {"an owner who may not use it", id, "bob", false, "", -1},
    };
    int number = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r->occurrence()->state_ = c.started ? RESERVATION_SETUP : RESERVATION_WAITING;
        Job* job = make_test_job(host_, ++number, {TestStep{}, TestStep{}}, c.owner);
        JobStep::step_cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
            st->requested_reservation_id_ = "asked";
        cur = nullptr;
        job->getFirstJobStep(cur)->reservation_id_ = c.names.c_str();
        run171(job_list_bytes({job}));
        EXPECT_EQ(answers(), std::make_pair(c.occurrence, 1));
        ASSERT_EQ(listed(), 1);
        cmJob* got = appended_.back();
        cur = nullptr;
        for (Step* st = got->getFirstJobStep(cur); st; st = got->getNextJobStep(cur)) {
            EXPECT_EQ(st->reservation_id_.c_str(), c.bound);
            EXPECT_TRUE(st->requested_reservation_id_.empty());
            EXPECT_EQ(st->recurring_step_, 1);
        }
        ::close(fds_[0]);
        ::close(fds_[1]);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    }
    r->occurrence()->state_ = RESERVATION_WAITING;
    EXPECT_TRUE(logged("Got RecurringJobArrivedInboundTransaction command from " + host_));
    EXPECT_TRUE(logged("receive_steps: Can not find Reservation: " + host_ + ".9.r for job "));
}

// Only a schedd machine's daemons are served, as for JobNew.
TEST_F(RecurringJobArrivedTest, AnOrdinaryUserIsRefused) {
    const std::vector<char> request = job_list_bytes({make_test_job(host_, 70, {TestStep{}})});
    EXPECT_EQ(::write(fds_[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    OxStream r(std::make_unique<FdDescriptor>(fds_[0], false), XDR_DECODE);
    authenticate(r, kAlice);
    r.setRouteFlag(171);
    CommandDriver<RecurringJobArrivedCommand>::run(r, nullptr, nullptr);
    EXPECT_EQ(answer(), "none");
    EXPECT_EQ(listed(), 0);
    EXPECT_TRUE(logged("RecurringJobArrived from user alice"));
}

}  // namespace
