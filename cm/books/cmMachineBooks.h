// The three books of one machine, to which every caller applies a book operation together.
#pragma once

#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMcmManager.h"
#include "cm/books/cmPCoreManager.h"
#include "job/AffinityReq.h"
#include "machine/CpuUsage.h"

class OxCluster;
class OxMachine;

// A view of a machine's processor, processor-core and module books as the daemon's classes. Building
// one for a machine whose books are not the daemon's classes is a broken invariant: the daemon registers
// its allocators before any machine is built. REQUIRES: the machine's lock held while operating.
class cmMachineBooks {
public:
    explicit cmMachineBooks(OxMachine& machine);

    cmCpuManager& cpu() const { return *cpu_; }
    cmPCoreManager& pcore() const { return *pcore_; }
    cmMcmManager& mcm() const { return *mcm_; }

    // The operation of the same name on all three books; the core book with the step's core request.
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

    // Whether the cluster schedules by ConsumableCpus (SCHEDULE_BY_RESOURCES), which the core and module
    // texts show; configure takes it from the cluster at each configuration (null: off).
    static bool scheduleByConsumableCpus();
    static void setScheduleByConsumableCpus(bool on);
    static void configure(const OxCluster* cluster);

private:
    cmCpuManager* cpu_;
    cmPCoreManager* pcore_;
    cmMcmManager* mcm_;
};
