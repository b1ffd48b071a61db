// One backfill cycle on the fake clock: machines of 64 cpus, half of them busy until times spread over a
// day, and a queue of idle steps of mixed sizes and limits (seeded). Arguments: idle steps, machines,
// MAX_TOP_DOGS (0: as many as there are idle steps).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BackfillCluster.h"
#include "BenchMemory.h"
#include "CmBench.h"
#include "cm/CmTestConfig.h"
#include "cm/Scheduler.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/cm.h"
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

void BM_BackfillCycle(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const int topDogs = state.range(2) == 0 ? steps + machines : static_cast<int>(state.range(2));
    int started = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto c = build_backfill_cluster(steps, machines, topDogs);
        const int before = c->count(Step::PENDING);
        // The cycle's own peak: what the build freed is given back and the high-water mark reset.
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long rss = status_kb("VmRSS:");
        state.ResumeTiming();
        c->cycle();
        state.PauseTiming();
        peak = static_cast<double>(status_kb("VmHWM:") - rss) / 1024.0;
        started = c->count(Step::PENDING) - before;
        c.reset();
        state.ResumeTiming();
    }
    state.counters["started"] = started;
    state.counters["cycle_peak_mb"] = peak;
}
// Full depth, and MAX_TOP_DOGS 1, 10, 100, at 20k steps on 512 machines.
BENCHMARK(BM_BackfillCycle)
    ->Args({20000, 512, 0})
    ->Args({20000, 512, 1})
    ->Args({20000, 512, 10})
    ->Args({20000, 512, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// The curve over steps and machines, at full depth.
BENCHMARK(BM_BackfillCycle)
    ->Args({1000, 512, 0})
    ->Args({5000, 512, 0})
    ->Args({50000, 512, 0})
    ->Args({20000, 64, 0})
    ->Args({20000, 4096, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Smaller queues, for the curve where the large ones take minutes (200 x 64 at full depth is quick enough
// to compare two builds under an instruction counter).
BENCHMARK(BM_BackfillCycle)
    ->Args({200, 64, 0})
    ->Args({500, 64, 0})
    ->Args({20000, 64, 1})
    ->Args({20000, 4096, 1})
    ->Args({1000, 512, 1})
    ->Args({1000, 512, 10})
    ->Args({1000, 512, 100})
    ->Args({1000, 64, 0})
    ->Args({5000, 512, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// The whole curve, over queue lengths, cluster sizes and depths; its largest cases take long, so it is run
// case by case (--benchmark_filter='BM_BackfillCurve/20000/512/1/').
BENCHMARK(BM_BackfillCycle)
    ->Name("BM_BackfillCurve")
    ->ArgsProduct({{1000, 5000, 20000, 50000}, {64, 512, 4096}, {1, 50, 500, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
