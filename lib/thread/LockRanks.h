// Lock order: a thread takes locks only in rising rank. Debug builds (OX_LOCK_CHECK) abort when a thread
// takes a lock whose rank is below that of a lock it already holds.
#pragma once

enum LockRank : int {
    kRankConfig = 100,          // configuration lock ("SemaphoreConfig")
    kRankServerpath = 200,      // the machine tree
    kRankUpdateQueues = 300,    // "Update Queues"
    kRankClasspath = 350,       // "classpath"
    kRankMachine = 400,         // per-machine locks (several only through the machine-index helper)
    kRankCollection = 450,      // start-after-preemption collection
    kRankReservations = 500,    // "active_reservation_path.lock"
    kRankTlMachine = 510,       // "tl_machine.lock"
    kRankTlPartManager = 520,   // "tl_part_manager.lock"
    kRankNewJobsList = 600,     // new_jobs_list
    kRankJobpath = 650,         // jobpath
    kRankGlobalSteppath = 700,  // global_steppath
    kRankStep = 900,            // per-step locks (given up before global_steppath is taken again)
    kRankFairShareTable = 950,  // fair-share table, before a record's lock
    kRankRecord = 960,          // records inside a table (fair-share records, class records)
    kRankLeaf = 1000,           // held a few statements, nothing taken under them
};
