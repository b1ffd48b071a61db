// The DaemonInfo dumps of the resource books: the machine-count analysis, the global step path with each
// step's machines, and the inventory of every book. They only read and write to the log; the negotiator
// writes them between cycles, holding serverpath, "Update Queues" and the collection, so nothing they read
// changes meanwhile.
#include <map>

#include "cm/PreemptResourcesTracker.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/torusline/cmTlInventory.h"
#include "cm/torusline/cmTlMachine.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "log/Log.h"
#include "machine/OxAdapter.h"
#include "machine/OxCluster.h"
#include "machine/OxResource.h"
#include "util/VirtualSpaces.h"

namespace {

// Gates the machine list of each step; the other dumps here log at 1.
constexpr uint64_t kTraceFlag = 0x100000;

// The real and every time point's amount of a book, and its text.
template <class T, class Fn>
string amountText(ResourceAmount<T>& a, const char* first, const char* rest, Fn value) {
    // The value callback turns the stored type into the one the format expects. A real amount of 3
    // with virtual amounts 1 and 2 becomes "3,1,2" with the formats "%d" and ",%d".
    string out = string::format(first, value(a.getReal()));
    const int points = virtual_spaces()->numSpaces;
    for (int i = 0; i < points; ++i) out += string::format(rest, value(a.getVirtual(i)));
    return out;
}

// A count that the adapters keep without time points: its real value alone.
string realOnly(int value) {
    return string::format("%2d", value);
}

// Each machine of the machine tree, in tree order.
template <class Fn>
void forEachMachine(Fn fn) {
    // Without a machine collection there is nothing to walk and fn is not called. No lock is taken
    // here, unlike in forEachStep, so a caller must already keep the tree from changing.
    cmMachines* machines = cmMachines::the();
    if (!machines) return;
    BT_Path::Stack stack;
    BTreePath<cmMachine, cmMachine>& path = machines->serverpath.path();
    // The qualified calls select the functions of BT_Path itself, and the casts restore the
    // element type. The stack holds the place in the tree between calls, so the same one must be
    // passed to both.
    for (auto* m = static_cast<cmMachine*>(path.BT_Path::locate_first(stack)); m;
         m = static_cast<cmMachine*>(path.BT_Path::locate_next(stack)))
        fn(m);
}

// Each step of the global step path, under its read lock (arriving steps are filed into it under
// "Update Queues", which the caller holds; the lock keeps the walk apart from the id look-ups).
template <class Fn>
void forEachStep(Fn fn) {
    cmQueues* queues = cmQueues::the();
    if (!queues) return;
    // Held during every call of fn, so fn must not ask for this lock in write mode. A return added
    // before the v() below would leave it locked.
    queues->global_steppath.lock().pr();
    BT_Path::Stack stack;
    BTreePath<cmStep, cmStep>& path = queues->global_steppath.path();
    for (auto* s = static_cast<cmStep*>(path.BT_Path::locate_first(stack)); s;
         s = static_cast<cmStep*>(path.BT_Path::locate_next(stack)))
        fn(s);
    queues->global_steppath.lock().v();
}

// States in which a step holds what it was charged on its machines.
bool holdsItsMachines(int state) {
    // The range test rests on the numeric order of the Step states and includes both ends: a state
    // inserted between PENDING and VACATE_PENDING counts as holding its machines. The other two
    // states are tested by name.
    return (state >= Step::PENDING && state <= Step::VACATE_PENDING) || state == Step::PREEMPT_PENDING ||
           state == Step::RESUME_PENDING;
}

// The zero defaults matter: looking up a machine that no step uses creates an entry that compares
// as 0.
struct ComputedCounts {
    int steps = 0;
    int tasks = 0;
    int dstgTasks = 0;
};

// 1 when the computed count differs from the real one.
int compareCount(const char* book, int computed, int real) {
    // Both numbers are logged even when they agree. The result is 0 or 1 so that the caller can
    // combine the results with a bitwise or.
    dprintfx(1, "BF PR:   %s  (computed, real) = (%d, %d)\n", book, computed, real);
    if (computed == real) return 0;
    dprintfx(1, "BF PR: ERROR!!! %s mismatch!\n", book);
    return 1;
}

// The line carries no owner's name, so the caller must print the owner's name line first. The text
// uses the padded form, which keeps the columns aligned for small numbers.
void bookLine(const char* book, ResourceAmount<int>& a) {
    dprintfx(1, "BF PR: inventory,          ::%s (r,v0,v1) = %s\n", book,
             PreemptResourcesTracker::resourceAmountToString(a, 1).c_str());
}

// Serves both a machine's resources and the cluster's; owner is only the label that tells the
// lines apart in the log.
void consumableLines(OxResourceList& list, const char* owner) {
    OxResourceList::cursor_t cur = nullptr;
    for (OxResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur)) {
        r->set_mpl_id(0);
        dprintfx(1, "BF PR: inventory, %s::OXR->used (r,v0,v1), name = %s [%s]\n", owner,
                 PreemptResourcesTracker::resourceAmountToString(r->usedBook()).c_str(), r->name().c_str());
    }
}

void adapterLines(cmMachine* m) {
    ContextList<OxAdapter>::cursor_t cur = nullptr;
    for (OxAdapter* a = m->adapters().list().next(cur); a; a = m->adapters().list().next(cur)) {
        dprintfx(1, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n",
                 a->adapterName().c_str(), a->networkType().c_str(), a->ready() ? 1 : 0);
        // Stand-in: the adapters keep their window and exclusive-use counts without time points and no
        // memory book, so these lines show the real counts alone.
        dprintfx(1, "BF PR: inventory,          ::       ->use_count r,v0,v1= %s\n",
                 realOnly(a->windowsInUse()).c_str());
        dprintfx(1, "BF PR: inventory,          ::       ->exclusive r,v0,v1= %s\n",
                 realOnly(a->exclusiveUses()).c_str());
        // Other kinds of adapter give null here and end with the two counts above; the window
        // lines need the switch adapter's interface.
        auto* sw = dynamic_cast<OxSwitchAdapter*>(a);
        if (!sw) continue;
        // Free windows now, and as the fit test counts them: with the lent windows no preemptor uses.
        const int free = sw->windowCount() - sw->windowsInUse();
        // Lent windows count only while the consider flag is set. With 16 windows, 5 in use and 3
        // freed by preemption, the line shows 11 and 14; with the flag clear it shows 11 twice.
        const int lent = sw->windowIds().considerFlag() ? sw->windowIds().freePreemptedWindowCount() : 0;
        dprintfx(1, "BF PR: inventory,          ::       ->avail.windows r,v= %2d, %2d\n", free, free + lent);
        dprintfx(1, "BF PR: inventory,          ::       ->memory    r,v0,v1= %s\n", realOnly(0).c_str());
    }
}

void machineInventory(cmMachine* m) {
    // Comes first because the book, class and adapter lines below do not repeat the machine's
    // name: a reader of the log ties them to the last name printed.
    dprintfx(1, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name().c_str());
    bookLine("steps_scheduled", m->scheduledSteps);
    bookLine("steps_running  ", m->steps_running);
    bookLine("tasks_running  ", m->tasks_running);
    bookLine("dstg_tasks_run ", m->dstg_tasks_running);
    bookLine("exclusive_use  ", m->exclusiveUse);
    BT_Path::Stack stack;
    for (RunClassRec* r = m->runClasses.first(stack); r; r = m->runClasses.next(stack))
        dprintfx(1, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
                 PreemptResourcesTracker::resourceAmountToString(r->count, 1).c_str(), r->name().c_str());
    consumableLines(m->resources(), "         ");
    adapterLines(m);
    // Each entry shows the virtual space it is planned in. The times are cast to int to match the
    // %d in the format.
    for (TopDog* t : m->topDogList)
        dprintfx(1, "BF PR: inventory, TopDog=%s VS=V%d start=%d end=%d\n", t->step()->id().c_str(),
                 t->virtualSpace, static_cast<int>(t->getStartTime()),
                 static_cast<int>(t->expectedEndTime()));
    for (SchedWindowAllocation* w : m->schedWindowAllocationList)
        dprintfx(1, "BF PR: inventory, SchedWindowAllocation=%s VS=V%d start=%d end=%d\n",
                 w->window()->name().c_str(), w->virtualSpace, static_cast<int>(w->windowStartTime()),
                 static_cast<int>(w->expectedEndTime()));
}

// A template because the group and user trees hold different record types; a record only needs
// name(), steps_running and cur_total_tasks.
template <class Tree>
void ownerInventory(Tree& tree, const char* kind) {
    BT_Path::Stack stack;
    for (auto* r = tree.first(stack); r; r = tree.next(stack)) {
        dprintfx(1, "BF PR: inventory, %s::name                      = [%s]\n", kind, r->name().c_str());
        bookLine("steps_running  ", r->steps_running);
        bookLine("cur_total_tasks", r->cur_total_tasks);
    }
}

}  // namespace

string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<int>& amount, int wide) {
    // Only the value 1 selects padding; any other value gives the compact form. The amounts 3, 1
    // and 2 print as " 3,  1,  2" when padded and as "3,1,2" when compact.
    const bool w = wide == 1;
    return amountText(amount, w ? "%2d" : "%d", w ? ", %2d" : ",%d", [](int v) { return v; });
}

string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<unsigned long>& amount) {
    // The cast matches the signed %lld format; an amount above the signed 64-bit maximum would
    // show as negative.
    return amountText(amount, "%2lld", ", %2lld", [](unsigned long v) { return static_cast<long long>(v); });
}

// Rebuilds each machine's counts from the steps and compares them with the real amounts in its
// books, not the virtual ones. Returns 1 if any count on any machine differs, else 0.
int PreemptResourcesTracker::printAnalysis() {
    // One walk of the steps gathers every machine's counts.
    std::map<cmMachine*, ComputedCounts> computed;
    // Walking the steps once, before the machines, avoids a full step walk for each machine.
    forEachStep([&](cmStep* s) {
        // A step whose resources were already released by preemption is left out even if its state
        // still says it holds them; counting it would report a mismatch against books that no
        // longer include it.
        if (!holdsItsMachines(s->state()) || s->resourcesReleasedByPreemption()) return;
        const bool dstg = s->isDstgStep() != 0;
        // A machine that two nodes name holds the step once, as the books count it.
        MachineOnce counted;
        // The step count rises only on the first visit to a machine, while tasks are added for
        // every node. A step with two nodes on one machine, with 2 and 3 initiators, adds 1 step
        // and 5 tasks. A null usage adds no tasks, but the step is still counted.
        for_each_node_machine(s, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
            ComputedCounts& c = computed[m];
            if (counted.first(m)) ++c.steps;
            (dstg ? c.dstgTasks : c.tasks) += usage ? node->initiatorCount(*usage) : 0;
        });
    });
    int mismatch = 0;
    // Covers every machine in the tree, including those no step was found on: their computed
    // counts are 0, so a charge left behind in the books shows up as a mismatch.
    forEachMachine([&](cmMachine* m) {
        const ComputedCounts& c = computed[m];
        dprintfx(1, "BF PR: Analysis for machine %s:\n", m->name().c_str());
        // The bitwise or runs every comparison, so all three books are logged; a short-circuiting
        // || would stop at the first mismatch.
        mismatch |= compareCount("steps_running", c.steps, m->steps_running.getReal());
        mismatch |= compareCount("tasks_running", c.tasks, m->tasks_running.getReal());
        mismatch |= compareCount("dstg_tasks_running", c.dstgTasks, m->dstg_tasks_running.getReal());
        // Logged for information only; it has no computed counterpart and does not affect the
        // result.
        dprintfx(1, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", m->virtuallyPreemptedStepCount);
    });
    return mismatch;
}

void PreemptResourcesTracker::printGlobalStepPath() {
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    dprintfx(1, "BF PR: global_step_path:\n");
    forEachStep([&](cmStep* s) {
        // "r" is the default for a step found in neither set. The starting set is tested first, so
        // a step in both sets would be tagged "s".
        const char* tag = "r";
        if (collection.findStartingStep(s) != collection.startingSet().end())
            tag = "s";
        else if (collection.findPreemptPendingStep(s) != collection.preemptPendingSet().end())
            tag = "p";
        dprintfx(1, "BF PR:   - %s(%s) %s\n", s->id().c_str(), tag, Step::stateName(s->state()));
        // Runs inside the walk, so the machine list directly follows its step's line and is read
        // under the step path's lock.
        printMachineList(s);
    });
    dprintfx(1, "BF PR: end of global_step_path\n");
}

void PreemptResourcesTracker::printMachineList(cmStep* step) {
    // Tested up front so that the walk over nodes and machines is skipped when its lines would not
    // be logged.
    if (!dprintf_flag_is_set(kTraceFlag)) return;
    dprintfx(kTraceFlag, "BF PR: VR Machine List for %s\n", step->id().c_str());
    // Goes node by node without merging: a machine named by two nodes appears twice, each time
    // with that node's own task count.
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        dprintfx(kTraceFlag, "BF PR: VR    %s has %d tasks wind={%s}\n", m->name().c_str(),
                 usage ? node->initiatorCount(*usage) : 0, "");
    });
}

void PreemptResourcesTracker::printInventory() {
    dprintfx(1, "BF PR: inventory, START\n");
    cmQueues* queues = cmQueues::the();
    if (queues) {
        // Taken only for the class walk and released before the group and user trees are visited.
        queues->classpath.lock().pr();
        BT_Path::Stack stack;
        for (auto* c = static_cast<ClassRec*>(queues->classpath.path().BT_Path::locate_first(stack)); c;
             c = static_cast<ClassRec*>(queues->classpath.path().BT_Path::locate_next(stack))) {
            dprintfx(1, "BF PR: inventory, ClassRec ::name                      = [%s]\n", c->name().c_str());
            bookLine("steps_running  ", c->steps_running);
            bookLine("num_node_avail ", c->num_node_avail);
            bookLine("num_init_avail ", c->numInitAvail);
            bookLine("cur_total_tasks", c->cur_total_tasks);
        }
        queues->classpath.lock().v();
        ownerInventory(queues->grouppath, "GroupRec ");
        ownerInventory(queues->userpath, "UserRec  ");
    }
    // Runs after the queue records and outside their null check, so machines are listed even when
    // there are no queues.
    forEachMachine(machineInventory);
    OxCluster* cluster = OxConfig::this_cluster();
    if (cluster) consumableLines(cluster->resources(), "OxCluster");
    // The cluster's torusline() decides whether this part is printed; other clusters end with
    // their consumable resources.
    if (cluster && cluster->torusline()) printToruslineInventory();
    VirtualSpaces* vs = virtual_spaces();
    const int points = vs->numSpaces;
    // Prints each time point's time and the slot it maps to, which lets a reader relate the v
    // columns and the VS=V numbers to actual times.
    for (int i = 0; i < points; ++i)
        dprintfx(1, "BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", i,
                 static_cast<int>(vs->getTimeAtVirtualSpace(i)), i, vs->slotOfVirtualSpace(i));
    // Without a plan this part is left out and the closing virtual space line is still printed.
    if (cmPlan* plan = cmPlan::the()) {
        SimpleVector<ResourceAllocation*>& list = plan->resource_allocation_list;
        for (int i = 0; i < list.size(); ++i) {
            // Stand-in: reservations are not built, so the list holds no reservation allocation.
            auto* t = dynamic_cast<TopDog*>(list[i]);
            // Skipped entries still advance i, so the printed index is the position in the whole
            // list and not a running number of top dogs.
            if (!t) continue;
            // The amount is printed in the compact form, since it sits inside parentheses and not
            // in a column.
            dprintfx(
                1,
                "BF PR: inventory, TopDog in resource_allocation_list[%d]=%s (%s) VS=V%d start=%d end=%d\n",
                i, t->step()->id().c_str(), resourceAmountToString(t->amount, 0).c_str(), t->virtualSpace,
                static_cast<int>(t->getStartTime()), static_cast<int>(t->expectedEndTime()));
        }
    }
    dprintfx(1, "BF PR: inventory, virtual space = V%d..%d\n", vs->currentSpace, vs->lastSpace);
}

void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts() {
    // Prints the same counter as printAnalysis but without walking the steps, so it takes no step
    // path lock.
    forEachMachine([](cmMachine* m) {
        dprintfx(1, "BF PR: %s->virtuallyPreemptedStepCount = %d\n", m->name().c_str(),
                 m->virtuallyPreemptedStepCount);
    });
}

void PreemptResourcesTracker::printToruslineInventory() {
    tlPrintInventory(cmTlMachine::the());
}

void PreemptResourcesTracker::printToruslinePartitionInventory() {
    // The null check is needed because partitionManager() is called on the pointer; with no such
    // machine nothing is printed.
    if (cmTlMachine* m = cmTlMachine::the()) tlPrintPartitionInventory(m->partitionManager());
}
