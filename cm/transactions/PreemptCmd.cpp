// PreemptJob 95: an administrator's preemption and resumption of steps.
#include "cm/transactions/PreemptCmd.h"

#include "client/OxPreempt.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "net/UserParms.h"
#include "thread/Clock.h"

namespace {

// Serves one administrator request to preempt or resume steps. do_command reads the record,
// settles type and method, copies the selection into the command's lists and picks the scans;
// these offer steps to check_step, which filters them and counts the accepted ones. With the
// queues locked, process_step then changes the collected steps. type_ and method_ must be set
// before the scan, because check_step and process_step both read them. The final answer rests on
// the accepted count, not on what process_step did.
constexpr uint64_t kTraceFlag = 0x20000;

const char* sid(const cmStep* step) {
    return step->id().c_str();
}

// Clears the target first, so names already on the command's list do not widen the selection.
void copy_list(const Vector<string>& from, Vector<string>& to) {
    to.clear();
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

// Without a cluster record the answer is hold-and-defer, under which check_step skips its data
// stage and preemptable tests.
SchedulerType schedulerType() {
    OxCluster* cluster = OxConfig::this_cluster();
    return cluster ? cluster->scheduler_type() : kSchedulerHoldAndDefer;
}

bool interactive(cmStep* step) {
    return (step->flags_ & cmStep::kFlagImmediate) != 0;
}

// The history's event of a preemption by the user.
void userEvent(cmStep* step, int kind, int code) {
    // The step's own event record is filled in place, and the log is generated only once the
    // fields are set. process_step passes code 1 for a step the system had already preempted and 0
    // for the other preemptions.
    cmStep::SchedulingEvent& e = step->schedulingEvent();
    e.preemptor = "user";
    e.eventTime = Clock::get().now();
    e.estimatedStart = -1;
    e.mode = kind;
    e.code = code;
    step->generatePreemptionLog();
}

}  // namespace

PreemptJobInboundTransaction::~PreemptJobInboundTransaction() {
    // Sits in the destructor so that refused and unreadable requests tap the thread too.
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

void PreemptJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got Preempt command\n");
    dprintfx(D_HANDLERS, "@@@ PreemptJob\n");
    OxPreemptParms parms;
    // No answer for a record that cannot be read.
    if (!decode_record(parms, "Error found processing Preempt command\n")) return;
    if (!requester_is_admin()) {
        dprintfx(D_ALWAYS, "Oxbarrow administrator must issue PREEMPT command\n");
        return reply(-1);
    }
    type_ = parms.preempt_type_;
    method_ = parms.preempt_method_;
    // A method of -1 passes, since it asks for the cluster's default, which is filled in next.
    if (type_ < 0 || type_ > 2 || method_ < -1 || method_ > 4) {
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        return reply(-1);
    }
    if (method_ == -1) {
        OxCluster* cluster = OxConfig::this_cluster();
        // With no cluster record the method becomes 0, suspend.
        method_ = cluster ? cluster->default_preempt_method() : 0;
    }
    if (parms.step_count_ > 0) {
        // A nonzero step count means the request names one step in step_id_. The other lists are
        // emptied so that the choice below can only reach scan_cmdsteplist.
        userList().clear();
        hostList().clear();
        jobList().clear();
        stepList().clear();
        stepList().insert(parms.step_id_);
    } else {
        copy_list(parms.users_, userList());
        copy_list(parms.hosts_, hostList());
        copy_list(parms.jobs_, jobList());
        copy_list(parms.steps_, stepList());
    }
    cmQueues* queues = cmQueues::the();
    Vector<cmStep*> result(0, 5);
    if (userList().size() > 0) {
        // Users come first: hosts given beside them only narrow the user scan, while hosts alone
        // choose the scan and need no filter. Jobs and steps are looked at only when neither is
        // given.
        hostFilter_ = hostList().size() > 0 ? 1 : 0;
        scan_userlist(&result);
    } else if (hostList().size() > 0) {
        hostFilter_ = 0;
        scan_hostlist(&result);
    } else if (jobList().size() > 0 || stepList().size() > 0) {
        hostFilter_ = 0;
        if (jobList().size() > 0) scan_cmdjoblist(&result);
        if (stepList().size() > 0) scan_cmdsteplist(&result);
    } else {
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        return reply(-1);
    }
    // Taken after the scans, so check_step runs without it; process_step moves steps between
    // queues and needs it.
    queues->lockQueues("PreemptJobInboundTransaction::do_command");
    check_for_coschedule_steps(&result);
    process_step_list(&result);
    queues->unlockQueues("PreemptJobInboundTransaction::do_command");
    // One accepted step is enough: three named steps of which a single one passes check_step still
    // answer 0.
    reply(accepted_ > 0 ? 0 : -1);
}

// Judges under the step's read lock whether the type and method fit its state. The first test that
// fails logs its reason and drops the step without counting it.
int PreemptJobInboundTransaction::check_step(cmStep* step) {
    if (!passes_host_filter(step)) return 0;
    step->lock().pr();
    const int state = step->state();
    int take = 1;
    if (type_ == 1) {
        if (state != Step::PREEMPTED) {
            dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", sid(step));
            take = 0;
        }
    } else if (state != Step::RUNNING && state != Step::PENDING && state != Step::RESUME_PENDING &&
               state != Step::STARTING && state != Step::PREEMPTED) {
        dprintfx(
            D_ALWAYS,
            "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt "
            "command, so cannot preempt this step.\n",
            sid(step));
        take = 0;
    } else if (schedulerType() != kSchedulerHoldAndDefer && step->isDstgStep()) {
        dprintfx(D_ALWAYS, "Step %s is data stage step, the step will not be preempted.\n", sid(step));
        take = 0;
    } else if (schedulerType() != kSchedulerHoldAndDefer && !step->preemptable()) {
        dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n",
                 sid(step));
        take = 0;
    } else if (interactive(step) && (method_ == 1 || method_ == 3 || method_ == 4) &&
               state != Step::PREEMPTED) {
        // Vacating an interactive step would end it: it is left running.
        dprintfx(
            D_ALWAYS,
            "Interactive step %s can not be preempted by a vacate method, the step will not be preempted.\n",
            sid(step));
        // A step already PREEMPTED is let through the test above: for type 0 process_step only
        // files it anew and does not use the method.
        take = 0;
    }
    // Stand-in: every startd here suspends its tasks, so every step is suspendable.
    step->lock().v();
    if (take) ++accepted_;
    return take;
}

void PreemptJobInboundTransaction::process_step(cmStep* step) {
    if (step->scaleAcross()) {
        dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", sid(step));
        return;
    }
    if (step->isDstgStep()) {
        dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", sid(step));
        return;
    }
    const bool backfill = schedulerType() == kSchedulerBackfill;
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    // The collection's lock comes before the step's, the order QueryJobs::check_step also follows.
    // Taking them the other way round could deadlock the two commands.
    if (backfill) collection.lock().p();
    step->lock().p();
    step_lock_order::Held held(step);
    const string& who = requesterName_;
    if (type_ == 1) {
        step->preempt_unhold();
        dprintfx(kTraceFlag, "Step %s resumed by user %s\n", sid(step), who.c_str());
    } else if (type_ == 0 && step->state() == Step::PREEMPTED) {
        // Turns a system preemption into a user one: the step leaves the system queue, loses its
        // preempting step id and waits for a resume. If the queue does not hold it, nothing is
        // changed or recorded.
        if (!cmQueues::dequeue_systempreempted(step)) {
            dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", sid(step));
        } else {
            userEvent(step, 0, 1);
            step->preemptingStepId() = string();
            cmQueues::enqueue_step_user_preempted(step);
        }
    } else if (type_ == 0 || type_ == 2) {
        userEvent(step, 0, 0);
        if (method_ == 0) {
            OxCluster* cluster = OxConfig::this_cluster();
            if (cluster && cluster->preemption_support() == 3) step->setPreemptOrderValue(0);
            if (backfill) collection.getPreemptPendingCMStepContainer(step);
            // A user preemption has no preempting step, so the id is emptied; type 2 stores a
            // fixed word there instead of a step id.
            step->preemptingStepId() = type_ == 0 ? string() : string("Oxbarrow");
            step->userSuspendStep();
            step->preempt_nohold();
        } else {
            // Methods 1 to 4 hand the step to termination together with the requester's name; the
            // pending container and the preempting step id are left alone.
            step->terminateByPreemptMethod(method_, who);
        }
        dprintfx(kTraceFlag, "Step %s preempted by method %s by user %s\n", sid(step),
                 preemptMethodName(method_), who.c_str());
    }
    step->lock().v();
    if (backfill) collection.lock().v();
}
