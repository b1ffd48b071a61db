// Expressions over real machines, steps and jobs: variables bound per class answer what the records' fetch
// by name answers, per class, as values change, and on many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/ExprProbe.h"
#include "fakes/SampleMachine.h"
#include "job/Expr.h"
#include "job/Job.h"
#include "job/Step.h"
#include "machine/OxMachine.h"
#include "util/TextHelpers.h"

namespace {

// Answers copies of fixed values by name.
class FixedContext : public ExprContext {
public:
    FixedContext(const char* name, Element* value) : name_(name), value_(value) {}
    ~FixedContext() { delete value_; }
    FixedContext(const FixedContext&) = delete;
    FixedContext& operator=(const FixedContext&) = delete;
    Element* fetch(const char* name) override { return strcasecmpx(name, name_) == 0 ? value_->copy() : nullptr; }

private:
    const char* name_;
    Element* value_;
};

// The records of the scheduler's evaluations, each with a by-name twin.
struct Records {
    OxMachine machine{"bound.test"};
    Step step;
    Job job;
    ByName machineByName{&machine}, stepByName{&step}, jobByName{&job};

    Records() {
        fill_sample_machine(machine);
        step.name_ = "run";
        step.class_sysprio_ = 10;
        step.user_sysprio_ = 50;
        job.name_ = "nightly";
        job.submit_host_ = "login1";
    }

    // The lists of contexts the tests evaluate against, bound and by name in the same order.
    std::vector<std::pair<ExprContextList, ExprContextList>> lists() {
        return {
            {{&machine}, {&machineByName}},
            {{&step}, {&stepByName}},
            {{&job}, {&jobByName}},
            {{&machine, &step, &job}, {&machineByName, &stepByName, &jobByName}},
            {{&job, &step, &machine}, {&jobByName, &stepByName, &machineByName}},
            {{&step, nullptr, &machine}, {&stepByName, nullptr, &machineByName}},
        };
    }
};

// Every field of the three classes, their variables beyond the fields, and names nobody knows, each in
// several statements, evaluated by one expression against the machine, the step and the job in turn: the
// bound path answers exactly what the by-name lookup answers.
TEST(ExprBindingTest, RecordsAnswerAsTheirFetchByNameDoes) {
    Records r;
    std::vector<std::string> names = {"Machine", "VirtualMemory", "ConsumableCpus", "licenses", "Nobody",
                                      "CC_REMOVED", "cc_notrun", "arch", "FEATURE"};
    for (const FieldTable* t : {&r.machine.fields(), &r.step.fields(), &r.job.fields()})
        for (const FieldDesc* f : t->all()) names.emplace_back(f->name);
    const char* const forms[] = {"S = %s", "S = %s == \"gpu\"", "S = %s != \"Linux\"", "S = %s + 1",
                                 "S = %s * 0.5 > 2", "S = !%s", "S = -%s", "S = %s && TRUE", "S = %s || FALSE",
                                 "S = %s == %s", "S = (%s < \"m\") || (Memory > 1)"};
    int evaluations = 0;
    for (const std::string& name : names) {
        for (const char* form : forms) {
            std::string text = string::format(form, name.c_str(), name.c_str()).c_str();
            SCOPED_TRACE(text);
            EXPR* e = scan(text.c_str());
            ASSERT_NE(e, nullptr);
            for (int round = 0; round < 2; ++round) {  // the second round uses what the first bound
                for (auto& [bound, byName] : r.lists()) {
                    EXPECT_EQ(outcome(e, bound), outcome(e, byName));
                    ++evaluations;
                }
            }
            free_expr(e);
        }
    }
    EXPECT_GT(evaluations, 1000);
}

// One name that each class answers differently, evaluated by one expression against one class after
// another: each class's binding is its own.
TEST(ExprBindingTest, OneVariableBoundForEachClassItMeets) {
    Records r;
    EXPR* e = scan("S = State");
    ASSERT_NE(e, nullptr);
    auto value = [&](const ExprContextList& contexts) {
        Outcome o = outcome(e, contexts);
        return std::make_pair(o.type, o.text);
    };
    FixedContext fake("State", new StringElement("fake"));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(value({&r.step}), std::make_pair(int(OX_INTEGER), std::string("0")));
        EXPECT_EQ(value({&r.machine}), std::make_pair(int(OX_STRING), std::string("Idle")));
        EXPECT_EQ(value({&r.job}), std::make_pair(0, std::string()));
        EXPECT_EQ(value({&r.job, &fake}), std::make_pair(int(OX_STRING), std::string("fake")));
        EXPECT_EQ(value({&r.job, &r.machine, &r.step}), std::make_pair(int(OX_STRING), std::string("Idle")));
    }
    free_expr(e);

    // Values are read at each evaluation: a changed field, and a consumable resource that came after the
    // binding (it answers before the value field of its name, as on a machine it always does).
    e = scan("S = (Arch == \"x86_64\") + Tmp");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(outcome(e, {&r.machine}).type, 0);  // a logical does not add
    free_expr(e);
    e = scan("S = Tmp + Memory");
    EXPECT_EQ(outcome(e, {&r.machine}).text, "56384");
    r.machine.set_real_memory(1);
    r.machine.resources().addResource("tmp", 7);
    EXPECT_EQ(outcome(e, {&r.machine}).text, "8");
    free_expr(e);

    // A record field that holds nothing is unknown, so the search goes on.
    FixedContext credential("Credential", new IntegerElement(5));
    e = scan("S = Credential");
    EXPECT_EQ(outcome(e, {&r.job, &credential}).record, r.job.credential());
    r.job.credential_.reset();
    EXPECT_EQ(outcome(e, {&r.job, &credential}).text, "5");
    free_expr(e);
}

// One scanned expression shared by threads that bind and evaluate it at once, each against its own records
// of the three classes in turn (TSan watches the binding cache).
TEST(ExprBindingTest, OneExpressionEvaluatesOnManyThreadsAtOnce) {
    const char* text =
        "S = (Arch == \"x86_64\") && (Feature == \"gpu\") && (StepName == \"run\") && (JobName == \"nightly\") "
        "&& (Machine == \"bound.test\") && (ClassSysprio * 100 + Memory > 0) && (Nobody || TRUE)";
    std::vector<Outcome> expected;
    {
        Records r;
        EXPR* e = scan(text);
        for (auto& lists : r.lists()) expected.push_back(outcome(e, lists.first));
        free_expr(e);
    }
    ASSERT_EQ(expected[3].text, "TRUE");
    EXPR* shared = scan(text);
    ASSERT_NE(shared, nullptr);
    constexpr int kThreads = 8;
    std::atomic<int> mismatches{0}, ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Records r;
            auto lists = r.lists();
            // Every thread meets the unbound expression at once.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < 300; ++i) {
                size_t k = static_cast<size_t>(i + t) % lists.size();
                if (!(outcome(shared, lists[k].first) == expected[k])) ++mismatches;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    free_expr(shared);
}

}  // namespace
