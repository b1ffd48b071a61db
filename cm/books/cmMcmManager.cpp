// The central manager's multi-chip-module book: per-module task counts, module cpu sets and summaries.
#include "cm/books/cmMcmManager.h"

#include <string>

#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/books/cmPCoreManager.h"
#include "job/StepScheduleResult.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxMachine.h"

// ---- one module ----

OxMcm* cmMcm::allocMcm() { return new cmMcm; }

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

template <class Fn>
void cmMcmManager::forEachMcm_(Fn fn) {
    UiLink<OxMcm>* cur = nullptr;
    for (OxMcm* m = getFirstMCM(cur); m; m = getNextMCM(cur)) fn(static_cast<cmMcm&>(*m));
}

template <class Fn>
void cmMcmManager::forEachMcmOf_(const CpuUsage* u, Fn fn) {
    forEachMcm_([&](cmMcm& m) {
        if (u && u->touches(m.cpus())) fn(m);
    });
}

void cmMcmManager::initializeVirtualResources(int i) {
    forEachMcm_([i](cmMcm& m) { m.initializeVirtualResources(i); });
}
void cmMcmManager::increaseRealResources(CpuUsage* u) {
    forEachMcmOf_(u, [](cmMcm& m) { m.increaseRealResources(); });
}
void cmMcmManager::decreaseRealResources(CpuUsage* u) {
    forEachMcmOf_(u, [](cmMcm& m) { m.decreaseRealResources(); });
}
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
    out.resize(0);
    out.resize(book ? book->availCpusBArray().size() : 0);
    for (auto it = first; it != last; ++it)
        if (const OxMcm* m = getMCM(*it)) out |= m->cpus();
}

void cmMcmManager::mcmsAdpList(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                               std::list<OxAdapter*>& out) const {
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

int cmMcmManager::check_usage(const McmReq& req, const int& tasksNeeded, const int& tasksWanted,
                              std::vector<RSetUsage*>& usages, OxMcm*, const int& when, int& tasksMet,
                              int& prefLevel) const {
    dprintfx(D_USAGE, "cmMcmManager::check_usage: Entered\n");
    OxMachine* m = machine();
    const auto* cpuBook = m ? dynamic_cast<const cmCpuManager*>(m->cpuManager()) : nullptr;
    const auto* coreBook = m ? dynamic_cast<const cmPCoreManager*>(m->pcoreManager()) : nullptr;
    prefLevel = 0;
    tasksMet = 0;
    const bool accounted = req.cpuReq() != 0 && isConsumableCpusEnabled();
    std::vector<CpuUsage*> found;
    if (when == 1 && !accounted) {
        tasksMet = tasksWanted;
    } else if (cpuBook && coreBook) {
        const PCoreReq& core = req.pcore;
        const int smt = m->get_smt_state();
        if (core.pcoreMode == 0)
            tasksMet = cpuBook->check_usage(req.cpuReq(), 1, tasksWanted, found, nullptr, when);
        else if (smt == 2 && core.cpusPerCore == 0)
            tasksMet = cpuBook->check_usage(core.pcoreCount, 1, tasksWanted, found, nullptr, when);
        else
            tasksMet = coreBook->check_usage(core, 1, tasksWanted, found, nullptr, when, prefLevel);
    }
    bool fits = tasksMet > 0 && tasksMet >= tasksNeeded;
    int result = fits ? 0 : -1;
    if (!fits) {
        // The reasons report the tasks that could be placed, so that a user sees how far the machine is
        // from the request.
        const int placed = tasksMet;
        const char* smt = m ? smt_state_name(m->get_smt_state()) : "";
        const bool preference = ((req.memAffinity == 1 && req.adpAffinity != 3) ||
                                 (req.adpAffinity == 4 && req.memAffinity != 0)) &&
                                req.pcore.pcoreMode == 0;
        if (preference) {
            StepScheduleResult::storeMachineResult(
                814,
                "The \" %s \"  preference of this job step cannot be satisfied on this machine. The resource "
                "preference can be satisfied for only %d of the %d tasks requested. This job step can run on this "
                "machine because the request is a preference. The SMT status for this machine is \" %s \". \n",
                "cpu", placed, tasksNeeded, smt);
            fits = true;
            result = 0;
        } else {
            StepScheduleResult::storeMachineResult(
                815,
                "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The resource "
                "requirement can be satisfied for only %d of the %d tasks requested. The SMT status for this machine "
                "is \" %s \". \n",
                "cpu", placed, tasksNeeded, smt);
            result = placed > 0 ? -1 : -2;
        }
    }
    if (fits && when == 0)
        for (CpuUsage* u : found) usages.push_back(new RSetUsage(u));
    release_cpu_usages(found, "cmMcmManager::check_usage");
    if (!fits) tasksMet = 0;
    dprintfx(D_USAGE, "cmMcmManager::check_usage: Exiting(%d)\n", fits ? 421 : 414);
    return result;
}

// ---- module summaries ----

OxMcmSummary& OxMcmSummary::operator=(const OxMcmSummary& other) {
    if (this == &other) return *this;
    numCpus = other.numCpus;
    ports = other.ports;
    return *this;
}

OxMcmSummary::~OxMcmSummary() { dprintfx(D_PRIO, "delete OxMcmSummary %p\n", static_cast<void*>(this)); }

bool OxMcmSummary::operator<(const OxMcmSummary& b) const {
    if (numCpus != b.numCpus) return numCpus < b.numCpus;
    auto i = ports.begin();
    auto j = b.ports.begin();
    for (; i != ports.end() && j != b.ports.end(); ++i, ++j) {
        if (i->first != j->first) return i->first < j->first;
        if (i->second != j->second) return i->second < j->second;
    }
    return i == ports.end() && j != b.ports.end();
}
