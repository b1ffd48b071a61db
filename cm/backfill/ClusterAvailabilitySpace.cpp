// Availability spaces of the backfill plan.
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"

#include <algorithm>

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/cmBackfill.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "util/TextHelpers.h"
#include "util/VirtualSpaces.h"

namespace {
// Plays the cluster's future forward and back on the virtual books, so that a search can ask at
// which event a step first fits. The events are built once, sorted by end time, and the index then
// moves over them, giving demand back or taking it again. The base space applies an event over its
// whole span, while the top-dog space carries one moving time point through the table and changes
// that point's books only. A caller builds with initialize, sets the step, moves the index and
// tests the fit, and the best fit found is kept with a reference.
constexpr const char* kSolutionTag = "del solutionAccumulator";
constexpr const char* kBestTag = "ClusterAvailabilitySpace::solutionExistsAtCurrentIndex";

// One machine anywhere in the step is enough. The walk has no early exit, so the flag is only ever
// raised, and a step without nodes or machines answers false.
bool holdsResources(cmStep* step) {
    bool any = false;
    for_each_node_machine(step, [&](Node*, cmMachine*, NodeMachineUsage*) { any = true; });
    return any;
}

// The pending removal, vacate and resume states count as holding, because such a step still
// occupies its machines until the change is done. A state that is not listed keeps the step out of
// the events.
bool holdsResourcesNow(int state) {
    switch (state) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

// The moving point went from index from to index to: an allocation naming a point it passed names that
// point's new index (one lower after a move forward, one higher after a move back).
void renumberAllocationsBetween(int from, int to) {
    // A move from 2 to 4 gives lo 3, hi 4 and delta -1, so allocations naming points 3 and 4 now
    // name 2 and 3. A move from 4 to 2 gives lo 2, hi 3 and delta +1. The moving point's own old
    // index lies outside the range both ways.
    if (from == to) return;
    const int lo = from < to ? from + 1 : to;
    const int hi = from < to ? to : from - 1;
    const int delta = from < to ? -1 : +1;
    for (ResourceAllocation* a : cmPlan::the()->resource_allocation_list)
        if (a->virtualSpace >= lo && a->virtualSpace <= hi) a->virtualSpace += delta;
}
}  // namespace

bool ClusterAvailabilitySpaceIter::operator*() {
    // The move is a virtual call, so it acts on whichever space the iterator belongs to. The space
    // pointer must be set here, which a default-made iterator lacks. The iterator passed on
    // carries null because only its index is read.
    space->setCurrentIndex(ClusterAvailabilitySpaceIter{index, nullptr});
    return space->solutionExistsAtCurrentIndex();
}

// ---- the base space ----

ClusterAvailabilitySpace::~ClusterAvailabilitySpace() {
    if (best_solution_) best_solution_->rel_ref(kBestTag);
    best_solution_ = nullptr;
}

void ClusterAvailabilitySpace::initialize() {
    retrieveResourceContainers();
    // Set directly and not through setCurrentIndex: newly built events have not been applied, so
    // there is nothing to undo.
    current_index_ = -1;
}

void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter it) {
    dprintfx(0x100000, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", it.index, current_index_);
    // Nothing may be applied twice, so a move to the same index does nothing. From index 1 to 3,
    // events 2 and 3 give back; from 3 to 1 the same two take again. Both loops start one past the
    // lower index, which keeps the two directions exact opposites.
    if (it.index == current_index_ || empty_) return;
    if (it.index > current_index_) {
        for (int i = current_index_ + 1; i <= it.index && i < event_count_; ++i)
            event(i)->increaseVirtualResources();
    } else {
        for (int i = it.index + 1; i <= current_index_ && i < event_count_; ++i)
            event(i)->decreaseVirtualResources();
    }
    current_index_ = it.index;
}

void ClusterAvailabilitySpace::reset() {
    // Going through the virtual move undoes what was applied; writing -1 into the index alone
    // would leave the books changed.
    setCurrentIndex(ClusterAvailabilitySpaceIter{-1, nullptr});
}

void ClusterAvailabilitySpace::resetSchedulingState() {
    if (best_solution_)
        best_solution_->rel_ref("virtual void ClusterAvailabilitySpace::resetSchedulingState()");
    best_solution_ = nullptr;
    // kNoBestIndex is larger than a real index, so the next fit at whatever index counts as an
    // improvement.
    best_index_ = kNoBestIndex;
}

bool ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
    if (empty_) return false;
    // The best index is already known to fit, so returning to it costs no new scheduling run and
    // leaves last_tested_ as it was.
    if (current_index_ == best_index_) return true;
    last_tested_ = current_index_;
    if (cmPlan::the() && cmPlan::the()->fastPathInterruptDue()) {
        dprintfx(0x100000,
                 "FASTPATH: do_dispatching() interrupted in location 3 part II (in top-dog, before "
                 "schedule_step)\n");
        // This false means the test was given up, not that the step does not fit, so a caller must
        // not draw a conclusion about the index from it.
        return false;
    }
    Accumulator* solution = step_ && scheduler_ ? scheduler_->schedule_step(step_, 0) : nullptr;
    dprintfx(0x100000, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0,
             current_index_, event_count_ - 1, solution ? "T" : "F");
    if (!solution) return false;
    // schedule_step hands over a reference, which must be either kept or released. With a best
    // index of 3, a fit at 5 is reported as true but its solution is released; a fit at 2 would
    // replace the best.
    if (best_index_ <= current_index_) {
        solution->rel_ref(kSolutionTag);
        return true;
    }
    if (best_solution_) best_solution_->rel_ref(kBestTag);
    best_solution_ = solution;
    best_index_ = current_index_;
    // The best time is the end of the event at the index, when its resources come free. Index -1
    // lies before the events and gets 0, so a best time of 0 is not a time to start at.
    best_time_ = current_index_ >= 0 && current_index_ < event_count_
                     ? event(current_index_)->getExpectedEndTime()
                     : 0;
    return true;
}

void ClusterAvailabilitySpace::freeAllocatedData() {
    if (best_solution_) best_solution_->rel_ref(kBestTag);
    best_solution_ = nullptr;
    events_.clear();
    event_count_ = 0;
}

void ClusterAvailabilitySpace::addResourceContainer(ResourceUpdatingContainer* e) {
    // The base space takes ownership and records nothing, so the event must not be used after the
    // call. The top-dog space overrides this and keeps it.
    delete e;
}

ClusterAvailabilitySpaceIter ClusterAvailabilitySpace::nextInterference(ClusterAvailabilitySpaceIter it,
                                                                        int64_t duration, int64_t limit) {
    // A negative index starts at event 0. With duration 300 and limit 1000, an event ending at 700
    // reaches exactly 1000 and is passed over, while one ending at 701 is the answer.
    for (int i = std::max(it.index, 0); i < event_count_; ++i)
        if (event(i)->getExpectedEndTime() + duration > limit) return ClusterAvailabilitySpaceIter{i, this};
    return ClusterAvailabilitySpaceIter{event_count_, this};
}

// ---- the top-dog space ----

ClusterAvailabilityVSpace::~ClusterAvailabilityVSpace() {
    // These pointers refer to events that the base class owns and destroys after this destructor
    // has run, so nothing is deleted through them.
    future_events_.clear();
}

void ClusterAvailabilityVSpace::freeAllocatedData() {
    future_events_.clear();
}

void ClusterAvailabilityVSpace::retrieveResourceContainers() {
    // Cleared before events_, whose clearing destroys the objects these pointers refer to.
    future_events_.clear();
    events_.clear();
    event_count_ = 0;
    VirtualSpaces* vs = virtual_spaces();
    // The time of point 0 serves as the present for the whole build, not a fresh reading of the
    // clock, so the events agree with the table.
    const int64_t now = vs->getTimeAtVirtualSpace(0);
    std::vector<std::unique_ptr<ResourceUpdatingContainer>> built;

    // The starting set and the running steps are read under one hold of the collection lock (the
    // caller's), so no step can move from one to the other unseen. global_steppath ranks below a step's
    // lock: the space step's lock is given up around it and taken back as promotable read.
    cmPlan* plan = cmPlan::the();
    for (StartingCMStepContainer* entry : JobStartPreemptCollection::theInstance().startingSet()) {
        // A starting step under removal is passed over here; the walk below accepts
        // REMOVE_PENDING, so it is counted there if it is on the path.
        if (entry->step->state() == Step::REMOVE_PENDING) continue;
        built.push_back(std::make_unique<ResourceUpdatingStartingCMStepContainer>(
            entry, now, entry->step->expectedEndTime(now), PreemptResourcesTracker::TERMINATE));
    }
    {
        if (step_) step_->lock().v();
        step_lock_order::Gap gap;
        cmQueues::the()->global_steppath.lock().pr();
        BT_Path::Stack stack;
        for (void* p = cmQueues::the()->global_steppath.path().BT_Path::locate_first(stack); p;
             p = cmQueues::the()->global_steppath.path().BT_Path::locate_next(stack)) {
            auto* s = static_cast<cmStep*>(p);
            if (!holdsResourcesNow(s->state())) continue;
            if (!holdsResources(s)) {
                dprintfx(0x20000, "BF PR: CAS skip step %s in state %s that doesn't hold any resource.\n",
                         s->id().c_str(), Step::stateName(s->state()));
                continue;
            }
            // Its machines have already been given back through preemption, so an event would
            // return the same demand a second time.
            if (s->resourcesReleasedByPreemption()) continue;
            // An expected end of 1000 with a fudge of 60 gives 1065. The margin keeps the plan
            // from counting on resources at the very second the step is due to end.
            int64_t end = i64toi32(int64_t(s->expectedEndTime()) + s->topDogFudge() + 5);
            if (end <= now) {
                dprintfx(1, "BF PR: expected_end_time for terminating job step %s, %d, is %s now, %d.\n",
                         s->id().c_str(), static_cast<int>(end), end == now ? "equal to" : "earlier than",
                         static_cast<int>(now));
                // An overdue step still occupies its machines, so its end must lie after the
                // present: with now at 1100, an end of 1065 becomes 1101. An end equal to now
                // would also leave setCurrentIndex no time step in which to apply the event.
                end = now + 1;
                dprintfx(1, "BF PR: expected_end_time for job step %s is adjusted to %d.\n", s->id().c_str(),
                         static_cast<int>(end));
            }
            built.push_back(std::make_unique<ResourceUpdatingCMStepContainer>(
                s, now, end, PreemptResourcesTracker::TERMINATE));
        }
        cmQueues::the()->global_steppath.lock().v();
    }
    // Taken back only after the path lock has been given up, which keeps the lock order and
    // restores the mode the caller had.
    if (step_) step_->lock().pr_promote();

    // An allocation may offer no event and is then left out. The others are owned by built and
    // merely listed in future_events_; sorting and moving the owning pointers does not move the
    // objects, so the raw pointers stay valid.
    for (ResourceAllocation* a : plan->resource_allocation_list) {
        ResourceUpdatingContainer* e = a->createResourceUpdatingContainer();
        if (!e) continue;
        future_events_.push_back(e);
        built.push_back(std::unique_ptr<ResourceUpdatingContainer>(e));
    }
    // Stand-in: reservations are not built, so no reservation events.

    if (built.empty()) {
        // With empty_ set, the fit test answers false without running the scheduler.
        empty_ = 1;
        running_count_ = unique_end_count_ = event_count_ = 0;
        return;
    }
    empty_ = 0;
    // End-time order is what the index moves, computeIndexAtTime and the insertion below rely on.
    // The sort is stable, so events of equal end stay in build order: starting steps, running
    // steps, allocations.
    std::stable_sort(built.begin(), built.end(), [](const auto& a, const auto& b) {
        return a->getExpectedEndTime() < b->getExpectedEndTime();
    });
    events_ = std::move(built);
    running_count_ = unique_end_count_ = event_count_ = static_cast<int>(events_.size());
    printResourceContainers();
}

void ClusterAvailabilityVSpace::addResourceContainer(ResourceUpdatingContainer* e) {
    if (!e) return;
    if (e->getStartTime() > virtual_spaces()->getTimeAtVirtualSpace(0)) future_events_.push_back(e);
    events_.push_back(std::unique_ptr<ResourceUpdatingContainer>(e));
    ++event_count_;
    empty_ = 0;
    dprintfx(0x100000, "BF PR: CAS addResourceContainer():\n");
    e->dprintfMe();
    // The new event sinks from the back to its place. Adding an end of 20 to 10, 20, 30 passes the
    // 30 and stops at the equal 20, because the comparison is strict. Without this the order would
    // be lost.
    for (int i = event_count_ - 1;
         i > 0 && events_[i]->getExpectedEndTime() < events_[i - 1]->getExpectedEndTime(); --i)
        std::swap(events_[i], events_[i - 1]);
}

int ClusterAvailabilityVSpace::removeResourceContainer(int i) {
    if (i < 0 || i >= event_count_) return 0;
    ResourceUpdatingContainer* e = event(i);
    // The future list must let go of the pointer before the erase below destroys the event. That
    // list has no order to keep, so the last entry fills the gap.
    if (e->getStartTime() > virtual_spaces()->getTimeAtVirtualSpace(0)) {
        auto f = std::find(future_events_.begin(), future_events_.end(), e);
        if (f != future_events_.end()) {
            *f = future_events_.back();
            future_events_.pop_back();
        }
    }
    events_.erase(events_.begin() + i);
    --event_count_;
    return 1;
}

int ClusterAvailabilityVSpace::findCMStepContainer(cmStep* step) {
    // The type is tested before the cast, since static_cast does not check the object's real kind.
    // The other searches below follow the same rule.
    for (int i = 0; i < event_count_; ++i)
        if (event(i)->type() == ResourceUpdatingContainer::kStep &&
            static_cast<ResourceUpdatingCMStepContainer*>(event(i))->step() == step)
            return i;
    return -1;
}

int ClusterAvailabilityVSpace::findStartingCMStepContainer(cmStep* step) {
    for (int i = 0; i < event_count_; ++i)
        if (event(i)->type() == ResourceUpdatingContainer::kStartingStep) {
            StartingCMStepContainer* entry =
                static_cast<ResourceUpdatingStartingCMStepContainer*>(event(i))->startingContainer();
            // The event may have no entry behind it, so the pointer is tested before its step is
            // compared.
            if (entry && entry->step == step) return i;
        }
    return -1;
}

int ClusterAvailabilityVSpace::findTopDogContainer(TopDog* topDog) {
    for (int i = 0; i < event_count_; ++i)
        if (event(i)->type() == ResourceUpdatingContainer::kTopDog &&
            static_cast<ResourceUpdatingTopDogContainer*>(event(i))->topDog() == topDog)
            return i;
    return -1;
}

int ClusterAvailabilityVSpace::findSchedWindowAllocationContainer(SchedWindowAllocation* allocation) {
    for (int i = 0; i < event_count_; ++i)
        if (event(i)->type() == ResourceUpdatingContainer::kSchedWindow &&
            static_cast<ResourceUpdatingSchedWindowAllocationContainer*>(event(i))->allocation() ==
                allocation)
            return i;
    return -1;
}

int ClusterAvailabilityVSpace::computeIndexAtTime(int64_t t) {
    // Searching from the back finds the last event of an equal group: with ends 10, 20, 20, 30 and
    // t at 20 the answer is 2, and with t at 5 it is -1.
    for (int i = event_count_ - 1; i >= 0; --i)
        if (event(i)->getExpectedEndTime() <= t) return i;
    return -1;
}

void ClusterAvailabilityVSpace::printResourceContainers() {
    // Tested first so that the walk over the events is skipped when nothing would be printed.
    if (!dprintf_flag_is_set(0x100000)) return;
    for (int i = 0; i < event_count_; ++i) event(i)->dprintfMe();
    dprintfx(0x100000, "BF PR: total running steps = %d; total unique end times = %d\n", running_count_,
             unique_end_count_);
}

int ClusterAvailabilityVSpace::movePointTo_(int c, int64_t t) {
    VirtualSpaces* vs = virtual_spaces();
    const int64_t T = vs->getTimeAtVirtualSpace(c);
    const int from = c;
    if (t > T) {
        // With point 1 at 150 and points 2, 3, 4 at 200, 300, 400, a move to 300 passes points 2
        // and 3 and lands at index 3. Passing equal times here, and stopping at them on the way
        // back, puts the point after its equals in both directions.
        while (c + 1 < vs->numSpaces && vs->getTimeAtVirtualSpace(c + 1) <= t) {
            std::swap(vs->spaceSlots[c], vs->spaceSlots[c + 1]);
            ++c;
        }
    } else if (t < T) {
        // The bound c > 1 keeps the point from changing places with point 0, which stands for the
        // present.
        while (c > 1 && vs->getTimeAtVirtualSpace(c - 1) > t) {
            std::swap(vs->spaceSlots[c], vs->spaceSlots[c - 1]);
            --c;
        }
    }
    // Every point the moving one passed shifted by one place towards where it came from: the allocations
    // naming those points follow in one walk of the list, not one walk per point passed.
    renumberAllocationsBetween(from, c);
    vs->currentSpace = vs->lastSpace = c;
    // The new time is written only once the point is in its final slot; the loops compare the
    // neighbours with t, so the old time does not disturb them.
    vs->setTimeAtVirtualSpace(c, t);
    return c;
}

void ClusterAvailabilityVSpace::setCurrentIndex(ClusterAvailabilitySpaceIter it, int64_t newTime) {
    VirtualSpaces* vs = virtual_spaces();
    // Only the search's index moves give way to a fast-path arrival: a move of a point to a given time
    // must always land, or the table would leave time order.
    if (newTime == -1 && cmPlan::the() && cmPlan::the()->fastPathInterruptDue()) {
        dprintfx(0x100000,
                 "FASTPATH: do_dispatching() interrupted in location 3 part I (in top-dog, before "
                 "setCurrentIndex)\n");
        // Neither the index nor the books have changed at this point, so the space stays
        // consistent and a later move can start from here.
        return;
    }
    dprintfx(0x20000000000ULL, "ClusterAvailabilityVSpace::setCurrentIndex: Entered\n");
    if (newTime == -1)
        newTime = it.index < 0 || it.index >= event_count_ ? vs->getTimeAtVirtualSpace(0)
                                                           : event(it.index)->getExpectedEndTime();
    const int c = vs->currentSpace;
    const int64_t T = vs->getTimeAtVirtualSpace(c);
    dprintfx(0x100000, "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%d new_TIME=%d\n",
             current_index_, it.index, c, static_cast<int>(T), static_cast<int>(newTime));
    // Events of one end time are applied together, so equal times mean the group is already on the
    // books. The recorded index then stays as it was, possibly at another member of the group,
    // which groupEnd evens out on the next move.
    if (newTime == T) return;

    // Events of equal end time are applied as one group.
    auto groupEnd = [this](int i) {
        // With ends 10, 20, 20, 30, index 1 becomes 2. A move from 0 to 1 therefore applies events
        // 1 and 2, as both are over at time 20; stopping at 1 would leave the point short of
        // resources that are free.
        if (i < 0 || i >= event_count_) return i;
        const int64_t end = event(i)->getExpectedEndTime();
        while (i + 1 < event_count_ && event(i + 1)->getExpectedEndTime() == end) ++i;
        return i;
    };
    const int oldX = groupEnd(current_index_);
    const int newX = groupEnd(it.index);
    if (oldX != current_index_) dprintfx(0x20000, "BF PR: _index %d adjusted to %d\n", current_index_, oldX);
    if (newX != it.index) dprintfx(0x20000, "BF PR: index %d adjusted to %d\n", it.index, newX);

    // The point moves before the books change, because the events below are applied to the slot it
    // has reached.
    const int c2 = movePointTo_(c, newTime);
    if (newTime > T) {
        dprintfx(0x20000, "BF PR: moving forward in time. TD VS old=%d new=%d\n", c, c2);
        // Moving from 100 to 300, an event spanning 50 to 200 gives back. One spanning 150 to 250
        // is skipped here, as it was never charged at 100 and is over by 300. One spanning 200 to
        // 400 is charged by the loop after this.
        for (int i = oldX + 1; i <= newX && i < event_count_; ++i)
            if (event(i)->getStartTime() <= T) event(i)->increaseVirtualResources(c2, c2);
        if (c2 != c)
            for (ResourceUpdatingContainer* e : future_events_)
                if (e->getStartTime() > T && e->getStartTime() <= newTime &&
                    e->getExpectedEndTime() > newTime)
                    e->decreaseVirtualResources(c2, c2);
    } else {
        dprintfx(0x20000, "BF PR: moving back in time. TD VS old=%d new=%d\n", c, c2);
        // The mirror of the forward move: going from 300 to 100, the event spanning 200 to 400 has
        // not started yet and gives back, then the one spanning 50 to 200 is charged again. The
        // conditions must stay matched with those above, or a round trip would leave the books
        // changed.
        if (c2 != c)
            for (ResourceUpdatingContainer* e : future_events_)
                if (e->getStartTime() > newTime && e->getStartTime() <= T && e->getExpectedEndTime() > T)
                    e->increaseVirtualResources(c2, c2);
        for (int i = newX + 1; i <= oldX && i < event_count_; ++i)
            if (event(i)->getStartTime() <= newTime) event(i)->decreaseVirtualResources(c2, c2);
    }
    // The index asked for is recorded, not the end of its group; the next move widens it again.
    current_index_ = it.index;
    dprintfx(0x20000000000ULL, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", __LINE__);
}
