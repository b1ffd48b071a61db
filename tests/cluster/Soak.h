// The soak of the namespace cluster: a steady stream of jobs while a random daemon of a random host is killed
// with SIGKILL every few seconds; at the end, what became of every job (Ledger.h). Run by hand as
// `ox-cluster-soak --soak MINUTES` (ox-cluster-soak_main.cpp); CI runs a short form (Soak_test.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/Ledger.h"

namespace oxcluster {

struct SoakOptions {
    double minutes = 10;      // of faults and submissions; then the cluster drains
    int hosts = 5;            // h1 h2 central managers, h3 the schedd, h3.. startds
    int killEverySec = 20;    // one kill -9 per period
    int submitEverySec = 2;   // one job per period
    int jobSeconds = 4;       // the work of each job
    int drainSec = 300;       // the bound for the jobs to end once the faults stop
    uint64_t seed = 0;        // 0: OX_FAULT_SEED or a fresh one (printed)
};

struct SoakFigures {
    LedgerCounts jobs;            // submitted (oxsubmit gave an id), completed, lost, duplicated, twice at once
    int refused = 0;              // submissions oxsubmit refused (the schedd down at that moment): no job made
    int kills = 0;
    std::vector<std::string> killed;  // "<host> <program>" per kill, in order
    std::string error;            // why the soak could not run ("" when it ran)
};

// Builds the cluster, runs the soak, tears the cluster down. Prints its progress and closing figures.
SoakFigures run_soak(const SoakOptions& options);
std::string soak_summary(const SoakOptions& options, const SoakFigures& f);

}  // namespace oxcluster
