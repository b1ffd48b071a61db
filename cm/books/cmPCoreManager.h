// The central manager's processor-core book of a machine and its cores.
#pragma once

#include <vector>

#include "job/AffinityReq.h"
#include "machine/CpuUsage.h"
#include "machine/PCoreManager.h"

class cmCpuManager;

// One core's task counts, now, per time point and in the requirements of the step under test.
class cmPCore : public OxPCore {
public:
    // The allocator the daemon registers with OxPCore::registerAlloc.
    static OxPCore* allocPCore();

    // True when the request binds whole cores, so that its tasks count in coreBoundTaskCount too.
    static bool bindsCores(const PCoreReq& r) { return r.pcoreMode != 0 && !r.cpuFallback; }

    void initializeVirtualResources(int i);
    void increaseRealResources(const PCoreReq& r);
    void decreaseRealResources(const PCoreReq& r);
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(const PCoreReq& r);
    void decreaseRequirementsOnResources(const PCoreReq& r);
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();

    // With ConsumableCpus scheduled: "Tasks Running = <real task count>"; otherwise the core's cpus that
    // the processor book uses now.
    explicit operator string() const;

private:
    // Applies fn to the task count and, when alsoCoreBound, to the core-bound task count.
    template <class Fn>
    void counts_(bool alsoCoreBound, Fn fn) {
        fn(taskCount);
        if (alsoCoreBound) fn(coreBoundTaskCount);
    }
};

// The cores of a machine and the processor-core fit test. A usage operation reaches every core, in list
// order, that shares a cpu with the usage (none for a null usage); the other operations reach every core.
// The cpus themselves are always placed by the processor book: this book chooses the cores.
class cmPCoreManager : public PCoreManager {
public:
    // The allocator the daemon registers with PCoreManager::registerAlloc.
    static PCoreManager* allocPCoreMgr();

    void initializeVirtualResources(int i);
    void increaseRealResources(CpuUsage* u, const PCoreReq& r);
    void decreaseRealResources(CpuUsage* u, const PCoreReq& r);
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& r);
    void decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& r);
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();

    // How many tasks the machine can give the processor-core request (restricted to mask when given), now
    // (when 0) or ever (when 1). On success the usages of the placed tasks are appended to usages and the
    // answer is their number; on failure usages is emptied, a reason (796, 791 or 815) is stored for the
    // machine, satisfied receives the tasks found when the search fell short, and the answer is 0.
    int check_usage(const PCoreReq& req, const int& tasksNeeded, const int& tasksWanted,
                    std::vector<CpuUsage*>& usages, const BitArray* mask, const int& when,
                    int& satisfied) const;

    // The machine's cpus (without those used in the current range unless when is 1); with cpusPerCore
    // above 0 only the first cpusPerCore such cpus of each core that has that many.
    BitArray getCpusPerPCoreMask(const int& cpusPerCore, const int& when) const;
    // The union of the cores' cpus, sized to the machine's cpu count.
    void getPCoreCpuArray(const std::vector<OxPCore*>& cores, BitArray& out) const;

private:
    template <class Fn>
    void forEachCore_(Fn fn);
    template <class Fn>
    void forEachCoreOf_(const CpuUsage* u, Fn fn);
    // The machine's processor book; a broken invariant when the machine has none of the daemon's class.
    const cmCpuManager& cpuBook_() const;
};
