// The scale-across exchange between central managers: a MetaCmd list of 100 messages (wrapped shares of
// 16 parts, largest-share answers and bare synchronisation messages) encoded into a buffer and decoded
// from it, as the two ends of a MetaCmd route it.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "job/ContextList.h"
#include "machine/MetaMessages.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

MetaResourceAllocation* share(int start) {
    auto* a = new MetaResourceAllocation();
    a->_start_time_delta = start;
    for (int p = 0; p < 16; ++p) {
        auto* t = new TaskNodeAllocation();
        t->_node_count = 1 + p % 4;
        t->_tasks_per_node = 2;
        t->_node_set_id = p;
        a->_task_allocations.insert_last(t);
    }
    return a;
}

void fill(ContextList<MetaData>& list, int n) {
    for (int i = 0; i < n; ++i) {
        MetaData* m = nullptr;
        switch (i % 3) {
            case 0: {
                auto* o = new MetaOrderAssignResources();
                o->setAllocation(share(i));
                auto* w = new MetaOrderForScheduling();
                w->setMetaData(o);
                m = w;
                break;
            }
            case 1: {
                auto* r = new MetaResponseMaxSubStep();
                r->_max_sub_steps.insert_last(share(i));
                auto* w = new MetaResponseForScheduling();
                w->setMetaData(r);
                m = w;
                break;
            }
            default:
                m = new MetaOrderSynchronize();
                break;
        }
        m->_step_id = "m1.example.1234.0";
        list.insert_last(m);
    }
}

std::vector<char> encode(ContextList<MetaData>& list) {
    auto d = std::make_unique<BufferDescriptor>();
    BufferDescriptor* buffer = d.get();
    OxStream s(std::move(d), XDR_ENCODE);
    list.routeFastPath(s);
    s.endofrecord(TRUE);
    return buffer->output();
}

void BM_MetaListEncode(benchmark::State& state) {
    ContextList<MetaData> list;
    fill(list, static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<char> out = encode(list);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetaListEncode)->Arg(100);

void BM_MetaListDecode(benchmark::State& state) {
    ContextList<MetaData> list;
    fill(list, static_cast<int>(state.range(0)));
    const std::vector<char> bytes = encode(list);
    for (auto _ : state) {
        ContextList<MetaData> got;
        OxStream s(std::make_unique<BufferDescriptor>(bytes.data(), bytes.size()), XDR_DECODE);
        benchmark::DoNotOptimize(got.routeFastPath(s));
    }
}
BENCHMARK(BM_MetaListDecode)->Arg(100);

}  // namespace
