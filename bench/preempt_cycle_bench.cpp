// One backfill cycle with preemption on the backfill bench's fixture: machines of 64 cpus, running steps of
// the classes mid and low, and a queue of idle steps of the three classes (top preempts mid and low, mid
// low; ENOUGH suspends, ALL vacates), full depth. The same seeded state is cycled without any preemption
// keyword (the plain backfill cycle), with PREEMPTION_SUPPORT NONE and with FULL. Arguments: running steps,
// idle steps, machines, preemption (-1 plain, 0 NONE, 1 FULL). Counters: started, decisions by exit, median
// and p99 per decision (us) overall and by exit, events moved per decision, time per move (us), and where
// the cycle's time goes: in decisions (decisions_ms) and the rest (placement, top dogs: rest_ms).
// BM_PreemptEventMove: one event move of a running one-machine step, alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BackfillCluster.h"
#include "CmBench.h"
#include "cm/CmTestConfig.h"
#include "cm/Scheduler.h"
#include "cm/WrappedPreemptionHost.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/cm.h"
#include "cm/preempt/PreemptDecisionTrace.h"
#include "cm/records/ClassRec.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/MachineQueue.h"
#include "machine/OxRunpolicy.h"
#include "net/TransAction.h"
#include "thread/Clock.h"

namespace {

// The decisions, timed one by one around the daemon's preemption host while it is installed.
class TimingHost : public WrappedPreemptionHost {
  public:
    struct Decision {
        double seconds;
        int exit;
        long moved;
    };
    bool scheduleStepUsingPreemption(cmStep* s) override {
        const auto t0 = std::chrono::steady_clock::now();
        const bool r = inner_->scheduleStepUsingPreemption(s);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const PreemptDecisionTrace& t = lastPreemptDecision();
        decisions.push_back({dt, t.exit, t.moved});
        return r;
    }

    std::vector<Decision> decisions;
};

const char* const kClasses[] = {"top", "mid", "low"};

// The running steps (mid and low, 1-8 tasks on one machine, ending over a day) started by a first cycle,
// then the idle queue of the backfill bench's mix over the three classes.
// preemption: -1 no preemption keyword, 0 NONE, 1 FULL. runningClass/idleClass, when given, replace the mix.
std::unique_ptr<Cluster> build(int running, int steps, int machines, int preemption,
                               const char* runningClass = nullptr, const char* idleClass = nullptr) {
    std::vector<std::pair<std::string, std::string>> settings;
    if (preemption >= 0)
        settings = {{"PREEMPTION_SUPPORT", preemption ? "FULL" : "NONE"},
                    // top preempts mid and low, mid low: ENOUGH suspends, ALL vacates.
                    {"PREEMPT_CLASS[top]", "ENOUGH:mid/su ALL:low/vc"},
                    {"PREEMPT_CLASS[mid]", "ENOUGH:low/su"}};
    auto c = std::make_unique<Cluster>(machines, steps + machines, "pcb",
                                       std::vector<std::string>{"top", "mid", "low"}, settings);
    std::mt19937 rng(7);
    for (int i = 0; i < running; ++i)
        c->submit(1, 1 + static_cast<int>(rng() % 8), 600 + static_cast<int>(rng() % 86400),
                  runningClass ? runningClass : kClasses[1 + i % 2]);
    c->cycle();
    std::uniform_real_distribution<double> logLimit(std::log(600.0), std::log(172800.0));
    for (int i = 0; i < steps; ++i) {
        const int width = rng() % 100 == 0 ? 128 : 1 << (rng() % 6);
        const int tasks = 1 + static_cast<int>(rng() % kCpus);
        const char* cls = kClasses[rng() % 3];
        c->submit(width, tasks, static_cast<int>(std::exp(logLimit(rng))), idleClass ? idleClass : cls);
    }
    return c;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The cycle of a built state, with the decisions' counters.
void runCycles(benchmark::State& state, int running, int steps, int machines, int preemption,
               const char* runningClass, const char* idleClass) {
    int started = 0;
    std::vector<TimingHost::Decision> decisions;
    double cycleSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto c = build(running, steps, machines, preemption, runningClass, idleClass);
        const int before = c->count(Step::PENDING);
        auto timing = std::make_unique<TimingHost>();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        c->cycle();
        cycleSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        started = c->count(Step::PENDING) - before;
        decisions = std::move(timing->decisions);
        timing.reset();
        c.reset();
        state.ResumeTiming();
    }
    state.counters["started"] = started;
    state.counters["decisions"] = static_cast<double>(decisions.size());
    std::map<int, int> byExit;
    std::vector<double> us;
    long moved = 0;
    double movingSeconds = 0;
    double decisionSeconds = 0;
    for (const auto& d : decisions) {
        ++byExit[d.exit];
        us.push_back(d.seconds * 1e6);
        moved += d.moved;
        if (d.moved) movingSeconds += d.seconds;
        decisionSeconds += d.seconds;
    }
    state.counters["decisions_ms"] = decisionSeconds * 1e3;
    state.counters["rest_ms"] = (cycleSeconds - decisionSeconds) * 1e3;
    for (const auto& [exit, n] : byExit) {
        state.counters["exit_" + std::to_string(exit)] = n;
        std::vector<double> mine;
        for (const auto& d : decisions)
            if (d.exit == exit) mine.push_back(d.seconds * 1e6);
        state.counters["median_us_" + std::to_string(exit)] = quantile(mine, 0.5);
        state.counters["p99_us_" + std::to_string(exit)] = quantile(mine, 0.99);
    }
    state.counters["median_us"] = quantile(us, 0.5);
    state.counters["p99_us"] = quantile(us, 0.99);
    state.counters["moved_per_decision"] = decisions.empty() ? 0 : double(moved) / double(decisions.size());
    state.counters["us_per_move"] = moved ? movingSeconds * 1e6 / double(moved) : 0;
}

void BM_PreemptCycle(benchmark::State& state) {
    runCycles(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
              static_cast<int>(state.range(2)), static_cast<int>(state.range(3)), nullptr, nullptr);
}
// The case: 5,000 running and 20,000 idle steps on 512 machines, plain, NONE and FULL.
BENCHMARK(BM_PreemptCycle)
    ->Args({5000, 20000, 512, -1})
    ->Args({5000, 20000, 512, 0})
    ->Args({5000, 20000, 512, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Smaller states, for the curve and a quick comparison.
BENCHMARK(BM_PreemptCycle)
    ->Args({250, 1000, 32, -1})
    ->Args({250, 1000, 32, 0})
    ->Args({250, 1000, 32, 1})
    ->Args({500, 2000, 64, -1})
    ->Args({500, 2000, 64, 0})
    ->Args({500, 2000, 64, 1})
    ->Args({1000, 4000, 128, -1})
    ->Args({1000, 4000, 128, 0})
    ->Args({1000, 4000, 128, 1})
    ->Args({5000, 2000, 512, 0})
    ->Args({5000, 2000, 512, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Decisions whose rules name no class with a candidate: the machines run top steps only and the queue
// holds mid steps (mid preempts low alone), so every decision ends with nothing to preempt. Arguments:
// running steps, idle steps, machines.
void BM_PreemptNoCandidate(benchmark::State& state) {
    runCycles(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
              static_cast<int>(state.range(2)), 1, "top", "mid");
}
BENCHMARK(BM_PreemptNoCandidate)
    ->Args({250, 1000, 32})
    ->Args({500, 2000, 64})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One move of a running one-machine step's event: its demand given back to the virtual books over the
// range from V0 to its end, then taken out again (two moves an iteration). Argument: running steps on the
// cluster (one per machine), so the books hold as many other demands.
void BM_PreemptEventMove(benchmark::State& state) {
    const int running = static_cast<int>(state.range(0));
    auto c = build(running, 0, running, 1);
    ConfigReadLock config;
    c->daemon().lockQueues("bench");
    cmStep* s = nullptr;
    for (cmStep* x : c->steps())
        if (x->state() == Step::PENDING && x->machines().count() == 1) s = x;
    if (!s) {
        c->daemon().unlockQueues("bench");
        state.SkipWithError("no running one-machine step");
        return;
    }
    const int64_t now = Clock::get().now();
    ResourceUpdatingCMStepContainer event(s, now, s->expectedEndTime() + 5, PREEMPT_SUSPEND);
    for (auto _ : state) {
        event.increaseVirtualResources();
        event.decreaseVirtualResources();
    }
    c->daemon().unlockQueues("bench");
    state.SetItemsProcessed(2 * state.iterations());
    state.counters["s_per_move"] =
        benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PreemptEventMove)->Arg(64)->Arg(512);

}  // namespace
