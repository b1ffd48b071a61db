// DEPENDENCY: the return codes a job's steps stand for, the check at submission and the evaluation.
#include "job/Dependency.h"

#include <gtest/gtest.h>

#include "job/Expr.h"
#include "job/Job.h"
#include "job/Step.h"

namespace {

// A job of the steps named, in order; the job holds one reference.
struct TestJob {
    explicit TestJob(std::initializer_list<const char*> names) {
        job = Job::allocate();
        job->get_ref("test");
        job->setId("node1", 3);
        for (const char* n : names) {
            Step* s = Step::allocate();
            s->name_ = n;
            job->stepList().addStep(s);
        }
    }
    ~TestJob() { job->rel_ref("test"); }
    Step* step(const char* name) {
        JobStep::step_cursor_t cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
            if (s->name_ == name) return s;
        return nullptr;
    }
    Job* job;
};

struct CodeCase {
    int state;
    int wait_status;
    bool ended;
    int code;
};

TEST(DependencyTest, EndedStepsStandForTheirReturnCodes) {
    const CodeCase cases[] = {
        {Step::COMPLETED, 0, true, 0},
        {Step::COMPLETED, 256, true, 1},         // exit status 1
        {Step::COMPLETED, 9, true, 9},           // killed by signal 9: the wait status itself
        {Step::NOTRUN, 0, true, kCcNotRun},
        {Step::REMOVED, 0, true, kCcRemoved},
        {Step::REMOVE_PENDING, 0, true, kCcRemoved},
        {Step::CANCELED, 0, true, kCcRemoved},
        {Step::IDLE, 0, false, 0},
        {Step::RUNNING, 0, false, 0},
        {Step::NOTQUEUED, 0, false, 0},
    };
    for (const CodeCase& c : cases) {
        Step s;
        s.state_ = c.state;
        s.completion_code_ = c.wait_status;
        int code = -12345;
        EXPECT_EQ(dependency_return_code(s, code), c.ended) << Step::stateName(c.state);
        if (c.ended) {
            EXPECT_EQ(code, c.code) << Step::stateName(c.state);
        }
    }
}

TEST(DependencyTest, EvaluationWaitsForTheStepsItNames) {
    TestJob t{"prep", "build", "run"};
    Step* run = t.step("run");
    run->dependency_ = "(prep == 0) && (build != CC_REMOVED)";
    int result = -1;
    // Neither has ended: undecided, result untouched.
    EXPECT_EQ(evaluate_dependency(*run, result), 0);
    EXPECT_EQ(result, -1);
    t.step("prep")->state_ = Step::COMPLETED;
    // prep decides nothing alone while build is UNDEFINED.
    EXPECT_EQ(evaluate_dependency(*run, result), 0);
    t.step("build")->state_ = Step::COMPLETED;
    EXPECT_EQ(evaluate_dependency(*run, result), 1);
    EXPECT_EQ(result, 1);
    t.step("build")->state_ = Step::REMOVED;
    EXPECT_EQ(evaluate_dependency(*run, result), 1);
    EXPECT_EQ(result, 0);
    // A false side decides && although the other is UNDEFINED.
    t.step("build")->state_ = Step::IDLE;
    t.step("prep")->completion_code_ = 256;
    EXPECT_EQ(evaluate_dependency(*run, result), 1);
    EXPECT_EQ(result, 0);
}

TEST(DependencyTest, StepNamesWinOverFieldsAndNoTextIsTrue) {
    // A step named like a step field: its return code, UNDEFINED until it ends, never the field.
    TestJob t{"StepName", "last"};
    Step* last = t.step("last");
    last->dependency_ = "stepname == CC_NOTRUN";
    int result = -1;
    EXPECT_EQ(evaluate_dependency(*last, result), 0);
    t.step("StepName")->state_ = Step::NOTRUN;
    EXPECT_EQ(evaluate_dependency(*last, result), 1);
    EXPECT_EQ(result, 1);
    Step* first = t.step("StepName");
    EXPECT_EQ(evaluate_dependency(*first, result), 1);
    EXPECT_EQ(result, 1);
    last->dependency_ = "(prep ==";
    result = -1;
    EXPECT_EQ(evaluate_dependency(*last, result), 0);
    EXPECT_EQ(result, -1);
}

struct CheckCase {
    const char* text;
    int count;  // -1: refused
};

TEST(DependencyTest, SubmissionCheckCountsEarlierStepsAndRefusesTheRest) {
    const CheckCase cases[] = {
        {"(prep == 0)", 1},
        {"(prep == 0) && (PREP != CC_NOTRUN) && (build >= 0)", 2},
        {"(prep == 0) || (build == CC_REMOVED)", 2},
        {"run == 0", -1},       // itself
        {"later == 0", -1},     // a step after it
        {"nosuch == 0", -1},    // no step of the job
        {"(prep == ", -1},      // malformed
    };
    TestJob t{"prep", "build", "run", "later"};
    for (const CheckCase& c : cases) {
        Step* run = t.step("run");
        run->dependency_ = c.text;
        string why;
        EXPECT_EQ(check_dependency(*t.job, *run, &why), c.count) << c.text;
        if (c.count < 0) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

// A long refused dependency is quoted by its start only.
TEST(DependencyTest, ARefusalQuotesALongDependencyByItsStart) {
    TestJob t{"prep", "run"};
    Step* run = t.step("run");
    std::string text = "(prep == 0)";
    while (text.size() < 20000) text += " && (prep == 0)";
    for (const std::string& bad : {text + " && (nosuch == 0)", text + " && (prep == "}) {
        run->dependency_ = string(bad.c_str());
        string why;
        EXPECT_EQ(check_dependency(*t.job, *run, &why), -1);
        const std::string got(why.view());
        EXPECT_LT(got.size(), 300u) << got.substr(0, 300);
        EXPECT_NE(got.find("the dependency \"(prep == 0) && (prep == 0)"), std::string::npos) << got;
        EXPECT_NE(got.find("...\""), std::string::npos) << got;
    }
}

}  // namespace
