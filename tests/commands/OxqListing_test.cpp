// oxq's listings over jobs built in the test: state texts, identifiers, the standard listing's rows, order
// and summary, the preemption listing, the records' resource texts and the formatters.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "commands/OxqDisplay.h"
#include "commands/OxqFormat.h"
#include "commands/OxqListing.h"
#include "commands/OxqRecords.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "machine/OxMachine.h"

namespace {

using namespace oxq;

// One row of the state table: the input state and flags, then the expected long text, short code
// and the two counters. The flags are the kOxq bits of the records, not the Step::kFlag bits that
// the jobs further down are built with.
struct StateCase {
    int state;
    unsigned flags;
    const char* longText;
    const char* code;
    int active, idle;
};

// googletest picks this overload up by argument type, so a failing row is named by its state and
// flags instead of a dump of its bytes.
void PrintTo(const StateCase& c, std::ostream* os) {
    *os << "state " << c.state << " flags 0x" << std::hex << c.flags;
}

class StepStatus : public testing::TestWithParam<StateCase> {};

// The third argument selects the form: 1 gives the long text and 2 the short code.
TEST_P(StepStatus, LongTextShortCodeAndActivity) {
    const StateCase& c = GetParam();
    // Starting from -1 proves that the call writes both counters itself, since the table expects
    // only 0 or 1.
    int active = -1, idle = -1;
    EXPECT_STREQ(GetStepStatus(c.state, c.flags, 1, &active, &idle, ""), c.longText);
    EXPECT_EQ(active, c.active);
    EXPECT_EQ(idle, c.idle);
    EXPECT_STREQ(GetStepStatus(c.state, c.flags, 2, &active, &idle, ""), c.code);
}

// Hold flags win over the state number: state 0 is Idle without flags but System Hold with
// kOxqSystemHold. The idle counter still depends on the state, so a user hold counts as idle in
// state 15 and not in state 17. With no reason passed, states 20 and 21 read as user-initiated,
// and 23 falls through to Unknown.
const StateCase kStates[] = {
    {0, 0, "Idle", "I", 0, 1},
    {15, kOxqUserHold, "User Hold", "H", 0, 1},
    {0, kOxqSystemHold, "System Hold", "S", 0, 1},
    {0, kOxqSystemHold | kOxqMoveJobHold, "System Hold (MoveJob)", "S", 0, 1},
    {0, kOxqUserHold | kOxqSystemHold, "User & System Hold", "HS", 0, 1},
    {17, kOxqUserHold | kOxqMoveJobHold, "User & System Hold (Move Job)", "HS", 0, 0},
    {17, 0, "User Hold", "H", 0, 0},
    {1, 0, "Pending", "P", 1, 0},
    {2, 0, "Starting", "ST", 1, 0},
    {3, 0, "Running", "R", 1, 0},
    {3, kOxqCheckpointing, "Checkpointing", "CK", 1, 0},
    {4, 0, "Complete Pending", "CP", 0, 0},
    {8, 0, "Completed", "C", 0, 0},
    {13, 0, "Not Run", "NR", 0, 0},
    {16, 0, "Submission Error", "SX", 0, 0},
    {18, 0, "Deferred", "D", 0, 0},
    {19, 0, "Not Queued", "NQ", 0, 0},
    {20, 0, "Preempted (user-initiated)", "E", 0, 0},
    {21, 0, "Preempt Pending (user-initiated)", "EP", 0, 0},
    {22, 0, "Resume Pending", "MP", 0, 0},
    {23, 0, "Unknown", "?", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, StepStatus, testing::ValuesIn(kStates));

// State 20 puts the reason into its text, so 3000 characters must come back uncut. State 21 only
// switches its wording from user-initiated to system-initiated when a reason is given and does not
// print the reason itself.
TEST(StepStatusText, APreemptionReasonOfAnyLengthIsKeptWhole) {
    int a = 0, i = 0;
    const std::string reason(3000, 'r');
    const std::string text = GetStepStatus(20, 0, 1, &a, &i, string(reason.c_str()));
    EXPECT_EQ(text, "Preempted (system-initiated-" + reason + ")");
    EXPECT_STREQ(GetStepStatus(21, 0, 1, &a, &i, "class rule"), "Preempt Pending (system-initiated)");
}

// Builds a step record with nothing but the three parts that make up an identifier.
_oxq_step id_step(const std::string& host, int job, int step) {
    _oxq_step s;
    s.host = string(host.c_str());
    s.job_number = job;
    s.step_number = step;
    return s;
}

// The arguments after the step are the whole width, then the shares of host and id. For 24, 18 and
// 5 the host is cut to 17 characters plus a dash and 1234.0 to 1234 plus a dash, which with the
// dot fills all 24.
TEST(IdString, CutsHostAndIdToTheColumn) {
    W_option = 0;
    const std::string host25 = "abcdefghijklmnopqrstuvwxy";
    _oxq_step both = id_step(host25, 1234, 0);
    EXPECT_STREQ(CreateIdString(&both, 24, 18, 5), "abcdefghijklmnopq-.1234-");
    // The id 12.0 needs only four of its five places, so the host gets the spare one: 18
    // characters, the dash, the dot and four more make 24.
    _oxq_step hostOnly = id_step(host25, 12, 0);
    EXPECT_STREQ(CreateIdString(&hostOnly, 24, 18, 5), "abcdefghijklmnopqr-.12.0");
    // Here the short host leaves room over instead: of 12 places, five go to the host and one to
    // the dot, and the id gets six, 12345 and a dash.
    _oxq_step idOnly = id_step("short", 123456, 789);
    EXPECT_STREQ(CreateIdString(&idOnly, 12, 18, 5), "short.12345-");
    // In full this identifier has 25 characters, one too many for the column, and it is shown with
    // the first label of the host only.
    _oxq_step domain = id_step("node7.lab.example.com", 3, 1);
    EXPECT_STREQ(CreateIdString(&domain, 24, 18, 5), "node7.3.1");
    // W_option turns all cutting off, so the same record now prints in full. The option is global
    // and goes back to 0 for the tests that follow.
    W_option = 1;
    EXPECT_STREQ(CreateIdString(&both, 24, 18, 5), (host25 + ".1234.0").c_str());
    W_option = 0;
}

// Jobs of one answer, built as the library would hand them out.
class Answer : public testing::Test {
protected:
    // The listing keeps its state in globals, so each test starts from the same values. The zone
    // is fixed because the expected rows contain local times, and query_all_jobs decides whether
    // the summary says in queue or in query.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        init_default_disp_recs();
        first_trip = 1;
        query_all_jobs = 1;
        W_option = 0;
    }
    // Gives back one reference for each job made and each machine looked up. The status lines are
    // global too and would otherwise reach the next test.
    void TearDown() override {
        for (Job* j : jobs_) j->rel_ref("test");
        for (Machine* m : machines_) m->rel_ref("test");
        query_status_lines.clear();
    }
    struct StepSpec {
        int state;
        int flags = 0;  // Step flags
        const char* machine = nullptr;
        int sysprio = 0;
        const char* klass = "small";
    };
    // Adds a job whose steps are numbered from 0 in the order of the specs, so the second spec of
    // job 1 on vm is vm.1.1. The fixture keeps the reference taken here until TearDown, and
    // callers may ignore the returned pointer.
    Job* job(const char* host, int number, const char* owner, int64_t queued, std::vector<StepSpec> steps) {
        Job* j = Job::allocate();
        j->get_ref("test");
        j->setId(host, number);
        j->queue_date_ = queued;
        j->credential()->owner_ = owner;
        int n = 0;
        for (const StepSpec& spec : steps) {
            Step* s = Step::allocate();
            s->number_ = n++;
            s->state_ = spec.state;
            // The state is stored twice, as the step's own and as the one for queries, so both
            // agree whichever the listing reads.
            s->query_state_ = spec.state;
            s->flags_ = spec.flags;
            s->last_sysprio_ = spec.sysprio;
            s->stepVars()->class_name_ = spec.klass;
            // A spec without a machine leaves the machine list empty, which shows as a blank
            // Running On column.
            if (spec.machine) {
                auto* m = static_cast<OxMachine*>(Machine::get_machine(spec.machine));
                machines_.push_back(m);
                Step::machine_cursor_t cur = nullptr;
                s->machines().insert_last(m, cur);
            }
            j->stepList().addStep(s);
        }
        jobs_.push_back(j);
        return j;
    }
    // The listing of the jobs made so far, as DisplayJobInfo prints it.
    std::string list(int flags = kFlagsQuery) {
        // The first job is passed directly, so the callback increments before it reads: it hands
        // out jobs_[1], then jobs_[2], and null once the jobs run out.
        size_t at = 0;
        testing::internal::CaptureStderr();
        DisplayJobInfo(jobs_.empty() ? nullptr : jobs_[0], static_cast<int>(jobs_.size()),
                       [&] { return ++at < jobs_.size() ? jobs_[at] : nullptr; }, nullptr, 0, kModeStandard, flags);
        return testing::internal::GetCapturedStderr();
    }
    // The same, with the jobs handed over as a streamed answer that came whole or broke off after them.
    std::string list_streamed(bool whole, int flags, bool* listed) {
        // Two things differ from list(): the count is INT_MAX, as the number of jobs is not known
        // beforehand, and the last callback tells after the jobs whether the answer came whole.
        size_t at = 0;
        testing::internal::CaptureStderr();
        *listed = DisplayJobInfo(jobs_.empty() ? nullptr : jobs_[0], INT_MAX,
                                 [&] { return ++at < jobs_.size() ? jobs_[at] : nullptr; }, nullptr, 0, kModeStandard,
                                 flags, [&] { return whole; });
        return testing::internal::GetCapturedStderr();
    }

    // One reference is held for each entry of both vectors. A machine used by two steps appears
    // twice, once for each lookup.
    std::vector<Job*> jobs_;
    std::vector<Machine*> machines_;
};

// The running step leads, then the idle ones, the held ones and the completed one. Among the idle
// steps vm.2.0 comes first with priority 9 although job 1 is older; vm.1.0 and vm.2.1 tie at 5, so
// the earlier queue date decides. The PRI column shows 50 throughout and is not what the rows are
// sorted by.
TEST_F(Answer, RowsAreSortedByStateThenPriorityThenAge) {
    job("vm", 1, "alice", 1700000000, {{Step::IDLE, 0, nullptr, 5}, {Step::RUNNING, 0, "node7.example.com"}});
    job("vm", 2, "bob", 1700000060, {{Step::IDLE, 0, nullptr, 9}, {Step::IDLE, 0, "node2", 5}});
    // A user hold flag on an idle step makes it held: it prints H and counts as held beside the
    // step in state HOLD. The completed step is in none of the summary's groups, which is why 3
    // waiting, 1 running and 2 held add up to 6 of 7.
    job("vm", 3, "carol", 1700000120, {{Step::HOLD}, {Step::COMPLETED}, {Step::IDLE, Step::kFlagUserHold}});
    EXPECT_EQ(list(),
              "Id                       Owner      Submitted   ST PRI Class        Running On \n"
              "------------------------ ---------- ----------- -- --- ------------ -----------\n"
              "vm.1.1                   alice      11/14 22:13 R  50  small        node7      \n"
              "vm.2.0                   bob        11/14 22:14 I  50  small                   \n"
              "vm.1.0                   alice      11/14 22:13 I  50  small                   \n"
              "vm.2.1                   bob        11/14 22:14 I  50  small        (alloc)    \n"
              "vm.3.2                   carol      11/14 22:15 H  50  small                   \n"
              "vm.3.0                   carol      11/14 22:15 H  50  small                   \n"
              "vm.3.1                   carol      11/14 22:15 C  50  small                   \n"
              "\n"
              "7 job step(s) in queue, 3 waiting, 0 pending, 1 running, 2 held, 0 preempted\n");
    // The counter runs on over all listings of the process, so only a lower bound can be checked
    // here.
    EXPECT_GE(TotalJobSteps_oxqx, 7);
}

// A streamed answer is listed as a whole one once it is known to be whole; one that broke off prints and
// counts nothing, whichever form (the rows of -x otherwise print as they come).
TEST_F(Answer, AStreamedAnswerListsOnlyOnceItCameWhole) {
    job("vm", 1, "alice", 1700000000, {{Step::IDLE, 0, nullptr, 5}, {Step::RUNNING, 0, "node7.example.com"}});
    job("vm", 2, "bob", 1700000060, {{Step::HOLD}});
    // Both forms run through the same checks, the sorted listing and the one of -x.
    for (int flags : {kFlagsQuery, kFlagsSchedd}) {
        first_trip = 1;
        // The listing of the same jobs as a whole answer serves as the reference text, so the test
        // needs no literal rows.
        const std::string expected = list(flags);
        query_status_lines.clear();
        ASSERT_FALSE(expected.empty());
        // Taken after the reference listing, which has already added its own steps to the running
        // total.
        const int total = TotalJobSteps_oxqx;
        bool listed = false;
        first_trip = 1;
        EXPECT_EQ(list_streamed(false, flags, &listed), "") << flags;
        EXPECT_FALSE(listed);
        EXPECT_EQ(TotalJobSteps_oxqx, total);
        // A broken answer must leave first_trip and the status lines untouched. The whole answer
        // below relies on that, as first_trip is not reset before it.
        EXPECT_EQ(first_trip, 1);
        EXPECT_TRUE(query_status_lines.empty());
        EXPECT_EQ(list_streamed(true, flags, &listed), expected) << flags;
        EXPECT_TRUE(listed);
        // The two jobs hold two steps and one step, so one complete listing adds 3.
        EXPECT_EQ(TotalJobSteps_oxqx, total + 3);
        query_status_lines.clear();
    }
}

// The owner has 19 characters and the class 17, more than the 10 and 12 of the normal columns.
// With W_option set, heading, dashes and row all grow to the entry instead of cutting it.
TEST_F(Answer, ARestrictedQuerySaysInQueryAndWideColumnsFollowTheWidestEntry) {
    query_all_jobs = 0;
    W_option = 1;
    job("vm", 4, "a-rather-long-owner", 1700000000, {{Step::IDLE, 0, nullptr, 0, "a-long-class-name"}});
    EXPECT_EQ(list(),
              "Id                       Owner               Submitted   ST PRI Class             Running On \n"
              "------------------------ ------------------- ----------- -- --- ----------------- -----------\n"
              "vm.4.0                   a-rather-long-owner 11/14 22:13 I  50  a-long-class-name            \n"
              "\n"
              "1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
}

TEST_F(Answer, PreemptionListingPrintsEachStepsHistory) {
    Job* j = job("vm", 5, "alice", 1700000000, {{Step::PREEMPTED}, {Step::RUNNING}});
    // The library's steps carry no history yet: the records' copy is filled here.
    auto record = Create_OXQ_JOB(j);
    // Entries are separated by newlines and their fields by a number sign: event, time, preemptor,
    // end time and state. The blank line between the two entries yields no row, and the empty
    // fourth field of the second one leaves the Preemptor End column blank.
    record->steps[0]->preempt_history = "P#12/27 06:00#vm.9.0#12/27 07:00#R\n\nP#12/27 08:00#vm.9.1##I\n";
    testing::internal::CaptureStderr();
    DisplayStepPmpt(kHeader, nullptr, kFlagsPreempt);
    DisplayStepPmpt(kSeparator, nullptr, kFlagsPreempt);
    DisplayStepPmpt(kRow, record->steps[0].get(), kFlagsPreempt);
    // This step has no history and prints just the blank line that closes every row call, hence
    // the two newlines at the end of the expected text.
    DisplayStepPmpt(kRow, record->steps[1].get(), kFlagsPreempt);
    const std::string sep = "----- ----------- " + std::string(64, '-') + " -------------- --";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Event Time        Preemptor" + std::string(55, ' ') + " Preemptor End  ST\n" + sep + "\n" +
                  "P     12/27 06:00 vm.9.0" + std::string(58, ' ') + " 12/27 07:00    R \n" +
                  "P     12/27 08:00 vm.9.1" + std::string(58, ' ') + "                I \n"
                  "\n"
                  "\n");
    std::string whole = list(kFlagsPreempt);
    // Finding the text at position 0 means the listing starts with it: each step gets its
    // identifier as a title above its own heading.
    EXPECT_EQ(whole.rfind("vm.5.0:\nEvent", 0), 0u) << whole;
    EXPECT_NE(whole.find("vm.5.1:\n"), std::string::npos);
    EXPECT_NE(whole.find("2 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 1 preempted\n"),
              std::string::npos);
}

// Completed, removed, not run and submission error steps count in the total only. A step in
// preempt pending counts as pending, not as preempted.
TEST_F(Answer, StepsInEveryStateCountInTheTotal) {
    job("vm", 6, "alice", 1700000000,
        {{Step::COMPLETED}, {Step::REMOVED}, {Step::NOTRUN}, {Step::SUBMISSION_ERR}, {Step::PREEMPT_PENDING}});
    const std::string out = list();
    EXPECT_NE(out.find("5 job step(s) in queue, 0 waiting, 1 pending, 0 running, 0 held, 0 preempted\n"),
              std::string::npos)
        << out;
}

// Cpus(2) is also the tail of ConsumableCpus(2), so a plain substring search would drop it as a
// duplicate. Only the repeated ConsumableCpus(2) may vanish, and the rest keeps its order.
TEST(Records, NodeResourcesAreDedupedByWholeItems) {
    Node node;
    node.resourceReqs().add("ConsumableCpus", 2);
    node.resourceReqs().add("Cpus", 2);
    node.resourceReqs().add("ConsumableCpus", 2);
    node.resourceReqs().add("Memory", 1);
    EXPECT_EQ(std::string(node_resources_text(&node).view()), "ConsumableCpus(2) Cpus(2) Memory(1)");
}

TEST(Records, JobKindAndStepFieldsComeFromTheLibraryObjects) {
    Job* j = Job::allocate();
    j->get_ref("test");
    j->setId("vm.example.com", 8);
    for (int type : {Step::kJobTorusline, Step::kJobPvm, Step::kJobParallel}) {
        Step* s = Step::allocate();
        s->job_type_ = type;
        // The trailing slash and the negative size are there to be normalized: the record holds
        // /ckpt and an image size of 0.
        s->stepVars()->ckpt_dir_ = "/ckpt/";
        s->stepVars()->image_size_ = -1;
        j->stepList().addStep(s);
    }
    {
        // The inner block ends the life of the records before the reference count is checked again
        // below.
        auto r = Create_OXQ_JOB(j);
        EXPECT_EQ(r->job_kind, 4);
        ASSERT_EQ(r->step_count(), 3);
        // Steps keep their order in the record, so this is the one of type kJobTorusline, whose
        // type appears as a flag.
        const _oxq_step& s = *r->steps[0];
        EXPECT_EQ(std::string(s.host.view()), "vm.example.com");
        EXPECT_EQ(std::string(s.ckpt_dir.view()), "/ckpt");
        EXPECT_EQ(s.image_size, 0);
        EXPECT_TRUE(s.flags & kOxqTorusline);
        EXPECT_TRUE(s.flags & kOxqNoRestart);
        EXPECT_EQ(std::string(s.blocking.view()), "UNSPECIFIED");
        EXPECT_GT(j->ref_count(), 1) << "the records hold the job";
    }
    // With the records gone, the only reference left is the test's own.
    EXPECT_EQ(j->ref_count(), 1);
    j->rel_ref("test");
}

// A text of 1018 characters passes unchanged. From 1019 on, the first 1019 are kept and the tail
// is added, even when nothing was cut off, as with exactly 1019. Those characters, the four of the
// tail and a terminator make 1024.
TEST(Formatters, AdapterListsAreCutPastTheirBuffer) {
    auto list_of = [](size_t length) {
        RecordList<_oxq_adapter_req> list;
        list.push_back(std::make_unique<_oxq_adapter_req>());
        list[0]->text = string(std::string(length, 'a').c_str());
        return list;
    };
    auto exact = list_of(1018);
    EXPECT_EQ(std::string(FormatAdapterReqList(&exact, 1)), std::string(1018, 'a'));
    auto over = list_of(1019);
    EXPECT_EQ(std::string(FormatAdapterReqList(&over, 1)), std::string(1019, 'a') + "...)");
    auto huge = list_of(2000);
    EXPECT_EQ(std::string(FormatAdapterReqList(&huge, 1)), std::string(1019, 'a') + "...)");
    // A null list gives an empty text whatever count comes with it.
    EXPECT_STREQ(FormatAdapterReqList(nullptr, 3), "");
}

// FormatCpuList appends to the text it is given and puts a comma before each entry, so x becomes
// x,0-1,4. The count decides how many entries are read: 0 adds nothing although the list holds
// two.
TEST(Formatters, CpuListsAndTaskInstances) {
    RecordList<_oxq_task_cpu> cpus;
    cpus.push_back(std::make_unique<_oxq_task_cpu>(_oxq_task_cpu{"0-1"}));
    cpus.push_back(std::make_unique<_oxq_task_cpu>(_oxq_task_cpu{"4"}));
    string text("x");
    FormatCpuList(&cpus, 2, text);
    EXPECT_EQ(std::string(text.view()), "x,0-1,4");
    FormatCpuList(&cpus, 0, text);
    EXPECT_EQ(std::string(text.view()), "x,0-1,4");

    // The parts are machine, task number and cpus. Without a machine the word null takes its
    // place, and both colons stay even when no cpu follows.
    _oxq_task_inst inst;
    inst.task_id = 3;
    EXPECT_STREQ(FormatTaskInstance(&inst), "null:3:");
    inst.machine = std::make_unique<_oxq_mach>();
    inst.machine->name = "alpha.x";
    EXPECT_STREQ(FormatTaskInstance(&inst), "alpha:3:");
    inst.cpus.push_back(std::make_unique<_oxq_task_cpu>(_oxq_task_cpu{"7"}));
    EXPECT_STREQ(FormatTaskInstance(&inst), "alpha:3:,7");
    // A host of 60 characters is cut to 47 and a dash, 48 in all, while the task and cpu parts
    // stay whole.
    inst.machine->name = string(std::string(60, 'h').c_str());
    EXPECT_EQ(std::string(FormatTaskInstance(&inst)), std::string(47, 'h') + "-:3:,7");
    EXPECT_STREQ(FormatTaskInstance(nullptr), "");
}

// The second argument of CreateTimeString adds the year. The zone is set here because this test
// has no fixture to do it.
TEST(Formatters, TimeStampsAndNetworkUsages) {
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t newYear = 1767225600;  // 2026-01-01 00:00 UTC
    EXPECT_STREQ(CreateTimeString(&newYear, 1), "01/01/2026 00:00");
    EXPECT_STREQ(CreateTimeString(&newYear, 0), "01/01 00:00");

    std::vector<NetworkUsage> usages(2);
    // The boolean prints as IP or US, and an identifier with all bits set prints as -1. Every
    // entry ends in a comma and a newline, the last one too, and the second is indented by 21
    // blanks.
    usages[0] = {7, 2, "MPI", true, 1, 9};
    usages[1] = {~uint64_t{0}, 1, "LAPI", false, 0, 0};
    string text;
    FormatNetworkUsage(usages, text);
    EXPECT_EQ(std::string(text.view()), "7(2,MPI,IP,1,9),\n" + std::string(21, ' ') + "-1(1,LAPI,US,0,0),\n");
}

// User and system time are added for the total: 600000 and 500000 microseconds exceed a second, so
// one is carried and 1.6 plus 2.5 seconds print as 4.100000.
TEST(Formatters, UsageTotalsCarryTheMicroseconds) {
    rusage64 r;
    r.utime_sec = 1;
    r.utime_usec = 600000;
    r.stime_sec = 2;
    r.stime_usec = 500000;
    testing::internal::CaptureStderr();
    display_rusage_step(&r);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("    Step Total Time: 0+00:00:04.100000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("     Step User Time: 0+00:00:01.600000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("        Step nivcsw: 0\n"), std::string::npos) << out;
}

}  // namespace
