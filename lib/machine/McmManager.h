// The multi-chip-module book of a machine: its modules, their cpus and how many tasks use each module.
#pragma once

#include <list>
#include <vector>

#include "machine/CpuManager.h"
#include "machine/CpuUsage.h"
#include "machine/MachineFields.h"
#include "util/ResourceAmount.h"

class OxAdapter;

// A module's id and cpus travel with the machine; its task count is the central manager's and never
// travels. A task whose cpus lie on two modules counts once on each.
class OxMcm : public OxCpuPart {
    OX_FIELDS(OxMcm)

    using Alloc = OxMcm* (*)();
    static Alloc registerAlloc(Alloc fn);
    static OxMcm* allocate();

    OxMcm() = default;

    OX_Type sub_type() const override { return OX_Type(kTypeMcm); }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int mcmId() const { return partId(); }

    // The machine's switch adapters attached to the module (the machine owns them).
    // Stand-in: no report names a module's adapters yet, so the list stays empty.
    std::list<OxAdapter*>& adapterList() { return adapters_; }
    const std::list<OxAdapter*>& adapterList() const { return adapters_; }

    void takeCounts(const OxCpuPart& old) override;

    ResourceAmount<int> taskCount{AMOUNT_USED};

private:
    std::list<OxAdapter*> adapters_;
};

// The modules of a machine in the order they were built. It answers the cpu manager's sub-type, so it
// travels only inside its machine and is never built by the factory.
class McmManager : public CpuPartBook<OxMcm> {
    OX_FIELDS(McmManager)

    using Alloc = McmManager* (*)();
    static Alloc registerAlloc(Alloc fn);
    static McmManager* allocate();

    McmManager() = default;

    OX_Type sub_type() const override { return OX_Type(kTypeMcmManager); }

    ContextList<OxMcm>& mcms() { return parts(); }
    const ContextList<OxMcm>& mcms() const { return parts_; }
    OxMcm* addMcm(int mcmId, int firstCpu, int cpuCount) { return addPart(mcmId, firstCpu, cpuCount); }
    OxMcm* getMCM(int id) const { return findPart(id); }
    OxMcm* getFirstMCM(UiLink<OxMcm>*& cur) const { return firstPart(cur); }
    OxMcm* getNextMCM(UiLink<OxMcm>*& cur) const { return nextPart(cur); }
    // The ids of the modules whose cpus the usage uses, in list order (none for a null usage).
    void getMcmIds(const CpuUsage* usage, std::vector<int>& ids) const;
    void getDeviceMcmId(const char*) {}

protected:
    OX_Specification partsField() const override { return kSpecMcmManagerMcms; }
};
