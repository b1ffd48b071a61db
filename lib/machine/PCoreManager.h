// The processor-core book of a machine: its cores and their cpus.
#pragma once

#include "machine/CpuManager.h"
#include "machine/MachineFields.h"

// Skeleton: carries only what is routed now (a core's number and cpus), not yet its task counts.
class OxPCore : public OxCpuPart {
    OX_FIELDS(OxPCore)

    using Alloc = OxPCore* (*)();
    static Alloc registerAlloc(Alloc fn);
    static OxPCore* allocate();

    OxPCore() = default;

    OX_Type sub_type() const override { return OX_Type(kTypePCore); }
    int coreId() const { return partId(); }
};

// Skeleton: carries only what is routed now (the cores in build order), not yet the affinity tests.
class PCoreManager : public CpuPartBook<OxPCore> {
    OX_FIELDS(PCoreManager)

    using Alloc = PCoreManager* (*)();
    static Alloc registerAlloc(Alloc fn);
    static PCoreManager* allocate();

    PCoreManager() = default;

    OX_Type sub_type() const override { return OX_Type(kTypePCoreManager); }

    ContextList<OxPCore>& cores() { return parts(); }
    OxPCore* addCore(int coreId, int firstCpu, int cpuCount) { return addPart(coreId, firstCpu, cpuCount); }
    // The number of cpus of the first core; 0 without cores.
    int getSiblingCnt() const;
};
