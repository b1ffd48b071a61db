// The schedd exchange of reservations and the conflict test of the reservations it brings.
#include "cm/reservations/ReservationSync.h"

#include <algorithm>
#include <optional>

#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/reservations/ReservationMail.h"
#include "cm/reservations/ReservationOrders.h"
#include "cm/reservations/cmReservations.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"

namespace {

// Labels under which the references of a merge are taken. The label used at get_ref is given again
// at rel_ref, save where a reference is released with null.
constexpr char kSyncWho[] = "void process_reservations(Vector<Reservation*>&, string)";
constexpr char kSyncTag[] = "int syncReservations(OxStream&, string)";
constexpr char kLostTag[] = "bool recover_reservation(Reservation*, cmReservation*, Vector<cmReservation*>&)";
// A schedd's list longer than this is no list.
constexpr int kMaxReceived = 1000000;
// The horizon and pass bound of a comparison of two recurring reservations.
constexpr int64_t kHorizon = 31622400;
// Each pass moves one of the two series on by one occurrence, so both draw on the same bound. The
// horizon is 366 days of 86400 seconds.
constexpr int kMaxPasses = 367;

int64_t now() {
    return static_cast<int64_t>(Clock::get().time_of_day().tv_sec);
}

bool active(int state) {
    return state == RESERVATION_ACTIVE || state == RESERVATION_ACTIVE_SHARED;
}

// A received reservation in one of these states is not adopted; process_reservations has it
// removed at its schedd instead.
bool finished(int state) {
    return state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE;
}

bool has(const Vector<int>& list, int n) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == n) return true;
    return false;
}

bool share_name(const Vector<string>& a, const Vector<string>& b) {
    for (int i = 0; i < a.size(); ++i)
        for (int j = 0; j < b.size(); ++j)
            if (a[i] == b[j]) return true;
    return false;
}

// The first occurrence object of a recurring reservation (null when it has none).
Reservation* first_of(Reservation* r) {
    // The pointer is borrowed: no reference is taken, so it holds only as long as r keeps its
    // occurrence.
    return r->first_occurrence_.get();
}

// R wins over X: X is cancelled at the end of the merge unless R loses later.
bool win(Reservation* R, cmReservation* X, std::vector<cmReservation*>& lost) {
    dprintfx(D_ALWAYS,
             "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s received from "
             "Schedd.\n",
             X->reservation_id_.c_str(), R->reservation_id_.c_str());
    // The reference keeps X alive until process_reservations has either discarded it or, when R is
    // not adopted after all, let it go unharmed.
    X->get_ref(kLostTag);
    lost.push_back(X);
    return true;
}

// The decision of a collision where one side may be recurring: xActive, rActive say who runs already.
bool decide(Reservation* R, cmReservation* X, bool xActive, bool rActive, std::vector<cmReservation*>& lost) {
    // True keeps R, false drops it. A running X wins even over a running R; next a running R wins;
    // otherwise the strictly earlier creation does. With both created at 100 the test 100 < 100
    // fails and X stays.
    dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n",
             R->reservation_id_.c_str(), X->reservation_id_.c_str());
    if (xActive) {
        dprintfx(
            D_ALWAYS,
            "RES_SYNC: Existing reservation %s is already active; discarding newly received reservation.\n",
            X->reservation_id_.c_str());
        return false;
    }
    if (rActive || R->creation_time_ < X->creation_time_) return win(R, X, lost);
    dprintfx(
        D_ALWAYS,
        "RES_SYNC: Existing reservation %s created earlier than newly received reservation; discarding newly "
        "received reservation.\n",
        X->reservation_id_.c_str());
    return false;
}

// The occurrences of recurring Q (from its first occurrence on, cancelled ones passed over) whose window,
// with Q's setup, meets [begin, end]; for each one's start, test answers whether it collides. Bounded by
// the schedule's index limit and Q's expiration.
template <class Test>
bool any_occurrence(Reservation* Q, int64_t begin, int64_t end, Test test) {
    // Without an occurrence object there is no point to start from, and nothing is reported as
    // colliding.
    Reservation* f = first_of(Q);
    if (!f) return false;
    const RecurringSchedule& s = Q->recurringSchedule();
    int n = f->occurrence_id_;
    // The first occurrence has its own start and duration, which may differ from the series'
    // values; Q's own duration applies from the second one on.
    int64_t t = f->start_time_;
    int duration = f->duration_;
    // An occurrence id of -1 ends the walk before its first step, so the answer is then false.
    for (int steps = 0; n >= 0 && steps <= RecurringSchedule::kMaxIndex; ++steps, ++n) {
        // Starts are taken to ascend, so the first one too late ends the walk. With end 2000 and a
        // setup of 300, a start of 2300 is still judged (2000 > 2000 is false), while 2301 stops
        // it.
        if (t == RecurringSchedule::kNone || t - Q->setup_interval_ > end) break;
        if (Q->expiration_ != -1 && t > Q->expiration_) break;
        // Touching counts here: an occurrence from 400 lasting 600 meets a window beginning at
        // 1000. The test runs only for occurrences that meet the window and are not cancelled.
        if (t + duration >= begin && !has(Q->cancelled_occurrences_, n) && test(t)) return true;
        // The step off the first occurrence goes by index, so a start of its own does not shift
        // what follows. Later steps look from a minute past the present start.
        t = n == f->occurrence_id_ ? s.timeAtIndex(n + 1) : s.nextOccurrence(t + 60);
        duration = Q->duration_;
    }
    return false;
}

// The resources of r at t: its partition and, for an alternate start, the alternate's machines (names
// empty when r uses its own).
void resources_at(Reservation* r, int64_t t, string* partition, Vector<string>* alternate,
                  bool* ownPartition) {
    *partition = r->tl_partition_;
    *ownPartition = !r->tl_partition_.empty();
    // A one-time reservation has no alternates to look up, so its own partition, or by an empty
    // name list its own machines, stands.
    if (!r->isRecurring()) return;
    // The first alternate with exactly this start decides. Machine lists and partitions share the
    // index k: with two machine counts, alternates 0 and 1 use machines and alternate 2 reads
    // partition entry 2, not entry 0.
    for (int k = 0; k < r->alternate_start_times_.size(); ++k) {
        if (r->alternate_start_times_[k] != t) continue;
        if (k < r->alternate_machine_counts_.size())
            *alternate = r->alternateMachines(k);
        else if (k < r->alternate_tl_partitions_.size())
            *partition = r->alternate_tl_partitions_[k];
        return;
    }
}

}  // namespace

// 1 when both use a common resource, 0 when not, -1 when P's partition at tP has no name. P
// settles the kind of comparison, partition or machine names, so the argument order matters. The
// callers test for 1, which makes -1 count as no collision.
int overlap_resource(Reservation* P, int64_t tP, Reservation* Q, int64_t tQ) {
    string pPart, qPart;
    Vector<string> pNames(0, 5), qNames(0, 5);
    bool pOwn = false, qOwn = false;
    resources_at(P, tP, &pPart, &pNames, &pOwn);
    resources_at(Q, tQ, &qPart, &qNames, &qOwn);
    if (pOwn) {
        // P's own partition is named here, so an empty name can only have come from an alternate.
        if (pPart.empty()) return -1;
        return !qPart.empty() && pPart == qPart ? 1 : 0;
    }
    // An empty alternate list means the reservation's own machines. Both are bound by reference,
    // so nothing is copied.
    const Vector<string>& p = pNames.size() ? pNames : P->reserved_nodes_;
    const Vector<string>& q = qNames.size() ? qNames : Q->reserved_nodes_;
    return share_name(p, q) ? 1 : 0;
}

// True lets R stay as far as X is concerned, false discards it. When R wins a collision, X is
// added to lost with a reference that the caller must release. The queues are not touched here,
// because R may still lose to a later reservation.
bool recover_reservation(Reservation* R, cmReservation* X, std::vector<cmReservation*>& lost) {
    const bool rRec = R->isRecurring(), xRec = X->isRecurring();
    if (!rRec && !xRec) {
        // Windows that only touch collide.
        if (R->start_time_ > X->endTime() || R->endTime() < X->start_time_) return true;
        // Setup intervals play no part between two one-time reservations; only start and end are
        // compared.
        if (overlap_resource(R, R->start_time_, X, X->start_time_) != 1) return true;
        return decide(R, X, active(X->state_), active(R->state_), lost);
    }
    if (rRec && !xRec) {
        Reservation* f = first_of(R);
        if (!f) return true;
        // The recurring side is walked against the fixed window of the one-time side, with only
        // the recurring side's setup added.
        const bool hit = any_occurrence(R, X->start_time_, X->endTime(), [&](int64_t t) {
            return overlap_resource(R, t, X, X->start_time_) == 1;
        });
        if (!hit) return true;
        // Whether a series runs is read from its occurrence: any state but waiting counts as
        // running. For the one-time side the two active states count.
        return decide(R, X, active(X->state_), f->state_ != RESERVATION_WAITING, lost);
    }
    if (!rRec && xRec) {
        Reservation* f = first_of(X);
        if (!f) return true;
        const bool hit = any_occurrence(X, R->start_time_, R->endTime(), [&](int64_t t) {
            // X is the walked side and therefore comes first, so its resources settle the kind of
            // comparison. The decision below keeps the usual order, X's activity before R's.
            return overlap_resource(X, t, R, R->start_time_) == 1;
        });
        if (!hit) return true;
        return decide(R, X, f->state_ != RESERVATION_WAITING, active(R->state_), lost);
    }
    // Both recurring: the winner is settled first, then the two series are walked side by side.
    Reservation* rf = first_of(R);
    Reservation* xf = first_of(X);
    // Two series can only be walked from known occurrences, so a missing one or an id of -1
    // decides against R. With a single recurring side, a missing occurrence lets R stay.
    if (!rf || !xf || rf->occurrence_id_ == -1 || xf->occurrence_id_ == -1) {
        dprintfx(D_ALWAYS,
                 "RES_SYNC: Reservation %s or %s has no current occurrence; discarding newly received "
                 "reservation %s.\n",
                 R->reservation_id_.c_str(), X->reservation_id_.c_str(), R->reservation_id_.c_str());
        return false;
    }
    bool rWins = false;
    // The same ranking as in decide: a running X wins, then a running R, then the earlier
    // creation, with a tie going to X.
    if (xf->state_ != RESERVATION_WAITING) {
        rWins = false;
    } else if (rf->state_ == RESERVATION_WAITING) {
        rWins = R->creation_time_ < X->creation_time_;
    } else {
        rWins = true;
    }
    // The horizon counts from the later of the two first starts, so a series that begins far ahead
    // is still compared. An expiration other than -1 can only shorten it.
    int64_t limit = std::max(rf->start_time_, xf->start_time_) + kHorizon;
    if (R->expiration_ != -1) limit = std::min(limit, R->expiration_);
    if (X->expiration_ != -1) limit = std::min(limit, X->expiration_);
    int64_t r = rf->start_time_, x = xf->start_time_;
    int rDur = rf->duration_, xDur = xf->duration_;
    int rn = rf->occurrence_id_, xn = xf->occurrence_id_;
    // Must be called with the matching variables of one series. The new start is computed from the
    // old n, which is why n is raised afterwards; from then on the series' own duration replaces
    // that of its first occurrence.
    const auto advance = [](Reservation* q, int64_t& t, int& n, int& dur, Reservation* f) {
        t = n == f->occurrence_id_ ? q->recurringSchedule().timeAtIndex(n + 1)
                                   : q->recurringSchedule().nextOccurrence(t + 60);
        ++n;
        dur = q->duration_;
    };
    // Stays false when the horizon, an expiration, the end of a schedule or the pass bound ends
    // the walk without a hit.
    bool conflict = false;
    for (int pass = 0; pass < kMaxPasses && r != RecurringSchedule::kNone && x != RecurringSchedule::kNone &&
                       r < limit && x < limit;
         ++pass) {
        // A cancelled occurrence is stepped over before any comparison, at the cost of a pass.
        if (has(X->cancelled_occurrences_, xn)) {
            advance(X, x, xn, xDur, xf);
        } else if (has(R->cancelled_occurrences_, rn)) {
            advance(R, r, rn, rDur, rf);
        } else if (x - X->setup_interval_ < r + rDur && r - R->setup_interval_ < x + xDur) {
            // The windows meet, each stretched forward by its own setup. The comparison is strict,
            // so touching is no collision here: R from 1000 for 600 and X at 1600 without setup
            // pass (1600 < 1600 is false), while a setup of 60 on X makes them meet (1540 < 1600).
            if (overlap_resource(R, r, X, x) == 1) {
                conflict = true;
                break;
            }
            // The one that ends first moves on.
            if (r + rDur <= x + xDur)
                advance(R, r, rn, rDur, rf);
            else
                advance(X, x, xn, xDur, xf);
        } else if (r + rDur <= x) {
            advance(R, r, rn, rDur, rf);
        } else {
            // What is left is an X that ends before R's setup begins, so X has to catch up.
            advance(X, x, xn, xDur, xf);
        }
    }
    if (!conflict) return true;
    dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n",
             R->reservation_id_.c_str(), X->reservation_id_.c_str());
    if (rWins) return win(R, X, lost);
    dprintfx(D_ALWAYS, "RES_SYNC: Discarding newly received reservation %s.\n", R->reservation_id_.c_str());
    return false;
}

namespace {

// Compared by id, since a received reservation and the central manager's one are different
// objects.
bool same_id(const std::vector<Reservation*>& list, const string& id) {
    for (Reservation* r : list)
        if (r->reservation_id_ == id) return true;
    return false;
}

// A copy of received R made live: its occurrence object, its counts, its queues. Null when it cannot be
// adopted (nothing of it then stays). *modesReset tells that its modes changed on the way.
cmReservation* adopt(Reservation* R, bool* modesReset) {
    cmReservations& res = *cmReservations::the();
    // The live reservation is a copy; R stays with the received list and is released there. The
    // reference taken next belongs to this function and passes to the caller on success.
    auto* n = new cmReservation(*R);
    n->get_ref(kSyncWho);
    // Its partition's parts, as the schedd keeps them: the Torusline books take them again.
    n->restoreTlPartitionFromParts();
    // The same index rule as in resources_at: machine lists cover the first indexes, partitions
    // the ones after them.
    for (int i = 0; i < R->alternate_start_times_.size(); ++i) {
        if (i < R->alternate_machine_counts_.size())
            n->addAlternate(R->alternate_start_times_[i], R->alternateMachines(i));
        else if (i < R->alternate_tl_partitions_.size())
            n->addAlternate(R->alternate_start_times_[i], R->alternate_tl_partitions_[i]);
    }
    if (Reservation* f = first_of(R)) {
        auto* o = new cmReservation();
        o->setData(*f);
        o->is_occurrence_ = true;
        o->occurrence_id_ = f->occurrence_id_;
        // When its parts do not restore the occurrence's partition, the record that n holds under
        // that name is used, so n's own partition and alternates have to be in place by now.
        if (!o->restoreTlPartitionFromParts() && !o->tl_partition_.empty())
            if (TlPartition* record = n->tlRecordNamed(o->tl_partition_))
                o->setReservationTlPartition(record);
        // The occurrence gets the series' machines unless its start equals an alternate start that
        // has a machine list; then it gets that list.
        Vector<string> names = R->reserved_nodes_;
        for (int k = 0; k < R->alternate_start_times_.size(); ++k)
            if (R->alternate_start_times_[k] == f->start_time_ && k < R->alternate_machine_counts_.size())
                names = R->alternateMachines(k);
        // Emptied first so that the list holds just the names chosen above, not those plus the
        // ones copied with the data.
        o->reserved_nodes_.clear();
        o->addMachines(names);
        n->setFirstOccurrence(o);
    }
    n->initializeCM(nullptr, nullptr);
    // The copied names are dropped and added again through addMachines, so that they are not
    // listed twice.
    n->reserved_nodes_.clear();
    n->addMachines(R->reserved_nodes_);
    const EnqueueResult e = res.enqueue_reservation(n, true);
    if (e == EnqueueResult::Refused) {
        // Gives up this function's reference. *modesReset is left as the caller set it.
        n->rel_ref(kSyncWho);
        return nullptr;
    }
    // The received state is set again only now that the queues have accepted the reservation.
    n->setReservationStatus(n->state_);
    *modesReset = e == EnqueueResult::ModesReset;
    return n;
}

// D lost against a received reservation: its occurrence and D itself leave the queues and are cancelled.
void discard(cmReservation* d, const string& schedd) {
    cmReservations& res = *cmReservations::the();
    // The occurrence goes first, then the reservation itself. Both are taken out of every queue
    // that could still start, set up or end them before their state becomes cancelled.
    for (cmReservation* x : {d->occurrence(), d}) {
        if (!x) continue;
        res.reservationsetupqueue.dequeue(x);
        res.reservationstartqueue.dequeue(x);
        res.reservationendqueue.dequeue(x);
        res.active_reservation_path.dequeue(x);
        // It may be waiting for removal already; it is taken out because it is put back at the
        // end.
        if (x == d) res.reservationremovequeue.dequeue(x);
    }
    if (cmReservation* o = d->occurrence()) {
        o->setReservationStatus(RESERVATION_CANCEL);
        res.reservationremovequeue.put(o);
    }
    d->reservation_lock().p();
    d->history_pending_occurrences_.clear();
    d->reservation_lock().v();
    d->setReservationStatus(RESERVATION_CANCEL);
    // The raised count makes the copies differ, so a later exchange in which the schedd still
    // lists the reservation sends it this cancelled one.
    d->incrementReservationUpdateCount();
    res.reservationremovequeue.put(d);
    // Its own schedd hears of it: with the send-back list when that is this schedd, else by an order.
    if (d->schedd_host_ != schedd) sendReservationRemoveOrder(d);
}

}  // namespace

// The list is both input and output. It comes in with a kSyncTag reference on each entry and
// leaves holding the reservations to send back, each with a reference that the caller must
// release.
void process_reservations(std::vector<Reservation*>& received, const string& schedd) {
    cmReservations* res = cmReservations::the();
    std::vector<Reservation*> sendBack;
    std::vector<cmReservation*> discarded;
    if (!res) {
        // With no reservations to merge into, the input is released and nothing is sent back.
        for (Reservation* r : received) r->rel_ref(kSyncTag);
        received.clear();
        return;
    }
    // Read once, so that all reservations of the merge are judged against the same moment.
    const int64_t t = now();
    cmQueues* queues = cmQueues::the();
    // Adopting a reservation makes its owner's and group's records: they read their limits from the
    // configuration, which only a holder of its lock may read (else they keep the built-in defaults).
    std::optional<ConfigReadLock> config(std::in_place);
    // Taken after the configuration lock and given up before it; the two are released in reverse
    // order below.
    if (queues) queues->lockQueues(kSyncWho);
    for (Reservation* R : received) {
        const string& id = R->reservation_id_;
        // A schedd speaks only for its own reservations.
        if (R->schedd_host_ != schedd) {
            dprintfx(D_ALWAYS,
                     "RES_SYNC: Reservation %s of the schedd on %s is refused from the schedd on %s.\n",
                     id.c_str(), R->schedd_host_.c_str(), schedd.c_str());
            continue;
        }
        if (cmReservation* C = res->find(id)) {
            // Any difference in the counts sends the central manager's copy, even when the
            // schedd's is the higher one. Equal counts need no exchange.
            if (R->update_count_ != C->update_count_) {
                if (R->update_count_ > C->update_count_)
                    dprintfx(D_ALWAYS,
                             "RES_SYNC: The schedd's copy of reservation %s is newer (%d) than the central "
                             "manager's (%d); the central manager's is sent.\n",
                             id.c_str(), R->update_count_, C->update_count_);
                sendBack.push_back(C);  // the lookup's reference goes with it
            } else {
                C->rel_ref(nullptr);
            }
            continue;
        }
        // A reservation that is finished or already over is not adopted; it takes the same path
        // below as one that lost a conflict.
        bool live = !finished(R->state_);
        bool conflict = false;
        if (live && !R->isRecurring()) {
            dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s has start time %d, end time %d.\n",
                     id.c_str(), static_cast<int>(R->start_time_), static_cast<int>(R->endTime()));
            // The end must lie strictly ahead: one that ends exactly at t is over.
            live = R->endTime() > t;
        } else if (live && R->expiration_ != -1) {
            live = R->expiration_ > t;
        }
        if (live && R->isRecurring() && !first_of(R)) {
            // Input that cannot be adopted is refused; the daemon goes on.
            dprintfx(D_ALWAYS,
                     "RES_SYNC: Recurring reservation %s came without its occurrence; it is not adopted.\n",
                     id.c_str());
            continue;
        }
        // Collects the losers to this R only. They join discarded once R is adopted, since R may
        // beat one reservation and then lose to the next.
        std::vector<cmReservation*> lost;
        if (live) {
            for (cmReservation* X : res->copyGlobal(kSyncTag)) {
                // Left out are reservations whose id is in the received list, which also covers
                // those adopted earlier in this loop, and those already beaten by an earlier R.
                const bool skip = same_id(received, X->reservation_id_) ||
                                  std::any_of(discarded.begin(), discarded.end(), [&](cmReservation* d) {
                                      return d->reservation_id_ == X->reservation_id_;
                                  });
                if (live && !skip && !recover_reservation(R, X, lost)) {
                    live = false;
                    conflict = true;
                }
                // The copied list carries a reference on each entry, so the loop runs to its end
                // even after R has lost.
                X->rel_ref(kSyncTag);
            }
        }
        if (live) {
            bool reset = false;
            cmReservation* n = adopt(R, &reset);
            if (n) {
                // The live copy no longer matches what the schedd sent, so its count is raised and
                // it goes back with a reference of its own.
                if (reset) {
                    n->incrementReservationUpdateCount();
                    n->get_ref(kSyncWho);
                    sendBack.push_back(n);
                }
                string text;
                dprintfx(D_RESERVATION, "RES_SYNC: Adding reservation:\n%s\n", n->to_string(text).c_str());
                n->rel_ref(kSyncWho);
                discarded.insert(discarded.end(), lost.begin(), lost.end());
                // Their references now belong to discarded; without this the release at the end of
                // the loop would give them up a second time.
                lost.clear();
            }
        } else {
            // Holds R while it is ordered away and taken from the queues. Its count and its actual
            // end are set before the order is sent.
            R->get_ref(kSyncWho);
            R->incrementReservationUpdateCount();
            R->setActualReservationEndTime(t);
            sendReservationRemoveOrder(R);
            res->removeReservationFromQueue(R);
            if (conflict)
                dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s lost a conflict and is removed at its schedd.\n",
                         id.c_str());
            R->rel_ref(kSyncWho);
        }
        // Reached with entries only when R lost or was refused: the reservations it had beaten
        // stay as they were.
        for (cmReservation* x : lost) x->rel_ref(kLostTag);
    }
    for (cmReservation* X : res->copyGlobal(kSyncTag)) {
        // The schedd's own reservations that it did not name are sent to it. The copied list's
        // reference moves along with the pointer.
        if (X->schedd_host_ == schedd && !same_id(received, X->reservation_id_) &&
            std::find(sendBack.begin(), sendBack.end(), X) == sendBack.end()) {
            dprintfx(
                D_ALWAYS,
                "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from schedd.\n",
                schedd.c_str(), X->reservation_id_.c_str());
            sendBack.push_back(X);
        } else {
            X->rel_ref(kSyncTag);
        }
    }
    // Comes after the send-back list is filled. That list holds the same objects, so a discarded
    // reservation of this schedd goes out in its cancelled state.
    for (cmReservation* d : discarded) {
        discard(d, schedd);
        d->rel_ref(kLostTag);
    }
    if (queues) queues->unlockQueues(kSyncWho);
    config.reset();
    // Mail goes out only after the queues and the configuration have been released.
    send_reservation_mail();
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
    // Entries to be sent back hold references of their own, so releasing the input does not take
    // them away.
    for (Reservation* r : received) r->rel_ref(kSyncTag);
    received = std::move(sendBack);
}

// Reads reservations up to an integer marker, merges them, then answers on the same stream with
// the send-back list and a marker. Returns 1 on success and 0 on failure; a failure after the
// merge does not undo it.
int syncReservations(OxStream& s, const string& schedd) {
    const char* name = schedd.c_str();
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservations from schedd on %s.\n", name);
    std::vector<Reservation*> received;
    // A partial list is dropped whole. Merged, it would make every reservation not yet read look
    // unknown to the schedd.
    const auto fail = [&](const char* line) {
        dprintfx(D_ALWAYS, line, name);
        for (Reservation* r : received) r->rel_ref(kSyncTag);
        return 0;
    };
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e)
            return fail("RES_SYNC: Error receiving reservations from schedd on %s.\n");
        // Any integer ends the list; its value is not looked at.
        if (e->type() == OX_INTEGER) {
            Element::discard(e);
            dprintfx(D_RESERVATION, "RES_SYNC: Received end of reservations from schedd.\n");
            break;
        }
        // Type and subtype are checked before the cast below, and the size before the entry is
        // added.
        if (e->type() != OX_CONTEXT || e->sub_type() != kTypeReservation || received.size() >= kMaxReceived) {
            dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n",
                     static_cast<int>(e->sub_type()), e->type_name());
            Element::discard(e);
            return fail("RES_SYNC: Error receiving reservations from schedd on %s.\n");
        }
        auto* r = static_cast<Reservation*>(e);
        r->get_ref(kSyncTag);
        dprintfx(D_RESERVATION, "RES_SYNC: Received reservation %s from schedd.\n",
                 r->reservation_id_.c_str());
        received.push_back(r);
    }
    // Taken now because the merge replaces the list's contents.
    const int count = static_cast<int>(received.size());
    process_reservations(received, schedd);
    std::vector<Reservation*>& back = received;
    int ok = s.skiprecord();
    if (!ok) dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n", name);
    s.encode();
    int sent = 0;
    // The loop goes on after a failed send, only to release the remaining references.
    for (Reservation* r : back) {
        if (ok) {
            // The lock is held while the reservation is routed, so that its fields go out in one
            // state.
            r->reservation_lock().pr();
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s to schedd.\n",
                     r->reservation_id_.c_str());
            ++sent;
            Element* e = r;
            Element* const& ref = e;
            ok = s.route(ref);
            r->reservation_lock().v();
            if (!ok) dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to schedd on %s.\n", name);
        }
        r->rel_ref(nullptr);
    }
    back.clear();
    // No marker follows an incomplete list, so the schedd cannot take it for a whole one.
    if (!ok) return 0;
    Element* marker = Element::allocate_int(-1);
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    Element* const& ref = marker;
    ok = s.route(ref);
    // The marker is discarded whether or not it could be sent.
    Element::discard(marker);
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", name);
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", count, name,
             sent);
    return 1;
}
