// Top dogs: the search for a blocked step's earliest start, and the top dogs across cycles.
#include <algorithm>
#include <deque>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/Solution.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "util/VirtualSpaces.h"

namespace {
constexpr uint64_t kTrace = 0x40000000000ULL;
constexpr int kNoLimit = 2147483647;  // a START_CLASS term that names no limit

// Null when the current scheduler is absent or not a Hard, so callers test the result before using
// it.
Hard* theHard() {
    return dynamic_cast<Hard*>(Scheduler::current());
}

// The job is part of the test because the caller goes on to walk the job's coscheduled steps.
bool isCoscheduled(cmStep* step) {
    StepVars* v = step->stepVars();
    return v && (v->flags_ & StepVars::kCoschedule) && step->cmjob();
}

// Saves the table's operation range and restores it when it goes.
class RangeSaver {
  public:
    // Keeps indices, not times, and puts them back on every way out of the scope.
    RangeSaver() : vs_(virtual_spaces()), current_(vs_->currentSpace), last_(vs_->lastSpace) {}
    ~RangeSaver() {
        vs_->currentSpace = current_;
        vs_->lastSpace = last_;
    }
    RangeSaver(const RangeSaver&) = delete;
    RangeSaver& operator=(const RangeSaver&) = delete;

  private:
    VirtualSpaces* vs_;
    int current_;
    int last_;
};

// Takes the step's demand from the virtual books of the current range, its machines locked.
void chargeVirtual(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method) {
    // The books are changed from currentSpace to lastSpace, so the caller sets that range first.
    // The machine locks are held across the change.
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    PreemptResourcesTracker::decreaseVirtualResourcesBy(step, method, false);
    PreemptResourcesTracker::unlockMachinesOf(step);
}

// The search over the sub-intervals of the space's events (each ends where an allocation begins before a
// run started there would end), a binary search in each: true with lo the earliest fitting index.
bool searchSubIntervals(ClusterAvailabilityVSpace& space, cmStep* step, const std::vector<int64_t>& starts,
                        int64_t interval, int64_t D, int& lo) {
    // Within one sub-interval no further allocation comes into the way of the run, so a start that
    // fits is taken to imply that later ones fit too; that is what permits a binary search. Across
    // sub-intervals this does not hold, so they are tried in order of time and the first with a
    // solution wins. The starts must be sorted in ascending order, as k just moves forward.
    const int count = space.eventCount();
    size_t k = 0;
    lo = 0;
    while (lo < count) {
        // The candidate starts are the times at which events end.
        const int64_t t = space.event(lo)->getExpectedEndTime();
        if (t > interval) {
            dprintfx(0x100000,
                     "BF PR: compute_top_dog_start_time(%s) begin time after top_dog_interval, No solution "
                     "exist.\n",
                     step->id().c_str());
            break;
        }
        dprintfx(0x100000000ULL, "RES: Time at beginning of sub-interval: %d.\n", static_cast<int>(t));
        while (k < starts.size() && starts[k] <= t + D) ++k;
        // starts[k] is now the first allocation start after the end of a run begun at t. With t =
        // 100, D = 50 and starts 120, 150 and 200, the first two are passed and S is 200: a run
        // begun after 150 would still be going then, which is where this sub-interval closes.
        int hi;
        if (k >= starts.size()) {
            dprintfx(0x100000000ULL, "RES: This is the last sub-interval.\n");
            // No allocation starts later, so the region reaches to the last event.
            hi = count;
        } else {
            const int64_t S = starts[k];
            hi = space.nextInterference(space.iterAt(lo), D, S).index;
            dprintfx(0x100000000ULL, "RES: Time at end of sub-interval[%d]: %d.\n", static_cast<int>(k),
                     static_cast<int>(S));
        }
        dprintfx(0x100000, "BF PR: binary searching region [%d, %d]\n", lo, hi);
        int n = hi - lo;
        // Testing the iterator makes the placement attempt at mid. A fit keeps the lower half, a
        // failure moves lo past mid. For the region 4 to 9 with a first fit at 6, mid 6 fits and
        // leaves n = 2, then mid 5 fails and lo ends at 6.
        while (n > 0) {
            const int half = n / 2;
            const int mid = lo + half;
            ClusterAvailabilitySpaceIter it = space.iterAt(mid);
            if (*it) {
                if (half == 0) break;
                n = half;
            } else {
                lo = mid + 1;
                n = n - half - 1;
            }
            // Looked at after an attempt, since a single search can make many. A solution found
            // before the interruption is still reported below; the caller drops it.
            if (cmPlan::the()->fastPathInterruptDue()) break;
        }
        // The index comes from the space's recorded best and not from lo, which an interrupted
        // search may have left short of it.
        if (space.bestSolution()) {
            lo = space.bestIndex();
            return true;
        }
        if (cmPlan::the()->fastPathInterruptDue()) break;
        // Nothing fitted here, so the next region begins where this one closed.
        lo = hi;
    }
    return false;
}
}  // namespace

// ---- the search ----

int64_t HardTimeline::compute_top_dog_search_interval(ClusterAvailabilityVSpace& space) {
    // The result is a point in time, compared with event times by the search: a last event ending
    // at 5000 and a longest limit of 3600 give 8600. The events are taken to be in order of time,
    // the last one being the latest.
    const int64_t last =
        space.eventCount() > 0 ? space.event(space.eventCount() - 1)->getExpectedEndTime() : 0;
    return last + cmPlan::the()->longest_wall_clock_limit;
}

// Adds a scratch point at the present time and lets the search try placements on it. On success
// the point is moved to the time of the event found and stays in the table, named by the new top
// dogs, whose demand is charged over their runs; on failure it is removed. Null comes back without
// events, without a fitting start or after a fast-path interruption.
TopDog* HardTimeline::compute_top_dog_start_time(cmStep* step) {
    cmPlan* plan = cmPlan::the();
    VirtualSpaces* vs = virtual_spaces();
    ClusterAvailabilityVSpace* space = plan->getClusterAvailabilityVSpace(step);
    dprintfx(kTrace, "compute_top_dog_start_time: Entered\n");
    space->printResourceContainers();
    const int savedCurrent = vs->currentSpace;
    const int savedLast = vs->lastSpace;
    // Without events there is no later time to try. This return comes before the step, the space
    // or the table has been changed, so nothing has to be undone.
    if (space->eventCount() == 0) {
        dprintfx(kTrace, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
        return nullptr;
    }

    // The search flag, the space's step and its scheduling state hold for this search alone. There
    // is no return between here and the lines that undo them.
    step->setTopDogSearch(true);
    space->setStep(step);
    space->resetSchedulingState();
    const int64_t interval = compute_top_dog_search_interval(*space);
    const int64_t D = step->expectedWallClockRemaining();
    const int64_t now = vs->getTimeAtVirtualSpace(0);
    // Stand-in: reservations are not built, so no reservation time points are inserted.
    DstgSchedHelper& dstg = DstgSchedHelper::theInstance();
    // Goes ahead of the scratch point: a point inserted below an index moves that index up, and
    // the index is held in a local variable from there on.
    if (dstg.countOfSchedWindows() != 0) dstg.insertSchedWindowVirtualSpaces(step, now, D + interval);
    // Read once before the attempts, so that the assignment and the choice of method below go by
    // the same state.
    const int state = step->state();
    dprintfx(0x100000, "BF PR: compute_top_dog_start_time(%s) now = %d\n", step->id().c_str(),
             static_cast<int>(now));

    // The time equals that of V0, so the insertion is not refused, and the point lands behind any
    // others of that time, never on V0.
    const int point = addVirtualSpace(now);
    vs->currentSpace = vs->lastSpace = point;

    // Sorted for searchSubIntervals, which walks them once from front to back. Equal starts do no
    // harm, as they are passed together.
    std::vector<int64_t> starts;
    for (ResourceAllocation* a : plan->resource_allocation_list) starts.push_back(a->getStartTime());
    std::sort(starts.begin(), starts.end());

    int lo = 0;

    // The attempts are first made with the cheap refusal of placements that cannot succeed (see
    // Hard::beginQuickRefusal) and with the reasons muted. A search that finds a start keeps the same
    // start and drops its reasons; one that finds none leaves its reasons and messages in the step, so it
    // makes every attempt again in full, from the reasons, messages and fabric rotation it started with.
    // With the placement's debug lines on, every attempt is full the first time.
    Hard* hard = theHard();
    const bool quick = hard && !dprintf_flag_is_set(~D_ALWAYS);
    std::deque<string> reasonsBefore;
    string messagesBefore;
    uint64_t mutedBefore = 0;
    if (quick) {
        reasonsBefore = SchedulingReasons::list();
        step->getMessages(messagesBefore);
        hard->beginQuickRefusal();
        // The counter runs on from earlier use, so its value is noted and later compared rather
        // than tested for zero.
        mutedBefore = SchedulingReasons::mutedCount();
        SchedulingReasons::setMuted(true);
    }
    bool found = searchSubIntervals(*space, step, starts, interval, D, lo);
    bool partial = false;
    if (quick) {
        SchedulingReasons::setMuted(false);
        // Partial means that the first pass left something out, be it a muted reason or a cheap
        // refusal. When neither happened, that pass was already complete and a failed search need
        // not be repeated.
        partial = SchedulingReasons::mutedCount() != mutedBefore;
        partial = hard->endQuickRefusal() > 0 || partial;
    }
    // partial can be set just in the quick case, so hard is not null in here. The second search
    // starts again from the first event, as searchSubIntervals resets lo.
    if (partial && !found && !plan->fastPathInterruptDue()) {
        SchedulingReasons::clear();
        for (const string& r : reasonsBefore) SchedulingReasons::addReason(r);
        step->setMessages(messagesBefore);
        hard->rewindAttempts();
        found = searchSubIntervals(*space, step, starts, interval, D, lo);
    }

    // An interruption outweighs a start that was found: the flag is left set in the plan and the
    // scratch point is removed like that of a failed search.
    if (plan->fastPathInterruptDue()) {
        dprintfx(
            0x100000,
            "FASTPATH: do_dispatching() interrupted in location 3 part III (in top-dog, after schedule_step, "
            "before virtual_assign)\n");
        plan->dispatch_interrupted = true;
        found = false;
    }

    TopDog* last = nullptr;
    if (!found) {
        // Goes by currentSpace and not by the index from the insertion, because moving a point
        // through the space can change its index. No top dog names the point yet, so the removal
        // is not refused on that account.
        removeVirtualSpace(vs->currentSpace);
    } else {
        // The index move never gives way to a fast-path arrival here: the interruption was tested above.
        space->setCurrentIndex(space->iterAt(lo), space->event(lo)->getExpectedEndTime());
        // A preempted step gets no new virtual assignment; it is charged below with SUSPEND
        // instead of TERMINATE.
        if (state != Step::PREEMPTED && hard) hard->virtual_assign_step(step, space->bestSolution());
        if (hard && step->job_type_ == Step::kJobTorusline) hard->setTlTopDogInterference(step);
        // Coscheduled steps start together, so each gets a top dog of its own at the same point.
        // If the walk yields nothing, the step stands alone.
        std::vector<cmStep*> members;
        if (isCoscheduled(step)) {
            JobStep::step_cursor_t cur = nullptr;
            for (Step* s = step->cmjob()->getFirstCoscheduleStep(cur); s;
                 s = step->cmjob()->getNextCoscheduleStep(cur))
                members.push_back(static_cast<cmStep*>(s));
        }
        if (members.empty()) members.push_back(step);
        std::vector<TopDog*> made;
        for (cmStep* m : members) made.push_back(new TopDog(m));
        // Chosen by the state of the step searched for and used for the whole set.
        // removeTopDogConsumer has to give the demand back with the same method.
        const PreemptResourcesTracker::_backfill_preempt_method method =
            state == Step::PREEMPTED ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
        // The members share the start but not the length of run, so lastSpace is widened for each
        // one's charge and put back before the next. With the current point V2 at 1000, V3 at
        // 1500, V4 at 2000 and 600 seconds to run, the end is 1600 and the charge covers V2 and
        // V3.
        for (TopDog* td : made) {
            td->virtualSpace = vs->currentSpace;
            td->startTime = vs->getTimeAtVirtualSpace(vs->currentSpace);
            td->computedAt = now;
            td->recordUsage();
            const int savedLastHere = vs->lastSpace;
            vs->lastSpace = computeLastInterferingVirtualSpace(td->step());
            chargeVirtual(td->step(), method);
            vs->lastSpace = savedLastHere;
        }
        last = made.back();
    }

    // The caller's range comes back on success and failure alike, ahead of the returns below.
    vs->currentSpace = savedCurrent;
    vs->lastSpace = savedLast;
    space->setStep(nullptr);
    space->resetSchedulingState();
    step->setTopDogSearch(false);

    // Tested before the missing result, so that an interrupted search is not logged as one without
    // a solution.
    if (plan->dispatch_interrupted) {
        dprintfx(0x100000, "FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n");
        dprintfx(kTrace, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
        return nullptr;
    }
    if (!last) {
        dprintfx(1, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", step->id().c_str(),
                 static_cast<int>(now));
        dprintfx(kTrace, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
        return nullptr;
    }
    dprintfx(1, "BF PR: TopDog = %s, now = %d, future = %d, VS = %d\n", last->step()->id().c_str(),
             static_cast<int>(now), static_cast<int>(last->startTime), last->virtualSpace);
    dprintfx(kTrace, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
    return last;
}

// ---- top dogs across cycles ----

void HardTimeline::setTopDogData(TopDog* td) {
    // The step's data is written here, hence the exclusive lock. retireTopDogsOfCycle calls this
    // after clearing the former top dogs.
    cmStep* s = td->step();
    s->lock().p();
    s->setTopDogData(td);
    s->lock().v();
}

void HardTimeline::clearTopDogData(TopDog* td) {
    cmStep* s = td->step();
    s->lock().p();
    s->clearTopDogData();
    s->lock().v();
}

void HardTimeline::printTopDogData(TopDog* td) {
    cmStep* s = td->step();
    // Reporting just reads the step, so the shared mode is enough; v() releases either mode.
    s->lock().pr();
    s->printTopDogData(td);
    s->lock().v();
}

// Writes the log line and changes nothing. It reads the step through td, so it has to run before
// td is deleted.
void HardTimeline::formerTopDog(TopDog* td) {
    dprintfx(0x100000, "TD: Step %s is no longer a top dog.\n", td->step()->id().c_str());
}

// Undoes the charge made when the top dog was planned: same points, same machines, opposite sign.
// td->virtualSpace must name a point of the present table, so a persistent top dog has to be
// restored first, its index being -1 between cycles. The object itself is not deleted here.
void HardTimeline::removeTopDogConsumer(TopDog* td) {
    cmStep* s = td->step();
    dprintfx(0x100000, "TD: removeTopDogConsumer(%s) removing step from V%d\n", s->id().c_str(),
             td->virtualSpace);
    // A scale-across step's next search starts from the start it had.
    if (ScaleAcrossStepData* data = s->scaleAcrossData()) data->_top_dog_start_time = td->getStartTime();
    VirtualSpaces* vs = virtual_spaces();
    {
        RangeSaver saved;
        // The range is rebuilt from the top dog's own point and expected end, to reach the points
        // that its charge covered.
        vs->currentSpace = td->virtualSpace;
        vs->lastSpace = vs->computeLastInterferingVirtualSpace(td->expectedEndTime());
        PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
        // An idle step was charged with TERMINATE and a preempted one with SUSPEND; the choice
        // here matches that for both.
        PreemptResourcesTracker::increaseVirtualResourcesBy(
            s,
            s->state() == Step::IDLE ? PreemptResourcesTracker::TERMINATE : PreemptResourcesTracker::SUSPEND,
            false);
        PreemptResourcesTracker::unlockMachinesOf(s);
        td->preempt();
        // With the mark cleared, the end of the cycle does not carry this top dog over.
        td->persistent = false;
        // Comes last, because locking the machines and giving the demand back go by the step's
        // assignment.
        if (Hard* hard = theHard()) hard->virtual_unassign_single_step(s);
    }
}

// Gives each kept top dog a new point in this cycle's table and charges its demand again. V0 must
// already carry the time of the new cycle, as overdue starts are judged by it. A start that has
// come due is put off to one second after now if the step's fudge covers the delay; otherwise the
// top dog is released.
void HardTimeline::initializePersistentTopDogs() {
    cmPlan* plan = cmPlan::the();
    VirtualSpaces* vs = virtual_spaces();
    dprintfx(kTrace, "initializePersistentTopDogs: Entered\n");
    dprintfx(0x100000, "TD: Restore %d persistent top-dog step(s).\n", plan->persistent_top_dogs.size());
    RangeSaver saved;
    SimpleVector<TopDog*>& list = plan->persistent_top_dogs;
    const int64_t now = vs->getTimeAtVirtualSpace(0);
    for (int i = 0; i < list.size(); ++i) {
        TopDog* td = list[i];
        cmStep* s = td->step();
        dprintfx(0x20000, "TD: Restore persistent top-dog %s\n", s->id().c_str());
        bool restore = true;
        // A restored start must lie after now, so one equal to now is already one second late.
        // With now = 100 and a start of 95 the delay is 6: a fudge of 10 shrinks to 4 and the
        // start becomes 101, while a fudge of 5 is not enough.
        if (td->startTime <= now) {
            const int64_t delay = now + 1 - td->startTime;
            const int fudge = s->topDogFudge();
            if (delay <= fudge) {
                s->setTopDogFudge(static_cast<int>(fudge - delay));
                dprintfx(0x100000, "TD: adjust persistent top-dog fudge for step %s from %ds to %ds\n",
                         s->id().c_str(), fudge, s->topDogFudge());
                dprintfx(0x100000, "TD: start_time for persistent top-dog %s, %d, is %s now, %d.\n",
                         s->id().c_str(), static_cast<int>(td->startTime),
                         td->startTime == now ? "equal to" : "earlier than", static_cast<int>(now));
                td->startTime = now + 1;
                dprintfx(0x100000, "TD: start_time for persistent top-dog %s is adjusted to %d.\n",
                         s->id().c_str(), static_cast<int>(td->startTime));
            } else {
                // The allowance is used up even though the top dog is given up.
                s->setTopDogFudge(0);
                dprintfx(0x100000,
                         "TD: remaining persistent fudge of %ds is not enough to account for %ds of increase "
                         "in start "
                         "time for step %s\n",
                         fudge, static_cast<int>(delay), s->id().c_str());
                const int64_t oldStart = td->startTime;
                // Set for the trial, so that expectedEndTime() is asked with the new start in
                // place; the old start is put back below.
                td->startTime = now + 1;
                const int64_t newEnd = td->expectedEndTime();
                bool interferes = false;
                // The scan decides which message is logged; the top dog is released in either
                // case.
                for (int j = i + 1; j < list.size(); ++j) {
                    TopDog* other = list[j];
                    // Two runs overlap when each begins before the other is over. A trial run from
                    // 101 to 161 meets one from 150 to 210, but not one that starts at 161.
                    if (other->startTime < newEnd && other->expectedEndTime() >= td->startTime) {
                        dprintfx(
                            0x100000,
                            "TD: top-dog %s with new start_time=%d end_time=%d interferes with top-dog %s "
                            "start_time=%d end_time=%d\n",
                            s->id().c_str(), static_cast<int>(td->startTime), static_cast<int>(newEnd),
                            other->step()->id().c_str(), static_cast<int>(other->startTime),
                            static_cast<int>(other->expectedEndTime()));
                        interferes = true;
                        break;
                    }
                }
                if (!interferes)
                    dprintfx(0x100000, "TD: top-dog %s can not be moved to a new time.\n", s->id().c_str());
                td->startTime = oldStart;
                restore = false;
            }
        }
        if (restore) {
            // The start is later than now on this path, so the insertion cannot answer -1.
            td->virtualSpace = addVirtualSpace(td->startTime);
            td->recordUsage();
            // currentSpace has to be set first, since the next line measures the run from it.
            vs->currentSpace = vs->lastSpace = td->virtualSpace;
            vs->lastSpace = computeLastInterferingVirtualSpace(s);
            PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(
                s, PreemptResourcesTracker::TERMINATE);
        } else {
            dprintfx(1, "TD: top-dog %s can not be restored. releasing its resources.\n", s->id().c_str());
            // The step's write lock is held around the unassignment, as in retireTopDogsOfCycle.
            s->lock().p();
            if (Hard* hard = theHard()) hard->virtual_unassign_single_step(s);
            s->lock().v();
            // Without the mark, retireTopDogsOfCycle no longer spares it among the former top dogs
            // and deletes it at the end of this cycle.
            td->persistent = false;
        }
    }
    // Drops the pointers without deleting anything; the end of the cycle fills the list anew.
    list.clear();
    dprintfx(kTrace, "initializePersistentTopDogs: Exiting(%d)\n", __LINE__);
}

// Hands the cycle's top dogs over to former_top_dogs, which keeps them alive through the next
// cycle. The passes depend on their order: machines and assignments first, then the report, then
// the steps' data, then the deletion of the last cycle's top dogs, and the handover at the end.
void HardTimeline::retireTopDogsOfCycle() {
    cmPlan* plan = cmPlan::the();
    // A copy is walked, because the last loop takes entries out of the allocation list.
    std::vector<TopDog*> cycle;
    for (ResourceAllocation* a : plan->resource_allocation_list)
        if (auto* td = dynamic_cast<TopDog*>(a)) cycle.push_back(td);

    Hard* hard = theHard();
    for (TopDog* td : cycle) {
        // Done before the unassignment, as the walk finds the machines through the step's nodes.
        for_each_node_machine(td->step(),
                              [](Node*, cmMachine* m, NodeMachineUsage*) { m->topDogList.clear(); });
        // A persistent top dog keeps its virtual assignment, on which its restoration in the next
        // cycle builds.
        if (td->step()->state() == Step::IDLE && !td->persistent && hard) {
            td->step()->lock().p();
            hard->virtual_unassign_single_step(td->step());
            td->step()->lock().v();
        }
    }
    dprintfx(0x100000, "TD: plan->countOfTopDogs() = %d.\n", plan->countOfTopDogs());
    for (TopDog* td : cycle) {
        printTopDogData(td);
        if (td->persistent) {
            dprintfx(0x100000, "TD: TopDog %s will persist across dispatch cycles\n",
                     td->step()->id().c_str());
            // The index means nothing in the next cycle's table; initializePersistentTopDogs sets
            // a new one.
            td->virtualSpace = -1;
            plan->persistent_top_dogs.insert(td);
        }
    }
    // Clearing goes before setting: a step that was a top dog in both cycles would otherwise lose
    // the data just set.
    for (TopDog* td : plan->former_top_dogs) clearTopDogData(td);
    for (TopDog* td : cycle) setTopDogData(td);
    for (TopDog* former : plan->former_top_dogs) {
        // The flag is read after both passes above, so a step that is a top dog again is not
        // reported as a former one.
        if (!former->step()->topDogFlag()) formerTopDog(former);
        // A persistent top dog of the last cycle is this cycle's too (restored), and lives on.
        if (!former->persistent && std::find(cycle.begin(), cycle.end(), former) == cycle.end())
            delete former;
    }
    // Some of these pointers are now dangling, so the list is emptied before this cycle's top dogs
    // go in.
    plan->former_top_dogs.clear();
    for (TopDog* td : cycle) {
        // From here on this list is what leads to their deletion. Outside the allocation list they
        // no longer block the removal of points in the next cycle.
        plan->former_top_dogs.insert(td);
        takeOutOfAllocationList(td);
    }
}

// ---- START_CLASS limits of the top dogs planned on a machine ----

std::vector<Scheduler::TopDogLimit> Hard::topDogLimits(cmStep* step, cmMachine* m) {
    // Collects the START_CLASS terms that the top dogs planned on m set against the step's class.
    // What counts depends on the current operation range, which the caller must have set for the
    // step's placement.
    std::vector<TopDogLimit> out;
    if (m->topDogList.empty()) return out;
    const VirtualSpaces* vs = virtual_spaces();
    for (TopDog* td : m->topDogList) {
        cmStep* dog = td ? td->step() : nullptr;
        // The step does not limit itself, and a top dog counts if its start point lies in the
        // range, both ends included.
        if (!dog || dog == step || td->virtualSpace < vs->currentSpace || td->virtualSpace > vs->lastSpace)
            continue;
        // Its tasks planned here: the top dog's node usages of the machine.
        bool here = false;
        // The walk visits all of the top dog's nodes, so a hit is held on to while the rest go by.
        for_each_node_machine(dog, [&](Node*, cmMachine* on, NodeMachineUsage* usage) {
            here = here || (on == m && usage && usage->count() > 0);
        });
        if (!here) continue;
        ClassRec* dogClass = dog->classRec();
        dprintfx(D_NEGOTIATE, "Step %s will check START_CLASS avuzoduz of top_dog %s\n", step->id().c_str(),
                 dog->id().c_str());
        TopDogLimit limit;
        limit.step = dog;
        limit.className = dogClass ? dogClass->name().c_str() : "";
        limit.start = td->virtualSpace;
        // A top dog without a class passes null for its terms; when no constraint comes back, it
        // adds no entry.
        if (!getStartClassConstraints(dogClass ? dogClass->startClass() : nullptr, step->classRec(),
                                      limit.allLimit, limit.classLimit))
            continue;
        // The two terms are marked separately: an overall limit of 4 with an unnamed class limit
        // sets foundAll and leaves foundClass false.
        limit.foundAll = limit.allLimit != kNoLimit;
        limit.foundClass = limit.classLimit != kNoLimit;
        out.push_back(limit);
    }
    return out;
}
