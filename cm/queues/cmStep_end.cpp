// The central manager's job step: the completed and terminated branches of the step queues.
#include <vector>

#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/Element.h"
#include "job/Node.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {

constexpr const char* kSrc = "cm/cmStep";
constexpr int kWaitRemoved = 1001;
constexpr int kWaitNotRun = 1002;
constexpr char kRedecideTag[] = "redecide_dependents";
constexpr char kTerminatedTag[] = "cm::enqueue_step_terminated";

const char* sid(const cmStep* step) { return step->id().c_str(); }

bool any_node_has_machines(cmStep* step) {
    UiList<Node>::cursor_t cur = nullptr;
    for (Node* n = step->nodes().list().next(cur); n; n = step->nodes().list().next(cur))
        if (n->machines().count() > 0) return true;
    return false;
}

bool is_dependent(const cmStep* step) { return (step->stepFlags() & Step::kFlagHasDependency) != 0; }

// A dependent step leaves the queued counts of its user, group and user-in-class records, and their
// dependent counts.
void uncount_dependent(cmStep* step) {
    UserRec* u = step->userRec();
    GroupRec* g = step->groupRec();
    if (u) {
        u->steps_queued--;
        dprintfx(D_QUEUES, "user %s steps_queued decremented to %d.\n", u->name().c_str(), u->steps_queued);
        u->dependent_steps_queued--;
        dprintfx(D_QUEUES, "user %s dependent_steps_queued decremented to %d.\n", u->name().c_str(),
                 u->dependent_steps_queued);
    }
    if (g) {
        g->steps_queued--;
        dprintfx(D_QUEUES, "group %s steps_queued decremented to %d.\n", g->name().c_str(), g->steps_queued);
        g->dependent_steps_queued--;
        dprintfx(D_QUEUES, "group %s dependent_steps_queued decremented to %d.\n", g->name().c_str(),
                 g->dependent_steps_queued);
    }
    if (AuxClassRec* a = step->userClassRec()) {
        a->decrementStepsQueued();
        a->decrementDependentStepsQueued();
    }
}

// The running-steps amounts of the schedd machine, the user, the group and the class.
void move_running(cmStep* step, int delta) {
    auto move = [delta](ResourceAmount<int>& a) { delta > 0 ? a.increaseReal(1) : a.decreaseReal(1); };
    if (cmMachine* m = step->scheddMachine()) move(m->scheddStepsRunning);
    if (UserRec* u = step->userRec()) move(u->steps_running);
    if (GroupRec* g = step->groupRec()) move(g->steps_running);
    if (ClassRec* c = step->classRec()) move(c->steps_running);
}

void lock_machine(cmMachine* m, const char* where) {
    dprintfx(0x20, "%s: Requesting lock for machine %s.\n", where, m->name().c_str());
    m->lock().p();
    dprintfx(0x20, "%s: Acquired lock for machine %s.\n", where, m->name().c_str());
}

void unlock_machine(cmMachine* m, const char* where) {
    m->lock().v();
    dprintfx(0x20, "%s: Released lock for machine %s.\n", where, m->name().c_str());
}

// Ends any deferral of a class on the step's machines (the hold-and-defer pass rescans them).
void rescan_machines(cmStep* step) {
    static constexpr const char* kWhere = "int cm::enqueue_step_completed(cmStep*, int)";
    for (cmMachine* m : step->runMachines()) {
        if (!m) continue;
        lock_machine(m, kWhere);
        dprintfx(0x20000, "set machine rescan in machine %s \n", m->name().c_str());
        for (RunClassRec* r = m->runClasses.first(); r; r = m->runClasses.next()) r->clearDefer();
        unlock_machine(m, kWhere);
    }
}

// The step locks held are given up (step_lock_order::Gap) while the step leaves the trees whose locks
// rank below them (the job tree, the step tree and its schedd's tree) and while machine locks are taken;
// the caller holds "Update Queues", so no queue change comes between.

// The later dependent steps of the job re-decided now that step has completed.
void redecide_dependents(cmStep* step) {
    Job* job = step->job();
    if (!job) OXEXCEPT(kSrc, "Sustaining step %s cannot be found.", sid(step));
    JobStep::step_cursor_t cur = nullptr;
    Step* s = job->getFirstJobStep(cur);
    while (s && s != step) s = job->getNextJobStep(cur);
    if (!s) OXEXCEPT(kSrc, "Sustaining step %s cannot be found.", sid(step));

    std::vector<Ref<cmStep, kRedecideTag>> collected;
    for (s = job->getNextJobStep(cur); s; s = job->getNextJobStep(cur)) {
        auto* later = dynamic_cast<cmStep*>(s);
        // A later step not filed yet (a job that arrives with a step already ended, after a restart)
        // has its dependency decided by its own filing.
        if (!later || later->enqueueState() == -1) continue;
        const bool taken = step_lock_order::lock(later);
        if (is_dependent(later)) {
            if (later->state() == Step::IDLE)
                OXEXCEPT(kSrc, "Dependent step %s is IDLE and should be NOTQUEUED.", sid(later));
            if (later->state() == Step::NOTQUEUED) {
                if (!(later->stepFlags() & cmStep::kNotQueuedMask))
                    uncount_dependent(later);
                else
                    later->setQueuedStamp(static_cast<int>(Clock::get().now()));
                cmQueues::dequeue_step(later);
                later->dequeue_usergroup_notqueued();
                later->setStepFlag(cmStep::kNotQueuedMask, false);
                collected.emplace_back(later);
            }
        }
        if (taken) step_lock_order::unlock(later);
    }
    for (auto& held : collected) {
        cmStep* later = held.get();
        const bool taken = step_lock_order::lock(later);
        cmQueues::add_to_user(later);
        int st = later->state();
        if (st == Step::REMOVE_PENDING || st == Step::COMPLETED || st == Step::REMOVED || st == Step::NOTRUN)
            cmQueues::enqueue_step_completed(later, 1);
        else
            cmQueues::enqueue_step(later);
        if (taken) step_lock_order::unlock(later);
        held.reset();
    }
}

}  // namespace

int cmQueues::enqueue_step_completed(cmStep* step, int flag) {
    step_lock_order::Held held(step);
    const int st = step->state();
    switch (st) {
    case Step::REMOVE_PENDING:
    case Step::REMOVED:
    case Step::CANCELED:
        dprintfx(D_PRIO, st == Step::REMOVE_PENDING ? "Step %s enqueued REMOVE_PENDING\n"
                         : st == Step::REMOVED      ? "Step %s enqueued REMOVED\n"
                                                    : "Step %s enqueued CANCELED\n",
                 sid(step));
        step->completion_code_ = kWaitRemoved;
        step->setExitCodeForDstgSteps();
        break;
    case Step::NOTRUN:
        dprintfx(D_PRIO, "Step %s enqueued NOTRUN\n", sid(step));
        step->completion_code_ = kWaitNotRun;
        step->setExitCodeForDstgSteps();
        break;
    default:
        dprintfx(D_PRIO, "Step %s enqueued COMPLETED; completion code %d\n", sid(step), step->completion_code_);
        if (step->enqueueState() == Step::COMPLETED) {
            dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", sid(step));
            return 1;
        }
        break;
    }

    const bool has_usage = any_node_has_machines(step);
    const bool backfill = QueueHost::the() && QueueHost::the()->policy() == 1;
    const bool correction = backfill && (step->marks() & cmStep::kMarkRealReleased) && step->runMachineCount() > 0 &&
                            has_usage && step->previousState() != Step::PREEMPTED && !step->preemptCounted();
    const bool queued = (step->marks() & cmStep::kMarkQueued) != 0;

    if (st == Step::REMOVE_PENDING) {
        // It keeps its machines and its job's active mark until it moves on to a final state.
        if (!enqueue_completed(step)) OXEXCEPT(kSrc, "Step %s already in completed queue.", sid(step));
        if (queued) {
            step->dequeue_usergroup();
            add_to_user(step);
        } else if (is_dependent(step) && !(step->stepFlags() & cmStep::kNotQueuedMask)) {
            uncount_dependent(step);
        } else {
            step->setStepFlag(cmStep::kNotQueuedMask, false);
        }
        if (correction) move_running(step, 1);
        return 0;
    }

    if (step->runMachineCount() > 0 && has_usage) {
        if (QueueHost::the() && QueueHost::the()->policy() == 0) {
            // Machine locks rank before the step's: its lock is given up meanwhile.
            step_lock_order::Gap gap;
            rescan_machines(step);
        }
        if (correction && step->previousState() == Step::REMOVE_PENDING) move_running(step, -1);
        step->decrement_count();
        step->removeMachines();
    }
    step->setRunMachineCount(0);
    if (queued) step->dequeue_usergroup();

    // A named step publishes its return code to the job; numbered steps begin with a digit.
    const string& name = step->name_;
    if (!name.empty() && static_cast<unsigned char>(name.c_str()[0]) > 64) {
        const int wait = step->completion_code_;
        const int rc = (wait == kWaitRemoved || wait == kWaitNotRun || (wait & 0x7f)) ? wait : (wait >> 8) & 0xff;
        if (auto* job = dynamic_cast<cmJob*>(step->job())) job->addAttribute(name, Element::allocate_int(rc));
        dprintfx(0x100000, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n", sid(step),
                 name.c_str(), static_cast<unsigned>(wait), rc);
        if (!flag) redecide_dependents(step);
    }

    if (!enqueue_completed(step)) OXEXCEPT(kSrc, "Step %s already in completed queue.", sid(step));
    if (queued) {
        add_to_user(step);
    } else {
        step->setStepFlag(cmStep::kNotQueuedMask, false);
        check_maxrunning(step);
    }

    if (step->completion_date_ == 0) step->completion_date_ = Clock::get().now();
    if (!(step->marks() & cmStep::kMarkActive)) OXEXCEPT(kSrc, "Step %s not active in job.", sid(step));
    step->setMark(cmStep::kMarkActive, false);
    if (cmJob* job = step->cmjob()) job->job_completed();
    return 0;
}

// REQUIRES (both branches): the caller holds a reference on the step besides its lock, so that the step
// outlives the unlock that follows; a terminated step may lose every other holder here.
void cmQueues::enqueue_step_terminated(cmStep* step) {
    step_lock_order::Held held(step);
    dprintfx(0x28000, "Step %s enqueued TERMINATED\n", sid(step));
    dprintfx(0x8000, "enqueue_step_terminated(%s): removing step from global_steppath.\n", sid(step));
    // The step stays alive through its own reference while it leaves every tree.
    Ref<cmStep, kTerminatedTag> alive(step);
    int removed = 0;
    {
        step_lock_order::Gap gap;
        static constexpr const char* kWhere = "void cm::enqueue_step_terminated(cmStep*)";
        dprintfx(0x20, "%s: Attempting to acquire lock for global_steppath\n", kWhere);
        removed = the()->global_steppath.dequeue(step);
        dprintfx(0x20, "%s: Acquired, and released lock for global_steppath\n", kWhere);
    }
    if (!removed) OXEXCEPT(kSrc, "Step %s not in global_steppath.", sid(step));

    if (step->runMachineCount() > 0) {
        step->decrement_count();
        step->removeMachines();
    }
    // A step that never held machines has none to count.
    step->setRunMachineCount(0);

    bool was_active = (step->marks() & cmStep::kMarkActive) != 0;
    if (was_active) {
        step->setMark(cmStep::kMarkActive, false);
        if (cmJob* job = step->cmjob()) job->job_completed();
    }

    dprintfx(0x8000, "enqueue_step_terminated(%s): purging step transactions.\n", sid(step));
    step->purgeTransActions();

    if (step->marks() & cmStep::kMarkQueued) {
        dprintfx(0x8000, "enqueue_step_terminated(%s): removing step from user and group queues.\n", sid(step));
        step->dequeue_usergroup();
        unqueue_step(step);
    } else {
        dprintfx(0x8000, "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n",
                 sid(step));
        if (step->userClassRec() && step->groupClassRec()) step->dequeue_usergroup_notqueued();
        step->setStepFlag(cmStep::kNotQueuedMask, false);
    }

    if (UserRec* u = step->userRec()) u->total_steps--;
    if (GroupRec* g = step->groupRec()) g->total_steps--;

    dprintfx(0x8000, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n", sid(step));
    cmMachine* schedd = step->scheddMachine();
    int in_schedd = 0;
    if (schedd) {
        step_lock_order::Gap gap;
        in_schedd = schedd->scheddSteps.dequeue(step);
    }
    if (!in_schedd) OXEXCEPT(kSrc, "Step %s not in schedd queue.", sid(step));

    const string& reservation = step->requested_reservation_id_;
    if (!reservation.empty() && the()->orphanpath.dequeue(step))
        dprintfx(0x100000000ULL,
                 "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been removed from the "
                 "orphanpath.\n",
                 sid(step), reservation.c_str());

    if (cmJob* job = step->cmjob()) {
        step_lock_order::Gap gap;
        job->job_terminated();
    }
}
