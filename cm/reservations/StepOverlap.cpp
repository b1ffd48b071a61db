// Overlap of steps with reservations.
#include "cm/reservations/StepOverlap.h"

#include <climits>
#include <cstdint>
#include <vector>

#include "cm/records/cmStep.h"
#include "cm/reservations/ReservationHost.h"
#include "cm/reservations/cmReservations.h"
#include "job/Node.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxMachine.h"
#include "thread/Clock.h"

namespace {

// Tells whether a step would still hold machines that a reservation needs. Both entry points
// gather machine names and an end time and leave the decision to collides: overlapWithReservation
// tries a running step against the global reservations until one collides, overlapWith tries a
// step's assigned machines against a single reservation. A collision takes a shared machine name
// and a setup time that the step's end reaches. Recurring reservations are tried occurrence by
// occurrence.
constexpr char kTag[] = "step overlap";
// Occurrences looked at, at most: a step's run is short next to any schedule's reach.
constexpr int kMaxOccurrences = 1000;

enum class Test { Running, Assigned };

const char* who(Test t) {
    return t == Test::Running ? "bool cmStep::overlapWithReservation(int)"
                              : "bool cmStep::overlapWith(cmReservation*, int)";
}

// The step's end plus add, as a 32-bit time; a sum that wraps is the end of time.
int64_t step_end(cmStep* step, int add) {
    // The sum is formed in 64 bits so that it cannot wrap before the test: 2147483000 plus 1000 is
    // 2147484000, above INT_MAX, and becomes INT_MAX.
    const int64_t sum = static_cast<int64_t>(step->expectedEndTime()) + add;
    return sum < 0 || sum > INT_MAX ? INT_MAX : sum;
}

// A running step is asked for its machines directly, an assigned one through its nodes. A machine
// listed under two nodes appears twice, which does not matter because share only looks for one
// match.
Vector<string> step_machines(cmStep* step, Test t) {
    Vector<string> out(0, 5);
    if (t == Test::Running) {
        Step::machine_cursor_t cur = nullptr;
        for (OxMachine* m = step->getFirstMachine(cur); m; m = step->getNextMachine(cur))
            out.insert(m->name());
        return out;
    }
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = step->nodes().list().next(nc); n; n = step->nodes().list().next(nc)) {
        AttributedListBase::cursor_t mc = nullptr;
        for (OxMachine* m = n->machines().first(mc); m; m = n->machines().next(mc)) out.insert(m->name());
    }
    return out;
}

// An empty list on either side shares nothing, so a step without machines never collides.
bool share(const Vector<string>& a, const Vector<string>& b) {
    for (int i = 0; i < a.size(); ++i)
        for (int j = 0; j < b.size(); ++j)
            if (a[i] == b[j]) return true;
    return false;
}

bool cancelled(const Reservation& r, int n) {
    for (int i = 0; i < r.cancelled_occurrences_.size(); ++i)
        if (r.cancelled_occurrences_[i] == n) return true;
    return false;
}

bool collides(cmStep* step, cmReservation* r, const Vector<string>& names, int64_t end, Test t) {
    const char* fn = who(t);
    const char* sid = step->id().c_str();
    const int state = r->state_;
    if (state == RESERVATION_ACTIVE_SHARED || state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE) {
        dprintfx(D_RESERVATION,
                 t == Test::Running ? "RES: Skip reservation %s which is in the %s state.\n"
                                    : "RES: Ignore overlap with reservation %s which is in the %s state.\n",
                 r->reservation_id_.c_str(), reservation_state(state));
        return false;
    }
    int own = -1;
    // own receives the occurrence the step is bound to and stays -1 when it is bound to the whole
    // reservation.
    const bool mine = cut_occurrence_id(step->reservation_id_, &own) == r->reservation_id_ &&
                      !step->reservation_id_.empty();
    if (!r->isRecurring()) {
        if (mine) {
            if (t == Test::Assigned)
                dprintfx(D_RESERVATION, "RES: Ignore overlap with reservation %s to which step %s belongs.\n",
                         r->reservation_id_.c_str(), sid);
            return false;
        }
        // The two tests differ at the boundary: with setup and end both at 1000, a running step
        // does not reach the reservation, an assigned one does.
        const bool reaches = t == Test::Running ? r->setup_time_ < end : r->setup_time_ <= end;
        if (!reaches) {
            if (t == Test::Assigned)
                dprintfx(D_RESERVATION,
                         "RES: reservation %s start time = %d, greater than step end time %d\n",
                         r->reservation_id_.c_str(), static_cast<int>(r->setup_time_), static_cast<int>(end));
            return false;
        }
        if (t == Test::Running)
            dprintfx(D_RESERVATION, "RES: reservation %s start time %d.\n", r->reservation_id_.c_str(),
                     static_cast<int>(r->setup_time_));
        r->reservation_lock().pr();
        const bool hit = share(r->reserved_nodes_, names);
        r->reservation_lock().v();
        if (hit)
            dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", fn, sid,
                     r->reservation_id_.c_str());
        return hit;
    }
    // A step bound to the reservation as a whole runs in each of its occurrences.
    if (mine && own == -1) return false;
    r->reservation_lock().pr();
    cmReservation* f = r->is_occurrence_ ? r : r->occurrence();
    // The reference keeps the occurrence object alive after the lock is given up; it is released
    // once, after the loop, so the loop leaves by break and not by return.
    if (f) f->get_ref(kTag);
    r->reservation_lock().v();
    if (!f) return false;
    const int64_t now = Clock::get().now();
    const int cur = f->occurrence_id_;
    int64_t t0 = f->start_time_;
    bool hit = false;
    // n and t0 advance together, and t0 moves before any continue, so a skipped occurrence still
    // uses up its number and start time.
    for (int n = cur, seen = 0; n != -1 && seen < kMaxOccurrences && !hit; ++n, ++seen) {
        if (n != cur) t0 = r->recurringSchedule().nextOccurrence(t0 + 1);
        if (t0 == RecurringSchedule::kNone || (r->expiration_ != -1 && t0 > r->expiration_)) break;
        const int64_t setup = t0 - r->setup_interval_;
        // Later occurrences set up later still, so the first one beyond the step's end finishes
        // the search. A start of 5000 with a setup interval of 600 gives 4400.
        if (t == Test::Running ? setup >= end : setup > end) break;
        if (t0 + r->duration_ <= now || cancelled(*r, n)) continue;
        // A step bound to occurrence 5 while 3 is current is tried against 3 and 4 only.
        if (mine && n >= own) break;
        Vector<string> held(0, 5);
        string partition;
        ReservationHost* host = ReservationHost::the();
        if (n == cur) {
            f->reservation_lock().pr();
            held = f->reserved_nodes_;
            f->reservation_lock().v();
        } else if (!host || !host->allocationAt(r, t0, &held, &partition)) {
            r->reservation_lock().pr();
            held = r->reserved_nodes_;
            r->reservation_lock().v();
        }
        if (share(held, names)) {
            dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n", fn,
                     sid, r->reservation_id_.c_str(), n);
            hit = true;
        }
    }
    f->rel_ref(kTag);
    return hit;
}

}  // namespace

bool overlapWithReservation(cmStep* step, int add) {
    if (!step->isRunningLike()) return false;
    const Vector<string> names = step_machines(step, Test::Running);
    dprintfx(D_RESERVATION, "RES: %s: step %s is running on %d machines. add_time=%d.\n", who(Test::Running),
             step->id().c_str(), names.size(), add);
    cmReservations* all = cmReservations::the();
    if (!all) return false;
    const int64_t end = step_end(step, add);
    bool hit = false;
    for (cmReservation* r : all->copyGlobal(kTag)) {
        // The loop runs on after a hit, without further tests, because every copied entry holds a
        // reference that must be released.
        if (!hit) hit = collides(step, r, names, end, Test::Running);
        r->rel_ref(kTag);
    }
    return hit;
}

bool overlapWith(cmStep* step, cmReservation* r, int add) {
    if (!step || !r) return false;
    const Vector<string> names = step_machines(step, Test::Assigned);
    dprintfx(D_RESERVATION, "RES: %s: step %s has %d machines. add_time=%d.\n", who(Test::Assigned),
             step->id().c_str(), names.size(), add);
    // The step need not be running here, and r is used on the caller's reference.
    return collides(step, r, names, step_end(step, add), Test::Assigned);
}
