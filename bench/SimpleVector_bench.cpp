// Appending to a SimpleVector: element by element (doubling growth) and a whole array at once.
#include <benchmark/benchmark.h>

#include "util/SimpleVector.h"
#include "util/String.h"

namespace {

void BM_AppendInts(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Built anew in each iteration, so growth from the start and the destructor are both
        // inside the timed loop.
        SimpleVector<int> v(0, 1);
        for (int i = 0; i < n; ++i) v.insert(i);
        benchmark::DoNotOptimize(v.begin());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
// Range multiplies by 8 by default and adds the upper bound: 64, 512, 4096, 32768, 65536.
BENCHMARK(BM_AppendInts)->Range(64, 1 << 16);

void BM_AppendStrings(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const string text("a machine name long enough for the heap.example");
    for (auto _ : state) {
        SimpleVector<string> v(0, 1);
        for (int i = 0; i < n; ++i) v.insert(text);
        benchmark::DoNotOptimize(v.begin());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AppendStrings)->Range(64, 1 << 14);

void BM_AppendArray(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // Filled before the timed loop, so its element-by-element growth stays out of the figures.
    SimpleVector<int> tail(0, 1);
    for (int i = 0; i < n; ++i) tail.insert(i);
    for (auto _ : state) {
        SimpleVector<int> v(1, 1);
        // The vector already holds an element when the array arrives; this insert is timed but not
        // counted among the n items.
        v.insert(0);
        v.insert(tail);
        benchmark::DoNotOptimize(v.begin());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AppendArray)->Range(64, 1 << 16);

}  // namespace
