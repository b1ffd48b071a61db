// The Torusline partition search on a 4x4x8 machine of 512 c-nodes per BP (16 node cards of 2 I/O nodes
// each) read from the simulated bridge in process: a 4-BP TORUS request with half the machine busy, and a
// small (one node card) request on a machine whose BPs all carry small partitions.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cm/torusline/PartitionManager.h"
#include "cm/torusline/TlSearch.h"
#include "cm/torusline/cmTlMachine.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "torusline/TlManager.h"
#include "util/VirtualSpaces.h"

namespace {

class BenchStep : public TlSearchStep {
  public:
    const TlRequest& request() const override { return rq; }
    bool hasClass() const override { return true; }
    bool canUseBP(const string&) const override { return true; }
    bool namesReservation() const override { return false; }
    int requestedPartitionType() const override { return TL_HPC; }
    const cmTlPartition* ownPartition() const override { return nullptr; }
    bool tlRequirementsSatisfied(const cmTlBP*) const override { return true; }
    void addReason(const string&) const override {}
    TlRequest rq;
};

// The machine loaded once for every benchmark of the process.
struct Machine {
    Machine() {
        char tmpl[] = "/tmp/ox_tlbench.XXXXXX";
        dir = ::mkdtemp(tmpl);
        const std::string lib = dir + "/libtlbridge_sim.so", model = dir + "/model";
        std::filesystem::copy_file(OX_TLSIM_LIBRARY, lib);
        ::chmod(lib.c_str(), 0755);
        std::ofstream(model) << "machine name=tl1 size=4x4x8 bp=8x8x8 io=2\n";
        virtual_spaces()->resetToNow(clock.now());
        ok = bridge.initializeTl(string(lib.c_str()), string(model.c_str()), &loadModel, "tl1") ==
                 TlManager::kSuccess &&
             bridge.loadResources(&model_, 1) == TlManager::kSuccess;
    }
    ~Machine() { std::filesystem::remove_all(dir); }

    FakeClock clock;
    TlManager bridge;
    TlMachine loadModel;
    cmTlMachine model_;
    cmTlPartitionManager parts{&model_};
    std::string dir;
    bool ok = false;
};

Machine& machine() {
    static Machine m;
    return m;
}

void BM_TorusFourBPsHalfBusy(benchmark::State& state) {
    Machine& m = machine();
    if (!m.ok) return state.SkipWithError("the simulated bridge did not load");
    // The BPs of z below 4 run whole-BP partitions.
    m.model_.forEachBP([](cmTlBP* b) {
        tlZero(b->exclusive);
        if (b->position(TL_DIM_Z) < 4) b->exclusive.increaseVirtual(1);
    });
    BenchStep step;
    step.rq.step_id = "bench.1.0";
    step.rq.size = 4 * 512;
    step.rq.connection = TL_TORUS;
    TlSearch search(m.model_, &m.parts, TlSearchSettings{});
    for (auto _ : state) {
        TlOwnSolution acc;
        const int r = search.schedule_torusline(step, acc, 0);
        if (r != 0) return state.SkipWithError("no partition found");
        benchmark::DoNotOptimize(acc.tlPartition());
    }
}
BENCHMARK(BM_TorusFourBPsHalfBusy)->Unit(benchmark::kMicrosecond);

void BM_SmallOneNodeCard(benchmark::State& state) {
    Machine& m = machine();
    if (!m.ok) return state.SkipWithError("the simulated bridge did not load");
    // Half the machine busy with whole BPs, the rest carrying one small partition each in Q1.
    m.model_.forEachBP([](cmTlBP* b) {
        tlZero(b->exclusive);
        tlZero(b->steps_running);
        if (b->position(TL_DIM_Z) < 4) {
            b->exclusive.increaseVirtual(1);
        } else {
            b->steps_running.increaseVirtual(1);
            b->quarters[0].steps_running.increaseVirtual(1);
        }
    });
    BenchStep step;
    step.rq.step_id = "bench.2.0";
    step.rq.size = 32;
    TlSearch search(m.model_, &m.parts, TlSearchSettings{});
    for (auto _ : state) {
        TlOwnSolution acc;
        const int r = search.schedule_torusline(step, acc, 0);
        if (r != 0) return state.SkipWithError("no partition found");
        benchmark::DoNotOptimize(acc.tlPartition());
    }
}
BENCHMARK(BM_SmallOneNodeCard)->Unit(benchmark::kMicrosecond);

}  // namespace
