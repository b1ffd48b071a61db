// The reservation query's selection and the remove request's cancelling.
#include "cm/reservations/ReservationRequests.h"

#include <algorithm>
#include <set>

#include "cm/queues/cmQueues.h"
#include "cm/reservations/ReservationOrders.h"
#include "cm/reservations/cmReservations.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"

namespace {

constexpr char kRemoveWho[] = "RES: RemoveReservationInboundTransaction::do_command";
// The holder's name for the references in remove_reservations. Each plan owns exactly one under
// this tag, and each way out of that function gives it back.
constexpr char kRemoveTag[] = "int remove_reservations(const ReservationRemoval&)";
constexpr uint64_t kPathFlags = 0x104000000ULL;
// Query flags of the request record.
constexpr int kQueryAll = 0x1;
constexpr int kQueryIds = 0x800;

// Exact comparison of the whole name. An empty list matches nothing, so a query by id without ids
// selects no reservation.
bool on_list(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

bool on_list_int(const Vector<int>& list, int n) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == n) return true;
    return false;
}

// The two states in which there is nothing left to cancel.
bool finished(int state) {
    return state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE;
}

const char* ok_text(int ok) {
    return ok ? "OK" : "NOTOK";
}

// "Update Queues" for write over the whole removal.
class QueuesHold {
  public:
    // The constructor and the destructor each ask for the cmQueues instance, so it must not appear
    // or vanish while a hold exists, or lock and unlock would not pair up.
    QueuesHold() {
        if (cmQueues* q = cmQueues::the()) q->lockQueues(kRemoveWho);
    }
    ~QueuesHold() {
        if (cmQueues* q = cmQueues::the()) q->unlockQueues(kRemoveWho);
    }
    // A copy would unlock the queues a second time.
    QueuesHold(const QueuesHold&) = delete;
    QueuesHold& operator=(const QueuesHold&) = delete;
};

// One reservation the request cancels: whole (occurrences empty, no window) or the occurrences named.
struct Plan {
    cmReservation* r;
    // For a recurring reservation an empty set means all of it, so adding a number to such a plan
    // narrows it to that occurrence.
    std::set<int> occurrences;
    // Set for a reservation that has already ended. Its plan stays in the list so that its
    // reference is still released at the end.
    bool skip = false;
};

// X leaves the setup, start and end queues and the active path.
void cancel_queues(cmReservations& res, cmReservation* x) {
    // The four results serve the log only. A reservation need not be in each of these places, and
    // a NOTOK does not stop the cancelling.
    const int setup = res.reservationsetupqueue.dequeue(x);
    const int start = res.reservationstartqueue.dequeue(x);
    const int end = res.reservationendqueue.dequeue(x);
    const int active = res.active_reservation_path.dequeue(x);
    dprintfx(
        kPathFlags,
        "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
        "queues(%s) and active_reservation_path(%s).\n",
        x->reservation_id_.c_str(), ok_text(setup), ok_text(start), ok_text(end), ok_text(active));
}

void log_cancel(cmReservation* x) {
    dprintfx(D_RESERVATION,
             "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n",
             x->reservation_id_.c_str());
}

// The common end of a cancel. The caller has already set the state, which the log line reports as
// CANCEL, and filled history_pending_occurrences_ where it matters, as the remove order reads that
// list when it runs.
void finish(cmReservations& res, cmReservation* r) {
    r->incrementReservationUpdateCount();
    log_cancel(r);
    res.reservationremovequeue.put(r);
    sendReservationRemoveOrder(r);
}

// The occurrences of a recurring r from its current one (c, carried by f) whose window meets [begin, end]:
// an occurrence counts when it ends after begin and its setup starts before end. Bounded by the schedule's
// largest index and the expiration.
std::set<int> occurrences_in(cmReservation* r, cmReservation* f, int64_t begin, int64_t end) {
    std::set<int> out;
    const RecurringSchedule& s = r->recurringSchedule();
    // The walk starts with the current occurrence and its own start and duration, which can differ
    // from what the schedule says.
    int n = f->occurrence_id_;
    int64_t t = f->start_time_;
    int duration = f->duration_;
    const int64_t setup = r->setup_interval_;
    // A negative number gives an empty set at once. The limits on n and on steps end the walk even
    // for a schedule that never runs out.
    for (int steps = 0; n >= 0 && n <= RecurringSchedule::kMaxIndex && steps <= RecurringSchedule::kMaxIndex;
         ++steps) {
        if (t == RecurringSchedule::kNone) break;
        // An expiration_ of -1 means no expiration. An occurrence that starts exactly at the
        // expiration still counts.
        if (r->expiration_ != -1 && t > r->expiration_) break;
        // Starts rise from one occurrence to the next, so the first one past the window ends the
        // walk. With a start of 10000 and a setup of 600, an end of 9400 stops here (9400 >=
        // 9400), while an end of 9401 lets the occurrence through.
        if (t - setup >= end) break;
        // Ending exactly at begin is no overlap: start 10000 and duration 3600 give 13600, which
        // misses a window that begins at 13600. An occurrence cancelled earlier is left out, but
        // the walk goes on past it.
        if (t + duration > begin && !on_list_int(r->cancelled_occurrences_, n)) out.insert(n);
        // The next one from the schedule: the current occurrence's own times may differ from it.
        t = n == f->occurrence_id_ ? s.timeAtIndex(n + 1) : s.nextOccurrence(t + 1);
        // From the second occurrence on, the reservation's own duration applies.
        duration = r->duration_;
        ++n;
    }
    return out;
}

}  // namespace

std::vector<cmReservation*> select_reservations(const ReservationQuery& q, const char* tag) {
    std::vector<cmReservation*> out;
    cmReservations* res = cmReservations::the();
    if (!res) return out;
    for (cmReservation* r : res->copyGlobal(tag)) {
        bool keep = true;
        // The all flag wins when both are set: flags of 0x801 select everything and the id list is
        // not looked at.
        if (q.flags & kQueryAll)
            keep = true;
        else if (q.flags & kQueryIds)
            keep = on_list(q.ids, r->reservation_id_);
        else
            keep = r->selectReservation(q.users, q.groups, q.hosts, q.basePartitions);
        if (keep) {
            out.push_back(r);
        } else {
            dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                     r->reservation_id_.c_str());
            // copyGlobal took a reference for each reservation in its list. The rejected ones give
            // it back here; for the selected ones it passes to the caller, who must release it
            // under the same tag.
            r->rel_ref(tag);
        }
    }
    return out;
}

// Finds out by trial: each reservation is encoded into a memory stream of its own that is then
// thrown away. One that fails is left out before the answer is begun, when it can still be
// dropped. The references of the others move on to the returned list.
std::vector<cmReservation*> encodable_reservations(std::vector<cmReservation*> list, const char* tag) {
    std::vector<cmReservation*> out;
    for (cmReservation* r : list) {
        OxMemoryStream m;
        m.encode();
        // The flag selects the form being tried, so it has to be set before route is called.
        m.setRouteFlag(kRouteReservationQuery);
        r->reservation_lock().pr();
        Element* e = r;
        Element* const& ref = e;
        const int ok = m.route(ref);
        r->reservation_lock().v();
        if (ok) {
            out.push_back(r);
        } else {
            dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n",
                     r->reservation_id_.c_str());
            r->rel_ref(tag);
        }
    }
    return out;
}

// Works in three passes under one hold of the queues: collect a plan for each reservation, check
// every plan, then cancel. The checks stay true for the cancel pass because the hold is not let go
// in between. A refusal in either of the first two passes is only noted in rc, and the function
// leaves before the third.
int remove_reservations(const ReservationRemoval& q) {
    cmReservations* res = cmReservations::the();
    if (!res) return RESERVATION_NOT_EXIST;
    QueuesHold hold;
    std::vector<Plan> plans;
    int rc = RESERVATION_OK;
    // Keeps the first refusal only. The scan continues after it, so the remaining ids are still
    // looked at and logged.
    const auto refuse = [&](int code) {
        if (rc == RESERVATION_OK) rc = code;
    };
    // The returned pointer goes into the vector plans and is valid only until the next push_back.
    const auto plan_of = [&](cmReservation* r) -> Plan* {
        for (Plan& p : plans)
            if (p.r == r) return &p;
        return nullptr;
    };
    // The word "all" counts only as the sole id; beside other ids it is looked up like a name.
    // Without ids the filters decide.
    const bool every = q.ids.size() == 0 || (q.ids.size() == 1 && q.ids[0] == "all");
    if (every) {
        const bool all = q.ids.size() == 1;
        for (cmReservation* r : res->copyGlobal(kRemoveTag)) {
            bool pick = all || r->selectReservation(q.users, q.groups, q.hosts, q.basePartitions);
            // "all" and the filters select only what the requester may remove.
            if (pick && !q.administrator && r->owner_ != q.requester) pick = false;
            // The reference from copyGlobal becomes the plan's, or is given back at once.
            if (pick)
                plans.push_back(Plan{r, {}, false});
            else
                r->rel_ref(kRemoveTag);
        }
    } else {
        for (int i = 0; i < q.ids.size(); ++i) {
            const string& id = q.ids[i];
            cmReservation* r = res->find(id);
            if (!r) {
                dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Reservation %s does not exist.\n",
                         id.c_str());
                refuse(RESERVATION_NOT_EXIST);
                continue;
            }
            // find's reference becomes the plan's, or goes.
            r->get_ref(kRemoveTag);
            // The tagged reference is taken before find's is released, so the count cannot reach
            // zero in between.
            r->rel_ref(nullptr);
            Plan* p = plan_of(r);
            // A reservation without occurrences that is named twice keeps its first plan, and the
            // second reference is returned. Otherwise it would be cancelled twice.
            if (!r->isRecurring()) {
                if (p)
                    r->rel_ref(kRemoveTag);
                else
                    plans.push_back(Plan{r, {}, false});
                continue;
            }
            // If n is still -1 after the call, the id is taken to mean the whole reservation.
            int n = -1;
            cut_occurrence_id(id, &n);
            cmReservation* f = r->occurrence();
            bool drop = false;
            // The comparisons below and the cancel pass both read the current occurrence, so a
            // reservation named by id without one refuses the request.
            if (!f) {
                dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s has no current occurrence.\n",
                         r->reservation_id_.c_str());
                refuse(RESERVATION_WRONG_STATE);
                drop = true;
            } else if (n >= 0 && n < f->occurrence_id_) {
                // With the current occurrence at 5, a request for 3 ends here. rc is not touched,
                // so the rest of the request still goes ahead.
                drop = true;  // gone already
            } else if (n >= 0 && r->expiration_ != -1 &&
                       (r->recurringSchedule().timeAtIndex(n) == RecurringSchedule::kNone ||
                        r->recurringSchedule().timeAtIndex(n) > r->expiration_)) {
                // A number that the schedule does not reach, or reaches only after the expiration,
                // is passed over in the same way and is no refusal.
                dprintfx(D_RESERVATION,
                         "RES: RemoveReservationCmd: Reservation %s has expire. It doesn't in the system.\n",
                         id.c_str());
                drop = true;
            } else if (p) {
                // Whole already, made whole, or one more occurrence.
                if (n == -1)
                    p->occurrences.clear();
                else if (!p->occurrences.empty() && !on_list_int(r->cancelled_occurrences_, n))
                    p->occurrences.insert(n);
                // The plan already has its reference, so this one is surplus. Asking for
                // occurrence 3 and then for the whole clears the set and makes the plan whole.
                // Asking the other way round finds an empty set and leaves it empty, so the plan
                // stays whole.
                drop = true;
            } else if (n >= 0 && on_list_int(r->cancelled_occurrences_, n)) {
                dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Reservation %s has been removed.\n",
                         id.c_str());
                drop = true;
            } else {
                // drop stays false on this branch, as the new plan takes the reference over.
                plans.push_back(Plan{r, {}, false});
                if (n >= 0) plans.back().occurrences.insert(n);
            }
            if (drop) r->rel_ref(kRemoveTag);
        }
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n",
             static_cast<int>(plans.size()));

    // Every one is checked before any changes.
    const bool ranged = q.begin > 0 || q.end > 0;
    for (Plan& p : plans) {
        cmReservation* r = p.r;
        // This test comes before the permission test, so a reservation that has already ended
        // never causes a refusal, whoever owns it.
        if (finished(r->state_)) {
            dprintfx(
                D_ALWAYS,
                "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n",
                r->reservation_id_.c_str(), reservation_state(r->state_));
            p.skip = true;
        } else if (!q.administrator && r->owner_ != q.requester) {
            dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                     q.requester.c_str(), r->reservation_id_.c_str());
            // Reached for reservations named by id; the selection by "all" or by filters has
            // already left out what the requester does not own.
            refuse(RESERVATION_NO_PERMISSION);
        } else if (r->isRecurring() && ranged && q.begin > 0 && q.end > 0) {
            // The window's occurrences join those named by id. For a plan that was whole they turn
            // it into a plan for just these occurrences.
            for (int n : occurrences_in(r, r->occurrence(), q.begin, q.end)) p.occurrences.insert(n);
        }
    }
    // Up to here only the local plans were filled in. Giving back their references is all that a
    // refusal has to undo.
    if (rc != RESERVATION_OK) {
        for (Plan& p : plans) p.r->rel_ref(kRemoveTag);
        return rc;
    }

    for (Plan& p : plans) {
        cmReservation* r = p.r;
        if (!p.skip && !r->isRecurring()) {
            // The reservation leaves the queues before its state changes, and finish comes last
            // because it reports the new state and queues the order.
            cancel_queues(*res, r);
            r->setReservationStatus(RESERVATION_CANCEL);
            finish(*res, r);
        } else if (!p.skip) {
            cmReservation* f = r->occurrence();
            const int c = f->occurrence_id_;
            // This case has to come before the next one. A window that met no occurrence leaves
            // the set empty, and an empty set otherwise means the whole reservation, so all of it
            // would be cancelled.
            if (ranged && p.occurrences.empty()) {
                dprintfx(
                    D_RESERVATION,
                    "RES: RemoveReservationCmd: Reservation %s's requested occurrence has been cancelled\n",
                    f->reservation_id_.c_str());
            } else if (p.occurrences.empty()) {
                // For a recurring reservation it is the current occurrence f that is taken out of
                // the queues, not r.
                cancel_queues(*res, f);
                log_cancel(f);
                // The remove order reads this list under the same lock when it runs. It is
                // replaced and not added to, so f reports just its own number.
                f->reservation_lock().p();
                f->history_pending_occurrences_.clear();
                f->history_pending_occurrences_.insert(c);
                f->reservation_lock().v();
                f->setReservationStatus(RESERVATION_CANCEL);
                r->setReservationStatus(RESERVATION_CANCEL);
                // Both objects go to the remove queue and each gets its order, the occurrence
                // first and then the recurring reservation through finish.
                res->reservationremovequeue.put(f);
                sendReservationRemoveOrder(f);
                finish(*res, r);
            } else {
                r->reservation_lock().p();
                // The two lists differ in purpose: the pending one is replaced and holds what this
                // request ends, while cancelled_occurrences_ grows over the reservation's life and
                // is what later requests are checked against.
                r->history_pending_occurrences_.clear();
                for (int n : p.occurrences) {
                    r->history_pending_occurrences_.insert(n);
                    // A number named again in a later request must not enter the lasting list
                    // twice.
                    if (!on_list_int(r->cancelled_occurrences_, n)) r->cancelled_occurrences_.insert(n);
                }
                r->reservation_lock().v();
                if (p.occurrences.count(c)) {
                    // The current occurrence ends now; the next one is made.
                    cancel_queues(*res, f);
                    f->reservation_lock().p();
                    f->history_pending_occurrences_.clear();
                    f->history_pending_occurrences_.insert(c);
                    f->reservation_lock().v();
                    f->setReservationStatus(RESERVATION_CANCEL);
                    r->setReservationStatus(RESERVATION_CANCEL, true);
                    sendReservationRemoveOrder(f);
                    res->reservationremovequeue.put(f);
                    // A copy of the id, so the call below does not depend on f while it makes the
                    // next occurrence.
                    const string fid = f->reservation_id_;
                    // The cancelled numbers have been recorded in r by now, before the next
                    // occurrence is made.
                    res->processRecurringReservation(fid, false);
                    // The order for f already covers the current occurrence. With 5 as the current
                    // one, a set of {5} needs nothing more, while {5, 7} also needs the order for
                    // r.
                    if (p.occurrences.size() > 1) finish(*res, r);
                } else {
                    r->setReservationStatus(RESERVATION_CANCEL, true);
                    r->incrementReservationUpdateCount();
                    // Only later occurrences were cancelled, so the reservation lives on. WAITING
                    // has to be the last state set, after the passing CANCEL.
                    r->setReservationStatus(RESERVATION_WAITING);
                    log_cancel(r);
                    sendReservationRemoveOrder(r);
                    res->reservationremovequeue.put(r);
                }
            }
        }
        // Skipped plans come here too. r must not be used after this, as the reference may have
        // been the last one.
        r->rel_ref(kRemoveTag);
    }
    return RESERVATION_OK;
}
