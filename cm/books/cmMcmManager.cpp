// The central manager's multi-chip-module book: per-module task counts, module cpu sets and summaries.
#include "cm/books/cmMcmManager.h"

#include <algorithm>
#include <string>

#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/books/cmPCoreManager.h"
#include "job/StepScheduleResult.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxMachine.h"
#include "util/Algorithms.h"

// ---- one module ----

OxMcm* cmMcm::allocMcm() { return new cmMcm; }

// The second form intersects the processor book's real set with the module's own cpus. With cpus
// 0, 1 and 5 in use and a module of cpus 4 to 7, the text shows just cpu 5. Without a machine or
// processor book it is empty.
cmMcm::operator string() const {
    if (cmMachineBooks::scheduleByConsumableCpus()) {
        string text("Tasks Running = ");
        text += string(std::to_string(taskCount.getReal()));
        return text;
    }
    const CpuManager* book = machine() ? machine()->cpuManager() : nullptr;
    if (!book) return string();
    return (book->usedCpus().real() & cpus()).toString();
}

// ---- the module book ----

McmManager* cmMcmManager::allocMcmMgr() { return new cmMcmManager; }

// The static_cast is unchecked: it holds only while the modules in the list were created by
// cmMcm::allocMcm. Registering another allocator would break every operation below.
template <class Fn>
void cmMcmManager::forEachMcm_(Fn fn) {
    UiLink<OxMcm>* cur = nullptr;
    for (OxMcm* m = getFirstMCM(cur); m; m = getNextMCM(cur)) fn(static_cast<cmMcm&>(*m));
}

// A usage that spans modules reaches each of them once, however many cpus it has there. With
// modules of cpus 0-3 and 4-7, a usage of cpus 3 and 4 changes both counts by one, so the counts
// of all modules can add up to more than the number of tasks.
template <class Fn>
void cmMcmManager::forEachMcmOf_(const CpuUsage* u, Fn fn) {
    forEachMcm_([&](cmMcm& m) {
        if (u && u->touches(m.cpus())) fn(m);
    });
}

void cmMcmManager::initializeVirtualResources(int i) {
    forEachMcm_([i](cmMcm& m) { m.initializeVirtualResources(i); });
}
// Giving cpus back lowers the task count: cmMcm::increaseRealResources calls decreaseReal(1). The
// usage must touch the same modules as when it was taken, or the counts drift.
void cmMcmManager::increaseRealResources(CpuUsage* u) {
    forEachMcmOf_(u, [](cmMcm& m) { m.increaseRealResources(); });
}
void cmMcmManager::decreaseRealResources(CpuUsage* u) {
    forEachMcmOf_(u, [](cmMcm& m) { m.decreaseRealResources(); });
}
// Each module is reset, not just those the next step will touch, so that no requirement of a
// previously tested step remains in the count.
void cmMcmManager::initializeRequirementsOnResources() {
    forEachMcm_([](cmMcm& m) { m.initializeRequirementsOnResources(); });
}
void cmMcmManager::increaseRequirementsOnResources(CpuUsage* u) {
    forEachMcmOf_(u, [](cmMcm& m) { m.increaseRequirementsOnResources(); });
}
void cmMcmManager::decreaseRequirementsOnResources(CpuUsage* u) {
    forEachMcmOf_(u, [](cmMcm& m) { m.decreaseRequirementsOnResources(); });
}
void cmMcmManager::increaseRealResourcesByRequirements() {
    forEachMcm_([](cmMcm& m) { m.increaseRealResourcesByRequirements(); });
}
void cmMcmManager::decreaseRealResourcesByRequirements() {
    forEachMcm_([](cmMcm& m) { m.decreaseRealResourcesByRequirements(); });
}
void cmMcmManager::increaseVirtualResourcesByRequirements() {
    forEachMcm_([](cmMcm& m) { m.increaseVirtualResourcesByRequirements(); });
}
void cmMcmManager::decreaseVirtualResourcesByRequirements() {
    forEachMcm_([](cmMcm& m) { m.decreaseVirtualResourcesByRequirements(); });
}

void cmMcmManager::mcmsCpuArray(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                                BitArray& out) const {
    const CpuManager* book = machine() ? machine()->cpuManager() : nullptr;
    // Shrinking to zero first drops whatever the caller's array held, so old bits cannot mix with
    // the module cpus added below.
    out.resize(0);
    out.resize(book ? book->availCpusBArray().size() : 0);
    for (auto it = first; it != last; ++it)
        if (const OxMcm* m = getMCM(*it)) out |= m->cpus();
}

void cmMcmManager::mcmsAdpList(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                               std::list<OxAdapter*>& out) const {
    // An id listed twice appends its adapters twice, whereas in mcmsCpuArray a repeated id changes
    // nothing because the sets are merged by OR.
    out.clear();
    for (auto it = first; it != last; ++it)
        if (const OxMcm* m = getMCM(*it)) out.insert(out.end(), m->adapterList().begin(), m->adapterList().end());
}

namespace {
// The name of an SMT state as the reasons show it: 0 off, 1 and 3 on, 2 not supported.
const char* smt_state_name(int state) {
    switch (state) {
        case 0: return "SMT_DISABLED";
        case 1:
        case 3: return "SMT_ENABLED";
        case 2: return "SMT_NOT_SUPPORT";
        default: return "SMT_UNKNOWN";
    }
}
}  // namespace

// ---- the memory/adapter affinity test ----

namespace {
constexpr uint64_t kAfntFlag = D_NEGOTIATE;  // the "AFNT:" lines
constexpr int kUnlimited = 2147483647;

// This also decides whether adpCounts has entries: createSingleMcmUsages leaves it empty when the
// answer is false. Code that indexes adpCounts must ask this first or check the size.
bool counts_adapters(const McmReq& r) {
    return r.adpAffinity != 5 && r.adpAffinity != 8;
}
// Gates the placements that span several modules, both in the search loop of check_usage and in
// check_createMultiMcmsUsages.
bool preferred_level(const McmReq& r) {
    return r.memAffinity == 1 || r.adpAffinity == 4;
}
}  // namespace

// The position in this vector is the id that cpuCounts, perMcmUsages, adpCounts and the
// combinations use. It is fetched anew by several steps of one test, so the module list must not
// change while a test runs.
std::vector<const OxMcm*> cmMcmManager::modules_() const {
    std::vector<const OxMcm*> out;
    UiLink<OxMcm>* cur = nullptr;
    for (const OxMcm* m = getFirstMCM(cur); m; m = getNextMCM(cur)) out.push_back(m);
    return out;
}

// A request for cores is converted to cpus with the core book's sibling count, or 0 when there is
// no such book. A request that comes to zero cpus is not accounted, so its placements never mark
// cpus as taken.
bool cmMcmManager::accounted_(const McmReq& req) const {
    OxMachine* m = machine();
    const auto* coreBook = m ? dynamic_cast<const cmPCoreManager*>(m->pcoreManager()) : nullptr;
    const int siblings = coreBook ? coreBook->getSiblingCnt() : 0;
    const int cpus = req.pcore.pcoreMode != 0 ? req.pcore.cpuReq(siblings) : req.cpuReq();
    return cpus != 0 && isConsumableCpusEnabled();
}

int cmMcmManager::bookCheck_(const McmReq& req, bool coreBook, int tasksWanted,
                             std::vector<CpuUsage*>& usages, const BitArray* mask, int when,
                             int* satisfied) const {
    OxMachine* m = machine();
    const auto* cpus = m ? dynamic_cast<const cmCpuManager*>(m->cpuManager()) : nullptr;
    const auto* cores = m ? dynamic_cast<const cmPCoreManager*>(m->pcoreManager()) : nullptr;
    if (!cpus) return 0;
    // The books are asked for at least one task instead of the real minimum, because they answer 0
    // when they find fewer than needed. This way a module that holds 2 of 5 tasks still reports
    // its 2, and check_usage compares the sum with tasksNeeded itself.
    const int one = 1;
    if (req.pcore.pcoreMode == 0)
        return cpus->check_usage(req.cpuReq(), one, tasksWanted, usages, mask, when);
    if (!coreBook || !cores)
        return cpus->check_usage(req.pcore.pcoreCount, one, tasksWanted, usages, mask, when);
    // The core book needs a variable to write to even when the caller passed null for satisfied.
    int scratch = 0;
    return cores->check_usage(req.pcore, one, tasksWanted, usages, mask, when,
                              satisfied ? *satisfied : scratch);
}

void cmMcmManager::createSingleMcmUsages(std::vector<int>& cpuCounts, UsageLists& perMcmUsages,
                                         std::vector<int>& adpCounts, const McmReq& req, int tasksWanted,
                                         int when) const {
    // The lists are cleared without releasing references, so perMcmUsages must hold no usages on
    // entry; deleteSingleMcmUsages is what releases them.
    cpuCounts.clear();
    perMcmUsages.clear();
    adpCounts.clear();
    OxMachine* m = machine();
    const int smt = m ? m->get_smt_state() : 0;
    // The same condition stands in check_createMultiMcmsUsages. The two must agree, or tasks
    // within a module and tasks across modules would be counted by different books.
    const bool core = smt == 1 || smt == 3 || req.pcore.cpusPerCore != 0;
    for (const OxMcm* module : modules_()) {
        BitArray mask = module->cpus();
        // The module's set may be shorter than the processor book's; it is widened so that both
        // cover the same cpu numbers.
        if (const CpuManager* book = m ? m->cpuManager() : nullptr)
            if (mask.size() < book->availCpusBArray().size()) mask.resize(book->availCpusBArray().size());
        // An entry is added even for a module that holds no task, which keeps the lists aligned by
        // position.
        perMcmUsages.emplace_back();
        cpuCounts.push_back(bookCheck_(req, core, tasksWanted, perMcmUsages.back(), &mask, when, nullptr));
        // The platform's adapters answer no affinity usage of a step, so a module's adapters serve none.
        if (counts_adapters(req)) adpCounts.push_back(0);
    }
}

// Adds up what the chosen modules can hold. With cpuCounts {2, 3} and the combination {0, 1}, the
// answer is 5 if adapters are not counted. If they are, the smaller sum wins, so adpCounts {0, 0}
// gives 0. The sums are 64-bit and capped at the largest int before they are returned.
int cmMcmManager::checkSingleMcmUsages(const std::vector<int>& cpuCounts, const std::vector<int>& adpCounts,
                                       const std::vector<int>& comb, const McmReq& work) const {
    if (comb.empty()) return 0;
    int64_t cpu = 0, adp = 0;
    for (int id : comb) {
        cpu += cpuCounts[static_cast<size_t>(id)];
        if (static_cast<size_t>(id) < adpCounts.size()) adp += adpCounts[static_cast<size_t>(id)];
    }
    const int64_t n = counts_adapters(work) ? std::min(cpu, adp) : cpu;
    return static_cast<int>(std::min<int64_t>(n, kUnlimited));
}

// Finds tasks whose cpus may lie across the modules of the combination. It appends nothing and
// answers 0 while memory affinity is 0 or adapters are required, so a search still on its strict
// level stays within single modules.
int cmMcmManager::check_createMultiMcmsUsages(std::vector<CpuUsage*>& multiUsages, const BitArray& taken,
                                              const std::vector<int>& comb, const McmReq& work,
                                              int tasksWanted, int when) const {
    if (work.memAffinity == 0 || work.adpAffinity == 3 || !preferred_level(work)) return 0;
    const std::vector<const OxMcm*> modules = modules_();
    BitArray mask = taken;
    mask.reset(0);
    for (int id : comb) {
        const BitArray& cpus = modules[static_cast<size_t>(id)]->cpus();
        if (mask.size() < cpus.size()) mask.resize(cpus.size());
        mask |= cpus;
    }
    // What remains are the combination's cpus that no earlier placement took: modules covering
    // cpus 0-7 with 0-3 taken leave 4-7. Untaken cpus of usages still waiting in the per-module
    // lists remain in the mask, which is why collectMcmUsages tests for clashes.
    mask -= taken;
    // bookCheck_ appends, so usages left from an earlier combination are released first; otherwise
    // they would be offered again.
    release_cpu_usages(multiUsages, "cmMcmManager::check_createMultiMcmsUsages");
    OxMachine* m = machine();
    const int smt = m ? m->get_smt_state() : 0;
    const bool core = smt == 1 || smt == 3 || work.pcore.cpusPerCore != 0;
    const int count = bookCheck_(work, core, tasksWanted, multiUsages, &mask, when, nullptr);
    // The book knows nothing of modules, so each usage gets its module ids here. Usages from a
    // single module get theirs in collectMcmUsages.
    for (CpuUsage* u : multiUsages) {
        std::vector<int> ids;
        getMcmIds(u, ids);
        u->addMcmIds(ids);
    }
    return count;
}

// Turns the counts found for a combination into placements. On entry count is the number of tasks
// wanted, on return the number really placed. Usages within one module are used first, in the
// order of comb, and those spanning modules fill the rest. cpuCounts, adpCounts, perMcmUsages and
// taken are updated so that the next combination sees what is left.
void cmMcmManager::collectMcmUsages(std::vector<RSetUsage*>& usages, std::vector<int>& cpuCounts,
                                    UsageLists& perMcmUsages, std::vector<CpuUsage*>& multiUsages,
                                    BitArray& taken, std::vector<int>& adpCounts,
                                    const std::vector<int>& comb, const McmReq& work, int& count,
                                    int when) const {
    const bool accounted = accounted_(work);
    const bool adapters = counts_adapters(work);
    const std::vector<const OxMcm*> modules = modules_();
    int64_t sumCpu = 0, sumAdp = 0;
    for (int id : comb) {
        sumCpu += cpuCounts[static_cast<size_t>(id)];
        if (adapters) sumAdp += adpCounts[static_cast<size_t>(id)];
    }
    // With count 4 and cpuCounts {2, 1}, at most 3 tasks come from single modules. When adapters
    // are required their sum lowers this further.
    int64_t limit = std::min<int64_t>(count, sumCpu);
    if (work.adpAffinity == 3) limit = std::min(limit, sumAdp);
    int got = 0, adpGot = 0;
    std::vector<CpuUsage*> collected;
    auto take = [&](CpuUsage* u) {
        if (accounted) {
            if (taken.size() < u->cpuBArray().size()) taken.resize(u->cpuBArray().size());
            taken |= u->cpuBArray();
        }
    };
    for (int id : comb) {
        const size_t i = static_cast<size_t>(id);
        while (got < limit) {
            // Real usages are drawn only for a placement now; for "ever" the loop just counts.
            if (when == 0) {
                std::vector<CpuUsage*>& list = perMcmUsages[i];
                if (list.empty()) break;
                // Erasing the usage from the list moves its reference to collected.
                // deleteSingleMcmUsages then cannot release it a second time.
                CpuUsage* u = list.front();
                list.erase(list.begin());
                // Marked as taken at once, so that the loop over multiUsages below can refuse a
                // usage that shares one of these cpus.
                take(u);
                u->addMcmIds({modules[i]->mcmId()});
                collected.push_back(u);
            }
            ++got;
            --cpuCounts[i];
        }
        if (adapters)
            while (adpGot < limit) {
                if (when == 0 && adpCounts[i] == 0) break;
                ++adpGot;
                --adpCounts[i];
            }
    }
    // Each usage either loses its reference here or passes it to collected. Clashes are tested
    // only for accounted requests; others may share cpus.
    for (CpuUsage* u : multiUsages) {
        const bool clash = accounted && u->touches(taken);
        if (got >= count || clash) {
            u->rel_ref("cmMcmManager::collectMcmUsages");
            continue;
        }
        collected.push_back(u);
        ++got;
    }
    // The references were dropped or moved above, so the vector is emptied without a release;
    // check_usage calls release_cpu_usages on it afterwards.
    multiUsages.clear();
    if (adapters && adpGot < count)
        for (int id : comb) {
            const size_t i = static_cast<size_t>(id);
            while (adpCounts[i] > 0 && adpGot < count) {
                --adpCounts[i];
                ++adpGot;
            }
        }
    // If adapters are required, a task needs both sides: 3 usages with 2 adapter places give 2
    // tasks.
    count = work.adpAffinity == 3 ? std::min(got, adpGot) : got;
    size_t handed = 0;
    if (when == 0 && count > 0)
        for (; handed < collected.size() && static_cast<int>(handed) < count; ++handed) {
            // For usages from single modules this repeats the earlier mark without effect. Usages
            // across modules are marked here for the first time, so that later combinations leave
            // their cpus alone.
            take(collected[handed]);
            usages.push_back(new RSetUsage(collected[handed]));
        }
    // What was collected holds the lists' references: handed over ones go with their records.
    release_cpu_usages(collected, "cmMcmManager::collectMcmUsages");
}

// Steps to the following id: with ids {0, 1, 2}, {1} becomes {2}. At the last id, for an unknown
// id or for a combination of another size, it answers 0 and leaves comb as it was.
int cmMcmManager::getNextSingleMcmCombination(const std::vector<int>& ids, std::vector<int>& comb) {
    if (comb.size() != 1) return 0;
    auto it = std::find(ids.begin(), ids.end(), comb[0]);
    if (it == ids.end() || std::next(it) == ids.end()) return 0;
    comb[0] = *std::next(it);
    return 1;
}

// Goes through the combinations of one size, then moves to the first of the next size. With ids
// {0, 1, 2} and comb {2}, the calls yield {0, 1}, {0, 2}, {1, 2} and {0, 1, 2}, then 0. The ids
// come by value because they are sorted here.
int cmMcmManager::getNextMultiMcmCombination(std::vector<int> ids, std::vector<int>& comb) {
    const int k = static_cast<int>(comb.size());
    std::sort(ids.begin(), ids.end());
    std::sort(comb.begin(), comb.end());
    if (next_combination(ids.begin(), ids.end(), comb.begin(), comb.end(), k)) return 1;
    if (static_cast<int>(ids.size()) > k) {
        comb.assign(ids.begin(), ids.begin() + k + 1);
        return 1;
    }
    return 0;
}

// Releases the usages that were found but never placed; placed ones have already left these lists.
void cmMcmManager::deleteSingleMcmUsages(UsageLists& perMcmUsages) {
    for (std::vector<CpuUsage*>& list : perMcmUsages)
        release_cpu_usages(list, "cmMcmManager::deleteSingleMcmUsages");
    perMcmUsages.clear();
}

// check_usage compares the result with the plain text "memory/adapter affinity" to set prefLevel,
// so a change of wording here must be made there too. Without memory affinity and with adapters
// required, cpuCounts {0, 2} and adpCounts {0, 0} give the "(adp)" text.
string cmMcmManager::determineLackingResource(const McmReq& req, const std::vector<int>& cpuCounts,
                                              const std::vector<int>& adpCounts) {
    // An empty vector also counts as all zero, which is the case for adpCounts when the request
    // does not count adapters.
    auto none = [](const std::vector<int>& v) {
        return std::all_of(v.begin(), v.end(), [](int x) { return x == 0; });
    };
    const bool cpus = none(cpuCounts);
    const bool adps = none(adpCounts);
    if (req.memAffinity != 0) {
        if (req.adpAffinity != 3) return "memory/adapter affinity";
        return adps ? "memory/adapter affinity(adp)" : "memory/adapter affinity";
    }
    if (req.adpAffinity != 3) return cpus ? "memory/adapter affinity(cpu)" : "memory/adapter affinity";
    if (cpus && adps) return "memory/adapter affinity(cpu & adapter)";
    if (adps) return "memory/adapter affinity(adp)";
    if (cpus) return "memory/adapter affinity(cpu)";
    return "memory/adapter affinity";
}

// Starts from the strictest form of the request and tries combinations of modules until
// tasksWanted tasks are placed. When the combinations run out it relaxes one condition and starts
// over from the first module. Placements of earlier levels are kept, so met only grows. Fewer than
// tasksWanted still succeed if tasksNeeded is reached.
int cmMcmManager::check_usage(const McmReq& req, const int& tasksNeeded, const int& tasksWanted,
                              std::vector<RSetUsage*>& usages, OxMcm*, const int& when, int& tasksMet,
                              int& prefLevel) const {
    dprintfx(D_USAGE, "cmMcmManager::check_usage: Entered\n");
    OxMachine* m = machine();
    const char* name = m ? m->name().c_str() : "";
    const int smt = m ? m->get_smt_state() : 0;
    const bool accounted = accounted_(req);
    auto exiting = [](int at, int result) {
        dprintfx(D_USAGE, "cmMcmManager::check_usage: Exiting(%d)\n", at);
        return result;
    };

    // Ever, with memory affinity and adapters not required: the machine as a whole answers.
    if (when == 1 && req.memAffinity != 0 && req.adpAffinity != 3) {
        if (accounted) {
            // The question is whether the machine could ever hold the tasks, so the usages found
            // are released and only their number is kept.
            std::vector<CpuUsage*> scratch;
            const bool core = !(smt == 2 && req.pcore.cpusPerCore == 0);
            tasksMet = bookCheck_(req, core, tasksWanted, scratch, nullptr, when, &prefLevel);
            release_cpu_usages(scratch, "cmMcmManager::check_usage");
        } else {
            tasksMet = tasksWanted;
        }
        return exiting(175, tasksMet > 0 ? 0 : -1);
    }

    BitArray taken;
    if (const CpuManager* book = m ? m->cpuManager() : nullptr) taken.resize(book->availCpusBArray().size());
    std::vector<int> cpuCounts, adpCounts;
    UsageLists perMcmUsages;
    std::vector<CpuUsage*> multiUsages;
    createSingleMcmUsages(cpuCounts, perMcmUsages, adpCounts, req, tasksWanted, when);
    // Summed before the search lowers cpuCounts; the failure branches at the end need the number
    // the modules could hold at the start.
    int64_t totalSingle = 0;
    for (int c : cpuCounts) totalSingle += c;
    std::vector<int> ids(cpuCounts.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>(i);
    std::vector<int> comb;
    // A machine without modules leaves comb empty, so the loop is skipped and met stays 0.
    if (!ids.empty()) comb.push_back(ids.front());
    McmReq work = req;
    // The working copy begins with adapters required unless the request is one that does not count
    // them. Memory affinity is likewise set to 0 unless memKept. The steps at the end of the loop
    // bring back the request's own preference values.
    if (work.adpAffinity != 5 && work.adpAffinity != 8) work.adpAffinity = 3;
    const bool memKept =
        (req.memAffinity == 2 && req.adpAffinity == 5) || (req.memAffinity == 8 && req.adpAffinity == 8);
    if (!memKept) work.memAffinity = 0;
    int met = 0, prefMet = 0, fails = 0;
    const int modules = static_cast<int>(ids.size());

    while (!comb.empty() && met < tasksWanted) {
        int count = checkSingleMcmUsages(cpuCounts, adpCounts, comb, work);
        // Tasks across modules are looked for only when the single modules of this combination
        // cannot fill the remainder.
        if (preferred_level(work) && met + count < tasksWanted && comb.size() > 1)
            count += check_createMultiMcmsUsages(multiUsages, taken, comb, work, tasksWanted, when);
        if (count <= 0) {
            ++fails;
        } else {
            // Places one task per module and visit, which spreads the tasks. With two modules that
            // hold 2 each and 4 tasks wanted, the order is module 0, 1, 0, 1.
            if (req.taskPlacement == 7 && comb.size() == 1) count = 1;
            count = std::min(count, tasksWanted - met);
            collectMcmUsages(usages, cpuCounts, perMcmUsages, multiUsages, taken, adpCounts, comb, work,
                             count, when);
            if (work.memAffinity == 1 || work.adpAffinity == 4 ||
                (req.adpAffinity == 4 && work.adpAffinity == 5))
                prefMet += count;
            met += count;
            --fails;
        }
        // Covers the usages that were found for a combination but not passed through
        // collectMcmUsages.
        release_cpu_usages(multiUsages, "cmMcmManager::check_usage");
        if (met >= tasksWanted) break;
        // The next combination of modules, or the next rung of the relaxation ladder.
        if (comb.size() == 1 && getNextSingleMcmCombination(ids, comb)) continue;
        // Starts another round over the modules as long as the last one placed something. With two
        // modules, a round in which both fail leaves fails at 2 and ends the repetition; one
        // success and one failure leave 0 and allow another round.
        if (req.taskPlacement == 7 && comb.size() == 1 && fails < modules) {
            comb.assign(1, ids.front());
            fails = 0;
            continue;
        }
        if (preferred_level(work) && modules >= 2) {
            if (comb.size() <= 2) {
                // After the last single module this yields the first pair, then the other pairs,
                // then the first triple. From three modules on, the next step goes straight to the
                // full set, which avoids trying every larger combination.
                if (getNextMultiMcmCombination(ids, comb)) continue;
            } else if (static_cast<int>(comb.size()) < modules) {
                comb = ids;
                continue;
            }
        }
        // One condition is relaxed per pass, so each level gets a full search. A request with
        // adpAffinity 4 and memAffinity 1 goes through the pairs (3, 0), (4, 0), (4, 1) and (5,
        // 1), then stops.
        if (req.adpAffinity == 4 && work.adpAffinity == 3)
            work.adpAffinity = 4;
        else if (req.memAffinity == 1 && work.memAffinity == 0)
            work.memAffinity = 1;
        else if (req.adpAffinity == 4 && work.adpAffinity == 4)
            work.adpAffinity = 5;
        else
            break;
        // Each level begins again at the first module because a module refused before may now hold
        // tasks.
        comb.assign(1, ids.front());
        fails = 0;
    }
    deleteSingleMcmUsages(perMcmUsages);
    // Tasks placed on the strict first level add nothing to prefMet: 4 tasks placed, 3 of them
    // after relaxing to a preference, give -3.
    prefLevel = -prefMet;
    auto succeed = [&] {
        dprintfx(kAfntFlag, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
                 name, met);
        tasksMet = met;
        return exiting(421, 0);
    };
    if (met >= tasksWanted || met >= tasksNeeded) return succeed();

    const string lacking = determineLackingResource(req, cpuCounts, adpCounts);
    prefLevel = lacking == "memory/adapter affinity" ? static_cast<int>(comb.size()) : 0;
    // An unmet preference does not refuse the machine: the reason is stored, the placements made
    // so far stay in usages, and tasksMet may be below tasksNeeded although the result is 0.
    if (((req.memAffinity == 1 && req.adpAffinity != 3) || (req.adpAffinity == 4 && req.memAffinity != 0)) &&
        req.pcore.pcoreMode == 0) {
        StepScheduleResult::storeMachineResult(
            814,
            "The \" %s \"  preference of this job step cannot be satisfied on this machine. The resource "
            "preference "
            "can be satisfied for only %d of the %d tasks requested. This job step can run on this machine "
            "because the "
            "request is a preference. The SMT status for this machine is \" %s \". \n",
            lacking.c_str(), 0, tasksNeeded, smt_state_name(smt));
        return succeed();
    }
    // On failure the caller gets no placements. The whole vector is deleted and emptied, including
    // entries it held before the call, so it should be passed in empty.
    for (RSetUsage* u : usages) delete u;
    usages.clear();
    StepScheduleResult::storeMachineResult(
        815,
        "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The resource "
        "requirement can "
        "be satisfied for only %d of the %d tasks requested. The SMT status for this machine is \" %s \". \n",
        lacking.c_str(), 0, tasksNeeded, smt_state_name(smt));
    int result;
    // Uses the counts from before the search: modules holding {2, 1} tasks with 4 needed give -1,
    // and {0, 0} gives -2.
    if (totalSingle > 0 && totalSingle < tasksNeeded) {
        dprintfx(kAfntFlag,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is not sufficient, %d (can provid) < %d "
                 "(minimal required).\n",
                 name, met, tasksNeeded);
        result = -1;
    } else if (totalSingle <= 0) {
        dprintfx(kAfntFlag, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n", name);
        result = -2;
    } else {
        // The step's adapter request is not part of its module request: none to try on another fabric.
        dprintfx(kAfntFlag, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient. (%s)\n", name,
                 "<NULL>");
        result = -1;
    }
    tasksMet = 0;
    return exiting(414, result);
}

// ---- module summaries ----

OxMcmSummary& OxMcmSummary::operator=(const OxMcmSummary& other) {
    // The members are copied one by one, so a new field must be added here as well as in operator<
    // if it is to tell summaries apart.
    if (this == &other) return *this;
    numCpus = other.numCpus;
    ports = other.ports;
    return *this;
}

OxMcmSummary::~OxMcmSummary() { dprintfx(D_PRIO, "delete OxMcmSummary %p\n", static_cast<void*>(this)); }

// Network id is compared before adapter count at each map position: with equal cpu counts, {1: 2}
// comes before {1: 3}, and {1: 9} before {2: 1}.
bool OxMcmSummary::operator<(const OxMcmSummary& b) const {
    if (numCpus != b.numCpus) return numCpus < b.numCpus;
    auto i = ports.begin();
    auto j = b.ports.begin();
    for (; i != ports.end() && j != b.ports.end(); ++i, ++j) {
        if (i->first != j->first) return i->first < j->first;
        if (i->second != j->second) return i->second < j->second;
    }
    // If one map is the beginning of the other, the shorter sorts first; equal summaries answer
    // false both ways, as an ordered container's comparison requires.
    return i == ports.end() && j != b.ports.end();
}
