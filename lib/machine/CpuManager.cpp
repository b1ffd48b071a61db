// Processor, processor-core and multi-chip-module books: cpu sets, field tables and the allocator hooks.
#include "machine/CpuManager.h"

#include <atomic>

#include "job/ContextFactory.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/McmManager.h"
#include "machine/OxMachine.h"
#include "machine/PCoreManager.h"

namespace {

// One installable allocator per book class; null means the platform's class.
template <class T>
struct AllocHook {
    // A function-local static exists from its first use, so an allocator can be registered during
    // the static initialisation of another source file, whichever runs first. Each book class T
    // gets its own slot.
    static std::atomic<typename T::Alloc>& slot() {
        static std::atomic<typename T::Alloc> fn{nullptr};
        return fn;
    }
    static typename T::Alloc exchange(typename T::Alloc fn) { return slot().exchange(fn); }
    static T* make() {
        // The slot is read once into fn. Testing and calling the slot separately could call null
        // if another thread restored the platform's class in between.
        typename T::Alloc fn = slot().load();
        return fn ? fn() : new T();
    }
};

// The factory builds the books it may receive through the registered allocators.
struct FactoryHooks {
    FactoryHooks() {
        // Asking for the tables here builds them during static initialisation instead of at the
        // first message that needs one.
        CpuManager::field_table();
        OxCpuPart::field_table();
        OxPCore::field_table();
        PCoreManager::field_table();
        OxMcm::field_table();
        McmManager::field_table();
        // The lambda goes through allocate() each time instead of keeping the allocator found now,
        // so a subclass that a daemon registers later is still used for received books.
        ContextFactory::setAllocator(kTypeCpuManager, [](int) -> Element* { return CpuManager::allocate(); });
        ContextFactory::setAllocator(kTypePCoreManager,
                                     [](int) -> Element* { return PCoreManager::allocate(); });
        ContextFactory::setAllocator(kTypePCore, [](int) -> Element* { return OxPCore::allocate(); });
        ContextFactory::setAllocator(kTypeMcm, [](int) -> Element* { return OxMcm::allocate(); });
    }
};
const FactoryHooks kFactoryHooks;

}  // namespace

// ---- cpu sets ----

void CpuSetField::setCpuCount(int n) {
    // Emptying the set first drops the old bits, and it is also the result for n below 1.
    cpus_.resize(0);
    if (n < 1) return;
    if (n > kMaxCpus) n = kMaxCpus;
    cpus_.resize(n);
    // reset(1) sets every bit to one rather than clearing it: after n = 4 the cpus are 0, 1, 2 and
    // 3.
    cpus_.reset(1);
}

Vector<int> CpuSetField::cpuList() const {
    Vector<int> out;
    // Walking the bits by index gives the numbers in ascending order, whatever order setCpuList
    // received them in.
    for (int i = 0; i < cpus_.size(); ++i)
        if (cpus_[i]) out.insert(i);
    return out;
}

void CpuSetField::setCpuList(const Vector<int>& cpus) {
    BitArray set;
    int dropped = 0;
    for (const int& c : cpus) {
        // The range is checked before the resize below, so a received number cannot grow the set
        // beyond kMaxCpus bits. From {0, 2, 70000} the last is counted as dropped, and bits 0 and
        // 2 are set.
        if (c < 0 || c >= kMaxCpus) {
            ++dropped;
            continue;
        }
        if (c >= set.size()) set.resize(c + 1);
        set += c;
    }
    if (dropped)
        dprintfx(D_ALWAYS, "%s: %d cpu numbers outside 0 to %d were dropped.\n", dprintf_command(), dropped,
                 kMaxCpus - 1);
    // The new set replaces the old one instead of being merged with it, so an empty list, or one
    // with no number in range, leaves no cpus.
    cpus_ = set;
}

// ---- CpuManager ----

const FieldTable& CpuManager::field_table() {
    static const FieldTable table("CpuManager", &Context::field_table(),
                                  {cpu_set_field<CpuManager>(kSpecCpuManagerCpus, "CpuManagerCpus")});
    return table;
}

CpuManager::Alloc CpuManager::registerAlloc(Alloc fn) { return AllocHook<CpuManager>::exchange(fn); }
CpuManager* CpuManager::allocate() { return AllocHook<CpuManager>::make(); }

string& CpuManager::to_string(string& out) const { return out = cpus().toString(); }

// A book or part outside a machine has a null machine and counts as not using consumable cpus.
bool consumable_cpus_enabled(OxMachine* machine) { return machine && machine->isConsumableCpusEnabled(); }

bool CpuManager::isConsumableCpusEnabled() const { return consumable_cpus_enabled(machine_); }

// ---- processor cores and modules ----

const FieldTable& OxCpuPart::field_table() {
    static const FieldTable table("OxCpuPart", &Context::field_table(),
                                  {
                                      field<&OxCpuPart::part_id_>(kSpecCpuPartId, "CpuPartId").key(),
                                      cpu_set_field<OxCpuPart>(kSpecCpuPartCpus, "CpuPartCpus"),
                                  });
    return table;
}

const FieldTable& OxPCore::field_table() {
    // A core adds no routed fields to those of OxCpuPart. Its task counts therefore do not travel,
    // and a core decoded from a report starts without them until takeCounts hands them over.
    static const FieldTable table("OxPCore", &OxCpuPart::field_table(), {});
    return table;
}

// CpuPartBook calls this after a decode, on a new part whose number and cpus equal those of the
// old one. The counts are overwritten, not added; a part of another class leaves them as they are.
void OxPCore::takeCounts(const OxCpuPart& old) {
    if (const auto* core = dynamic_cast<const OxPCore*>(&old)) {
        taskCount = core->taskCount;
        coreBoundTaskCount = core->coreBoundTaskCount;
    }
}

OxPCore::Alloc OxPCore::registerAlloc(Alloc fn) { return AllocHook<OxPCore>::exchange(fn); }
OxPCore* OxPCore::allocate() { return AllocHook<OxPCore>::make(); }

const FieldTable& PCoreManager::field_table() {
    static const FieldTable table(
        "PCoreManager", &Context::field_table(),
        {field<&PCoreManager::parts_>(kSpecPCoreManagerCores, "PCoreManagerCores")});
    return table;
}

PCoreManager::Alloc PCoreManager::registerAlloc(Alloc fn) { return AllocHook<PCoreManager>::exchange(fn); }
PCoreManager* PCoreManager::allocate() { return AllocHook<PCoreManager>::make(); }

// Counts the cpus of the first core in the list and takes them as the figure for the machine: a
// first core with cpus 0 to 3 gives 4. A book without cores gives 0.
int PCoreManager::getSiblingCnt() const {
    UiLink<OxPCore>* cur = nullptr;
    OxPCore* first = firstPart(cur);
    return first ? first->cpus().ones() : 0;
}

const FieldTable& OxMcm::field_table() {
    static const FieldTable table("OxMcm", &OxCpuPart::field_table(), {});
    return table;
}

// As with the cores, the count is not in the field table, so a repeated machine report would lose
// it without this step.
void OxMcm::takeCounts(const OxCpuPart& old) {
    if (const auto* mcm = dynamic_cast<const OxMcm*>(&old)) taskCount = mcm->taskCount;
}

OxMcm::Alloc OxMcm::registerAlloc(Alloc fn) { return AllocHook<OxMcm>::exchange(fn); }
OxMcm* OxMcm::allocate() { return AllocHook<OxMcm>::make(); }

const FieldTable& McmManager::field_table() {
    static const FieldTable table("McmManager", &Context::field_table(),
                                  {field<&McmManager::parts_>(kSpecMcmManagerMcms, "McmManagerMcms")});
    return table;
}

McmManager::Alloc McmManager::registerAlloc(Alloc fn) { return AllocHook<McmManager>::exchange(fn); }
McmManager* McmManager::allocate() { return AllocHook<McmManager>::make(); }

void McmManager::getMcmIds(const CpuUsage* usage, std::vector<int>& ids) const {
    // Clearing comes before the null test, so a caller that reuses its vector gets an empty answer
    // for a null usage, not the ids of an earlier call.
    ids.clear();
    if (!usage) return;
    UiLink<OxMcm>* cur = nullptr;
    // Modules are visited in list order, so the ids come out in the order the modules were built,
    // not sorted by number. A module is listed once, however many of its cpus the usage touches.
    for (OxMcm* m = getFirstMCM(cur); m; m = getNextMCM(cur))
        if (usage->touches(m->cpus())) ids.push_back(m->mcmId());
}
