// The step-limit, checkpoint and spool reports.
#include "cm/transactions/StepReports.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "cm/Scheduler.h"
#include "cm/orders/StepOrders.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {

// Takes in three reports from the cluster's daemons: a step passing a wall-clock limit, the start
// or end of a checkpoint, and a new schedd taking over a job's spool. Each handler reads its
// fields from the stream, checks that the sending daemon's machine is entitled to make the report,
// and only then changes steps, queues or machines. Steps are found by id and held by reference,
// which locks nothing, so the step's lock is taken separately. Where the queues' lock is needed
// too, it is taken before the step's and released after it.
constexpr uint64_t kArrival = D_PRIO;   // bit 17
constexpr uint64_t kSpool = 1ULL << 15;  // bit 15
constexpr char kLimitFn[] = "virtual void StepLimitInboundTransaction::do_command()";
constexpr char kCkptFn[] = "CmCkptUpdate::do_command";
constexpr char kMoveFn[] = "MoveSpoolJobsInboundTransaction::do_command";

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// The returned Ref keeps the step alive for the caller's scope but leaves it unlocked; it is empty
// when no step has this id, so callers test get() before use. The name in who labels both the log
// lines and the reference.
Ref<cmStep, kRunTimeTag> find_step(const string& id, const char* who) {
    dprintfx(D_LOCKS, "%s: Attempting to acquire read lock for global_steppath\n", who);
    auto step =
        Ref<cmStep, kRunTimeTag>::adopt(find_step_by_id(cmQueues::the()->global_steppath, id.c_str()), who);
    dprintfx(D_LOCKS, "%s: Acquired, and released read lock for global_steppath\n", who);
    return step;
}

const char* peer_user(OxStream* s) {
    return s->userName().empty() ? "(unauthenticated)" : s->userName().c_str();
}

// The peer is the daemon (root or the Oxbar user) of the machine record the connection came from.
bool daemon_of(const InboundTransAction& t, OxStream* s, cmMachine* m) {
    // The null test comes first because callers pass the result of a dynamic_cast, which is null
    // for an unknown machine.
    return m && t.peerIsDaemon() && s->machineWriter() == m->name();
}

// Adds in 64 bits so that a late end time cannot wrap to a negative one: 2147483000 plus 1000 is
// 2147484000, more than an int holds, and comes back as kNever. Only the upper end is capped; the
// caller passes positive seconds.
int saturating_add(int base, int seconds) {
    const int64_t sum = static_cast<int64_t>(base) + seconds;
    return sum > cmStep::kNever ? static_cast<int>(cmStep::kNever) : static_cast<int>(sum);
}

}  // namespace

// ---- StepLimitCmd 90 ----

namespace {

// Whether the step's own limit of the reported type (2 hard, else soft) still lies ahead: it was extended
// after the startd learned it. No limit known here, or no start time, leaves the startd's word standing.
bool limit_still_ahead(cmStep* step, int limitType) {
    // Reads the step's limits and dispatch time, so the caller holds at least the step's read
    // lock.
    const StepVars* v = step->stepVars();
    if (!v || step->dispatch_time_ <= 0) return false;
    const int64_t limit = limitType == 2 ? v->wall_clock_limit_.hard_ : v->wall_clock_limit_.soft_;
    if (limit < 0) return false;
    if (limit >= 2147483647) return true;  // unlimited
    // A step dispatched at 1000 with a limit of 600 ends at 1600: at 1500 the limit is ahead, at
    // 1600 it counts as passed. If the limit was raised to 900, a report arriving at 1600 is still
    // too early, since the end is now 1900.
    return step->dispatch_time_ + limit > static_cast<int64_t>(Clock::get().now());
}

}  // namespace

// The sender qualifies if its machine is in the step's machine list or if usesMachine counts it.
// Call with the step's lock held, as do_command does.
bool StepLimitInboundTransaction::fromStepMachine(cmStep* step) {
    auto* m = dynamic_cast<cmMachine*>(machine_);
    if (!daemon_of(*this, stream_, m)) return false;
    return step->machines().find(m) != nullptr || step->usesMachine(m) != 0;
}

// Works in stages: read the request, check the sender, acknowledge, test the limit again, then
// queue the order to a startd. The step's lock is taken anew for each stage that needs it and is
// not held while the acknowledgement is sent.
void StepLimitInboundTransaction::do_command() {
    OxStream& s = *stream_;
    s.decode();
    string stepId;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        status_ = 0;
        return;
    }
    dprintfx(D_HANDLERS, "@@@ StepLimit stepid %s\n", stepId.c_str());
    int limitType = 0;
    if (!s.route(limitType) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        status_ = 0;
        return;
    }
    const char* limitName = limitType == 2 ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(kArrival, "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
             limitName, stepId.c_str());

    const auto held = find_step(stepId, kLimitFn);
    cmStep* step = held.get();
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by StepLimit command.\n", stepId.c_str());
    } else {
        step->lock().pr();
        const bool allowed = fromStepMachine(step);
        step->lock().v();
        if (!allowed) {
            dprintfx(D_ALWAYS,
                     "StepLimit for step %s from user %s on %s is refused: only the daemons of the step's "
                     "machines send it.\n",
                     stepId.c_str(), peer_user(stream_), machine_ ? machine_->name().c_str() : "an unknown machine");
            status_ = 0;
            return;
        }
    }

    // The answer says only whether the step is known (1) or not (0). It goes out before the limit
    // is tested, so a startd also gets 1 for a limit that has been extended. A failed send is
    // logged and the report is still acted on.
    if (send_ack(step ? 1 : 0) <= 0) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
    if (!step) return;
    step->lock().pr();
    const bool ahead = limit_still_ahead(step, limitType);
    step->lock().v();
    if (ahead) {
        // Extended here since the startd learned it (oxmodify -W); the startd reports again while it runs.
        dprintfx(D_ALWAYS, "Step %s has not passed its %s limit as extended; it goes on.\n", stepId.c_str(),
                 limitName);
        return;
    }

    dprintfx(D_ALWAYS, "Step %s exceeded the %s limit\n", stepId.c_str(), limitName);
    // A write lock this time, because the soft-limit flag may be set below.
    step->lock().p();
    // Any reported type other than 2 is handled as the soft limit, matching limitName and
    // limit_still_ahead.
    const int type = limitType == 2 ? StepLimitOutboundTransaction::kHardWallClock
                                    : StepLimitOutboundTransaction::kSoftWallClock;
    if (type == StepLimitOutboundTransaction::kSoftWallClock) step->setSoftLimitPassed(1);
    // The order goes to one machine, the step's first, which need not be the one that reported.
    // When firstMachine() has none, the walk over the step's machines supplies it; if that is
    // empty too, nothing is queued.
    cmMachine* first = step->firstMachine();
    if (!first) {
        Step::machine_cursor_t cur = nullptr;
        first = step->getFirstMachine<cmMachine>(cur);
    }
    if (first) {
        first->queueStartd(new StepLimitOutboundTransaction(step->id(), type));
        dprintfx(kArrival,
                 "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n",
                 sid(step), first->name().c_str());
    }
    step->lock().v();
}

// ---- CkptUpdate 93 ----

int CmCkptUpdateData::processCkptStart(Step* s) {
    const int rc = CkptUpdateData::processCkptStart(s);
    auto* step = static_cast<cmStep*>(s);
    // No limit fires while the checkpoint is being taken.
    cmQueues::the()->WallClockHardQueue.dequeue(step);
    cmQueues::the()->WallClockSoftQueue.dequeue(step);
    return rc;
}

// The time spent checkpointing is given back to the step by moving its ends later. A checkpoint
// from 1000 to 1120 lasts 120, so a hard end of 5000 becomes 5120. A zero or negative duration
// moves nothing, and a hard end of 0 means none is set and stays 0.
int CmCkptUpdateData::processCkptEnd(Step* s) {
    const int rc = CkptUpdateData::processCkptEnd(s);
    auto* step = static_cast<cmStep*>(s);
    const int duration = ckpt_end_time_ - ckpt_start_time_;
    if (duration > 0) {
        step->adj_expected_end_time(duration);
        step->adj_soft_limit_end_time(duration);
        // The hard queue is keyed by the hard limit's end: it moves with the expected end.
        if (step->hardLimitEndTime() != 0)
            step->setHardLimitEndTime(saturating_add(step->hardLimitEndTime(), duration));
    }
    // Runs whatever the duration, because processCkptStart took the step off both wall-clock
    // queues. It must follow the adjustments above so that the scheduler works from the new end
    // times.
    if (Scheduler* scheduler = Scheduler::current()) scheduler->manage_wallclockqueue(step);
    return rc;
}

bool CmCkptUpdateInboundTransaction::scheddPeer() {
    auto* m = dynamic_cast<cmMachine*>(machine_);
    return daemon_of(*this, stream_, m) && cmQueues::scheddConfigured(m->name());
}

void CmCkptUpdateInboundTransaction::log_trans_start() {
    CkptUpdateInboundTransaction::log_trans_start();
    // A connection from no known machine, or from a peer that may not send schedd reports, changes no
    // machine's state: do_command refuses it.
    if (!scheddPeer()) return;
    // The plain cast is enough here: scheddPeer() has already succeeded with a dynamic_cast of the
    // same pointer.
    auto* m = static_cast<cmMachine*>(machine_);
    m->lock().pr();
    const bool fenced = m->get_schedd_fenced() != 0;
    m->lock().v();
    // A fenced schedd is not marked up merely because it sent a report.
    if (!fenced) m->schedd_up();
}

void CmCkptUpdateInboundTransaction::do_command() {
    Ref<CmCkptUpdateData, kCkptFn> data(new CmCkptUpdateData);
    if (receiveData(data.get()) != 0) return;
    auto held = find_step(data->step_id_, kCkptFn);
    cmStep* step = held.get();
    dprintfx(D_HANDLERS, "@@@ CkptUpdate stepid %s\n", data->step_id_.c_str());
    if (step) {
        step->lock().pr();
        // Being a configured schedd is not enough; the sender must be the schedd this very step
        // belongs to.
        const bool allowed = scheddPeer() && step->scheddMachine() == machine_;
        step->lock().v();
        if (!allowed) {
            dprintfx(D_ALWAYS,
                     "CkptUpdate for step %s from user %s on %s is refused: only the daemons of the step's schedd "
                     "machine send it.\n",
                     sid(step), peer_user(stream_), machine_ ? machine_->name().c_str() : "an unknown machine");
        } else {
            cmQueues* queues = cmQueues::the();
            queues->lockQueues(kCkptFn);
            const bool locked = step_lock_order::lock(step);
            data->processData(step);
            // Unlocks only if the lock call above reported taking the lock.
            if (locked) step_lock_order::unlock(step);
            queues->unlockQueues(kCkptFn);
        }
        held.reset();
    }
}

// ---- MoveSpoolJobs 156 ----

void MoveSpoolJobsInboundTransaction::do_command() {
    static constexpr char kFn[] = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    const char* peer = machine_ ? machine_->name().c_str() : "an unknown machine";
    dprintfx(kSpool, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", peer);
    dprintfx(D_HANDLERS, "@@@ MoveSpoolJobs %s\n", peer);
    OxStream& s = *stream_;
    s.decode();
    string jobId, formerHost, newHost;
    if (!s.route(jobId)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", kFn);
        return;
    }
    if (!s.route(formerHost)) {
        dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", kFn);
        return;
    }
    if (!s.route(newHost) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", kFn);
        return;
    }
    // Only the new schedd itself says that it took the spool over.
    if (!acceptReport(nullptr) || machine_->name() != newHost) {
        dprintfx(D_ALWAYS,
                 "MoveSpoolJobs of job %s to %s from user %s on %s is refused: only the daemons of the new schedd's "
                 "machine send it.\n",
                 jobId.c_str(), newHost.c_str(), peer_user(stream_), peer);
        return;
    }

    // Answers sent: 1 moved, 2 job not found, 3 no machine record for the new schedd, 4 former
    // schedd not fenced, 5 new schedd fenced. Unreadable or refused requests return earlier,
    // without an answer.
    auto answer = [&](int value) {
        dprintfx(kSpool, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", kFn, value);
        status_ = send_ack(value);
    };
    if (auto found = Ref<Machine, kFn>::adopt(Machine::find_machine(formerHost.c_str()))) {
        auto* former = dynamic_cast<cmMachine*>(found.get());
        // Starts as true so that only a known machine seen to be unfenced blocks the move. A
        // former host with no machine record skips the check altogether, so its jobs can still be
        // moved.
        bool fenced = true;
        if (former) {
            former->lock().pr();
            fenced = former->get_schedd_fenced() != 0;
            former->lock().v();
        }
        found.reset();
        if (!fenced) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", kFn, formerHost.c_str());
            return answer(4);
        }
    }
    // This reference is held until the steps have been moved, since target is a raw pointer into
    // it.
    auto found_target = Ref<Machine, kFn>::adopt(Machine::find_machine(newHost.c_str()));
    auto* target = dynamic_cast<cmMachine*>(found_target.get());
    if (!target) {
        dprintfx(kSpool, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n", newHost.c_str());
        return answer(3);
    }
    target->lock().pr();
    const bool targetFenced = target->get_schedd_fenced() != 0;
    target->lock().v();
    if (targetFenced) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", kFn, newHost.c_str());
        return answer(5);
    }

    cmQueues* queues = cmQueues::the();
    queues->lockQueues("MoveSpoolJobsInboundCommand::do_command");
    int result = 2;
    cmJob key;
    key.id_ = jobId;
    auto job = Ref<cmJob, kMoveFn>::adopt(cmQueues::the()->jobpath.find(&key));
    if (!job) {
        dprintfx(kSpool, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", jobId.c_str());
    } else {
        // The job takes its new schedd under its own lock; its steps are moved one at a time after.
        std::vector<string> ids;
        dprintfx(D_LOCKS, "%s: Attempting to lock %s for write\n", kMoveFn, "job lock");
        // Only the ids are collected under the job's lock, so no step lock is ever requested while
        // it is held. Each step is then looked up afresh, and one that has gone in the meantime is
        // skipped.
        job->jobLock().p();
        job->schedd_host_ = newHost;
        JobStep::step_cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) ids.push_back(st->id());
        job->jobLock().v();
        dprintfx(D_LOCKS, "%s: Released lock %s\n", kMoveFn, "job lock");
        for (const string& id : ids) {
            const auto held = find_step(id, kMoveFn);
            cmStep* step = held.get();
            if (!step) continue;
            const bool locked = step_lock_order::lock(step);
            // The step leaves its queues before its schedd changes and returns to them afterwards,
            // so it is never queued while half moved.
            cmQueues::dequeue_step(step);
            cmMachine* old = step->scheddMachine();
            if (old) {
                step_lock_order::Gap gap;
                old->scheddSteps.dequeue(step);
            }
            // Remembers whether the step was filed under its user, so that only such a step is
            // added back below.
            const bool filed = cmQueues::leave_user_queues(step);
            step->setStepFlag(Step::kFlagScheddDown, false);
            step->setScheddMachine(target);
            {
                step_lock_order::Gap gap;
                target->scheddSteps.enqueue(step, step);
            }
            if (filed) cmQueues::add_to_user(step);
            cmQueues::enqueue_step(step);
            if (locked) step_lock_order::unlock(step);
        }
        job.reset();
        // Reported once the job is found, even if it had no steps or some were skipped.
        result = 1;
    }
    found_target.reset();
    // The queues are released before the answer is sent, so a slow peer cannot hold them up.
    queues->unlockQueues(kMoveFn);
    answer(result);
}
