// The central manager's processor book of a machine: the ten book operations and the cpu-affinity test.
#include "cm/books/cmCpuManager.h"

#include <algorithm>

#include "job/StepScheduleResult.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "util/Ref.h"

namespace {

// Both cpu scans of the fit test stop after this many visits.
constexpr int kMaxCpuVisits = 10002;
// The reference each placed usage carries to the caller.
constexpr char kCheckUsageTag[] = "cmCpuManager::check_usage";

}  // namespace

CpuManager* cmCpuManager::allocCpuMgr() { return new cmCpuManager; }

// Only ever enlarges the book: a usage can name cpus beyond the book's current size, so both
// real-resource operations call this before they mark its bits.
void cmCpuManager::growToUsage_(const CpuUsage& u) {
    if (u.cpuBArray().size() > usedCpus().real().size()) usedCpus().growTo(u.cpuBArray().size());
}

void cmCpuManager::initializeVirtualResources(int i) { usedCpus().resetVirtual(i); }

// Gives the usage's cpus back by clearing their real marks. The highest of them is kept in
// lastReleasedCpu, where check_usage starts looking for cpus to share: after cpus 2 and 5 are
// released, that search begins at 6. An empty usage leaves the former value in place.
void cmCpuManager::increaseRealResources(CpuUsage* u) {
    if (!u) return;
    growToUsage_(*u);
    int highest = u->cpuBArray().lastOne();
    if (highest >= 0) lastReleasedCpu = highest;
    usedCpus().markReal(u->cpuBArray(), false);
}

void cmCpuManager::decreaseRealResources(CpuUsage* u) {
    if (!u) return;
    growToUsage_(*u);
    usedCpus().markReal(u->cpuBArray(), true);
}

void cmCpuManager::initializeRequirementsOnResources() { usedCpus().requirements().reset(0); }

// The requirements hold one bit per cpu, not a count: two usages that name the same cpu leave a
// single bit, and one decrease clears it.
void cmCpuManager::increaseRequirementsOnResources(CpuUsage* u) {
    if (!u) return;
    BitArray& req = usedCpus().requirements();
    if (u->cpuBArray().size() >= req.size()) req.resize(u->cpuBArray().size());
    req |= u->cpuBArray();
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage* u) {
    if (!u) return;
    BitArray& req = usedCpus().requirements();
    if (u->cpuBArray().size() >= req.size()) req.resize(u->cpuBArray().size());
    req -= u->cpuBArray();
}

void cmCpuManager::increaseRealResourcesByRequirements() {
    BitArray req = usedCpus().requirements();
    usedCpus().markReal(req, false);
}

void cmCpuManager::decreaseRealResourcesByRequirements() {
    BitArray req = usedCpus().requirements();
    usedCpus().markReal(req, true);
}

// Unlike the two operations above, this pair marks through markCurrentRange and leaves the real
// marks to markReal.
void cmCpuManager::increaseVirtualResourcesByRequirements() {
    BitArray req = usedCpus().requirements();
    usedCpus().markCurrentRange(req, false);
}

void cmCpuManager::decreaseVirtualResourcesByRequirements() {
    BitArray req = usedCpus().requirements();
    usedCpus().markCurrentRange(req, true);
}

// True only when the busy cpus, the accumulated requirements and the usage's cpus are pairwise
// disjoint. With busy {0,1} and requirements {2}, a usage of {3} passes, while {2,3} fails on cpu
// 2. A null usage counts as empty, which leaves only busy against requirements to test.
bool cmCpuManager::test_schedule_with_requirements(CpuUsage* u) const {
    BitArray busy = usedCpus().usedInCurrentRange();
    const BitArray& req = usedCpus().requirements();
    BitArray cpus = u ? u->cpuBArray() : BitArray();
    BitArray busyReq = busy & req;
    BitArray cpusBusy = cpus & busy;
    BitArray cpusReq = cpus & req;
    dprintfx(D_PRIO, "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s req_cu_cpus %s \n",
             "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)", busy.toString().c_str(),
             busyReq.toString().c_str(), cpusBusy.toString().c_str(), cpusReq.toString().c_str());
    BitArray conflicts = busyReq | cpusBusy | cpusReq;
    return conflicts.ones() == 0;
}

// Returns how many tasks fit, at most tasksWanted, and appends the cpu sets to usages only when
// that number reaches tasksNeeded. A when of 1 ignores what is busy; 0 takes it into account.
int cmCpuManager::check_usage(const int& cpusPerTask, const int& tasksNeeded, const int& tasksWanted,
                              std::vector<CpuUsage*>& usages, const BitArray* mask, const int& when) const {
    dprintfx(D_USAGE, "cmCpuManager::check_usage: Entered\n");
    const BitArray& machineCpus = availCpusBArray();
    const int n = machineCpus.size();
    BitArray eligible = machineCpus;
    if (mask) eligible &= *mask;
    if (eligible.ones() == 0) {
        dprintfx(D_USAGE, "cmCpuManager::check_usage: Exiting(%d)\n", 87);
        return 0;
    }
    const bool consumable = isConsumableCpusEnabled();

    int count = 0;
    if (when == 1) {
        count = tasksWanted;
        // Busy cpus are not subtracted here: 8 eligible cpus at 3 per task give 2 tasks, even if
        // some are in use. Without consumable cpus tasks may overlap, so tasksWanted stands.
        if (consumable && cpusPerTask != 0) count = std::min(tasksWanted, eligible.ones() / cpusPerTask);
    }

    BitArray busy = usedCpus().usedInCurrentRange();
    BitArray free = machineCpus - busy;

    if (when == 0) {
        if (!consumable) {
            if (cpusPerTask != 0) {
                // Free cpus first; then busy ones, starting after the cpu given back last, so that tasks
                // that must share cpus spread over the machine.
                BitArray candidates = eligible & free;
                const int per = std::max(cpusPerTask, 1);
                // Whole tasks on free cpus are counted first, then one more for each full group of
                // joined busy cpus. With 3 free cpus and 2 per task, that is 1 task, and 2 after
                // two busy cpus have joined.
                int tasks = candidates.ones() / per;
                int joined = 0;
                int c = lastReleasedCpu + 1;
                for (int visits = 0; tasks < tasksWanted && visits < kMaxCpuVisits; ++visits, ++c) {
                    if (c >= n) {
                        // With -1 the scan began at cpu 0, so reaching the end completes the pass.
                        // Otherwise it wraps to 0 and stops at lastReleasedCpu.
                        if (lastReleasedCpu == -1) break;
                        c = 0;
                    }
                    if (c == lastReleasedCpu) break;
                    if (eligible[c] && !candidates[c]) {
                        candidates += c;
                        if (++joined % per == 0) ++tasks;
                    }
                }
                // If even the joined cpus fall short of tasksNeeded, eligible keeps every
                // permitted cpu, busy or not, and the tasks share those.
                if (tasks >= tasksNeeded) eligible = candidates;
            }
            count = tasksWanted;
        } else {
            // Consumable cpus are exclusive, so busy ones drop out: 5 free cpus at 2 per task hold
            // 2 tasks. Tasks that ask for no cpus keep the whole eligible set, and the zero test
            // also guards the division.
            if (cpusPerTask != 0) eligible &= free;
            count = cpusPerTask == 0 ? tasksWanted : std::min(tasksWanted, eligible.ones() / cpusPerTask);
        }
    }

    // Under a mask the short count is returned as it is and no message is stored, so the caller
    // has to compare it with tasksNeeded. Without one the reason is stored and 0 returned.
    if (count < tasksNeeded) {
        if (!mask) {
            StepScheduleResult::storeMachineResult(
                815,
                "This machine cannot not meet the %s request of this step. The number of tasks meeting the "
                "requirement = %d, needed = %d.",
                "RSet/CPU", count, tasksNeeded);
            count = 0;
        }
        dprintfx(D_USAGE, "cmCpuManager::check_usage: Exiting(%d)\n", 288);
        return count;
    }

    if (cpusPerTask == 0) {
        // Each task gets a usage object of its own, all naming the full eligible set.
        for (int t = 0; t < count; ++t) {
            usages.push_back(Ref<CpuUsage, kCheckUsageTag>(new CpuUsage(eligible)).release());
        }
    } else {
        // Without ConsumableCpus tasks may share cpus: the visit wraps around the machine. With them no more
        // than count whole sets exist, so the visit ends there.
        BitArray current(n, 0);
        const int target = std::min(count, tasksWanted);
        int placed = 0;
        int inCurrent = 0;
        int c = 0;
        // Sets are filled in cpu order and the position carries over from one task to the next.
        // Without consumable cpus, three tasks of 2 on cpus 0 to 2 get {0,1}, {2,0} and {1,2}.
        for (int visits = 0; placed < target && visits < kMaxCpuVisits; ++visits, ++c) {
            if (c >= n) {
                if (consumable || n == 0) break;
                c = 0;
            }
            if (!eligible[c] || current[c]) continue;  // a wrapped visit may meet a cpu of the set again
            current += c;
            if (++inCurrent == cpusPerTask) {
                usages.push_back(Ref<CpuUsage, kCheckUsageTag>(new CpuUsage(current)).release());
                ++placed;
                current.reset(0);
                inCurrent = 0;
            }
        }
    }
    dprintfx(D_USAGE, "cmCpuManager::check_usage: Exiting(%d)\n", 288);
    return count;
}
