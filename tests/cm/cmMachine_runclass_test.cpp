// A machine's run classes: the starters each class gets from the run policy, drained and draining classes,
// and when the starters in use at the startd count as accounted for.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/CmTestConfig.h"
#include "cm/records/cmMachine.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"

namespace {

// The flags handed to each ScopedCapture in these tests, whose collected text is then searched for
// the expected log lines.
constexpr uint64_t kLogFlags = D_ALWAYS | D_START_EXPR | D_PRIO;

// One class of a test machine, seen from both sides: inUse goes into the run policy as the
// startd's figure, running into the machine's run-class record. check_initiators compares the two,
// so a row makes a mismatch by giving them different values.
struct RunClass {
    const char* name;
    int max;
    // In the tables below 0x2 and 0x4 bring the class's maximum down to 0, while 0x8 leaves it as
    // configured and still counts the excess starters as draining.
    int flags;
    int inUse;
    int running;  // the central manager's running count of the class on the machine
};

// A machine whose run policy has the given classes, with run-class records holding the running counts.
class RunClassMachine {
public:
    // A limit of -1 puts no cap on the starter total, whereas 0 is a real limit that leaves the
    // machine with none.
    RunClassMachine(const std::vector<RunClass>& classes, int policyMax = -1, int policyDstgMax = -1) {
        auto* policy = new OxRunpolicy();
        policy->setMaxStarters(policyMax);
        policy->setDstgMaxStarters(policyDstgMax);
        for (const RunClass& c : classes) {
            OxRunclass* rc = policy->add_runclass(c.name, c.max);
            rc->setFlags(c.flags);
            rc->setStartersInUse(c.inUse);
        }
        machine.setRunpolicy(policy);
        // The machine's lock is taken before the class tree's and released after it. Code that
        // takes both should keep this order.
        machine.lock().p();
        classes_.lock().p();
        // Only a class with a running count gets its record here. The others have none until
        // set_initiators files one, which lets the tests see that it does so.
        for (const RunClass& c : classes)
            if (c.running) machine.get_runclass(classes_.do_get(c.name))->count.setReal(c.running);
        classes_.lock().v();
        machine.lock().v();
    }

    // The accounting runs under the machine's lock.
    void setInitiators() { locked([this] { machine.set_initiators(classes_); }); }
    void checkInitiators() { locked([this] { machine.check_initiators(classes_); }); }
    void rescan() { locked([this] { machine.rescan_machine(); }); }
    template <class Fn>
    void locked(Fn fn) {
        machine.lock().p();
        fn();
        machine.lock().v();
    }

    // Gives null when the machine has no record of that class, which is how the tests see that one
    // was removed.
    RunClassRec* record(const char* name) { return machine.runClasses.find(name); }

    // Declared before the machine so that it is destroyed after it: the machine's run-class
    // records point to class records held in this tree.
    ClassTree classes_;
    cmMachine machine{""};
};

struct InitiatorCase {
    const char* name;
    std::vector<RunClass> classes;
    int policyMax;
    int policyDstgMax;
    // Per class of the policy in order: the record's max and avail after set_initiators.
    std::vector<std::pair<int, int>> maxAvail;
    // Ordinary starters only; those of the data-staging class are totalled in maxDstgStarters,
    // under a policy limit of their own.
    int maxStarters;
    int maxDstgStarters;
    const char* logged;  // a line set_initiators must log, or null
};

// GoogleTest finds this overload by the argument's type and prints the case name on a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const InitiatorCase& c, std::ostream* os) { *os << c.name; }

class SetInitiators : public ::testing::TestWithParam<InitiatorCase> {};

TEST_P(SetInitiators, RecordsAndStarterTotalsFollowThePolicy) {
    const InitiatorCase& c = GetParam();
    ScopedCapture capture(kLogFlags);
    RunClassMachine m(c.classes, c.policyMax, c.policyDstgMax);
    m.setInitiators();
    // Classes and maxAvail are matched by position, so a row needs one pair for each class.
    for (size_t i = 0; i < c.classes.size(); ++i) {
        SCOPED_TRACE(c.classes[i].name);
        RunClassRec* rec = m.record(c.classes[i].name);
        // Leaves the test at once when the record is absent, because the next checks read through
        // the pointer.
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->max, c.maxAvail[i].first);
        EXPECT_EQ(rec->avail, c.maxAvail[i].second);
    }
    EXPECT_EQ(m.machine.maxStarters, c.maxStarters);
    EXPECT_EQ(m.machine.maxDstgStarters, c.maxDstgStarters);
    if (c.logged) {
        EXPECT_NE(capture.sink().all().find(c.logged), std::string::npos) << capture.sink().all();
    }
}

// The ordinary total is the sum of the class maximums plus the draining starters, cut to the
// policy limit. With flag 0x8, a maximum of 2 and 3 in use, 1 is draining and the total is 3; the
// same numbers without a flag give 2. Free starters stop at 0 and do not go negative. In the
// logged class lines "count" is the class's resulting maximum, not its running count: the drained
// class shows count = 0 with 3 running. "Data_Stage" is recognised as the data-staging class
// despite its capitals.
const InitiatorCase kInitiatorCases[] = {
    {"TwoClasses", {{"small", 2, 0, 0, 0}, {"large", 1, 0, 1, 1}}, -1, -1, {{2, 2}, {1, 0}}, 3, 0,
     "machine ,  class large, count = 1, inuse = 1, draining = 0\n"},
    // A drained class starts nothing, but its busy starters still count until they finish.
    {"DrainedClassCountsItsBusyStarters", {{"small", 4, 0x2, 3, 3}, {"large", 1, 0, 0, 0}}, -1, -1,
     {{0, 0}, {1, 1}}, 4, 0, "machine ,  class small, count = 0, inuse = 3, draining = 3\n"},
    {"DrainingFlag4", {{"small", 1, 0x4, 2, 2}}, -1, -1, {{0, 0}}, 2, 0, "Draining starters is 2\n"},
    {"FurtherDrainingStateKeepsTheMaximum", {{"small", 2, 0x8, 3, 3}}, -1, -1, {{2, 0}}, 3, 0,
     "Draining starters is 1\n"},
    // Over its maximum without a drain flag: no starter is free, none is draining.
    {"OverfullClassIsNotDraining", {{"small", 2, 0, 3, 3}}, -1, -1, {{2, 0}}, 2, 0, "Draining starters is 0\n"},
    {"PolicyLimitsTheStarters", {{"small", 2, 0, 0, 0}, {"large", 2, 0, 0, 0}}, 3, -1, {{2, 2}, {2, 2}}, 3, 0,
     "Max starters is 3\n"},
    {"PolicyLimitZero", {{"small", 2, 0, 0, 0}}, 0, -1, {{2, 2}}, 0, 0, nullptr},
    {"DataStagingClassApart", {{"small", 2, 0, 0, 0}, {"Data_Stage", 3, 0, 1, 1}}, -1, 2, {{2, 2}, {3, 2}}, 2, 2,
     "Max data staging starters is 2\n"},
};

// The case name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SetInitiators, ::testing::ValuesIn(kInitiatorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunClasses, RecordsOfClassesThatLeftThePolicyGoOnlyWhenIdle) {
    ScopedCapture capture(kLogFlags);
    // The configured maximums 2, 1 and 1 make the total of 4 checked below; only "busy" has a
    // running count.
    RunClassMachine m({{"small", 2, 0, 0, 0}, {"busy", 1, 0, 1, 1}, {"gone", 1, 0, 0, 0}});
    m.setInitiators();
    ASSERT_EQ(m.machine.runClasses.count(), 3);
    EXPECT_EQ(m.machine.maxStarters, 4);

    // The startd's new configuration has only "small": "gone" holds nothing and goes, "busy" still runs a
    // step and stays with no starters.
    auto* policy = new OxRunpolicy();
    policy->add_runclass("small", 2);
    m.machine.setRunpolicy(policy);
    m.setInitiators();
    EXPECT_EQ(m.record("gone"), nullptr);
    ASSERT_NE(m.record("busy"), nullptr);
    // The record outlives its policy entry but offers nothing: "busy" adds no starter to the
    // total, which is 2 from "small" alone, even though its step still runs.
    EXPECT_EQ(m.record("busy")->max, 0);
    EXPECT_EQ(m.machine.runClasses.count(), 2);
    EXPECT_EQ(m.machine.maxStarters, 2);

    // With its last step gone, "busy" is neither in the policy nor running anything, so the next
    // set_initiators drops its record.
    m.record("busy")->count.setReal(0);
    m.record("small")->dstgCount = 1;
    m.setInitiators();
    EXPECT_EQ(m.record("busy"), nullptr);
    EXPECT_NE(m.record("small"), nullptr);
}

TEST(RunClasses, MachineWithoutPolicyHasNoStarters) {
    ScopedCapture capture(kLogFlags);
    ClassTree classes;
    cmMachine machine("");
    // A leftover value, so that the 0 expected below can only come from set_initiators resetting
    // the total.
    machine.maxStarters = 5;
    machine.lock().p();
    machine.set_initiators(classes);
    machine.lock().v();
    EXPECT_EQ(machine.maxStarters, 0);
    EXPECT_EQ(machine.runClasses.count(), 0);
}

TEST(RunClasses, GetRunclassFilesOneRecordPerClassAndSetInitiatorsEndsDeferral) {
    ScopedCapture capture(kLogFlags);
    RunClassMachine m({{"small", 2, 0, 0, 0}, {"large", 1, 0, 0, 0}});
    m.machine.lock().p();
    m.classes_.lock().p();
    ClassRec* small = m.classes_.do_get("small");
    // Neither class has a running count, so this first call creates the record and the second must
    // return the same one.
    RunClassRec* rec = m.machine.get_runclass(small);
    EXPECT_EQ(m.machine.get_runclass(small), rec);
    EXPECT_EQ(rec->classRec(), small);
    m.classes_.lock().v();
    m.machine.lock().v();
    // Only "small" has been looked up so far; "large" enters the tree when set_initiators goes
    // through the policy.
    EXPECT_EQ(m.classes_.count(), 1);

    rec->flags = RunClassRec::kDeferred;
    rec->deferValue = 12.5;
    rec->deferTime = 99;
    m.setInitiators();
    // set_initiators clears the stamps only; rescan_machine ends the deferral itself.
    EXPECT_EQ(rec->flags, unsigned(RunClassRec::kDeferred));
    EXPECT_EQ(rec->deferValue, 0.0);
    EXPECT_EQ(rec->deferTime, 0);
    RunClassRec* large = m.record("large");
    ASSERT_NE(large, nullptr);
    large->flags = RunClassRec::kDeferred;
    // Stamped after set_initiators has run, so it is the rescan that must clear it.
    large->deferTime = 7;
    m.rescan();
    EXPECT_EQ(rec->flags, 0u);
    EXPECT_EQ(large->flags, 0u);
    EXPECT_EQ(large->deferTime, 0);
}

// ---- check_initiators ----

constexpr unsigned kVerifyBits = cmMachine::kNotVerified | cmMachine::kVerifySent |
                                 cmMachine::kInitiatorsUnaccounted | cmMachine::kVerifyAtMonitor;

struct AccountCase {
    const char* name;
    std::vector<RunClass> classes;
    // Starters still in use by preempted steps, which the central manager no longer counts as
    // running. They may cover a difference between the two figures.
    int preempted;
    int preemptedDstg;
    unsigned statusBefore;
    unsigned statusAfter;  // of kVerifyBits
    std::vector<const char*> logged;
};

void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }

class CheckInitiators : public ::testing::TestWithParam<AccountCase> {};

TEST_P(CheckInitiators, VerificationBitsFollowTheCounts) {
    const AccountCase& c = GetParam();
    ScopedCapture capture(kLogFlags);
    RunClassMachine m(c.classes);
    m.machine.preemptedInitiators = c.preempted;
    m.machine.preemptedDstgInitiators = c.preemptedDstg;
    // kStartdAvailable lies outside kVerifyBits; it is set to show that check_initiators changes
    // its own bits and leaves this one alone.
    m.machine.status = c.statusBefore | cmMachine::kStartdAvailable;
    m.checkInitiators();
    EXPECT_EQ(m.machine.status & kVerifyBits, c.statusAfter);
    EXPECT_TRUE(m.machine.hasStatus(cmMachine::kStartdAvailable));
    const std::string log = capture.sink().all();
    for (const char* line : c.logged) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n---\n" << log;
    }
}

using M = cmMachine;
// A difference between starters in use and running counts is tolerated when preempted starters
// cover it: 2 in use against 1 running passes with 1 preempted, but 3 against 1 leaves 2 to
// explain and fails. Data-staging starters are judged against their own preempted count, and a
// failure there also keeps the whole machine unverified. Once kVerifySent is set, matching counts
// are not enough: 1 in use and 1 running keeps the machine off, and kNotVerified is set even if it
// was clear before, while 1 in use with 1 preempted settles it.
const AccountCase kAccountCases[] = {
    {"AllAccounted",
     {{"small", 2, 0, 1, 1}, {"large", 1, 0, 0, 0}},
     0, 0, M::kNotVerified | M::kInitiatorsUnaccounted | M::kVerifyAtMonitor, 0,
     {"All data stage initiators accounted for; machine \n", "All initiators accounted for; machine \n"}},
    {"ClassMismatch",
     {{"small", 2, 0, 2, 1}},
     0, 0, M::kNotVerified, M::kNotVerified | M::kInitiatorsUnaccounted,
     {"Class small initiators not accounted for.\n", "All initiators NOT accounted for; machine \n"}},
    // Starters of preempted steps explain the difference.
    {"PreemptedInitiatorsExplainAMismatch",
     {{"small", 2, 0, 2, 1}},
     1, 0, M::kNotVerified, 0,
     {"All initiators accounted for; machine \n"}},
    {"TooFewPreemptedInitiators",
     {{"small", 3, 0, 3, 1}},
     1, 0, M::kNotVerified, M::kNotVerified | M::kInitiatorsUnaccounted,
     {"All initiators NOT accounted for; machine \n"}},
    {"NoRunClassesIsNeverAccounted", {}, 0, 0, M::kNotVerified, M::kNotVerified | M::kInitiatorsUnaccounted,
     {"All initiators NOT accounted for; machine \n"}},
    {"DstgClassMismatch",
     {{"small", 2, 0, 0, 0}, {"data_stage", 2, 0, 1, 0}},
     0, 0, M::kNotVerified, M::kNotVerified | M::kInitiatorsUnaccounted,
     {"Class data_stage dstg initiators not accounted for.\n", "All initiators NOT accounted for; machine \n"}},
    // The ordinary starters are all accounted for, the data-staging ones are not: the machine stays
    // unverified.
    {"DstgTotalsKeepTheMachineUnverified",
     {{"small", 2, 0, 1, 1}, {"data_stage", 3, 0, 3, 1}},
     0, 1, M::kNotVerified, M::kNotVerified | M::kInitiatorsUnaccounted,
     {"All data stage initiators NOT accounted for; machine \n", "All initiators NOT accounted for; machine \n"}},
    {"DstgExplainedByPreempted",
     {{"small", 2, 0, 1, 1}, {"data_stage", 3, 0, 2, 1}},
     0, 1, M::kNotVerified, 0,
     {"All data stage initiators accounted for; machine \n", "All initiators accounted for; machine \n"}},
    // A drained class's busy starters are accounted for like any other.
    {"DrainedClassAccounted",
     {{"small", 2, 0x2, 2, 2}},
     0, 0, M::kNotVerified, 0,
     {"\t\tclass small   max=0 count=2 avail=0\n"}},
    // After a VerifyJobs the machine waits until the startd runs only what preemption explains.
    {"VerifySentSettlesWhenNothingRuns",
     {{"small", 2, 0, 0, 0}},
     0, 0, M::kNotVerified | M::kVerifySent, 0,
     {"All initiators accounted for; machine \n"}},
    {"VerifySentKeepsTheMachineOff",
     {{"small", 2, 0, 1, 1}},
     0, 0, M::kVerifySent, M::kNotVerified | M::kVerifySent,
     {"Machine  has not yet verified all jobs after being down, not yet added to server path\n"}},
    {"VerifySentSettledByPreempted",
     {{"small", 2, 0, 1, 0}},
     1, 0, M::kNotVerified | M::kVerifySent, 0,
     {"All initiators accounted for; machine \n"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckInitiators, ::testing::ValuesIn(kAccountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunClasses, CheckInitiatorsLogsEachClassAndFreesNoStarters) {
    ScopedCapture capture(kLogFlags);
    RunClassMachine m({{"small", 3, 0, 1, 1}});
    m.setInitiators();
    // Three starters less the one that is busy.
    ASSERT_EQ(m.record("small")->avail, 2);
    m.checkInitiators();
    // The record ends with no free starters, although the line logged during the same call still
    // shows avail=2. The log therefore gives the value from before it was cleared.
    EXPECT_EQ(m.record("small")->avail, 0);
    EXPECT_EQ(lines_with(capture.sink(), "cmMachine::check_initiators: class small, max_count=3,starter_inuse=1\n")
                  .size(),
              1u);
    EXPECT_EQ(lines_with(capture.sink(), "\t\tclass small   max=3 count=1 avail=2\n").size(), 1u);
}

// Without a tree of its own the machine takes the daemon's class records.
TEST_F(CmFixture, RunClassesUseTheDaemonsClassRecords) {
    cm daemon;
    cmMachine machine("");
    auto* policy = new OxRunpolicy();
    policy->add_runclass("small", 2);
    policy->add_runclass("data_stage", 1);
    machine.setRunpolicy(policy);
    // A class record reads its stanza under the configuration lock, as a startd's report holds it.
    ConfigReadLock config;
    machine.lock().p();
    // Called without a tree, both methods use the daemon's classpath, so the two policy classes
    // turn up there.
    machine.set_initiators();
    machine.check_initiators();
    machine.lock().v();
    EXPECT_EQ(daemon.queues().classpath.count(), 2);
    EXPECT_EQ(machine.maxStarters, 2);
    // The data-staging class is counted here and not in maxStarters, which stays at the 2 of
    // "small".
    EXPECT_EQ(machine.maxDstgStarters, 1);
    ASSERT_NE(machine.runClasses.find("data_stage"), nullptr);
    // The lookups in the daemon's tree are made under that tree's own lock, taken after the
    // machine's has been released.
    daemon.queues().classpath.lock().p();
    EXPECT_EQ(machine.runClasses.find("data_stage")->classRec(),
              daemon.queues().classpath.do_get("data_stage"));
    EXPECT_TRUE(daemon.queues().classpath.do_get("data_stage")->isDstgClass());
    EXPECT_FALSE(daemon.queues().classpath.do_get("small")->isDstgClass());
    daemon.queues().classpath.lock().v();
    // Nothing is in use and nothing is counted as running, so the figures agree and the machine
    // passes as verified.
    EXPECT_FALSE(machine.hasStatus(cmMachine::kNotVerified));
}

}  // namespace
