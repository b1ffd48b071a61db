// The central manager's machine record: construction, set-up, step trees, group and adapter tests.
#include "cm/records/cmMachine.h"

#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMcmManager.h"
#include "cm/records/RecordHost.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "job/Element.h"
#include "job/Expr.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "util/TextHelpers.h"

namespace {

constexpr const char* kSource = "cm/cmMachine";

}  // namespace

// A null or empty name, or a process without a RecordHost, leaves machineIndex at its default, so
// such a record is never numbered by the daemon.
cmMachine::cmMachine(const char* name) : OxMachine(name) {
    if (name && *name && RecordHost::the()) machineIndex = RecordHost::the()->numberMachine(this);
    // A new record's schedd is down and its startd "Down", marked changed.
    set_schedd_state(7);
    set_startd_state("Down");
    markChanged(kSpecMachineStartdState);
    // The allocator hooks are set only where a RecordHost exists. Each new record registers the
    // same two functions again.
    if (RecordHost::the()) {
        CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr);
        McmManager::registerAlloc(&cmMcmManager::allocMcmMgr);
    }
}

cmMachine::~cmMachine() {
    // The step trees hold no references; the group reference is the record's own.
    setMachineGroup(nullptr);
    cleanAllSummary();
}

// Answers the reservation list itself, copied into the std::vector that the array element is built
// from, and leaves every other code to OxMachine.
Element* cmMachine::fetch(OX_Specification code) {
    if (code == kSpecMachineReservationList) {
        Vector<string> ids = build_reservation_list();
        std::vector<string> items;
        items.reserve(size_t(ids.size()));
        for (int i = 0; i < ids.size(); ++i) items.push_back(ids[i]);
        return Element::allocate_array(items);
    }
    return OxMachine::fetch(code);
}

// Stand-in: the central manager keeps no reservations yet, so no machine is in one.
Vector<string> cmMachine::build_reservation_list() const { return Vector<string>(); }

// Runs its body once per record: the flag is set first, so later calls return at once, even with
// another name.
void cmMachine::cmInit(const char* name) {
    if (initialised_) return;
    initialised_ = true;
    dprintfx(D_ALWAYS, "Machine Number index is %d, adapter list size is %d\n", machineIndex, adapterCount());
    UiList<OxAdapter>::cursor_t ac = nullptr;
    for (OxAdapter* a = adapters().list().next(ac); a; a = adapters().list().next(ac))
        dprintfx(D_ALWAYS, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().c_str(), name ? name : "", a->networkType().c_str(), a->ready());
    // A machine without a ConsumableCpus resource gets 0; otherwise the initial amount is cut to a
    // whole number.
    OxResource* cpus = getResource("ConsumableCpus");
    consumableCpus = cpus ? int(cpus->initial()) : 0;
    if (RecordHost* daemon = RecordHost::the()) daemon->incMachineIndex(this);
}

// Files the step in one of this machine's own trees, then in assignedPath of each cmMachine the
// step runs on. The path passed must belong to this record, since only this record's lock covers
// the insertion. Takes the locks itself.
int cmMachine::enqueue_step(BTreePath<cmStep, cmStep>& path, cmStep* step, const char* fn) {
    if (!step) return 0;
    dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", fn, name().c_str());
    lock().p();
    dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", fn, name().c_str());
    int inserted = 0;
    if (!path.locate_value(step)) inserted = path.insert_element(step);
    // Given back before the loop because this machine may be among the step's machines, and the
    // loop locks each of those in turn.
    lock().v();
    dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", fn, name().c_str());

    // One machine lock at a time: the step's machines are filed one after the other.
    Step::machine_cursor_t mc = nullptr;
    int position = 0;
    for (OxMachine* m = step->getFirstMachine<OxMachine>(mc); m; m = step->getNextMachine<OxMachine>(mc)) {
        // Machines of another record type have no assignedPath; they are skipped and do not
        // advance the logged position.
        auto* cmm = dynamic_cast<cmMachine*>(m);
        if (!cmm) continue;
        dprintfx(D_LOCKS, " LOCK: Requested lock for cm_machine[%d] for machine %s in %s\n", position,
                 cmm->name().c_str(), "cmMachine::enqueue_pending");
        cmm->lock().p();
        dprintfx(D_LOCKS, " LOCK: Acquired lock for cm_machine[%d] for machine %s in %s\n", position,
                 cmm->name().c_str(), "cmMachine::enqueue_pending");
        // A step filed as pending and later as running comes through here twice; the test keeps it
        // in the tree, and its id in the machine's step list, only once.
        if (!cmm->assignedPath.locate_value(step)) {
            cmm->assignedPath.insert_element(step);
            cmm->append_step(step->id());
        }
        cmm->lock().v();
        dprintfx(D_LOCKS, " LOCK: Released lock for cm_machine[%d] for machine %s in %s\n\n", position,
                 cmm->name().c_str(), "cmMachine::enqueue_pending");
        ++position;
    }
    // Tells only about the tree passed in: 0 for a step already there, even when the loop filed it
    // in some assignedPath.
    return inserted;
}

int cmMachine::enqueue_pending(cmStep* step) {
    return enqueue_step(pendingPath, step, "int cmMachine::enqueue_pending(cmStep*)");
}

// Does not take the step out of pendingPath; that needs a separate dequeue_pending.
int cmMachine::enqueue_running(cmStep* step) {
    return enqueue_step(runningPath, step, "int cmMachine::enqueue_running(cmStep*)");
}

// Undoes only the filing in the given tree: assignedPath and the step ids stay as they are.
// Answers 0 for a null step or one not in the tree.
int cmMachine::dequeue_step(BTreePath<cmStep, cmStep>& path, cmStep* step, const char* fn) {
    if (!step) return 0;
    dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", fn, name().c_str());
    lock().p();
    dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", fn, name().c_str());
    int removed = 0;
    // delete_element takes no argument: it removes the entry where locate_value left the path, so
    // both calls belong under one hold of the lock.
    if (path.locate_value(step)) removed = path.delete_element() ? 1 : 0;
    lock().v();
    dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", fn, name().c_str());
    return removed;
}

int cmMachine::dequeue_pending(cmStep* step) {
    return dequeue_step(pendingPath, step, "int cmMachine::dequeue_pending(cmStep*)");
}

int cmMachine::dequeue_running(cmStep* step) {
    return dequeue_step(runningPath, step, "int cmMachine::dequeue_running(cmStep*)");
}

void cmMachine::setMachineGroup(cmMachineGroup* group) {
    static constexpr const char* kLabel = "void cmMachine::setMachineGroup(cmMachineGroup*)";
    // Without this test, setting the same group again could release its last reference before
    // taking a new one.
    if (group == machineGroup) return;
    if (machineGroup) machineGroup->rel_ref(kLabel);
    machineGroup = group;
    if (machineGroup) machineGroup->get_ref(kLabel);
}

bool cmMachine::isExclusive() {
    OxRunpolicy* policy = runpolicy();
    if (!policy) {
        OXEXCEPT(kSource, "runpolicy!=__null");
        return false;
    }
    return policy->isExclusive();
}

// Adapters are compared with match, not by address, so a different object describing a matching
// adapter counts.
bool cmMachine::hasAdapter(OxAdapter* adapter) {
    if (!adapter) return false;
    UiList<OxAdapter>::cursor_t ac = nullptr;
    for (OxAdapter* a = adapters().list().next(ac); a; a = adapters().list().next(ac))
        if (a->match(*adapter)) return true;
    return false;
}

// Orders by descending machprio, then by name: a key of 5 against an element of 9 gives 1, so the
// 9 comes first. Changing machprio while a record sits in a tree ordered this way would make
// look-ups miss it.
int machine_prio_compare(const void* key, const void* element) {
    const auto* a = static_cast<const cmMachine*>(key);
    const auto* b = static_cast<const cmMachine*>(element);
    if (b->machprio > a->machprio) return 1;
    if (a->machprio > b->machprio) return -1;
    return strcmpx(a->name().c_str(), b->name().c_str());
}

void cmMachine::ExprFree::operator()(EXPR* e) const {
    free_expr(e);
}

// Running and Busy count as available as well as Idle. The comparison is exact, and a new record,
// set to "Down", gives 0.
int cmMachine::check_state_avail() {
    const string& state = get_startd_state();
    dprintfx(D_START_EXPR, "Machine %s with state %s in check_state_avail\n", name().c_str(), state.c_str());
    return (state == "Idle" || state == "Running" || state == "Busy") ? 1 : 0;
}
