// The central manager's multi-chip-module book of a machine, its modules and their summaries.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "job/AffinityReq.h"
#include "machine/CpuUsage.h"
#include "machine/McmManager.h"
#include "util/String.h"

class OxAdapter;

// One module's task count, now, per time point and in the requirements of the step under test.
class cmMcm : public OxMcm {
public:
    // The allocator the daemon registers with OxMcm::registerAlloc.
    static OxMcm* allocMcm();

    void initializeVirtualResources(int i) { taskCount.resetVirtual(i); }
    void increaseRealResources() { taskCount.decreaseReal(1); }
    void decreaseRealResources() { taskCount.increaseReal(1); }
    void initializeRequirementsOnResources() { taskCount.resetRequirement(); }
    void increaseRequirementsOnResources() { taskCount.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { taskCount.decreaseRequirement(1); }
    void increaseRealResourcesByRequirements() { taskCount.increaseRealResourcesByRequirements(); }
    void decreaseRealResourcesByRequirements() { taskCount.decreaseRealResourcesByRequirements(); }
    void increaseVirtualResourcesByRequirements() { taskCount.increaseVirtualResourcesByRequirements(); }
    void decreaseVirtualResourcesByRequirements() { taskCount.decreaseVirtualResourcesByRequirements(); }

    // With ConsumableCpus scheduled: "Tasks Running = <real task count>"; otherwise the module's cpus that
    // the processor book uses now.
    explicit operator string() const;
};

// The modules of a machine. A usage operation reaches every module, in list order, that shares a cpu
// with the usage (none for a null usage); the other operations reach every module.
class cmMcmManager : public McmManager {
public:
    // The allocator the daemon registers with McmManager::registerAlloc.
    static McmManager* allocMcmMgr();

    void initializeVirtualResources(int i);
    void increaseRealResources(CpuUsage* u);
    void decreaseRealResources(CpuUsage* u);
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();

    // out is sized to the machine's cpu count, cleared, and receives the cpus of the modules whose ids
    // lie in [first, last); an id without a module adds nothing.
    void mcmsCpuArray(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                      BitArray& out) const;
    // out is emptied and receives the adapter lists of the modules with those ids, id after id.
    void mcmsAdpList(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                     std::list<OxAdapter*>& out) const;

    // The memory/adapter affinity fit test: places the tasks module by module and, for a preference,
    // relaxes step by step (combinations of modules, then without the adapter limit). 0 when the machine
    // fits (tasksMet tasks, their placements appended to usages when when is 0, which the caller then
    // owns), -1 when it does not, -2 when no module holds a task, 1 when the cpus sufficed but the adapter
    // request's network is "sn_single". prefLevel: on success minus the tasks placed at a preferred level;
    // on failure the modules of the last combination when memory/adapter affinity is what lacks. The
    // module argument is ignored. Modules are known by their position in the list (their "id" here).
    int check_usage(const McmReq& req, const int& tasksNeeded, const int& tasksWanted,
                    std::vector<RSetUsage*>& usages, OxMcm* mcm, const int& when, int& tasksMet,
                    int& prefLevel) const;

    // The pieces of the test.
    using UsageLists = std::vector<std::vector<CpuUsage*>>;
    void createSingleMcmUsages(std::vector<int>& cpuCounts, UsageLists& perMcmUsages,
                               std::vector<int>& adpCounts, const McmReq& req, int tasksWanted,
                               int when) const;
    int checkSingleMcmUsages(const std::vector<int>& cpuCounts, const std::vector<int>& adpCounts,
                             const std::vector<int>& comb, const McmReq& work) const;
    int check_createMultiMcmsUsages(std::vector<CpuUsage*>& multiUsages, const BitArray& taken,
                                    const std::vector<int>& comb, const McmReq& work, int tasksWanted,
                                    int when) const;
    void collectMcmUsages(std::vector<RSetUsage*>& usages, std::vector<int>& cpuCounts,
                          UsageLists& perMcmUsages, std::vector<CpuUsage*>& multiUsages, BitArray& taken,
                          std::vector<int>& adpCounts, const std::vector<int>& comb, const McmReq& work,
                          int& count, int when) const;
    static int getNextSingleMcmCombination(const std::vector<int>& ids, std::vector<int>& comb);
    static int getNextMultiMcmCombination(std::vector<int> ids, std::vector<int>& comb);
    static void deleteSingleMcmUsages(UsageLists& perMcmUsages);
    static string determineLackingResource(const McmReq& req, const std::vector<int>& cpuCounts,
                                           const std::vector<int>& adpCounts);

private:
    // The book check of a task's cpus restricted to mask (null: the whole machine), by the condition of
    // the caller: with pcoreMode 0 the processor book; otherwise the core book when coreBook, else the
    // processor book with the request's cpus. Answers the tasks placed; their usages are appended.
    int bookCheck_(const McmReq& req, bool coreBook, int tasksWanted, std::vector<CpuUsage*>& usages,
                   const BitArray* mask, int when, int* satisfied) const;
    // The modules in list order.
    std::vector<const OxMcm*> modules_() const;
    // Whether the request's cpus are accounted (the taken cpus refused): a request of cpus on a machine
    // that enforces ConsumableCpus.
    bool accounted_(const McmReq& req) const;

    template <class Fn>
    void forEachMcm_(Fn fn);
    template <class Fn>
    void forEachMcmOf_(const CpuUsage* u, Fn fn);
};

// One module as machine groups compare machines: its cpu count and, per network id, the number of switch
// adapters attached to it. Ordered lexicographically by cpu count, then by the map.
class OxMcmSummary {
public:
    OxMcmSummary() = default;
    OxMcmSummary(const OxMcmSummary& other) = default;
    OxMcmSummary& operator=(const OxMcmSummary& other);
    ~OxMcmSummary();

    bool operator<(const OxMcmSummary& b) const;

    int numCpus = 0;
    std::map<uint64_t, int> ports;
};
