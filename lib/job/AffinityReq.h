// A step's affinity requests as the processor books read them: processor cores and multi-chip modules.
#pragma once

// The processor-core request. Modes: 0 none; 1 whole cores per task; 2 cpus per task spread over cores.
struct PCoreReq {
    int pcoreMode = 0;
    // Cores per task in mode 1, cpus per task otherwise.
    int pcoreCount = 0;
    // Cpus to take on each core; 0 for any.
    int cpusPerCore = 0;
    // Set: the request needs no SMT-capable machine and may be met by a plain cpu placement.
    int cpuFallback = 0;
    // Threads each task runs.
    int parallelThreads = 0;

    // Cpus per task on cores of siblings cpus (a core has at least one): whole cores take every cpu the
    // request takes on a core, otherwise the count is cpus already.
    int cpuReq(int siblings) const {
        int count = pcoreCount > 0 ? pcoreCount : 0;
        if (pcoreMode != 1) return count;
        int onCore = siblings > 0 ? siblings : 1;
        if (cpusPerCore > 0 && cpusPerCore < onCore) onCore = cpusPerCore;
        return count * onCore;
    }
};

// The memory/adapter affinity request of a step.
struct McmReq {
    // 0 required within one module; 1 preferred; 2 and 8 not required.
    int memAffinity = 2;
    // 3 a module's adapters limit its tasks; 4 preferred; 5 and 8 adapters not counted.
    int adpAffinity = 5;
    // 7 one task per module in turn; any other value fills a module first.
    int taskPlacement = 0;
    // Cpus per task.
    int cpusPerTask = 0;
    // The owning request's processor-core request.
    PCoreReq pcore;

    int cpuReq() const { return cpusPerTask; }
};
