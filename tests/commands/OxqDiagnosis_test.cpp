// oxq -s over steps built in the test: the reason each state and flag word gives, the dependency lines, the
// preemption wait list after a reason, the scheduler's messages, reservations, deferred and non-waiting steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "client/ApiProcess.h"
#include "cm/CmTestConfig.h"
#include "commands/OxqDiagnosis.h"
#include "commands/OxqRecords.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "thread/Clock.h"

namespace {

using namespace oxq;

// Builds a job with one step in memory from a table row, runs the diagnosis on it and compares the
// whole text captured from standard error, so an extra or absent line fails as well as a wrong
// one. A fake clock and the UTC time zone keep the printed dates fixed. The scheduler switch and
// the ApiProcess object are shared by the whole process, so the fixtures set them again for each
// test. The scale-across suite adds a cluster configuration on top of the same builder, and the
// last test calls the message functions directly, without a job.
constexpr unsigned bit(int n) { return 1u << n; }
// The name vm.1.0 comes from diagnose(), which sets the job id to ("vm", 1) and the step number to
// 0; change them together.
constexpr const char* kBanner = "\n===== EVALUATIONS FOR JOB STEP vm.1.0 =====\n\n";

// Rows name the members they set. C++ wants those names in the order of declaration, so moving a
// member here can break the rows; members left out keep the defaults below.
struct DiagCase {
    const char* name;
    int state;
    // Bits of the step itself, built with bit(n) or the Step constants; varsFlags goes to the
    // step's StepVars instead.
    unsigned flags = 0;
    int varsFlags = 0;
    const char* dependency = "";
    const char* dstg = "";
    std::vector<std::string> waits = {};
    // When empty, the times of consideration and of the estimated start are not set either.
    const char* messages = "";
    int topDog = 0;
    int64_t startDelta = 0;  // start date relative to the clock; 0: none
    // The reservation the step is bound to, kept in the step; the next member is the one it asked
    // for, kept in its StepVars. The two lead to different texts.
    const char* reservation = "";
    const char* requested = "";
    const char* want = "";  // after the banner
    const char* option = "";  // the step's cluster option
};

void PrintTo(const DiagCase& c, std::ostream* os) { *os << c.name; }

// Holds the builder and the clean-up for both parameterized suites, which add their own row type
// through WithParamInterface.
class DiagnosisBase : public testing::Test {
protected:
    void SetUp() override {
        // The expected texts hold dates written out in full, so the local time zone of the machine
        // must not shift them. tzset() makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        // One test below sets this to 1 and does not set it back; without this line its warning
        // could appear in tests that run later in the same process.
        scheduler_is_api = 0;
    }
    // Gives back the reference diagnose() took. job_ is null when a test made no diagnosis or has
    // released the job itself.
    void TearDown() override {
        if (job_) job_->rel_ref("test");
    }
    // Returns what the diagnosis wrote to standard error for a step built from the row. It
    // overwrites job_ without releasing the old one, so a test that calls it twice must release
    // the first job in between.
    std::string diagnose(const DiagCase& c) {
        job_ = Job::allocate();
        // Taken under the same tag, "test", that the release uses.
        job_->get_ref("test");
        job_->setId("vm", 1);
        job_->credential()->owner_ = "alice";
        Step* s = Step::allocate();
        s->number_ = 0;
        // Both states get the row's value, so the stored and the queried state cannot disagree in
        // these tests.
        s->state_ = c.state;
        s->query_state_ = c.state;
        // bit(31) is above the largest positive int, so the flags are built unsigned and converted
        // here, which keeps the bit pattern.
        s->flags_ = static_cast<int>(c.flags);
        s->dependency_ = c.dependency;
        s->top_dog_ = c.topDog;
        s->reservation_id_ = c.reservation;
        for (const std::string& w : c.waits) s->victim_wait_list_.insert(string(w.c_str()));
        if (*c.messages) {
            s->setMessages(c.messages);
            // The clock stands at 22:13:20 on Nov 14 2023 in the expected texts: 60 seconds
            // earlier gives "considered" at 22:12:20, and 3600 later gives the top dog estimate of
            // 23:13:20.
            s->consideredAt(clock_.now() - 60);
            s->estimatedStartTime(clock_.now() + 3600);
        }
        StepVars* v = s->stepVars();
        v->class_name_ = "small";
        v->group_name_ = "staff";
        // Added to the bits the new StepVars already has, whereas the step's own flags above are
        // replaced.
        v->flags_ |= c.varsFlags;
        v->dstg_dependency_ = c.dstg;
        v->reservation_id_ = c.requested;
        v->cluster_option_ = c.option;
        // A delta of 0 means no start date, so a row cannot ask for a start exactly now. 7200
        // gives 00:13:20 on the next day, the date in the DeferredUntilStartDate row.
        if (c.startDelta) v->start_date_ = clock_.now() + c.startDelta;
        // The step must be in the job before the record is made from it, because the diagnosis
        // below takes the first step of that record.
        job_->stepList().addStep(s);
        auto record = Create_OXQ_JOB(job_);
        // The capture starts right before the call and ends right after it, so messages from
        // building the job stay out of the compared text.
        testing::internal::CaptureStderr();
        diagnose_step(*record->steps[0], false, job_);
        return testing::internal::GetCapturedStderr();
    }

    FakeClock clock_;
    Job* job_ = nullptr;
};

class Diagnosis : public DiagnosisBase, public testing::WithParamInterface<DiagCase> {};

// Equality, not a search: a second reason printed by mistake fails the row.
TEST_P(Diagnosis, TellsTheReasonOfTheStateAndFlags) {
    const DiagCase& c = GetParam();
    EXPECT_EQ(diagnose(c), std::string(kBanner) + c.want);
}

const char* const kIdleLine = "Step state                       : Idle\n";
const char* const kWaiting = "This step is waiting to be scheduled.\n";

// Macros and not the constants above, because the compiler joins neighbouring string literals
// only; a const char* could not be put in front of a row's text.
#define IDLE "Step state                       : Idle\n"
#define NQ "Step state                       : Not Queued\n"
#define WAITS "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n"

// The expected texts show which state a number means: 0 Idle, 3 Running, 17 a hold, 18 Deferred,
// 19 Not Queued. A flag counts only in the state it belongs to: bit 27 gives a reason for an Idle
// step and none for state 19, while bit 5 does the opposite. When two reasons apply, one is told:
// bits 27 and 8 together give the line of bit 27. The dependency expression is still printed after
// another reason, as ScheddDownBeforeDependency shows.
const DiagCase kCases[] = {
    {.name = "IdleWithoutReason", .state = 0, .want = IDLE "This step is waiting to be scheduled.\n"},
    // Running limits of an Idle step: told even with an empty wait list.
    {.name = "ScheddMaxJobs", .state = 0, .flags = bit(31),
     .want = IDLE "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n"},
    {.name = "ClassMaxJobs", .state = 0, .flags = bit(26),
     .want = IDLE "Class = small has reached the maximum number jobs allowed running.\n"},
    {.name = "UserMaxJobs", .state = 0, .flags = bit(27),
     .want = IDLE "User = alice has reached the maximum number jobs allowed running.\n"},
    {.name = "GroupMaxJobs", .state = 0, .flags = bit(28),
     .want = IDLE "Group = staff has reached the maximum number jobs allowed running.\n"},
    {.name = "UserInClassMaxJobs", .state = 0, .flags = bit(13),
     .want = IDLE "User = alice has reached the maximum number of job steps allowed running in class small.\n"},
    {.name = "ClassTasks", .state = 0, .flags = bit(10),
     .want = IDLE "Class = small has reached the maximum number of total tasks allowed running.\n"},
    {.name = "UserTasks", .state = 0, .flags = bit(8),
     .want = IDLE "User = alice has reached the maximum number of total tasks allowed running.\n"},
    {.name = "GroupTasks", .state = 0, .flags = bit(9),
     .want = IDLE "Group = staff has reached the maximum number of total tasks allowed running.\n"},
    {.name = "UserInClassTasks", .state = 0, .flags = bit(11),
     .want = IDLE "User = alice has reached the maximum number of total tasks allowed running in class small.\n"},
    // The first reason of the table wins.
    {.name = "FirstRunningLimitWins", .state = 0, .flags = bit(27) | bit(8),
     .want = IDLE "User = alice has reached the maximum number jobs allowed running.\n"},
    // A limit and victims at once: the reason, then the list.
    {.name = "LimitThenWaitList", .state = 0, .flags = bit(26), .waits = {"vm.7.0", "vm.8.1"},
     .want = IDLE "Class = small has reached the maximum number jobs allowed running.\n" WAITS "\tvm.7.0\n\tvm.8.1\n"},
    {.name = "WaitListAlone", .state = 0, .waits = {"vm.7.0"}, .want = IDLE WAITS "\tvm.7.0\n"},
    // A queue bit on an Idle step is no reason of that state: nothing shown, so the waiting text follows.
    {.name = "QueueBitOnIdleStep", .state = 0, .flags = bit(5), .want = IDLE "This step is waiting to be scheduled.\n"},
    // Not Queued.
    {.name = "ScheddDownBeforeDependency", .state = 19, .flags = bit(25) | bit(30), .dependency = "(vm.1.1 == 0)",
     .want = NQ "The Oxbar_schedd daemon of the machine that schedules this job step is down.\n"
                "The following dependency expression is associated with this job step: (vm.1.1 == 0)\n"},
    {.name = "Dependency", .state = 19, .flags = bit(30), .dependency = "(prep == 0)",
     .want = NQ "This job step has a dependency which is not yet resolved.\n"
                "The following dependency expression is associated with this job step: (prep == 0)\n"},
    {.name = "DataStagingDependency", .state = 19, .varsFlags = StepVars::kDstgDependent, .dstg = "(in == 0)",
     .want = NQ "This job step has a data staging dependency which is not yet resolved.\n"
                "The following data staging dependency expression is associated with this job step: (in == 0)\n"},
    {.name = "DataStagingFlagWithoutExpression", .state = 19, .varsFlags = StepVars::kDstgDependent,
     .want = NQ "This step is waiting to be scheduled.\n"},
    {.name = "UserMaxQueued", .state = 19, .flags = bit(5),
     .want = NQ "User = alice has reached the maximum number of job steps allowed in the queue.\n"},
    {.name = "GroupMaxQueued", .state = 19, .flags = bit(6),
     .want = NQ "Group = staff has reached the maximum number of job steps allowed in the queue.\n"},
    {.name = "UserInClassMaxQueued", .state = 19, .flags = bit(7),
     .want = NQ "User = alice has reached the maximum number of job steps allowed in the queue for class small.\n"},
    {.name = "UserOrGroupMaxQueued", .state = 19, .flags = bit(29),
     .want = NQ "User = alice or Group = staff has reached the maximum number jobs allowed in the queue.\n"},
    // A running limit is no reason of Not Queued.
    {.name = "RunningBitOnNotQueuedStep", .state = 19, .flags = bit(27),
     .want = NQ "This step is waiting to be scheduled.\n"},
    // The scheduler's messages, with the top-dog line only for a top dog; reservations are not shown then.
    {.name = "SchedulerMessages", .state = 0, .messages = "Not enough free machines.", .reservation = "vm.3.r",
     .want = IDLE "Considered for scheduling at     : Tue Nov 14 22:12:20 2023\n\nNot enough free machines.\n"},
    {.name = "TopDog", .state = 0, .messages = "Top dog.", .topDog = 1,
     .want = IDLE "Considered for scheduling at     : Tue Nov 14 22:12:20 2023\n"
                  "Top dog estimated start time     : Tue Nov 14 23:13:20 2023\n\nTop dog.\n"},
    {.name = "ReservationNotActive", .state = 0, .reservation = "vm.3.r",
     .want = IDLE "Reservation ID                   : vm.3.r\n"
                  "The step can only start after the reservation becomes active.\n"},
    {.name = "RequestedReservation", .state = 0, .reservation = "vm.3.r", .requested = "vm.4.r",
     .want = IDLE "Requested reservation ID         : vm.4.r\nThe reservation does not exist or cannot be used by "
                  "the step due to permission or resource type mismatch related to Torus Line.\n"},
    // Deferred: by the start date against the clock.
    {.name = "DeferredUntilStartDate", .state = 18, .startDelta = 7200,
     .want = "Step state                       : Deferred\nThe job is being held until Wed Nov 15 00:13:20 2023\n"},
    {.name = "DeferredStartDatePassed", .state = 18, .startDelta = -10,
     .want = "Step state                       : Deferred\n"
             "The oxq command is unable to determine the reason why this job step is in this state.\n"},
    // Steps that are not waiting.
    {.name = "Running", .state = 3, .flags = bit(27),
     .want = "Step state                       : Running\nSince job step status is not Idle, Not Queued, or "
             "Deferred, no attempt has been made to determine why this job step has not been started.\n"},
    {.name = "UserHold", .state = 17, .flags = Step::kFlagUserHold,
     .want = "Step state                       : User Hold\nSince job step status is not Idle, Not Queued, or "
             "Deferred, no attempt has been made to determine why this job step has not been started.\n"},
    {.name = "ConsumablesMissing", .state = 17, .flags = Step::kFlagSystemHold | bit(15),
     .want = "The status of job step is : System Hold\n\nThe ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis "
             "job step does not have the required consumable resources defined in either the\nresources or "
             "node_resources job command file keywords.\n\nIssue the oxmodify -k command to define the required "
             "consumable resources for those keywords.\n\n"},
    {.name = "SystemHoldWithConsumables", .state = 17, .flags = Step::kFlagSystemHold,
     .want = "Step state                       : System Hold\nSince job step status is not Idle, Not Queued, or "
             "Deferred, no attempt has been made to determine why this job step has not been started.\n"},
};

// The row names become test names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Table, Diagnosis, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two diagnoses in one test: the Idle step must show the warning between the banner and the state,
// the Deferred one must not show it at all.
TEST_F(Diagnosis, TheApiSchedulerWarnsBeforeAnIdleStepOnly) {
    scheduler_is_api = 1;
    const std::string warn =
        "\nThe configuration keyword SCHEDULER_TYPE is set to API. oxq -s analysis may not be able to provide valid "
        "diagnostic information when an External Scheduler is used.\n\n";
    EXPECT_EQ(diagnose({.name = "api", .state = 0}), std::string(kBanner) + warn + kIdleLine + kWaiting);
    // Releases the first job before diagnose() stores the second one in job_; TearDown then
    // releases only the second.
    job_->rel_ref("test");
    job_ = nullptr;
    const std::string deferred = diagnose({.name = "api", .state = 18});
    EXPECT_EQ(deferred.find("SCHEDULER_TYPE"), std::string::npos);
}

// A scale-across step on a cluster of a multicluster: the evaluation of a distributed copy ends on a
// LOCAL cluster with the hint that names the MAIN, or with nothing when no member is the MAIN.
struct HintCase {
    // Rows are written by position, so the order of the members matters here as well.
    const char* name;
    const char* admin;    // the cluster stanzas; this cluster is a
    // Compared without regard to case, as the SCALE_ACROSS row shows.
    const char* option;   // the step's cluster option
    // StepVars::kDistributed marks the copy; with 0 the step gets the usual evaluation even under
    // the scale-across option.
    int varsFlags;
    const char* messages;
    const char* want;     // after the banner
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

// Needs a real configuration file, since the roles of the clusters come from its stanzas and not
// from the step.
class ScaleAcrossHint : public DiagnosisBase, public testing::WithParamInterface<HintCase> {
protected:
    // The order matters: the file is written, OXBAR_CFG points to it, the old ApiProcess is
    // dropped, and only then is a new one created, which has to find this configuration. A
    // configuration that cannot be loaded stops the test here with the loader's own message.
    void SetUp() override {
        DiagnosisBase::SetUp();
        CmTestConfig(dir_)
            .set("CENTRAL_MANAGER_LIST", CmTestConfig::host())
            .set("MULTICLUSTER", "true")
            .admin(GetParam().admin)
            .write();
        ::setenv("OXBAR_CFG", dir_.file("Oxbar.cfg").c_str(), 1);
        // Removes an object that an earlier test may have left with another configuration.
        ApiProcess::destroy();
        ApiProcess* p = ApiProcess::create(1);
        ASSERT_NE(p->config(), nullptr) << p->configError().c_str();
    }
    // Drops the process object and the variable, so that later tests do not see this directory,
    // and then lets the base class release the job.
    void TearDown() override {
        ApiProcess::destroy();
        ::unsetenv("OXBAR_CFG");
        DiagnosisBase::TearDown();
    }
    CmTestDir dir_;
};

// Pieces of configuration to be joined in pairs: one stanza for cluster a, which is the local one,
// and one for m. The main_scale_across_cluster line decides which of them, if any, is the main
// cluster.
constexpr const char* kLocalA = "a: type = cluster\n   local = true\n   allow_scale_across_jobs = true\n";
constexpr const char* kMainM = "m: type = cluster\n   main_scale_across_cluster = true\n";
constexpr const char* kPlainM = "m: type = cluster\n   allow_scale_across_jobs = true\n";
constexpr const char* kMainA = "a: type = cluster\n   local = true\n   main_scale_across_cluster = true\n";

TEST_P(ScaleAcrossHint, EndsTheEvaluationOnALocalCluster) {
    const HintCase& c = GetParam();
    // The row is turned into a DiagCase so that the same builder serves both suites; the members
    // not named keep their defaults, so no flag or reservation gives another reason.
    DiagCase d{.name = c.name, .state = 0, .varsFlags = c.varsFlags, .messages = c.messages};
    d.option = c.option;
    EXPECT_EQ(diagnose(d), std::string(kBanner) + c.want);
}

// The rows of kHints keep pointers into these strings. They must therefore stand above the table,
// since objects of one file are initialized in order, and they must not change afterwards.
const std::string kLocalTwo = std::string(kLocalA) + kMainM;
const std::string kNoMain = std::string(kLocalA) + kPlainM;
const std::string kOnMain = std::string(kMainA) + kPlainM;

// Three things together lead to the hint: a distributed copy, the scale-across option and a local
// cluster that is not the main one. LocalWithoutMainSaysNothingMore expects the state line alone,
// without even the waiting text, though the step has scheduler messages. The last three rows each
// take away one of the conditions and get the usual evaluation back.
const HintCase kHints[] = {
    // The scheduler's messages of the copy are the MAIN's business: the hint alone follows the state.
    {"LocalWithMainNamesTheMain", kLocalTwo.c_str(), "scale_across", StepVars::kDistributed, "Not enough.",
     IDLE "This is a scale-across step: look on the main cluster m for more information.\n"},
    {"OptionIgnoresCase", kLocalTwo.c_str(), "SCALE_ACROSS", StepVars::kDistributed, "",
     IDLE "This is a scale-across step: look on the main cluster m for more information.\n"},
    {"LocalWithoutMainSaysNothingMore", kNoMain.c_str(), "scale_across", StepVars::kDistributed, "Not enough.",
     IDLE},
    // Not a distributed copy, not the scale-across option, or on the MAIN: the usual evaluation.
    {"StepNotDistributed", kLocalTwo.c_str(), "scale_across", 0, "", IDLE "This step is waiting to be scheduled.\n"},
    {"OtherClusterOption", kLocalTwo.c_str(), "none", StepVars::kDistributed, "",
     IDLE "This step is waiting to be scheduled.\n"},
    {"OnTheMain", kOnMain.c_str(), "scale_across", StepVars::kDistributed, "",
     IDLE "This step is waiting to be scheduled.\n"},
};

// The prefix Table is used twice in this file, which works because the suite names differ.
INSTANTIATE_TEST_SUITE_P(Table, ScaleAcrossHint, testing::ValuesIn(kHints),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers the callers' edge cases: a null step gives a line end and not an empty string, and
// NegotiatorFlagCheck answers -1 for it.
TEST(NegotiatorMessage, NoStepOrAStateWithoutReasonsGivesALineEnd) {
    EXPECT_EQ(std::string(GetNegotiatorMessage(nullptr).c_str()), "\n");
    Step* s = Step::allocate();
    // This step belongs to no job, so the test holds the reference itself and gives it back at the
    // end.
    s->get_ref("test");
    s->query_state_ = Step::RUNNING;
    // Bits 27 and 25 do give reasons in the table, for Idle and Not Queued steps. With a Running
    // step they must be ignored, so the state is what silences them.
    s->flags_ = static_cast<int>(bit(27) | bit(25));
    EXPECT_EQ(std::string(GetNegotiatorMessage(s).c_str()), "\n");
    EXPECT_EQ(NegotiatorFlagCheck(nullptr), -1);
    s->rel_ref("test");
}

}  // namespace
