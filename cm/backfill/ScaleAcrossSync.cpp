// Synchronised dispatch cycles. The MAIN freezes the LOCALs that hold its idle scale-across steps for the
// length of its own backfill cycle, so that the offers they make stay true while it decides: first on the
// dispatch cycle, then on each step in turn, and at its cycle's end it lets them go. A frozen LOCAL goes on
// with its ordinary steps, but stops at its scale-across steps, serves the MAIN's orders for the step it is
// synchronised on and does not end its cycle until released or timed out. Every wait is bounded by a timer
// and gives up the process-wide control lock (ScaleAcrossClusterStates::wait), since the answers arrive on
// connection threads that need it.
#include <algorithm>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/MetaExchange.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/QueueOrder.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "thread/LockRanks.h"

namespace {

constexpr uint64_t kAlways = 1;
constexpr uint64_t kExchangeFlag = 0x20000;
constexpr uint64_t kDecisionFlag = 0x100000;
constexpr uint64_t kEntryFlag = 0x40000000000;

// Stands in for an empty step id in the log. An empty id means the freeze is on the cycle as a
// whole and not on one step.
constexpr char kDispatchCycle[] = "[dispatch cycle]";
constexpr char kTopDogFudgeTag[] =
    "void Hard::processScaleAcrossSynchronization(cmStep*, int&, time_t&, cmReservation*)";

// The destructor writes the exit line, so every return path is logged. A path sets exit just
// before it returns, which tells the returns of one function apart in the log; 0 stays where a
// path sets nothing. The op pointer is kept and not copied, so it must outlive the object; callers
// pass literals.
struct Trace {
    const char* op;
    int exit = 0;
    explicit Trace(const char* o) : op(o) { dprintfx(kEntryFlag, "%s: Entered\n", op); }
    ~Trace() { dprintfx(kEntryFlag, "%s: Exiting(%d)\n", op, exit); }
};

// The result may point into stepId itself, so it is good only while that string lives and is
// unchanged.
const char* on_what(const string& stepId) {
    return stepId.empty() ? kDispatchCycle : stepId.c_str();
}

// Compares by address, not by name, so both sides must refer to the same cluster object.
bool contains(const ScaleAcrossClusterList& list, const OxMCluster* c) {
    return std::any_of(list.begin(), list.end(), [&](const auto& held) { return held.get() == c; });
}

// The synchronisation flag and the step name, read together.
struct SyncView {
    // Copied under one hold of the lock, so flag and name belong together. The copy can be out of
    // date as soon as the lock is dropped, which is why the loops below read it afresh on each
    // pass.
    bool synchronized = false;
    string step;
};
SyncView read_sync(ScaleAcrossSync& sync) {
    sync.lock().pr();
    SyncView v{sync.synchronized, sync.synchronized_step};
    sync.lock().v();
    return v;
}

// Frees a LOCAL: no synchronisation, no step.
void release_sync(ScaleAcrossSync& sync) {
    // All three changes are made under one hold, so read_sync never sees a cleared flag with the
    // old step name. response_owed is left alone: an answer still owed goes out at the next
    // respondToMainWithSynchronization. The MAIN uses this too, to clear its own flag at the end
    // of its cycle.
    sync.lock().p();
    sync.synchronized = false;
    sync.synchronized_step = string();
    sync.noteFreeze(false);
    sync.lock().v();
}

}  // namespace

// ---- the MAIN ----

void Hard::synchronizeWithLocalClusters(cmStep* step) {
    // A null step opens the cycle and asks the clusters that are up. A non-null step asks those
    // that are still RECEIVED from the round before. The call blocks until the answers are in or
    // the timer has run out.
    Trace trace("synchronizeWithLocalClusters");
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync) {
        trace.exit = 1;
        return;
    }
    ScaleAcrossClusterStates& table = sync->_dispatch_cycle_states;
    const string stepId = step ? step->id() : string();

    // The step's table and the daemon's are never held together.
    ScaleAcrossClusterList stepClusters;
    // Both lists are filled under a lock and then used without it, so that no table lock is held
    // while orders are queued.
    ScaleAcrossClusterList targets;
    if (step) {
        if (ScaleAcrossStepData* data = step->scaleAcrossData()) {
            data->lock().pr();
            stepClusters = data->_arrival_states.clustersIn(ScaleAcross::RECEIVED);
            data->lock().v();
        }
        sync->lock().pr();
        // Clusters come from the daemon's table and not from the step's, so one that did not
        // answer the round before is not asked again. The step's own table only decides which
        // order a cluster gets.
        targets = table.clustersIn(ScaleAcross::RECEIVED);
        sync->lock().v();
    } else {
        sync->lock().pr();
        // The earlier state of an entry is not looked at here, so a cluster that dropped out
        // during the last cycle is asked again.
        for (const auto& e : table.entries())
            if (OxMCluster* c = e->cluster(); c && c->flagIsSet(OxMCluster::kUp)) targets.emplace_back(c);
        sync->lock().v();
    }
    // Leaves before the flag or the step name is touched, so both keep what they held.
    if (targets.empty()) {
        dprintfx(kDecisionFlag, "SA: No synchronization required in this dispatch cycle\n");
        trace.exit = 2;
        return;
    }

    static constexpr char kTag[] = "void Hard::synchronizeWithLocalClusters(cmStep*)";
    // Two orders are enough for all clusters, as they differ only in the step id. The references
    // taken here keep both alive until the last send, whichever of them is used.
    auto* cycleOrder = new MetaOrderSynchronize();
    cycleOrder->get_ref(kTag);
    auto* stepOrder = new MetaOrderSynchronize();
    stepOrder->get_ref(kTag);
    stepOrder->_step_id = stepId;
    sync->lock().p();
    // Set before the first order is queued, so that whoever handles an early answer already finds
    // this round's step.
    sync->synchronized_step = stepId;
    sync->lock().v();

    dprintfx(kDecisionFlag, "SA: Synchronize with locals on %s\n", on_what(stepId));
    std::vector<MetaOrderSynchronize*> chosen;
    for (const auto& c : targets) {
        // Every target gets one of the two orders. With targets A, B and C, and A and C RECEIVED
        // in the step's table, A and C are synchronised on the step, while B gets the order with
        // no step and stays frozen on the cycle.
        MetaOrderSynchronize* m = contains(stepClusters, c.get()) ? stepOrder : cycleOrder;
        chosen.push_back(m);
        dprintfx(kDecisionFlag, "SA:     synchronizing with cluster %s on %s\n", c->name().c_str(),
                 on_what(m->_step_id));
    }
    MetaExchange* exchange = MetaExchange::the();
    for (size_t i = 0; i < targets.size(); ++i) {
        OxMCluster* c = targets[i].get();
        sync->lock().p();
        // Marked before the send: marking afterwards could overwrite an answer that had already
        // come in, and the loop below would then wait for it until the timer ran out.
        table.state(c, ScaleAcross::SENT);
        sync->lock().v();
        // A cluster that cannot even be queued to is not waited for.
        if (!exchange || !exchange->sendMeta(c, {chosen[i]})) {
            sync->lock().p();
            table.postFailure(c);
            sync->lock().v();
        }
    }
    cycleOrder->rel_ref(kTag);
    stepOrder->rel_ref(kTag);

    // Half the time-out, and never less than a second: a LOCAL needs a moment to reach its answer point.
    const int seconds = std::max(1, scale_across_timeout() / 2);
    sync->lock().p();
    table.startTimer(seconds);
    sync->lock().v();
    while (table.isPending()) {
        dprintfx(kExchangeFlag, "SA: Synchronize: not all synchronize responses arrived\n");
        table.wait();
        // A wait can end with answers still outstanding and the timer still running; the loop then
        // waits again. Only pending answers together with a timer no longer armed count as a
        // time-out, so a last answer that comes just as the timer ends is still accepted.
        if (table.isPending() && !table.timer().armed()) {
            dprintfx(kExchangeFlag, "SA: Synchronize: timeout waiting for synchronize responses\n");
            table.timeout();
            break;
        }
    }
    if (!table.isPending()) dprintfx(kExchangeFlag, "SA: Synchronize: all synchronize responses arrived\n");
    // Taken after the wait and only in the round that opens the cycle, so the rounds for single
    // steps leave it unchanged.
    if (!step) sync->T_NOW = Clock::get().now();

    sync->lock().p();
    // Set even when some clusters did not answer: the MAIN goes on with those that did.
    sync->synchronized = true;
    table.cancelTimer();
    Event& event = table.event();
    event.lock().p();
    // Posting lets go anyone still waiting on the event, and the clear after it leaves the event
    // unposted for the next round. The event's lock is taken inside the sync lock; keep that
    // order.
    if (!event.posted()) event.do_post(0);
    event.clear();
    event.lock().v();
    sync->lock().v();
}

// Orders go only to clusters that are RECEIVED after the latest round. The result of a send is not
// looked at, and the MAIN's own flag is cleared in any case.
void Hard::unsynchronizeWithLocalClusters() {
    Trace trace("unsynchronizeWithLocalClusters");
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync) return;
    static constexpr char kTag[] = "void Hard::unsynchronizeWithLocalClusters()";
    auto* order = new MetaOrderUnSynchronize();
    order->get_ref(kTag);
    sync->lock().pr();
    ScaleAcrossClusterList answered = sync->_dispatch_cycle_states.clustersIn(ScaleAcross::RECEIVED);
    sync->lock().v();
    MetaExchange* exchange = MetaExchange::the();
    for (size_t i = 0; i < answered.size(); ++i) {
        dprintfx(kExchangeFlag, "SA: unsynchronize_cluster[%d] = %s\n", static_cast<int>(i),
                 answered[i]->name().c_str());
        if (exchange) exchange->sendMeta(answered[i].get(), {order});
    }
    order->rel_ref(kTag);
    release_sync(*sync);
}

// ---- a LOCAL ----

void Hard::respondToMainWithSynchronization() {
    Trace trace("respondToMainWithSynchronization");
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync) return;
    sync->lock().p();
    const string name = sync->synchronized_step;
    const bool owed = sync->response_owed;
    // Read and cleared under the same hold, so one order draws one answer although this method is
    // called from several places. With nothing owed a call costs little, so the loops can call it
    // on every pass.
    sync->response_owed = false;
    const int64_t frozenSince = sync->frozen_since_ms;
    sync->lock().v();
    dprintfx(kExchangeFlag, "SA: LOCAL is synchronized on %s\n", on_what(name));
    if (!owed) {
        trace.exit = 1;
        return;
    }
    static constexpr char kTag[] = "void Hard::respondToMainWithSynchronization()";
    auto* answer = new MetaResponseSynchronize();
    answer->get_ref(kTag);
    MetaExchange* exchange = MetaExchange::the();
    if (exchange && exchange->sendToMain({answer})) {
        dprintfx(kExchangeFlag, "SA: LOCAL queued MetaResponseSynchronize() to main.\n");
        if (frozenSince != 0)
            dprintfx(kExchangeFlag, "SA: LOCAL answered %lld ms after it froze\n",
                     static_cast<long long>(Clock::get().now_ms() - frozenSince));
    } else {
        dprintfx(kAlways, "SA: LOCAL could not queue MetaResponseSynchronize() to main.\n");
    }
    answer->rel_ref(kTag);
}

// Waits only while the freeze is on the whole cycle. Returning does not mean that an order has
// come or that the freeze is over, so callers must read the state again, as both loops below do.
void Hard::waitNextScaleAcrossSynchronizeStep() {
    Trace trace("waitNextScaleAcrossSynchronizeStep");
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync) return;
    const SyncView view = read_sync(*sync);
    if (!view.synchronized) {
        dprintfx(kDecisionFlag, "SA: unsynchronize [dispatch cycle]\n");
        trace.exit = 1;
        return;
    }
    if (!view.step.empty()) {
        trace.exit = 2;
        return;
    }
    dprintfx(kDecisionFlag, "SA: synchronize requested on [dispatch cycle]\n");
    ScaleAcrossClusterStates& table = sync->_dispatch_cycle_states;
    table.wait();
    // A timer still armed means the wait was ended by something other than the time-out, so the
    // caller goes and looks.
    if (table.timer().armed()) {
        trace.exit = 3;
        return;
    }
    // An order that came just as the timer ran out still counts.
    sync->lock().pr();
    // Any one of these shows that an order came: the freeze was lifted, a step was named, or an
    // answer is owed because the cycle order was repeated. The freeze is given up only if none
    // holds.
    const bool moved = !sync->synchronized || !sync->synchronized_step.empty() || sync->response_owed;
    sync->lock().v();
    if (moved) {
        trace.exit = 4;
        return;
    }
    dprintfx(kExchangeFlag, "SA: timed out waiting for synchronize order\n");
    release_sync(*sync);
    trace.exit = 5;
}

// Null has two meanings: no step is named, and a freeze on the cycle stays in force, or the named
// step is not among the idle ones, and the freeze has been ended here. Callers tell them apart by
// reading the flag again.
cmStep* Hard::getScaleAcrossSynchronizeStep() {
    Trace trace("getScaleAcrossSynchronizeStep");
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync) return nullptr;
    const SyncView view = read_sync(*sync);
    if (!view.synchronized || view.step.empty()) {
        trace.exit = 1;
        return nullptr;
    }
    auto found = sync->_scale_across_idle_steps.find(view.step.c_str());
    if (found != sync->_scale_across_idle_steps.end() && found->second) return found->second;
    dprintfx(kAlways,
             "SA: ERROR: can not proceed under synchronization: step %s not found. Releasing "
             "synchronization.\n",
             view.step.c_str());
    // Needed to stop the callers' loops from spinning. With the name left in place,
    // waitNextScaleAcrossSynchronizeStep would return at once because a step is named, and the
    // next lookup would fail again.
    release_sync(*sync);
    trace.exit = 2;
    return nullptr;
}

// Places the synchronised step against the one the walk is at, where a lower position comes
// earlier. With current at 7, a step at 3 is returned to be served out of turn, and a step at 7 is
// current itself. A step at 9 gives null, so that the walk can go on towards it. Null also means
// that the freeze is over.
cmStep* Hard::getNextScaleAcrossSynchronizeStep(cmStep* current) {
    Trace trace("getNextScaleAcrossSynchronizeStep");
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync) return nullptr;
    const int64_t here = current->cyclePosition();
    dprintfx(kExchangeFlag, "SA: cm_step = %s queuePosition = %d\n", current->id().c_str(),
             static_cast<int>(here));
    for (;;) {
        // Comes first on each pass, since the MAIN may be waiting for this answer while the rest
        // of the pass may itself block.
        respondToMainWithSynchronization();
        if (!read_sync(*sync).synchronized) {
            trace.exit = 1;
            return nullptr;
        }
        cmStep* s = getScaleAcrossSynchronizeStep();
        if (!s) {
            waitNextScaleAcrossSynchronizeStep();
            continue;
        }
        const int64_t there = s->cyclePosition();
        const char* sid = s->id().c_str();
        const char* cid = current->id().c_str();
        dprintfx(kExchangeFlag,
                 "SA: sync_cm_step = %s, queuePosition = %d, cm_step = %s queuePosition = %d\n", sid,
                 static_cast<int>(there), cid, static_cast<int>(here));
        if (there < here) {
            dprintfx(kExchangeFlag,
                     "SA: synchronizing on step %s queue_position %d which is above current step %s "
                     "queue_position %d\n",
                     sid, static_cast<int>(there), cid, static_cast<int>(here));
            trace.exit = 2;
            return s;
        }
        if (there > here) {
            dprintfx(kExchangeFlag,
                     "SA: synchronizing on step %s queue_position %d which is below current step %s "
                     "queue_position %d\n",
                     sid, static_cast<int>(there), cid, static_cast<int>(here));
            trace.exit = 3;
            return nullptr;
        }
        dprintfx(kExchangeFlag, "SA: synchronizing on step %s queue_position %d which is the current step\n",
                 sid, static_cast<int>(there));
        trace.exit = 4;
        return current;
    }
}

// An ordinary step only gets an owed answer sent and then goes on. A scale-across step is held
// here until the MAIN names it, names a later one or lets go. The index and deadline are the
// walk's own, handed on to dispatchOneStep for steps served out of turn.
void Hard::processScaleAcrossSynchronization(cmStep* step, int& index, time_t& deadline,
                                             cmReservation* reservation) {
    Trace trace("processScaleAcrossSynchronization");
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync || !read_sync(*sync).synchronized) {
        dprintfx(kExchangeFlag, "SA: LOCAL is not synchronized\n");
        trace.exit = 1;
        return;
    }
    respondToMainWithSynchronization();
    const char* id = step->id().c_str();
    if (!step->scaleAcross()) {
        dprintfx(kExchangeFlag, "SA: LOCAL is synchronized, step %s is not scale-across\n", id);
        trace.exit = 2;
        return;
    }
    dprintfx(kExchangeFlag,
             "SA: LOCAL is synchronized, step %s is scale-across. Will wait for orders from main.\n", id);
    for (;;) {
        cmStep* s = getNextScaleAcrossSynchronizeStep(step);
        if (!s) {
            trace.exit = 3;
            return;
        }
        if (s->persistentTopDog()) {
            // This cluster's share of a scale-across top dog of an earlier cycle: rescheduled from scratch.
            dprintfx(kDecisionFlag,
                     "SA: step %s is a scale-across top-dog. releasing resources, due to synchronization on "
                     "step.\n",
                     s->id().c_str());
            TopDog* found = nullptr;
            SimpleVector<ResourceAllocation*>& list = cmPlan::the()->resource_allocation_list;
            // The plan's list holds other kinds of allocation as well, hence the cast; the search
            // stops at the first entry for this step.
            for (int i = 0; i < list.size() && !found; ++i)
                if (auto* td = dynamic_cast<TopDog*>(list[i]); td && td->step() == s) found = td;
            if (found)
                removeTopDogConsumer(found);
            else
                dprintfx(
                    kAlways,
                    "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n",
                    kTopDogFudgeTag, s->id().c_str());
        } else {
            s->setTopDogFudge(120);
            if (ScaleAcrossStepData* data = s->scaleAcrossData()) data->_previous_T_NOW = 0;
        }
        // The current step is prepared above but not dispatched here; that is left to the caller.
        // Only earlier steps are dispatched in this loop.
        if (s == step) {
            trace.exit = 4;
            return;
        }
        // Out of turn: the synchronised step comes before the one the walk is at.
        Semaphore& collection = JobStartPreemptCollection::theInstance().lock();
        // One hold covers the dispatch and the load adjustment after it. It is dropped before the
        // loop goes back to wait for the MAIN.
        collection.pr();
        dispatchOneStep(s, index, deadline, reservation);
        adjustStartedLoads();
        collection.v();
    }
}

// Keeps a LOCAL that is still frozen from ending its cycle, serving whichever step the MAIN names
// until the freeze is lifted.
void Hard::finishScaleAcrossSynchronization(time_t& deadline) {
    Trace trace("finishScaleAcrossSynchronization");
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync) return;
    while (read_sync(*sync).synchronized) {
        respondToMainWithSynchronization();
        cmStep* s = getScaleAcrossSynchronizeStep();
        if (!s) {
            waitNextScaleAcrossSynchronizeStep();
            continue;
        }
        // A queue of this one step lets the ordinary walk serve it without meeting any other. The
        // step is taken out again before the queue goes out of scope.
        BTreeManager<cmStep, cmStep> one{step_prio_compare, "synchronized step queue", kRankStepQueues};
        one.enqueue(s, nullptr);
        do_dispatching(one, deadline, nullptr);
        one.dequeue(s);
        // The walk ends its orders when the MAIN moves on; a MAIN that stays on the same step has nothing
        // more to order this cycle: wait for its next order rather than walk the step again.
        const SyncView after = read_sync(*sync);
        // If the MAIN has moved from step A to step B during the walk, this is false and the next
        // pass takes B at once. If it still names A, the wait below comes first.
        if (after.synchronized && after.step == s->id()) {
            dprintfx(kExchangeFlag, "SA: step %s served; waiting for the next synchronize order\n",
                     s->id().c_str());
            ScaleAcrossStepData* data = s->scaleAcrossData();
            if (!data) break;
            data->_scheduling_states.wait();
            if (!data->_scheduling_states.timer().armed()) {
                sync->lock().p();
                // A repeated order for the same step sets response_owed, so it is not taken for a
                // time-out: the next pass answers it and walks the step again. Only an unchanged
                // name with nothing owed ends the freeze, and with it the loop.
                const bool stuck =
                    sync->synchronized && sync->synchronized_step == s->id() && !sync->response_owed;
                sync->lock().v();
                if (stuck) {
                    dprintfx(kExchangeFlag, "SA: timeout waiting for orders for step %s\n", s->id().c_str());
                    release_sync(*sync);
                }
            }
        }
    }
}
