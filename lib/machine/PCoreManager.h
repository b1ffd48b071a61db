// The processor-core book of a machine: its cores, their cpus and how many tasks use each core.
#pragma once

#include "machine/CpuManager.h"
#include "machine/MachineFields.h"
#include "util/ResourceAmount.h"

// A core's number and cpus travel with the machine; its task counts are the central manager's and never
// travel. taskCount counts every task that uses the core, coreBoundTaskCount the tasks whose request binds
// whole cores; a task whose cpus lie on two cores counts once on each.
class OxPCore : public OxCpuPart {
    OX_FIELDS(OxPCore)

    using Alloc = OxPCore* (*)();
    static Alloc registerAlloc(Alloc fn);
    static OxPCore* allocate();

    OxPCore() = default;

    OX_Type sub_type() const override { return OX_Type(kTypePCore); }
    int coreId() const { return partId(); }

    void takeCounts(const OxCpuPart& old) override;

    ResourceAmount<int> taskCount{AMOUNT_USED};
    ResourceAmount<int> coreBoundTaskCount{AMOUNT_USED};
    // Scratch of one fit test: the tasks it placed on the core.
    int tasksRunningAcc = 0;
    void setTasksRunningAcc(int n) { tasksRunningAcc = n; }
};

// The cores of a machine in the order they were built.
class PCoreManager : public CpuPartBook<OxPCore> {
    OX_FIELDS(PCoreManager)

    using Alloc = PCoreManager* (*)();
    static Alloc registerAlloc(Alloc fn);
    static PCoreManager* allocate();

    PCoreManager() = default;

    OX_Type sub_type() const override { return OX_Type(kTypePCoreManager); }

    ContextList<OxPCore>& cores() { return parts(); }
    const ContextList<OxPCore>& cores() const { return parts_; }
    OxPCore* addCore(int coreId, int firstCpu, int cpuCount) { return addPart(coreId, firstCpu, cpuCount); }
    // The number of cpus of the first core; 0 without cores.
    int getSiblingCnt() const;

protected:
    OX_Specification partsField() const override { return kSpecPCoreManagerCores; }
};
