// Machine lists: reading 2,048 machines into a list that holds them (update, mode 1) against reading them
// into an emptied list (replace, mode 0), in the plain and the attributed list, both stream forms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "job/AttributedList.h"
#include "job/ContextList.h"
#include "job/Status.h"
#include "machine/OxMachine.h"
#include "stream/OxStream.h"

namespace {

constexpr int kMachines = 2048;

string machine_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "node%04d.cluster.test", i);
    return string(name);
}

// Detached machines (none of the registry), so every mode reads into the records themselves.
template <class List>
void fill(List& list) {
    for (int i = 0; i < kMachines; ++i) {
        auto* m = new OxMachine(machine_name(i).c_str());
        m->set_cpus(8 + i % 4);
        m->set_architecture("x86_64");
        m->set_startd_state("Idle");
        list.insert_last(m);
    }
}

template <class List>
std::vector<char> encoded(int mode, bool fast) {
    List sent;
    fill(sent);
    OxMemoryStream w;
    w.setDecodeMode(mode);
    if (!(fast ? sent.routeFastPath(w) : sent.route(w)) || !w.endofrecord(TRUE)) std::abort();
    return w.bytes();
}

using PlainList = ContextList<OxMachine>;
using StepMachines = AttributedList<OxMachine, Status>;

// Args: mode (0 replace, 1 update), form (0 tagged, 1 fast path).
template <class List>
void BM_DecodeMachineList(benchmark::State& state) {
    const int mode = int(state.range(0));
    const bool fast = state.range(1) != 0;
    const std::vector<char> bytes = encoded<List>(mode, fast);
    List held;
    fill(held);
    for (auto _ : state) {
        OxMemoryStream r(bytes.data(), bytes.size());
        if (!(fast ? held.routeFastPath(r) : held.route(r))) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(held.count());
    }
    if (held.count() != kMachines) state.SkipWithError("wrong count");
    state.SetItemsProcessed(state.iterations() * kMachines);
}

BENCHMARK_TEMPLATE(BM_DecodeMachineList, PlainList)
    ->ArgNames({"mode", "fast"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DecodeMachineList, StepMachines)
    ->ArgNames({"mode", "fast"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
