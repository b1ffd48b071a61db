// The multi-chip-module book of a machine: its modules and their cpus.
#pragma once

#include "job/Context.h"
#include "job/ContextList.h"
#include "machine/CpuManager.h"
#include "machine/MachineFields.h"

class OxMachine;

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
class McmManager : public Context {
    OX_FIELDS(McmManager)

    using Alloc = McmManager* (*)();
    static Alloc registerAlloc(Alloc fn);
    static McmManager* allocate();

    McmManager() = default;

    OX_Type sub_type() const override { return OX_Type(kTypeMcmManager); }

    ContextList<OxMcm>& mcms() { return mcms_; }
    // Appends a module built by the registered allocator and answers it.
    OxMcm* addMcm(int mcmId, int firstCpu, int cpuCount);
    // The module with that id, or null.
    OxMcm* getMCM(int id) const;
    // A walk in list order; null at the end.
    OxMcm* getFirstMCM(UiLink<OxMcm>*& cur) const;
    OxMcm* getNextMCM(UiLink<OxMcm>*& cur) const;
    void getDeviceMcmId(const char*) {}

    OxMachine* machine() const { return machine_; }
    void setMachine(OxMachine* m) { machine_ = m; }

private:
    ContextList<OxMcm> mcms_;
    OxMachine* machine_ = nullptr;
};
