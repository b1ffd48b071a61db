// Steps: what an empty step costs to build (bytes and allocations), and sweeps reading fields of many steps.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "job/FieldTable.h"
#include "job/Step.h"

namespace {

// Counts what operator new hands out while counting is on (on any thread: nothing else runs then).
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_bytes{0};
std::atomic<size_t> g_allocations{0};

void* counted_alloc(size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_bytes.fetch_add(n, std::memory_order_relaxed);
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr int kSweepSteps = 20000;

// Builds and drops one step per iteration; the counters are the bytes and allocations of building it
// (`new Step`, and with vars its step variables, as a step that a peer filled in carries).
void new_step(benchmark::State& state, bool vars) {
    delete new Step();  // the field tables and the thread's lock record are made once, outside the count
    size_t bytes = 0;
    size_t allocations = 0;
    for (auto _ : state) {
        g_bytes = 0;
        g_allocations = 0;
        g_counting = true;
        Step* s = new Step();
        if (vars) benchmark::DoNotOptimize(s->stepVars());
        g_counting = false;
        bytes = g_bytes;
        allocations = g_allocations;
        benchmark::DoNotOptimize(s);
        delete s;
    }
    state.counters["bytes"] = double(bytes);
    state.counters["allocs"] = double(allocations);
    state.counters["sizeof_Step"] = double(sizeof(Step));
}

void BM_NewStep(benchmark::State& state) { new_step(state, false); }
BENCHMARK(BM_NewStep);

void BM_NewStepWithVars(benchmark::State& state) { new_step(state, true); }
BENCHMARK(BM_NewStepWithVars);

// Reads an int field as the table-driven forms do: straight from the member, or through the accessor.
int read_int(const FieldDesc& f, Context& c) {
    int v = 0;
    if (f.member) {
        v = *static_cast<int*>(f.member(c));
    } else {
        f.get(c, &v);
    }
    return v;
}

// One iteration reads two int fields of each of 20,000 steps.
void sweep(benchmark::State& state, OX_Specification first, OX_Specification second) {
    std::vector<Step*> steps;
    steps.reserve(kSweepSteps);
    for (int i = 0; i < kSweepSteps; ++i) {
        Step* s = new Step();
        s->get_ref("bench");
        s->queuePosition(i);
        s->classQueuePosition(i % 7);
        s->sysprio_ = i;
        steps.push_back(s);
    }
    const FieldDesc& a = *Step::field_table().find(first);
    const FieldDesc& b = *Step::field_table().find(second);
    for (auto _ : state) {
        long sum = 0;
        for (Step* s : steps) sum += read_int(a, *s) + read_int(b, *s);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSweepSteps);
    for (Step* s : steps) s->rel_ref("bench");
}

void BM_SweepQueuePositions(benchmark::State& state) {
    sweep(state, kSpecStepQueuePositionFirst, kSpecStepQueuePositionSecond);
}
BENCHMARK(BM_SweepQueuePositions)->Unit(benchmark::kMicrosecond);

void BM_SweepPlainFields(benchmark::State& state) { sweep(state, kSpecStepState, kSpecStepSysprio); }
BENCHMARK(BM_SweepPlainFields)->Unit(benchmark::kMicrosecond);

}  // namespace
