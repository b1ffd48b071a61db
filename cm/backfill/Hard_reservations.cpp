// Reservations in the backfill cycle: the reservations' pass, the occurrence and end-time gates of a bound
// step, and the give-back of a reservation's holdings while one of its steps is placed.
//
// A reservation in SETUP or ACTIVE holds its machines in the real reservation books (every time point
// copies them), so ordinary steps keep off; a step bound to it gets them back for its own placement.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/ReservationOrders.h"
#include "cm/reservations/StepBinding.h"
#include "cm/reservations/cmReservations.h"
#include "cm/torusline/cmTlMachine.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kTraceFlag = D_USAGE;  // the function traces
constexpr uint64_t kResFlag = D_RESERVATION;
constexpr uint64_t kSchedFlag = D_NEGOTIATE;
constexpr uint64_t kPassFlag = D_RESERVATION | D_NEGOTIATE;
constexpr uint64_t kHandlerFlag = D_HANDLERS;
// Names this file's references: a reference taken under this tag is released under the same tag,
// also where prepare takes it and post lets it go.
constexpr char kTag[] = "Hard reservations";

// Tells whether the reservation's machines are in the real books. RESERVATION_ACTIVE_SHARED does
// not count, so once a reservation has been turned to shared, prepare has no machines to give back
// for it.
bool holding(int state) {
    return state == RESERVATION_SETUP || state == RESERVATION_ACTIVE;
}

// Tests the firm bit alone, so other bits set in the binding do not change the answer.
bool firm(cmStep* step) {
    return (step->reservation_binding_ & RESERVATION_FIRM_BINDING) != 0;
}

// Without a cluster the answer is no, which leaves the end-time gate in force.
bool may_outlast() {
    OxCluster* c = OxConfig::this_cluster();
    return c && c->settings().bound_steps_may_outlast_reservation;
}

// Marks (or unmarks) the windows of the reservation's occurrences from occurrence n on (-1: all of them)
// as given back, found by the reservation's id among the planned ones.
void mark_windows(const Hard::WindowsByReservation& planned, const string& id, int n, bool givenBack) {
    // The key is the id without its occurrence, so a recurring reservation and all its occurrences
    // share one entry.
    auto found = planned.find(std::string(cut_occurrence_id(id).c_str()));
    if (found == planned.end()) return;
    for (const Hard::PlannedWindow& w : found->second) {
        // With n = 5, windows of occurrences 3 and 4 are passed over, while 5, 6 and windows with
        // no occurrence number (-1) are marked.
        if (n != -1 && w.occurrence != -1 && w.occurrence < n) continue;
        w.machine->lock().p();
        // The index stays good because planning only appends to a machine's windows, and
        // dropReservationWindows clears them together with the planned entries.
        w.machine->reservedWindows[w.index].givenBack = givenBack;
        w.machine->lock().v();
    }
}

// Gives true when occurrence number n is on the reservation's cancelled list. Planning uses it to
// leave out windows that will not come.
bool cancelled(const Reservation& r, int n) {
    for (int i = 0; i < r.cancelled_occurrences_.size(); ++i)
        if (r.cancelled_occurrences_[i] == n) return true;
    return false;
}

// Occurrences looked at ahead of the current one, at most: a schedule every minute over a long run stays
// bounded.
constexpr int kMaxOccurrencesAhead = 1000;

// The partition a later occurrence of r starting at t holds: an alternate's when it was given one,
// else the reservation's own (the current occurrence's when the parent keeps none).
TlPartition* laterTlRecord(cmReservation* r, cmReservation* o, int64_t t) {
    // The two alternate lists run in parallel. A start that matches but has no partition name,
    // because the second list is shorter or the name is empty, falls through to the reservation's
    // own partition.
    for (int k = 0; k < r->alternate_start_times_.size(); ++k)
        if (r->alternate_start_times_[k] == t && k < r->alternate_tl_partitions_.size() &&
            !r->alternate_tl_partitions_[k].empty())
            return r->tlRecordNamed(r->alternate_tl_partitions_[k]);
    TlPartition* own = r->getReservationTlPartition();
    return own ? own : o->getReservationTlPartition();
}

}  // namespace

// Answers 1 when the step may be dispatched now and 0 when it must wait for a later occurrence.
// Say a step is bound to occurrence 5 while 3 is current: a recurring or firmly bound step gets 0,
// any other gets 1. Once 5 or a later one is current, all get 1.
int Hard::arrivedOccurrenceDispatchingTime(cmStep* step, cmReservation* res) {
    if (!res) return 1;
    dprintfx(kTraceFlag, "arrivedOccurenceDispatchingTime: Entered\n");
    int answer = 1;
    if (res->isRecurring()) {
        int n = -1;
        // n keeps its -1 when the step's id names no occurrence, and such a step is never held
        // back here.
        cut_occurrence_id(step->reservation_id_, &n);
        const int cur = res->occurrence_id_;
        const bool later = n != -1 && cur != -1 && n > cur;
        if (later && step->recurring_step_) {
            dprintfx(kSchedFlag,
                     "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d and "
                     "follow, but "
                     "now is %d.\n",
                     res->reservation_id_.c_str(), n, cur);
            answer = 0;
        } else if (later && step->reservation_binding_ == RESERVATION_FIRM_BINDING) {
            dprintfx(kSchedFlag,
                     "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d, but now "
                     "is %d.\n",
                     res->reservation_id_.c_str(), n, cur);
            answer = 0;
        }
    }
    dprintfx(kTraceFlag, "arrivedOccurenceDispatchingTime: Exiting(%d)\n", 793);
    return answer;
}

// Answers 0 only for a firmly bound step that would end after its reservation, on a cluster that
// does not let bound steps outlast it. Mode 1, a step without a reservation and a reservation that
// cannot be found all pass.
int Hard::stepWCLLessThanReservationDuration(cmStep* step, int mode) {
    if (mode == 1 || step->reservation_id_.empty()) return 1;
    cmReservation* r = step_current_reservation(step, kTag);
    if (!r) return 1;
    // The end time is read while the reference is still held, since the reservation may not be
    // touched after the release below. For a step that is not firm the limit plays no part in the
    // test.
    const int64_t limit = firm(step) ? r->endTime() : static_cast<int64_t>(INT_MAX);
    r->rel_ref(kTag);
    if (firm(step) && !may_outlast() && !step->willEndBy(limit)) {
        static const string kWhy = "Step end time is beyond its reservation's end time.\n";
        dprintfx(kSchedFlag, "RES: Step %s: %s", step->id().c_str(), kWhy.c_str());
        // Records why the step was refused, beside the trace, which appears only under its debug
        // flag.
        SchedulingReasons::addReason(kWhy);
        return 0;
    }
    return 1;
}

namespace {
// The reservation's partition for one bound step's placement: giveBack marks its parts as the ones the
// step may use and gives its reservation books back over V0..held.last; otherwise takes them again.
void moveReservedPartition(cmReservation* a, TlPartition* rp, Hard::ReservationGiveBack& held, bool giveBack) {
    static const char kWho[] = "void Hard::reservation_prepare_schedule_step(cmStep*, cmReservation*)";
    cmTlMachine* tl = cmTlMachine::the();
    // A negative last space means there is no range to move, so the books and held.partition stay
    // as they are.
    if (!tl || held.last < 0) return;
    VirtualSpaces* vs = virtual_spaces();
    // The partition calls below are given no range; they work on the current range of the virtual
    // spaces. That range is shared state, so it is saved here, set to 0..held.last for the call
    // and put back before the lock is released.
    const int current = vs->currentSpace, last = vs->lastSpace;
    tl->lock().p_traced(kWho);
    if (giveBack) {
        tl->initializeReservationIncludeResources();
        tl->addReservationToIncludeResources(a->reservation_id_, rp);
    }
    vs->currentSpace = 0;
    vs->lastSpace = held.last;
    if (giveBack)
        tl->increaseVirtualResourcesByReservedPartition(rp);
    else
        tl->decreaseVirtualResourcesByReservedPartition(rp);
    vs->currentSpace = current;
    vs->lastSpace = last;
    tl->lock().v_traced(kWho);
    if (giveBack) {
        // This reference lives as long as held.partition and is released in
        // reservation_post_schedule_step. Taking the partition back adds none.
        rp->get_ref(kTag);
        held.partition = rp;
    }
}
}  // namespace

// Opens a reservation's holdings to one step and writes into held what was opened, so that
// reservation_post_schedule_step can undo exactly that. Each call needs its matching post call
// before another step is judged. A caller that passes no reservation gets one looked up only for a
// softly bound step; for other steps nothing happens.
void Hard::reservation_prepare_schedule_step(cmStep* step, cmReservation* res, ReservationGiveBack& held) {
    dprintfx(kTraceFlag, "reservation_prepare_schedule_step: Entered\n");
    cmReservation* r = nullptr;
    if (res) {
        r = res;
        // Takes a reference of its own, so both ways of finding r leave one reference to release
        // later.
        r->get_ref(kTag);
    } else if (step->reservation_binding_ == RESERVATION_SOFT_BINDING) {
        r = step_reservation(step, kTag);
    }
    if (!r) {
        dprintfx(kTraceFlag, "reservation_prepare_schedule_step: Exiting(%d)\n", 817);
        return;
    }
    // Its windows ahead, from the step's occurrence on, are the step's to use.
    {
        int n = -1;
        cut_occurrence_id(step->reservation_id_, &n);
        if (!windowed_.empty()) {
            mark_windows(planned_windows_, r->reservation_id_, n, true);
            // Remembers the id for the post call, which finds the marked windows by it.
            held.windows = r->reservation_id_;
            windows_given_back_ = true;
        }
        auto tl = planned_tl_windows_.find(std::string(cut_occurrence_id(r->reservation_id_).c_str()));
        if (tl != planned_tl_windows_.end()) {
            VirtualSpaces* vs = virtual_spaces();
            for (const PlannedTlWindow& w : tl->second) {
                // Same rule as in mark_windows: occurrences before the step's own stay closed to
                // it.
                if (n != -1 && w.occurrence != -1 && w.occurrence < n) continue;
                const int first = w.allocation->bookedFirst;
                const int last = vs->computeLastInterferingVirtualSpace(w.allocation->expectedEndTime());
                // An allocation without a first booked space has nothing in the books to give
                // back.
                if (first < 0) continue;
                w.allocation->giveBack(first, last);
                // The range is stored with the allocation, so the post call takes back these very
                // spaces and does not work them out again.
                held.tlWindows.push_back({w.allocation, first, last});
            }
            if (!held.tlWindows.empty()) windows_given_back_ = true;
        }
    }
    // The holder is the occurrence that runs: an occurrence object, a one-time reservation, or the
    // current occurrence of a recurring parent when the step belongs to it (not to a later one).
    cmReservation* a = r;
    if (r->isRecurring() && !r->is_occurrence_) {
        int n = -1;
        cut_occurrence_id(step->reservation_id_, &n);
        // The lock covers both reading the current occurrence and taking a reference to it, so it
        // cannot be replaced and freed in between.
        r->reservation_lock().pr();
        a = r->occurrence();
        // A step for occurrence 5 gets nothing of running occurrence 3's machines; only the
        // planned windows marked above are open to it.
        if (a && n != -1 && n > a->occurrence_id_) a = nullptr;
        if (a) a->get_ref(kTag);
        r->reservation_lock().v();
        // From here the reference is on the occurrence, if there is one, and the parent's is
        // dropped. When r is not a recurring parent, a is r and keeps the reference r already had.
        r->rel_ref(kTag);
    }
    // A reservation that does not hold its machines has none in the real books. If planned windows
    // were opened, though, earlier refusals at V0 may no longer be right and are dropped before
    // leaving.
    if (!a || !holding(a->state_)) {
        if (a) a->rel_ref(kTag);
        if (!held.windows.empty() || !held.tlWindows.empty()) forgetV0Refusals();
        dprintfx(kTraceFlag, "reservation_prepare_schedule_step: Exiting(%d)\n", 817);
        return;
    }
    // The reference on a passes to held here, and the post call releases it.
    held.active = a;
    VirtualSpaces* vs = virtual_spaces();
    // Last virtual space the reservation reaches into. Every give-back below and every take-back
    // in the post call covers 0..held.last.
    held.last = vs->computeLastInterferingVirtualSpace(static_cast<long>(a->endTime()));
    // Each machine comes with a reference. Those given back keep it inside held.machines until the
    // post call; the others lose it at once.
    for (cmMachine* m : a->copyMachines(kTag)) {
        m->lock().p();
        // A machine another reservation holds too stays taken.
        const bool alone = m->reservedBy.size() == 1 && m->reservedBy[0] == a->reservation_id_;
        // Its exact counterpart is increaseVirtual(1, 0, held.last) in the post call. Changing one
        // without the other leaves the machine's count wrong for the rest of the cycle.
        if (alone) m->reservedUse.decreaseVirtual(1, 0, held.last);
        m->lock().v();
        if (alone)
            held.machines.push_back(m);
        else
            m->rel_ref(kTag);
    }
    // Only a partition in the reservation books has anything to give back.
    if (TlPartition* rp = a->getReservationTlPartition(); rp && a->tl_books_held)
        moveReservedPartition(a, rp, held, true);
    // Set only for a firmly bound or recurring step, and left null when the reservation holds a
    // partition. The post call clears it, so it does not carry over to the next step.
    if (firm(step) || step->recurring_step_) membership_ = a->holdsTlPartition() ? nullptr : a;
    // What was kept at V0 was judged on other books.
    forgetV0Refusals();
    dprintfx(kTraceFlag, "reservation_prepare_schedule_step: Exiting(%d)\n", 817);
}

// Undoes what prepare noted in held and empties each part as it goes, so a second call with the
// same held, or one after a prepare that did nothing, moves no books. The V0 refusals are dropped
// for each kind of holding taken back, because they were judged while it was open.
void Hard::reservation_post_schedule_step(ReservationGiveBack& held) {
    dprintfx(kTraceFlag, "reservation_post_schedule_step: Entered\n");
    membership_ = nullptr;
    if (!held.windows.empty()) {
        // The -1 closes the windows of all occurrences. Prepare may have opened only the later
        // ones, and closing one that is already closed changes nothing.
        mark_windows(planned_windows_, held.windows, -1, false);
        held.windows = string();
        windows_given_back_ = false;
        forgetV0Refusals();
    }
    if (!held.tlWindows.empty()) {
        for (const ReservationGiveBack::TlWindow& w : held.tlWindows) w.allocation->take(w.first, w.last);
        held.tlWindows.clear();
        windows_given_back_ = false;
        forgetV0Refusals();
    }
    if (held.partition) {
        // Runs over the same 0..held.last as the give-back, then lets go of the reference taken
        // with it.
        moveReservedPartition(held.active, held.partition, held, false);
        held.partition->rel_ref(kTag);
        held.partition = nullptr;
    }
    if (held.active) {
        for (cmMachine* m : held.machines) {
            m->lock().p();
            m->reservedUse.increaseVirtual(1, 0, held.last);
            m->lock().v();
            m->rel_ref(kTag);
        }
        held.machines.clear();
        held.active->rel_ref(kTag);
        held.active = nullptr;
        forgetV0Refusals();
    }
    dprintfx(kTraceFlag, "reservation_post_schedule_step: Exiting(%d)\n", 859);
}

// Rebuilds the cycle's picture of reservations that do not yet hold their machines: windows on
// machines, allocations for partitions, and tables of the times at which a machine's first window
// changes. The old picture is dropped first, even when there are no reservations at all.
void Hard::planReservationWindows() {
    cmReservations* all = cmReservations::the();
    dropReservationWindows();
    if (!all) return;
    const int64_t v0 = virtual_spaces()->getTimeAtVirtualSpace(0);
    // Only windows that touch v0..horizon are kept. With v0 = 1000 and a longest limit of 600 the
    // horizon is 1600: a window 1500..1800 stays, while 900..1000 and 1600..1700 are left out.
    const int64_t horizon = v0 + (cmPlan::the() ? cmPlan::the()->longest_wall_clock_limit : 0);
    auto add = [&](cmReservation* holder, int64_t from, int64_t to, const string& id) {
        if (to <= v0 || from >= horizon) return;
        int occurrence = -1;
        std::vector<PlannedWindow>& planned =
            planned_windows_[std::string(cut_occurrence_id(id, &occurrence).c_str())];
        for (cmMachine* m : holder->copyMachines(kTag)) {
            m->lock().p();
            // The empty list marks a machine's first window, so each machine enters windowed_
            // once, with one reference that dropReservationWindows releases.
            if (m->reservedWindows.empty()) {
                m->get_ref(kTag);
                windowed_.push_back(m);
            }
            // The size before the append below is the position the new window will get, so these
            // two lines must stay in this order.
            planned.push_back({m, m->reservedWindows.size(), occurrence});
            m->reservedWindows.push_back({from, to, id, false});
            m->lock().v();
            m->rel_ref(kTag);
        }
    };
    // A reservation's partition: an allocation of the partition alone (its machines, if any, have their
    // windows), booked once the walk is done.
    std::vector<ReservationAllocation*> tlWindows;
    std::vector<int> tlOccurrences;
    bool delayed = false;
    auto addTl = [&](cmReservation* holder, int64_t start, int occurrence, TlPartition* record) {
        // The start passed in is that of the reservation proper; the setup time is taken off here.
        // The machine windows get their setup start from the caller instead.
        const int64_t from = start - holder->setup_interval_, to = start + holder->duration_;
        if (!record || to <= v0 || from >= horizon) return;
        auto* a = new ReservationAllocation(holder, start);
        a->holdPartition(record);
        // A setup due before V0 that has not begun yet holds from V0.
        if (from < v0) delayed = true;
        // These two lists grow together: entry i of one belongs to entry i of the other when they
        // are filed further down.
        tlWindows.push_back(a);
        tlOccurrences.push_back(occurrence);
    };
    for (cmReservation* r : all->copyGlobal(kTag)) {
        if (!r->isRecurring()) {
            // Only waiting reservations need a window. Those in SETUP or ACTIVE are already in the
            // real books and would otherwise count twice.
            if (r->state_ == RESERVATION_WAITING) {
                add(r, r->setup_time_, r->endTime(), r->reservation_id_);
                addTl(r, r->start_time_, -1, r->getReservationTlPartition());
            }
        } else if (r->state_ != RESERVATION_CANCEL && r->state_ != RESERVATION_COMPLETE) {
            r->reservation_lock().pr();
            cmReservation* o = r->occurrence();
            if (o) o->get_ref(kTag);
            r->reservation_lock().v();
            if (o) {
                // A current occurrence that has begun gets no window of its own, but the later
                // ones are still planned from its start time.
                if (o->state_ == RESERVATION_WAITING) {
                    add(o, o->setup_time_, o->endTime(), o->reservation_id_);
                    addTl(r, o->start_time_, o->occurrence_id_, o->getReservationTlPartition());
                }
                // The later occurrences on the current one's machines, as far as the window reaches.
                int64_t t = o->start_time_;
                for (int n = o->occurrence_id_ + 1, ahead = 0; ahead < kMaxOccurrencesAhead; ++n, ++ahead) {
                    // Asking from t + 1 keeps the schedule from returning the same start again.
                    t = r->recurringSchedule().nextOccurrence(t + 1);
                    // Starts only move forward, so the first one whose setup falls at or past the
                    // horizon ends the walk.
                    if (t == RecurringSchedule::kNone || t - r->setup_interval_ >= horizon) break;
                    if (r->expiration_ != -1 && t > r->expiration_) break;
                    // A cancelled occurrence still uses up its number and its start. If 3 is
                    // current and 4 is cancelled, the next window belongs to 5, at the second
                    // start after 3's.
                    if (cancelled(*r, n)) continue;
                    add(o, t - r->setup_interval_, t + r->duration_,
                        r->reservation_id_ + "." + string(std::to_string(n).c_str()));
                    addTl(r, t, n, laterTlRecord(r, o, t));
                }
                o->rel_ref(kTag);
            }
        }
        r->rel_ref(kTag);
    }
    if (!tlWindows.empty()) {
        // All partition allocations are booked in one call, with one delayed flag that is set if
        // any setup was due before V0.
        ReservationBookings::addReservationVirtualSpace(tlWindows, delayed);
        for (size_t i = 0; i < tlWindows.size(); ++i) {
            const string& id = tlWindows[i]->reservation()->reservation_id_;
            planned_tl_windows_[std::string(cut_occurrence_id(id).c_str())].push_back(
                {tlWindows[i], tlOccurrences[i]});
        }
    }
    // Walked by start, a machine's first window met changes where a window comes that is ahead of all
    // those before it.
    std::vector<std::pair<int64_t, size_t>> order;
    std::vector<std::pair<int, std::vector<int64_t>>> turns;
    int last = -1;
    for (cmMachine* m : windowed_) {
        m->lock().p();
        order.clear();
        for (size_t i = 0; i < m->reservedWindows.size(); ++i)
            order.emplace_back(m->reservedWindows[i].from, i);
        m->lock().v();
        std::sort(order.begin(), order.end());
        // The tables below are indexed by machine number, so a machine with a negative number is
        // left out of them, though it keeps its windows.
        if (m->number() < 0) continue;
        turns.emplace_back(m->number(), std::vector<int64_t>());
        last = std::max(last, m->number());
        size_t first = SIZE_MAX;
        // Take windows 0, 1 and 2 starting at 500, 200 and 300. By start, window 1 comes first and
        // records 200; window 2 has a higher index and records nothing; window 0 is ahead of 1 and
        // records 500. The turns are 200 and 500.
        for (const auto& [from, i] : order)
            if (i < first) {
                first = i;
                turns.back().second.push_back(from);
                window_turns_.push_back(from);
            }
    }
    std::sort(turns.begin(), turns.end());
    // An offset table: machine mi's turns lie in window_turn_from_ from entry mi up to, but not
    // including, entry mi + 1. With turns 200 and 500 on machine 1 and 400 on machine 3 the
    // offsets are 0, 0, 2, 2, 3. Machines without windows get an empty range, and the extra last
    // entry closes the final one.
    window_turn_at_.assign(static_cast<size_t>(last + 2), 0);
    size_t t = 0;
    for (int mi = 0; mi <= last; ++mi) {
        window_turn_at_[static_cast<size_t>(mi)] = static_cast<uint32_t>(window_turn_from_.size());
        for (; t < turns.size() && turns[t].first == mi; ++t)
            window_turn_from_.insert(window_turn_from_.end(), turns[t].second.begin(), turns[t].second.end());
    }
    window_turn_at_[static_cast<size_t>(last + 1)] = static_cast<uint32_t>(window_turn_from_.size());
    // The list over all machines is kept sorted and without repeats, as several machines often
    // share a window's start.
    std::sort(window_turns_.begin(), window_turns_.end());
    window_turns_.erase(std::unique(window_turns_.begin(), window_turns_.end()), window_turns_.end());
}

// Closes a planning round. The planned entries hold machine pointers and window positions, so they
// must go together with the windows themselves.
void Hard::dropReservationWindows() {
    for (cmMachine* m : windowed_) {
        m->lock().p();
        m->reservedWindows.clear();
        m->lock().v();
        // Releases the reference taken at the machine's first window; the pointer in windowed_ is
        // not used after this.
        m->rel_ref(kTag);
    }
    windowed_.clear();
    planned_windows_.clear();
    // Their allocations leave with the cycle's (do_dispatching_post_process).
    planned_tl_windows_.clear();
    window_turns_.clear();
    window_turn_from_.clear();
    window_turn_at_.clear();
    windows_given_back_ = false;
}

// Runs the waiting steps of each active reservation, then settles reservations left without work.
// Gives true when one was removed or turned to shared, not merely because steps were dispatched.
bool Hard::do_dispatching_reservation(time_t& deadline) {
    static const char kWho[] = "bool Hard::do_dispatching_reservation(time_t&)";
    dprintfx(kHandlerFlag, "do_dispatching_reservation: Entered\n");
    cmReservations* all = cmReservations::the();
    bool changed = false;
    if (!all) {
        dprintfx(kHandlerFlag, "do_dispatching_reservation: Exiting(%d)\n", 321);
        return changed;
    }
    // A copy of the path: the removals below dequeue from it.
    std::vector<cmReservation*> active = all->copyActive(kWho);
    std::vector<cmReservation*> removals;
    bool timeUp = false;
    for (cmReservation* a : active) {
        // Once time is up the remaining reservations are passed over without asking the clock
        // again. They are also not judged idle, since their steps had no chance to run.
        if (timeUp || (timeUp = do_dispatching_time_is_up(deadline, "reservation steps"))) continue;
        cmReservation* r = a;
        // For a recurring reservation the step paths are read from the one found by id, while
        // mode, state and occurrence number come from the active entry a.
        if (a->isRecurring()) {
            r = all->find(a->reservation_id_);
            if (!r) continue;
            // Swaps the reference that came with the lookup for one under this file's tag, taking
            // the new one before releasing the old.
            r->get_ref(kTag);
            r->rel_ref(nullptr);
        }
        if (r->reswaitpath.count() > 0) {
            dprintfx(kPassFlag, "RES: Calling do_dispatching for reservation %s with %d steps\n",
                     r->reservation_id_.c_str(), r->reswaitpath.count());
            do_dispatching(r->reswaitpath, deadline, a);
        }
        // Counted after the dispatch above, so steps just started there keep the reservation from
        // being seen as idle.
        const bool idle = r->reswaitpath.count() == 0 && r->resrunningstepspath.count() == 0;
        if ((a->mode_ & RESERVATION_REMOVE_ON_IDLE) && idle) {
            dprintfx(D_ALWAYS,
                     "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n",
                     r->reservation_id_.c_str());
            // This extra reference keeps the reservation alive past the release of the active
            // copy, until its removal is finished below.
            a->get_ref(kTag);
            removals.push_back(a);
            changed = true;
            if (a->isRecurring() && a->occurrence_id_ != -1) {
                r->reservation_lock().p();
                bool there = false;
                for (int i = 0; i < r->cancelled_occurrences_.size(); ++i)
                    there = there || r->cancelled_occurrences_[i] == a->occurrence_id_;
                // Added only when absent, so the list holds an occurrence once. With its number on
                // the list, planReservationWindows skips that occurrence.
                if (!there) r->cancelled_occurrences_.insert(a->occurrence_id_);
                r->reservation_lock().v();
            }
        } else if ((a->mode_ & RESERVATION_SHARED) && a->state_ == RESERVATION_ACTIVE &&
                   r->reswaitpath.count() == 0) {
            dprintfx(D_ALWAYS,
                     "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be "
                     "shared.\n",
                     r->reservation_id_.c_str());
            // Reached when no step waits any more, though some may still run. The update count is
            // raised before the data is sent, so what goes out carries the new state and count.
            a->setReservationStatus(RESERVATION_ACTIVE_SHARED);
            a->incrementReservationUpdateCount();
            sendReservationData(a);
            changed = true;
        }
        if (r != a) r->rel_ref(kTag);
    }
    for (cmReservation* a : active) a->rel_ref(kWho);
    // Removals wait until the walk is over, so the queues do not change while steps are still
    // being dispatched.
    for (cmReservation* a : removals) {
        all->reservationendqueue.dequeue(a);
        all->active_reservation_path.dequeue(a);
        dprintfx(D_RESERVATION | D_QUEUES,
                 "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
                 "active_reservation_path.\n",
                 a->reservation_id_.c_str());
        if (a->isRecurring() && a->occurrence_id_ != -1) {
            a->reservation_lock().p();
            // The pending history is reduced to this one occurrence, whatever was listed before.
            a->history_pending_occurrences_.clear();
            a->history_pending_occurrences_.insert(a->occurrence_id_);
            bool there = false;
            for (int i = 0; i < a->cancelled_occurrences_.size(); ++i)
                there = there || a->cancelled_occurrences_[i] == a->occurrence_id_;
            if (!there) a->cancelled_occurrences_.insert(a->occurrence_id_);
            a->reservation_lock().v();
        }
        a->setReservationStatus(RESERVATION_CANCEL);
        a->incrementReservationUpdateCount();
        dprintfx(kResFlag, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
                 a->reservation_id_.c_str());
        all->reservationstartqueue.dequeue(a);
        all->reservationendqueue.dequeue(a);
        // By now the reservation is in state CANCEL and off the start, end and active queues. The
        // order goes out before the reservation is put on the remove queue.
        sendReservationRemoveOrder(a);
        all->reservationremovequeue.put(a);
        // Comes after this occurrence has been cancelled and queued for removal, and still needs
        // a's id, so it must stay ahead of the release below.
        if (a->isRecurring()) all->processRecurringReservation(a->reservation_id_, false);
        a->rel_ref(kTag);
    }
    dprintfx(kHandlerFlag, "do_dispatching_reservation: Exiting(%d)\n", 321);
    return changed;
}
