// A step's resource-set request: which kind of processor placement it asks for, and its affinity requests.
#pragma once

#include "job/AffinityReq.h"

class Step;

// How resource sets are placed: the request type of a step and the support type of a machine.
enum RSetSupportType : int {
    RSET_MCM_AFFINITY = 0,
    RSET_CONSUMABLE_CPUS = 1,
    RSET_USER_DEFINED = 2,
    RSET_NONE = 3,
};

// The type's name ("RSET_MCM_AFFINITY"); "RSET_UNKNOWN" for any other value.
const char* enum_to_string(RSetSupportType type);

struct RSetReq {
    int rsetType = RSET_NONE;
    // Not 0 when the step asks for processor-core (task) affinity.
    int pcoreReqCount = 0;
    int cpusPerTask = 0;
    int parallelThreadsPerTask = 0;
    McmReq mcmReq;
    PCoreReq pcoreReq;
    // The instances the step's adapter requirement asks for; 0 without one.
    int adapterInstances = 0;
    // The step the request belongs to (not a reference), or null.
    Step* step = nullptr;

    // Cpus per task on cores of siblings cpus: the processor-core request's with one, else cpusPerTask.
    int cpuReq(int siblings) const { return pcoreReqCount ? pcoreReq.cpuReq(siblings) : cpusPerTask; }
};

// The request a step's job command file makes: the type its rset names ("RSET_MCM_AFFINITY",
// "RSET_CONSUMABLE_CPUS", any other name a user-defined set, none without one), its mcm_affinity_options
// (memory and adapter affinity required, preferred or not asked; tasks distributed over the modules or
// accumulated), its task_affinity ("core(n)": n whole cores a task, "cpu(n)": n cpus spread over cores)
// with cpus_per_core and parallel_threads, and the cpus of a task: the ConsumableCpus that the first
// node's most demanding task asks for (one when it asks none but names a set). The request's step is
// the step.
RSetReq rset_request_of(Step& step);
