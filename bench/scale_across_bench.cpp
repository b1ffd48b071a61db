// The scale-across exchange between central managers: a MetaCmd list of 100 messages (wrapped shares of
// 16 parts, largest-share answers and bare synchronisation messages) encoded into a buffer and decoded
// from it, as the two ends of a MetaCmd route it; the MAIN's split of a step over 64 offers of 16 parts
// each (by nodes, by packing, by blocking factor), and a LOCAL's offer of a 16-group solution and its cut.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BenchDevNull.h"
#include "cm/records/MetaResources.h"
#include "cm/records/Solution.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/StepSplit.h"
#include "job/ContextList.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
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

// 64 clusters' offers of 16 parts: 1 to 4 nodes of 2 to 9 tasks each, varied from cluster to cluster.
void offers64(MetaScheduler::Offers& list) {
    for (int i = 0; i < 64; ++i) {
        auto* a = new MetaResourceAllocation();
        a->_cluster_name = string::format("c%02d", i);
        for (int p = 0; p < 16; ++p) {
            auto* t = new TaskNodeAllocation();
            t->_node_count = 1 + (i * 7 + p) % 4;
            t->_tasks_per_node = 2 + (i + p) % 8;
            t->_node_set_id = t->_tasks_per_node;
            a->_task_allocations.insert_last(t);
        }
        list.insert_last(a);
    }
}

// One split per iteration; range(0) is what the step asks (nodes or tasks), a few clusters' worth.
void split(benchmark::State& state, SplitStep step) {
    DevNull log;  // the daemon's log takes the split's one line at every call
    MetaScheduler::Offers offers;
    offers64(offers);
    size_t clusters = 0;
    for (auto _ : state) {
        MetaScheduler::Offers result;
        benchmark::DoNotOptimize(MetaScheduler::schedule_step(step, offers, result, {}));
        clusters = static_cast<size_t>(result.count());
    }
    state.counters["clusters"] = static_cast<double>(clusters);
}

void BM_SplitByNodes(benchmark::State& state) {
    SplitStep step;
    const int nodes = static_cast<int>(state.range(0));
    step.nodes.push_back({4, nodes, nodes});
    split(state, step);
}
BENCHMARK(BM_SplitByNodes)->Arg(60)->Arg(400);

void BM_SplitByPacking(benchmark::State& state) {
    SplitStep step;
    step.nodes.push_back({1, 1, static_cast<int>(state.range(0))});
    step.blocking = 1;
    split(state, step);
}
BENCHMARK(BM_SplitByPacking)->Arg(400)->Arg(3000);

void BM_SplitByBlocking(benchmark::State& state) {
    SplitStep step;
    const int tasks = static_cast<int>(state.range(0));
    step.nodes.push_back({1, tasks, tasks});
    step.blocking = 4;
    split(state, step);
}
BENCHMARK(BM_SplitByBlocking)->Arg(402)->Arg(3002);

// A LOCAL's 16-group solution (64 machines, 1 to 16 tasks each) made into its offer, then cut to a share of
// every group but the last; the counts the MAIN takes of 64 offers.
void BM_ClusterAllocations(benchmark::State& state) {
    DevNull log;
    std::vector<std::unique_ptr<cmMachine>> machines;
    for (int m = 0; m < 64; ++m) machines.push_back(std::make_unique<cmMachine>(string::format("m%02d", m).c_str()));
    cmStep step{"m1.1.0"};
    auto* node = new Node();
    node->tasks().insert_last(new Task());
    step.nodes().insert_last(node);
    step.stepVars()->blocking_ = 2;
    MetaScheduler::Offers offers;
    offers64(offers);
    int64_t sink = 0;
    for (auto _ : state) {
        auto* kept = new Accumulator(1);
        kept->get_ref("bench");
        for (int m = 0; m < 64; ++m) {
            auto* a = new Machine_Allocation(machines[m].get());
            a->num_tasks = 1 + m % 16;
            kept->addRunAllocation(0, a);
        }
        MetaResourceAllocation* offer = MetaResources::createMap(&step, kept);
        auto* share = new MetaResourceAllocation();
        share->get_ref("bench");
        for (int g = 1; g < 16; ++g) {
            auto* t = new TaskNodeAllocation();
            t->_node_count = 4;
            t->_tasks_per_node = g;
            t->_node_set_id = g;
            share->_task_allocations.insert_last(t);
        }
        Accumulator* cut = MetaResources::trim(*share, &step, kept);
        sink += cut->taskCount() + offer->getNodeCount();
        UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
        for (MetaResourceAllocation* a = offers.list().next(cur); a; a = offers.list().next(cur))
            sink += a->computeTotalTasks() + a->getNodeCount();
        cut->rel_ref("trim");
        share->rel_ref("bench");
        kept->rel_ref("bench");
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_ClusterAllocations);

}  // namespace
