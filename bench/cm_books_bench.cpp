// Processor books: the cost of one cpu-affinity and one processor-core fit test on a machine, the test
// that runs for every machine considered for a step.
#include <benchmark/benchmark.h>

#include <vector>

#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/books/cmMcmManager.h"
#include "cm/books/cmPCoreManager.h"
#include "machine/OxMachine.h"

namespace {

// A machine of cpus cpus in cores of two, with ConsumableCpus and every other cpu of the first half used
// (of every core with all).
OxMachine* make_machine(int cpus, bool all = false) {
    CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr);
    PCoreManager::registerAlloc(&cmPCoreManager::allocPCoreMgr);
    OxPCore::registerAlloc(&cmPCore::allocPCore);
    McmManager::registerAlloc(&cmMcmManager::allocMcmMgr);
    OxMcm::registerAlloc(&cmMcm::allocMcm);
    auto* m = new OxMachine("bench.books");
    m->get_ref("bench");
    m->set_smt_state(1);
    m->cpuManager()->setCpuCount(cpus);
    for (int c = 0; c < cpus; c += 2) m->pcoreManager()->addCore(c / 2, c, 2);
    m->resources().addResource("ConsumableCpus", cpus);
    auto* busy = new CpuUsage(BitArray(cpus, 0));
    busy->get_ref("bench");
    for (int c = 0; c < (all ? cpus : cpus / 2); c += 2) busy->cpuBArray() += c;
    cmMachineBooks(*m).decreaseRealResources(busy, PCoreReq{});
    busy->rel_ref("bench");
    return m;
}

void BM_CpuCheckUsage(benchmark::State& state) {
    OxMachine* m = make_machine(static_cast<int>(state.range(0)));
    cmCpuManager& book = cmMachineBooks(*m).cpu();
    std::vector<CpuUsage*> usages;
    const int perTask = 2, needed = 1, wanted = 16, when = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(book.check_usage(perTask, needed, wanted, usages, nullptr, when));
        release_cpu_usages(usages, "bench");
    }
    m->rel_ref("bench");
}
BENCHMARK(BM_CpuCheckUsage)->Arg(64)->Arg(1024);

// Whole cores per task: one combination per placed task.
void BM_CoreCheckUsageWholeCores(benchmark::State& state) {
    OxMachine* m = make_machine(static_cast<int>(state.range(0)));
    cmPCoreManager& book = cmMachineBooks(*m).pcore();
    PCoreReq req;
    req.pcoreMode = 1;
    req.pcoreCount = 1;
    std::vector<CpuUsage*> usages;
    const int needed = 1, wanted = 16, when = 0;
    int satisfied = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(book.check_usage(req, needed, wanted, usages, nullptr, when, satisfied));
        release_cpu_usages(usages, "bench");
    }
    m->rel_ref("bench");
}
BENCHMARK(BM_CoreCheckUsageWholeCores)->Arg(64)->Arg(1024);

// A request no combination meets (every core has one free cpu, a task wants 33 on 17 cores): the search
// runs to its bound of attempts.
void BM_CoreCheckUsageExhausted(benchmark::State& state) {
    OxMachine* m = make_machine(static_cast<int>(state.range(0)), true);
    cmPCoreManager& book = cmMachineBooks(*m).pcore();
    PCoreReq req;
    req.pcoreMode = 2;
    req.pcoreCount = 33;
    std::vector<CpuUsage*> usages;
    const int needed = 1, wanted = 1, when = 0;
    int satisfied = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(book.check_usage(req, needed, wanted, usages, nullptr, when, satisfied));
        release_cpu_usages(usages, "bench");
    }
    m->rel_ref("bench");
}
BENCHMARK(BM_CoreCheckUsageExhausted)->Arg(64);

}  // namespace
