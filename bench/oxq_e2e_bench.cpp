// oxq end to end over 100,000 queued steps (OX_BENCH_STEPS): a real Oxbar_negotiator, schedd and startd;
// OX_BENCH_SUBMITTERS callers of ox_submit_xtnd submit one-step jobs held by their user (so that they stay
// queued), and once the central manager has filed them all (bench/OxqCluster.h):
//   - BM_OxqEndToEnd runs the real oxq program (its listing to /dev/null): wall time, its peak resident
//     memory, and how much the central manager's own peak grew while it answered;
//   - BM_OxqQueryShare times OxQueryJobs::getObjs in this process: the central manager's share, the
//     transfer and the decoding, without the formatting (bench/oxq_bench.cpp times the client's share).
#include <benchmark/benchmark.h>

#include "OxqCluster.h"
#include "client/OxQuery.h"
#include "job/Job.h"

namespace {

OxqCluster& queued() { return OxqCluster::queued(100000); }

void BM_OxqEndToEnd(benchmark::State& state) {
    OxqCluster& q = queued();
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    double oxq_peak = 0, cm_growth = 0;
    for (auto _ : state)
        if (!q.runOxq(state, *q.cm, {}, oxq_peak, cm_growth)) return;
    state.counters["steps"] = q.steps;
    state.counters["oxq_peak_mb"] = oxq_peak;
    state.counters["cm_peak_growth_mb"] = cm_growth;
}
BENCHMARK(BM_OxqEndToEnd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_OxqQueryShare(benchmark::State& state) {
    OxqCluster& q = queued();
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    int count = 0;
    for (auto _ : state) {
        OxQueryJobs query;
        query.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0);
        int status = 0;
        Job* first = query.getObjs(OX_CM, nullptr, &count, &status);
        if (!first || count < q.steps) {
            state.SkipWithError("the answer was not whole");
            return;
        }
        query.freeObjs();
    }
    state.counters["jobs"] = count;
}
BENCHMARK(BM_OxqQueryShare)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
