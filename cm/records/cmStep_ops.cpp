// The central manager's job step: operations on a set-up step (outbound orders, return to idle,
// dependency and coscheduling tests, the node listing). Those that queue the step again or send an order,
// and the debug dump of all steps, are the daemon's (cm/cmStep_daemon.cpp).
#include <cstdio>
#include <string>

#include "cm/records/cmJob.h"
#include "cm/records/RecordHost.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "cm/torusline/Partition.h"
#include "cm/torusline/PartitionManager.h"
#include "cm/torusline/cmTlMachine.h"
#include "job/Expr.h"
#include "job/Node.h"
#include "job/NodeMachineUsage.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "net/TransAction.h"
#include "thread/Clock.h"

namespace {

// Tracks the orders a step has in flight, returns the step to idle and tests whether it can go
// ahead. The list of active transactions holds one reference per entry: enqueued takes it, and
// either dequeued or purgeTransActions gives it back, the list's lock deciding which of them gets
// the entry. The preemption, coscheduling and partition tests return 1 for go and 0 for wait, and
// answer 1 when there is nothing to test against.
constexpr uint64_t kLockFlag = 0x20;
constexpr uint64_t kRefFlag = 0x200000000ULL;

// The traces read the lock's value only when they are written: every step's end comes through here.
void lock_active(Semaphore& lock, const char* where) {
    // The flag is read once, so the two lines around the wait are written as a pair even if the
    // debug flags change while the thread is blocked.
    const bool trace = dprintf_flag_is_set(kLockFlag);
    if (trace) dprintfx(kLockFlag, "%s: Attempting to get activeTransactions lock, value = %d\n", where, lock.reader_count());
    lock.p();
    if (trace) dprintfx(kLockFlag, "%s: Got activeTransactions lock, value = %d\n", where, lock.reader_count());
}

void unlock_active(Semaphore& lock, const char* where) {
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s: Releasing activeTransactions lock, value = %d\n", where, lock.reader_count());
    lock.v();
}

}  // namespace

// ---- removal and vacating ----

// ---- outbound orders ----

void cmStep::enqueued(OutboundTransAction* t) {
    static constexpr const char* kWhere = "void cmStep::enqueued(OutboundTransAction*)";
    if (!t) return;
    lock_active(active_transactions_lock_, kWhere);
    // The list's own reference is taken before the entry becomes visible to dequeued or a purge;
    // otherwise one of them could release a reference that was not yet there.
    int count = t->get_ref();
    dprintfx(kRefFlag, "%s: Transaction[%p] reference count incremented to %d\n", kWhere, static_cast<void*>(t), count);
    active_transactions_.insert_last(t);
    unlock_active(active_transactions_lock_, kWhere);
}

// Undoes enqueued: the entry leaves the list under the lock, and its reference is released after
// the lock is given up. A null order is ignored.
void cmStep::dequeued(OutboundTransAction* t) {
    static constexpr const char* kWhere = "void cmStep::dequeued(OutboundTransAction*)";
    lock_active(active_transactions_lock_, kWhere);
    UiList<OutboundTransAction>::cursor_t cur = nullptr;
    // An order that is no longer listed has been taken by a purge, which releases the reference
    // itself. Releasing here as well would drop one reference too many.
    bool found = t && active_transactions_.delete_elem(t, cur) == t;
    unlock_active(active_transactions_lock_, kWhere);
    if (!t || !found) return;
    // The count is worked out as one less and logged before the release, because the order may be
    // gone once rel_ref returns.
    dprintfx(kRefFlag, "%s: Transaction[%p] reference count decremented to %d\n", kWhere, static_cast<void*>(t),
             t->ref_count() - 1);
    t->rel_ref();
}

// Works in two phases: the entries move to a local list under the lock, then each is purged and
// released without it. An order enqueued during the second phase lands on the step's own list and
// is left alone by this call.
void cmStep::purgeTransActions() {
    static constexpr const char* kWhere = "void cmStep::purgeTransActions()";
    lock_active(active_transactions_lock_, kWhere);
    int count = active_transactions_.count();
    if (count == 0) {
        unlock_active(active_transactions_lock_, kWhere);
        return;
    }
    dprintfx(0x20000, "Step %s purging %d transactions before terminating.\n", id_.c_str(), count);
    UiList<OutboundTransAction> purged;
    while (OutboundTransAction* t = active_transactions_.delete_first()) purged.insert_last(t);
    unlock_active(active_transactions_lock_, kWhere);
    // purge may call back into dequeued, so it runs without the lock.
    while (OutboundTransAction* t = purged.delete_first()) {
        // The list's reference is still held during the purge and keeps the order alive until
        // rel_ref below.
        t->purge();
        dprintfx(kRefFlag, "%s: Transaction[%p] reference count decremented to %d\n", kWhere, static_cast<void*>(t),
                 t->ref_count() - 1);
        t->rel_ref();
    }
}

// ---- return to idle and the tests ----

void cmStep::transformStep() {
    // The node count and geometry are noted first because restoreStepToIdle can change both, and
    // the comparison below needs the old values.
    int old_nodes = nodes_.count();
    bool had_geometry = !task_geometry_.empty();
    restoreStepToIdle(0);
    bool has_geometry = !task_geometry_.empty();
    // The machine maps stay valid when the node count is the same and no task geometry was lost. A
    // step that had a geometry and lost it goes on even with an equal count.
    if (old_nodes == nodes_.count() && (!had_geometry || has_geometry)) return;
    dprintfx(0x1, "Step %s node count modified when step returned to IDLE, new node count = %d.\n", id_.c_str(),
             nodes_.count());
    if (old_nodes >= 1) {
        // Going from 3 nodes to 1 without a geometry clears entries 0 to 2; with a geometry still
        // present just entry 0 is cleared. The loop also stops at the end of the map list, which
        // may be shorter than the old node count.
        size_t drop = has_geometry ? 1 : static_cast<size_t>(old_nodes);
        for (size_t i = 0; i < drop && i < machine_maps_.size(); ++i) machine_maps_[i].reset();
    }
    // One map entry per node: the resize cuts surplus entries or adds empty ones, and the time and
    // task total that went with the old maps are zeroed.
    machine_maps_.resize(static_cast<size_t>(nodes_.count()));
    machine_map_time_ = 0;
    host_list_task_total_ = 0;
}

// The return value tells whether the dependency could be evaluated; its truth goes to *result. A
// step without a dependency returns 1 and leaves *result untouched, so the caller has to
// initialise it.
int cmStep::dependencyCanBeEvaluated(int* result) {
    if (!(flags_ & kFlagHasDependency)) return 1;
    if (dependency_.empty()) return 0;
    string text;
    // The parentheses keep the whole dependency together as one operand: "a || b" is scanned as
    // "DEPENDENCY = (a || b)".
    text = "DEPENDENCY = (";
    text += dependency_;
    text += ")";
    string why;
    EXPR* expr = scan(text.c_str(), &why);
    dprintfx(0x20000, "Step %s has dependency %s \n", id_.c_str(), dependency_.c_str());
    if (!expr) {
        dprintfx(0x1, "Step %s: the dependency %s cannot be parsed: %s\n", id_.c_str(), dependency_.c_str(),
                 why.c_str());
        return 0;
    }
    int own = 1;
    // A caller that does not want the truth value may pass null; the evaluation then writes to a
    // local.
    int& out = result ? *result : own;
    int rc = evaluate_bool(expr, out, {job(), this});
    free_expr(expr);
    return rc >= 0 ? 1 : 0;
}

// Marks the coscheduled steps of the job, not just this one, so that they are scheduled together.
// Without a job nothing is marked.
void cmStep::turnOnScheduleForNowOnCoscheduleStep() {
    cmJob* j = cm_job_ ? cm_job_.get() : dynamic_cast<cmJob*>(job());
    if (!j) return;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = j->getFirstCoscheduleStep(cur); s; s = j->getNextCoscheduleStep(cur))
        if (auto* c = dynamic_cast<cmStep*>(s)) c->schedule_now_ = true;
}

void cmStep::turnOffScheduleForNowOnCoscheduleStep() {
    cmJob* j = cm_job_ ? cm_job_.get() : dynamic_cast<cmJob*>(job());
    if (!j) return;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = j->getFirstCoscheduleStep(cur); s; s = j->getNextCoscheduleStep(cur))
        if (auto* c = dynamic_cast<cmStep*>(s)) c->schedule_now_ = false;
}

// One preempted step that still has to wait holds back the whole coscheduled set, hence the return
// at the first 0.
int cmStep::coscheduleStepStartable() {
    cmJob* j = cm_job_ ? cm_job_.get() : dynamic_cast<cmJob*>(job());
    if (!j) return 1;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = j->getFirstCoscheduleStep(cur); s; s = j->getNextCoscheduleStep(cur)) {
        auto* c = dynamic_cast<cmStep*>(s);
        if (c && !c->preemptedStepStartable()) return 0;
    }
    return 1;
}

int cmStep::preemptedStepStartable() {
    static constexpr char kWho[] = "bool cmStep::preemptedStepStartable()";
    // The wait concerns preempted steps; a step in another state has no preemptor to wait for.
    if (state_ != PREEMPTED) return 1;
    cmStep* preemptor = nullptr;
    if (RecordHost* host = RecordHost::the()) {
        // The step tree's lock ranks before a step's: the step locks held are given up around the search.
        step_lock_order::Gap gap;
        // The gap closes with this block, so the step locks are back before the preemptor's state
        // and victim list are read.
        preemptor = host->findStep(preempting_step_id_.c_str());
    }
    // With no host, or no step under the recorded id, there is nothing left to wait for.
    if (!preemptor) return 1;
    const int state = preemptor->state();
    bool startable = state == REMOVED || state == CANCELED || state == COMPLETE_PENDING || state == COMPLETED;
    if (!startable) {
        // A preemptor that has not ended blocks this step only while it lists it as a victim. If a
        // running preemptor lists steps A and B, A waits, but a step C that names the same
        // preemptor may start.
        Vector<string>& victims = preemptor->preemptedStepIds();
        startable = true;
        for (int i = 0; i < victims.size(); ++i)
            if (victims[i] == id_) startable = false;
    }
    if (!startable)
        dprintfx(1,
                 "BF PR: do_dispatching PREEMPTED step should wait it's preemptor complete/canceled, but %s's "
                 "preemptor in state %s\n",
                 id_.c_str(), stateName(state));
    // Gives back the reference that came with findStep. It comes last because the victim list
    // above belongs to the preemptor.
    preemptor->rel_ref(kWho);
    return startable ? 1 : 0;
}

// Blocks until the clusters have answered or the timer runs out. The step must have its
// scale-across data, which is used without a test.
void cmStep::waitForDistribute() {
    ScaleAcrossStepData* data = getScaleAcross();
    ScaleAcrossClusterStates& arrival = data->_arrival_states;
    for (;;) {
        // Tested before the first wait, so responses that are all in already do not block, and
        // again after each wake-up, since one wake-up need not mean that all have answered.
        if (!arrival.isPending()) {
            dprintfx(0x20000, "SA: Distribute: step %s all StepArrived responses received\n", id_.c_str());
            break;
        }
        arrival.wait();
        if (arrival.timerExpired()) {
            dprintfx(0x20000, "SA: Distribute: step %s timeout waiting for StepArrived\n", id_.c_str());
            arrival.timeout();
            break;
        }
    }
    // Both ways out of the loop pass here, so the timer is stopped and the event is cleared before
    // the object is waited on again.
    arrival.cancelTimer();
    arrival.resetEvent();
    dprintfx(0x20000, "SA: Distribute: step %s is ready\n", id_.c_str());
}

void cmStep::updateOldestOXVersion() {
    machine_cursor_t cur;
    for (OxMachine* m = getFirstMachine(cur); m; m = getNextMachine(cur)) {
        int version = m->getLastKnownVersion();
        // Keeps the minimum: from 30, machines at 31 and 28 leave 28. The value is never raised
        // here, even if the machine that set it leaves the step.
        if (oldest_machine_version_ > version) {
            dprintfx(0x100000,
                     "The Oldest OX version of Step is %d  and the OX verison  on the machine (%s) assigned to Step "
                     "is %d.\n",
                     oldest_machine_version_, m->name().c_str(), version);
            oldest_machine_version_ = version;
        }
    }
}

// Appends to out and keeps what is there, unlike to_string below, which overwrites it.
string& cmStep::format(string& out, const string& indent) {
    int number = 0;
    UiList<Node>::cursor_t cur = nullptr;
    for (Node* n = nodes_.list().next(cur); n; n = nodes_.list().next(cur), ++number) {
        out += indent + ">>>>>>>>>> Node(" + std::to_string(number).c_str() + ") <<<<<<<<<<\n";
        out += indent + "\tmaxInstances   = " + std::to_string(n->max_instances_).c_str() + "\n";
        out += indent + "\tinitiatorCount = " + std::to_string(n->initiatorCount(0)).c_str() + "\n";
        out += indent + "\tmachineCount = " + std::to_string(n->machines().count()).c_str() + "\n";
        out += indent + "\ttaskCount = " + std::to_string(n->tasks().count()).c_str() + "\n";
        out += indent + "\tresourceReqCount = " + std::to_string(n->resourceReqs().count()).c_str() + "\n";
        string inner = indent + "\t";
        UiList<AttributedAssociation>::cursor_t mcur = nullptr;
        for (AttributedAssociation* a = n->machines().list().next(mcur); a; a = n->machines().list().next(mcur)) {
            auto* m = static_cast<OxMachine*>(a->object());
            auto* usage = static_cast<NodeMachineUsage*>(a->attribute());
            // An association without a machine prints an empty name, and one without a usage
            // record a count of 0.
            out += inner + "machine = " + (m ? m->name() : string()) + ", count = " +
                   std::to_string(usage ? usage->count() : 0).c_str() + "\n";
        }
    }
    return out;
}

string& cmStep::to_string(string& out) const {
    out = "Step ";
    out += id_;
    out += ": state ";
    out += stateName(state_);
    out += ", sysprio ";
    out += std::to_string(sysprio_).c_str();
    out += ", enqueue state ";
    out += std::to_string(enqueue_state_).c_str();
    out += ", run machines ";
    out += std::to_string(run_machine_count_).c_str();
    return out;
}

int cmStep::interferingPartitionsAreFree() {
    if (interfering_partitions_.empty()) return 1;
    cmTlMachine* machine = cmTlMachine::the();
    cmTlPartitionManager* manager = machine ? machine->partitionManager() : nullptr;
    if (!manager) return 1;
    int free = 1;
    // The read lock spans the look-ups and the inUse tests, so the partitions found stay valid
    // while they are examined.
    manager->lock().pr();
    for (const string& name : interfering_partitions_) {
        cmTlPartition* p = manager->findPartition(name);
        // A name that no longer matches a partition counts as free; a single partition in use
        // turns the answer to 0.
        if (p && p->inUse()) free = 0;
    }
    manager->lock().v();
    return free;
}
