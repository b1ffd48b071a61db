// The central manager's processor book of a machine.
#pragma once

#include <vector>

#include "machine/CpuManager.h"
#include "machine/CpuUsage.h"

// Which cpus of the machine are used now (the real set), at each time point of the backfill plan (the
// virtual sets) and by the step under test (the requirements), and the cpu-affinity fit test.
//
// The ten book operations: "increase" gives cpus back (fewer used), "decrease" takes them. Every caller
// applies an operation to the processor, core and module books of a machine together (cmMachineBooks).
// Real changes reach the real set and the points V0 to the table's last; virtual changes the current range.
// A usage larger than the book grows the sets instead of being cut. No lock of its own: callers hold the
// machine's lock.
class cmCpuManager : public CpuManager {
public:
    // The allocator the daemon registers with CpuManager::registerAlloc.
    static CpuManager* allocCpuMgr();

    // The set of point i becomes a copy of point i-1 (of the real set for 0).
    void initializeVirtualResources(int i);
    // Remembers the highest cpu of u in lastReleasedCpu (unless u is empty), then frees its cpus.
    void increaseRealResources(CpuUsage* u);
    void decreaseRealResources(CpuUsage* u);
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();

    // True when no cpu lies in two of: the cpus used in the current range, the requirements, u's cpus.
    bool test_schedule_with_requirements(CpuUsage* u) const;

    // How many tasks of cpusPerTask cpus each the machine can hold (restricted to mask when given) now
    // (when 0) or ever (when 1); appends one new usage per placed task to usages, each with a reference
    // the vector holds. Fewer than tasksNeeded answers 0 and stores reason 815 for the machine, except with
    // a mask, which answers the count found and stores nothing.
    int check_usage(const int& cpusPerTask, const int& tasksNeeded, const int& tasksWanted,
                    std::vector<CpuUsage*>& usages, const BitArray* mask, const int& when) const;

    // The highest cpu of the last usage given back; -1 before any.
    int lastReleasedCpu = -1;

private:
    // Grows the sets to u's size when u is larger than the real set.
    void growToUsage_(const CpuUsage& u);
};
