// The preemption rules between classes: reading them from the configuration's lists, and which steps a
// step (or a coscheduled set) may preempt, with which combined type and method.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "job/StepVars.h"

namespace {

// Short names keep the rule tables below to one line per case.
constexpr int A = PreemptClassRec::kAll;
constexpr int E = PreemptClassRec::kEnough;
constexpr int su = PreemptClassRec::kSuspend;
constexpr int vc = PreemptClassRec::kVacate;
constexpr int rm = PreemptClassRec::kRemove;
constexpr int uh = PreemptClassRec::kUserHold;
constexpr char kTag[] = "rules test";

// One line of a class's rule list: the class it may preempt, or the wildcard, with the type and
// method to use.
struct Entry {
    const char* name;
    int type;
    int method;
};

// Classes come into being when first named, rules() gives them their records, and step() places
// steps in them, optionally inside a job to form a coscheduled set. The fixture owns the classes
// and holds one reference on each step and job.
class PreemptRulesTest : public ::testing::Test {
  protected:
    // The same name gives the same record for the whole test, so a rule's resolved class and a
    // victim step's class can be compared by pointer.
    ClassRec* cls(const char* name) {
        auto& c = classes_[name];
        if (!c) c = std::make_unique<ClassRec>(name);
        return c.get();
    }
    // The class's rules as the configuration lists them; names resolve among the test's classes.
    void rules(const char* name, std::vector<Entry> entries) {
        // The configuration form is three parallel lists, where index i of each describes the same
        // entry; they must stay equally long.
        std::vector<string> names;
        std::vector<int> types, methods;
        for (const Entry& e : entries) {
            names.emplace_back(e.name);
            types.push_back(e.type);
            methods.push_back(e.method);
        }
        // The lambda captures nothing, so it reaches the fixture through self, which is the this
        // pointer handed to build. Looking up a class that was not named before creates it.
        auto lookup = [](const char* n, void* self) -> ClassRec* {
            return static_cast<PreemptRulesTest*>(self)->cls(n);
        };
        // A second call for the same class replaces its record, which lets the table tests load
        // new rules on every pass.
        cls(name)->setPreemptClass(PreemptClassRec::build(names, types, methods, lookup, this));
    }
    cmStep* step(const char* className, cmJob* job = nullptr, bool coschedule = false) {
        auto* s = new cmStep;
        s->get_ref(kTag);
        s->setClassRec(cls(className));
        if (coschedule) s->stepVars()->flags_ |= StepVars::kCoschedule;
        if (job) {
            // Taken before the step is added to steps_, so numbers are unique across the test
            // rather than counted per job: a job made after three steps starts at 3.
            s->number_ = static_cast<int>(steps_.size());
            job->stepList().addStep(s);
        }
        steps_.push_back(s);
        return s;
    }
    cmJob* job() {
        auto* j = new cmJob;
        j->get_ref(kTag);
        jobs_.push_back(j);
        return j;
    }
    // Steps are released ahead of the jobs that list them; the class records, being members,
    // outlast both.
    void TearDown() override {
        for (cmStep* s : steps_) s->rel_ref(kTag);
        for (cmJob* j : jobs_) j->rel_ref(kTag);
    }

    std::map<std::string, std::unique_ptr<ClassRec>> classes_;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
};

// Dropping data_stage moves "b" to index 0 of the record, while its position stays 1, its place in
// the configured list.
TEST_F(PreemptRulesTest, TheRecordDropsDataStageAndKeepsTheConfigurationPositions) {
    rules("a", {{"data_stage", E, su}, {"b", A, rm}});
    PreemptClassRec* r = cls("a")->preemptClass();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->size(), 1);
    EXPECT_EQ(r->names[0], "b");
    EXPECT_EQ(r->classes[0], cls("b"));
    EXPECT_EQ(r->types[0], A);
    EXPECT_EQ(r->methods[0], rm);
    EXPECT_EQ(r->positions[0], 1);

    // Only data_stage: no record, and no right to preempt.
    rules("d", {{"data_stage", E, su}});
    EXPECT_EQ(cls("d")->preemptClass(), nullptr);
    EXPECT_FALSE(step("d")->canPreempt());
    EXPECT_TRUE(step("a")->canPreempt());
    EXPECT_FALSE(step("b")->canPreempt());  // no rules at all
}

// The value -7 is a marker put in before the call: where no rule applies, the test expects both
// outputs to be left as they were.
TEST_F(PreemptRulesTest, TheFirstMatchingEntryOfTheClassDecides) {
    struct Case {
        std::vector<Entry> entries;
        const char* victim;
        int found, type, method;
    };
    const Case cases[] = {
        // The wildcard matches every other class, never the class itself.
        {{{"avuzoduzes", E, su}}, "b", 1, E, su},
        {{{"avuzoduzes", E, su}}, "a", 0, -7, -7},
        // A wildcard ahead of a named class hides it.
        {{{"avuzoduzes", E, su}, {"b", A, rm}}, "b", 1, E, su},
        {{{"b", A, rm}, {"avuzoduzes", E, su}}, "b", 1, A, rm},
        {{{"b", A, rm}, {"avuzoduzes", E, su}}, "c", 1, E, su},
        // A class that names itself still never preempts its own steps.
        {{{"a", A, vc}}, "a", 0, -7, -7},
        {{{"b", A, vc}}, "c", 0, -7, -7},
    };
    for (const Case& c : cases) {
        rules("a", c.entries);
        int type = -7, method = -7;
        // Each call to step() makes a new step without a job, so this is always one lone step
        // against another.
        EXPECT_EQ(step("a")->getPreemptRuleForSingleStep(step(c.victim), type, method), c.found) << c.victim;
        EXPECT_EQ(type, c.type) << c.victim;
        EXPECT_EQ(method, c.method) << c.victim;
        EXPECT_EQ(step("a")->canPreemptStep(step(c.victim)), c.found == 1) << c.victim;
    }
}

// With no lookup the entry's class pointer stays null. The class "later" gets its record only when
// the victim step is made, so the name is all there is to match on.
TEST_F(PreemptRulesTest, AnEntryForAClassWithoutARecordMatchesByName) {
    std::vector<string> names{"later"};
    std::vector<int> types{A}, methods{vc};
    cls("a")->setPreemptClass(PreemptClassRec::build(names, types, methods, nullptr, nullptr));
    ASSERT_EQ(cls("a")->preemptClass()->classes[0], nullptr);
    // Starts from values that differ from the rule's, so the checks below show that both were
    // overwritten.
    int type = E, method = su;
    EXPECT_EQ(step("a")->getPreemptRuleForStep(step("later"), type, method), 1);
    EXPECT_EQ(type, A);
    EXPECT_EQ(method, vc);
    EXPECT_FALSE(step("a")->canPreemptStep(step("other")));
}

TEST_F(PreemptRulesTest, CoscheduledSetsNeedARuleForEveryPairAndCombineTheStrongest) {
    // ac is class a's rule for victim class c, and bc is class b's.
    struct Case {
        Entry ac, bc;
        int type, method;
    };
    // Preemptor set {a, b}, victim c.
    const Case cases[] = {
        {{"c", E, vc}, {"c", E, uh}, E, vc},
        {{"c", A, su}, {"c", E, rm}, A, rm},
        {{"c", E, su}, {"c", E, su}, E, su},
    };
    // Type and method are combined separately. In the second case the type kAll comes from a and
    // the method kRemove from b, a pair that neither rule has by itself.
    for (const Case& c : cases) {
        rules("a", {c.ac});
        rules("b", {c.bc});
        cmJob* j = job();
        cmStep* sa = step("a", j, true);
        step("b", j, true);
        int type = -7, method = -7;
        EXPECT_EQ(sa->getPreemptRuleForStep(step("c"), type, method), 1);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(method, c.method);
        EXPECT_TRUE(sa->canPreempt());
    }
    // One pair without a rule: nothing, and a member class without rules takes every right.
    rules("a", {{"c", E, su}});
    // b now has a rule for d but none for c, so the pair b and c is uncovered and both members are
    // refused, whichever one is asked.
    rules("b", {{"d", E, su}});
    cmJob* j = job();
    cmStep* sa = step("a", j, true);
    cmStep* sb = step("b", j, true);
    EXPECT_FALSE(sa->canPreemptStep(step("c")));
    EXPECT_FALSE(sb->canPreemptStep(step("c")));
    // Class a keeps its rules, yet its step loses the right as well, because the question is
    // answered for the whole set.
    cls("b")->setPreemptClass(nullptr);
    EXPECT_FALSE(sa->canPreempt());
    EXPECT_FALSE(sb->canPreempt());
}

// Asking about the step in c also brings in its partner in d, so a rule for c alone is not enough.
// With both rules, kEnough and kAll combine to kAll, and suspend and vacate to vacate.
TEST_F(PreemptRulesTest, ACoscheduledVictimNeedsARuleForEachOfItsClasses) {
    cmJob* v = job();
    // The trailing underscore keeps the local from hiding the method constant vc, which is used
    // further down.
    cmStep* vc_ = step("c", v, true);
    step("d", v, true);
    rules("a", {{"c", E, su}});
    EXPECT_FALSE(step("a")->canPreemptStep(vc_));
    rules("a", {{"c", E, su}, {"d", A, vc}});
    int type = -7, method = -7;
    EXPECT_EQ(step("a")->getPreemptRuleForStep(vc_, type, method), 1);
    EXPECT_EQ(type, A);
    EXPECT_EQ(method, vc);
}

TEST_F(PreemptRulesTest, AnEmptyCoscheduledSetHasNoRights) {
    // The wildcard would cover class b for an ordinary step, so the refusals below come from the
    // empty set and not from a lacking rule.
    rules("a", {{"avuzoduzes", E, su}});
    // Coscheduled, but no job lists its set.
    cmStep* lone = step("a", nullptr, true);
    EXPECT_FALSE(lone->canPreempt());
    EXPECT_FALSE(lone->canPreemptStep(step("b")));
    // As a victim it stays preemptable.
    EXPECT_TRUE(lone->isStepPreemptable());
}

TEST_F(PreemptRulesTest, ASetIsPreemptableOnlyWhenEveryMemberIs) {
    cmJob* j = job();
    cmStep* s1 = step("c", j, true);
    cmStep* s2 = step("c", j, true);
    EXPECT_TRUE(s1->isStepPreemptable());
    // Changes the partner and then asks s1, whose own setting has not been touched.
    s2->setPreemptable(false);
    EXPECT_FALSE(s1->isStepPreemptable());
    cmStep* alone = step("c");
    alone->setPreemptable(false);
    EXPECT_FALSE(alone->isStepPreemptable());
}

TEST(PreemptMethodTest, StrengthOrdersRemoveVacateSystemHoldUserHoldSuspend) {
    // Listed from strongest to weakest. Comparing the four neighbouring pairs is enough to settle
    // the whole order, the one used when a coscheduled set combines its methods.
    const int order[] = {rm, vc, PreemptClassRec::kSystemHold, uh, su};
    for (int i = 0; i + 1 < 5; ++i)
        EXPECT_GT(PreemptClassRec::methodStrength(order[i]), PreemptClassRec::methodStrength(order[i + 1]));
}

}  // namespace
