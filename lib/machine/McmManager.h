// The multi-chip-module book of a machine: its modules and their cpus.
#pragma once

#include "machine/CpuManager.h"
#include "machine/MachineFields.h"

// Skeleton: carries only what is routed now (a module's id and cpus), not yet its task count or adapters.
class OxMcm : public OxCpuPart {
    OX_FIELDS(OxMcm)

    using Alloc = OxMcm* (*)();
    static Alloc registerAlloc(Alloc fn);
    static OxMcm* allocate();

    OxMcm() = default;

    OX_Type sub_type() const override { return OX_Type(kTypeMcm); }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int mcmId() const { return partId(); }
};

// Skeleton: carries only what is routed now (the modules in build order), not yet the affinity tests.
// It answers the cpu manager's sub-type, so it travels only inside its machine and is never built by the
// factory.
class McmManager : public CpuPartBook<OxMcm> {
    OX_FIELDS(McmManager)

    using Alloc = McmManager* (*)();
    static Alloc registerAlloc(Alloc fn);
    static McmManager* allocate();

    McmManager() = default;

    OX_Type sub_type() const override { return OX_Type(kTypeMcmManager); }

    ContextList<OxMcm>& mcms() { return parts(); }
    OxMcm* addMcm(int mcmId, int firstCpu, int cpuCount) { return addPart(mcmId, firstCpu, cpuCount); }
    OxMcm* getMCM(int id) const { return findPart(id); }
    OxMcm* getFirstMCM(UiLink<OxMcm>*& cur) const { return firstPart(cur); }
    OxMcm* getNextMCM(UiLink<OxMcm>*& cur) const { return nextPart(cur); }
    void getDeviceMcmId(const char*) {}
};
