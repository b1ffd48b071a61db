// The MAIN's orders for a scale-across step, served by a LOCAL central manager inside its backfill cycle.
#include "cm/transactions/MetaOrders.h"

#include <algorithm>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/backfill/BackfillHost.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/cmPlan.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MetaResources.h"
#include "cm/records/Solution.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kSaFlag = 0x20000;            // "SA:" lines
constexpr uint64_t kTopDogFlag = 0x100000;       // the top-dog side of the orders
constexpr uint64_t kEntryFlag = 0x20000000000ULL;  // entry and exit of each operation

// How far ahead a scheduling aid looks for the first releases, seconds.
constexpr int64_t kAidHorizon = 120;

// Logs the entry when constructed and the exit when destroyed, so an operation that returns early
// still logs its exit. op is kept as a pointer and not copied, so pass a string literal or
// something else that outlives the guard. The number in the exit line is a constant 0, not a
// result code.
struct Trace {
    const char* op;
    explicit Trace(const char* o) : op(o) { dprintfx(kEntryFlag, "%s: Entered\n", op); }
    ~Trace() { dprintfx(kEntryFlag, "%s: Exiting(%d)\n", op, 0); }
};

// Without a backfill host the limit is 0. Since callers test count >= limit, that refuses every
// top dog instead of allowing an unlimited number.
int max_top_dogs() {
    BackfillHost* host = BackfillHost::the();
    return host ? host->topDogLimit() : 0;
}
int count_top_dogs() {
    cmPlan* plan = cmPlan::the();
    return plan ? plan->countOfTopDogs() : 0;
}
// A null class or a negative max_top_dogs means no class limit. With max_top_dogs 2, a count of 1
// still leaves room and a count of 2 is at the limit; a maximum of 0 is at the limit from the
// start.
bool class_at_limit(const ClassRec* cls) {
    return cls && cls->max_top_dogs >= 0 && cls->top_dog_count >= cls->max_top_dogs;
}
const char* class_name(const ClassRec* cls) {
    return cls ? cls->name().c_str() : "";
}

void log_allocation(const char* fn, MetaResourceAllocation& a) {
    string out, prefix("\t>>");
    MetaResources::format(a, out, prefix);
    dprintfx(kSaFlag | kTopDogFlag, "%s:\nResource Allocation is\n%s\n", fn, out.c_str());
}

// Called for its side effect: asking the plan for the step's availability space creates it when
// needed, and the returned pointer is dropped. Without a plan nothing happens.
void ensure_space(cmStep* step) {
    if (cmPlan* plan = cmPlan::the()) plan->getClusterAvailabilityVSpace(step);
}

void empty_accumulators(ScaleAcrossStepData& data) {
    data._local_accumulators.clear();
}

// The current and last-interfering points, put back when the guard goes.
struct KeepRange {
    VirtualSpaces* vs = virtual_spaces();
    int current = vs->currentSpace;
    int last = vs->lastSpace;
    ~KeepRange() {
        vs->currentSpace = current;
        vs->lastSpace = last;
    }
};

}  // namespace

// Wraps the answer with the step's id and queues it for the MAIN. The caller keeps its own
// reference on answer and releases it afterwards. The references taken here on the wrapper and the
// transaction only cover this call. When there is no MAIN to queue to, the answer is logged as
// undeliverable and not retried.
void MetaOrders::sendToMain(cmStep* step, MetaData* answer) {
    static constexpr const char* kFn = "MetaOrders::sendToMain(cmStep*, MetaData*)";
    auto* wrapper = new MetaResponseForScheduling();
    wrapper->get_ref(kFn);
    wrapper->_step_id = step->id();
    wrapper->setMetaData(answer);
    auto* t = new MetaOutboundTransaction();
    t->get_ref(kFn);
    t->add(wrapper);
    if (!t->queueMainCM())
        dprintfx(kSaFlag, "SA: no MAIN central manager to answer for step %s\n", step->id().c_str());
    t->rel_ref(kFn);
    wrapper->rel_ref(kFn);
}

// Feeds the step's queued orders to serve one at a time, in the calling thread. It ends when the
// queue is empty and the cluster is no longer synchronized on this step, or when the wait times
// out. An end of synchronization therefore does not cut off orders that are already queued,
// because the queue is looked at first on each pass.
template <class Serve>
void MetaOrders::orderLoop(cmStep* step, Serve serve) {
    ScaleAcrossStepData& data = *step->scaleAcrossData();
    const string id = step->id();
    for (;;) {
        data.lock().pr();
        const bool empty = data.queuedMetaData() == 0;
        // The lock is given up before the wait below; whoever queues an order needs to get at the
        // same data.
        data.lock().v();
        if (empty) {
            ScaleAcrossSync* sync = ScaleAcrossSync::the();
            bool waiting = false;
            if (sync) {
                sync->lock().pr();
                // Being synchronized is not enough: the synchronization must name this step. One
                // held for another step must not keep this loop waiting.
                waiting = sync->synchronized && sync->synchronized_step == id;
                sync->lock().v();
            }
            if (!waiting) break;
            data._scheduling_states.wait();
            // On a timeout the synchronization is taken down here, under the exclusive lock, and
            // the freeze is noted as over. Otherwise the cluster would stay synchronized on a step
            // whose orders are no longer awaited.
            if (data._scheduling_states.timerExpired()) {
                dprintfx(kSaFlag, "SA: timeout waiting for orders for step %s\n", id.c_str());
                sync->lock().p();
                sync->synchronized = false;
                sync->synchronized_step = string();
                sync->noteFreeze(false);
                sync->lock().v();
                break;
            }
            continue;
        }
        MetaData* m = data.popMetaData(data._scheduling_states);
        // An empty pop is not an error: the loop goes back and decides again from the queue and
        // the synchronization state.
        if (!m) continue;
        dprintfx(kSaFlag, "SA: processing %s for %s\n", meta_type_name(m->sub_type()), id.c_str());
        serve(m);
        // Drops the queue's reference once the order is served, so a serve function must not keep
        // the pointer beyond its call without a reference of its own.
        m->rel_ref(ScaleAcrossStepData::kMetaQueueTag);
    }
}

// Runs one synchronized session for the step. virtual_space and future_resources live here and are
// passed by reference, so a schedule order can create a time point that a later assign order books
// into. Offers are cleared at the start and at the end, so none carries over from one session to
// the next.
void MetaOrders::runOrders(Hard& hard, cmStep* step) {
    static constexpr const char* kFn = "void Hard::schedule_scale_across_step_local(cmStep*)";
    Trace trace("schedule_scale_across_step_local");
    ScaleAcrossStepData* data = step->scaleAcrossData();
    if (!data) return;
    empty_accumulators(*data);
    int virtual_space = -1;
    bool future_resources = false;
    // The base for the time deltas in the orders and answers. It starts as the time of point 0; a
    // scheduling aid order may replace it.
    T_NOW = virtual_spaces()->getTimeAtVirtualSpace(0);

    orderLoop(step, [&](MetaData* m) {
        if (auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(m))
            schedule_scale_across_step_local(hard, step, o, virtual_space);
        else if (auto* o = dynamic_cast<MetaOrderAssignResources*>(m))
            assign_scale_across_step_local(hard, step, o, virtual_space, future_resources);
        else if (auto* o = dynamic_cast<MetaOrderStartStep*>(m))
            start_scale_across_step_local(hard, step, o);
        else if (auto* o = dynamic_cast<MetaOrderSchedulingAid*>(m))
            get_scale_across_scheduling_aid_local(hard, step, o);
        else
            dprintfx(1, "SA: WARNING in %s: Received unhandled order %s for step %s.\n", kFn,
                     meta_type_name(m->sub_type()), step->id().c_str());
    });

    if (virtual_space > 0) {
        // The extra time point stays only if an assign order booked future resources in it. T_NOW
        // is then remembered as the base from which the next scheduling aid counts its delta.
        // Otherwise the point is removed and the base set to 0, which means there is none.
        if (future_resources) {
            data->_previous_T_NOW = T_NOW;
        } else {
            dprintfx(kTopDogFlag,
                     "SA: TD step %s attempted for TopDog but no future resources from this cluster are "
                     "required.\n",
                     step->id().c_str());
            Hard::removeVirtualSpace(virtual_space);
            virtual_space = -1;
            data->_previous_T_NOW = 0;
        }
    }
    empty_accumulators(*data);
    data->_scheduling_states.cancelTimer();
    // Whoever still waits on the step is let go, and the next wait blocks until a new post.
    Event& event = data->event();
    event.lock().p();
    if (!event.posted()) event.do_post(0);
    event.clear();
    event.lock().v();
    dprintfx(kSaFlag, "SA: Hard::schedule_scale_across_step_local() DONE.\n");
}

// Serves orders outside a scheduling session. Requests that expect a reply get an empty one, with
// no offers or deltas, so the MAIN still hears from this cluster. Nothing is scheduled or booked
// here, and assign and start orders are only logged.
void MetaOrders::answerLateOrders(Hard&, cmStep* step) {
    static constexpr const char* kFn = "void Hard::post_schedule_scale_across_step(cmStep*)";
    if (!step->scaleAcrossData()) return;
    orderLoop(step, [&](MetaData* m) {
        if (dynamic_cast<MetaOrderScheduleMaxSubStep*>(m)) {
            auto* answer = new MetaResponseMaxSubStep();
            answer->get_ref(kFn);
            sendToMain(step, answer);
            answer->rel_ref(kFn);
        } else if (dynamic_cast<MetaOrderSchedulingAid*>(m)) {
            auto* answer = new MetaResponseSchedulingAid();
            answer->get_ref(kFn);
            sendToMain(step, answer);
            answer->rel_ref(kFn);
        } else {
            dprintfx(1, "SA: WARNING in %s: Received unhandled order %s for step %s.\n", kFn,
                     meta_type_name(m->sub_type()), step->id().c_str());
        }
    });
}

// Tells the MAIN at which times, relative to T_NOW, resources in this cluster are released or
// taken, as hints for start times to propose. It also sets T_NOW, to which later schedule orders
// add their deltas.
void MetaOrders::get_scale_across_scheduling_aid_local(Hard&, cmStep* step, MetaOrderSchedulingAid* order) {
    static constexpr const char* kFn = "get_scale_across_scheduling_aid_local(cmStep*, MetaOrderSchedulingAid*)";
    Trace trace("get_scale_across_scheduling_aid_local");
    ScaleAcrossStepData& data = *step->scaleAcrossData();
    ClusterAvailabilityVSpace* space = cmPlan::the() ? cmPlan::the()->getClusterAvailabilityVSpace(step) : nullptr;
    const int64_t now = Clock::get().now();
    int64_t t_now = now;
    const int64_t delta = order->_time_delta_to_prior_T_NOW;
    // With an earlier base and a non-negative delta, the time is derived from that base and not
    // from the local clock. For example, a previous T_NOW of 5000 and a delta of 30 give 5030,
    // whatever this machine's clock says.
    if (data._previous_T_NOW != 0 && delta >= 0) t_now = data._previous_T_NOW + delta;
    dprintfx(kTopDogFlag, "SA: TD T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n",
             static_cast<int>(t_now), static_cast<int>(data._previous_T_NOW), static_cast<int>(delta),
             static_cast<int>(now));
    T_NOW = t_now;

    auto* answer = new MetaResponseSchedulingAid();
    answer->get_ref(kFn);
    ClassRec* cls = step->classRec();
    const int limit = max_top_dogs();
    if (count_top_dogs() < limit && !class_at_limit(cls)) {
        const int64_t top = data._top_dog_start_time;
        // The step's known top-dog start shortens the horizon only when it lies strictly inside
        // the window. With t_now 1000, a start at 1050 gives 1050, while a start of 0 or 1200
        // gives 1120.
        const int64_t horizon = (top > t_now && top < t_now + kAidHorizon) ? top : t_now + kAidHorizon;
        const int64_t fudge = step->topDogFudge();
        // Adds a delta only once, since several events may share a start or end time.
        auto add = [](Vector<int>& v, int64_t d) {
            for (int i = 0; i < v.size(); ++i)
                if (v[i] == static_cast<int>(d)) return;
            v.insert(static_cast<int>(d));
        };
        // Without an availability space both lists stay empty, but the flag for exhausted top dogs
        // is not set, so the MAIN can tell the two cases apart.
        for (int i = 0; space && i < space->eventCount(); ++i) {
            ResourceUpdatingContainer* e = space->event(i);
            if (e->getStartTime() > horizon) {
                // The latest start delta that still leaves the fudge before the event takes its
                // resources. With t_now 1000, an event start of 1500 and a fudge of 30, it is 470.
                // A negative result means there is no room before the event, and it is left out.
                const int64_t consume = (e->getStartTime() - t_now) - fudge;
                if (consume >= 0) add(answer->_resource_consume_time_deltas, consume);
            }
            const int64_t end = e->getExpectedEndTime();
            // Releases up to the horizon are merged into one delta. With t_now 1000 and horizon
            // 1120, an end at 1090 is reported as 120 and an end at 1300 as 300.
            add(answer->_resource_release_time_deltas, end > horizon ? end - t_now : horizon - t_now);
        }
    } else {
        if (count_top_dogs() >= limit)
            dprintfx(kTopDogFlag, "SA: SchedulingAid will be empty: Global MAX_TOP_DOGS limit of %d reached.\n",
                     limit);
        else if (class_at_limit(cls))
            dprintfx(kTopDogFlag,
                     "SA: SchedulingAid will be empty: MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                     cls->max_top_dogs, class_name(cls));
        answer->_flags |= MetaResponseSchedulingAid::kNoMoreTopDogs;
    }
    sendToMain(step, answer);
    answer->rel_ref(kFn);
}

// Tries the step at each proposed start and offers the MAIN the largest share found for each. An
// answer is sent even when a limit or a failed time point leaves nothing to try; it then carries
// no offers.
void MetaOrders::schedule_scale_across_step_local(Hard& hard, cmStep* step, MetaOrderScheduleMaxSubStep* order,
                                                  int& virtual_space) {
    static constexpr const char* kFn =
        "void Hard::schedule_scale_across_step_local(cmStep*, MetaOrderScheduleMaxSubStep*, int&)";
    Trace trace("schedule_scale_across_step_local");
    ScaleAcrossStepData& data = *step->scaleAcrossData();
    VirtualSpaces* vs = virtual_spaces();
    KeepRange keep;
    auto* answer = new MetaResponseMaxSubStep();
    answer->get_ref(kFn);

    std::vector<int64_t> starts;
    const Vector<int>& proposed = order->_proposed_start_time_deltas;
    ClassRec* cls = step->classRec();
    // No proposal, or a first delta of 0, asks for a start now. Only that one attempt is made, and
    // any further deltas are ignored.
    if (proposed.size() == 0 || proposed[0] == 0) {
        starts.push_back(0);
    } else if (count_top_dogs() >= max_top_dogs()) {
        dprintfx(kTopDogFlag, "SA: TD This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n",
                 max_top_dogs());
    } else if (class_at_limit(cls)) {
        dprintfx(kTopDogFlag,
                 "SA: TD This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                 cls->max_top_dogs, class_name(cls));
    } else {
        // The time points move through the cycle's availability space; made here, it is made with the
        // step's lock given up around its read of the steps.
        ensure_space(step);
        // The point is created once per session, just after point 0, and reused by later orders.
        // Its real time is set by the move in the loop below.
        if (virtual_space < 0) virtual_space = Hard::addVirtualSpace(vs->getTimeAtVirtualSpace(0) + 1);
        // Index 0 is the present, so a usable future point has an index of at least 1.
        if (virtual_space < 1) {
            dprintfx(1, "SA: schedule_scale_across_step_local(%s) ERROR - can not allocate a new virtual space.\n",
                     step->id().c_str());
        } else {
            for (int i = 0; i < proposed.size(); ++i) {
                const int64_t t = proposed[i] + T_NOW;
                dprintfx(kSaFlag, "SA: START_TIME_DELTA[%d] = %d maps to START_TIME = %d\n", i, proposed[i],
                         static_cast<int>(t));
                starts.push_back(t);
            }
        }
    }

    for (int64_t t : starts) {
        // The entry 0 stands for now: no point is moved, and the step is tried in the current
        // range.
        if (t > 0) {
            const int moved = Hard::moveVirtualSpace(virtual_space, t);
            if (moved < 1) {
                dprintfx(1, "SA: schedule_scale_across_step_local(%s) ERROR - can not move virtual space V%d to "
                            "time %d.\n",
                         step->id().c_str(), virtual_space, static_cast<int>(t));
                // Offers already found for earlier starts stay in the answer; only the remaining
                // starts are given up.
                break;
            }
            // Moving a point in time can change its index, so the returned index replaces the old
            // one, for the caller too.
            virtual_space = moved;
            vs->currentSpace = moved;
            vs->lastSpace = moved;
        }
        Accumulator* solution = hard.schedule_step(step, 0);
        if (!solution) continue;
        // Filed under the absolute start time, with 0 for now. The assign order finds the solution
        // again by this value.
        data._local_accumulators.push_back(std::make_unique<ScaleAcrossLocalAccumulator>(t, solution));
        data._independent = false;
        MetaResourceAllocation* offer = MetaResources::createMap(step, solution);
        if (!offer)
            dprintfx(1, "SA: step %s names its hosts or gives a task geometry: no share of it is offered.\n",
                     step->id().c_str());
        if (offer) {
            // The MAIN gets the start as a delta, because the clusters' clocks may differ. With
            // T_NOW 5000, a start at 5600 is sent as 600, and the assign order adds T_NOW again to
            // get 5600. T_NOW must therefore not change between offer and assignment.
            const int d = t > 0 ? static_cast<int>(t - T_NOW) : 0;
            offer->_start_time_delta = d;
            offer->_index_start_time_delta = d;
            answer->_max_sub_steps.insert_last(offer);
            log_allocation(kFn, *offer);
        }
        solution->rel_ref("void Hard::schedule_scale_across_step_local(cmStep*, MetaOrderScheduleMaxSubStep*, int&)");
    }
    sendToMain(step, answer);
    answer->rel_ref(kFn);
}

// Books the share the MAIN chose from an earlier offer. The offered solution is looked up, trimmed
// to the share and assigned to the step; a future start also becomes a top dog in the session's
// time point. Must be called with the step's lock held in a form that can be promoted.
void MetaOrders::assign_scale_across_step_local(Hard& hard, cmStep* step, MetaOrderAssignResources* order,
                                                int& virtual_space, bool& future_resources) {
    static constexpr const char* kFn =
        "void Hard::assign_scale_across_step_local(cmStep*, MetaOrderAssignResources*, int&, bool&)";
    Trace trace("assign_scale_across_step_local");
    ScaleAcrossStepData& data = *step->scaleAcrossData();
    VirtualSpaces* vs = virtual_spaces();
    // The assignment below is made against the present. A future start moves the range only
    // afterwards, under a guard that puts back these zeros.
    vs->currentSpace = 0;
    vs->lastSpace = 0;
    MetaResourceAllocation* share = order->allocation();
    if (!share) {
        dprintfx(1, "SA: ERROR: MetaOrderAssignStep for %s carries no allocation\n", step->id().c_str());
        return;
    }
    log_allocation(kFn, *share);
    // A delta of 0 stays 0 and means now; it is not turned into T_NOW. start says where the
    // resources are booked, while index identifies the offer, so the two may differ.
    const int start = share->_start_time_delta > 0 ? static_cast<int>(share->_start_time_delta + T_NOW)
                                                   : share->_start_time_delta;
    const int index = share->_index_start_time_delta > 0
                          ? static_cast<int>(share->_index_start_time_delta + T_NOW)
                          : share->_index_start_time_delta;
    Accumulator* offered = nullptr;
    for (auto& entry : data._local_accumulators)
        if (entry->_start_time == index) {
            offered = entry->accumulator();
            break;
        }
    if (!offered) {
        dprintfx(1, "SA: ERROR: MetaOrderAssignStep expected acc at T=%d, but it is NULL\n", start);
        return;
    }
    Accumulator* cut = MetaResources::trim(*share, step, offered);
    // A cut that cannot serve every task of the share would start the step short on this cluster.
    if (!cut || cut->taskCount() < share->computeTotalTasks()) {
        dprintfx(1, "SA: ERROR: MetaOrderAssignResources(%s) the share of %d tasks cannot be served here (%d).\n",
                 step->id().c_str(), share->computeTotalTasks(), cut ? cut->taskCount() : 0);
        if (cut) cut->rel_ref("release old acc before trimming.");
        // The offers are dropped on failure as well, so another assign order finds nothing until a
        // new schedule order has made offers.
        empty_accumulators(data);
        data._independent = false;
        return;
    }
    // The step is changed here, so the read lock is promoted for the assignment and demoted right
    // after. The cut is released only once the step has been given it for its job start.
    step->lock().promote();
    hard.virtual_assign_step(step, cut);
    step->setAccForJobStart(cut);
    step->lock().demote();
    cut->rel_ref("release old acc before trimming.");
    empty_accumulators(data);
    data._independent = false;

    // A start now needs no time point and no top dog. future_resources stays as it was, so this
    // order gives runOrders no reason to keep the extra point.
    if (share->_start_time_delta == 0) {
        dprintfx(kSaFlag, "SA: MetaOrderAssignResources(%s) NOW\n", step->id().c_str());
        return;
    }
    if (virtual_space < 1) {
        dprintfx(1, "SA: ERROR: AssignResources received for a future start time but virtual_space = %d\n",
                 virtual_space);
        return;
    }
    KeepRange keep;
    ensure_space(step);
    const int moved = Hard::moveVirtualSpace(virtual_space, start);
    if (moved < 1) {
        dprintfx(1, "SA: MetaOrderAssignResources(%s) ERROR - can not move virtual space V%d to time %d.\n",
                 step->id().c_str(), virtual_space, start);
        return;
    }
    virtual_space = moved;
    vs->currentSpace = moved;
    // The top dog takes its start from the time the moved point really has, not from the requested
    // value.
    const int64_t at = vs->getTimeAtVirtualSpace(moved);
    dprintfx(kSaFlag, "SA: MetaOrderAssignResources(%s) SCALE_ACROSS_TOP_DOG in V%d time %d\n",
             step->id().c_str(), moved, static_cast<int>(at));
    auto* top = new TopDog(step);
    top->virtualSpace = moved;
    top->setStartTime(at);
    top->persistent = true;
    top->computedAt = vs->getTimeAtVirtualSpace(0);
    top->recordUsage();
    // The range has to reach from the start point to the last point the step's expected run
    // interferes with, and it is set before the resources are reduced below. The lower bound of 0
    // keeps a negative result from becoming an index.
    vs->lastSpace = std::max(0, vs->computeLastInterferingVirtualSpace(top->expectedEndTime()));
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    PreemptResourcesTracker::decreaseVirtualResourcesBy(step, PreemptResourcesTracker::TERMINATE, false);
    PreemptResourcesTracker::unlockMachinesOf(step);
    // Set last, after the booking is complete. The error returns above leave it untouched, so a
    // point that was never booked is removed at the end of the session.
    future_resources = true;
}

// Records the MAIN's dispatch time and marks the step independent, both under one exclusive lock
// so that a reader holding the lock sees them together. The lock is released before the step is
// handed to the collection of starting steps. The solution to start with was set by the earlier
// assign order.
void MetaOrders::start_scale_across_step_local(Hard&, cmStep* step, MetaOrderStartStep* order) {
    Trace trace("start_scale_across_step_local");
    ScaleAcrossStepData& data = *step->scaleAcrossData();
    dprintfx(kSaFlag, "SA: MetaOrderStartStep(%s) dispatch_time = %d\n", step->id().c_str(),
             static_cast<int>(order->_dispatch_time));
    data.lock().p();
    data._local_dispatch_time = order->_dispatch_time;
    data._independent = true;
    data.lock().v();
    JobStartPreemptCollection::theInstance().addStartingCMStep(step);
}
