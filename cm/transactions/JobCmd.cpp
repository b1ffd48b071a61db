// The users' and administrators' step requests.
#include "cm/transactions/JobCmd.h"

#include <ctime>
#include <vector>

#include "cm/orders/StepOrders.h"
#include "cm/queues/Distribution.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/Credential.h"
#include "job/Element.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "net/UserParms.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {

// Carries out the requests to hold, release, cancel, reprioritise and favour steps. Each handler
// decodes its record through decode_record, which also settles who is asking, copies the named
// lists into the command and lets the scans pick steps. The check_step methods decide which steps
// are taken and leave flags such as refused_ for the answer. The changes then run under the queues
// lock, with each step taken out of its queues before what orders it is altered and put back
// afterwards. The schedd of a changed step is sent an order from several of these paths. Favouring
// a user works on the user's whole set of steps at once.
constexpr int kSystemHoldBits =
    Step::kFlagModifyHold | Step::kFlagSystemHold | Step::kFlagMoveHold;  // 0x800a
// The external scheduler's policy.
constexpr int kExternalPolicy = 2;

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// Yields an empty owner when the step has no job or the job no credential, so permitted_on can
// pass the result on without a null test.
string step_owner(cmStep* step) {
    Job* job = step->job();
    Credential* c = job ? job->credential() : nullptr;
    return c ? c->owner() : string();
}

// Copies a record's list into a command's.
void copy_list(const Vector<string>& from, Vector<string>& to) {
    to.clear();
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

// Debug dumps of the queues around a change (queues flag).
void dump(const char* before, cmStep* step) {
    // The flag is tested before show_queues so that the walk over the queues costs nothing in
    // normal running.
    if (!dprintf_flag_is_set(D_QUEUES)) return;
    dprintfx(D_QUEUES, "%s", before);
    cmQueues::show_queues(step);
}

}  // namespace

// Returns whether the step was filed in its user's queues. Callers keep the answer and call
// add_to_user only when it is true, so a step that was not filed is not added by the change.
bool JobCmdBase::leave_user_queues(cmStep* step) {
    return cmQueues::leave_user_queues(step);
}

namespace {

// The standard selection of hold and cancel: users, else jobs and steps, else hosts. False when the
// request names no list at all.
bool standard_selection(UserCommand& c, Vector<cmStep*>* result) {
    // The first list present decides, and the later kinds are not scanned. A request with one
    // user, one step and one host scans the user's steps only; the step name is ignored and the
    // host narrows the result through hostFilter_.
    if (c.userList().size() > 0) {
        c.hostFilter_ = c.hostList().size() > 0 ? 1 : 0;
        c.scan_userlist(result);
        return true;
    }
    if (c.jobList().size() > 0 || c.stepList().size() > 0) {
        // Jobs and steps are both scanned into the same result, so a request may mix them.
        c.hostFilter_ = c.hostList().size() > 0 ? 1 : 0;
        if (c.jobList().size() > 0) c.scan_cmdjoblist(result);
        if (c.stepList().size() > 0) c.scan_cmdsteplist(result);
        return true;
    }
    if (c.hostList().size() > 0) {
        // The hosts are the selection themselves here, so the filter is switched off.
        c.hostFilter_ = 0;
        c.scan_hostlist(result);
        return true;
    }
    return false;
}

}  // namespace

// ---- the shared part ----

bool JobCmdBase::decode_record(CmdParms& parms, const char* errorLine) {
    stream_->decode();
    Element* target = &parms;
    // The record must decode and also be skipped to its end, which leaves the stream at the record
    // boundary before an answer is sent on it.
    if (!Element::route_decode(*stream_, target) || !stream_->skiprecord()) {
        dprintfx(D_ALWAYS, "%s", errorLine);
        return false;
    }
    // Needs the user name from the decoded record, so it cannot come earlier. Callers test rights
    // only after this method has returned true.
    if (!initialize_for_usercommand(parms.userName())) {
        dprintfx(D_ALWAYS, "%s", errorLine);
        return false;
    }
    take_requester();
    return true;
}

// Only the value 1 makes an administrator; any other result of the test counts as an ordinary
// user.
bool JobCmdBase::requester_is_admin() {
    // The ending integer's test: the ZKSEC group of the authenticated peer, else the administrator list.
    return administratorEndingValue(requesterName_) == 1;
}

// A daemon peer passes without a look at the owner. For anyone else, any right other than kNoRight
// over the step's owner is enough.
bool JobCmdBase::permitted_on(cmStep* step) {
    if (peerIsDaemon()) return true;
    return check_permission(requesterName_, step_owner(step)) != kNoRight;
}

void JobCmdBase::reply(int value) {
    status_ = send_ack(value);
}

// Changes nothing in the step. The process_step methods that call it return straight afterwards,
// before they take the step's lock.
void JobCmdBase::process_scale_across_step(cmStep* step, const char* tool) {
    // Stand-in: multicluster is not built, so no main cluster is known to hand the request to. When it is,
    // the tool runs with an argument vector (tool, -X, the main cluster, the step id), never a shell line.
    dprintfx(D_ALWAYS,
             "Step %s is a copy distributed by another cluster; %s is not forwarded (no multicluster).\n",
             sid(step), tool);
}

// REMOVE_PENDING counts too, although the removal is still under way, so a second cancel of the
// same step is logged and passed over.
bool JobCmdBase::completed_or_removed(cmStep* step) {
    switch (step->state()) {
        case Step::COMPLETED:
        case Step::NOTRUN:
        case Step::REMOVED:
        case Step::REMOVE_PENDING:
        case Step::CANCELED:
            return true;
        default:
            return false;
    }
}

// ---- Hold 40 ----

HoldCommand::~HoldCommand() {
    // Done in the destructor so that it happens on every way out of do_command, after the queues
    // lock has been let go.
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

void HoldCommand::do_command() {
    dprintfx(D_PRIO, "Got Hold command\n");
    dprintfx(D_HANDLERS, "@@@ Hold\n");
    OxHoldParms parms;
    if (!decode_record(parms, "Error found processing Hold command\n")) return reply(-1);
    // The types are 0 for a user hold, 1 for a system hold, 2 for a release and 3 for lifting the
    // move hold. Anything outside that range is refused before the lists are copied.
    if (parms.hold_type_ < 0 || parms.hold_type_ > 3) {
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        return reply(-1);
    }
    // Kept in a field because process_step needs it later: type 3 has an effect only for a daemon
    // peer.
    daemon_peer_ = peerIsDaemon();
    admin_ = requester_is_admin();
    commandType_ = parms.hold_type_;
    // Refused for the whole request at once, without looking at any step.
    if (commandType_ == 1 && !admin_) {
        dprintfx(D_ALWAYS, "User %s cannot place steps in system hold\n", requesterName_.c_str());
        return reply(-1);
    }
    copy_list(parms.users_, userList());
    copy_list(parms.hosts_, hostList());
    copy_list(parms.steps_, stepList());
    copy_list(parms.jobs_, jobList());
    Vector<cmStep*> result(0, 5);
    if (!standard_selection(*this, &result)) {
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        return reply(-1);
    }
    // Nothing found, or only steps the requester has no right over (or may not release from system hold):
    // refused. Steps found but left as they are (already held, not on hold) are per-step outcomes, only
    // logged.
    if (result.size() == 0 && (!found_ || refused_)) return reply(-1);
    // The answer is sent before the queues lock is asked for, so the requester does not wait for
    // the change. It says that the request was accepted, not that each step has been altered.
    reply(0);
    cmQueues* queues = cmQueues::the();
    queues->lockQueues("HoldCommand::do_command");
    check_for_coschedule_steps(&result);
    process_step_list(&result);
    queues->unlockQueues("HoldCommand::do_command");
}

// Tells apart the reasons for leaving a step out. Missing rights set refused_, which turns an
// empty result into -1, while a step already as asked is only logged. With one step already held
// and none refused, do_command answers 0.
int HoldCommand::check_step(cmStep* step) {
    if (!passes_host_filter(step)) return 0;
    stepFound_ = 1;
    found_ = 1;
    if (!permitted_on(step)) {
        refused_ = 1;
        dprintfx(D_ALWAYS, "User %s cannot hold or release step %s\n", requesterName_.c_str(), sid(step));
        return 0;
    }
    // Flags and state are read under one read lock. The branches set take instead of returning, so
    // the single unlock at the end serves them all.
    step->lock().pr();
    int take = 1;
    const int flags = step->stepFlags();
    if (completed_or_removed(step)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(step));
        take = 0;
    } else if (commandType_ >= 2) {
        // A release needs some hold to lift: one of the system hold bits or the user hold.
        if (!(flags & kSystemHoldBits) && !(flags & Step::kFlagUserHold)) {
            dprintfx(D_ALWAYS, "Step %s not on hold\n", sid(step));
            take = 0;
        } else if ((flags & kSystemHoldBits) && !(flags & Step::kFlagUserHold) && !admin_) {
            dprintfx(D_ALWAYS, "User %s cannot release step %s from system hold\n", requesterName_.c_str(),
                     sid(step));
            refused_ = 1;
            take = 0;
        }
    } else {
        // Not a refusal: the step is still taken and its hold flag set while it runs.
        const int st = step->state();
        if (st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING)
            dprintfx(D_ALWAYS, "Step %s will be held when next idle\n", sid(step));
        // The two kinds of hold are independent, so only the same kind counts as already held. A
        // step on user hold can still be given a system hold.
        if (commandType_ == 1 && (flags & kSystemHoldBits)) {
            dprintfx(D_ALWAYS, "Step %s already on system hold\n", sid(step));
            take = 0;
        } else if (commandType_ == 0 && (flags & Step::kFlagUserHold)) {
            dprintfx(D_ALWAYS, "Step %s already on user hold\n", sid(step));
            take = 0;
        }
    }
    step->lock().v();
    return take;
}

void HoldCommand::process_step(cmStep* step) {
    StepVars* vars = step->stepVars();
    // Tested before the lock and the dequeue, so a distributed step keeps its place and its flags.
    if (vars && (vars->flags_ & StepVars::kDistributed)) return process_scale_across_step(step, "oxhold");
    step->lock().p();
    if (dprintf_flag_is_set(D_QUEUES)) dprintfx(D_QUEUES, "Holding step %s\n", sid(step));
    dump("\nQueues before hold\n", step);
    // The step leaves its queues before its hold flags change, and enqueue_step below files it by
    // the new ones.
    cmQueues::dequeue_step(step);
    const int64_t now = Clock::get().now();
    bool new_sysprio = false;
    switch (commandType_) {
        case 0:
            step->setStepFlag(Step::kFlagUserHold, true);
            step->user_hold_start_ = now;
            break;
        case 1:
            step->setStepFlag(Step::kFlagSystemHold, true);
            step->system_hold_start_ = now;
            break;
        case 2:
            // A release by an administrator lifts one layer at a time, the system side first. For
            // a step with both a system and a user hold, the first release leaves the user hold in
            // place and a second one clears it.
            if (admin_ && (step->stepFlags() & kSystemHoldBits)) {
                step->setStepFlag(Step::kFlagMoveHold | Step::kFlagSystemHold, false);
                step->system_hold_start_ = 0;
            } else {
                step->setStepFlag(Step::kFlagUserHold, false);
                // Adds the finished hold to the running total: a hold from 1000 released at 1600
                // adds 600. The test leaves the total alone when no start was recorded or the
                // clock now reads no later than the start, so it cannot shrink.
                if (step->user_hold_start_ > 0 && now > step->user_hold_start_)
                    step->user_hold_time_ += now - step->user_hold_start_;
                step->user_hold_start_ = 0;
                // The recalculation waits until the end of the switch, because it is wanted only
                // if no other hold remains.
                new_sysprio = true;
            }
            break;
        case 3:
            if (daemon_peer_) step->setStepFlag(Step::kFlagMoveHold, false);
            break;
        default:
            break;
    }
    // Only an idle step that this release has freed of every hold is filed anew with its user.
    // While another hold remains, its user queues and system priority stay untouched.
    if (commandType_ >= 2 && !(step->stepFlags() & Step::kHoldMask) && step->state() == Step::IDLE) {
        if (leave_user_queues(step)) {
            if (new_sysprio) {
                // Computed between leaving the user queues and returning to them, so the step is
                // filed with its new priority. The old value is kept in previous_sysprio_ only
                // when the number really changes.
                const int prio = step->calculate_sysprio();
                if (prio != step->sysprio_) {
                    step->previous_sysprio_ = step->sysprio_;
                    step->sysprio_ = prio;
                    step->last_sysprio_ = prio;
                    dprintfx(D_PRIO, "Changed sysprio of step %s to %d\n", sid(step), prio);
                }
            }
            cmQueues::add_to_user(step);
        }
    }
    cmQueues::enqueue_step(step);
    QueueHost::the()->wantCycle();
    dump("\nQueues after hold\n", step);
    // Queued after the flags have their final values and while the step is still locked. A step
    // without a schedd machine gets no order.
    if (cmMachine* schedd = step->scheddMachine()) schedd->queueSchedd(new JobFlagsCommand(step));
    step->lock().v();
}

// ---- Remove 39 ----

void RemoveCommand::do_command() {
    dprintfx(D_PRIO, "Got Remove command.\n");
    dprintfx(D_HANDLERS, "@@@ Remove\n");
    OxCancelParms parms;
    if (!decode_record(parms, "Error found processing Remove command.\n")) return;
    copy_list(parms.users_, userList());
    copy_list(parms.hosts_, hostList());
    copy_list(parms.steps_, stepList());
    copy_list(parms.jobs_, jobList());
    // Cleared before the selection, which sets the filter again if hosts merely narrow the
    // request.
    hostFilter_ = 0;
    stepFound_ = 0;
    Vector<cmStep*> result(0, 5);
    if (!standard_selection(*this, &result)) {
        dprintfx(D_ALWAYS, "Unknown remove command type.\n");
        return;
    }
    // All or nothing: one step the requester may not cancel refuses the whole request.
    reply(refused_ ? -1 : 0);
    // A refusal can come with steps already in result, for instance one permitted step beside a
    // forbidden one. Their references are given back and neither is cancelled.
    if (refused_ || result.size() == 0) {
        release_refs(&result);
        return;
    }
    // The early return above guarantees at least one entry.
    cmStep* first = result[0];
    QueueHost* host = QueueHost::the();
    if (first->state() == Step::IDLE && host && host->policy() == kExternalPolicy &&
        (first->flags_ & cmStep::kFlagImmediate)) {
        // Only the first step: the external scheduler cancels the one interactive step it did not start.
        cancel_not_started(first, parms.message_);
        release_refs(&result);
        return;
    }
    cmQueues* queues = cmQueues::the();
    queues->lockQueues("RemoveCommand::do_command");
    check_for_coschedule_steps(&result);
    process_step_list(&result);
    queues->unlockQueues("RemoveCommand::do_command");
}

// Ends a step that never started: its messages are set, its schedd is told, and it goes to NOTRUN.
// The caller does not hold the queues lock, so this method takes it itself, and the caller still
// owns the step's reference.
void RemoveCommand::cancel_not_started(cmStep* step, const string& message) {
    dprintfx(D_PRIO, "Got Remove command from external Scheduler.\n");
    // A message sent with the request is used as it is; otherwise one is made up with the current
    // time.
    if (!message.empty()) {
        step->messages(message);
        string all;
        step->getMessages(all);
        dprintfx(D_PRIO, "API step messages = %s\n", all.c_str());
    } else {
        const time_t now = Clock::get().now();
        struct tm local {};
        char when[256];
        // If the time cannot be converted or formatted, the buffer becomes an empty string, so the
        // text is still built from terminated data.
        if (!localtime_r(&now, &local) || !strftime(when, sizeof when, "%c", &local)) when[0] = '\0';
        string text;
        dprintfToBuf(&text, 0x80 | D_ALWAYS, 20, 47, "The job step was canceled by %s at: %s\n",
                     "the external scheduler", when);
        step->messages(text);
    }
    if (cmMachine* schedd = step->scheddMachine()) {
        schedd->queueSchedd(new JobNotRunCommand(step));
        dprintfx(D_ALWAYS,
                 "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not scheduled by the "
                 "external scheduler.\n",
                 schedd->name().c_str(), sid(step));
    }
    cmQueues* queues = cmQueues::the();
    queues->lockQueues("RemoveCommand::do_command");
    // Queues lock first, then the step's lock, the same order as in the other handlers. Reversing
    // it here could deadlock with them.
    step->lock().p();
    cmQueues::dequeue_step(step);
    // Skips the state change when the step is already NOTRUN, while the dequeue and enqueue still
    // run.
    if (step->state() != Step::NOTRUN) step->state(Step::NOTRUN);
    cmQueues::enqueue_step(step);
    step->lock().v();
    queues->unlockQueues("RemoveCommand::do_command");
}

int RemoveCommand::check_step(cmStep* step) {
    if (!passes_host_filter(step)) return 0;
    stepFound_ = 1;
    if (!permitted_on(step)) {
        // Marks the whole request as refused, unlike the finished step below, which is merely left
        // out. Cancelling one running and one completed step of one's own therefore answers 0 and
        // removes the running one.
        refused_ = 1;
        dprintfx(D_ALWAYS, "User %s cannot remove step %s\n", requesterName_.c_str(), sid(step));
        return 0;
    }
    if (completed_or_removed(step)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(step));
        return 0;
    }
    return 1;
}

void RemoveCommand::process_step(cmStep* step) {
    StepVars* vars = step->stepVars();
    if (vars && (vars->flags_ & StepVars::kDistributed)) return process_scale_across_step(step, "oxcancel");
    step->lock().p();
    // Runs under the step's lock, with the queues lock already held by do_command. The requester's
    // name is passed along with the termination.
    step->terminate(requesterName_, 0);
    step->lock().v();
    dprintfx(D_PRIO, "Removed step %s, by user %s from machine %s\n", sid(step), requesterName_.c_str(),
             machine_ ? machine_->name().c_str() : "");
}

// ---- Prio 38 ----

PrioCommand::~PrioCommand() {
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

// Type 0 sets the priority and type 1 adds to the old one, and both are clamped to 0 through 100.
// An old value of 90 raised by 20 gives 110 and so 100; 10 lowered by 30 gives 0. The sum is
// formed in long long, so a large request does not wrap before the clamp.
int PrioCommand::calc_new_prio(int old) const {
    long long v = commandType_ == 0 ? commandValue_ : static_cast<long long>(old) + commandValue_;
    if (v < 0) v = 0;
    if (v > 100) v = 100;
    return static_cast<int>(v);
}

void PrioCommand::do_command() {
    dprintfx(D_PRIO, "Got Prio command\n");
    dprintfx(D_HANDLERS, "@@@ Prio\n");
    OxPrioParms parms;
    if (!decode_record(parms, "Error found processing Prio command\n")) return;
    commandType_ = parms.prio_type_;
    // Checked before any scan, because calc_new_prio treats each type other than 0 as relative.
    if (commandType_ != 0 && commandType_ != 1) {
        dprintfx(D_ALWAYS, "Unknown priority command type\n");
        return;
    }
    copy_list(parms.steps_, stepList());
    copy_list(parms.jobs_, jobList());
    commandValue_ = parms.prio_value_;
    stepFound_ = 0;
    Vector<cmStep*> result(0, 5);
    // Jobs and steps add to one list. There is no selection by user or host for this request.
    if (jobList().size() > 0) scan_cmdjoblist(&result);
    if (stepList().size() > 0) scan_cmdsteplist(&result);
    // All or nothing, as a cancel.
    reply(refused_ ? -1 : 0);
    if (refused_) {
        // A permitted step may already be in result when another is refused, so the references
        // have to be given back here.
        release_refs(&result);
        return;
    }
    cmQueues* queues = cmQueues::the();
    queues->lockQueues("PrioCommand::do_command");
    process_step_list(&result);
    queues->unlockQueues("PrioCommand::do_command");
}

int PrioCommand::check_step(cmStep* step) {
    stepFound_ = 1;
    if (!permitted_on(step)) {
        refused_ = 1;
        dprintfx(D_ALWAYS, "User %s cannot change priority of step %s\n", requesterName_.c_str(), sid(step));
        return 0;
    }
    if (completed_or_removed(step)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(step));
        return 0;
    }
    return 1;
}

namespace {

// The requeue of one step around a change of what orders it; change runs between the dequeue and the
// enqueue. Then the order for the step's schedd is queued. REQUIRES: "Update Queues" held.
template <typename Change>
void requeue(cmStep* step, const char* title, const char* before, const char* after, Change change,
             OutboundTransAction* (*order)(cmStep*)) {
    step->lock().p();
    if (dprintf_flag_is_set(D_QUEUES)) dprintfx(D_QUEUES, title, sid(step));
    dump(before, step);
    cmQueues::dequeue_step(step);
    // Remembers whether the step was filed with its user, so that it returns to those queues only
    // if it came from them.
    const bool filed = JobCmdBase::leave_user_queues(step);
    // Runs with the step locked and out of its queues. Altering the ordering value while the step
    // was still filed would leave it at a place that no longer matches its key.
    change();
    if (filed) cmQueues::add_to_user(step);
    cmQueues::enqueue_step(step);
    QueueHost::the()->wantCycle();
    dump(after, step);
    cmJob* job = step->cmjob();
    if (!job) OXEXCEPT("cm/UserCmd", "%s", "cm_job != __null");
    static constexpr char kTag[] = "requeue";
    // Taken while the step is still locked, so the job stays valid for send_job_maps after the
    // unlock.
    Ref<cmJob, kTag> held(job);
    // The step is unlocked before the order is chosen and queued, so its lock is not held across
    // the sending helpers.
    step->lock().v();
    // A distributed copy on a scale-across LOCAL: the job's home schedd keeps the copy's map instead.
    if (distribution::change_goes_as_map(step))
        distribution::send_job_maps(job, false);
    else if (cmMachine* schedd = step->scheddMachine())
        schedd->queueSchedd(order(step));
}

}  // namespace

void PrioCommand::process_step(cmStep* step) {
    // Filled in by the lambda for the log line. It stays 0 when the step has no StepVars, in which
    // case nothing is changed but the step is still requeued.
    int now = 0;
    requeue(
        step, "Changing prioity of step %s\n", "\nQueues before changing priority\n",
        "\nQueues after changing priority\n",
        [&] {
            StepVars* v = step->stepVars();
            if (!v) return;
            // The relative form starts from the priority read here, inside the requeue. If a step
            // is processed twice in one request, the second change therefore builds on the first.
            v->user_priority_ = calc_new_prio(v->user_priority_);
            now = v->user_priority_;
        },
        [](cmStep* s) -> OutboundTransAction* { return new JobPrioCommand(s); });
    dprintfx(D_PRIO, "Changed priority of step %s to %d\n", sid(step), now);
}

// ---- OrderJob 42 ----

OrderJobCommand::~OrderJobCommand() {
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

void OrderJobCommand::do_command() {
    dprintfx(D_PRIO, "Got OrderJob command\n");
    dprintfx(D_HANDLERS, "@@@ OrderJob\n");
    OxFavorjobParms parms;
    if (!decode_record(parms, "Error found processing OrderJob command\n")) return;
    if (!requester_is_admin()) {
        dprintfx(D_ALWAYS, "Oxbarrow administrator must issue ORDER_JOB command\n");
        return reply(-1);
    }
    // Sent before the type is checked and the steps are looked up, so 0 means only that the
    // requester may give this order.
    reply(0);
    if (parms.favor_type_ != 0 && parms.favor_type_ != 1) {
        dprintfx(D_ALWAYS, "Unknown order step command flag\n");
        return;
    }
    commandType_ = parms.favor_type_;
    Vector<cmStep*> result(0, 5);
    copy_list(parms.jobs_, jobList());
    if (jobList().size() > 0) scan_cmdjoblist(&result);
    copy_list(parms.steps_, stepList());
    if (stepList().size() > 0) scan_cmdsteplist(&result);
    cmQueues* queues = cmQueues::the();
    queues->lockQueues("OrderJobCommand::do_command");
    process_step_list(&result);
    queues->unlockQueues("OrderJobCommand::do_command");
}

// Makes no test of the owner, since do_command has already turned away everyone but
// administrators. It only drops steps for which the order would change nothing, so process_step
// always flips the flag.
int OrderJobCommand::check_step(cmStep* step) {
    stepFound_ = 1;
    if (completed_or_removed(step)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(step));
        return 0;
    }
    // Type 0 favours and type 1 takes the favour back. A step whose flag already has the wanted
    // value is logged and passed over without a requeue.
    const bool favored = (step->stepFlags() & Step::kFlagFavored) != 0;
    if (commandType_ == 1 && !favored) {
        dprintfx(D_ALWAYS, "Step %s not ordered\n", sid(step));
        return 0;
    }
    if (commandType_ == 0 && favored) {
        dprintfx(D_ALWAYS, "Step %s already ordered\n", sid(step));
        return 0;
    }
    return 1;
}

// The flag is changed inside the requeue because it takes part in ordering the step; the schedd
// then gets the new flags through JobFlagsCommand.
void OrderJobCommand::process_step(cmStep* step) {
    requeue(
        step, "Ordering step %s\n", "\nQueues before order step\n", "\nQueues after order step\n",
        [&] {
            if (commandType_ == 1) {
                step->setStepFlag(Step::kFlagFavored, false);
                dprintfx(D_PRIO, "Unordered step %s\n", sid(step));
            } else {
                step->setStepFlag(Step::kFlagFavored, true);
                dprintfx(D_PRIO, "Ordered step %s\n", sid(step));
            }
        },
        [](cmStep* s) -> OutboundTransAction* { return new JobFlagsCommand(s); });
}

// ---- OrderUser 41 ----

OrderUserCommand::~OrderUserCommand() {
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

namespace {

// The waiting states whose dispatch queues order steps by their user's favour.
bool dispatch_waiting(cmStep* step) {
    // Both halves of the user change consult this test. Only the favour flag changes between them,
    // so a step taken out of the dispatch queues by the first half is put back by the second.
    const int st = step->state();
    return st == Step::IDLE || st == Step::NOTQUEUED || st == Step::PREEMPTED || st == Step::PREEMPT_PENDING;
}

}  // namespace

void OrderUserCommand::do_command() {
    dprintfx(D_PRIO, "Got OrderUser command\n");
    dprintfx(D_HANDLERS, "@@@ OrderUser\n");
    OxFavoruserParms parms;
    if (!decode_record(parms, "Error found processing OrderUser command\n")) return;
    if (!requester_is_admin()) {
        dprintfx(D_ALWAYS, "Oxbarrow administrator must issue ORDER_USER command\n");
        return reply(-1);
    }
    reply(0);
    if (parms.favor_type_ != 0 && parms.favor_type_ != 1) {
        dprintfx(D_ALWAYS, "Unknown order user command flag\n");
        return;
    }
    commandType_ = parms.favor_type_;
    copy_list(parms.users_, userList());
    if (userList().size() == 0) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return;
    }
    cmQueues* queues = cmQueues::the();
    // One hold of the lock covers the whole list, so no other change to the queues falls between
    // the dequeue and the enqueue of a user's steps.
    queues->lockQueues("OrderUserCommand::do_command");
    for (int i = 0; i < userList().size(); ++i) {
        const char* name = userList()[i].c_str();
        UserRec* user = queues->do_get_user(name);
        // An unknown user is passed over without a log line, and the rest of the list is still
        // handled.
        if (!user) continue;
        const bool favor = commandType_ == 0;
        // Nothing to do when the favour is already as asked. This also covers a name listed twice:
        // the first entry changes the flag and the second is only logged.
        if (user->isFavored() == favor) {
            dprintfx(D_ALWAYS, favor ? "User %s already ordered\n" : "User %s not ordered\n", name);
            continue;
        }
        Vector<cmStep*> steps(0, 5);
        // Collects the user's steps with a reference on each; order_user_enqueue gives these back,
        // so both halves must run on the same list.
        queues->scan_steps(&steps, user, this);
        // Every collected step must be out before the user's flag changes, because the queues
        // order steps by that flag. Changing it sooner would leave filed steps under an ordering
        // that no longer holds.
        order_user_dequeue(&steps, name);
        if (favor)
            user->flags |= UserRec::kFavored;
        else
            user->flags &= ~unsigned(UserRec::kFavored);
        order_user_enqueue(&steps, name);
        dprintfx(D_PRIO, favor ? "Ordered user %s\n" : "Unordered user %s\n", name);
    }
    queues->unlockQueues("OrderUserCommand::do_command");
}

int OrderUserCommand::order_user_dequeue(Vector<cmStep*>* list, const char* user) {
    for (int i = 0; i < list->size(); ++i) {
        cmStep* step = (*list)[i];
        step->lock().p();
        if (dprintf_flag_is_set(D_QUEUES))
            dprintfx(D_QUEUES, "Ordering user %s; dequeuing step %s\n", user, sid(step));
        dump("\nQueues before dequeue step\n", step);
        // A step in any other state is not in the dispatch queues for this purpose and stays where
        // it is, but it still leaves its class record's queues below.
        if (dispatch_waiting(step)) cmQueues::dequeue_step(step);
        if (AuxClassRec* gc = step->groupClassRec()) {
            // Membership decides which of the two class queues the step is removed from; whatever
            // is not in queue is taken out of notqueued_queue.
            if (gc->queue.contains(step))
                gc->queue.remove(step);
            else
                gc->notqueued_queue.remove(step);
        }
        dump("\nQueues after dequeue step\n", step);
        step->lock().v();
    }
    return 0;
}

int OrderUserCommand::order_user_enqueue(Vector<cmStep*>* list, const char* user) {
    for (int i = 0; i < list->size(); ++i) {
        cmStep* step = (*list)[i];
        step->lock().p();
        if (dprintf_flag_is_set(D_QUEUES))
            dprintfx(D_QUEUES, "Ordering user %s; enqueuing step %s\n", user, sid(step));
        dump("\nQueues before enqueue step\n", step);
        if (AuxClassRec* gc = step->groupClassRec()) {
            // The step's own mark chooses the class queue here, since by now it is in neither and
            // membership can no longer tell.
            if (step->marks() & cmStep::kMarkQueued)
                gc->queue.insert(step);
            else
                gc->notqueued_queue.insert(step);
        }
        if (step->state() == Step::IDLE || dispatch_waiting(step)) cmQueues::enqueue_step(step);
        // Asked for each step put back, so the changed order is taken up by a new cycle.
        QueueHost::the()->wantCycle();
        dump("\nQueues after enqueue step\n", step);
        step->lock().v();
        // Gives back the reference from scan_steps. It comes last, after the unlock, because the
        // step may not be touched once the reference is gone.
        step->rel_ref("int OrderUserCommand::order_user_enqueue(Vector<cmStep*>*)");
    }
    return 0;
}
