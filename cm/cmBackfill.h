// What a step keeps of the backfill scheduler: its placement solution (cm/Solution.h) and its top dog.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cm/Solution.h"

class OxAdapter;
class cmMachine;
class cmStep;
struct OxNetworkUsage;

// Stand-in: the top-dog search does not run yet; a top dog carries its step, its start time and whether it
// persists across cycles.
class TopDog {
public:
    TopDog(cmStep* step, int64_t startTime, bool persists) : step_(step), start_time_(startTime), persists_(persists) {}
    cmStep* step() const { return step_; }
    int64_t startTime() const { return start_time_; }
    bool persists() const { return persists_; }

private:
    cmStep* step_;
    int64_t start_time_;
    bool persists_;
};
