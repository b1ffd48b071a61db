// Hashtable with string keys: lookups of present and absent keys, inserts through every rehash.
#include <benchmark/benchmark.h>

#include <vector>

#include "util/Hashtable.h"
#include "util/String.h"

namespace {

// Machine-like names: long enough to leave the inner buffer for bigger tables.
std::vector<string> make_keys(int n, const char* prefix) {
    std::vector<string> keys;
    keys.reserve(static_cast<size_t>(n));
    // The zero-padded index gives the keys of one prefix equal length up to 99999: prefix "node"
    // and i = 7 make "node00007.cluster.example.com".
    for (int i = 0; i < n; ++i) keys.push_back(string::format("%s%05d.cluster.example.com", prefix, i));
    return keys;
}

void BM_HashtableInsert(benchmark::State& state) {
    auto keys = make_keys(static_cast<int>(state.range(0)), "node");
    for (auto _ : state) {
        // Built inside the timed loop so that each pass grows an empty table again; its
        // construction and destruction are timed too.
        Hashtable<string, int> table(19, 0.75f);
        for (size_t i = 0; i < keys.size(); ++i) table.insert(keys[i], static_cast<int>(i));
        benchmark::DoNotOptimize(table.count());
    }
    // Counts single inserts, not tables: 10 passes over 64 keys report 640 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Runs with 64, 512, 4096 and 32768 keys.
BENCHMARK(BM_HashtableInsert)->RangeMultiplier(8)->Range(64, 32768);

// Looks up, round robin, keys named with sought_prefix in a table of "node" keys.
void run_finds(benchmark::State& state, const char* sought_prefix) {
    auto keys = make_keys(static_cast<int>(state.range(0)), "node");
    // Separate string objects, so even a hit is looked up with a key built apart from the stored
    // one.
    auto sought = make_keys(static_cast<int>(state.range(0)), sought_prefix);
    Hashtable<string, int> table(19, 0.75f);
    for (size_t i = 0; i < keys.size(); ++i) table.insert(keys[i], static_cast<int>(i));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(sought[i]));
        // Wraps by comparison, which keeps a division out of the timed loop; the smallest range is
        // 64, so sought[0] exists.
        if (++i == sought.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HashtableFindHit(benchmark::State& state) { run_finds(state, "node"); }
BENCHMARK(BM_HashtableFindHit)->RangeMultiplier(8)->Range(64, 32768);

// "gone" is as long as "node", so hits and misses look up keys of equal length.
void BM_HashtableFindMiss(benchmark::State& state) { run_finds(state, "gone"); }
BENCHMARK(BM_HashtableFindMiss)->RangeMultiplier(8)->Range(64, 32768);

void BM_HashtableReplace(benchmark::State& state) {
    auto keys = make_keys(static_cast<int>(state.range(0)), "node");
    Hashtable<string, int> table(19, 0.75f);
    // Filled before timing starts, so the timed inserts meet only keys already present.
    for (size_t i = 0; i < keys.size(); ++i) table.insert(keys[i], 0);
    size_t i = 0;
    int v = 0;
    for (auto _ : state) {
        table.insert(keys[i], ++v);
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashtableReplace)->Arg(4096);

}  // namespace
