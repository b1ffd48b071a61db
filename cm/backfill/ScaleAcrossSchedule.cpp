// Scale-across steps in the backfill cycle of the MAIN: the cycle's start sends the idle ones to their
// clusters and enters the clusters that hold them in the dispatch-cycle table; each step, when the cycle
// reaches it, asks its clusters for their offers now, splits it over them and starts it, or else leaves
// the reasons why not. Everything runs on the negotiator thread; the answers come through the step's
// answer tables, bounded by the step's one timer.
#include <algorithm>
#include <vector>

#include "cm/backfill/BackfillHost.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/MetaExchange.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/StepSplit.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kAlways = 1;
constexpr uint64_t kExchangeFlag = 0x20000;
constexpr uint64_t kDecisionFlag = 0x100000;
// The exchange and decision flags combined: 0x20000 | 0x100000 = 0x120000.
constexpr uint64_t kCheckFlag = 0x120000;
// Bit 42, beyond the reach of a 32-bit int, which is why the flags are uint64_t.
constexpr uint64_t kEntryFlag = 0x40000000000;

constexpr char kQueueTag[] = "void Hard::initializeScaleAcrossStepsMain()";
constexpr char kNowTag[] = "bool Hard::schedule_scale_across_now_main(cmStep*, clusters)";
constexpr char kAidTag[] = "void Hard::get_scale_across_scheduling_aid_main(cmStep*, clusters)";

// The idle steps of the global wait queue in its order, each with a reference under tag.
std::vector<cmStep*> waiting_steps(const char* tag) {
    // The caller has to release each step of the result with the same tag, including those it does
    // not use.
    return snapshot_steps(cmQueues::the()->globalwaitpath, tag);
}

// The pointers are borrowed: they hold only as long as something else, here the caller's cluster
// list, keeps the clusters.
std::vector<OxMCluster*> raw(const ScaleAcrossClusterList& clusters) {
    std::vector<OxMCluster*> out;
    for (const auto& c : clusters) out.push_back(c.get());
    return out;
}

// Files an offer of the sender in ascending order of start delta; a later offer at the same delta takes the
// place of the earlier one.
void save_offer(ClusterMetaResourceAllocations& record, MetaResourceAllocation* offer) {
    // With offers held at deltas 0, 300 and 900, a new one at 300 replaces the second, and one at
    // 600 goes in before 900.
    auto& list = record._allocations;
    for (auto& held : list)
        if (held->_start_time_delta == offer->_start_time_delta) {
            dprintfx(kExchangeFlag,
                     "SA: saveMetaResourceAllocation(): replace mra at start_time_delta = %d\n",
                     offer->_start_time_delta);
            held.reset(offer);
            return;
        }
    // Finds the first offer with a larger delta; when there is none, this is the end of the list
    // and the offer is appended.
    auto at = std::find_if(list.begin(), list.end(), [&](const auto& held) {
        return held->_start_time_delta > offer->_start_time_delta;
    });
    list.emplace(at)->reset(offer);
}

// Drops the step's per-cluster answers and its scheduling table. REQUIRES: none of the step's locks.
void clear_answers(ScaleAcrossStepData& data) {
    // Offers and aids are dropped here, so no pointer into the records may be used after this
    // call.
    data.lock().p();
    data._scheduling_states.clear();
    data._cluster_resources.clear();
    data.lock().v();
}

// The class's top-dog limit is reached.
bool class_top_dogs_reached(cmStep* step) {
    // A negative maximum means no limit, and so does a step without a class; a maximum of 0 counts
    // as reached from the start.
    ClassRec* cls = step->classRec();
    return cls && cls->max_top_dogs >= 0 && cls->top_dog_count >= cls->max_top_dogs;
}

// Without a host the limit is one top dog.
int top_dog_limit() {
    BackfillHost* host = BackfillHost::the();
    return host ? host->topDogLimit() : 1;
}

}  // namespace

// ---- the cycle's start ----

void Hard::initializeScaleAcrossStepsMain() {
    dprintfx(kEntryFlag, "initializeScaleAcrossStepsMain: Entered\n");
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync) {
        dprintfx(kEntryFlag, "initializeScaleAcrossStepsMain: Exiting(%d)\n", 1);
        return;
    }
    // Emptied before the steps are looked at, since prepare_scale_across_step_main enters clusters
    // step by step and entries of the last cycle must not mix with them.
    sync->lock().p();
    sync->_dispatch_cycle_states.clear();
    sync->lock().v();

    std::vector<cmStep*> steps = waiting_steps(kQueueTag);
    std::vector<cmStep*> distributed;
    for (cmStep* s : steps) {
        // Steps passed over here keep their snapshot reference too; the loop at the end releases
        // it for the whole snapshot.
        if (!s->scaleAcross() || !s->scaleAcrossData()) continue;
        if (auto* job = dynamic_cast<cmJob*>(s->job())) cmQueues::the()->distribute_job(job);
        distributed.push_back(s);
    }
    // All jobs are handed out before the first wait, so their distributions can overlap instead of
    // running one after the other. Each step's wait ends before its arrival states are read.
    for (cmStep* s : distributed) s->waitForDistribute();
    for (cmStep* s : distributed) prepare_scale_across_step_main(s);
    // Comes after the last use, as distributed holds the same pointers without references of its
    // own.
    for (cmStep* s : steps) s->rel_ref(kQueueTag);
    dprintfx(kEntryFlag, "initializeScaleAcrossStepsMain: Exiting(%d)\n", 0);
}

void Hard::prepare_scale_across_step_main(cmStep* step) {
    dprintfx(kEntryFlag, "prepare_scale_across_step_main: Entered\n");
    ScaleAcrossStepData* data = step->getScaleAcross();
    // The step's table and the daemon's are never held together.
    data->lock().pr();
    // Copies the clusters that have received the step, so that the step's lock can be released
    // before the daemon's is taken.
    ScaleAcrossClusterList arrived = data->_arrival_states.clustersIn(ScaleAcross::RECEIVED);
    data->lock().v();
    if (ScaleAcrossSync* sync = ScaleAcrossSync::the()) {
        sync->lock().p();
        // NOT_SENT is the starting state for the dispatch cycle, not a statement about the step,
        // which these clusters already have. A cluster that holds several steps is simply set to
        // it again.
        for (const auto& c : arrived) sync->_dispatch_cycle_states.state(c.get(), ScaleAcross::NOT_SENT);
        sync->lock().v();
    }
    dprintfx(kEntryFlag, "prepare_scale_across_step_main: Exiting(%d)\n", 0);
}

void Hard::initializeScaleAcrossIdleStepHash() {
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync) return;
    // Rebuilt from nothing in each cycle, so steps that have left the wait queue drop out.
    sync->_scale_across_idle_steps.clear();
    std::vector<cmStep*> steps = waiting_steps(kQueueTag);
    for (cmStep* s : steps) {
        if (s->scaleAcross()) sync->_scale_across_idle_steps.emplace(s->id().c_str(), s);
        s->rel_ref(kQueueTag);
    }
}

void Hard::initializeScaleAcrossCycle() {
    if (!scale_across_configured()) return;
    // A configured cluster that is not the MAIN is treated as a LOCAL one.
    if (scale_across_main())
        initializeScaleAcrossStepsMain();
    else
        initializeScaleAcrossIdleStepHash();
    if (ScaleAcrossSync* sync = ScaleAcrossSync::the())
        sync->T_NOW = static_cast<int64_t>(virtual_spaces()->getTimeAtVirtualSpace(0));
}

// ---- one step ----

void Hard::schedule_scale_across_step(cmStep* step) {
    // A step that arrives when neither role applies is only logged and stays as it was.
    if (scale_across_main()) {
        dprintfx(kDecisionFlag, "SA: This cluster is the MAIN cluster.\n");
        schedule_scale_across_step_main(step);
    } else if (scale_across_local()) {
        dprintfx(kDecisionFlag, "SA: This cluster is a LOCAL cluster.\n");
        schedule_scale_across_step_local(step);
    } else {
        dprintfx(kAlways, "SA: Skip scale-across step %s. Scale-Across environment is not configured.\n",
                 step->id().c_str());
    }
}

// Tries to start the step now and, failing that, to make it a top dog. One timer, started before
// the clusters are synchronized, spans all exchanges of both attempts. The step's lock must be
// held for read in a way that allows promotion, because the message is written under a promoted
// lock.
void Hard::schedule_scale_across_step_main(cmStep* step) {
    dprintfx(kEntryFlag, "schedule_scale_across_step_main: Entered\n");
    const char* id = step->id().c_str();
    ScaleAcrossStepData* data = step->getScaleAcross();
    ScaleAcrossClusterList clusters;

    // The old reservation is given back before planning; otherwise the step would compete with
    // resources held for itself.
    if (step->persistentTopDog()) {
        dprintfx(
            kDecisionFlag,
            "SA: schedule_scale_across_step_main(%s) step is TOP_DOG. Since will reschedule it, releasing "
            "resources.\n",
            id);
        TopDog* found = nullptr;
        SimpleVector<ResourceAllocation*>& list = cmPlan::the()->resource_allocation_list;
        // Looks for the top dog by its step and stops at the first match. A miss is logged and
        // planning goes on.
        for (int i = 0; i < list.size() && !found; ++i)
            if (auto* td = dynamic_cast<TopDog*>(list[i]); td && td->step() == step) found = td;
        if (found)
            removeTopDogConsumer(found);
        else
            dprintfx(kAlways,
                     "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n",
                     "void Hard::schedule_scale_across_step_main(cmStep*)", id);
    } else {
        step->setTopDogFudge(0);
    }

    // Both start at the largest int, meaning no bound found yet; afterwards they are used only in
    // the log line.
    int nodes = 2147483647;
    int tasks = 2147483647;
    bool startNow = true;
    bool limitsReached = false;
    if (globalResource_check(step, nodes, tasks) != 0) {
        dprintfx(kCheckFlag,
                 "SA: global resources check did not pass for step %s. The maximum possible nodes = %d, max "
                 "possible tasks = %d\n",
                 id, nodes, tasks);
        startNow = false;
        // Looked at only when the global check rules out a start now. If the top-dog limits are
        // full as well, neither attempt can succeed and the clusters are not asked at all. When
        // the check passes, full limits do not matter yet, because a start now needs no top-dog
        // place.
        limitsReached = cmPlan::the()->countOfTopDogs() >= top_dog_limit() || class_top_dogs_reached(step);
    }

    bool started = false;
    bool topDog = false;
    if (!limitsReached) {
        data->_scheduling_states.startTimer(scale_across_timeout());
        synchronizeWithLocalClusters(step);
        step->getScaleAcrossActiveSynchronizedClusters(clusters);
        dprintfx(kDecisionFlag, "SA: Scheduling %s on following local clusters:\n", id);
        for (const auto& c : clusters) dprintfx(kDecisionFlag, "SA:     %s\n", c->name().c_str());
        // An empty list blocks both attempts: startNow is cleared here, and the top-dog attempt
        // below needs at least one cluster.
        if (clusters.empty()) {
            char buf[256];
            snprintf(buf, sizeof buf, "No active clusters available for scale-across step %s\n", id);
            dprintfx(kAlways, "SA: WARNING - %s", buf);
            SchedulingReasons::addReason(string(buf));
            startNow = false;
        } else if (startNow) {
            started = schedule_scale_across_now_main(step, clusters);
        }
    }

    if (!started) {
        SchedulingReasons::addReason(string("Not enough resources to start now.\n"));
        string text;
        SchedulingReasons::getReport(text);
        // The write lock is held just for storing the message; the exchanges that follow run with
        // the read lock again.
        step->lock().promote();
        setQueryMessage(step, text, false);
        step->lock().demote();
        const int limit = top_dog_limit();
        // May be null. It is dereferenced only after class_top_dogs_reached returned true, which
        // it does not do without a class.
        ClassRec* cls = step->classRec();
        char buf[320] = "";
        // The global limit is tested first, so its text wins when both limits are reached. An
        // empty buf afterwards means there is room for another top dog.
        if (cmPlan::the()->countOfTopDogs() >= limit)
            snprintf(buf, sizeof buf,
                     "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", limit);
        else if (class_top_dogs_reached(step))
            snprintf(
                buf, sizeof buf,
                "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                cls->max_top_dogs, cls->name().c_str());
        if (buf[0]) {
            dprintfx(kDecisionFlag, "SA: TD %s", buf);
            SchedulingReasons::addReason(string(buf));
        } else if (!clusters.empty()) {
            topDog = schedule_scale_across_top_dog_main(step, clusters);
        }
        if (!topDog) {
            dprintfx(kDecisionFlag, "SA: NO SOLUTION after NOW and TOP-DOG for step %s\n", id);
            // 0 stands for no earlier cycle to refer to, so the next scheduling-aid order for this
            // step carries a delta of -1.
            data->_previous_T_NOW = 0;
        }
    }

    // Runs on every path, also when no timer was started. The timer is cancelled before the event
    // is reset, so that it does not set the event again for the step's next turn.
    data->_scheduling_states.cancelTimer();
    data->_scheduling_states.resetEvent();
    clear_answers(*data);
    dprintfx(kExchangeFlag, "SA: Hard::schedule_scale_across_step_main() DONE.\n");
    // 0 is started, 1 is top dog, 2 is neither.
    dprintfx(kEntryFlag, "schedule_scale_across_top_step_main: Exiting(%d)\n", started ? 0 : topDog ? 1 : 2);
}

bool Hard::schedule_scale_across_now_main(cmStep* step, const ScaleAcrossClusterList& clusters) {
    dprintfx(kEntryFlag, "schedule_scale_across_now_main: Entered\n");
    ScaleAcrossStepData* data = step->getScaleAcross();
    // Removes answers of an earlier exchange, which would otherwise be taken for offers to this
    // order.
    clear_answers(*data);

    auto* order = new MetaOrderScheduleMaxSubStep();
    // Keeps the order alive across the request; the matching rel_ref follows right after it.
    order->get_ref(kNowTag);
    // A single delta of 0 asks what each cluster can give at the current time point.
    order->_proposed_start_time_deltas[0] = 0;
    if (MetaExchange* exchange = MetaExchange::the()) exchange->requestAnswers(step, order, raw(clusters));
    order->rel_ref(kNowTag);

    data->collectAnswers(data->_scheduling_states, [&](MetaData* m) {
        dprintfx(kExchangeFlag, "SA: save %s for later processing\n", meta_type_name(m->sub_type()));
        auto* answer = dynamic_cast<MetaResponseMaxSubStep*>(m);
        // Answers of another type, without offers or without a sender are passed over, so such a
        // cluster simply adds nothing to the input.
        if (!answer || answer->_max_sub_steps.count() == 0 || !m->cluster()) return;
        // Taken for each answer inside the callback and not around collectAnswers, so the lock is
        // not held while waiting for the next answer.
        data->lock().p();
        ClusterMetaResourceAllocations* record = data->_cluster_resources.do_get(m->cluster());
        ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
        for (MetaResourceAllocation* a = answer->_max_sub_steps.list().next(cur); a;
             a = answer->_max_sub_steps.list().next(cur)) {
            // Stamped on the offer because the offers of all clusters are pooled below, away from
            // the records that tell whose they are.
            a->_cluster_name = m->cluster()->name();
            save_offer(*record, a);
        }
        data->lock().v();
    });

    MetaScheduler::Offers input;
    MetaScheduler::Offers output;
    data->lock().pr();
    for (const auto& record : data->_cluster_resources._cluster_allocations)
        for (const auto& a : record->_allocations)
            if (a->_start_time_delta == 0) input.insert_last(a.get());
    data->lock().v();

    bool started = false;
    if (MetaScheduler::schedule_step(step, input, output)) {
        dprintfx(kDecisionFlag, "SA: Solution found for step %s\n", step->id().c_str());
        // A split that was found may still fail to start; the result is then false and the caller
        // goes on to the top-dog attempt.
        started = MetaScheduler::assign_and_start_step_main(step, output, 0);
    } else {
        dprintfx(kDecisionFlag, "SA: NO SOLUTION IN V0 :-(\n");
    }
    dprintfx(kEntryFlag, "schedule_scale_across_now_main: Exiting(%d)\n", started ? 1 : 0);
    return started;
}

void Hard::get_scale_across_scheduling_aid_main(cmStep* step, const ScaleAcrossClusterList& clusters) {
    ScaleAcrossStepData* data = step->getScaleAcross();
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    const int64_t tNow = sync ? sync->T_NOW : 0;
    const int64_t now = Clock::get().now();
    dprintfx(kEntryFlag, "get_scale_across_scheduling_aid_main: Entered\n");
    // With T_NOW 5000 and a previous value of 4700 the delta is 300; a previous value of 0 gives
    // -1. It tells the clusters how far the reference time has moved since deltas were last
    // exchanged for the step.
    const int delta = data->_previous_T_NOW != 0 ? static_cast<int>(tNow - data->_previous_T_NOW) : -1;
    dprintfx(kDecisionFlag, "SA: T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n",
             static_cast<int>(tNow), static_cast<int>(data->_previous_T_NOW), delta, static_cast<int>(now));

    auto* order = new MetaOrderSchedulingAid();
    order->get_ref(kAidTag);
    order->_time_delta_to_prior_T_NOW = delta;
    dprintfx(kDecisionFlag,
             "SA: Request ScaleAcrossSchedulingAid for %s from the following local clusters:\n",
             step->id().c_str());
    for (const auto& c : clusters) dprintfx(kDecisionFlag, "SA:     %s\n", c->name().c_str());
    if (MetaExchange* exchange = MetaExchange::the()) exchange->requestAnswers(step, order, raw(clusters));
    order->rel_ref(kAidTag);

    data->collectAnswers(data->_scheduling_states, [&](MetaData* m) {
        auto* aid = dynamic_cast<MetaResponseSchedulingAid*>(m);
        if (!aid || !m->cluster()) return;
        data->lock().p();
        // Filed under the sender; the lock is again taken only for the moment of storing.
        data->_cluster_resources.do_get(m->cluster())->setSchedulingAid(aid);
        data->lock().v();
    });

    std::vector<int> releases;
    std::vector<int> consumes;
    // Held until the merged deltas and the projection slots are both in place, so a reader under
    // the lock finds them matching.
    data->lock().p();
    for (const auto& c : clusters) {
        ClusterMetaResourceAllocations* record = data->_cluster_resources.do_get(c.get());
        // A cluster that did not answer in time gets an empty aid: it adds no deltas, and later
        // code finds an aid for each cluster of the list.
        if (!record->schedulingAid()) record->setSchedulingAid(new MetaResponseSchedulingAid());
        MetaResponseSchedulingAid* aid = record->schedulingAid();
        dprintfx(kDecisionFlag, "SA: Local cluster %s: %d releases, %d consumes, max_top_dogs reached = %s\n",
                 c->name().c_str(), aid->_resource_release_time_deltas.size(),
                 aid->_resource_consume_time_deltas.size(),
                 (aid->_flags & MetaResponseSchedulingAid::kNoMoreTopDogs) ? "true" : "false");
        for (int i = 0; i < aid->_resource_release_time_deltas.size(); ++i) {
            const int d = aid->_resource_release_time_deltas[i];
            dprintfx(kExchangeFlag, "SA:     resource release time = %d\n", d);
            // Clusters often share a time, and each is wanted once: releases of 600 and 0 from one
            // and 600 and 1200 from another become 0, 600, 1200 after the sort below.
            if (std::find(releases.begin(), releases.end(), d) == releases.end()) releases.push_back(d);
        }
        for (int i = 0; i < aid->_resource_consume_time_deltas.size(); ++i) {
            const int d = aid->_resource_consume_time_deltas[i];
            dprintfx(kExchangeFlag, "SA:     resource consume time = %d\n", d);
            if (std::find(consumes.begin(), consumes.end(), d) == consumes.end()) consumes.push_back(d);
        }
    }
    std::sort(releases.begin(), releases.end());
    std::sort(consumes.begin(), consumes.end());
    dprintfx(kDecisionFlag, "SA: Aggregate: %d releases, %d consumes\n", static_cast<int>(releases.size()),
             static_cast<int>(consumes.size()));
    for (int d : releases) dprintfx(kExchangeFlag, "SA:     release time delta = %d\n", d);
    for (int d : consumes) dprintfx(kExchangeFlag, "SA:     consume time delta = %d\n", d);
    for (const auto& c : clusters) {
        ClusterMetaResourceAllocations* record = data->_cluster_resources.do_get(c.get());
        // Cleared before the resize, which alone would keep old projections in the leading slots.
        // Slot i belongs to the i-th release delta in sorted order, so three release times give
        // three empty slots for each cluster.
        record->_projected_allocations.clear();
        record->_projected_allocations.resize(releases.size());
    }
    // Stores the same sorted list that sized the slots; changing one without the other would break
    // the match by index.
    data->_cluster_resources._release_time_deltas = releases;
    data->_cluster_resources._consume_time_deltas = consumes;
    data->lock().v();
    dprintfx(kEntryFlag, "get_scale_across_scheduling_aid_main: Exiting(%d)\n", 0);
}
