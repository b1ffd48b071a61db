// Expressions: scanning and evaluating the typical START, SYSPRIO and REQUIREMENTS statements.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <memory>
#include <utility>
#include <vector>

#include "job/Expr.h"
#include "job/Job.h"
#include "job/Step.h"
#include "machine/OxMachine.h"

namespace {

const char* const kStart = "START = (LoadAvg < 2.0) && (KeyboardIdle > 300)";
const char* const kSysprio = "SYSPRIO = (ClassSysprio * 100) + (UserPrio * 10) - (QDate) - (UserUsedShares)";
const char* const kRequirements =
    "REQUIREMENTS = (Arch == \"x86_64\") && (OpSys == \"Linux\") && (Memory >= 4096) && (Feature == \"gpu\")";

// A record that answers a new element per lookup by a case-free name search, as a data-model context does.
class TableContext : public ExprContext {
public:
    TableContext& set(const char* name, Element* value) {
        values_.emplace_back(name, std::unique_ptr<Element>(value));
        return *this;
    }
    Element* fetch(const char* name) override {
        for (auto& [n, v] : values_)
            if (strcasecmp(n, name) == 0) return v->copy();
        return nullptr;
    }

private:
    std::vector<std::pair<const char*, std::unique_ptr<Element>>> values_;
};

struct Contexts {
    TableContext machine, step, job;
    Contexts() {
        machine.set("Machine", new StringElement("node7"))
            .set("Arch", new StringElement("x86_64"))
            .set("OpSys", new StringElement("Linux"))
            .set("Memory", new IntegerElement(8192))
            .set("Disk", new Int64Element(5000000000LL))
            .set("LoadAvg", new FloatElement(0.5))
            .set("Cpus", new IntegerElement(8))
            .set("KeyboardIdle", new IntegerElement(600))
            .set("Feature", Element::allocate_array(std::vector<string>{"ib", "ssd", "gpu"}));
        step.set("UserQueuedJobs", new IntegerElement(4))
            .set("UserUsedShares", new IntegerElement(3))
            .set("QDate", new IntegerElement(1700000000))
            .set("UserPrio", new IntegerElement(50))
            .set("ClassSysprio", new IntegerElement(10))
            .set("Class", new StringElement("small"));
        job.set("Owner", new StringElement("alice")).set("JobName", new StringElement("nightly"));
    }
};

void BM_Scan(benchmark::State& state, const char* statement) {
    for (auto _ : state) {
        EXPR* e = scan(statement);
        benchmark::DoNotOptimize(e);
        free_expr(e);
    }
}
BENCHMARK_CAPTURE(BM_Scan, start, kStart);
BENCHMARK_CAPTURE(BM_Scan, sysprio, kSysprio);
BENCHMARK_CAPTURE(BM_Scan, requirements, kRequirements);

// Evaluation of a scanned statement over the contexts its callers give: START over the machine, SYSPRIO over
// the step (as an int), REQUIREMENTS over machine, step and job.
void BM_Evaluate(benchmark::State& state, const char* statement, bool asInt, int which) {
    Contexts c;
    ExprContextList contexts = which == 0 ? ExprContextList{&c.machine}
                               : which == 1 ? ExprContextList{&c.step}
                                            : ExprContextList{&c.machine, &c.step, &c.job};
    EXPR* e = scan(statement);
    for (auto _ : state) {
        int result = 1;
        benchmark::DoNotOptimize(asInt ? evaluate_int(e, result, contexts) : evaluate_bool(e, result, contexts));
    }
    free_expr(e);
}
BENCHMARK_CAPTURE(BM_Evaluate, start, kStart, false, 0);
BENCHMARK_CAPTURE(BM_Evaluate, sysprio, kSysprio, true, 1);
BENCHMARK_CAPTURE(BM_Evaluate, requirements, kRequirements, false, 2);

// The records the scheduler evaluates against: a machine as its startd reports it, a step and its job.
struct Records {
    OxMachine machine{"node7"};
    Step step;
    Job job;
    Records() {
        machine.set_architecture("x86_64");
        machine.set_opsys("Linux");
        machine.set_real_memory(8192);
        machine.set_cpus(8);
        machine.set_load_average(0.5);
        machine.set_keyboard_idle(600);
        Vector<string> features;
        features.insert("ib");
        features.insert("ssd");
        features.insert("gpu");
        machine.set_feature_list(features);
        step.name_ = "run";
        step.class_sysprio_ = 10;
        step.user_sysprio_ = 50;
        job.name_ = "nightly";
    }
};

// The same statements over real records: every variable of REQUIREMENTS is the machine's; the mixed one
// looks names up through the machine and the step into the job.
void BM_EvaluateRecords(benchmark::State& state, const char* statement) {
    Records r;
    ExprContextList contexts{&r.machine, &r.step, &r.job};
    EXPR* e = scan(statement);
    for (auto _ : state) {
        int result = 0;
        benchmark::DoNotOptimize(evaluate_bool(e, result, contexts));
        benchmark::DoNotOptimize(result);
    }
    free_expr(e);
}
BENCHMARK_CAPTURE(BM_EvaluateRecords, start, kStart);
BENCHMARK_CAPTURE(BM_EvaluateRecords, requirements, kRequirements);
BENCHMARK_CAPTURE(BM_EvaluateRecords, mixed,
                  "PREFERENCES = (Memory >= 4096) && (StepName == \"run\") && (ClassSysprio * 100 + UserSysprio > 0) "
                  "&& (JobName == \"nightly\")");

// What a requirement check per machine costs: build the statement, scan, evaluate, free.
void BM_ScanAndEvaluateRequirements(benchmark::State& state) {
    Contexts c;
    const char* text = "(Arch == \"x86_64\") && (Memory >= 4096) && (Feature == \"gpu\")";
    for (auto _ : state) {
        string statement = string::format("REQUIREMENTS = (%s)", text);
        EXPR* e = scan(statement.c_str());
        int result = 1;
        benchmark::DoNotOptimize(evaluate_bool(e, result, {&c.machine, &c.step, &c.job}));
        free_expr(e);
    }
}
BENCHMARK(BM_ScanAndEvaluateRequirements);

}  // namespace
