// oxq -x and oxq -s end to end over 100,000 queued steps (OX_BENCH_STEPS): a real Oxbar_negotiator, schedd
// and startd; OX_BENCH_SUBMITTERS callers of ox_submit_xtnd submit one-step jobs held by their user, and once
// the central manager has filed them all (bench/OxqCluster.h):
//   - BM_OxqSchedd runs the real `oxq -x` (its listing to /dev/null) against the one schedd that holds them:
//     wall time, its peak resident memory, and how much the schedd's own peak grew while it answered;
//   - BM_OxqDiagnosis runs the real `oxq -s` with 1,000 named steps (OX_BENCH_NAMED): wall time, its peak, and
//     the central manager's peak growth.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "OxqCluster.h"
#include "client/OxQuery.h"
#include "commands/Oxq.h"
#include "job/Job.h"

namespace {

OxqCluster& queued() { return OxqCluster::queued(100000); }

void BM_OxqSchedd(benchmark::State& state) {
    OxqCluster& q = queued();
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    double peak = 0, growth = 0;
    for (auto _ : state)
        if (!q.runOxq(state, *q.schedd, {"-x"}, peak, growth)) return;
    state.counters["jobs"] = q.steps;
    state.counters["oxq_peak_mb"] = peak;
    state.counters["schedd_peak_growth_mb"] = growth;
}
BENCHMARK(BM_OxqSchedd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The schedd's share with the transfer and the decoding of every job, as oxq -x asks (the standard form's
// field codes), without the listing.
void BM_OxqScheddQueryShare(benchmark::State& state) {
    OxqCluster& q = queued();
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    int decoded = 0;
    for (auto _ : state) {
        OxQueryJobs query;
        query.setHandOver(true);
        query.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0);
        oxq::add_standard_specifications(query.specifications(), false);
        int count = 0, status = 0;
        decoded = 0;
        for (Job* job = query.getObjs(OX_SCHEDD, q.host.c_str(), &count, &status); job; job = query.nextObj())
            ++decoded;
        if (decoded < q.steps) {
            state.SkipWithError("the answer was not whole");
            return;
        }
    }
    state.counters["jobs"] = decoded;
}
BENCHMARK(BM_OxqScheddQueryShare)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OxqDiagnosis(benchmark::State& state) {
    OxqCluster& q = queued();
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    const int named = std::getenv("OX_BENCH_NAMED") ? std::atoi(std::getenv("OX_BENCH_NAMED")) : 1000;
    std::vector<std::string> words{"-s"};
    for (int i = 1; i <= named && i <= q.steps; ++i) words.push_back(q.host + "." + std::to_string(i) + ".0");
    double peak = 0, growth = 0;
    const std::string out = q.cluster.file("diagnosis.out");
    for (auto _ : state)
        if (!q.runOxq(state, *q.cm, words, peak, growth, out)) return;
    // Every named step was diagnosed.
    if (DaemonProcess::count_in(DaemonProcess::read_file(out), "===== EVALUATIONS FOR JOB STEP ") != named)
        state.SkipWithError("not every named step was diagnosed");
    state.counters["steps"] = named;
    state.counters["oxq_peak_mb"] = peak;
    state.counters["cm_peak_growth_mb"] = growth;
}
BENCHMARK(BM_OxqDiagnosis)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
