// What a step keeps of the backfill scheduler: its placement solution and its top dog.
#pragma once

#include <cstdint>

#include "util/RefCounted.h"

class cmMachine;
class cmStep;

// Stand-in: the backfill placement does not build solutions yet; a step only holds and releases one.
class Accumulator : public RefCounted {
public:
    Accumulator() = default;
};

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

// Stand-in: adapter allocations are not built yet; an allocation holds only its machine.
//
// What one machine offers a step being placed: the machine and its adapter allocations. Reference
// counted: its creator holds the first reference.
class Machine_Allocation : public RefCounted {
public:
    explicit Machine_Allocation(cmMachine* machine) : machine_(machine) {}
    cmMachine* machine() const { return machine_; }

protected:
    const char* ref_name() const override { return "Machine_Allocation"; }

private:
    cmMachine* machine_;
};
