// oxq -l end to end over 10,000 queued steps (OX_BENCH_STEPS): a real Oxbar_negotiator, schedd and startd;
// OX_BENCH_SUBMITTERS callers of ox_submit_xtnd submit one-step jobs held by their user (so that they stay
// queued), and once the central manager has filed them all (bench/OxqCluster.h) BM_OxqLongEndToEnd runs the
// real oxq -l (its listing to /dev/null): wall time, its peak resident memory, and how much the central
// manager's own peak grew while it answered.
#include <benchmark/benchmark.h>

#include "OxqCluster.h"

namespace {

void BM_OxqLongEndToEnd(benchmark::State& state) {
    OxqCluster& q = OxqCluster::queued(10000);
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    double oxq_peak = 0, cm_growth = 0;
    for (auto _ : state)
        if (!q.runOxq(state, *q.cm, {"-l"}, oxq_peak, cm_growth, "/dev/null", "oxq -l failed")) return;
    state.counters["steps"] = q.steps;
    state.counters["oxq_peak_mb"] = oxq_peak;
    state.counters["cm_peak_growth_mb"] = cm_growth;
}
BENCHMARK(BM_OxqLongEndToEnd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
