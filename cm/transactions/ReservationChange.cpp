// Applying a checked change to the live reservation.
#include "cm/transactions/ReservationChange.h"

#include "cm/queues/QueueHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/ReservationOrders.h"
#include "cm/reservations/StepBinding.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "cm/torusline/Partition.h"
#include "log/DebugFlags.h"
#include "job/Job.h"
#include "log/Log.h"
#include "thread/Clock.h"

namespace {

constexpr char kActiveTag[] = "ReservationChangeRequest::active_occurrence";
constexpr char kModes[] = "RES:ChangeReservationInboundTransaction::checkRequest: ";

// The binding switch: the reservation's bit leaves and the requested one comes in.
void switchBinding(cmReservation* r, int method) {
    r->reservation_lock().p();
    const int current = (r->mode_ & RESERVATION_FIRM_BINDING) ? RESERVATION_FIRM_BINDING : RESERVATION_SOFT_BINDING;
    if ((method & current) == 0) {
        r->mode_ &= ~current;
        r->mode_ |= method;
    }
    r->reservation_lock().v();
}

void applyModes(const ReservationChangeRequest& q, cmReservation* r, bool log) {
    if (q.shared_mode == 0) {
        if (log) dprintfx(D_RESERVATION, "%sTurn off shared mode of reservation %s.\n", kModes, r->reservation_id_.c_str());
        r->setModeShared(false);
    } else if (q.shared_mode > 0) {
        if (log) dprintfx(D_RESERVATION, "%sTurn on shared mode of reservation %s.\n", kModes, r->reservation_id_.c_str());
        r->setModeShared(true);
    }
    if (q.remove_on_idle_mode == 0) {
        if (log)
            dprintfx(D_RESERVATION, "%sTurn off remove on idle mode of reservation %s.\n", kModes,
                     r->reservation_id_.c_str());
        r->setModeRemoveOnIdle(false);
    } else if (q.remove_on_idle_mode > 0) {
        if (log)
            dprintfx(D_RESERVATION, "%sTurn on remove on idle mode of reservation %s.\n", kModes,
                     r->reservation_id_.c_str());
        r->setModeRemoveOnIdle(true);
    }
}

void applyLists(const ReservationChangeRequest& q, cmReservation* r) {
    if (q.user_list_kind >= 0) r->changeUsers(q.user_list_kind, q.user_list);
    if (q.group_list_kind >= 0) r->changeGroups(q.group_list_kind, q.group_list);
}

void applyOwnerGroup(const ReservationChangeRequest& q, cmReservation* r) {
    if (q.change_owner > 0 || q.change_group_owner > 0)
        r->changeReservationOwnerGroup(q.change_owner > 0 ? q.new_owner : string(), q.user_record,
                                       q.change_group_owner > 0 ? q.new_group_owner : string(), q.group_record);
}

// Binds the step to the reservation with its default method, as the bind request does: off the queues,
// unbound from what it was bound to (recurring steps only when asked), its ids set, on the queues again
// (the enqueue binds it) and the schedd told. REQUIRES: the step's write lock held.
void bindStep(cmStep* step, cmReservation* r, bool unbind, bool clearRequest = false) {
    step->recreate_step_vector = 1;
    cmQueues::dequeue_step(step);
    // Once off the orphans: the enqueue would look a "MAKERES" request up as a reservation.
    if (clearRequest) step->requested_reservation_id_ = string();
    const bool filed = cmQueues::leave_user_queues(step);
    if (unbind) unbind_step(step);
    step->reservation_id_ = r->reservation_id_;
    step->reservation_binding_ = (r->mode_ & RESERVATION_FIRM_BINDING) ? RESERVATION_FIRM_BINDING
                                                                       : RESERVATION_SOFT_BINDING;
    if (filed) cmQueues::add_to_user(step);
    cmQueues::enqueue_step(step);
    sendJobBindInfo(step);
}

}  // namespace

// The job step the request took its machines from is bound to the reservation; a step that asked for the
// reservation its job's command file made, or a step of a recurring job, brings the steps of its job that
// asked for it too.
void bind_reservation_steps(cmStep* s, cmReservation* r, const char* command) {
    const string rid = r->reservation_id_;
    s->lock().p();
    const bool wholeJob = s->requested_reservation_id_ == "MAKERES" || s->recurring_step_;
    if (!wholeJob) {
        dprintfx(D_RESERVATION, "RES: %s: Bind step %s only to reservation %s\n", command, s->id().c_str(),
                 rid.c_str());
        bindStep(s, r, true);
        s->lock().v();
        return;
    }
    std::vector<string> ids;
    if (Job* job = s->job()) {
        JobStep::step_cursor_t cur = nullptr;
        for (Step* t = job->getFirstJobStep(cur); t; t = job->getNextJobStep(cur)) ids.push_back(t->id());
    }
    s->lock().v();
    for (const string& id : ids) {
        cmStep* t = find_step_by_id(cmQueues::the()->global_steppath, id.c_str());
        if (!t) continue;
        t->lock().p();
        if (t->requested_reservation_id_ != "MAKERES" && !t->recurring_step_) {
            dprintfx(
                D_RESERVATION,
                "RES: %s: Not binding step %s to reservation %s; requested_reservation_id is not MAKERES\n",
                command, t->id().c_str(), rid.c_str());
        } else {
            // No Torusline step exists here: every step matches a reservation without a partition.
            dprintfx(D_RESERVATION, "RES: %s: Bind step %s to reservation %s\n", command, t->id().c_str(),
                     rid.c_str());
            bindStep(t, r, t->recurring_step_ != 0, true);
        }
        t->lock().v();
        t->rel_ref(nullptr);
    }
}

ReservationChangeRequest::~ReservationChangeRequest() {
    candidates.clear();
    if (step) step->rel_ref(nullptr);
    if (active_occurrence) active_occurrence->rel_ref(kActiveTag);
    if (recurring_reservation)
        recurring_reservation->rel_ref(nullptr);
    else if (reservation)
        reservation->rel_ref(nullptr);
}

bool ReservationChangeRequest::changesWholeRecurring() const {
    return reservation && reservation->isRecurring() && !first_occurrence_only;
}

void restoreActiveOccurrence(ReservationChangeRequest& q) {
    cmReservation* a = q.active_occurrence;
    if (!a) return;
    cmReservations::change_reserved_machine_status(a, 1);
    if (cmReservations* all = cmReservations::the()) all->setIncludeFirstOccurrence(a->reservation_id_, true);
    q.active_occurrence = nullptr;
    a->rel_ref(kActiveTag);
}

int changeReservation(ReservationChangeRequest& q, const std::function<void(int)>& answer) {
    cmReservations* all = cmReservations::the();
    cmReservation* r = q.reservation;
    const bool whole = q.changesWholeRecurring();
    const int64_t oldStart = r->start_time_;
    // 1. Owner and group.
    applyOwnerGroup(q, r);
    // The Torusline partition chosen again: the reservation and its current occurrence hold it (the
    // active occurrence takes it into the books when its hold is restored below).
    if (q.selected_partition) {
        r->setReservationTlPartition(q.selected_partition.get());
        TlPartition* kept = r->getReservationTlPartition();
        if (whole)
            if (cmReservation* f = r->occurrence()) f->setReservationTlPartition(kept);
        if (q.active_occurrence && q.active_occurrence != r) q.active_occurrence->setReservationTlPartition(kept);
    }
    // 2. A new start of a waiting reservation moves it in the setup queue.
    if (q.start_time_kind >= 0) {
        all->reservationsetupqueue.dequeue(r);
        r->removeAllMachines();
        {
            r->reservation_lock().p();
            r->reserved_nodes_.clear();
            r->reservation_lock().v();
        }
        r->setReservationStartTime(q.new_start_time, 1);
        if (q.node_kind < 1) r->addMachines(q.selected_machines.get());
        all->reservationsetupqueue.enqueue(r);
    }
    // 3. A new duration moves its end.
    if (q.duration_kind > 0) {
        const bool ending = all->reservationendqueue.dequeue(r) != 0;
        r->setReservationDuration(q.new_duration);
        if (ending) all->reservationendqueue.enqueue(r);
    }
    // 4. Users, groups, modes, binding.
    applyLists(q, r);
    applyModes(q, r, true);
    if (q.binding_method > 0 && !q.first_occurrence_only) switchBinding(r, q.binding_method);

    if (whole) {
        cmReservation* f = r->occurrence();
        // The waiting occurrence carries the new settings too.
        if (f && f->state_ == RESERVATION_WAITING) {
            applyModes(q, f, false);
            applyLists(q, f);
            applyOwnerGroup(q, f);
            if (q.binding_method > 0) switchBinding(f, q.binding_method);
        }
        if (q.has_new_recurring_schedule) {
            const bool waiting = f && f->state_ == RESERVATION_WAITING;
            const int renumbered = f ? (waiting ? f->occurrence_id_ : f->occurrence_id_ + 1) : 0;
            r->setRecurringSchedule(q.new_recurring_schedule);
            if (q.start_time_kind < 0)
                r->setReservationStartTime(waiting || !f ? q.new_start_time : f->start_time_, 1);
            // Cancelled numbers from the renumbered one on named times of the old schedule.
            r->reservation_lock().p();
            Vector<int> kept(0, 5);
            for (int k = 0; k < r->cancelled_occurrences_.size(); ++k)
                if (r->cancelled_occurrences_[k] < renumbered) kept.insert(r->cancelled_occurrences_[k]);
            r->cancelled_occurrences_ = kept;
            r->reservation_lock().v();
        }
        if (q.expiration_changed) r->setReservationExpiration(q.expiration);
        if (q.selected_machines) r->replaceMachines(q.selected_machines.get());
        // Chosen for every occurrence again: no occurrence keeps machines of its own.
        if (q.change_machine_resources) {
            while (r->alternate_start_times_.size() > 0) r->removeAlternate(r->alternate_start_times_[0]);
            for (size_t k = 0; k < q.new_alternate_start_times.size(); ++k)
                r->addAlternate(q.new_alternate_start_times[k], q.new_alternate_machines[k]);
        }
        if (!f) {
            // Every live recurring reservation has its occurrence object; one without is left as it is.
            dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: Reservation %s no first occurrence.\n",
                     r->reservation_id_.c_str());
        } else if (f->state_ == RESERVATION_WAITING) {
            all->reservationsetupqueue.dequeue(f);
            all->processRecurringReservation(f->reservation_id_, true);
        } else {
            restoreActiveOccurrence(q);
        }
    } else {
        const int kind = q.node_kind;
        const bool adding =
            kind == RESERVATION_ADD_HOSTS || (kind == RESERVATION_ADD_NUM_NODE && q.number_of_nodes > 0);
        if (adding) {
            if (q.selected_machines) r->replaceMachines(q.selected_machines.get());
            r->addMachines(q.added_machines.get());
        } else if (!q.change_time_period &&
                   (kind == RESERVATION_DEL_HOSTS || kind == RESERVATION_ADD_NUM_NODE)) {
            if (!q.machines_to_remove.empty()) r->removeMachines(&q.machines_to_remove);
            if (q.names_to_remove.size() > 0) r->removeReservedNodes(q.names_to_remove);
        } else if (kind > 0) {
            r->replaceMachines(q.selected_machines.get());
        }
        // A waiting occurrence on other machines than its reservation's is booked on its own: the plan
        // books an occurrence by its reservation's alternates, else by the reservation's machines.
        if (q.first_occurrence_only && q.change_machine_resources && r->setup_time_ > Clock::get().now()) {
            cmReservation* p = q.recurring_reservation;
            p->removeAlternate(oldStart);
            p->removeAlternate(r->start_time_);
            p->addAlternate(r->start_time_, r->reserved_nodes_);
        }
        restoreActiveOccurrence(q);
    }
    // From here on the recurring parent of a changed occurrence is what is recorded and sent.
    cmReservation* p = q.parent();
    dprintfx(D_RESERVATION, "RES: reservation %s last modified by %s.\n", p->reservation_id_.c_str(),
             q.requester.c_str());
    p->reservationLastModifiedBy(q.requester);
    p->setReservationModificationTime(Clock::get().now());
    answer(0);
    sendReservationData(p);
    if (QueueHost* host = QueueHost::the()) host->wantCycle();
    if (q.node_kind == RESERVATION_BY_JOBSTEP && q.step)
        bind_reservation_steps(q.step, p, "ChangeReservationCmd");
    string text;
    dprintfx(D_RESERVATION, "%s\n", p->to_string(text).c_str());
    return 0;
}
