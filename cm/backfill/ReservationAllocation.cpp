// Reservations in the backfill plan.
#include "cm/backfill/ReservationAllocation.h"

#include <algorithm>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/HardTimeline.h"
#include "cm/backfill/cmPlan.h"
#include "cm/records/cmMachine.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "cm/torusline/cmTlMachine.h"
#include "log/Log.h"
#include "util/VirtualSpaces.h"

namespace {
constexpr uint64_t kRes = 0x100000000ULL;
constexpr uint64_t kTrace = 0x40000000000ULL;
constexpr uint64_t kLocks = 0x20;
constexpr char kTag[] = "ReservationAllocation";
constexpr char kWalkTag[] = "void Hard::insert_reservation_virtual_space(time_t, time_t, string*, int, int)";
constexpr char kMoveWho[] = "void ReservationAllocation::move(int, int, bool)";

// Bounds the occurrences one booking walks: a schedule of one a minute over a long window stays finite.
constexpr int kMaxOccurrencesBooked = 100000;

// The event of a in the availability space, or -1.
int findEvent(ClusterAvailabilityVSpace* space, ReservationAllocation* a) {
    // Matches on the allocation's address, not on id or start, so the event must be looked up
    // while the allocation still exists. Events of other kinds fail the cast and are passed over.
    for (int i = 0; i < space->eventCount(); ++i) {
        auto* e = dynamic_cast<ResourceUpdatingCMReservationContainer*>(space->event(i));
        if (e && e->allocation() == a) return i;
    }
    return -1;
}
}  // namespace

// ---- the allocation ----

ReservationAllocation::ReservationAllocation(cmReservation* r, int64_t start) : reservation_(r) {
    // The reference keeps the reservation alive for as long as the allocation, so callers may
    // release their own once the constructor has returned. The destructor releases it under the
    // same tag.
    reservation_->get_ref(kTag);
    startTime = start;
}

// Drops references only. The books, the allocation list and the time point are not touched here,
// so a booked allocation has to go through removeReservationAllocation before it is deleted.
ReservationAllocation::~ReservationAllocation() {
    for (cmMachine* m : machines_) m->rel_ref(kTag);
    if (partition_) partition_->rel_ref(kTag);
    reservation_->rel_ref(kTag);
}

// startTime is when the reservation proper begins, and setup comes before it. With startTime 10000
// and a setup interval of 600 the hold begins at 9400.
int64_t ReservationAllocation::getStartTime() {
    return startTime - reservation_->setup_interval_;
}

// Duration counts from startTime, not from the start of setup. With startTime 10000, setup 600 and
// duration 3600 the end is 13600, so the machines are held for 4200 seconds in all.
int64_t ReservationAllocation::expectedEndTime() {
    return startTime + reservation_->duration_;
}

// The event does not own the allocation: whoever unbooks it deletes it. Passing true here would
// free it a second time.
ResourceUpdatingContainer* ReservationAllocation::createResourceUpdatingContainer() {
    return new ResourceUpdatingCMReservationContainer(this, expectedEndTime(), false);
}

void ReservationAllocation::addMachine(cmMachine* m) {
    m->get_ref(kTag);
    machines_.push_back(m);
}

void ReservationAllocation::holdReservationMachines() {
    // No get_ref here, unlike addMachine: the copy is made under kTag, and the destructor releases
    // one reference per entry under that tag.
    for (cmMachine* m : reservation_->copyMachines(kTag)) machines_.push_back(m);
    holdPartition(reservation_->getReservationTlPartition());
}

// Takes the new reference before dropping the old one. Null lets go of the current record, and the
// same record again changes nothing, so repeated calls do not pile up references.
void ReservationAllocation::holdPartition(TlPartition* record) {
    if (record == partition_) return;
    if (record) record->get_ref(kTag);
    if (partition_) partition_->rel_ref(kTag);
    partition_ = record;
}

void ReservationAllocation::take(int first, int last) {
    move(first, last, true);
}
void ReservationAllocation::giveBack(int first, int last) {
    move(first, last, false);
}

// The one place where a hold reaches the books, in both directions, so a take and a give-back over
// the same points cancel out. A negative first or an empty span such as 3..2 changes nothing.
void ReservationAllocation::move(int first, int last, bool takeIt) {
    if (first < 0 || last < first) return;
    // The sign shows the effect on what is available: minus for a take, although the machine's
    // reservedUse count goes up at that moment.
    dprintfx(0x100000, "BF PR: VR %sV%d..%d(%s)\n", takeIt ? "-" : "+", first, last,
             reservation_->reservation_id_.c_str());
    for (cmMachine* m : machines_) {
        dprintfx(kLocks, "%s: Requesting lock for machine %s.\n", kMoveWho, m->name().c_str());
        m->lock().p();
        dprintfx(kLocks, "%s: Acquired lock for machine %s.\n", kMoveWho, m->name().c_str());
        // The reservation-use book counts holders: taking raises it, giving back lowers it.
        if (takeIt)
            m->reservedUse.increaseVirtual(1, first, last);
        else
            m->reservedUse.decreaseVirtual(1, first, last);
        m->lock().v();
        dprintfx(kLocks, "%s: Released lock for machine %s.\n", kMoveWho, m->name().c_str());
    }
    // Machines and partition are independent: an allocation holding both changes both sets of
    // books, and one without a partition is finished here.
    cmTlMachine* tl = partition_ ? cmTlMachine::the() : nullptr;
    if (!tl) return;
    // The reservation books of the partition's parts over the points first..last: the books apply over
    // the range under test, which is set to those points meanwhile.
    VirtualSpaces* vs = virtual_spaces();
    // These two fields are shared with the rest of the plan, so they are saved here and put back
    // below. An early return between the two would leave later code working on this allocation's
    // span.
    const int current = vs->currentSpace, lastPoint = vs->lastSpace;
    tl->lock().p_traced(kMoveWho);
    vs->currentSpace = first;
    vs->lastSpace = last;
    if (takeIt)
        tl->decreaseVirtualResourcesByReservedPartition(partition_);
    else
        tl->increaseVirtualResourcesByReservedPartition(partition_);
    vs->currentSpace = current;
    vs->lastSpace = lastPoint;
    tl->lock().v_traced(kMoveWho);
}

// ---- its event ----

ResourceUpdatingCMReservationContainer::ResourceUpdatingCMReservationContainer(ReservationAllocation* a,
                                                                               int64_t end, bool owns)
    : allocation_(a), end_(end), owns_(owns) {}

// An owning event is the last holder of its allocation, which sits on no list; deleting the event
// also releases the reservation and machine references.
ResourceUpdatingCMReservationContainer::~ResourceUpdatingCMReservationContainer() {
    if (owns_) delete allocation_;
}

// The span is worked out at the time of the call from the allocation's current virtualSpace, not
// from bookedFirst and bookedLast, so it follows the time points as they stand now.
void ResourceUpdatingCMReservationContainer::increaseVirtualResources() {
    increaseVirtualResources(allocation_->virtualSpace, lastPointBefore(end_));
}
void ResourceUpdatingCMReservationContainer::decreaseVirtualResources() {
    decreaseVirtualResources(allocation_->virtualSpace, lastPointBefore(end_));
}
// Increasing what is available means giving the hold back, hence the crossed names. An event that
// is not active leaves the books alone in both directions.
void ResourceUpdatingCMReservationContainer::increaseVirtualResources(int first, int last) {
    if (active) allocation_->giveBack(first, last);
}
void ResourceUpdatingCMReservationContainer::decreaseVirtualResources(int first, int last) {
    if (active) allocation_->take(first, last);
}
string ResourceUpdatingCMReservationContainer::name() {
    return allocation_->reservation()->reservation_id_;
}
void ResourceUpdatingCMReservationContainer::dprintfMe() {
    dprintfx(0x100000, "BF PR: end time of %s (res) is at %d\n", name().c_str(), static_cast<int>(end_));
}

// ---- bookings ----

std::pair<std::string, int64_t> reservation_allocation_key(const ReservationAllocation* a) {
    // Uses startTime, not getStartTime(), so a lookup must pass the start of the reservation
    // itself and not of its setup. The id separates reservations that start at the same moment.
    return {a->reservation()->reservation_id_.c_str(), a->startTime};
}

ReservationAllocation* ReservationBookings::reservation_in_resource_list(cmReservation* r, int64_t t) {
    // The index, not the list: the list holds every top dog too.
    const auto& index = cmPlan::the()->reservation_allocations;
    const std::pair<std::string, int64_t> key{r->reservation_id_.c_str(), t};
    // lower_bound lands on the first entry not below the key, which may belong to another
    // reservation or a later start, so the key is compared in full before the entry is used.
    auto found = index.lower_bound(key);
    if (found != index.end() && found->first == key) {
        ReservationAllocation* ra = found->second;
        dprintfx(kRes, "%s: VS already in list, start time:%d, vs(%d), reservation id:%s.\n",
                 "ReservationAllocation* Hard::reservation_in_resource_list(cmReservation*, time_t)",
                 static_cast<int>(t), ra->virtualSpace, r->reservation_id_.c_str());
        return ra;
    }
    return nullptr;
}

// Works in two stages: the walk gathers new allocations in a list, and addReservationVirtualSpace
// books them afterwards. An allocation gathered in this walk has therefore taken nothing and has
// no time point while the walk is still running.
void ReservationBookings::insert_reservation_virtual_space(int64_t from, int64_t to, const string* excludeId,
                                                           int requestMode) {
    dprintfx(kRes, "%s: start_time:%d, end_time:%d\n", kWalkTag, static_cast<int>(from),
             static_cast<int>(to));
    dprintfx(kTrace, "insert_reservation_virtual_space: Entered\n");
    cmReservations* all = cmReservations::the();
    if (!all) return;
    // One flag for the whole list. It is enough that one reservation is late, because
    // addReservationVirtualSpace applies it only to allocations whose setup begins before V0.
    bool delayed = false;
    std::vector<ReservationAllocation*> list;
    // A copy of the index: the allocations lock machines, which the index's lock must not cover.
    std::vector<cmReservation*> reservations = all->copyGlobal(kWalkTag);
    for (cmReservation* r : reservations) {
        // The occurrence part of excludeId is cut off first, so naming one occurrence leaves out
        // the whole recurring reservation.
        if (excludeId && cut_occurrence_id(*excludeId) == r->reservation_id_) continue;
        if (r->isRecurring()) {
            dprintfx(kRes, "%s: Recurring reservation:%s\n", kWalkTag, r->reservation_id_.c_str());
            if (r->state_ == RESERVATION_CANCEL || r->state_ == RESERVATION_COMPLETE) continue;
            cmReservation* o = r->occurrence();
            // The walk counts on from the current occurrence's number, so without a valid one
            // there is nowhere to begin.
            if (!o || o->occurrence_id_ < 0) continue;
            const RecurringSchedule& s = r->recurringSchedule();
            int id = o->occurrence_id_;
            // The occurrence in setup or active holds its machines in the real books (a request), or is
            // booked by the cycle's own pass.
            if (o->state_ != RESERVATION_WAITING) {
                // With occurrence 7 in setup or active, a request walks from 8, while the cycle
                // still begins at 7 and passes over it if the index already has its start.
                if (requestMode == 1) ++id;
            } else if (requestMode == 0 && o->setup_time_ <= from && from < o->endTime()) {
                // Setup is due or overdue but the occurrence has not ended. With setup 1000, end
                // 5000 and from 1200 it counts as delayed; with from 5000 it does not.
                delayed = true;
            }
            for (int n = 0; n < kMaxOccurrencesBooked; ++n, ++id) {
                // The current occurrence uses its own recorded start, which need not agree with
                // the schedule; later numbers take theirs from the schedule.
                const int64_t t = id == o->occurrence_id_ ? o->start_time_ : s.timeAtIndex(id);
                if (t == RecurringSchedule::kNone) break;
                // An expiration of zero or less sets no limit. An occurrence starting exactly at
                // the expiration is still booked.
                if (r->expiration_ > 0 && t > r->expiration_) break;
                // Touching the window does not count. With start 10000, setup 600 and duration
                // 3600, a window ending at 9400 stops the walk, and one beginning at 13600 skips
                // this occurrence. The first test breaks, as later occurrences lie further out;
                // the second continues, as they may still reach in.
                if (t - r->setup_interval_ >= to) break;
                if (t + r->duration_ <= from) continue;
                bool cancelled = false;
                for (int k = 0; k < r->cancelled_occurrences_.size() && !cancelled; ++k)
                    cancelled = r->cancelled_occurrences_[k] == id;
                if (cancelled) continue;
                // Keeps a repeated call over an overlapping window from taking the same machines
                // twice.
                if (reservation_in_resource_list(r, t)) continue;
                auto* a = new ReservationAllocation(r, t);
                dprintfx(
                    kRes,
                    "%s: insert new ReservationAllocation for recurring reservation:%s.%d, start time:%d\n",
                    kWalkTag, r->reservation_id_.c_str(), id, static_cast<int>(t));
                // An occurrence on alternate resources holds those; the others the reservation's own.
                bool alternate = false;
                // The alternate vectors run in parallel: entry k gives the start, the partition
                // and the machine names. The loop does not stop at a match, so with several
                // entries for one start the machines add up and the last partition named replaces
                // the earlier one.
                for (int k = 0; k < r->alternate_start_times_.size(); ++k) {
                    if (r->alternate_start_times_[k] != t) continue;
                    // Set by the matching start alone. If no name below resolves to a cmMachine,
                    // the allocation holds no machines rather than falling back to the
                    // reservation's own.
                    alternate = true;
                    if (k < r->alternate_tl_partitions_.size() && !r->alternate_tl_partitions_[k].empty())
                        a->holdPartition(r->tlRecordNamed(r->alternate_tl_partitions_[k]));
                    Vector<string> names = r->alternateMachines(k);
                    for (int i = 0; i < names.size(); ++i) {
                        Machine* m = Machine::find_machine(names[i].c_str());
                        if (auto* cm = dynamic_cast<cmMachine*>(m)) a->addMachine(cm);
                        // Releases the lookup's reference, also for a machine that is not a
                        // cmMachine. addMachine has taken its own by then, so the order matters.
                        if (m) m->rel_ref(nullptr);
                    }
                }
                if (!alternate) a->holdReservationMachines();
                list.push_back(a);
            }
            continue;
        }
        dprintfx(kRes, "%s: One time reservation status:%s, reservation:%s, start time:%d, end time:%d\n",
                 kWalkTag, reservation_state(r->state_), r->reservation_id_.c_str(),
                 static_cast<int>(r->setup_time_), static_cast<int>(r->endTime()));
        // Past WAITING, a one-time reservation is not planned here: in setup or active it already
        // counts in the real books, and addActiveReservationEvents supplies its end.
        if (r->state_ != RESERVATION_WAITING) continue;
        if (to <= r->setup_time_ || from >= r->endTime()) continue;
        if (from > r->setup_time_) {
            dprintfx(kRes, "%s: reservation:%s setp up delay start time:%d, current dispatching time:%d\n",
                     kWalkTag, r->reservation_id_.c_str(), static_cast<int>(r->setup_time_),
                     static_cast<int>(from));
            delayed = true;
        }
        if (reservation_in_resource_list(r, r->start_time_)) continue;
        auto* a = new ReservationAllocation(r, r->start_time_);
        dprintfx(kRes, "%s: insert new ReservationAllocation for one time reservation:%s, start time:%d\n",
                 kWalkTag, r->reservation_id_.c_str(), static_cast<int>(r->setup_time_));
        a->holdReservationMachines();
        list.push_back(a);
    }
    // Released in a loop of its own because the walk above leaves many iterations early with
    // continue. The gathered allocations hold their own references, so their reservations outlive
    // this.
    for (cmReservation* r : reservations) r->rel_ref(kWalkTag);
    addReservationVirtualSpace(list, delayed);
    dprintfx(kTrace, "insert_reservation_virtual_space: Exiting(%d)\n", 9885);
}

void ReservationBookings::addReservationVirtualSpace(const std::vector<ReservationAllocation*>& list,
                                                     bool delayed) {
    static constexpr char kWho[] =
        "void Hard::addReservationVirtualSpace(const SimpleVector<ResourceAllocation*>&, bool)";
    dprintfx(kTrace, "addReservationVirtualSpace: Entered\n");
    VirtualSpaces* vs = virtual_spaces();
    cmPlan* plan = cmPlan::the();
    for (ReservationAllocation* a : list) {
        const int64_t begin = a->getStartTime();
        const int64_t v0 = vs->getTimeAtVirtualSpace(0);
        const string& id = a->reservation()->reservation_id_;
        int point;
        // With V0 at 1000 and a setup that began at 900, a delayed booking gets its point at 1000.
        // getStartTime() still answers 900, as only the point is moved.
        if (delayed && begin < v0) {
            point = HardTimeline::addVirtualSpace(v0);
            dprintfx(kRes,
                     "%s: Add new VirtualSpace vs(%d) with fake start time, orig start time:%d, insert start "
                     "time:%d, reservation id:%s\n",
                     kWho, point, static_cast<int>(begin), static_cast<int>(v0), id.c_str());
        } else {
            point = HardTimeline::addVirtualSpace(begin);
            if (delayed)
                dprintfx(kRes, "%s: Add new VirtualSpace vs(%d) start time:%d, reservation id:%s\n", kWho,
                         point, static_cast<int>(begin), id.c_str());
        }
        // Keeps the point as returned, even when negative, while bookedFirst below is raised to 0.
        // Unbooking needs both: bookedFirst says where to give back from, virtualSpace whether
        // there is a point to remove.
        a->virtualSpace = point;
        dprintfx(kRes, "%s: Add new VS vs(%d) for reservation %s start time:%d\n", kWho, point, id.c_str(),
                 static_cast<int>(begin));
        // A setup begun before V0 without a point of its own holds from V0: what is taken is recorded, so
        // the unbooking gives back just that.
        const int first = point < 0 ? 0 : point;
        // Computed after the point was added, so that first and last are numbered on the same
        // timeline.
        const int last = vs->computeLastInterferingVirtualSpace(a->expectedEndTime());
        a->take(first, last);
        a->bookedFirst = first;
        a->bookedLast = last;
        addToAllocationList(a);
        plan->getClusterAvailabilityVSpace()->addResourceContainer(a->createResourceUpdatingContainer());
    }
    dprintfx(kTrace, "addReservationVirtualSpace: Exiting(%d)\n", 0);
}

// The order matters: the use is given back while the point numbers still hold, the event is found
// by the allocation's address, and the time point goes last. The caller deletes the allocation
// afterwards.
void ReservationBookings::removeReservationAllocation(ReservationAllocation* a) {
    dprintfx(kTrace, "removeReservationAllocation: Entered\n");
    if (!a) return;
    VirtualSpaces* vs = virtual_spaces();
    // Give back over what the booking took, stretched to the points added inside the span since.
    const int first = a->bookedFirst;
    int last = vs->computeLastInterferingVirtualSpace(a->expectedEndTime());
    // A negative first means nothing is booked. Together with the reset below, this keeps a second
    // call from giving the same use back twice.
    if (first >= 0) a->giveBack(first, last);
    a->bookedFirst = a->bookedLast = -1;
    takeOutOfAllocationList(a);
    if (ClusterAvailabilityVSpace* space = cmPlan::the()->availability_space) {
        const int i = findEvent(space, a);
        if (i >= 0) {
            space->removeResourceContainer(i);
            dprintfx(0x100000, "BF PR: %s (s) removed from CAS\n", a->reservation()->reservation_id_.c_str());
        } else {
            dprintfx(1, "ERROR: removeReservationAllocation() did not find %s in CAS.\n",
                     a->reservation()->reservation_id_.c_str());
        }
    }
    // Point 0 is the plan's own beginning and stays, and a negative value means the booking had no
    // point. Only a point above 0 is removed.
    if (a->virtualSpace > 0) HardTimeline::removeVirtualSpace(a->virtualSpace);
    a->virtualSpace = -1;
    dprintfx(kTrace, "removeReservationAllocation: Exiting(%d)\n", 0);
}

void ReservationBookings::clearReservationVirtualSpace() {
    dprintfx(kTrace, "clearReservationVirtualSpace: Entered\n");
    cmPlan* plan = cmPlan::the();
    // Runs from the end because each removal shortens the list. The size is tested again inside
    // the loop in case a removal took out more than one entry.
    for (int i = plan->resource_allocation_list.size() - 1; i >= 0; --i) {
        if (i >= plan->resource_allocation_list.size()) continue;
        auto* a = dynamic_cast<ReservationAllocation*>(plan->resource_allocation_list[i]);
        // The list also holds allocations that are not reservations; those stay, as do the
        // alternate ones.
        if (!a || a->is_alternate) continue;
        removeReservationAllocation(a);
        delete a;
    }
    // Comes after the loop, since each removal looks for its event in this space.
    plan->deleteClusterAvailabilityVSpace();
    dprintfx(kTrace, "clearReservationVirtualSpace: Exiting(%d)\n", 0);
}

// These allocations are neither taken nor put on the allocation list, because their use is already
// in the real books. Booking them as well would count the machines twice; only the release at
// their end is new to the plan.
void ReservationBookings::addActiveReservationEvents(const string* excludeId) {
    static constexpr char kWho[] = "void ReservationBookings::addActiveReservationEvents()";
    cmReservations* all = cmReservations::the();
    if (!all) return;
    ClusterAvailabilityVSpace* space = cmPlan::the()->getClusterAvailabilityVSpace();
    for (cmReservation* r : all->copyActive(kWho)) {
        const bool excluded = excludeId && cut_occurrence_id(r->reservation_id_) == *excludeId;
        if (!excluded && (r->state_ == RESERVATION_SETUP || r->state_ == RESERVATION_ACTIVE)) {
            auto* a = new ReservationAllocation(r, r->start_time_);
            a->virtualSpace = 0;
            a->holdReservationMachines();
            // The event owns the allocation here. It is on no list, so no unbooking would ever
            // delete it.
            space->addResourceContainer(
                new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), true));
        }
        r->rel_ref(kWho);
    }
}

bool ReservationBookings::allocationAt(cmReservation* r, int64_t start, Vector<string>* machines,
                                       string* partition) {
    // Ids are compared with the occurrence part cut on both sides, so this scans the list: the
    // index matches full ids only. The start must be the reservation's own start, not that of its
    // setup.
    const string id = cut_occurrence_id(r->reservation_id_);
    for (ResourceAllocation* a : cmPlan::the()->resource_allocation_list) {
        auto* ra = dynamic_cast<ReservationAllocation*>(a);
        if (!ra || ra->startTime != start || cut_occurrence_id(ra->reservation()->reservation_id_) != id)
            continue;
        // Either output may be null when the caller does not need it. When no allocation matches,
        // both are left as they were.
        if (machines)
            for (cmMachine* m : ra->machines()) machines->insert(m->name());
        // Written even without a partition, so an old value in the caller's string is replaced by
        // an empty one.
        if (partition) *partition = ra->partition() ? ra->partition()->id_ : string();
        return true;
    }
    return false;
}

void ReservationBookings::removeReservationAllocationfromResourcesAllocationList(cmReservation* r) {
    Vector<int> pending;
    // The pending numbers are copied under the read lock, which is released before the plan is
    // changed, so it is not held while removals lock machines.
    r->reservation_lock().pr();
    pending = r->history_pending_occurrences_;
    r->reservation_lock().v();
    const string id = cut_occurrence_id(r->reservation_id_);
    cmPlan* plan = cmPlan::the();
    for (int i = plan->resource_allocation_list.size() - 1; i >= 0; --i) {
        if (i >= plan->resource_allocation_list.size()) continue;
        auto* a = dynamic_cast<ReservationAllocation*>(plan->resource_allocation_list[i]);
        if (!a || cut_occurrence_id(a->reservation()->reservation_id_) != id) continue;
        // With occurrences 4 and 6 pending, the allocation whose start is number 5 in the schedule
        // stays booked. With nothing pending, or for a one-time reservation, each allocation with
        // this id goes.
        if (r->isRecurring() && pending.size() > 0) {
            const int n = r->recurringSchedule().indexAtTime(a->startTime);
            bool listed = false;
            for (int k = 0; k < pending.size() && !listed; ++k) listed = pending[k] == n;
            if (!listed) continue;
        }
        removeReservationAllocation(a);
        delete a;
        dprintfx(kRes,
                 "Hard::cancel_reservation: Reservation %s has been canceled from VS and Resource list.\n",
                 r->reservation_id_.c_str());
    }
}
