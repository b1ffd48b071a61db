// The reservations' indexes, states, time queues and occurrences.
#include "cm/reservations/cmReservations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cm/machines/cmMachines.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/reservations/ReservationHost.h"
#include "cm/reservations/ReservationMail.h"
#include "cm/reservations/ReservationOrders.h"
#include "cm/reservations/StepBinding.h"
#include "cm/torusline/cmTlMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kPathFlags = D_RESERVATION | D_QUEUES;
constexpr uint64_t kStateFlags = D_RESERVATION | D_PRIO;
constexpr uint64_t kTraceFlag = D_USAGE;  // the function traces
constexpr char kEnqueueWho[] = "bool enqueue_reservation(cmReservation*, bool)";
constexpr char kHoldTag[] = "cmReservations machine hold";
constexpr char kWalkTag[] = "cmReservations walk";

// Whole seconds: the microseconds of the time of day are dropped, so every comparison with a setup
// or end time in this file has a granularity of one second.
int64_t now() {
    return static_cast<int64_t>(Clock::get().time_of_day().tv_sec);
}

const char* ok_text(int ok) {
    return ok ? "OK" : "FAILED";
}

// Asserts that the caller holds the Update Queues lock for write. When no cmQueues object exists
// there is nothing to check, and the call passes silently.
void require_update_queues() {
    if (cmQueues* q = cmQueues::the()) q->updateQueuesLock().assert_held(HeldFor::kWrite);
}

// The two end states. A reservation can reach one of them while it still sits in a time queue, so
// the setup, start and end steps test this after dequeuing and then skip their state change.
bool finished(int state) {
    return state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE;
}

// The Update Queues hold of a queue's process, with its traces.
class QueuesHold {
  public:
    // The pointer is kept, not the text, so who must outlive the hold. The callers here pass
    // static arrays.
    explicit QueuesHold(const char* who) : who_(who) {
        if (cmQueues* q = cmQueues::the()) q->lockQueues(who_);
    }
    ~QueuesHold() { release(); }
    // Can be called early and again by the destructor: held_ is cleared first, so the second call
    // does nothing. The queue steps use this to drop the lock before they send mail or ask for a
    // cycle.
    void release() {
        if (!held_) return;
        held_ = false;
        if (cmQueues* q = cmQueues::the()) q->unlockQueues(who_);
    }
    QueuesHold(const QueuesHold&) = delete;
    QueuesHold& operator=(const QueuesHold&) = delete;

  private:
    const char* who_;
    bool held_ = true;
};

// r's hold on machine m, by the machine rule: taken by one holder is taken; freed only when no holder is
// left.
void hold_machine(cmMachine* m, const string& id, int mode, const char* who) {
    // Takes the machine's lock itself, so the caller must not already hold it. The id is the unit
    // of holding: if A and B both hold m, freeing A leaves the list at [B] and the status at 1,
    // and freeing B then sets it to 0.
    dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
    m->lock().p();
    dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
    auto at = std::find(m->reservedBy.begin(), m->reservedBy.end(), id);
    // An id is listed at most once. SETUP followed by ACTIVE asks twice for the same reservation,
    // and a duplicate entry would survive the single erase made when it ends.
    if (mode == 1 && at == m->reservedBy.end()) m->reservedBy.push_back(id);
    if (mode == 0 && at != m->reservedBy.end()) m->reservedBy.erase(at);
    // Derived from the list and not from mode, so a release by one reservation cannot mark a
    // machine free while another id is still listed.
    m->reservedStatus = m->reservedBy.empty() ? 0 : 1;
    m->reservedUse.setReal(m->reservedStatus);
    m->lock().v();
    dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", who, m->name().c_str());
}

// Empties the list under the reservation's write lock. An empty list means that the reservation as
// a whole is concerned, a filled one that only the listed occurrences are.
void clear_history(Reservation* r) {
    r->reservation_lock().p();
    r->history_pending_occurrences_.clear();
    r->reservation_lock().v();
}

// The reservation's modes cleared, logged with text (the state's text filled in).
void reset_modes(cmReservation* o, const char* text, bool shared, bool removeOnIdle) {
    // text is used as a format and must take exactly three strings: the function name, the
    // reservation id and the state's text. The line is logged before the modes change.
    dprintfx(D_RESERVATION, text, kEnqueueWho, o->reservation_id_.c_str(), reservation_state(o->state_));
    if (shared) o->setModeShared(false);
    if (removeOnIdle) o->setModeRemoveOnIdle(false);
}

// The reservation's partition into (mode 1) or out of (mode 0) the model's real reservation books, once
// each way: SETUP and ACTIVE both ask to hold it, and a reservation that never held it gives nothing back.
void hold_tl_partition(cmReservation* r, int mode) {
    TlPartition* rp = r->getReservationTlPartition();
    cmTlMachine* m = cmTlMachine::the();
    // Returns when the books are already as asked: held is true with mode 1, or false with mode 0.
    // This makes a repeated take or give-back harmless, so the partition's resources are not
    // counted twice.
    if (!rp || !m || r->tl_books_held == (mode == 1)) return;
    m->lock().p_traced("void Hard::change_reserved_machine_status(cmReservation*, int)");
    const int rc = mode == 1 ? m->decreaseRealResourcesByReservedPartition(rp)
                             : m->increaseRealResourcesByReservedPartition(rp);
    m->lock().v_traced("void Hard::change_reserved_machine_status(cmReservation*, int)");
    // A record the model cannot resolve moved nothing: there is nothing to give back later.
    if (rc == 0) r->tl_books_held = mode == 1;
    dprintfx(D_RESERVATION, "RES: change_reserved_machine_status: partition %s of reservation %s %s (rc=%d).\n",
             rp->id_.c_str(), r->reservation_id_.c_str(), mode == 1 ? "held" : "given back", rc);
}

}  // namespace

// ---- states ----

void cmReservation::setReservationStatus(int state, bool partial) {
    static const char kWho[] = "void cmReservation::setReservationStatus(Reservation_State_t)";
    // State changes move machines and counts that other threads read, so each caller must hold
    // Update Queues for write.
    require_update_queues();
    dprintfx(kStateFlags, "%s: %s (OLD) => %s (NEW)\n", kWho, reservation_state(state_),
             reservation_state(state));
    // Relies on WAITING being the lowest and COMPLETE the highest state value. An unknown number
    // is logged and dropped before the base class or any machine is touched.
    if (state < RESERVATION_WAITING || state > RESERVATION_COMPLETE) {
        dprintfx(D_ALWAYS, "%s: unknown state (%d).\n", kWho, state);
        return;
    }
    Reservation::setReservationStatus(state);
    switch (state) {
        case RESERVATION_SETUP:
            // The machines are taken before setupReservation looks at them, so a machine is
            // already marked with this reservation's id when it is prepared.
            cmReservations::change_reserved_machine_status(this, 1);
            setupReservation();
            break;
        case RESERVATION_ACTIVE:
            // After SETUP this finds the hold in place and changes nothing. It matters when the
            // state returns from ACTIVE_SHARED, where the hold was given up.
            cmReservations::change_reserved_machine_status(this, 1);
            break;
        case RESERVATION_ACTIVE_SHARED:
            // In this state the reservation still runs, but its hold on the machines and on the
            // partition is given back.
            cmReservations::change_reserved_machine_status(this, 0);
            break;
        case RESERVATION_CANCEL:
            // With partial set, the reservation keeps its place in the counts, because the call
            // does not end it as a whole. COMPLETE follows the same rule.
            if (!partial) leaveCounts();
            cmReservations::cancel_reservation(this);
            break;
        case RESERVATION_COMPLETE:
            if (!partial) leaveCounts();
            cmReservations::change_reserved_machine_status(this, 0);
            break;
        default:
            break;
    }
}

void cmReservation::setupReservation() {
    static const char kWho[] = "void cmReservation::setupReservation()";
    Vector<string> names;
    reservation_lock().pr();
    // The names are copied under the read lock and the lock is dropped, so the reservation's lock
    // is not held while machine locks are taken one after another below.
    names = reserved_nodes_;
    reservation_lock().v();
    std::vector<int> availability;
    bool problem = false;
    ReservationHost* host = ReservationHost::the();
    for (int i = 0; i < names.size(); ++i) {
        Machine* found = Machine::find_machine(names[i].c_str());
        auto* m = dynamic_cast<cmMachine*>(found);
        // Either the name is unknown or the object found is not a cmMachine. In the second case
        // find_machine still handed over a reference, which is given back here.
        if (!m) {
            if (found) found->rel_ref(kHoldTag);
            // One code is pushed for each name, in order, on this path too. availability[i]
            // therefore belongs to names[i], and skipping a bad name would shift the later codes.
            availability.push_back(RES_NOT_IN_CM_LIST);
            problem = true;
            continue;
        }
        dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", kWho, m->name().c_str());
        m->lock().p();
        dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", kWho, m->name().c_str());
        // Runs under the machine's lock. Without a host no preparation is done, and a machine that
        // was found counts as available.
        const int code = host ? host->prepareForReservationUse(m, this) : RES_AVAILABLE;
        m->lock().v();
        dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", kWho, m->name().c_str());
        m->rel_ref(kHoldTag);
        availability.push_back(code);
        if (code != RES_AVAILABLE) problem = true;
    }
    // An empty string means no trouble, here and for the partition check that follows. Any text
    // counts as a problem and goes into the mail.
    const string invading = host ? host->preemptInvadingSteps(this) : string();
    const string tl = checkTlResources();
    if (!invading.empty() || !tl.empty()) problem = true;
    dprintfx(D_RESERVATION, "RES: %s: invading_steps = %s\n", kWho, invading.c_str());
    dprintfx(D_RESERVATION, "RES: %s: TL Availability = %s\n", kWho, tl.c_str());
    // Problems are only reported: the reservation stays in SETUP with the machines it could get,
    // and setup is not undone.
    if (!problem) return;
    reservation_lock().pr();
    dprintfx(D_RESERVATION, "RES: %s: One or more machines are not available for reservation %s.\n", kWho,
             reservation_id_.c_str());
    dprintfx(D_RESERVATION,
             "RES: Sending email notification to Oxbarrow administrators and reservation owner.\n");
    setupErrorMail(availability, invading, tl);
    reservation_lock().v();
}

// Clones this reservation into an occurrence and installs it as the current one. With n = 3, id
// "r12" becomes "r12.3"; with n = -1 the copy keeps the id and occurrence number it got with the
// data. The result is 0 in every case, so callers ask occurrence() for the new object.
int cmReservation::createFirstOccurrence(int n) {
    static const char kWho[] = "int cmReservation::createFirstOccurrence(int)";
    auto* o = new cmReservation();
    o->setData(*this);
    // An occurrence also answers to isRecurring(), so this flag is what tells it from its parent.
    // Several tests in this file combine the two to single out the parent.
    o->is_occurrence_ = true;
    // The occurrence gets its machines from whoever made it: the names copied with the data would count
    // names without a machine twice.
    o->reserved_nodes_.clear();
    if (n != -1) {
        o->occurrence_id_ = n;
        o->reservation_id_ += ".";
        o->reservation_id_ += string(std::to_string(n).c_str());
    }
    dprintfx(D_LOCKS, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", kWho,
             reservation_id_.c_str(), reservation_lock().reader_count());
    // Only the swap needs the write lock. The new object is built before it, while no other thread
    // can reach it.
    reservation_lock().p();
    setFirstOccurrence(o);
    reservation_lock().v();
    dprintfx(D_LOCKS, "RES: %s: Releasing lock on Reservation %s , value = %d\n", kWho,
             reservation_id_.c_str(), reservation_lock().reader_count());
    return 0;
}

void cmReservations::change_reserved_machine_status(cmReservation* r, int mode) {
    static const char kWho[] = "void Hard::change_reserved_machine_status(cmReservation*, int)";
    // A recurring parent holds no machines of its own: its current occurrence does, under the
    // occurrence's id. Calls for the parent are therefore ignored, as is any mode other than 0 or
    // 1.
    if (!r || (mode != 0 && mode != 1) || (r->isRecurring() && !r->is_occurrence_)) return;
    dprintfx(kTraceFlag, "change_reserved_machine_status: Entered\n");
    // The plan's allocation of r and its time points are the backfill plan's part: it comes with the
    // reservations' allocations. Here: r's machines, or its partition, in the real books.
    for (cmMachine* m : r->copyMachines(kHoldTag)) {
        hold_machine(m, r->reservation_id_, mode, kWho);
        // copyMachines hands over a reference on each machine, which is given back under the same
        // tag once the machine's status is changed.
        m->rel_ref(kHoldTag);
    }
    hold_tl_partition(r, mode);
    dprintfx(kTraceFlag, "change_reserved_machine_status: Exiting(%d)\n", 10085);
}

void cmReservations::cancel_reservation(cmReservation* r) {
    static const char kWho[] = "void Hard::cancel_reservation(cmReservation*)";
    dprintfx(kTraceFlag, "cancel_reservation: Entered\n");
    Vector<int> history;
    r->reservation_lock().pr();
    // A private copy, so that the test further down does not need the reservation's lock.
    history = r->history_pending_occurrences_;
    r->reservation_lock().v();
    if (ReservationHost* host = ReservationHost::the()) host->dropAllocation(r);
    cmReservation* o = r;
    // For a recurring parent the machines are held by the current occurrence, so the release below
    // works on that one. A single reservation, or an occurrence passed directly, is used as it is.
    if (r->isRecurring() && !r->is_occurrence_) {
        o = r->occurrence();
        if (!o) {
            dprintfx(D_ALWAYS, "Reservation %s no first occurrence.\n", r->reservation_id_.c_str());
            dprintfx(kTraceFlag, "cancel_reservation: Exiting(%d)\n", 10228);
            return;
        }
    }
    // Only other occurrences are being cancelled: the current one keeps its machines.
    if (history.size() > 0 && !history.find(o->occurrence_id_)) {
        // An empty list cancels the whole reservation and does not stop here. With current
        // occurrence 3 and a list of {4}, the function returns and 3 keeps its machines; with {3,
        // 4} it goes on to free them.
        dprintfx(kTraceFlag, "cancel_reservation: Exiting(%d)\n", 10228);
        return;
    }
    const int64_t t = now();
    // The window includes the setup time and excludes the end. With setup at 1000 and end at 5000,
    // machines are freed at 1000 and at 4999, but not at 999, when setup had not begun, nor at
    // 5000.
    if (o->setup_time_ <= t && t < o->endTime()) {
        dprintfx(D_ALWAYS, "Hard::cancel_reservation: Reservation %s has been canceled from active status.\n",
                 o->reservation_id_.c_str());
        // Only o's hold goes: a machine another reservation holds stays taken.
        for (cmMachine* m : o->copyMachines(kHoldTag)) {
            dprintfx(D_ALWAYS, "Hard::cancel_reservation: Change machine:%s status to free.\n",
                     m->name().c_str());
            hold_machine(m, o->reservation_id_, 0, kWho);
            m->rel_ref(kHoldTag);
        }
    }
    dprintfx(kTraceFlag, "cancel_reservation: Exiting(%d)\n", 10228);
}

// ---- the indexes ----

cmReservations::cmReservations()
    : global_reservation_path(reservation_id_compare, "global_reservation_path.lock",
                              kRankGlobalReservationPath),
      active_reservation_path(reservation_start_time_compare, "active_reservation_path.lock",
                              kRankReservations),
      reservationsetupqueue(this),
      reservationstartqueue(this),
      reservationendqueue(this),
      reservationremovequeue(this) {
    // Done in the body, after the indexes and queues are built, and undone as the destructor's
    // first step. The binding is thus installed only while those members exist.
    install_step_binding(true);
}

cmReservations::~cmReservations() {
    install_step_binding(false);
    // The queues stop first, then the indexes give their references back.
    reservationsetupqueue.stop();
    reservationstartqueue.stop();
    reservationendqueue.stop();
    reservationremovequeue.stop();
    // Dequeues until first() returns null. This needs the stops above: a queue still running could
    // process an entry or move it to the next queue while the loops empty them.
    for (ReservationTimeQueue* q : std::initializer_list<ReservationTimeQueue*>{
             &reservationsetupqueue, &reservationstartqueue, &reservationendqueue, &reservationremovequeue})
        while (cmReservation* r = q->first()) q->dequeue(r);
    for (auto* index : {&active_reservation_path, &global_reservation_path}) {
        // do_dequeue is the form that expects the index lock to be held already, so the lock is
        // taken around the whole loop.
        index->lock().p();
        while (cmReservation* r = index->first()) index->do_dequeue(r);
        index->lock().v();
    }
}

void cmReservations::startTimedQueues() {
    // Each looks at its index at least once a day.
    constexpr int kMaxIntervalMs = 86400000;
    // 86400000 ms is 24 * 60 * 60 * 1000. It is an upper bound on the wait, not the normal delay,
    // which follows from the entries' own times.
    reservationsetupqueue.update_interval(kMaxIntervalMs);
    reservationstartqueue.update_interval(kMaxIntervalMs);
    reservationendqueue.update_interval(kMaxIntervalMs);
    reservationremovequeue.update_interval(kMaxIntervalMs);
}

// Looks up by a throwaway key with only the id filled in, which is enough because this index
// compares by id. Returns null for an unknown id; otherwise the caller owns a reference and must
// release it.
cmReservation* cmReservations::find(const string& id) {
    Reservation key;
    key.reservation_id_ = id;
    return global_reservation_path.find(&key);
}

std::vector<cmReservation*> cmReservations::copyGlobal(const char* tag) {
    return copy_entries(global_reservation_path, tag);
}
std::vector<cmReservation*> cmReservations::copyActive(const char* tag) {
    return copy_entries(active_reservation_path, tag);
}

// ---- entry and exit ----

EnqueueResult cmReservations::enqueue_reservation(cmReservation* r, bool resync) {
    // The lock covers the whole entry, from the duplicate test to the queueing, so two submissions
    // of one id cannot pass the test together.
    require_update_queues();
    // One live reservation per id: a second object of a known id would run beside the first, unseen by
    // every lookup.
    if (cmReservation* other = find(r->reservation_id_)) {
        // Compared before the reference is released. Finding r itself is no conflict: the same
        // object may be entered again and goes on to the queues.
        const bool same = other == r;
        other->rel_ref(kWalkTag);
        if (!same) {
            dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on global_reservation_path.\n", kEnqueueWho,
                     r->reservation_id_.c_str());
            // A refused reservation is taken out of the counts here, since no later state change
            // will do it.
            r->leaveCounts();
            return EnqueueResult::Refused;
        }
    }
    // For a reservation that does not recur, o is r itself. For a recurring one, the parent r goes
    // into the global index and the occurrence o into the time queues and the active index.
    cmReservation* o = create_first_occurrence(r, resync);
    if (!o) {
        dprintfx(D_ALWAYS, "RES:%s: Error in create Reservation %s first occurrence.\n", kEnqueueWho,
                 r->reservation_id_.c_str());
        r->leaveCounts();
        return EnqueueResult::Refused;
    }
    global_reservation_path.lock().p();
    // Only r itself can turn up here, as another object with this id was refused above. The test
    // keeps it from being entered twice, and the reference taken by the lookup is given back at
    // once.
    if (cmReservation* there = global_reservation_path.do_find(r)) {
        there->rel_ref(nullptr);
        dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on global_reservation_path.\n", kEnqueueWho,
                 r->reservation_id_.c_str());
    } else {
        global_reservation_path.do_enqueue(r, r);
        dprintfx(kPathFlags, "RES:%s: Reservation %s has been added to global_reservation_path.\n",
                 kEnqueueWho, r->reservation_id_.c_str());
    }
    global_reservation_path.lock().v();

    // Mode and state are read before any reset, so the mail at the end can name the old mode and
    // the switch works on one fixed state.
    const int oldMode = o->mode_;
    const int state = o->state_;
    const bool shared = (oldMode & RESERVATION_SHARED) != 0;
    const bool removeOnIdle = (oldMode & RESERVATION_REMOVE_ON_IDLE) != 0;
    // ok is 0 when the entry was already there. That is logged but does not change the result
    // returned to the caller.
    auto queued = [&](int ok, const char* where) {
        if (ok)
            dprintfx(kPathFlags, "RES:%s: Reservation %s has been added to %s.\n", kEnqueueWho,
                     o->reservation_id_.c_str(), where);
        else
            dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on %s.\n", kEnqueueWho,
                     o->reservation_id_.c_str(), where);
    };
    bool reset = false;
    // The state picks the queue that makes the next step: WAITING goes to setup, SETUP to start,
    // and both active states to end. Other states enter no queue, though r stays in the global
    // index.
    switch (state) {
        case RESERVATION_WAITING:
            queued(reservationsetupqueue.enqueue(o), "reservationsetupqueue");
            // Only for a reservation received again after its setup time has gone by. With setup
            // at 1000 and now at 1005, SHARED and REMOVE_ON_IDLE are cleared if set; at 999 both
            // stay.
            if (resync && now() >= o->setup_time_ && (shared || removeOnIdle)) {
                reset_modes(o,
                            "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state "
                            "whose setup "
                            "time has already passed.\n",
                            shared, removeOnIdle);
                reset = true;
            }
            break;
        case RESERVATION_SETUP:
            queued(reservationstartqueue.enqueue(o), "reservationstartqueue");
            // No time test is needed here: a reservation in SETUP has already passed its setup
            // time.
            if (resync && (shared || removeOnIdle)) {
                reset_modes(o,
                            "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n",
                            shared, removeOnIdle);
                reset = true;
            }
            break;
        case RESERVATION_ACTIVE:
        case RESERVATION_ACTIVE_SHARED:
            if (ReservationHost* host = ReservationHost::the()) host->preemptInvadingSteps(r);
            // An active reservation must be in both places: the active index, where running ones
            // are looked up, and the end queue, which finishes it.
            queued(active_reservation_path.enqueue(o, o), "active_reservation_path");
            queued(reservationendqueue.enqueue(o), "reservationendqueue");
            if (resync && removeOnIdle) {
                reset_modes(o, "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n",
                            false, true);
                reset = true;
            }
            // SHARED is cleared only in plain ACTIVE. A reservation in ACTIVE_SHARED is already
            // being shared and keeps the mode, while REMOVE_ON_IDLE is cleared in either state.
            if (resync && shared && state == RESERVATION_ACTIVE) {
                reset_modes(o, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n", true,
                            false);
                reset = true;
            }
            break;
        default:
            break;
    }
    dprintfx(D_LOCKS, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n", kEnqueueWho,
             o->reservation_id_.c_str(), o->reservation_lock().reader_count());
    o->reservation_lock().pr();
    dprintfx(D_LOCKS, "RES: %s: Got Reservation read lock, value = %d\n", kEnqueueWho,
             o->reservation_lock().reader_count());
    // The mail depends on a real change of the mode bits, not on the reset flag.
    if (o->mode_ != oldMode) o->modeResetMail(oldMode);
    o->reservation_lock().v();
    // Comes last, when the reservation is in its index and queue and can be found by id. It gets
    // the parent, not the occurrence.
    bind_orphan_steps(r);
    return reset ? EnqueueResult::ModesReset : EnqueueResult::Queued;
}

void cmReservations::removeReservationFromQueue(Reservation* r) {
    static const char kWho[] = "void removeReservationFromQueue(Reservation*)";
    require_update_queues();
    // Occurrences are not entered in the global index, so there is nothing to take out for them;
    // their parent stays.
    if (!r || r->is_occurrence_) return;
    r->reservation_lock().pr();
    const bool some = r->history_pending_occurrences_.size() > 0;
    r->reservation_lock().v();
    if (some) {
        // A parent whose list is filled was queued for some of its occurrences only. This pass
        // uses the list up and leaves the parent in the index; a later pass with an empty list
        // removes it.
        clear_history(r);
        dprintfx(D_RESERVATION, "RES: %s: Reservation %s has removed some occurrence.\n", kWho,
                 r->reservation_id_.c_str());
        return;
    }
    // Copied because the log line at the end runs after a reference on r is dropped, which may be
    // the last one.
    const string id = r->reservation_id_;
    global_reservation_path.lock().p();
    // Only this object leaves: the path holds one per id.
    cmReservation* there = static_cast<cmReservation*>(global_reservation_path.path().locate_value(r));
    int refs = r->ref_count();
    if (there == r) {
        // Deletes the element at the position locate_value has just set, so both calls must stay
        // under one hold of the lock with no other search on this path between them.
        global_reservation_path.path().delete_element();
        // The count is worked out before the release, because r may no longer exist afterwards.
        refs = r->ref_count() - 1;
        // Deleting through the raw path does not release anything, so the index's own reference is
        // given back by hand.
        r->rel_ref(nullptr);
    }
    global_reservation_path.lock().v();
    dprintfx(kPathFlags,
             "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n", kWho,
             id.c_str(), refs);
}

// ---- occurrences ----

void cmReservations::giveResources(cmReservation* parent, cmReservation* o, const Vector<string>& machines,
                                   const string& partition) {
    // An empty partition name means none is to be given, and the occurrence's partition is left as
    // it is. Likewise, an empty machine list adds nothing, so callers can pass just one of the
    // two.
    if (!partition.empty()) {
        // The occurrence takes its parent's record of that name (its own or an alternate's).
        if (TlPartition* record = parent->tlRecordNamed(partition))
            o->setReservationTlPartition(record);
        else
            o->setReservationTlPartition(partition);
    }
    o->addMachines(machines);
}

cmReservation* cmReservations::create_first_occurrence(cmReservation* r, bool resync) {
    // A reservation that does not recur acts as its own occurrence, so callers can treat both
    // kinds alike.
    if (!r->isRecurring()) return r;
    const RecurringSchedule& schedule = r->recurringSchedule();
    bool made = false;
    int64_t t = 0;
    if (resync) {
        cmReservation* received = r->occurrence();
        // A schedd's copy without its occurrence is refused, not fatal: input never ends the daemon.
        if (!received) {
            dprintfx(D_ALWAYS, "Reservation %s no first occurrence.\n", r->reservation_id_.c_str());
            return nullptr;
        }
        int n = received->occurrence_id_;
        int skipped = 0;
        // Moves past cancelled numbers. With n = 3 and 3 and 4 cancelled, it stops at n = 5 with
        // skipped = 2. The bound on skipped ends the walk after at most one step more than the
        // list has entries, whatever it contains.
        while (n >= 0 && r->cancelled_occurrences_.find(n) && skipped <= r->cancelled_occurrences_.size()) {
            ++n;
            ++skipped;
        }
        t = schedule.timeAtIndex(n);
        // An expiration of -1 means no limit, and a start exactly at the expiration is still
        // allowed. The null result makes the caller refuse the reservation.
        if (t == RecurringSchedule::kNone || (r->expiration_ != -1 && t > r->expiration_)) return nullptr;
        // A new occurrence is made only if the received one was cancelled. Otherwise the received
        // object stays, with its own state and machines.
        if (skipped > 0) {
            r->createFirstOccurrence(n);
            made = true;
        }
    } else {
        t = r->start_time_;
        r->createFirstOccurrence(0);
        made = true;
    }
    cmReservation* o = r->occurrence();
    if (!o) {
        dprintfx(D_ALWAYS, "Reservation %s no first occurrence.\n", r->reservation_id_.c_str());
        return nullptr;
    }
    // A received occurrence keeps its state, which may be SETUP or active and decides its queue.
    // The steps below would set it back to WAITING.
    if (!made) return o;
    r->setReservationStatus(RESERVATION_WAITING);
    o->setReservationStatus(RESERVATION_WAITING);
    r->incrementReservationUpdateCount();
    o->incrementReservationUpdateCount();
    o->setReservationStartTime(t, 0);
    // A first submission starts at the reservation's own start time, so it takes the reservation's
    // own machines and partition without looking at alternates.
    if (!resync) {
        giveResources(r, o, r->reserved_nodes_, r->tl_partition_);
        return o;
    }
    for (int k = 0; k < r->alternate_start_times_.size(); ++k) {
        // The alternate lists run in parallel by index, and the first entry whose start equals t
        // wins. If alternate 2 has that time but names no machines, the reservation's own machines
        // are used; the partition falls back in the same way, separately.
        if (r->alternate_start_times_[k] != t) continue;
        const Vector<string> alt = r->alternateMachines(k);
        const string part =
            k < r->alternate_tl_partitions_.size() ? r->alternate_tl_partitions_[k] : string();
        giveResources(r, o, alt.size() > 0 ? alt : r->reserved_nodes_, part.empty() ? r->tl_partition_ : part);
        return o;
    }
    giveResources(r, o, r->reserved_nodes_, r->tl_partition_);
    return o;
}

void cmReservations::processRecurringReservation(const string& id, bool same) {
    require_update_queues();
    int n = -1;
    // Splits off the number: "r12.3" gives "r12" and n = 3. n stays -1 for an id without one, and
    // such a call does nothing.
    const string parentId = cut_occurrence_id(id, &n);
    cmReservation* r = find(parentId);
    if (!r) return;
    if (!r->isRecurring() || n == -1) {
        r->rel_ref(kWalkTag);
        return;
    }
    const RecurringSchedule& schedule = r->recurringSchedule();
    // With same set, occurrence n is made again; otherwise the next one is. From n = 3 with 4
    // cancelled, the walk gives k = 5.
    int k = same ? n : n + 1;
    // Each cancelled number is passed once: the walk ends within the list's length.
    for (int passes = 0; r->cancelled_occurrences_.find(k) && passes <= r->cancelled_occurrences_.size();
         ++passes)
        ++k;
    const int64_t t = schedule.timeAtIndex(k);
    // A schedule that has no occurrence left, or whose next one starts past the expiration, is done: the
    // parent completes instead of staying live with no occurrence to run.
    if (t == RecurringSchedule::kNone || (r->expiration_ != -1 && t > r->expiration_)) {
        // Not a partial change, so the parent also leaves the counts.
        r->setReservationStatus(RESERVATION_COMPLETE);
        r->incrementReservationUpdateCount();
        // Must come before the put. With entries still listed, put would skip the end time and the
        // unbinding, and the remove step would clear the list instead of taking the parent out of
        // the index.
        clear_history(r);
        reservationremovequeue.put(r);
        r->rel_ref(kWalkTag);
        return;
    }
    // Replaces the parent's current occurrence. The end step that leads here keeps its own
    // reference on the finished one, so it can go on using it.
    r->createFirstOccurrence(k);
    cmReservation* o = r->occurrence();
    r->setReservationStatus(RESERVATION_WAITING);
    o->setReservationStatus(RESERVATION_WAITING);
    r->incrementReservationUpdateCount();
    o->incrementReservationUpdateCount();
    o->setReservationStartTime(t, 0);
    dprintfx(D_RESERVATION, "RES: processRecurringReservation: Create a new occurrence %s .\n",
             o->reservation_id_.c_str());
    Vector<string> machines;
    string partition;
    ReservationHost* host = ReservationHost::the();
    // The planned allocation for this start time comes first. Without one, the parent's partition
    // is used, and its machine list only if it has no partition. In each branch the occurrence
    // gets one kind of resource, not both.
    if (host && host->allocationAt(o, t, &machines, &partition)) {
        if (!partition.empty())
            giveResources(r, o, Vector<string>(), partition);
        else
            giveResources(r, o, machines, string());
    } else if (!r->tl_partition_.empty()) {
        giveResources(r, o, Vector<string>(), r->tl_partition_);
    } else {
        giveResources(r, o, r->reserved_nodes_, string());
    }
    // Only the occurrence is queued; the parent is already in the global index and stays there.
    if (reservationsetupqueue.enqueue(o))
        dprintfx(
            D_RESERVATION,
            "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueue "
            "Successful.\n",
            o->reservation_id_.c_str());
    else
        dprintfx(
            D_RESERVATION,
            "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueu "
            "Failed!\n",
            o->reservation_id_.c_str());
    r->rel_ref(kWalkTag);
}

void cmReservations::setIncludeFirstOccurrence(const string& id, bool include) {
    // An unknown id is ignored without a log line.
    cmReservation* r = find(id);
    if (!r) return;
    r->include_first_occurrence = include;
    r->rel_ref(kWalkTag);
}

// ---- the time queues ----

ReservationSetupQueue::ReservationSetupQueue(cmReservations* owner)
    : ReservationTimeQueue(owner, reservation_start_time_compare) {}
// Setup and start entries are ordered by start time, end and remove entries by end time.
ReservationStartQueue::ReservationStartQueue(cmReservations* owner)
    : ReservationTimeQueue(owner, reservation_start_time_compare) {}
ReservationEndQueue::ReservationEndQueue(cmReservations* owner)
    : ReservationTimeQueue(owner, reservation_end_time_compare) {}
ReservationRemoveQueue::ReservationRemoveQueue(cmReservations* owner)
    : ReservationTimeQueue(owner, reservation_end_time_compare) {}

int ReservationSetupQueue::process(cmReservation* r) {
    static const char kWho[] = "ReservationSetupQueue::process";
    const char* id = r->reservation_id_.c_str();
    dprintfx(D_RESERVATION,
             "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.\n", id);
    // A provisioning reservation takes machines off the server list: serverpath comes before Update Queues.
    cmMachines* machines = r->provision_flag_ ? cmMachines::the() : nullptr;
    // Taken only for a provisioning reservation, and before the hold below. Asking for it while
    // holding Update Queues would reverse the lock order and could deadlock with a thread that has
    // serverpath and waits for Update Queues.
    if (machines) machines->serverpath.lock().p();
    QueuesHold hold(kWho);
    // Taken before the dequeue, which gives up the queue's reference; without it r could be gone
    // before the state change.
    r->get_ref(kWho);
    dequeue(r);
    dprintfx(kPathFlags,
             "RES: ReservationSetupQueue::process: Reservation %s has been removed from the queue.\n", id);
    // Tested under Update Queues, since the reservation may have been cancelled between its time
    // coming due and the lock being granted.
    if (finished(r->state_)) {
        dprintfx(
            kPathFlags,
            "RES: ReservationSetupQueue::process: Reservation %s is in %s state. The SETUP process will not "
            "continue.\n",
            id, reservation_state(r->state_));
    } else {
        r->setReservationStatus(RESERVATION_SETUP);
        dprintfx(
            D_RESERVATION,
            "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to SETUP.\n",
            id);
        // Needs serverpath, and machines is non-null exactly when that lock is held.
        if (machines) r->updateProvisionNode();
        const int ok = owner_->reservationstartqueue.enqueue(r);
        dprintfx(kPathFlags,
                 "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to "
                 "reservationstartqueue(%s).\n",
                 id, ok_text(ok));
    }
    r->rel_ref(kWho);
    // Released in the reverse of the order taken: Update Queues first, then serverpath. The mail
    // goes out after both, so no other thread waits on it.
    hold.release();
    if (machines) machines->serverpath.lock().v();
    send_reservation_mail();
    return 0;
}

int ReservationStartQueue::process(cmReservation* r) {
    static const char kWho[] = "ReservationStartQueue::process";
    const char* id = r->reservation_id_.c_str();
    dprintfx(D_RESERVATION,
             "RES: ReservationStartQueue::process: Reservation %s has reached its start time\n", id);
    QueuesHold hold(kWho);
    r->get_ref(kWho);
    int ok = dequeue(r);
    dprintfx(kPathFlags,
             "RES: ReservationStartQueue::process: Reservation %s has been removed from the queue(%s)\n", id,
             ok_text(ok));
    if (finished(r->state_)) {
        dprintfx(kPathFlags,
                 "RES: ReservationStartQueue::process: Reservation %s is in %s state. The reservation will "
                 "not become "
                 "active.\n",
                 id, reservation_state(r->state_));
    } else {
        r->setReservationStatus(RESERVATION_ACTIVE);
        r->incrementReservationUpdateCount();
        const int64_t t = now();
        // The actual start is set before the data is sent out and before r enters the end queue.
        r->setActualReservationStartTime(t);
        sendReservationData(r);
        dprintfx(
            D_RESERVATION,
            "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE\n",
            id);
        ok = owner_->reservationendqueue.enqueue(r);
        dprintfx(kPathFlags,
                 "RES: ReservationStartQueue::process: Reservation %s has been enqueued to "
                 "reservationendqueue(%s)\n",
                 id, ok_text(ok));
        // From here until its end step, the reservation is found among the active ones.
        ok = owner_->active_reservation_path.enqueue(r, r);
        dprintfx(kPathFlags,
                 "RES: ReservationStartQueue::process: Reservation %s has been enqueued to "
                 "active_reservation_path(%s). "
                 "Actual start time=%d.\n",
                 id, ok_text(ok), static_cast<int>(t));
    }
    r->rel_ref(kWho);
    hold.release();
    // The bound steps start in the next cycle, whatever the cycle delay.
    dprintfx(D_NEGOTIATE, "ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
    // After the release, so that the cycle is not requested under Update Queues.
    if (QueueHost* host = QueueHost::the()) host->requestCycle();
    return 0;
}

int ReservationEndQueue::process(cmReservation* r) {
    static const char kWho[] = "ReservationEndQueue::process";
    const string id = r->reservation_id_;
    dprintfx(D_RESERVATION, "RES: ReservationEndQueue::process: Reservation %s has reached its end time\n",
             id.c_str());
    QueuesHold hold(kWho);
    r->get_ref(kWho);
    int ok = dequeue(r);
    dprintfx(kPathFlags,
             "RES: ReservationEndQueue::process: Reservation %s has been removed from the queue(%s)\n",
             id.c_str(), ok_text(ok));
    if (finished(r->state_)) {
        dprintfx(kPathFlags,
                 "RES: ReservationEndQueue::process: Reservation %s is in %s state. The END process will not "
                 "continue.\n",
                 id.c_str(), reservation_state(r->state_));
    } else {
        // This frees the machines, so it must come before the put below, which empties the machine
        // list that the release walks.
        r->setReservationStatus(RESERVATION_COMPLETE);
        r->incrementReservationUpdateCount();
        dprintfx(
            D_RESERVATION,
            "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to COMPLETE\n",
            id.c_str());
        ok = owner_->active_reservation_path.dequeue(r);
        dprintfx(kPathFlags,
                 "RES: ReservationEndQueue::process: Reservation %s has been removed from "
                 "active_reservation_path(%s)\n",
                 id.c_str(), ok_text(ok));
        sendReservationRemoveOrder(r);
        // r is the occurrence that has just ended. Its list is reduced to its own number: if
        // occurrence 3 ends, it holds {3}.
        if (r->isRecurring()) {
            if (r->occurrence_id_ != -1) {
                r->reservation_lock().p();
                r->history_pending_occurrences_.clear();
                r->history_pending_occurrences_.insert(r->occurrence_id_);
                r->reservation_lock().v();
            }
            // Makes the successor while this step still holds Update Queues, so no other holder of
            // that lock sees the parent between two occurrences.
            owner_->processRecurringReservation(id, false);
        }
        ok = owner_->reservationremovequeue.put(r);
        dprintfx(kPathFlags,
                 "RES: ReservationEndQueue::process: Reservation %s has been enqueued to "
                 "reservationremovequeue(%s)\n",
                 id.c_str(), ok_text(ok));
    }
    r->rel_ref(kWho);
    hold.release();
    // The put above only marked that a cycle is wanted; this tap, made without the lock, acts on
    // it.
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
    return 0;
}

int ReservationRemoveQueue::put(cmReservation* r) {
    r->reservation_lock().pr();
    // True for a recurring parent of which only some occurrences end. It is still running, so it
    // gets no actual end time and keeps its steps and machines.
    const bool someOccurrences =
        r->isRecurring() && !r->is_occurrence_ && r->history_pending_occurrences_.size() > 0;
    r->reservation_lock().v();
    if (!someOccurrences) {
        const int64_t t = now();
        r->setActualReservationEndTime(t);
        dprintfx(D_RESERVATION,
                 "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to "
                 "reservationremovequeue. Actual end time = %d.\n",
                 r->reservation_id_.c_str(), static_cast<int>(t));
        r->unbind_all_steps();
        r->removeAllMachines();
    }
    // Due the remove-completed interval after the actual end; stamped here, since get_timestamp runs under
    // the queue's leaf lock and may not ask another queue.
    cmQueues* queues = cmQueues::the();
    // With an actual end of 10000 and a delay of 600, the entry is due at 10600. Without queues
    // the delay is 0 and it is due at once.
    r->remove_time = r->actual_end_time_ + (queues ? queues->InactiveQueue.delay() : 0);
    // Must follow the stamp above, because the queue reads remove_time through get_timestamp to
    // decide when the entry is due.
    const int ok = enqueue(r);
    // Only marked here: the tap takes the configuration lock and may run a pass, neither of which may happen
    // under "Update Queues", which every caller holds. The callers tap once they let it go.
    if (QueueHost* host = QueueHost::the()) host->wantCycle();
    return ok;
}

long ReservationRemoveQueue::get_timestamp(cmReservation* r) {
    // Just returns the stored time and takes no lock.
    return static_cast<long>(r->remove_time);
}

int ReservationRemoveQueue::process(cmReservation* r) {
    static const char kWho[] = "ReservationRemoveQueue::process";
    const string id = r->reservation_id_;
    dprintfx(D_RESERVATION,
             "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time\n",
             id.c_str());
    QueuesHold hold(kWho);
    // Keeps r alive through the dequeue and the removal from the global index, each of which drops
    // a reference.
    r->get_ref(kWho);
    const int ok = dequeue(r);
    dprintfx(kPathFlags,
             "RES: ReservationRemoveQueue::process: Reservation %s has been removed from the queue(%s)\n",
             id.c_str(), ok_text(ok));
    // Settles what this pass means: nothing for an occurrence, a cleared list for a partly ended
    // parent, and removal from the global index otherwise.
    owner_->removeReservationFromQueue(r);
    r->rel_ref(kWho);
    return 0;
}

// ---- the dump ----

void print_cmReservation(const char* file) {
    cmReservations* reservations = cmReservations::the();
    // Without the dump flag the function returns before touching the file, so an older dump is
    // left in place.
    if (!file || !reservations || !dprintf_flag_is_set(D_DUMPS)) return;
    // The folder is shared by every user: only our own old file is replaced, and a name planted meanwhile
    // (a link, another's file) makes the open fail instead of being followed or overwritten.
    struct stat st;
    if (lstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(file);
    const int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    // When fdopen fails it does not take over the descriptor, which must then be closed here. On
    // success the fclose at the end closes both.
    if (fd >= 0 && !out) close(fd);
    if (!out) {
        dprintfx(D_ALWAYS, "print_cmReservation: cannot open %s for writing.\n", file);
        return;
    }
    BTreeManager<cmReservation, Reservation>& index = reservations->global_reservation_path;
    // Held for reading over the whole walk, writes included, so entries cannot leave the index
    // while they are printed. Threads that want to change the index wait until the dump is done.
    index.lock().pr();
    // The walk keeps its position in this local stack, not in the shared path, so other readers
    // can search the index at the same time.
    BTreeManager<cmReservation, Reservation>::Stack stack;
    string text;
    for (void* p = index.path().BT_Path::locate_first(stack); p;
         p = index.path().BT_Path::locate_next(stack)) {
        // Emptied for each entry, so no text carries over from the one before.
        text = "";
        static_cast<cmReservation*>(p)->to_string(text);
        fprintf(out, "%s\n", text.c_str());
    }
    index.lock().v();
    fclose(out);
}
