// Step scans: the selector's list operations, the four scans of the daemon's steps, and the SYSPRIO
// recalculation.
#include "cm/queues/ScanSteps.h"

#include <unordered_set>
#include <vector>

#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

namespace {

constexpr char kSource[] = "cm/ScanSteps";
constexpr char kScanAll[] = "scan_steps - all";
constexpr char kScanAllFn[] = "void cm::scan_steps(Vector<cmStep*>*, ScanSteps*)";
constexpr char kScanJobFn[] = "void cm::scan_steps(Vector<cmStep*>*, String*, UserCommand*)";

// A step with no step vars counts as not coscheduled.
bool coscheduled(cmStep* step) {
    StepVars* vars = step->stepVars();
    return vars && (vars->flags_ & StepVars::kCoschedule);
}

// Every step of a plain step tree, in its order, on a stack of the caller's.
void walk_tree(BTree& tree, Vector<cmStep*>* list, ScanSteps* selector) {
    // Takes no lock of its own: the full scan calls it for a machine's running and pending steps
    // while it holds that machine's lock.
    BT_Path path(&tree);
    BT_Path::Stack stack;
    for (void* p = path.locate_first(stack); p; p = path.locate_next(stack))
        ScanSteps::update_step_list(static_cast<cmStep*>(p), list, selector);
    stack.clear();
}

void walk_index(StepIndex& index, Vector<cmStep*>* list, ScanSteps* selector) {
    StepIndex::Stack stack;
    for (cmStep* s = index.first(stack); s; s = index.next(stack))
        ScanSteps::update_step_list(s, list, selector);
    stack.clear();
}

void walk_queue(BTreeManager<cmStep, cmStep>& queue, Vector<cmStep*>* list, ScanSteps* selector) {
    BT_Path::Stack stack;
    queue.do_scan(stack, &ScanSteps::update_list, list, selector);
    stack.clear();
}

// The key is the bare id text and the element a step, so a lookup needs no key step built. It
// finds steps only in a tree ordered by the same text comparison.
int step_id_text_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const char*>(key), static_cast<const cmStep*>(element)->id().c_str());
}

}  // namespace

cmStep* find_step_by_id(BTreeManager<cmStep, cmStep>& tree, const char* id) {
    // A thread that holds the tree's lock already (the dispatcher of a step that may preempt, which takes
    // it before the step's) searches under that hold: taking it again under a step lock breaks their order.
    const bool held = tree.lock().held_by_me(HeldFor::kEither);
    // The lock is taken, and further down released, only when the thread came without it; a
    // caller's own hold is left as it was.
    if (!held) tree.lock().pr();
    BT_Path::Stack stack;
    auto* step = static_cast<cmStep*>(tree.path().BT_Path::locate_value(stack, id, step_id_text_compare));
    // The reference is taken while the tree's lock is still held, so the step cannot go away
    // between the lookup and the caller's use of it.
    if (step) step->get_ref(nullptr);
    stack.clear();
    if (!held) tree.lock().v();
    return step;
}

// ---- the selector's lists ----

int ScanSteps::update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* selector) {
    if (!step || !list || !selector)
        OXEXCEPT(kSource, "Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
                 static_cast<void*>(list), static_cast<void*>(selector));
    // Any nonzero answer takes the step here, whereas check_for_coschedule_steps accepts a set
    // only on answers of exactly 1.
    if (!selector->check_step(step)) return 0;
    step->get_ref(nullptr);
    return list->insert(step);
}

// The two void pointers are cast straight back, so the selector must have been passed as a
// ScanSteps*. An object with several bases, such as Rebalance, has to be converted to that base
// before it becomes a void pointer.
void ScanSteps::update_list(cmStep* step, void* list, void* selector) {
    update_step_list(step, static_cast<Vector<cmStep*>*>(list), static_cast<ScanSteps*>(selector));
}

void ScanSteps::update_context_list(cmStep* step, void* list, void* selector) {
    update_list(step, list, selector);
}

void ScanSteps::process_step_list(Vector<cmStep*>* list) {
    for (int i = 0; i < list->size(); ++i) {
        cmStep* step = (*list)[i];
        // The selector is asked again because time has passed since the scan: a step taken then
        // may have started or ended by now.
        if (check_step(step) && step->state() != Step::TERMINATED) process_step(step);
        // Skipped steps give their reference back too. The pointers left in the vector are no
        // longer backed by a reference, so the list must not be processed twice or its steps used
        // afterwards.
        step->rel_ref(nullptr);
    }
}

// Builds the widened list beside the old one and then swaps the contents. With a set B1, B2, B3
// that the selector accepts whole, the list A, B1, C, B2 becomes A, B1, B2, B3, C: the set is
// placed at B1, and B2 is then skipped as handled.
void ScanSteps::check_for_coschedule_steps(Vector<cmStep*>* list) {
    bool any = false;
    for (int i = 0; i < list->size() && !any; ++i) any = coscheduled((*list)[i]);
    if (!any) return;

    // The sets already handled, by their members (in place of a mark on each step).
    std::unordered_set<cmStep*> handled;
    // Each entry holds a reference of its own, separate from the one the old list carries.
    std::vector<Ref<cmStep, nullptr>> widened;
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        if (!coscheduled(s)) {
            widened.emplace_back(s);
            continue;
        }
        if (handled.count(s)) continue;
        cmJob* job = s->cmjob();
        std::vector<cmStep*> members;
        // A step without a job yields no members and is dropped like an empty set.
        if (job) {
            JobStep::step_cursor_t cur = nullptr;
            for (Step* m = job->getFirstCoscheduleStep(cur); m; m = job->getNextCoscheduleStep(cur))
                members.push_back(static_cast<cmStep*>(m));
        }
        int verdict = 1;
        // After the first refusal the remaining members are not asked any more, but they are still
        // marked as handled, so that a later member in the list does not bring the refused set up
        // again.
        for (cmStep* m : members) {
            if (verdict == 1) verdict = check_step(m);
            handled.insert(m);
        }
        // A set the walk finds empty (all its members ended) adds nothing, not even s.
        if (members.empty() || verdict != 1) continue;
        for (cmStep* m : members) widened.emplace_back(m);
    }
    // The old references go only now, after the widened entries have taken theirs, so a step that
    // stays in the list is referenced throughout.
    for (int i = 0; i < list->size(); ++i) (*list)[i]->rel_ref(nullptr);
    list->clear();
    for (auto& s : widened) list->insert(s.release());  // the list's entries keep the references
}

// ---- the class walk ----

void ClassRec::scan(ClassRec* rec, void* list, void* selector) {
    if (!rec || !list || !selector)
        OXEXCEPT(kSource, "Invalid entry to ClassRec::scan (%p %p %p).", static_cast<void*>(rec), list,
                 selector);
    auto* l = static_cast<Vector<cmStep*>*>(list);
    auto* sel = static_cast<ScanSteps*>(selector);
    walk_index(rec->class_queue, l, sel);
    walk_index(rec->class_notqueued_queue, l, sel);
}

// ---- the four scans ----

void cmQueues::scan_steps(Vector<cmStep*>* list, ScanSteps* selector) {
    // Held until the last queue has been walked. A caller that needs the same lock for its own
    // work takes it after this scan, as Rebalance::IntervalAction does.
    lockQueues(kScanAll);
    // Each machine's lock in turn, in name order; the registry's lock only while the records are gathered
    // (machine locks rank below it).
    dprintfx(D_LOCKS, "%s: Attempting to lock %s for read\n", kScanAllFn, "MachineSync");
    std::vector<CollectedMachine> machines;
    // Without a host there are no machines to walk, and the scan covers the classes and the other
    // queues only.
    if (QueueHost* host = QueueHost::the()) machines = host->currentMachines();
    dprintfx(D_LOCKS, "%s: Releasing lock on %s\n", kScanAllFn, "MachineSync");
    for (const CollectedMachine& held : machines) {
        cmMachine* m = held.get();
        dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", kScanAllFn, m->name().c_str());
        // One machine is locked at a time, and the selector's check_step runs under that lock. The
        // references in the gathered vector keep the records alive meanwhile.
        m->lock().p();
        dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", kScanAllFn, m->name().c_str());
        walk_tree(m->runningSteps, list, selector);
        walk_tree(m->pendingSteps, list, selector);
        m->lock().v();
        dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", kScanAllFn, m->name().c_str());
    }
    // The class records under "classpath", their queues after it: a selector takes step locks, which rank
    // below "classpath". The queues change only under "Update Queues", which this scan holds, and class
    // records are never removed.
    std::vector<ClassRec*> classes;
    classpath.lock().p();
    classes.reserve(classpath.count());
    for (ClassRec* c = classpath.first(); c; c = classpath.next()) classes.push_back(c);
    classpath.lock().v();
    for (ClassRec* c : classes) ClassRec::scan(c, list, selector);
    dprintfx(D_LOCKS, " LOCK: classpath released for scan_steps - all\n");
    DeferredQueue.scan([](cmStep* s, void* l, void* sel) { ScanSteps::update_context_list(s, l, sel); }, list,
                       selector);
    dprintfx(D_LOCKS, " LOCK: deferred released for scan_steps - all\n");
    walk_queue(holdpath, list, selector);
    walk_queue(completedpath, list, selector);
    unlockQueues(kScanAll);
}

// Covers the user's steps in both queues of each of the user's class records. No lock is taken
// here, so the caller must keep these records and queues from changing during the walk.
void cmQueues::scan_steps(Vector<cmStep*>* list, UserRec* user, ScanSteps* selector) {
    BT_Path::Stack stack;
    for (AuxClassRec* r = user->classes.first(stack); r; r = user->classes.next(stack)) {
        walk_index(r->queue, list, selector);
        walk_index(r->notqueued_queue, list, selector);
    }
    stack.clear();
}

void cmQueues::scan_steps(Vector<cmStep*>* list, cmMachine* machine, ScanSteps* selector) {
    machine->scheddSteps.scan(&ScanSteps::update_list, list, selector);
}

void cmQueues::scan_steps(Vector<cmStep*>* list, const string& job_id, ScanSteps* selector) {
    // A job made only to carry the id for the lookup.
    cmJob key;
    key.id_ = job_id;
    // adopt takes over the reference that find returned, so the job is given back on every way
    // out.
    auto job = Ref<cmJob, kScanJobFn>::adopt(jobpath.find(&key));
    if (!job) return;
    std::vector<string> ids;
    JobStep::step_cursor_t cur = nullptr;
    // Only the ids are kept from the job's own list. Each step is then looked up afresh in
    // global_steppath, and one that is no longer filed there is skipped.
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) ids.push_back(s->id());
    for (const string& id : ids) {
        dprintfx(D_LOCKS, "%s: Attempting to acquire read lock for global_steppath\n", kScanJobFn);
        cmStep* step = find_step_by_id(global_steppath, id.c_str());
        dprintfx(D_LOCKS, "%s: Acquired, and released read lock for global_steppath\n", kScanJobFn);
        if (!step) continue;
        if (selector->check_step(step))
            list->insert(step);  // keeps the lookup's reference
        else
            step->rel_ref(nullptr);
    }
}

// ---- the SYSPRIO recalculation ----

int Rebalance::check_step(cmStep* step) {
    // A read hold suffices, as nothing on the step is changed here. The answer can be out of date
    // once the lock is released, which is why process_step calculates again under its own hold.
    step->lock().pr();
    int answer = 1;
    switch (step->state()) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            answer = 0;
            break;
        default:
            // Outside the scan the state alone decides, and a waiting step is taken without a
            // calculation. During it, a step last filed at 100 is taken when the calculation gives
            // 120 and refused when it gives 100 again.
            if (recalculating_) {
                const int now = step->calculate_sysprio();
                if (now != step->last_sysprio_) {
                    dprintfx(D_PRIO, "Sysprio of step %s has changed from %d to %d\n", step->id().c_str(),
                             step->last_sysprio_, now);
                } else {
                    answer = 0;
                }
            }
            break;
    }
    step->lock().v();
    return answer;
}

void Rebalance::process_step(cmStep* step) {
    step->lock().p();
    // Calculated afresh under the write hold, since check_step passes no value on. If the SYSPRIO
    // has meanwhile returned to the last one, or the step was already re-filed, nothing is moved.
    const int now = step->calculate_sysprio();
    if (now != step->last_sysprio_) {
        // The step leaves its queues before sysprio_ changes and enters them after, so it is never
        // filed under one value while carrying another.
        cmQueues::dequeue_step(step);
        if (step->marks() & cmStep::kMarkQueued) {
            step->dequeue_usergroup();
        } else {
            // Steps of the completed queue in states that keep no class queue (rejected, vacated, submission
            // errors) pass through here too: only the queues that hold the step are left.
            AuxClassRec* uc = step->userClassRec();
            AuxClassRec* gc = step->groupClassRec();
            if (uc) uc->notqueued_queue.remove(step);
            if (gc) gc->notqueued_queue.remove(step);
            step->setStepFlag(cmStep::kNotQueuedMask, false);
        }
        // sysprio_ may already equal the new value while last_sysprio_ lags. With sysprio_ 50,
        // last_sysprio_ 40 and a result of 50, the step is re-filed but previous_sysprio_ stays;
        // with both at 40, previous_sysprio_ becomes 40 and the other two 50.
        if (step->sysprio_ != now) {
            step->previous_sysprio_ = step->sysprio_;
            step->sysprio_ = now;
        }
        step->last_sysprio_ = now;
        cmQueues::add_to_user(step);
        cmQueues::enqueue_step(step);
        dprintfx(D_PRIO, "Changed sysprio of step %s to %d\n", step->id().c_str(), now);
    }
    step->lock().v();
}

void Rebalance::IntervalAction() {
    dprintfx(D_HANDLERS, "Rebalance::IntervalAction: Entered\n");
    // The interval is kept in milliseconds: 60000 is logged as 60 secs.
    dprintfx(D_PRIO, "Entering Rebalancing waiting jobs interval - %d secs \n", interval() / 1000);
    cmQueues* queues = cmQueues::the();
    if (!queues) return;
    Vector<cmStep*> list(0, 5);
    // Set for the scan alone, so that check_step keeps only steps whose SYSPRIO differs. It is
    // cleared before process_step_list, whose second check then looks at the state only and leaves
    // the calculation to process_step.
    recalculating_ = 1;
    queues->scan_steps(&list, this);
    recalculating_ = 0;
    // The scan takes and releases the queues' lock itself, so this hold starts after it. Steps may
    // change in the gap, which the repeated check and calculation allow for.
    queues->lockQueues("Rebalance::IntervalAction");
    process_step_list(&list);
    queues->unlockQueues("Rebalance::IntervalAction");
    dprintfx(D_HANDLERS, "Rebalance::IntervalAction: Exiting\n");
}

std::vector<cmStep*> snapshot_steps(BTreeManager<cmStep, cmStep>& tree, const char* tag) {
    std::vector<cmStep*> out;
    // Unlike find_step_by_id, this takes the lock without asking whether the thread already holds
    // it.
    tree.lock().pr();
    BT_Path::Stack stack;
    for (auto* s = static_cast<cmStep*>(tree.path().BT_Path::locate_first(stack)); s;
         s = static_cast<cmStep*>(tree.path().BT_Path::locate_next(stack))) {
        // The caller gives each reference back under the same tag.
        s->get_ref(tag);
        out.push_back(s);
    }
    tree.lock().v();
    return out;
}
