// The Torusline partition search on a 4x4x8 machine of 512 c-nodes per BP (16 node cards of 2 I/O nodes
// each) read from the simulated bridge in process: a 4-BP TORUS request with half the machine busy, a
// small (one node card) request on a machine whose BPs all carry small partitions, the model's first load
// and its per-cycle refresh, and one backfill cycle of the central manager with 2,000 idle Torusline steps,
// with the hold of "tl_machine.lock" that each of their searches takes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BackfillCluster.h"
#include "cm/records/Solution.h"
#include "cm/torusline/BridgeManager.h"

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

// The central manager with Torusline on the 4x4x8 machine: front-end machines that serve the class, the
// BPs of z below 4 running whole-BP partitions of outside jobs (in the model file, as the refresh reads
// the control system every cycle), and idle Torusline steps of 32 c-nodes to 8 BPs (seeded), half of those
// of a BP or more TORUS (a smaller partition is never one).
struct TlCluster {
    explicit TlCluster(int steps) {
        char tmpl[] = "/tmp/ox_tlcycle.XXXXXX";
        dir = ::mkdtemp(tmpl);
        const std::string lib = dir + "/libtlbridge_sim.so", model = dir + "/model";
        std::filesystem::copy_file(OX_TLSIM_LIBRARY, lib);
        ::chmod(lib.c_str(), 0755);
        {
            std::ofstream out(model);
            out << "machine name=tl1 size=4x4x8 bp=8x8x8 io=2\n";
            for (int x = 0; x < 4; ++x)
                for (int y = 0; y < 4; ++y)
                    for (int z = 0; z < 4; ++z) {
                        const std::string at = std::to_string(x) + std::to_string(y) + std::to_string(z);
                        out << "partition BUSY" << at << " bps=R" << at << " state=ready\n";
                        out << "job J" << at << " partition=BUSY" << at << " state=3\n";
                    }
        }
        cluster = std::make_unique<Cluster>(
            8, 10, "tlb", std::vector<std::string>{"batch"},
            std::vector<std::pair<std::string, std::string>>{
                {"TORUSLINE", "true"}, {"TL_BRIDGE_LIBRARY", lib}, {"TL_BRIDGE_MODEL", model}});
        cm& d = cluster->daemon();
        tl = d.tlMachine();
        ok = tl && d.tlBridgeManager();
        if (!ok) return;
        tl->lock().p();
        ok = d.tlBridgeManager()->loadResources(tl, 1) == TlManager::kSuccess;
        tl->lock().v();
        std::mt19937 rng(11);
        const int sizes[] = {32, 64, 128, 256, 512, 1024, 2048, 4096};
        for (int i = 0; i < steps; ++i) {
            const int size = sizes[rng() % 8];
            const bool torus = rng() % 2 == 0 && size >= 512;
            cluster->submit(1, 1, 600 + static_cast<int>(rng() % 86400), "batch", nullptr, [&](cmStep* s) {
                s->job_type_ = Step::kJobTorusline;
                // The start road adds the owner to the partition it boots: a job without one goes back idle.
                s->job()->credential()->owner_ = s->userRec()->name();
                s->stepVars()->tl_size_ = size;
                s->stepVars()->tl_connection_ = torus ? TL_TORUS : TL_MESH;
            });
        }
    }
    ~TlCluster() {
        cluster.reset();
        std::filesystem::remove_all(dir);
    }
    std::unique_ptr<Cluster> cluster;
    cmTlMachine* tl = nullptr;
    std::string dir;
    bool ok = false;
};

void BM_BackfillCycleTorusline(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    int started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto c = std::make_unique<TlCluster>(steps);
        if (!c->ok) return state.SkipWithError("the simulated bridge did not load");
        const int before = c->cluster->count(Step::PENDING);
        state.ResumeTiming();
        c->cluster->cycle();
        state.PauseTiming();
        started = c->cluster->count(Step::PENDING) - before;
        c.reset();
        state.ResumeTiming();
    }
    state.counters["started"] = started;
}
BENCHMARK(BM_BackfillCycleTorusline)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first load of the scheduling model from the bridge, with the wiring tables it sets up.
void BM_FirstLoadWithWiringTables(benchmark::State& state) {
    Machine& m = machine();
    if (!m.ok) return state.SkipWithError("the simulated bridge did not load");
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<cmTlMachine>();
        state.ResumeTiming();
        if (m.bridge.loadResources(model.get(), 1) != TlManager::kSuccess)
            return state.SkipWithError("the model did not load");
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstLoadWithWiringTables)->Unit(benchmark::kMillisecond);

// The per-cycle refresh of the central manager's model (machine, drain file, partitions, jobs, books),
// with 2,000 idle Torusline steps queued; under "Update Queues", as the cycle runs it.
void BM_PerCycleRefresh(benchmark::State& state) {
    TlCluster c(static_cast<int>(state.range(0)));
    if (!c.ok) return state.SkipWithError("the simulated bridge did not load");
    auto* hard = dynamic_cast<Hard*>(c.cluster->daemon().scheduler());
    for (auto _ : state) {
        c.cluster->daemon().lockQueues("bench");
        hard->initializeToruslineResources(nullptr);
        c.cluster->daemon().unlockQueues("bench");
    }
}
BENCHMARK(BM_PerCycleRefresh)->Arg(2000)->Unit(benchmark::kMillisecond);

// The hold of "tl_machine.lock" per search: the search takes it (with the manager's) for its whole run, so
// the hold is the run of Hard::schedule_torusline for each of the idle steps, on the cycle's machine.
void BM_TlMachineHoldPerSearch(benchmark::State& state) {
    TlCluster c(static_cast<int>(state.range(0)));
    if (!c.ok) return state.SkipWithError("the simulated bridge did not load");
    auto* hard = dynamic_cast<Hard*>(c.cluster->daemon().scheduler());
    c.tl->lock().p();
    c.tl->initializeVirtualResourcesFromVirtualSpace(0);
    c.tl->lock().v();
    std::vector<double> us;
    for (auto _ : state) {
        us.clear();
        for (cmStep* s : c.cluster->steps()) {
            auto* acc = new Accumulator(1);
            acc->get_ref("bench");
            s->lock().p();
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(hard->schedule_torusline(s, acc, 0));
            const auto t1 = std::chrono::steady_clock::now();
            s->lock().v();
            acc->rel_ref("bench");
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    state.counters["hold_mean_us"] = us.empty() ? 0 : sum / us.size();
    state.counters["hold_p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
    state.counters["hold_max_us"] = us.empty() ? 0 : us.back();
}
BENCHMARK(BM_TlMachineHoldPerSearch)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
