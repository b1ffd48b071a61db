// The resource books a step's demand moves through (the part the step's charge needs).
#include "cm/PreemptResourcesTracker.h"

#include <map>
#include <vector>

#include "cm/StepLockOrder.h"
#include "cm/StepMachines.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/OxCluster.h"
#include "thread/MultiLock.h"

namespace {

constexpr const char* kSrc = "cm/PreemptResourcesTracker";

// The machine locks this thread holds through lockMachinesOf, by step.
thread_local std::map<cmStep*, MultiLock> t_locked;

void resetRequirements(OxResourceList& list) {
    OxResourceList::cursor_t cur = nullptr;
    for (OxResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur))
        r->usedBook().resetRequirement();
}

// Adds amount x count to the requirement of the resource of that name in list; false when the list has
// none of that name.
bool addRequirement(OxResourceList& list, const string& name, int64_t amount) {
    OxResource* r = list.getResource(name);
    if (!r) return false;
    if (amount > 0) r->usedBook().increaseRequirement(static_cast<unsigned long>(amount));
    return true;
}

// A resource the machine does not have is one of the cluster's floating resources.
void addDemand(OxResourceList& machine, OxResourceList* floating, const string& name, int64_t amount) {
    if (!addRequirement(machine, name, amount) && floating) addRequirement(*floating, name, amount);
}

int64_t times(int64_t a, int64_t b) {
    const int64_t p = a * b;
    return p < 0 ? 0 : p;
}

}  // namespace

void PreemptResourcesTracker::lockMachinesOf(
    cmStep* step, Hashtable<string, cmMachine*, hashfunction<string>, std::equal_to<string>>* table, bool) {
    if (table) OXEXCEPT(kSrc, "lockMachinesOf: a machine table is not taken (step %s).", step->id().c_str());
    if (t_locked.count(step))
        OXEXCEPT(kSrc, "The machines of step %s are locked already.", step->id().c_str());
    std::vector<cmMachine*> machines;
    for_each_node_machine(step, [&](Node*, cmMachine* m, NodeMachineUsage*) { machines.push_back(m); });
    for (cmMachine* m : machines)
        dprintfx(D_LOCKS, " LOCK: Requested lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "PreemptResourcesTracker::lockMachinesOf");
    MultiLock held;
    {
        step_lock_order::Gap gap;
        held = MultiLock(
            machines, [](cmMachine& m) { return m.number(); },
            [](cmMachine& m) -> Semaphore& { return m.lock(); });
    }
    for (cmMachine* m : machines)
        dprintfx(D_LOCKS, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "PreemptResourcesTracker::lockMachinesOf");
    t_locked.emplace(step, std::move(held));
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) {
    auto it = t_locked.find(step);
    if (it == t_locked.end()) return;
    it->second.unlock();
    t_locked.erase(it);
    for_each_node_machine(step, [](Node*, cmMachine* m, NodeMachineUsage*) {
        dprintfx(D_LOCKS, " LOCK: Released lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "PreemptResourcesTracker::unlockMachinesOf");
    });
}

void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
    for_each_node_machine(step, [](Node*, cmMachine* m, NodeMachineUsage*) { m->preemptMark = 1; });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
    for_each_node_machine(step, [](Node*, cmMachine* m, NodeMachineUsage*) { m->preemptMark = 0; });
}

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method) {
    for_each_node_machine(step, [](Node*, cmMachine* m, NodeMachineUsage*) { resetRequirements(m->resources()); });
    if (OxCluster* cluster = OxConfig::this_cluster()) resetRequirements(cluster->resources());
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method) {
    OxCluster* cluster = OxConfig::this_cluster();
    OxResourceList* floating = cluster ? &cluster->resources() : nullptr;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        const int64_t placed = usage ? usage->count() : 0;
        // What each task instance asks for, then what the node asks for once per machine instance.
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = node->tasks().list().next(tc); t; t = node->tasks().list().next(tc)) {
            ContextList<OxResourceReq>::cursor_t rc = nullptr;
            for (OxResourceReq* r = t->resourceReqs().list().next(rc); r;
                 r = t->resourceReqs().list().next(rc))
                addDemand(m->resources(), floating, r->name(),
                          times(times(r->amount(), t->instances_), placed));
        }
        ContextList<OxResourceReq>::cursor_t rc = nullptr;
        for (OxResourceReq* r = node->resourceReqs().list().next(rc); r;
             r = node->resourceReqs().list().next(rc))
            addDemand(m->resources(), floating, r->name(), times(r->amount(), placed));
    });
}

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method) {
    const bool counts = step->state() != Step::PREEMPTED && step->state() != Step::PREEMPT_PENDING;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        step->chargeMachine(m, node, usage, counts);
        if (counts && usage)
            if (AuxClassRec* uc = step->userClassRec())
                uc->cur_total_tasks.increaseReal(node->initiatorCount(*usage));
    });
    if (OxCluster* cluster = OxConfig::this_cluster()) {
        OxResourceList& floating = cluster->resources();
        OxResourceList::cursor_t cur = nullptr;
        for (OxResource* r = floating.getFirstResource(cur); r; r = floating.getNextResource(cur)) {
            const int64_t req = static_cast<int64_t>(r->usedBook().getAmountRequirement());
            if (req > 0) r->consume(req, step->id());
        }
    }
    if (counts)
        if (AuxClassRec* uc = step->userClassRec()) uc->steps_running.increaseReal(1);
    step->setMark(cmStep::kMarkRealReleased, true);
}
