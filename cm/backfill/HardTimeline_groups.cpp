// Machine grouping for scheduling: after each startd report the machine is kept in, moved to or founds the
// group of machines whose scheduling attributes equal its own.
#include <algorithm>
#include <vector>

#include "cm/backfill/HardTimeline.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "util/Fatal.h"

namespace {

constexpr const char* kSource = "cm/Hard";
constexpr uint64_t kEntryFlag = 0x20000000000ULL;

// The table's lock, traced as the lock traces of the other daemon locks.
struct TableLock {
    Semaphore& lock;
    const char* why;
    TableLock(Semaphore& l, bool write, const char* w) : lock(l), why(w) {
        dprintfx(D_LOCKS, "%s: Requesting lock for globalMachineGroup_lock (%s).\n", "Hard::groupMachine", why);
        if (write)
            lock.p();
        else
            lock.pr();
        dprintfx(D_LOCKS, "%s: Acquired lock for globalMachineGroup_lock (%s).\n", "Hard::groupMachine", why);
    }
    ~TableLock() {
        lock.v();
        dprintfx(D_LOCKS, "%s: Released lock for globalMachineGroup_lock (%s).\n", "Hard::groupMachine", why);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

// Adds the machine under the group's write lock.
void add_to(cmMachineGroup* g, cmMachine* m) {
    g->groupLock.p();
    g->addMachine(m);
    g->groupLock.v();
}

}  // namespace

void HardTimeline::groupMachine(cmMachine* machine) {
    cmPlan* plan = cmPlan::the();
    if (!plan || !machine || machine->machineIndex < 0) return;
    dprintfx(kEntryFlag, "grouping machine %s entered \n", machine->name().c_str());
    machine->lock().p();

    // 2. The old group keeps the machine while it still fits.
    cmMachineGroup* old = machine->machineGroup;
    int oldId = -1;
    std::vector<int> examined;
    bool done = false;
    if (old) {
        old->groupLock.p();
        if (machine->runpolicy() && old->isIn(machine)) {
            old->unsetPending(machine);
            done = true;
        } else {
            old->get_ref("Hard::groupMachine, 1_isIn, begin of mg reuse protection..");
            old->delMachine(machine);
            oldId = old->groupNumber();
            examined.push_back(oldId);
        }
        old->groupLock.v();
    }
    // A machine without a run policy is no member of any group: what the tests compare is missing.
    const bool groupable = machine->runpolicy() != nullptr;

    // 3. Another group that accepts it, under the shared lock.
    cmMachineGroup* placed = nullptr;
    if (!done && groupable) {
        TableLock table(cmPlan::the()->globalMachineGroupLock, false,
                        "globalMachineGroup_lock, canGroup others?");
        for (const auto& [id, g] : cmPlan::the()->machineGroups) {
            if (id == oldId) continue;
            examined.push_back(id);
            if (g && g->canGroup(machine)) {
                add_to(g, machine);
                placed = g;
                break;
            }
        }
    }

    // 4. The old group, emptied, leaves the table; it may be reused below.
    bool reusable = false;
    if (!done && old) {
        TableLock table(cmPlan::the()->globalMachineGroupLock, true,
                        "globalMachineGroup_lock, current group reusable?");
        old->groupLock.pr();
        const int id = old->groupNumber();
        const int members = old->countAll();
        old->groupLock.v();
        if (id == oldId && members == 0) {
            auto it = cmPlan::the()->machineGroups.find(id);
            if (it != cmPlan::the()->machineGroups.end() && it->second == old) {
                cmPlan::the()->machineGroups.erase(it);
                old->rel_ref("Hard::groupMachine, 2.2_regroup, remove from global machine group path.");
            }
            reusable = placed == nullptr;
        }
    }

    // 5 and 6. Groups made meanwhile by other threads, else the old group again or a new one.
    if (!done && groupable && !placed) {
        TableLock table(cmPlan::the()->globalMachineGroupLock, true,
                        "globalMachineGroup_lock, try reuse/new.");
        std::sort(examined.begin(), examined.end());
        for (const auto& [id, g] : cmPlan::the()->machineGroups) {
            if (std::binary_search(examined.begin(), examined.end(), id)) continue;
            if (!g) OX_FATAL(kSource, "mgOther != __null");
            if (g->canGroup(machine)) {
                add_to(g, machine);
                placed = g;
                break;
            }
        }
        if (!placed) {
            cmMachineGroup* g = reusable && old->groupNumber() == oldId ? old : new cmMachineGroup;
            g->init(*machine);
            add_to(g, machine);
            auto [it, inserted] = cmPlan::the()->machineGroups.emplace(g->groupNumber(), g);
            if (!inserted) {
                it->second->rel_ref("Hard::groupMachine, 2.2_regroup, replaced in global machine group path.");
                it->second = g;
            }
            g->get_ref("Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine group path.");
        }
    }

    // 7.
    if (old && !done) old->rel_ref("Hard::groupMachine, 2_group, end of mg reuse protection.");
    machine->cleanAllSummary();
    machine->lock().v();
    dprintfx(kEntryFlag, "grouping machine %s exiting.\n", machine->name().c_str());
}

void HardTimeline::resetGroupSamples(int size, const char* tag) {
    cmPlan* plan = cmPlan::the();
    if (!plan) return;
    plan->globalMachineGroupLock.pr();
    for (const auto& [id, g] : plan->machineGroups)
        if (g) g->resetSamples(size, tag);
    plan->globalMachineGroupLock.v();
}

void HardTimeline::dissolveMachineGroups(cmPlan& plan) {
    plan.globalMachineGroupLock.p();
    std::map<int, cmMachineGroup*> groups;
    groups.swap(plan.machineGroups);
    plan.globalMachineGroupLock.v();
    for (auto& [id, g] : groups) {
        if (!g) continue;
        for (cmMachine* m : g->memberList()) {
            m->get_ref("dissolve machine group");
            m->lock().p();
            g->groupLock.p();
            g->delMachine(m);
            g->groupLock.v();
            m->lock().v();
            m->rel_ref("dissolve machine group");
        }
        g->rel_ref("cm::~cm, machine group table");
    }
}
