// MoveJob 143 from the move command, and the order that hands the move to the job's schedd.
#include "cm/transactions/MoveJobCmd.h"

#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/transactions/TransactionHost.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "net/CmdParms.h"
#include "net/OxNetProcess.h"
#include "net/UserParms.h"
#include "stream/OxStream.h"

namespace {

// Carries a job's move from the administrator's request to the job's schedd. The inbound command
// reads the request, tests the requester, collects the job's steps and, with the queues locked,
// checks them all before it sets the move hold on each. It answers with the result, then passes
// the request record and the steps to an outbound order queued on the schedd. That order sends the
// record; its reInit chooses between another attempt and undo, which takes the move hold off and
// files the steps again. The move hold links both halves: while it is set, a second request for
// the job is refused.
constexpr const char* kOutboundTag =
    "MoveJobOutboundTransaction::MoveJobOutboundTransaction(OxMoveJobParms*, cmMachine*, Vector<cmStep*>&)";
constexpr const char* kOutboundDropTag = "virtual MoveJobOutboundTransaction::~MoveJobOutboundTransaction()";
constexpr const char* kSendSig = "virtual void MoveJobOutboundTransaction::do_command()";
constexpr const char* kReInitSig =
    "virtual OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int)";
// The hold bits other than the move hold.
constexpr int kOtherHoldBits = Step::kFlagModifyHold | Step::kFlagSystemHold | Step::kFlagUserHold;  // 0x8018

// The refusal results.
constexpr int kRefused = -1;
// Also sent to the requester when the order gives up on the schedd, so -2 alone does not prove
// that the job is absent.
constexpr int kNoJob = -2;
// Shared by two refusals, a step outside the movable states and a job already being moved; only
// the message text tells them apart.
constexpr int kNotIdle = -32;

// Goes through the process object and the remote command record inside the request, not through a
// command's stream, so the outbound order can use it as well. Without a process object nothing is
// sent.
void send_to_requester(const OxMoveJobParms& request, int rc, const string& text) {
    if (OxNetProcess* p = OxNetProcess::theOxNetProcess)
        p->sendCmdReturnData(request.remote_cmd_parms_.get(), 2, 1, 143, rc, text);
}

// HOLD and NOTQUEUED count too, so a step kept back by a hold can still be moved.
bool movable_state(int state) {
    return state == Step::IDLE || state == Step::HOLD || state == Step::NOTQUEUED;
}

}  // namespace

// ---- the request ----

MoveJobInboundTransaction::~MoveJobInboundTransaction() {
    // The scan's references keep the collected steps valid through do_command and are given back
    // only here. The outbound order has taken its own by then.
    release_refs(&steps_);
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
    steps_.clear();
}

// Filtering here would drop a step from the list and let the rest of the job move without it;
// taking each one leaves the verdict on the whole job to check_steps.
int MoveJobInboundTransaction::check_step(cmStep*) {
    stepFound_ = 1;
    return 1;
}

// Stops at the first step that fails, so text holds one message. It changes no step, which lets a
// refusal return with nothing to roll back.
int MoveJobInboundTransaction::check_steps(Vector<cmStep*>* steps, const OxMoveJobParms& request,
                                           string* text) {
    const char* job = request.job_id_.c_str();
    const bool main = [] {
        OxCluster* cluster = OxConfig::this_cluster();
        return cluster && cluster->isScaleAcrossMain();
    }();
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* step = (*steps)[i];
        // Flags, state, scale-across mark and job pointer are read under one hold, so the tests
        // below judge a single moment of the step and the messages are built with the lock free.
        step->lock().pr();
        const int flags = step->stepFlags();
        const int state = step->state();
        const StepVars* vars = step->stepVars();
        const bool scale_across = vars && (vars->flags_ & StepVars::kScaleAcross);
        Job* owner = step->job();
        step->lock().v();
        int rc = 0;
        if (flags & cmStep::kFlagImmediate) {
            dprintfToBuf(text, 0x80 | D_ALWAYS, 55, 4,
                         "%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.\n",
                         "oxmovejob", job);
            rc = kRefused;
        } else if (!movable_state(state)) {
            dprintfToBuf(text, 0x80 | D_ALWAYS, 55, 2,
                         "%s: 2512-383 Cannot move job %s because step %s is not in an idle state, current "
                         "state is %s.\n",
                         "oxmovejob", job, step->id().c_str(), Step::stateName(state));
            rc = kNotIdle;
        } else if (flags & Step::kFlagMoveHold) {
            // process_step_list sets this flag and undo clears it, so a repeated request for a job
            // on its way ends here.
            dprintfToBuf(text, 0x80 | D_ALWAYS, 55, 7,
                         "%s: 2512-388 Cannot move job %s because the job is already in the process of "
                         "being moved.\n",
                         "oxmovejob", job);
            rc = kNotIdle;
        } else if (scale_across && (main || (owner && owner->isDistribute()))) {
            // On the main cluster a scale-across step is refused outright; elsewhere only when its
            // job answers isDistribute().
            dprintfToBuf(text, 0x80 | D_ALWAYS, 55, 8,
                         "%s: 2512-390 Cannot move job %s because it is a scale_across job on the main "
                         "cluster.\n",
                         "oxmovejob", job);
            rc = kRefused;
        }
        if (rc != 0) return rc;
    }
    return 0;
}

// Works in two passes, the first only testing and the second changing. A job of four steps whose
// third is running is answered -32 and none of the four gets the move hold.
int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>* steps, const OxMoveJobParms& request) {
    string text;
    const int rc = check_steps(steps, request, &text);
    if (rc != 0) {
        // The requester hears the reason through the answer; the text goes to the log and, for a command of
        // another cluster, back to it.
        dprintfx(D_ALWAYS, "%s", text.c_str());
        send_to_requester(request, rc, text);
        return rc;
    }
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* step = (*steps)[i];
        step->lock().p();
        // The flag changes while the step is out of the queues, so no queue keeps it filed under
        // its former hold state.
        cmQueues::dequeue_step(step);
        step->setStepFlag(Step::kFlagMoveHold, true);
        cmQueues::enqueue_step(step);
        step->lock().v();
    }
    if (QueueHost* host = QueueHost::the()) host->wantCycle();
    return 0;
}

void MoveJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got MoveJob command\n");
    dprintfx(D_HANDLERS, "@@@ MoveJob\n");
    // Owned here until an order takes it through release(); the returns before that free it.
    auto request = std::make_unique<OxMoveJobParms>(0);
    stream_->decode();
    Element* target = request.get();
    // A request that cannot be read or whose requester cannot be set up is answered -1 and ends.
    if (!Element::route_decode(*stream_, target) || !stream_->skiprecord() ||
        !initialize_for_usercommand(*request)) {
        dprintfx(D_ALWAYS, "Error found processing MoveJob command\n");
        status_ = send_ack(kRefused);
        return;
    }
    jobList().insert(request->job_id_);
    take_requester();
    int rc = 0;
    // The administrator test is made on the connection's authenticated user, never on a name the record
    // carries (a daemon may forward a request in another user's name).
    if (administratorEndingValue(stream_->peerIdentity().userName) != 1) {
        dprintfx(D_ALWAYS, "Oxbarrow administrator must issue MoveJob command\n");
        rc = kRefused;
    } else {
        scan_cmdjoblist(&steps_);
        if (steps_.size() == 0) {
            dprintfx(D_ALWAYS, "Job %s does not exist.\n", request->job_id_.c_str());
            rc = kNoJob;
        }
    }
    if (rc == 0) {
        dprintfx(D_ALWAYS, "User %s requested to move job %s to cluster %s\n", requesterName_.c_str(),
                 request->job_id_.c_str(), request->cluster_name_.c_str());
        cmQueues* queues = cmQueues::the();
        // Held across the test and the hold. If it were dropped in between, a step could change
        // after passing as movable and before it is held.
        queues->lockQueues("MoveCommand::do_command");
        rc = process_step_list(&steps_, *request);
        queues->unlockQueues("MoveCommand::do_command");
    }
    // The answer carries the outcome of every check, so that the command can tell a refused move from one
    // that goes ahead. A failed answer does not stop the move.
    status_ = send_ack(rc);
    // Past this point steps_ has at least one entry, because an empty scan set rc to -2; steps_[0]
    // below depends on that.
    if (rc != 0) return;
    cmMachine* schedd = steps_[0]->scheddMachine();
    if (!schedd) {
        // A step without a schedd cannot be moved by it: undone at once.
        auto* order = new MoveJobOutboundTransaction(request.release(), nullptr, steps_);
        // undo takes the queue lock itself, so it runs after the unlock above. The requester has
        // already been answered 0 by now.
        order->undo();
        delete order;
        return;
    }
    auto* order = new MoveJobOutboundTransaction(request.release(), schedd, steps_);
    // The order owns the request and holds its own step references, so it does not depend on this
    // command staying alive.
    schedd->queueSchedd(order);
    TransactionHost* host = TransactionHost::the();
    if (host && host->negotiationWanted() == 1) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        if (QueueHost* q = QueueHost::the()) q->tapNegotiatorThread();
    }
}

// ---- the order to the schedd ----

MoveJobOutboundTransaction::MoveJobOutboundTransaction(OxMoveJobParms* request, cmMachine* schedd,
                                                       Vector<cmStep*>& steps)
    : OutboundTransAction(143, 1), request_(request), schedd_(schedd) {
    for (int i = 0; i < steps.size(); ++i) {
        // Referenced before it is stored, so the step outlives the inbound command, whose
        // destructor gives up the scan's references.
        steps[i]->get_ref(kOutboundTag);
        steps_.insert(steps[i]);
    }
    setHighRouteNibble(3);
    setSecondRouteNibble(2);
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
    for (int i = 0; i < steps_.size(); ++i) steps_[i]->rel_ref(kOutboundDropTag);
    steps_.clear();
}

// One call is one attempt. status_ ends as 0 when routing fails or no acknowledgement arrives; a
// failed endofrecord is only logged, and the acknowledgement then decides.
void MoveJobOutboundTransaction::do_command() {
    const char* host = schedd_ ? schedd_->name().c_str() : "";
    dprintfx(D_SCALE_ACROSS, "%s: Sending MoveJob data to Schedd on %s.\n", kSendSig, host);
    Element* e = request_.get();
    if (!(status_ = stream_->route(e))) {
        dprintfx(D_ALWAYS, "%s: Error routing move job data to %s.\n", kSendSig, host);
        return;
    }
    if (!stream_->endofrecord(TRUE)) dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to %s.\n", kSendSig, host);
    int answer = 0;
    if (!(status_ = receive_ack(answer)))
        dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", kSendSig, host);
}

// Returns 1 for another attempt and 0 when the order gives up. The count rises before the test, so
// with a limit of 3 the first three calls can retry while the schedd is up and the fourth undoes
// the move. A schedd that is down ends it at once.
int MoveJobOutboundTransaction::reInit(int) {
    ++retry_count_;
    const char* host = schedd_ ? schedd_->name().c_str() : "";
    bool schedd_up = false;
    if (schedd_) {
        schedd_->lock().pr();
        schedd_up = schedd_->hasStatus(cmMachine::kScheddUp);
        schedd_->lock().v();
    }
    if (retry_count_ <= retry_limit_ && schedd_up) {
        dprintfx(D_SCALE_ACROSS, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n",
                 kReInitSig, host, retry_count_);
        return 1;
    }
    const char* program = OxNetProcess::theOxNetProcess ? OxNetProcess::theOxNetProcess->myName() : "";
    string text;
    dprintfToBuf(&text, 0x80 | D_ALWAYS, 1, 15, "%1$s: 2512-021 Cannot connect to Oxbar_schedd on host %2$s.\n",
                 program, host);
    dprintfx(D_ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", kReInitSig,
             request_->job_id_.c_str(), host);
    // The request itself was answered 0 earlier, so the failure has to reach the requester on this
    // path.
    send_to_requester(*request_, kNoJob, text);
    undo();
    return 0;
}

void MoveJobOutboundTransaction::undo() {
    cmQueues* queues = cmQueues::the();
    queues->lockQueues("MoveJobOutboundTransaction::undo");
    for (int i = 0; i < steps_.size(); ++i) {
        cmStep* step = steps_[i];
        step->lock().p();
        cmQueues::dequeue_step(step);
        step->setStepFlag(Step::kFlagMoveHold, false);
        // A step that still has a user, system or modify hold only loses the move hold and is
        // filed again; it is not added back to the user queues.
        if (!(step->stepFlags() & kOtherHoldBits) && step->state() == Step::IDLE) {
            if (cmQueues::leave_user_queues(step)) {
                // Cleared only when leave_user_queues succeeds, and before add_to_user, so the
                // step is not added while still marked as not queued.
                step->setStepFlag(Step::kFlagNotQueuedUser | Step::kFlagNotQueuedGroup |
                                      Step::kFlagNotQueuedUserClass,
                                  false);
                cmQueues::add_to_user(step);
            }
        }
        cmQueues::enqueue_step(step);
        step->lock().v();
    }
    queues->unlockQueues("MoveJobOutboundTransaction::undo");
    if (QueueHost* host = QueueHost::the()) host->wantCycle();
}
