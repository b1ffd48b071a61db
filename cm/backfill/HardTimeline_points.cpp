// The time points of the backfill plan: insertion, moves and removal, and the range a placement covers.
#include <cstdlib>

#include "cm/PreemptResourcesTracker.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTimeline.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "util/VirtualSpaces.h"

namespace {
constexpr uint64_t kTrace = 0x40000000000ULL;

// Allocations refer to a point by its index and the points hold no link back, so the question is
// answered by a scan of the whole allocation list. Moves and removals refuse on a hit.
bool pointHoldsAllocation(int i) {
    for (ResourceAllocation* a : cmPlan::the()->resource_allocation_list)
        if (a->virtualSpace == i) return true;
    return false;
}
}  // namespace

// Opens a slot at the end of the table, swaps it down to its place, copies the preceding point's
// books into it and lets moveVirtualSpace carry it on to t. With points at 100, 200 and 300 and t
// = 200, the slot starts at index 3, passes 300 and stops at index 2, behind the point of equal
// time; allocations on V2 are renumbered to V3.
int HardTimeline::addVirtualSpace(int64_t t) {
    VirtualSpaces* vs = virtual_spaces();
    if (t < vs->getTimeAtVirtualSpace(0)) return -1;
    dprintfx(kTrace, "addVirtualSpace: Entered\n");
    ClusterAvailabilityVSpace* space = cmPlan::the()->getClusterAvailabilityVSpace();
    (void)space;

    const int savedCurrent = vs->currentSpace;
    const int n = vs->numSpaces;
    vs->growSpaceSlots(n + 1);
    vs->numSpaces = n + 1;
    int p = n;
    // The strict comparison keeps equal times in order of insertion, and stopping at 1 leaves V0
    // in place.
    while (p > 1 && t < vs->getTimeAtVirtualSpace(p - 1)) {
        std::swap(vs->spaceSlots[p - 1], vs->spaceSlots[p]);
        --p;
    }
    // The renumbering that follows leaves no allocation naming p, without which the move below
    // would refuse the new point.
    vs->currentSpace = vs->lastSpace = p;
    for (ResourceAllocation* a : cmPlan::the()->resource_allocation_list)
        if (a->virtualSpace >= p) ++a->virtualSpace;

    // The new point starts as its predecessor; the move brings it forward to t through the events.
    vs->setTimeAtVirtualSpace(p, vs->getTimeAtVirtualSpace(p - 1));
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(p);
    // None of the refusals of moveVirtualSpace should apply here: t was checked against V0, p is
    // inside the table and no allocation names it. A failure would leave a point with half-built
    // books, hence the abort.
    const int index = moveVirtualSpace(p, t);
    if (index < 0) {
        dprintfx(1,
                 "BF PR: VR tried to add a new virtual space and move it, but encountered a data integrity "
                 "violation. Aborting.\n");
        std::abort();
    }
    // The caller's lastSpace is not kept. A caller that works on a wider range has to set or
    // restore it after this call.
    vs->currentSpace = vs->lastSpace = savedCurrent;
    dprintfx(0x20000, "BF PR: VR add  V%d at time %d\n", index, static_cast<int>(t));
    dprintfx(kTrace, "addVirtualSpace: Exiting(%d)\n", __LINE__);
    return index;
}

// Turns the old and the new time into event indices and steps the availability space from one to
// the other with the range narrowed to point i, so that the events in between are applied to that
// point's books. Each refusal comes before any change to the table.
int HardTimeline::moveVirtualSpace(int i, int64_t t) {
    VirtualSpaces* vs = virtual_spaces();
    const int ti = static_cast<int>(t);
    if (i < 0 || i >= vs->numSpaces) {
        dprintfx(
            1,
            "BF PR: VR ERROR: move V%d to %d failed - virtual space is outside currently allocated range "
            "[V%d, V%d]\n",
            i, ti, 0, vs->numSpaces - 1);
        return -1;
    }
    if (i == 0) {
        dprintfx(
            1, "BF PR: VR ERROR: move V%d to time %d failed - virtual space V0 is not allowed to be moved\n",
            0, ti);
        return -1;
    }
    if (pointHoldsAllocation(i)) {
        dprintfx(1,
                 "BF PR: VR ERROR: move V%d to time %d failed - ResourceAllocation present at this virtual "
                 "space\n",
                 i, ti);
        return -1;
    }
    const int64_t now = vs->getTimeAtVirtualSpace(0);
    // A move to exactly the time of V0 is allowed.
    if (t < now) {
        dprintfx(1, "BF PR: VR ERROR: move V%d to time %d failed - requested time is before now, %d\n", i, ti,
                 static_cast<int>(now));
        return -1;
    }
    dprintfx(kTrace, "moveVirtualSpace: Entered\n");
    ClusterAvailabilityVSpace* space = cmPlan::the()->getClusterAvailabilityVSpace();
    const int savedCurrent = vs->currentSpace;
    const int savedLast = vs->lastSpace;
    const int64_t oldTime = vs->getTimeAtVirtualSpace(i);
    vs->currentSpace = vs->lastSpace = i;
    const int oldIndex = space->computeIndexAtTime(oldTime);
    const int newIndex = space->computeIndexAtTime(t);
    // The space is first put at the point's old time without touching the books; the next call
    // then covers just the stretch from there to t.
    space->setCurrentIndexNoUpdate(space->iterAt(oldIndex));
    space->setCurrentIndex(space->iterAt(newIndex), t);
    // The point can change its index on the way, so the index is read back from currentSpace,
    // before the caller's range is restored over it.
    const int result = vs->currentSpace;
    vs->setTimeAtVirtualSpace(result, t);
    vs->currentSpace = savedCurrent;
    vs->lastSpace = savedLast;
    dprintfx(0x20000, "BF PR: VR move V%d at time %d to V%d at time %d\n", i, static_cast<int>(oldTime),
             result, ti);
    dprintfx(kTrace, "moveVirtualSpace: Exiting(%d)\n", __LINE__);
    return result;
}

// Swaps the point upwards until it is last, then shortens the table. Removing V2 of V0 to V4
// brings V3 and V4 down to V2 and V3 and leaves the removed slot at index 4, where the next
// insertion takes it up. currentSpace and lastSpace are not adjusted; that is left to the caller.
int HardTimeline::removeVirtualSpace(int i) {
    VirtualSpaces* vs = virtual_spaces();
    // A refusal answers 0, so that callers can tell that the point is still there.
    if (i < 0 || i >= vs->numSpaces) {
        dprintfx(1,
                 "BF PR: VR ERROR: remove V%d failed - virtual space is outside currently allocated range "
                 "[V%d, V%d]\n",
                 i, 0, vs->numSpaces - 1);
        return 0;
    }
    if (i == 0) {
        dprintfx(1, "BF PR: VR ERROR: remove V%d failed - virtual space V0 is not allowed to be removed\n",
                 i);
        return 0;
    }
    if (pointHoldsAllocation(i)) {
        dprintfx(1, "BF PR: VR ERROR: remove V%d failed - ResourceAllocation present at this virtual space\n",
                 i);
        return 0;
    }
    dprintfx(kTrace, "removeVirtualSpace: Entered\n");
    // Comparing with > is enough, since an allocation on i itself was refused above.
    for (ResourceAllocation* a : cmPlan::the()->resource_allocation_list)
        if (a->virtualSpace > i) --a->virtualSpace;
    for (int p = i; p + 1 < vs->numSpaces; ++p) std::swap(vs->spaceSlots[p], vs->spaceSlots[p + 1]);
    --vs->numSpaces;
    dprintfx(0x20000, "BF PR: VR remove V%d\n", i);
    dprintfx(kTrace, "removeVirtualSpace: Exiting(%d)\n", __LINE__);
    return 1;
}

// Answers 1 for just those points that removeVirtualSpace would accept.
int HardTimeline::isEmptyVirtualSpace(int i) {
    const VirtualSpaces* vs = virtual_spaces();
    return i >= 1 && i < vs->numSpaces && !pointHoldsAllocation(i) ? 1 : 0;
}

int HardTimeline::computeLastInterferingVirtualSpace(cmStep* step) {
    const VirtualSpaces* vs = virtual_spaces();
    // The run is measured from the current point, so currentSpace must be set before the call: a
    // point at 1000 and 600 seconds remaining give an end of 1600. The range itself is not
    // changed.
    const int64_t end = vs->getTimeAtVirtualSpace(vs->currentSpace) + step->expectedWallClockRemaining();
    const int result = vs->computeLastInterferingVirtualSpace(end);
    // The flag is tested first so that the step's id is not built for a line that is not logged.
    if (dprintf_flag_is_set(0x20000))
        dprintfx(0x20000, "BF PR: last interfering virtual space for %s end=%d is V%d..%d\n",
                 step->id().c_str(), static_cast<int>(end), vs->currentSpace, result);
    return result;
}

int HardTimeline::computeLastInterferingVirtualSpace_coschedule(cmJob* job) {
    int result = 0;
    if (!job) return result;
    JobStep::step_cursor_t cur = nullptr;
    // Each step is measured from the same current point, as they start together; last points V3
    // and V5 give V5.
    for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur)) {
        const int last = computeLastInterferingVirtualSpace(static_cast<cmStep*>(s));
        if (last > result) result = last;
    }
    return result;
}

void HardTimeline::calculateInterfereTime(cmStep* step, int mode) {
    if (mode == 1) return;
    // Stand-in: reservations are not built; a step is bound to none and no reservation time points
    // exist to insert.
    VirtualSpaces* vs = virtual_spaces();
    // currentSpace is taken as given; the range then runs from it to the end of the step's run.
    vs->lastSpace = computeLastInterferingVirtualSpace(step);
}
