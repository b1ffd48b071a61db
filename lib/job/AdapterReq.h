// A step's adapter requirement: what its network statement ("protocol,adapter_or_network,sharing,mode
// [,comm_level][,instances=n]") asks of the machines' adapters.
#pragma once

#include <vector>

#include "util/String.h"

struct StepVars;

struct AdapterReq {
    enum : int { kShared = 0, kStepShared = 1, kNotShared = 2 };
    enum : int { kIp = 0, kUserSpace = 1 };
    enum : int { kLow = 0, kAverage = 1, kHigh = 2 };

    string name;  // the adapter or network name
    string comm;  // the protocol
    int sharing = kShared;
    int subsystem = kIp;
    int commLevel = kLow;
    int instances = 1;  // 0 for "max": as many as the adapters allow

    // "(name,protocol,sharing,subsystem,level,instances)", the text the long job listing shows.
    string& format(string& out) const;
};

// The requirements of the step's network statement, in order; none without one (or with fewer than four
// fields: oxsubmit refuses such a statement before the job is sent).
std::vector<AdapterReq> adapter_requirements(const StepVars* vars);
