// Steps bound to reservations: binding, the reservation paths, the orphan path and unbinding.
#include "cm/reservations/StepBinding.h"

#include <unordered_set>
#include <vector>

#include "cm/queues/QueueHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/ReservationOrders.h"
#include "cm/reservations/cmReservations.h"
#include "config/HostUser.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {

// Keeps a step and the reservation it names tied together while the step moves through the step
// queues. Two ids on the step drive this: a requested id is a wish, which bind_step turns into a
// reservation id once the reservation exists, suits the step's kind and admits its owner; a step
// that fails one of these waits on the orphan path with a message. A reservation records a step
// twice, as an id and occurrence pair in bound_steps and as an entry on its waiting or running
// path. The pair outlives a dequeue, the path entry does not.
constexpr char kLookupTag[] = "step binding look-up";
constexpr char kCopyTag[] = "cmReservation::unbind_all_steps";

const char* sid(cmStep* s) {
    return s->id().c_str();
}

int64_t now() {
    return static_cast<int64_t>(Clock::get().time_of_day().tv_sec);
}

bool torusline_step(cmStep* s) {
    return s->job_type_ == Step::kJobTorusline;
}

// A reservation counts as a Torus Line one exactly when it names a partition.
// enqueue_step_reservation compares this with the step's job type and parks the step when the two
// differ.
bool holds_partition(cmReservation* r) {
    return !r->tl_partition_.empty();
}

// A step without a job gets the static empty string, so the returned reference stays valid after
// the call. reservation_can_use refuses an empty user, so such a step cannot pass the permission
// test.
const string& job_owner(cmStep* s) {
    static const string none;
    Job* job = s->job();
    return job ? job->owner() : none;
}

// The index of the step's pair in bound_steps, or -1. REQUIRES: the reservation's lock held.
int locate_bound_step(const Reservation& r, const string& stepId) {
    for (int i = 0; i < r.bound_step_ids_.size(); ++i)
        if (r.bound_step_ids_[i] == stepId) return i;
    return -1;
}

// An id and its occurrence are tied by index alone, so both vectors are rebuilt in one pass and
// lose the same position. Where the occurrences run short, -1 is filled in: ids a, b, c with
// occurrences 4, 2 and at = 0 become b, c with 2, -1. The caller holds the reservation's lock.
void erase_bound_step(Reservation& r, int at) {
    Vector<string> ids(0, 5);
    Vector<int> occurrences(0, 5);
    for (int i = 0; i < r.bound_step_ids_.size(); ++i) {
        if (i == at) continue;
        ids.insert(r.bound_step_ids_[i]);
        occurrences.insert(i < r.bound_step_occurrences_.size() ? r.bound_step_occurrences_[i] : -1);
    }
    r.bound_step_ids_ = ids;
    r.bound_step_occurrences_ = occurrences;
}

void tell_schedd(cmStep* step) {
    sendJobBindInfo(step);
}

// Both ids lose their occurrence part before they are compared, so a step bound to one occurrence
// of a recurring reservation still belongs to that reservation.
bool same_base(const string& stepReservation, const string& reservationId) {
    return cut_occurrence_id(stepReservation) == cut_occurrence_id(reservationId);
}

// The step waits on the orphan path with its message (its log line already written); an idle step counted
// in its class queue becomes NOTQUEUED.
void park(cmStep* step, const string& message) {
    cmQueues* queues = cmQueues::the();
    if (queues) queues->orphanpath.enqueue(step, step);
    step->setMessages(message);
    step->consideredAt(static_cast<time_t>(now()));
    if (step->state() == Step::IDLE && (step->marks() & cmStep::kMarkQueued)) {
        step->state(Step::NOTQUEUED);
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_NOTQUEUED.\n",
                 sid(step));
    }
}

// The same for the missing or wrongly kinded reservation id: log (id, step) and message (id).
void park(cmStep* step, const char* log, const char* message, const string& id) {
    dprintfx(D_RESERVATION, log, id.c_str(), sid(step));
    park(step, string::format(message, id.c_str()));
}

// A step of the reservation (its base id the reservation's); op names the operation in the log lines.
bool belongs(cmStep* step, const Reservation& r, const char* op) {
    // enqueue_step and dequeue_step ask this before they take the lock; a null step or an id with
    // another base ends in a log line and false, and neither path is touched.
    if (!step) {
        dprintfx(D_RESERVATION, "RES: cmReservation::%s: reservation %s: cm_step==NULL\n", op,
                 r.reservation_id_.c_str());
        return false;
    }
    if (same_base(step->reservation_id_, r.reservation_id_)) return true;
    dprintfx(D_RESERVATION,
             "RES: cmReservation::%s: %s has reservation_id %s and does not belong to reservation %s.\n", op,
             sid(step), step->reservation_id_.c_str(), r.reservation_id_.c_str());
    return false;
}

}  // namespace

const char* scheduler_name(int policy) {
    // Any value other than 1 and 2 comes out as Hold_and_Defer, not just 0.
    return policy == 1 ? "BACKFILL" : policy == 2 ? "API" : "Hold_and_Defer";
}

// This test and the next one choose between reswaitpath and resrunningstepspath. They have no
// state in common, and TERMINATED is in neither, so enqueue_step files a terminated step on no
// path.
bool step_idle_like(int st) {
    return st == Step::IDLE || st == Step::HOLD || st == Step::DEFERRED || st == Step::NOTQUEUED ||
           st == Step::SCHEDD_IDLE || st == Step::VACATED || st == Step::REJECTED;
}

bool step_running_like(int st) {
    return st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::PREEMPTED ||
           st == Step::PREEMPT_PENDING || st == Step::RESUME_PENDING;
}

bool reservation_can_use(const Reservation& r, const string& user) {
    if (user.empty()) return false;
    Vector<string> none(0, 5);
    // The first try passes no groups, so an owner or a listed user is admitted without a look-up
    // in the user and group databases.
    if (r.canUse(user, none)) return true;
    if (r.groups_.size() == 0) return false;
    OxPasswd pw;
    // An unknown user has no primary group to compare but may still be admitted through a group's
    // member list.
    const bool known = getpwnam_ox(user.c_str(), &pw) == 0;
    Vector<string> groups(0, 5);
    for (int i = 0; i < r.groups_.size(); ++i) {
        OxGroup g;
        // A listed group that the look-up does not find is skipped, and the groups after it still
        // count.
        if (getgrnam_ox(r.groups_[i].c_str(), &g) != 0) continue;
        bool member = known && g.gid == pw.gid;
        for (const string& m : g.members) member = member || m == user;
        if (member) groups.insert(g.name);
    }
    return r.canUse(user, groups);
}

// ---- the reservation's paths ----

void cmReservation::bind_step(cmStep* step) {
    if (!step) {
        dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n",
                 reservation_id_.c_str());
        return;
    }
    dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n", sid(step),
             reservation_id_.c_str());
    // A binding of 0 means that none was chosen yet. The reservation's mode then decides: firm
    // when the firm bit is set, soft otherwise. A binding already set is kept.
    if (step->reservation_binding_ == 0) {
        step->reservation_binding_ =
            (mode_ & RESERVATION_FIRM_BINDING) ? RESERVATION_FIRM_BINDING : RESERVATION_SOFT_BINDING;
        dprintfx(D_RESERVATION, "cmReservation::bind_step: Set binding method for step to default of %s.\n",
                 reservation_mode(mode_).c_str());
    }
    int occurrence = -1;
    // The occurrence survives only when the request names one of this very reservation. A request
    // for occurrence 4 of it is copied whole, while a request without an occurrence leaves -1 here
    // and the step gets the plain reservation id.
    const string base = cut_occurrence_id(step->requested_reservation_id_, &occurrence);
    step->reservation_id_ =
        (base == reservation_id_ && occurrence != -1) ? step->requested_reservation_id_ : reservation_id_;
    // The request must be read before it is cleared, and cleared before the step is next dequeued,
    // because dequeue_step_reservation takes a non-empty request to mean that the step sits on the
    // orphan path.
    step->requested_reservation_id_ = string();
    // reservation_id_ has to be set by now, since enqueue_step turns away a step whose id has
    // another base. The schedd is told last, when the ids and the path are settled.
    enqueue_step(step);
    tell_schedd(step);
}

// Runs again each time a bound step is refiled: the pair is added only when it is absent, while
// the path is chosen anew from the step's present state.
void cmReservation::enqueue_step(cmStep* step) {
    if (!belongs(step, *this, "enqueue_step")) return;
    reservation_lock().p();
    const int at = locate_bound_step(*this, step->id());
    if (at < 0) {
        int occurrence = -1;
        // The occurrence is stored beside the step id; it stays -1 when the step is bound to the
        // reservation as a whole.
        cut_occurrence_id(step->reservation_id_, &occurrence);
        bound_step_ids_.insert(step->id());
        bound_step_occurrences_.insert(occurrence);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has been added to bound_steps of reservation %s.\n",
                 sid(step), reservation_id_.c_str());
    } else if (step->state() == Step::TERMINATED) {
        // A bound step that comes back terminated ends its binding here, and the early return
        // keeps it off both paths.
        erase_bound_step(*this, at);
        dprintfx(
            D_RESERVATION,
            "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of reservation %s.\n",
            sid(step), reservation_id_.c_str());
        reservation_lock().v();
        return;
    }
    bool madeEligible = false;
    if (step_idle_like(step->state())) {
        // Only an enqueue that succeeds makes the step eligible; the flag carries that result past
        // the unlock.
        if (reswaitpath.enqueue(step, step)) {
            madeEligible = true;
            dprintfx(
                D_RESERVATION,
                "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of reservation %s.\n",
                sid(step), reservation_id_.c_str());
        }
    } else if (step_running_like(step->state())) {
        if (resrunningstepspath.enqueue(step, step))
            dprintfx(D_RESERVATION,
                     "RES: cmReservation::enqueue_step: %s has been enqueued to resrunningstepspath of "
                     "reservation "
                     "%s.\n",
                     sid(step), reservation_id_.c_str());
    } else {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of "
                 "reservation "
                 "%s.\n",
                 sid(step), Step::stateName(step->state()), reservation_id_.c_str());
    }
    reservation_lock().v();
    // The eligibility order goes to the schedd: sent with no reservation lock held.
    if (madeEligible) step->eligible(now());
}

// The pair in bound_steps stays, so a step taken out to be refiled is still bound; unbind_step is
// what drops the pair. The path is chosen from the state the step has now, so a step must be
// dequeued before its state moves from the waiting group to the running one or back.
void cmReservation::dequeue_step(cmStep* step) {
    if (!belongs(step, *this, "dequeue_step")) return;
    reservation_lock().p();
    // Without a pair nothing is taken off either path. unbind_all_steps counts on this after it
    // has emptied bound_steps.
    if (locate_bound_step(*this, step->id()) < 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n",
                 sid(step), reservation_id_.c_str());
    } else if (step_idle_like(step->state())) {
        if (reswaitpath.dequeue(step))
            dprintfx(D_RESERVATION,
                     "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of reservation "
                     "%s.\n",
                     sid(step), reservation_id_.c_str());
    } else if (resrunningstepspath.dequeue(step)) {
        dprintfx(
            D_RESERVATION,
            "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath of reservation "
            "%s.\n",
            sid(step), reservation_id_.c_str());
    }
    reservation_lock().v();
}

// Drops the pair and leaves the path entry alone. Once the pair is gone dequeue_step no longer
// acts on the step, which is why the dequeue has to come first.
void cmReservation::unbind_step(cmStep* step) {
    reservation_lock().p();
    const int at = locate_bound_step(*this, step->id());
    if (at >= 0) erase_bound_step(*this, at);
    reservation_lock().v();
    if (at >= 0)
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::unbind_step: %s has been removed from bound_steps of reservation %s.\n",
                 sid(step), reservation_id_.c_str());
    else
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
                 sid(step), reservation_id_.c_str());
}

void cmReservation::unbind_all_steps() {
    dprintfx(
        D_RESERVATION,
        "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
        "resrunningstepspath.count()=%d.\n",
        reservation_id_.c_str(), reswaitpath.count(), resrunningstepspath.count());
    reservation_lock().p();
    // The loops below take entries off these paths and run after the reservation's lock is given
    // up, so they work on copies. Each copied entry carries a reference under kCopyTag, which the
    // loop releases after its last use of the step.
    std::vector<cmStep*> waiting = copy_entries(reswaitpath, kCopyTag);
    std::vector<cmStep*> running = copy_entries(resrunningstepspath, kCopyTag);
    // The pairs are cleared under the same hold of the lock as the copying, so no step can be
    // bound in between and lose its pair without being in a copy.
    bound_step_ids_.clear();
    bound_step_occurrences_.clear();
    reservation_lock().v();
    for (cmStep* s : waiting) {
        s->lock().p();
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n", sid(s),
                 Step::stateName(s->state()));
        // The dequeue must still see the old reservation id and the enqueue an empty one. With the
        // id cleared between the two, and no request pending, enqueue_step_reservation finds
        // nothing to bind and the step is filed as an ordinary one.
        cmQueues::dequeue_step(s);
        s->reservation_id_ = string();
        s->clearMessages();
        cmQueues::enqueue_step(s);
        tell_schedd(s);
        s->lock().v();
        // The dequeue found no pair left in bound_steps, so the step is still on the path.
        reswaitpath.dequeue(s);
        s->rel_ref(kCopyTag);
    }
    for (cmStep* s : running) {
        s->lock().p();
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n", sid(s),
                 Step::stateName(s->state()));
        // A running step is not refiled: it loses its id, the schedd is told and the path entry
        // goes, but nothing here stops the step.
        s->reservation_id_ = string();
        tell_schedd(s);
        s->lock().v();
        resrunningstepspath.dequeue(s);
        s->rel_ref(kCopyTag);
    }
}

// ---- the step queues' part ----

void enqueue_step_reservation(cmStep* step) {
    static const char kWho[] = "enqueue_step_reservation";
    if (step->reservation_binding_ == RESERVATION_SOFT_BINDING) return;
    // A step that names a reservation is filed again under the binding it has, newly bound through
    // bind_step, or parked. A request outranks an existing reservation id, so a step with both is
    // treated as asking for a new binding.
    const bool requesting = !step->requested_reservation_id_.empty();
    if (!requesting && step->reservation_id_.empty()) return;
    QueueHost* qh = QueueHost::the();
    // Policy 1, BACKFILL, is the one that supports reservations. Under another policy both ids are
    // dropped and the schedd is told, so the step goes on unbound instead of waiting on the orphan
    // path. Without a QueueHost the policy is not checked.
    if (qh && qh->policy() != 1) {
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s "
                 "scheduler.\n",
                 sid(step), scheduler_name(qh->policy()));
        step->requested_reservation_id_ = string();
        step->reservation_id_ = string();
        tell_schedd(step);
        return;
    }
    if (step->state() == Step::TERMINATED)
        dprintfx(D_RESERVATION, "RES: %s: Step %s is in TERMINATED state.\n", kWho, sid(step));
    const string id = requesting ? step->requested_reservation_id_ : step->reservation_id_;
    if (requesting)
        dprintfx(D_RESERVATION, "RES: %s: step %s: requested_reservation_id = %s\n", kWho, sid(step),
                 id.c_str());
    else
        dprintfx(D_RESERVATION, "RES: %s: step %s: reservation_id = %s\n", kWho, sid(step), id.c_str());
    cmReservations* all = cmReservations::the();
    cmReservation* r = all ? all->find(id) : nullptr;
    if (!r) {
        park(step,
             "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the "
             "orphanpath.\n",
             "Reservation %s does not exist.\n", id);
        return;
    }
    // find returned a reference; held takes it over and drops it at every return below.
    auto held = Ref<cmReservation, nullptr>::adopt(r);
    const bool tl = torusline_step(step);
    if (tl && !holds_partition(r)) {
        park(step,
             "RES: enqueue_step_reservation: A TL step can not be bound to non-TL Reservation %s. Step %s "
             "has been "
             "added to the orphanpath.\n",
             "This Torus Line step cannot be bound to non-TL reservation %s.\n", id);
        return;
    }
    if (!tl && holds_partition(r)) {
        park(step,
             "RES: enqueue_step_reservation: A non-TL step can not be bound to TL Reservation %s. Step %s "
             "has been "
             "added to the orphanpath.\n",
             "This non-TL step cannot be bound to Torus Line reservation %s.\n", id);
        return;
    }
    // A step that already has its reservation id is refiled without a permission test. The owner
    // is tested when a request is bound, so a later change to the reservation's users does not
    // unbind the step here.
    if (!step->reservation_id_.empty() && !requesting) {
        setStepBindMessage(id, step, r);
        r->enqueue_step(step);
        return;
    }
    // The lock must be given up before bind_step, because enqueue_step takes the same lock for
    // itself.
    r->reservation_lock().pr();
    const bool may = reservation_can_use(*r, job_owner(step));
    r->reservation_lock().v();
    if (may) {
        setStepBindMessage(id, step, r);
        r->bind_step(step);
        return;
    }
    const string owner = job_owner(step);
    dprintfx(D_RESERVATION,
             "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. Step "
             "%s has been added to the orphanpath.\n",
             owner.c_str(), id.c_str(), sid(step));
    park(step, string::format("The step owner %s has no permission to use reservation %s.\n", owner.c_str(),
                              id.c_str()));
}

void dequeue_step_reservation(cmStep* step) {
    cmQueues* queues = cmQueues::the();
    // bind_step clears the request when it binds, so a request still present means the step was
    // parked and not put on a reservation's path. The logged rc is also 0 when there is no queues
    // object.
    if (!step->requested_reservation_id_.empty()) {
        const int rc = queues ? queues->orphanpath.dequeue(step) : 0;
        dprintfx(
            D_RESERVATION,
            "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the "
            "orphanpath (rc=%d).\n",
            sid(step), step->requested_reservation_id_.c_str(), rc);
        step->clearMessages();
        return;
    }
    if (step->reservation_id_.empty()) return;
    dprintfx(D_RESERVATION, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n", sid(step),
             step->reservation_id_.c_str());
    cmReservations* all = cmReservations::the();
    if (cmReservation* r = all ? all->find(step->reservation_id_) : nullptr) {
        r->dequeue_step(step);
        r->rel_ref(nullptr);
    } else {
        // A step whose reservation could not be found was parked under its reservation id, so the
        // orphan path is the place to take it from.
        const int rc = queues ? queues->orphanpath.dequeue(step) : 0;
        dprintfx(
            D_RESERVATION,
            "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the "
            "orphanpath (rc=%d).\n",
            step->reservation_id_.c_str(), sid(step), rc);
    }
    step->clearMessages();
}

void install_step_binding(bool on) {
    cmQueues::enqueue_step_reservation_hook = on ? &enqueue_step_reservation : nullptr;
    cmQueues::dequeue_step_reservation_hook = on ? &dequeue_step_reservation : nullptr;
}

void unbind_step(cmStep* step) {
    if (!step) {
        dprintfx(D_RESERVATION, "RES: unbind_step: cm_step==NULL\n");
        return;
    }
    step->clearMessages();
    step->requested_reservation_id_ = string();
    // The look-up below needs the reservation id, so it is cleared last. A reservation that is not
    // found is only logged, and the step loses its id all the same.
    if (step->reservation_id_.empty()) return;
    cmReservations* all = cmReservations::the();
    if (cmReservation* r = all ? all->find(step->reservation_id_) : nullptr) {
        dprintfx(D_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n", sid(step),
                 r->reservation_id_.c_str());
        r->unbind_step(step);
        r->rel_ref(nullptr);
    } else {
        dprintfx(D_RESERVATION, "RES: unbind_step: step %s: reservation %s does not exist.\n", sid(step),
                 step->reservation_id_.c_str());
    }
    step->reservation_id_ = string();
}

cmReservation* step_reservation(cmStep* step, const char* tag) {
    if (!step || step->reservation_id_.empty()) return nullptr;
    cmReservations* all = cmReservations::the();
    if (!all) return nullptr;
    Reservation key;
    key.reservation_id_ = step->reservation_id_;
    cmReservation* r = all->global_reservation_path.find(&key);
    if (!r) return nullptr;
    // The index's look-up takes an untagged reference: it moves to the caller's tag.
    r->get_ref(tag);
    // The tagged reference is taken before this one is dropped, so the count cannot reach zero in
    // between.
    r->rel_ref(nullptr);
    return r;
}

cmReservation* step_current_reservation(cmStep* step, const char* tag) {
    cmReservation* r = step_reservation(step, tag);
    // A one-time reservation and an occurrence object answer for themselves, with the reference
    // step_reservation took; a null result also leaves here.
    if (!r || !r->isRecurring() || r->is_occurrence_) return r;
    r->reservation_lock().pr();
    cmReservation* o = r->occurrence();
    // The reference is taken under the lock, while the reservation still holds its occurrence. The
    // id is copied below because releasing r may drop its last reference, and the failure text
    // still needs it.
    if (o) o->get_ref(tag);
    r->reservation_lock().v();
    const string id = r->reservation_id_;
    r->rel_ref(tag);
    // Input never reaches this: a recurring reservation is filed only with its occurrence object.
    if (!o) OXEXCEPT("cm/cmStep", "Reservation %s no first ocurrence.", id.c_str());
    return o;
}

void setStepBindMessage(const string& id, cmStep* step, cmReservation* r) {
    if (!step || !r) return;
    int occurrence = -1;
    cut_occurrence_id(id, &occurrence);
    string text;
    const string notActive = string::format(
        "The reservation ID of this job step is %s. The job step can not start since the reservation is not "
        "active yet.\n",
        id.c_str());
    auto active = [](int st) { return st == RESERVATION_ACTIVE || st == RESERVATION_ACTIVE_SHARED; };
    if (r->isRecurring() && !r->is_occurrence_) {
        r->reservation_lock().pr();
        cmReservation* f = r->occurrence();
        // A missing occurrence object counts as number -1 and waiting, so the step gets one of the
        // two messages in that case too.
        const int current = f ? f->occurrence_id_ : -1;
        const int state = f ? f->state_ : RESERVATION_WAITING;
        r->reservation_lock().v();
        // With occurrence 5 named and 3 current, 5 > 3 gives the text that it has not arrived. An
        // id without an occurrence is -1, which is not above the current number, so it goes on to
        // the state test.
        if (occurrence > current)
            text = string::format(
                "The reservation ID of this job step is %s. The job step can not start since the occurrence "
                "has "
                "not arrived yet.\n",
                id.c_str());
        else if (!active(state))
            text = notActive;
    } else if (r->is_occurrence_ && r->isRecurring()) {
        return;
    } else if (!active(r->state_)) {
        text = notActive;
    }
    // An empty text means the reservation is active; the step's messages and considered time are
    // then left as they are.
    if (text.empty()) return;
    step->setMessages(text);
    step->consideredAt(static_cast<time_t>(now()));
}

void bind_orphan_steps(cmReservation* r) {
    cmQueues* queues = cmQueues::the();
    if (!r || !queues) return;
    // Refiling takes steps off the orphan path and may put them back while the loop runs, so the
    // loop walks a copy that holds a reference to each step.
    std::vector<cmStep*> orphans = copy_entries(queues->orphanpath, kLookupTag);
    for (cmStep* s : orphans) {
        s->lock().p();
        // The request comes before the reservation id, the same preference as in
        // enqueue_step_reservation. Only the base ids are compared, so a step asking for a single
        // occurrence is found too.
        const string& named =
            !s->requested_reservation_id_.empty() ? s->requested_reservation_id_ : s->reservation_id_;
        if (same_base(named, r->reservation_id_)) {
            // A step its parking made NOTQUEUED leaves the queues idle: its user counts it again.
            cmQueues::dequeue_step(s);
            if (s->state() == Step::IDLE && !(s->marks() & cmStep::kMarkQueued) &&
                cmQueues::leave_user_queues(s))
                cmQueues::add_to_user(s);
            // With the hooks installed this leads to enqueue_step_reservation, which binds the
            // step or, when it still does not qualify, parks it again with a new message.
            cmQueues::enqueue_step(s);
        }
        s->lock().v();
        s->rel_ref(kLookupTag);
    }
}

void check_for_recurring_steps(ScanSteps& selector, Vector<cmStep*>* list) {
    bool any = false;
    for (int i = 0; i < list->size() && !any; ++i) any = (*list)[i]->recurring_step_ != 0;
    // A list without a recurring step is left exactly as it came, references included.
    if (!any) return;
    std::unordered_set<cmStep*> seen;
    std::vector<Ref<cmStep, nullptr>> widened;
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        if (!s->recurring_step_) {
            widened.emplace_back(s);
            continue;
        }
        // A job is handled once, however many of its steps are listed: with steps 1 and 2 of one
        // job in the list, step 1 brings in both and step 2 is passed over.
        if (seen.count(s)) continue;
        std::vector<cmStep*> members;
        if (Job* job = s->job()) {
            JobStep::step_cursor_t cur = nullptr;
            for (Step* m = job->getFirstJobStep(cur); m; m = job->getNextJobStep(cur))
                members.push_back(static_cast<cmStep*>(m));
        } else {
            members.push_back(s);
        }
        int verdict = 1;
        for (cmStep* m : members) {
            // After the first verdict other than 1 the selector is not asked again, but the
            // remaining members are still marked as seen, so a refused job is not tried anew
            // through another of its steps.
            if (verdict == 1) verdict = selector.check_step(m);
            seen.insert(m);
        }
        if (verdict != 1) continue;
        for (cmStep* m : members) {
            m->recurring_step_ = 1;
            widened.emplace_back(m);
        }
    }
    // The old references go only after widened has taken its own, so a step in both lists keeps at
    // least one throughout. release then hands those references to the list, whose holder has to
    // drop them.
    for (int i = 0; i < list->size(); ++i) (*list)[i]->rel_ref(nullptr);
    list->clear();
    for (auto& s : widened) list->insert(s.release());
}
