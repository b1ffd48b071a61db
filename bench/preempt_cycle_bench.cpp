// One backfill cycle with preemption on the backfill bench's fixture: machines of 64 cpus, running steps of
// the classes mid and low, and a queue of idle steps of the three classes (top preempts mid and low, mid
// low; ENOUGH suspends, ALL vacates), full depth. The same seeded state is cycled with PREEMPTION_SUPPORT
// NONE and FULL. Arguments: running steps, idle steps, machines, preemption (0 NONE, 1 FULL). Counters:
// started, decisions by exit, median and p99 per decision (us), events moved per decision, time per move
// (us).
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
#include "cm/backfill/Hard.h"
#include "cm/backfill/PreemptionHost.h"
#include "cm/backfill/ResourceAllocation.h"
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
class TimingHost : public PreemptionHost {
  public:
    struct Decision {
        double seconds;
        int exit;
        long moved;
    };
    TimingHost() : inner_(PreemptionHost::the()) {
        if (inner_) PreemptionHost::install(this);
    }
    ~TimingHost() {
        PreemptionHost::remove(this);
        if (inner_) PreemptionHost::install(inner_);
    }
    TimingHost(const TimingHost&) = delete;
    TimingHost& operator=(const TimingHost&) = delete;

    void preemptVictim(cmStep* v, int method) override { inner_->preemptVictim(v, method); }
    void resumeStep(cmStep* s) override { inner_->resumeStep(s); }
    int preemptedStepStartable(cmStep* s) override { return inner_->preemptedStepStartable(s); }
    void emptyPreemptedStep(cmStep* s) override { inner_->emptyPreemptedStep(s); }
    void removeStartingPreemptingStep(cmStep* s, cmStep* by) override {
        inner_->removeStartingPreemptingStep(s, by);
    }
    void preemptedStepStarted(cmStep* s) override { inner_->preemptedStepStarted(s); }
    bool scheduleStepUsingPreemption(cmStep* s) override {
        const auto t0 = std::chrono::steady_clock::now();
        const bool r = inner_->scheduleStepUsingPreemption(s);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const PreemptDecisionTrace& t = lastPreemptDecision();
        decisions.push_back({dt, t.exit, t.moved});
        return r;
    }

    std::vector<Decision> decisions;

  private:
    PreemptionHost* inner_;
};

const char* const kClasses[] = {"top", "mid", "low"};

// The running steps (mid and low, 1-8 tasks on one machine, ending over a day) started by a first cycle,
// then the idle queue of the backfill bench's mix over the three classes.
std::unique_ptr<Cluster> build(int running, int steps, int machines, bool full) {
    auto c = std::make_unique<Cluster>(machines, steps + machines, "pcb",
                                       std::vector<std::string>{"top", "mid", "low"},
                                       std::vector<std::pair<std::string, std::string>>{
                                           {"PREEMPTION_SUPPORT", full ? "FULL" : "NONE"},
                                           // top preempts mid and low, mid low: ENOUGH suspends, ALL vacates.
                                           {"PREEMPT_CLASS[top]", "ENOUGH:mid/su ALL:low/vc"},
                                           {"PREEMPT_CLASS[mid]", "ENOUGH:low/su"}});
    std::mt19937 rng(7);
    for (int i = 0; i < running; ++i)
        c->submit(1, 1 + static_cast<int>(rng() % 8), 600 + static_cast<int>(rng() % 86400),
                  kClasses[1 + i % 2]);
    c->cycle();
    std::uniform_real_distribution<double> logLimit(std::log(600.0), std::log(172800.0));
    for (int i = 0; i < steps; ++i) {
        const int width = rng() % 100 == 0 ? 128 : 1 << (rng() % 6);
        const int tasks = 1 + static_cast<int>(rng() % kCpus);
        c->submit(width, tasks, static_cast<int>(std::exp(logLimit(rng))), kClasses[rng() % 3]);
    }
    return c;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_PreemptCycle(benchmark::State& state) {
    const int running = static_cast<int>(state.range(0));
    const int steps = static_cast<int>(state.range(1));
    const int machines = static_cast<int>(state.range(2));
    const bool full = state.range(3) != 0;
    int started = 0;
    std::vector<TimingHost::Decision> decisions;
    for (auto _ : state) {
        state.PauseTiming();
        auto c = build(running, steps, machines, full);
        const int before = c->count(Step::PENDING);
        auto timing = std::make_unique<TimingHost>();
        state.ResumeTiming();
        c->cycle();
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
    for (const auto& d : decisions) {
        ++byExit[d.exit];
        us.push_back(d.seconds * 1e6);
        moved += d.moved;
        if (d.moved) movingSeconds += d.seconds;
    }
    for (const auto& [exit, n] : byExit) {
        state.counters["exit_" + std::to_string(exit)] = n;
        std::vector<double> mine;
        for (const auto& d : decisions)
            if (d.exit == exit) mine.push_back(d.seconds * 1e6);
        state.counters["median_us_" + std::to_string(exit)] = quantile(mine, 0.5);
    }
    state.counters["median_us"] = quantile(us, 0.5);
    state.counters["p99_us"] = quantile(us, 0.99);
    state.counters["moved_per_decision"] = decisions.empty() ? 0 : double(moved) / double(decisions.size());
    state.counters["us_per_move"] = moved ? movingSeconds * 1e6 / double(moved) : 0;
}
// The case: 5,000 running and 20,000 idle steps on 512 machines, NONE then FULL.
BENCHMARK(BM_PreemptCycle)
    ->Args({5000, 20000, 512, 0})
    ->Args({5000, 20000, 512, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Smaller states, for the curve and a quick comparison.
BENCHMARK(BM_PreemptCycle)
    ->Args({500, 2000, 64, 0})
    ->Args({500, 2000, 64, 1})
    ->Args({5000, 2000, 512, 0})
    ->Args({5000, 2000, 512, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
