// The central manager's processor-core book: per-core task counts and the processor-core fit test.
#include "cm/books/cmPCoreManager.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMachineBooks.h"
#include "job/StepScheduleResult.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/OxMachine.h"
#include "util/Algorithms.h"

namespace {

// The combination search stops after this many attempts.
constexpr int kMaxCombinationAttempts = 10002;

// Names the requirement in the 796 and 815 messages below; the thread refusal (791) passes its own
// text instead.
const char* const kCoreAffinity = "processor core affinity";

// Reason 796 (and 791) in its two texts: two blanks or one before "The resource".
void store_core_reason(int code, bool twoBlanks, const char* what, const char* why, int met, int needed) {
    // The branches differ only in the blanks before "The resource", so a change of wording has to
    // be made in both.
    if (twoBlanks)
        StepScheduleResult::storeMachineResult(
            code,
            "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the "
            "following reason : \" %s \".  The resource requirement can be satisfied for only %d of the %d "
            "tasks requested.\n",
            what, why, met, needed);
    else
        StepScheduleResult::storeMachineResult(
            code,
            "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the "
            "following reason : \" %s \". The resource requirement can be satisfied for only %d of the %d "
            "tasks requested.\n",
            what, why, met, needed);
}

// The number in where goes only to the trace; the caller sees result alone. Leaving check_usage
// through this helper keeps an Exiting line for each Entered line.
int core_exit(int where, int result) {
    dprintfx(D_USAGE, "cmPCoreManager::check_usage: Exiting(%d)\n", where);
    return result;
}

// States 1 and 3 count as on. check_usage treats 2 as unsupported and 0 as a machine whose cores
// have one cpu each.
bool smt_on(int state) { return state == 1 || state == 3; }

}  // namespace

// ---- one core ----

OxPCore* cmPCore::allocPCore() { return new cmPCore; }

void cmPCore::initializeVirtualResources(int i) {
    counts_(true, [i](auto& n) { n.resetVirtual(i); });
}
// The counts are of running tasks, not of free room, so giving resources back lowers them by one
// and taking them, in the next method, raises them by one. A request that binds cores changes both
// counts, any other only taskCount, so the same request must be passed when a task ends as when it
// started.
void cmPCore::increaseRealResources(const PCoreReq& r) {
    counts_(bindsCores(r), [](auto& n) { n.decreaseReal(1); });
}
void cmPCore::decreaseRealResources(const PCoreReq& r) {
    counts_(bindsCores(r), [](auto& n) { n.increaseReal(1); });
}
// Both counts are reset whatever the request was, because the requirement tallies of a step under
// test may have touched either. The ByRequirements methods below cover both for the same reason.
void cmPCore::initializeRequirementsOnResources() {
    counts_(true, [](auto& n) { n.resetRequirement(); });
}
void cmPCore::increaseRequirementsOnResources(const PCoreReq& r) {
    counts_(bindsCores(r), [](auto& n) { n.increaseRequirement(1); });
}
void cmPCore::decreaseRequirementsOnResources(const PCoreReq& r) {
    counts_(bindsCores(r), [](auto& n) { n.decreaseRequirement(1); });
}
void cmPCore::increaseRealResourcesByRequirements() {
    counts_(true, [](auto& n) { n.increaseRealResourcesByRequirements(); });
}
void cmPCore::decreaseRealResourcesByRequirements() {
    counts_(true, [](auto& n) { n.decreaseRealResourcesByRequirements(); });
}
void cmPCore::increaseVirtualResourcesByRequirements() {
    counts_(true, [](auto& n) { n.increaseVirtualResourcesByRequirements(); });
}
void cmPCore::decreaseVirtualResourcesByRequirements() {
    counts_(true, [](auto& n) { n.decreaseVirtualResourcesByRequirements(); });
}

cmPCore::operator string() const {
    if (cmMachineBooks::scheduleByConsumableCpus()) {
        string text("Tasks Running = ");
        text += string(std::to_string(taskCount.getReal()));
        return text;
    }
    // A core without a machine, or a machine without a processor book, gives an empty text.
    // Otherwise the used cpus of the whole machine are cut down to those of this core.
    const CpuManager* book = machine() ? machine()->cpuManager() : nullptr;
    if (!book) return string();
    return (book->usedCpus().real() & cpus()).toString();
}

// ---- the core book ----

PCoreManager* cmPCoreManager::allocPCoreMgr() { return new cmPCoreManager; }

// The cast to cmPCore is unchecked. It holds because the daemon registers cmPCore::allocPCore
// before machines are built, so a core made by another allocator must not get into this list.
template <class Fn>
void cmPCoreManager::forEachCore_(Fn fn) {
    UiLink<OxPCore>* cur = nullptr;
    for (OxPCore* c = firstPart(cur); c; c = nextPart(cur)) fn(static_cast<cmPCore&>(*c));
}

// The test is whether usage and core share a cpu, not how many they share. A usage with cpus 0, 1
// and 4 on cores {0-3} and {4-7} therefore counts once on the first core and once on the second.
template <class Fn>
void cmPCoreManager::forEachCoreOf_(const CpuUsage* u, Fn fn) {
    forEachCore_([&](cmPCore& c) {
        if (u && u->touches(c.cpus())) fn(c);
    });
}

void cmPCoreManager::initializeVirtualResources(int i) {
    forEachCore_([i](cmPCore& c) { c.initializeVirtualResources(i); });
}
void cmPCoreManager::increaseRealResources(CpuUsage* u, const PCoreReq& r) {
    forEachCoreOf_(u, [&r](cmPCore& c) { c.increaseRealResources(r); });
}
void cmPCoreManager::decreaseRealResources(CpuUsage* u, const PCoreReq& r) {
    forEachCoreOf_(u, [&r](cmPCore& c) { c.decreaseRealResources(r); });
}
void cmPCoreManager::initializeRequirementsOnResources() {
    forEachCore_([](cmPCore& c) { c.initializeRequirementsOnResources(); });
}
void cmPCoreManager::increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& r) {
    forEachCoreOf_(u, [&r](cmPCore& c) { c.increaseRequirementsOnResources(r); });
}
void cmPCoreManager::decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& r) {
    forEachCoreOf_(u, [&r](cmPCore& c) { c.decreaseRequirementsOnResources(r); });
}
void cmPCoreManager::increaseRealResourcesByRequirements() {
    forEachCore_([](cmPCore& c) { c.increaseRealResourcesByRequirements(); });
}
void cmPCoreManager::decreaseRealResourcesByRequirements() {
    forEachCore_([](cmPCore& c) { c.decreaseRealResourcesByRequirements(); });
}
void cmPCoreManager::increaseVirtualResourcesByRequirements() {
    forEachCore_([](cmPCore& c) { c.increaseVirtualResourcesByRequirements(); });
}
void cmPCoreManager::decreaseVirtualResourcesByRequirements() {
    forEachCore_([](cmPCore& c) { c.decreaseVirtualResourcesByRequirements(); });
}

const cmCpuManager& cmPCoreManager::cpuBook_() const {
    // The cast gives null for a missing book as well as for one of another class, and both end in
    // the exception below. Callers can thus use the reference without a test of their own.
    const cmCpuManager* book = machine() ? dynamic_cast<const cmCpuManager*>(machine()->cpuManager()) : nullptr;
    if (!book) OXEXCEPT("cm/cmPCoreManager", "Processor-core book without the daemon's processor book.");
    return *book;
}

BitArray cmPCoreManager::getCpusPerPCoreMask(const int& cpusPerCore, const int& when) const {
    const cmCpuManager& book = cpuBook_();
    const BitArray& machineCpus = book.availCpusBArray();
    BitArray eligible = machineCpus;
    // With when at 1 the question is whether the machine could ever serve the request, so cpus in
    // use still count.
    if (when != 1) eligible -= book.usedCpus().usedInCurrentRange();
    // Zero means no limit per core, so the per-core selection is skipped.
    if (cpusPerCore == 0) return eligible;
    const int n = machineCpus.size();
    BitArray result(n, 0);
    UiLink<OxPCore>* cur = nullptr;
    for (OxPCore* core = firstPart(cur); core; core = nextPart(cur)) {
        const BitArray& coreCpus = core->cpus();
        // The scan for this core begins at its lowest cpu, since the bits are numbered over the
        // whole machine and not per core.
        int lowest = 0;
        while (lowest < coreCpus.size() && !coreCpus[lowest]) ++lowest;
        BitArray taken(n, 0);
        int count = 0;
        // Takes the lowest eligible cpus first and stops at cpusPerCore. With core cpus 4-7, cpu 5
        // in use and cpusPerCore 2, it takes 4 and 6.
        for (int c = lowest; c < n && count < cpusPerCore; ++c) {
            if (coreCpus[c] && eligible[c]) {
                taken += c;
                ++count;
            }
        }
        // A core that falls short adds nothing, not even the cpus it has: with cpusPerCore 2 and
        // one eligible cpu left, the core is absent from the mask.
        if (count == cpusPerCore) result |= taken;
    }
    return result;
}

void cmPCoreManager::getPCoreCpuArray(const std::vector<OxPCore*>& cores, BitArray& out) const {
    // Cutting the array to nothing first keeps bits of an earlier selection out of the new union.
    out.resize(0);
    out.resize(cpuBook_().availCpusBArray().size());
    for (const OxPCore* core : cores)
        if (core) out |= core->cpus();
}

int cmPCoreManager::check_usage(const PCoreReq& req, const int& tasksNeeded, const int& tasksWanted,
                                std::vector<CpuUsage*>& usages, const BitArray* mask, const int& when,
                                int& satisfied) const {
    dprintfx(D_USAGE, "cmPCoreManager::check_usage: Entered\n");
    const cmCpuManager& book = cpuBook_();
    const int smt = machine()->get_smt_state();

    // A request that may fall back to plain cpus passes this test, because it can still be served
    // without binding cores.
    if (!req.cpuFallback && smt == 2) {
        store_core_reason(796, true, kCoreAffinity, "SMT is not support on this machine", 0, tasksNeeded);
        return core_exit(169, 0);
    }
    // A null mask means no restriction, while a mask without a set bit leaves no cpu to choose, so
    // the search is not started.
    if (mask && mask->ones() == 0) {
        StepScheduleResult::storeMachineResult(
            815,
            "This machine cannot meet the \" %s \" request of this step. The number of tasks meeting the "
            "requirement = %d, needed = %d .\n",
            kCoreAffinity, 0, tasksNeeded);
        return core_exit(179, 0);
    }
    // A count of cpus per core has a meaning only with SMT on. The fallback gives no exemption
    // here, unlike in the test above.
    if (req.cpusPerCore != 0 && !smt_on(smt)) {
        store_core_reason(796, false, kCoreAffinity, "SMT is not enabled on this machine", 0, tasksNeeded);
        return core_exit(189, 0);
    }

    // Without SMT a core is one cpu: cpus spread over cores are whole cores.
    const int mode = req.pcoreMode == 2 && smt == 0 ? 1 : req.pcoreMode;
    const BitArray& machineCpus = book.availCpusBArray();
    const BitArray free = machineCpus - book.usedCpus().usedInCurrentRange();

    // If cpus are not a consumable resource, or plain cpus would do, the long-term question is
    // answered with tasksWanted at once. No usages are appended on this path.
    if (when == 1 && (!isConsumableCpusEnabled() || req.cpuFallback)) return core_exit(279, tasksWanted);

    const int siblings = getSiblingCnt();
    // With 4 cpus per core a request for 8 per core can be met by no choice of cores, so it is
    // refused before the search, unless the fallback may serve it.
    if (req.cpusPerCore > siblings && !req.cpuFallback) {
        dprintfx(D_PRIO, "AFNT:#cmPCoreManager# not enough processor cores with sufficient cpus \n");
        store_core_reason(796, true, kCoreAffinity, "The number of cpus per core requested cannot be met", 0,
                          tasksNeeded);
        return core_exit(297, 0);
    }
    // Compares the threads of a task with the cpus its cores offer. With SMT on, 4 siblings and 2
    // cores hold 8 threads but not 9; with state 0 the same 2 cores hold only 2.
    bool threadsFit = true;
    if (smt_on(smt))
        threadsFit = siblings * req.pcoreCount >= req.parallelThreads;
    else if (smt == 0)
        threadsFit = req.pcoreCount >= req.parallelThreads;
    if (!threadsFit) {
        dprintfx(D_PRIO,
                 "AFNT:#cmPCoreManager# Not enough processor cores with sufficient cpus to bind all Parallel "
                 "Threads. \n");
        store_core_reason(791, true, "Parallel Threads",
                          "The number of cpus from requested Cores are not enough to bind requested Parallel "
                          "Threads",
                          0, tasksNeeded);
        return core_exit(308, 0);
    }

    // Cores per task k and cpus per task c (in mode 1 c is what the chosen cores give).
    int k = 0;
    int c = 0;
    if (mode == 1) {
        k = req.pcoreCount > 0 ? req.pcoreCount : 1;
    } else {
        // Here pcoreCount is a number of cpus, and k is the fewest cores that can hold them at d
        // cpus each. With 6 cpus and 4 siblings, k is 2 when cpusPerCore is 0 and 3 when it is 2.
        // The lower bound of 1 on d avoids a division by zero.
        c = std::max(req.pcoreCount, 1);
        int d = req.cpusPerCore == 0 ? siblings : std::min(req.cpusPerCore, siblings);
        if (d < 1) d = 1;
        k = static_cast<int>(std::ceil(static_cast<float>(c) / static_cast<float>(d)));
    }

    // A core needs at least one usable cpu to be a candidate, even when the request sets no number
    // per core.
    const int least = std::max(req.cpusPerCore, 1);
    std::vector<OxPCore*> candidates;
    UiLink<OxPCore>* cur = nullptr;
    for (OxPCore* core = firstPart(cur); core; core = nextPart(cur)) {
        BitArray usable = core->cpus();
        if (when != 1) usable &= free;
        if (mask) usable &= *mask;
        if (usable.ones() >= least) candidates.push_back(core);
    }

    int total = 0;
    if (k <= static_cast<int>(candidates.size())) {
        // Clears the tallies left by an earlier test. They live in the cores, so this const method
        // still changes the cores it looks at.
        for (OxPCore* core : candidates) core->setTasksRunningAcc(0);
        std::vector<OxPCore*> comb(candidates.begin(), candidates.begin() + k);
        // Computed once for the whole search. It does not follow the tasks placed below, which is
        // enough because the cores of a placed task leave the candidates.
        const BitArray perCoreMask = getCpusPerPCoreMask(req.cpusPerCore, when);
        for (int attempts = 1;; ++attempts) {
            BitArray sel;
            getPCoreCpuArray(comb, sel);
            if (req.cpusPerCore != 0) sel &= perCoreMask;
            // Taken before the mask is applied, so in this mode the test below passes only if the
            // mask removes none of the chosen cpus. A core that the mask cuts in part is not
            // accepted as a whole core.
            if (mode == 1) c = sel.ones();
            if (mask) sel &= *mask;

            bool placed = false;
            if (sel.ones() >= c && c >= 1) {
                int r = book.check_usage(c, 1, tasksWanted, usages, &sel, when);
                total += r;
                placed = r != 0;
            }
            bool searching = true;
            if (placed) {
                // The cores of a placed task leave the candidates, so later combinations cannot
                // choose them again. The search then restarts with the first k of those left.
                for (OxPCore* core : comb) {
                    core->setTasksRunningAcc(core->tasksRunningAcc + 1);
                    candidates.erase(std::find(candidates.begin(), candidates.end(), core));
                }
                if (static_cast<int>(candidates.size()) < k)
                    searching = false;
                else
                    comb.assign(candidates.begin(), candidates.begin() + k);
            } else if (!next_combination(candidates.begin(), candidates.end(), comb.begin(), comb.end(), k)) {
                // Candidates need only hold the least number of usable cpus, so k cores may be too
                // few for c. When the combinations of k are used up, k grows by one and stays at
                // that size for the following tasks.
                if (mode == 2 && static_cast<int>(candidates.size()) > k) {
                    ++k;
                    comb.assign(candidates.begin(), candidates.begin() + k);
                } else {
                    searching = false;
                }
            }
            // Bounds the time spent: 32 candidates taken 4 at a time already give 35960
            // combinations. Tasks placed before the stop still count.
            if (attempts >= kMaxCombinationAttempts) {
                dprintfx(D_PRIO,
                         "AFNT:#cmPCoreManager# The maximium iterations over processor core combinations reached. "
                         "Could not find enough processor cores.\n");
                searching = false;
            }
            if (total >= tasksWanted || !searching) break;
        }
    }

    // Reaching tasksNeeded is enough for success; tasksWanted only ends the search early. Below
    // that number the partial result is given back before the fallback asks for plain cpus.
    if (total < tasksNeeded) {
        release_cpu_usages(usages, "cmPCoreManager::check_usage");
        if (req.cpuFallback) {
            const int c2 = smt_on(smt) ? req.cpuReq(siblings) : req.pcoreCount;
            std::vector<CpuUsage*> fresh;
            total = book.check_usage(c2, tasksNeeded, tasksWanted, fresh, mask, when);
            usages.insert(usages.end(), fresh.begin(), fresh.end());
            // The fallback's usages were appended just before, so a second shortfall has to
            // release them too.
            if (total < tasksNeeded) release_cpu_usages(usages, "cmPCoreManager::check_usage");
        }
        if (total < tasksNeeded) {
            // Reports the count of the last attempt: that of the fallback if it ran, otherwise
            // that of the core search.
            satisfied = total;
            store_core_reason(796, true, kCoreAffinity, "not enough processor cores available on this machine",
                              total, tasksNeeded);
            return core_exit(649, 0);
        }
    }
    return core_exit(649, total);
}
