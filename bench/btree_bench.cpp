// BTreeManager: insertion, removal and lookup cost at several index sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "thread/BTreeManager.h"
#include "util/RefCounted.h"

namespace {

class Item : public RefCounted {
public:
    explicit Item(int k) : key(k) {}
    int key;
};

int key_compare(const void* key, const void* element) {
    return *static_cast<const int*>(key) - static_cast<const Item*>(element)->key;
}

using Tree = BTreeManager<Item, int>;

std::vector<int> shuffled_keys(int n, unsigned seed) {
    std::vector<int> keys(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) keys[static_cast<size_t>(i)] = 2 * i;
    std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
    return keys;
}

// An index of n elements with even keys; the caller keeps a reference on each so removal never frees.
struct Filled {
    explicit Filled(int n) : tree(key_compare, "bench", kRankLeaf), keys(shuffled_keys(n, 1)) {
        for (int k : keys) {
            items.push_back(std::make_unique<Item>(k));
            items.back()->get_ref("bench");
            tree.enqueue(items.back().get(), &k);
        }
    }
    ~Filled() {
        for (int k : keys) tree.dequeue(&k);
        for (auto& e : items) e.release()->rel_ref("bench");
    }
    Tree tree;
    std::vector<int> keys;
    std::vector<std::unique_ptr<Item>> items;
};

// Builds an index of n elements in random key order.
void BM_EnqueueAll(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<int> keys = shuffled_keys(n, 2);
    std::vector<std::unique_ptr<Item>> items;
    for (int k : keys) {
        items.push_back(std::make_unique<Item>(k));
        items.back()->get_ref("bench");
    }
    for (auto _ : state) {
        Tree tree(key_compare, "bench", kRankLeaf);
        for (size_t i = 0; i < keys.size(); ++i) tree.enqueue(items[i].get(), &keys[i]);
        state.PauseTiming();
        for (int& k : keys) tree.dequeue(&k);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    for (auto& e : items) e.release()->rel_ref("bench");
}

// One insertion and one removal of an absent key in an index of n elements.
void BM_EnqueueDequeue(benchmark::State& state) {
    Filled f(static_cast<int>(state.range(0)));
    Item extra(0);
    extra.get_ref("bench");
    std::vector<int> odd = shuffled_keys(4096, 3);
    size_t i = 0;
    for (auto _ : state) {
        int k = odd[i++ % odd.size()] + 1;
        extra.key = k;
        benchmark::DoNotOptimize(f.tree.enqueue(&extra, &k));
        benchmark::DoNotOptimize(f.tree.dequeue(&k));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

// A reader's lookup (find_r) of a present key, reference taken and dropped.
void BM_FindR(benchmark::State& state) {
    Filled f(static_cast<int>(state.range(0)));
    std::vector<int> probes = shuffled_keys(static_cast<int>(state.range(0)), 4);
    size_t i = 0;
    for (auto _ : state) {
        Item* e = f.tree.find_r(&probes[i++ % probes.size()]);
        benchmark::DoNotOptimize(e);
        e->rel_ref(nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}

// Lookups of present keys from several threads at once on one index of 2^14 elements, through find (the
// lookup every holder of the index uses), reference taken and dropped.
void BM_FindShared(benchmark::State& state) {
    static Filled f(1 << 14);
    std::vector<int> probes = shuffled_keys(1 << 14, 5 + static_cast<unsigned>(state.thread_index()));
    size_t i = 0;
    for (auto _ : state) {
        Item* e = f.tree.find(&probes[i++ % probes.size()]);
        benchmark::DoNotOptimize(e);
        e->rel_ref(nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}

// A full in-order walk with first and next.
void BM_Walk(benchmark::State& state) {
    Filled f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        long sum = 0;
        for (Item* e = f.tree.first(); e; e = f.tree.next()) sum += e->key;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_EnqueueAll)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_EnqueueDequeue)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_FindR)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_FindShared)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Walk)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);
