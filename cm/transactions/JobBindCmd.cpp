// JobBind 126.
#include "cm/transactions/JobBindCmd.h"

#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/ReservationOrders.h"
#include "cm/reservations/StepBinding.h"
#include "cm/reservations/cmReservations.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "net/ReservationParms.h"
#include "stream/OxStream.h"
#include "util/Ref.h"

namespace {

// Binds steps to a reservation or takes them out of theirs, in a checking pass followed by a
// changing pass under one hold of the queues lock. do_command decodes the request, lets
// check_reservation vet the reservation for a bind, sorts the named words into jobs and steps, and
// scans them. The outcome of the checks gathers in refusal_ and stepFound_, which check_step sets
// for the steps it looks at. Only with no refusal does process_step_list run, and process_step
// then moves a step out of its queues, changes its binding and files it again. The answer goes out
// after the queues are unlocked.
constexpr char kQueuesWho[] = "RES: JobBindInboundTransaction::do_command";
// The tag under which the handler holds its reservation reference. Taking and dropping must use
// the same tag, so check_reservation and the destructor share this constant.
constexpr char kResTag[] = "JobBindInboundTransaction";

const char* sid(cmStep* s) {
    return s->id().c_str();
}

bool finished(int state) {
    return state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE;
}

// Without a QueueHost this is false, so a bind or unbind is then refused just as it is under
// another policy.
bool is_policy_backfill() {
    QueueHost* host = QueueHost::the();
    return host && host->policy() == 1;
}

}  // namespace

// The reference outlives do_command because process_step and the log lines still work for this
// reservation. It is dropped here, on whichever path the handler ended. An unbind never looks the
// reservation up, so the pointer may be null.
JobBindInboundTransaction::~JobBindInboundTransaction() {
    if (reservation_) reservation_->rel_ref(kResTag);
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

// Returns 0 with reservation_ set and referenced, or the code to answer. The tests run from
// existence through occurrence and state to permission, so the first one that fails decides the
// code.
int JobBindInboundTransaction::check_reservation() {
    int occurrence = -1;
    // Splits the occurrence number off reservation_id_, which from here on holds the bare id used
    // for the lookup and for the steps. The value -1 stays when the request names no occurrence.
    cut_occurrence_id(reservation_id_, &occurrence);
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Bind Request to Reservation %s\n", reservation_id_.c_str());
    if (reservation_id_.empty()) return RESERVATION_NOT_EXIST;
    cmReservations* all = cmReservations::the();
    if (!reservation_) {
        cmReservation* r = all ? all->find(reservation_id_) : nullptr;
        if (r) {
            // The tagged reference is taken before the one from find is given back, so the count
            // cannot reach zero between the two calls.
            r->get_ref(kResTag);
            r->rel_ref(nullptr);
        }
        reservation_ = r;
    }
    cmReservation* r = reservation_;
    if (!r) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: Reservation %s does not exist.\n",
                 reservation_rc(RESERVATION_NOT_EXIST), reservation_id_.c_str());
        return RESERVATION_NOT_EXIST;
    }
    // Everything the tests below need is copied under one read lock, so they judge one consistent
    // state and can log without holding it.
    r->reservation_lock().pr();
    cmReservation* current = r->isRecurring() ? r->occurrence() : nullptr;
    const int currentId = current ? current->occurrence_id_ : r->occurrence_id_;
    const int state = r->state_;
    const bool recurring = r->isRecurring();
    const string owner = r->owner_;
    r->reservation_lock().v();
    // Only past occurrences are refused: with current occurrence 5, a request for 3 ends here,
    // while 5 and 7 go on.
    if (occurrence != -1 && recurring && occurrence < currentId) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: Reservation %s has passed, current occurrence is %d \n",
                 reservation_rc(RESERVATION_NOT_EXIST), reservation_id_.c_str(), currentId);
        return RESERVATION_NOT_EXIST;
    }
    if (occurrence != -1 && !recurring) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: Reservation %s is not recurring reservation. \n",
                 reservation_rc(RESERVATION_NOT_EXIST), reservation_id_.c_str());
        return RESERVATION_NOT_EXIST;
    }
    if (finished(state)) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n",
                 reservation_rc(RESERVATION_WRONG_STATE), reservation_id_.c_str(), reservation_state(state));
        return RESERVATION_WRONG_STATE;
    }
    // Administrators skip the permission test. For others the lock is taken again, because
    // reservation_can_use reads the record itself.
    if (!admin_) {
        r->reservation_lock().pr();
        const bool may = reservation_can_use(*r, requesterName_);
        r->reservation_lock().v();
        if (!may) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
                     reservation_rc(RESERVATION_NO_PERMISSION), requesterName_.c_str(),
                     reservation_id_.c_str());
            return RESERVATION_NO_PERMISSION;
        }
    }
    return 0;
}

void JobBindInboundTransaction::do_command() {
    dprintfx(D_RESERVATION, "RES: Got JobBindCmd from API\n");
    dprintfx(D_HANDLERS, "@@@ JobBind\n");
    // Tested before the record is decoded, so under another policy the request is answered without
    // being read.
    if (!is_policy_backfill()) {
        QueueHost* host = QueueHost::the();
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(RESERVATION_NOT_BACKFILL), scheduler_name(host ? host->policy() : 0));
        return reply(RESERVATION_NOT_BACKFILL);
    }
    OxBindParms parms;
    if (!decode_record(parms, "")) {
        dprintfx(D_ALWAYS, "RES: %s: Error found processing JobBindCmd command.\n",
                 reservation_rc(RESERVATION_RECEIVE_FAILED));
        return reply(RESERVATION_RECEIVE_FAILED);
    }
    admin_ = requester_is_admin();
    dprintfx(D_RESERVATION, "RES: JobBindCmd: requestor=%s, isOXadmin=%d, securityId=%s\n",
             requesterName_.c_str(), admin_ ? 1 : 0, requesterName_.c_str());
    reservation_id_ = parms.reservation_id_;
    unbind_ = parms.unbind_;
    binding_method_ = parms.binding_method_;
    // An unbind needs no reservation: each step leaves whichever one it has. So reservation_ stays
    // null and an id in the request is not checked.
    if (unbind_) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Unbind Request\n");
    } else if (const int rc = check_reservation()) {
        return reply(rc);
    } else if (binding_method_ == 0) {
        // Method 0 means the request leaves the choice to the reservation: firm when its mode has
        // the firm bit, soft otherwise. Settling it here lets check_step compare a step's binding
        // with a definite method.
        reservation_->reservation_lock().pr();
        binding_method_ = (reservation_->mode_ & RESERVATION_FIRM_BINDING) ? RESERVATION_FIRM_BINDING
                                                                           : RESERVATION_SOFT_BINDING;
        reservation_->reservation_lock().v();
    }

    cmQueues* queues = cmQueues::the();
    // Held from resolving the names to the last change, so the steps that were checked are the
    // steps that are changed.
    queues->lockQueues(kQueuesWho);
    // A word that names no step names a job: all of its steps.
    for (int i = 0; i < parms.steps_.size(); ++i) {
        cmStep* s = find_step_by_id(queues->global_steppath, parms.steps_[i].c_str());
        if (s) {
            // Only the step's existence matters here. The lookup's reference is given back at
            // once, and the scan below finds the step again by its name.
            s->rel_ref(nullptr);
            stepList().insert(parms.steps_[i]);
        } else {
            jobList().insert(parms.steps_[i]);
        }
    }
    // The reservation may have ended since it was checked: looked at again under the lock.
    if (!unbind_ && reservation_ && finished(reservation_->state_)) {
        dprintfx(
            D_ALWAYS,
            "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The bind request is "
            "ignored.\n",
            reservation_id_.c_str(), reservation_state(reservation_->state_));
        queues->unlockQueues(kQueuesWho);
        return reply(RESERVATION_WRONG_STATE);
    }
    Vector<cmStep*> result(0, 5);
    if (jobList().size() > 0) scan_cmdjoblist(&result);
    if (stepList().size() > 0) scan_cmdsteplist(&result);
    check_for_coschedule_steps(&result);
    check_for_recurring_steps(*this, &result);
    // Tells "no such step" from "nothing to do". A step already bound as asked leaves result empty
    // but stepFound_ at 1, so the request goes on with an empty list and is answered 0.
    if (refusal_ == 0 && result.size() == 0 && stepFound_ == 0) refuse(RESERVATION_JOBSTEP_NOT_EXIST);
    if (refusal_ != 0) {
        // No step has been changed yet, so refusing means only giving back the references gathered
        // by the scans.
        release_refs(&result);
        queues->unlockQueues(kQueuesWho);
        return reply(refusal_);
    }
    process_step_list(&result);
    queues->unlockQueues(kQueuesWho);
    reply(0);
}

int JobBindInboundTransaction::check_step(cmStep* step) {
    // Set before any test, so that a step which exists but is refused or ignored is not reported
    // as missing.
    stepFound_ = 1;
    if (!admin_ && !permitted_on(step)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n",
                 requesterName_.c_str(), sid(step));
        refuse(RESERVATION_NO_PERMISSION);
        return 0;
    }
    if (!unbind_) {
        if (!step_idle_like(step->state())) {
            dprintfx(
                D_ALWAYS,
                "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n",
                sid(step), Step::stateName(step->state()));
            refuse(RESERVATION_JOBSTEP_NOT_IDLE);
            return 0;
        }
        // Both id and method must match. A step bound softly to the same reservation passes when a
        // firm binding is asked for, and is bound anew.
        if (step->reservation_id_ == reservation_id_ && step->reservation_binding_ == binding_method_) {
            dprintfx(
                D_ALWAYS,
                "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
                sid(step), reservation_id_.c_str());
            return 0;
        }
        if (step->recurring_step_ && binding_method_ == RESERVATION_SOFT_BINDING) {
            dprintfx(
                D_ALWAYS,
                "RES: JobBindCmd: step %s is recurring step, can NOT soft binding to reservation %s. Bind "
                "request is ignored.\n",
                sid(step), reservation_id_.c_str());
            refuse(RESERVATION_RECURRING_STEP_SOFT_BIND);
            return 0;
        }
    } else if (step->requested_reservation_id_.empty() && step->reservation_id_.empty()) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n",
                 sid(step));
        return 0;
    }
    if (step->scaleAcross()) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindCmd: Reservation binding is not supported for scale-across step %s.\n",
                 sid(step));
        refuse(RESERVATION_SCALE_ACROSS_JOBSTEP);
        return 0;
    }
    if (unbind_) {
        // Asked only for an unbind, since a bind has already required an idle-like state above.
        if (completed_or_removed(step)) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is completed or removed\n", sid(step));
            refuse(RESERVATION_WRONG_STATE);
            return 0;
        }
        return 1;
    }
    // Step and reservation must agree on this kind: either both have it or neither. A missing
    // reservation counts as not having it.
    const bool tlStep = step->job_type_ == Step::kJobTorusline;
    const bool tlReservation = reservation_ && !reservation_->tl_partition_.empty();
    if (tlStep && !tlReservation) {
        dprintfx(
            D_RESERVATION,
            "RES: JobBindCmd: Not binding TL step %s to non-TL reservation %s. Bind request is ignored.\n",
            sid(step), reservation_id_.c_str());
        refuse(RESERVATION_REQUEST_DATA_NOT_VALID);
        return 0;
    }
    if (!tlStep && tlReservation) {
        dprintfx(
            D_RESERVATION,
            "RES: JobBindCmd: Not binding non-TL step %s to TL reservation %s. Bind request is ignored.\n",
            sid(step), reservation_id_.c_str());
        refuse(RESERVATION_REQUEST_DATA_NOT_VALID);
        return 0;
    }
    return 1;
}

void JobBindInboundTransaction::process_step(cmStep* step) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s\n", sid(step));
    step->lock().p();
    step->recreate_step_vector = 1;
    // The step leaves the queues before its binding changes and returns afterwards, so it is never
    // filed while half changed.
    cmQueues::dequeue_step(step);
    const bool filed = leave_user_queues(step);
    step->clearMessages();
    // Runs for a bind too: the old binding is cleared first, so moving from one reservation to
    // another leaves nothing of the former behind.
    unbind_step(step);
    if (!unbind_) {
        step->reservation_id_ = reservation_id_;
        // The method came from the request unless it was 0, so any value other than firm or soft
        // is not stored on the step.
        if (binding_method_ == RESERVATION_FIRM_BINDING || binding_method_ == RESERVATION_SOFT_BINDING)
            step->reservation_binding_ = binding_method_;
    }
    // Only a step that was in its user's queues goes back there. One that was not stays out,
    // whatever its new binding.
    if (filed) cmQueues::add_to_user(step);
    cmQueues::enqueue_step(step);
    dprintfx(D_RESERVATION, "RES: Queues after JobBindInboundTransaction::do_command:\n");
    if (dprintf_flag_is_set(D_QUEUES)) cmQueues::show_queues(step);
    if (QueueHost* host = QueueHost::the()) host->wantCycle();
    sendJobBindInfo(step);
    step->lock().v();
}
