// A machine as a startd and a schedd would report it, every part filled: tests and fuzz seeds share it.
#pragma once

#include "machine/CpuManager.h"
#include "machine/McmManager.h"
#include "machine/OxAdapter.h"
#include "machine/OxMachine.h"
#include "machine/OxResource.h"
#include "machine/OxRunpolicy.h"
#include "machine/PCoreManager.h"

// Gives one machine fixed values through its setters, then attaches a run policy, three adapters,
// resources and a CPU layout. Objects made with new are handed over by pointer, to the machine or
// to an adapter manager, and nothing is deleted here. Several parts repeat the same figures and
// step name, so a change to one must be carried through the others.
inline void fill_sample_machine(OxMachine& m) {
    m.set_architecture("x86_64");
    m.set_opsys("Linux");
    m.set_cpus(8);
    m.set_real_memory(16384);
    m.set_total_real_memory(17408);
    m.set_free_real_memory(12000);
    m.set_swap_space(8 * 1024 * 1024);
    m.set_disk(500000);
    m.set_tmp(40000);
    m.set_load_average(1.5);
    m.set_machine_speed(2.5);
    m.set_custom_metric(-3);
    m.set_keyboard_idle(600);
    m.set_large_page_size(int64_t{1} << 21);
    m.set_large_page_count(1000);
    m.set_large_page_free(400);
    // Needs 64 bits: the low 32 bits of this value are zero, so a path that narrows it yields 0.
    // The time stamp below, 1 << 33, does the same.
    m.set_pages_freed(int64_t{1} << 40);
    m.set_smt_state(1);
    m.set_startd_state("Idle");
    m.set_startd_running(1);
    m.set_startd_configtime(1700000000);
    m.set_startd_microsec_time(250);
    m.set_hierarchical_level_delay(0.25);
    m.set_schedd_state(0);
    m.set_total_jobs(5);
    m.set_running_jobs(2);
    m.set_running_tasks(3);
    m.set_subnet("10.0.0");
    m.set_time_stamp(int64_t{1} << 33);
    Vector<string> features;
    features.insert("gpu");
    features.insert("fast");
    m.set_feature_list(features);
    Vector<int> pools;
    pools.insert(1);
    pools.insert(3);
    m.set_pool_list(pools);
    m.append_step("node1.1.0");
    m.append_step("node1.2.0");
    Vector<string> res;
    res.insert("node1.r.7");
    m.set_reservation_list(res);
    m.setMachineHeartbeatStatusValue(HB_UP);

    auto* policy = new OxRunpolicy();
    policy->setMachineMode("exclusive");
    policy->setStartExpr("START = (LoadAvg < 2.0)");
    policy->setMaxStarters(4);
    policy->add_runclass("small", 4)->setStartersInUse(1);
    OxRunclass* large = policy->add_runclass("large", 2);
    large->setFlags(0x2);
    // The same step is appended to the machine above and consumes CPUs below; keep the three names
    // alike.
    large->stepIds().insert("node1.1.0");
    m.setRunpolicy(policy);

    auto* eth = new OxAdapter("eth0");
    eth->setNetworkType("ethernet");
    eth->setInterfaceAddress("10.0.0.7");
    m.adapters().insert_last(eth);
    auto* ib = new OxSwitchAdapter("ib0");
    ib->setNetworkType("InfiniBand");
    ib->setNetworkId(7);
    ib->setWindowCount(16);
    ib->setWindowConnectivity(0.5);
    m.adapters().insert_last(ib);
    auto* agg = new OxAdapterManager("agg0");
    agg->setNetworkId(9);
    // hf0 goes into the manager's list, not the machine's, which gets three entries: eth0, ib0 and
    // agg0.
    agg->members().insert_last(new OxSwitchAdapter("hf0"));
    m.adapters().insert_last(agg);

    m.resources().addResource(kConsumableCpus, 8)->consume(2, "node1.1.0");
    m.resources().addResource(kConsumableMemory, 16384);
    m.resources().addResource("Licenses", 5)->setFlag(OxResource::kGenerated, true);

    m.cpuManager()->setCpuCount(8);
    // Passes (0, 0, 2), (1, 2, 2), (2, 4, 2) and (3, 6, 2): four pairs that add up to the CPU
    // count of 8.
    for (int c = 0; c < 4; ++c) m.pcoreManager()->addCore(c, 2 * c, 2);
    m.mcmManager()->addMcm(0, 0, 4);
    m.mcmManager()->addMcm(1, 4, 4);
}
