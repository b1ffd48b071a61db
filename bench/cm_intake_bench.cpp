// Machine intake: decoding and applying startd reports (the second stage of StartdInfo) on one thread.
#include <benchmark/benchmark.h>

#include <vector>

#include "cm/cm.h"
#include "cm/records/cmMachine.h"
#include "machine/OxMachineGroup.h"
#include "stream/OxStream.h"
#include "thread/SemaphoreConfig.h"
#include "util/String.h"

namespace {

// A realistic startd report: 64 cpus in 32 cores and 2 modules, consumables, one ethernet adapter, a run
// policy with two classes.
void fill_report(OxMachine& m, int load) {
    m.set_architecture("x86_64");
    m.set_opsys("Linux");
    m.set_cpus(64);
    m.set_real_memory(262144);
    m.set_total_real_memory(262144);
    m.set_free_real_memory(200000);
    m.set_swap_space(8 * 1024 * 1024);
    m.set_disk(500000 + load);
    m.set_tmp(40000);
    m.set_load_average(load / 100.0);
    m.set_keyboard_idle(600);
    m.set_startd_state("Idle");
    m.set_startd_running(1);
    m.set_startd_configtime(1700000000);
    m.set_startd_microsec_time(250);
    Vector<string> features;
    features.insert("gpu");
    m.set_feature_list(features);
    auto* policy = new OxRunpolicy();
    policy->setMaxStarters(64);
    policy->setStartExpr("START = (LoadAvg < 48.0)");
    policy->add_runclass("small", 64);
    policy->add_runclass("large", 8);
    m.setRunpolicy(policy);
    auto* eth = new OxAdapter("eth0");
    eth->setNetworkType("ethernet");
    eth->setInterfaceAddress("10.0.0.7");
    m.adapters().insert_last(eth);
    m.resources().addResource("ConsumableCpus", 64);
    m.resources().addResource("ConsumableMemory", 262144);
    m.resources().addResource("ConsumableVirtualMemory", 262144 + 8192);
    m.cpuManager()->setCpuCount(64);
    for (int c = 0; c < 32; ++c) m.pcoreManager()->addCore(c, 2 * c, 2);
    m.mcmManager()->addMcm(0, 0, 32);
    m.mcmManager()->addMcm(1, 32, 32);
}

std::vector<char> report_bytes(const char* name, int load) {
    OxMachine report(name);
    fill_report(report, load);
    OxMachineGroupInstance inst;
    inst.setArch("x86_64");
    inst.setCpus(64);
    inst.setRealMemory(262144);
    OxMemoryStream w;
    Element* e = &inst;
    w.route(e);
    e = &report;
    w.route(e);
    w.endofrecord(TRUE);
    return w.bytes();
}

// Each iteration applies one report, cycling over the machines; the rate is reports per second.
void startd_reports(benchmark::State& state) {
    const int machines = int(state.range(0));
    cm daemon;
    SemaphoreConfig* config = SemaphoreConfig::process_lock();
    if (config) config->pr();  // held around each unit of work, as the queue threads hold it
    std::vector<cmMachine*> records;
    std::vector<std::vector<char>> reports;
    for (int i = 0; i < machines; ++i) {
        const string name = string::format("bench-node-%04d", i);
        records.push_back(static_cast<cmMachine*>(Machine::get_machine(name.c_str())));
        // Two reports per machine with other load averages, so that reports change something.
        reports.push_back(report_bytes(name.c_str(), i % 7));
        reports.push_back(report_bytes(name.c_str(), 50 + i % 7));
    }
    // The first report of each machine (recovery, group instance) is not what the steady state costs.
    for (int i = 0; i < machines; ++i) {
        OxMemoryStream s(reports[size_t(2 * i)].data(), reports[size_t(2 * i)].size());
        records[size_t(i)]->startdInfo(s);
    }
    size_t k = 0;
    int failures = 0;
    for (auto _ : state) {
        const size_t m = k % size_t(machines);
        const std::vector<char>& bytes = reports[2 * m + (k / size_t(machines)) % 2];
        OxMemoryStream s(bytes.data(), bytes.size());
        if (!records[m]->startdInfo(s)) ++failures;
        ++k;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["failures"] = failures;
    state.counters["bytes/report"] = double(reports[0].size());
    if (config) config->v();
    for (cmMachine* m : records) m->rel_ref("bench");
}

}  // namespace

BENCHMARK(startd_reports)->Arg(512)->Unit(benchmark::kMicrosecond);
