// The negotiator thread: requests for cycles, the pending work and the deferred status updates.
#include "cm/NegotiatorCmd.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/Scheduler.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/cm.h"
#include "cm/transactions/JobStateReports.h"
#include "cm/transactions/PreemptCmd.h"
#include "cm/transactions/ScheddReports.h"
#include "cm/transactions/StepReports.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

// Gathers work brought by other threads and applies it under the daemon's locks. Status reports
// wait as pairs of step and command, and a flag records that negotiation is wanted.
// tapNegotiatorThread turns that flag into a posted event or, when timed cycles are off, into a
// direct call of processPendingWork. The lock on the pending lists is released before the handlers
// run, and serverpath is taken before the queues lock.
constexpr uint64_t kNegotiateFlag = D_NEGOTIATE;
constexpr const char* kPendingWork = "void cm::processPendingWork()";
constexpr const char* kUpdateTag = "void cm::processPendingStatusUpdate(cmStep*, AllCommands)";

// The traced forms of the daemon's own locks.
void lock_write(Semaphore& s, const char* who) { s.p_traced(who); }
void lock_read(Semaphore& s, const char* who) { s.pr_traced(who); }
// Ends either kind of hold, exclusive or shared.
void unlock(Semaphore& s, const char* who) { s.v_traced(who); }

}  // namespace

void cm::negotiateThread(void* self) { static_cast<cm*>(self)->startNegotiations(); }

void cm::startNegotiations() { loop_.run(); }

// A configuration hold kept through the wait would block config and reconfig, which need it for
// writing. The flag records whether afterWait has a hold to take back, so the two must be called
// as a pair by the same thread.
void cm::beforeWait() {
    config_given_up_for_wait_ = config_lock_.held_here() > 0;
    if (config_given_up_for_wait_) config_lock_.v();
}

void cm::afterWait() {
    if (config_given_up_for_wait_) config_lock_.pr();
    config_given_up_for_wait_ = false;
}

void cm::dispatch() {
    // The dumps come after dispatching, so they show the state the cycle left behind. There may be
    // no scheduler yet.
    if (scheduler_) scheduler_->do_dispatching();
    writeRequestedDumps();
}

void cm::requestDaemonInfoDumps() {
    dumps_requested_.store(true);
    wantNegotiation();
}

void cm::writeRequestedDumps() {
    // Tests and clears in one step: several requests before a cycle give one dump, and a request
    // made during the dump causes another.
    if (!dumps_requested_.exchange(false)) return;
    static constexpr const char* kWho = "void cm::writeRequestedDumps()";
    lock_write(machines_.serverpath.lock(), kWho);
    lockQueues(kWho);
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    collection.lock().p();
    PreemptResourcesTracker::printAnalysis();
    collection.print();
    PreemptResourcesTracker::printGlobalStepPath();
    PreemptResourcesTracker::printInventory();
    collection.lock().v();
    unlockQueues(kWho);
    unlock(machines_.serverpath.lock(), kWho);
}

void cm::postNegotiationEvent(Event& event) {
    event.lock().p();
    // An event already posted is left alone, so requests that pile up merge into one.
    if (!event.posted()) event.do_post(1);
    event.lock().v();
}

void cm::requestNegotiation() {
    if (thecm) postNegotiationEvent(thecm->negotiation_event_);
}

void cm::tapNegotiatorThread() {
    if (negotiation_wanted_.load() == 0) return;
    // Cleared before the work is handled, so a flag set again meanwhile survives for the next tap.
    negotiation_wanted_.store(0);
    dprintfx(kNegotiateFlag, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    if (configuredMaxCycleDelay() < 1) {
        // Without timed cycles the thread that brought the work applies it.
        processPendingWork();
        return;
    }
    postNegotiationEvent(negotiation_event_);
}

// The two counts only decide which locks are needed: new jobs alone take the queues lock, while
// status updates also need serverpath, which must come first. Updates that arrive after the count
// are still picked up if that branch runs.
void cm::processPendingWork() {
    lock_read(queues_.newJobsListLock(), kPendingWork);
    const int new_jobs = queues_.newJobCount();
    unlock(queues_.newJobsListLock(), kPendingWork);
    const int updates = pendingStatusUpdates();
    if (new_jobs == 0 && updates == 0) return;

    if (updates == 0) {
        lockQueues(kPendingWork);
        if (scheduler_) scheduler_->processNewJobs();
        unlockQueues(kPendingWork);
        return;
    }
    lock_write(machines_.serverpath.lock(), kPendingWork);
    lockQueues(kPendingWork);
    // The start-after-preemption collection's lock is taken by the works only around its handlers: the
    // queue changes between take machine locks, which rank before it.
    processPendingStatusUpdates();
    // Given up early because processNewJobs needs only the queues lock, as in the branch above.
    unlock(machines_.serverpath.lock(), kPendingWork);
    if (new_jobs > 0 && scheduler_) scheduler_->processNewJobs();
    unlockQueues(kPendingWork);
}

// Step and command go into parallel lists under one lock, so equal indexes always belong together.
void cm::pendingStatusUpdate(cmStep* step, AllCommands code) {
    pending_status_update_lock_.p();
    if (step->isFastPath()) {
        pending_fastpath_codes_.insert(code);
        pending_fastpath_steps_.insert(step);
    } else {
        pending_codes_.insert(code);
        pending_steps_.insert(step);
    }
    pending_status_update_lock_.v();
    wantNegotiation();
}

int cm::pendingStatusUpdates() {
    pending_status_update_lock_.pr();
    // Counting the commands is enough, since each has exactly one step beside it.
    int n = pending_codes_.size() + pending_fastpath_codes_.size();
    pending_status_update_lock_.v();
    return n;
}

int cm::pendingStatusUpdates(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& codes) {
    steps.clear();
    codes.clear();
    pending_status_update_lock_.p();
    // Fast-path updates go first, even if queued later: with A on the fast path and B, C ordinary,
    // the result is A, B, C and the return value 3.
    for (int i = 0; i < pending_fastpath_codes_.size(); ++i) {
        steps.insert(pending_fastpath_steps_[i]);
        codes.insert(pending_fastpath_codes_[i]);
    }
    for (int i = 0; i < pending_codes_.size(); ++i) {
        steps.insert(pending_steps_[i]);
        codes.insert(pending_codes_[i]);
    }
    pending_fastpath_steps_.clear();
    pending_fastpath_codes_.clear();
    pending_steps_.clear();
    pending_codes_.clear();
    pending_status_update_lock_.v();
    return codes.size();
}

// The lists are emptied before any handler runs, so an update queued by a handler waits for the
// next pass.
int cm::processPendingStatusUpdates() {
    SimpleVector<cmStep*> steps(0, 5);
    SimpleVector<AllCommands> codes(0, 5);
    int n = pendingStatusUpdates(steps, codes);
    for (int i = 0; i < n; ++i) processPendingStatusUpdate(steps[i], codes[i]);
    return n;
}

void cm::processPendingStatusUpdate(cmStep* step, AllCommands code) {
    switch (code) {
        case JOB_REMOVED: JobRemovedCommand::do_work(step); break;
        case JOB_STARTED: JobStartedCommand::do_work(step); break;
        case JOB_COMPLETED: JobCompletedCommand::do_work(step); break;
        case JOB_REJECTED: JobRejectedCommand::do_work(step); break;
        case JOB_VACATED: JobVacatedCommand::do_work(step); break;
        case PREEMPTED_JOB: JobPreemptedInboundTransaction::do_work(step); break;
        case RESUMED_JOB: JobResumedInboundTransaction::do_work(step); break;
        case STARTING_JOB: JobStartingInboundTransaction::do_work(step); break;
        default:
            dprintfx(1, "ERROR: This function does not process command %d for step %s\n", static_cast<int>(code),
                     step->id().c_str());
            break;
    }
    // Releases the reference held for this update, also when the command was not recognized; step
    // must not be used afterwards.
    step->rel_ref(kUpdateTag);
}
