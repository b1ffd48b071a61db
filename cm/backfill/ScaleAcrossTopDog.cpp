// The MAIN's search for the earliest future start of a scale-across step that cannot start now: over the
// LOCALs' release deltas, cut into regions (a region ends where a run would meet a new consume), first by
// probing region ends, then by an n-ary search in the region found. Each probe checks the MAIN's own
// cluster-wide limits first and asks a LOCAL only for candidates no earlier answer stands for, so that the
// exchanges, each a wait for the LOCALs, stay few.
#include <time.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/MetaExchange.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "cm/scaleacross/StepSplit.h"
#include "cm/scaleacross/TopDogSearch.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "log/Log.h"
#include "util/NSearch.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kAlways = 1;
constexpr uint64_t kExchangeFlag = 0x20000;
constexpr uint64_t kDecisionFlag = 0x100000;
constexpr uint64_t kEntryFlag = 0x40000000000;

constexpr char kNotEnough[] = "Not enough resources for this step as top-dog.\n";
constexpr char kSearchTag[] = "ScaleAcrossTopDogSearchSpace";

// Logs the entry when built and the exit code when destroyed, so that every return path is logged.
// A branch that ends early must set exit before it returns, or the log shows 0.
struct Trace {
    const char* op;
    int exit = 0;
    explicit Trace(const char* o) : op(o) { dprintfx(kEntryFlag, "%s: Entered\n", op); }
    ~Trace() { dprintfx(kEntryFlag, "%s: Exiting(%d)\n", op, exit); }
};

// The reasons hold each text once.
void add_reason_once(const string& text) {
    string report;
    SchedulingReasons::getReport(report);
    // The match is on a substring: a text that already stands inside a longer reason counts as
    // present. After "MAX_TOP_DOGS limit reached on all local clusters." has been added joined to
    // kNotEnough, kNotEnough alone adds nothing; in the reverse order the joined text is still
    // added.
    if (std::string_view(report.c_str()).find(text.c_str()) == std::string_view::npos)
        SchedulingReasons::addReason(text);
}

std::vector<int> to_vector(const Vector<int>& v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// Local time as the query shows it: the date and time ending in a newline.
std::string local_time_text(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    char buf[64];
    // A failed conversion still gives the newline, so a message built from this text keeps its
    // line structure.
    if (!ctime_r(&tt, buf)) return "\n";
    return buf;
}

// Puts the time-point table's current range back when it goes.
struct KeepRange {
    // The members are initialized in the order they are declared, so vs has to stay first: current
    // and last read through it.
    VirtualSpaces* vs = virtual_spaces();
    int current = vs->currentSpace;
    int last = vs->lastSpace;
    ~KeepRange() {
        vs->currentSpace = current;
        vs->lastSpace = last;
    }
};

using Offers = MetaScheduler::Offers;

// One search: the step, its clusters, the best start delta found with its allocations, and the scratch
// time point the MAIN's checks move about.
class ScaleAcrossTopDogSearchSpace : public nSearchSpace {
  public:
    ScaleAcrossTopDogSearchSpace(cmStep* step, const ScaleAcrossClusterList& clusters, int point, Hard& hard)
        : step_(step), point_(point), hard_(hard) {
        for (const auto& c : clusters) clusters_.emplace_back(c.get());
    }
    ~ScaleAcrossTopDogSearchSpace() override { best_ = ScaleAcrossTopDog::kNoDelta; }

    // Takes indexes into the release deltas and returns a position within candidates, neither an
    // index nor a delta; -1 when none of them works.
    int lowestCandidate(const std::vector<int>& candidates) override;

    int best() const { return best_; }
    Offers* solution() { return solution_.get(); }
    int point() const { return point_; }

  private:
    bool checkMainResources(int64_t t);
    bool needToCheckCandidates(const std::vector<int>& candidates);
    // Projects allocation a (of cluster record k) over the candidates it stands for.
    void project(ClusterMetaResourceAllocations& k, MetaResourceAllocation* a);
    std::vector<int> computeProposedStartTimeDeltas(ClusterMetaResourceAllocations& k,
                                                    const std::vector<int>& admitted);

    cmStep* step_;
    ScaleAcrossClusterList clusters_;
    // best_ and solution_ change together, in lowestCandidate alone, so the delta and the
    // allocations describe the same start.
    int best_ = ScaleAcrossTopDog::kNoDelta;
    std::unique_ptr<Offers> solution_;
    // A move can give the time point another index. Whoever needs it after a probe has to read
    // point() and not keep the index first passed in.
    int point_;
    Hard& hard_;
};

bool ScaleAcrossTopDogSearchSpace::checkMainResources(int64_t t) {
    Trace trace("checkMainResources");
    // Puts the table's range back on both the failed and the normal return. The time point itself
    // is not put back: it stays where the last probe moved it.
    KeepRange keep;
    VirtualSpaces* vs = keep.vs;
    const int moved = Hard::moveVirtualSpace(point_, t);
    if (moved < 0) {
        dprintfx(
            kAlways,
            "SA: ScaleAcrossTopDogSearchSpace::checkMainResources() ERROR - can not move virtual space %d to "
            "time %d\n",
            point_, static_cast<int>(t));
        trace.exit = 1;
        return false;
    }
    point_ = moved;
    // The range is narrowed to the moved point first and then stretched to the last point the
    // step's run would interfere with, so that the check covers the whole run and not just its
    // first moment.
    vs->currentSpace = moved;
    vs->lastSpace = moved;
    vs->lastSpace = Hard::computeLastInterferingVirtualSpace(step_);
    // Both start at the largest 32-bit int, that is, with no cap, and serve only the log line
    // here. The verdict is the return value, where 0 means enough.
    int nodes = 2147483647;
    int tasks = 2147483647;
    const bool ok = hard_.globalResource_check(step_, nodes, tasks) == 0;
    dprintfx(
        kExchangeFlag,
        ok ? "SA: enough global resources on main for step %s in V%d..%d time %d. maxNodes = %d, maxTasks = "
             "%d\n"
           : "SA: not enough global resources on main for step %s in V%d..%d time %d. maxNodes = %d, "
             "maxTasks = %d\n",
        step_->id().c_str(), vs->currentSpace, vs->lastSpace, static_cast<int>(t), nodes, tasks);
    trace.exit = ok ? 0 : 2;
    return ok;
}

// True as soon as one cluster record has an empty slot for one of the candidates. A slot holding a
// placeholder counts as filled. An index past the end of a record's slots does not count as open,
// so the slots must be sized to the release deltas before the first probe.
bool ScaleAcrossTopDogSearchSpace::needToCheckCandidates(const std::vector<int>& candidates) {
    Trace trace("needToCheckCandidates");
    ScaleAcrossStepData* data = step_->getScaleAcross();
    // pr() takes this lock for reading and p() for writing; v() gives back either.
    data->lock().pr();
    bool need = false;
    for (const auto& k : data->_cluster_resources._cluster_allocations)
        for (int c : candidates)
            if (c >= 0 && c < static_cast<int>(k->_projected_allocations.size()) &&
                !k->_projected_allocations[c])
                need = true;
    data->lock().v();
    trace.exit = need ? 1 : 0;
    return need;
}

// REQUIRES: the step's scale-across lock held for write.
void ScaleAcrossTopDogSearchSpace::project(ClusterMetaResourceAllocations& k, MetaResourceAllocation* a) {
    // Stores one allocation in the slot of each release delta that it stands for, so several slots
    // can share the same object. A slot that is already filled is overwritten, which is how a
    // LOCAL's real answer takes the place of the placeholder laid down when the question was put.
    ScaleAcrossStepData* data = step_->getScaleAcross();
    const std::vector<int>& rel = data->_cluster_resources._release_time_deltas;
    const int64_t w = step_->expectedWallClockRemaining();
    const int64_t x0 = a->_start_time_delta;
    dprintfx(kExchangeFlag, "SA: projecting MetaResourceAllocation at %5d for cluster %s\n",
             static_cast<int>(x0), k.cluster() ? k.cluster()->name().c_str() : "");
    // Declared outside the branch because aid keeps pointers to both vectors, and they have to
    // live until projection() has run.
    std::vector<int> releases, consumes;
    ScaleAcrossTopDog::ClusterAid aid;
    if (MetaResponseSchedulingAid* own = k.schedulingAid()) {
        releases = to_vector(own->_resource_release_time_deltas);
        consumes = to_vector(own->_resource_consume_time_deltas);
        aid = {&releases, &consumes};
    }
    // One slot for each release delta. The slots only grow, and new ones start out null, which
    // means not asked yet.
    if (k._projected_allocations.size() < rel.size()) k._projected_allocations.resize(rel.size());
    for (int v : ScaleAcrossTopDog::projection(rel, w, x0, aid)) {
        dprintfx(kExchangeFlag, "SA: projecting MetaResourceAllocation at %5d to %5d\n", static_cast<int>(x0),
                 rel[v]);
        k._projected_allocations[v].reset(a);
    }
}

// Chooses what to ask one cluster. An admitted candidate with an open slot is asked as it is;
// otherwise its turn goes to the first of the cluster's own release deltas that is still open.
// With release deltas {0, 60, 120, 300}, own deltas {60, 300} and slot 1 filled, an entry of -1
// passes over 60 and proposes 300. An entry with no open delta left adds nothing, so the result
// can be shorter than admitted. The caller holds the scale-across lock for write.
std::vector<int> ScaleAcrossTopDogSearchSpace::computeProposedStartTimeDeltas(
    ClusterMetaResourceAllocations& k, const std::vector<int>& admitted) {
    Trace trace("computeProposedStartTimeDeltas");
    ScaleAcrossStepData* data = step_->getScaleAcross();
    const std::vector<int>& rel = data->_cluster_resources._release_time_deltas;
    std::vector<int> proposed;
    // Fills the slots that the question covers at once, before an answer exists. Later entries of
    // the same batch then do not ask for them again, and if the cluster sends no allocation, the
    // empty one stays as its answer. The reference taken here keeps the object alive through
    // project(), even when no slot takes it.
    auto placeholder = [&](int delta) {
        auto* empty = new MetaResourceAllocation();
        empty->_start_time_delta = delta;
        empty->get_ref(kSearchTag);
        project(k, empty);
        empty->rel_ref(kSearchTag);
    };
    auto unprojected = [&](int c) {
        return c >= 0 && c < static_cast<int>(k._projected_allocations.size()) &&
               !k._projected_allocations[c];
    };
    for (size_t i = 0; i < admitted.size(); ++i) {
        const int c = admitted[i];
        if (c >= 0 && unprojected(c)) {
            dprintfx(kExchangeFlag, "SA: proposedStartTimeDelta = %5d, will check\n", rel[c]);
            proposed.push_back(rel[c]);
            placeholder(rel[c]);
            continue;
        }
        dprintfx(kExchangeFlag,
                 "SA: proposedStartTimeDelta = %5d, will not check. Looking for something else.\n",
                 c >= 0 ? rel[c] : -1);
        // A cluster without an aid gets an empty one, so the loop below has a list to read and
        // simply finds no replacement.
        if (!k.schedulingAid()) k.setSchedulingAid(new MetaResponseSchedulingAid());
        const Vector<int>& own = k.schedulingAid()->_resource_release_time_deltas;
        for (int j = 0; j < own.size(); ++j) {
            const int d = own[j];
            int at = -1;
            for (size_t r = 0; r < rel.size() && at < 0; ++r)
                if (rel[r] == d) at = static_cast<int>(r);
            // A delta that is not among the merged release deltas has no slot to record an answer
            // in, so it is passed over like one already covered.
            if (at < 0 || !unprojected(at)) continue;
            dprintfx(kExchangeFlag, "SA: proposedStartTimeDelta = %5d, will check instead.\n", d);
            proposed.push_back(d);
            placeholder(d);
            break;
        }
    }
    trace.exit = static_cast<int>(proposed.size());
    return proposed;
}

// Works in three stages: the MAIN's limits, at most one exchange with the LOCALs, then a
// scheduling attempt for each admitted candidate from whatever the slots hold. Each candidate must
// be a valid index into the release deltas, and they should come in ascending order, since the
// first success in list order is the one returned.
int ScaleAcrossTopDogSearchSpace::lowestCandidate(const std::vector<int>& candidates) {
    Trace trace("lowestCandidate");
    ScaleAcrossStepData* data = step_->getScaleAcross();
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    const int64_t tNow = sync ? sync->T_NOW : 0;
    const std::vector<int> rel = data->_cluster_resources._release_time_deltas;

    // The MAIN's own limits first: a candidate it refuses costs no question to a LOCAL.
    std::vector<int> admitted;
    bool any = false;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const int c = candidates[i];
        const int d = rel[c];
        if (checkMainResources(tNow + d)) {
            admitted.push_back(c);
            any = true;
            dprintfx(kDecisionFlag, "SA: proposedStartTimeDelta[%d] = %d will be checked on LOCAL\n",
                     static_cast<int>(i), d);
        } else {
            // The -1 keeps admitted in step with candidates, so that the position returned fits
            // the caller's list. With candidates {2, 5, 9} and 2 refused, admitted is {-1, 5, 9},
            // and a success at 5 returns 1. It also leaves a free turn that
            // computeProposedStartTimeDeltas can spend on another delta.
            admitted.push_back(-1);
            dprintfx(kDecisionFlag,
                     "SA: proposedStartTimeDelta[%d] = %d will not be checked: MAIN does not pass resource "
                     "check for "
                     "it\n",
                     static_cast<int>(i), d);
        }
    }
    if (!any) {
        dprintfx(kDecisionFlag,
                 "SA: TD solution not found at any time proposed so far due to MAIN resource constraints\n");
        trace.exit = 1;
        return -1;
    }

    // Looks at the whole candidate list, refused ones included, so an open slot of a refused
    // candidate is enough to start an exchange. When every slot is filled, the attempts below run
    // on earlier answers alone.
    if (!needToCheckCandidates(candidates)) {
        dprintfx(kDecisionFlag, "SA: TD no need to compute resources on LOCALs, saved one trip!\n");
    } else if (data->_scheduling_states.timerExpired()) {
        // The attempt's one time-out is spent: asking now would give up on members that were never given
        // time to answer, and mark healthy clusters down.
        dprintfx(kDecisionFlag, "SA: TD the time-out of step %s is spent; no LOCAL is asked again\n",
                 step_->id().c_str());
    } else {
        for (size_t i = 0; i < clusters_.size(); ++i)
            dprintfx(kDecisionFlag, "SA: active_cluster[%d] = %s\n", static_cast<int>(i),
                     clusters_[i]->name().c_str());
        MetaExchange* exchange = MetaExchange::the();
        for (size_t i = 0; i < clusters_.size(); ++i) {
            OxMCluster* k = clusters_[i].get();
            // Each cluster gets an order of its own, because the open deltas differ from one
            // cluster to the next.
            auto* order = new MetaOrderScheduleMaxSubStep();
            order->get_ref(kSearchTag);
            // Held for write since choosing the deltas also fills slots with placeholders. It is
            // released before the answers are collected, as the handler below takes the same lock.
            data->lock().p();
            std::vector<int> proposed =
                computeProposedStartTimeDeltas(*data->_cluster_resources.do_get(k), admitted);
            data->lock().v();
            for (size_t j = 0; j < proposed.size(); ++j)
                order->_proposed_start_time_deltas[static_cast<int>(j)] = proposed[j];
            if (!proposed.empty() && exchange)
                exchange->requestAnswers(step_, order, {k});
            else
                dprintfx(kExchangeFlag,
                         "SA: active_cluster[%d] = %s will not be checked this iteration - no start times to "
                         "check\n",
                         static_cast<int>(i), k->name().c_str());
            order->rel_ref(kSearchTag);
        }
        // Runs once, after the orders for all the clusters have gone out, so that the clusters
        // share one wait instead of one each.
        data->collectAnswers(data->_scheduling_states, [&](MetaData* m) {
            dprintfx(kExchangeFlag, "SA: save %s for later processing\n", meta_type_name(m->sub_type()));
            auto* answer = dynamic_cast<MetaResponseMaxSubStep*>(m);
            // An answer of another type, without allocations or without a cluster changes nothing:
            // the placeholders stay, and the deltas they cover are not asked again in this search.
            if (!answer || answer->_max_sub_steps.count() == 0 || !m->cluster()) return;
            data->lock().p();
            ClusterMetaResourceAllocations* k = data->_cluster_resources.do_get(m->cluster());
            ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
            for (MetaResourceAllocation* a = answer->_max_sub_steps.list().next(cur); a;
                 a = answer->_max_sub_steps.list().next(cur)) {
                a->_cluster_name = m->cluster()->name();
                project(*k, a);
            }
            data->lock().v();
        });
    }

    for (size_t i = 0; i < admitted.size(); ++i) {
        const int c = admitted[i];
        if (c < 0) continue;
        // Both lists are new for each candidate, so that nothing from a failed attempt gets into
        // the next. The input takes at most one allocation from each cluster, and placeholders are
        // passed along with the real ones.
        Offers input;
        auto output = std::make_unique<Offers>();
        data->lock().pr();
        for (const auto& k : data->_cluster_resources._cluster_allocations)
            if (c < static_cast<int>(k->_projected_allocations.size()) && k->_projected_allocations[c])
                input.insert_last(k->_projected_allocations[c].get());
        data->lock().v();
        dprintfx(kDecisionFlag, "SA: START_TIME_DELTA[%d] = %d\n", static_cast<int>(i), rel[c]);
        if (!MetaScheduler::schedule_step(step_, input, *output)) continue;
        dprintfx(kExchangeFlag, "SA: TD solution found for step %s at %d\n", step_->id().c_str(), rel[c]);
        // The best only goes down: a later success at a higher delta keeps the earlier solution.
        if (rel[c] < best_) {
            best_ = rel[c];
            solution_ = std::move(output);
        }
        trace.exit = 2;
        // Returned even when best_ was already lower: the caller learns that this candidate works,
        // whether or not it improved the solution.
        return static_cast<int>(i);
    }
    dprintfx(kExchangeFlag, "SA: TD solution not found for step %s\n", step_->id().c_str());
    trace.exit = 3;
    return -1;
}

}  // namespace

// Gathers the release deltas, finds the region, searches it, and then books the step as top dog at
// the best start. Once the time point is added, every failing return has to remove it; on success
// it stays in the table as the top dog's own. The distinct trace codes tell the failing exits
// apart.
bool Hard::schedule_scale_across_top_dog_main(cmStep* step, const ScaleAcrossClusterList& clusters) {
    cmPlan* plan = cmPlan::the();
    plan->getClusterAvailabilityVSpace(step);
    Trace trace("schedule_scale_across_top_dog_main");
    const char* id = step->id().c_str();
    ScaleAcrossStepData* data = step->getScaleAcross();
    data->lock().p();
    // Slots filled by an earlier attempt would otherwise pass for answers in this one. The spent
    // time-out is tested after this clear, so it has to outlast it.
    data->_scheduling_states.clear();
    data->_cluster_resources.clear();
    data->lock().v();

    // A member that did not answer the start-now exchange spent the attempt's time-out: no exchange may
    // wait again, so none is started (it would give up on the members that did answer).
    if (data->_scheduling_states.timerExpired()) {
        dprintfx(kDecisionFlag, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id, kNotEnough);
        add_reason_once(string(kNotEnough));
        trace.exit = 5;
        return false;
    }
    // Has to come after the clear and before the copies below, which read the deltas it gathers.
    get_scale_across_scheduling_aid_main(step, clusters);

    int limited = 0;
    data->lock().p();
    for (const auto& c : clusters) {
        ClusterMetaResourceAllocations* k = data->_cluster_resources.do_get(c.get());
        if (!k->schedulingAid()) k->setSchedulingAid(new MetaResponseSchedulingAid());
        if (k->schedulingAid()->_flags & MetaResponseSchedulingAid::kNoMoreTopDogs) {
            ++limited;
            // The lock is dropped while the reason is recorded. The record k is not used after
            // that; the next round fetches its own under the lock again.
            data->lock().v();
            add_reason_once(
                string::format("This step can not become a top-dog on cluster %s. MAX_TOP_DOGS limit reached "
                               "on this cluster.\n",
                               c->name().c_str()));
            data->lock().p();
        }
    }
    // Copies, so that the regions and the log lines below work on fixed deltas without holding the
    // lock.
    const std::vector<int> rel = data->_cluster_resources._release_time_deltas;
    const std::vector<int> con = data->_cluster_resources._consume_time_deltas;
    data->lock().v();

    if (rel.empty()) {
        string text;
        // Said only when every cluster is at its limit: with 2 of 3 limited, just the general text
        // is given. The test for more than 0 keeps an empty cluster list, where 0 equals 0, from
        // reading as all limited.
        if (limited > 0 && limited == static_cast<int>(clusters.size()))
            text = "MAX_TOP_DOGS limit reached on all local clusters.\n";
        text += kNotEnough;
        dprintfx(kDecisionFlag, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id, text.c_str());
        add_reason_once(text);
        trace.exit = 1;
        return false;
    }

    VirtualSpaces* vs = virtual_spaces();
    KeepRange keep;
    // The first time, one second after the table's start, is only a place to put the point: each
    // probe moves it to the time being checked.
    const int point = Hard::addVirtualSpace(vs->getTimeAtVirtualSpace(0) + 1);
    if (point < 0) {
        dprintfx(kAlways,
                 "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not allocate a new virtual space.\n",
                 id);
        trace.exit = 2;
        return false;
    }
    auto space = std::make_unique<ScaleAcrossTopDogSearchSpace>(step, clusters, point, *this);

    const int64_t w = step->expectedWallClockRemaining();
    // A region's first and last are indexes into rel, while opensNext is itself a time delta.
    const std::vector<ScaleAcrossTopDog::Region> regions = ScaleAcrossTopDog::regions(rel, con, w);
    for (size_t r = 0; r < regions.size(); ++r)
        dprintfx(kDecisionFlag,
                 "SA: Region %2d: first_release_time_delta = %4d, last_release_time_delta = %4d "
                 "[consume_time_delta = "
                 "%4d]\n",
                 static_cast<int>(r), rel[regions[r].first], rel[regions[r].last],
                 static_cast<int>(regions[r].opensNext));
    // These probes go through lowestCandidate too, so a success here already records a best start
    // and its allocations, and the slots they fill spare the n-ary search questions.
    const std::pair<int, int> range = ScaleAcrossTopDog::searchRange(
        regions, [&](const std::vector<int>& batch) { return space->lowestCandidate(batch); });
    dprintfx(
        kDecisionFlag,
        "SA: Binary search region with first_release_time_delta = %4d, last_release_time_time_delta = %4d\n",
        rel[range.first], rel[range.second]);
    // Calls back into lowestCandidate through nSearchSpace. The number returned only tells whether
    // something was found; the start itself is taken from space->best().
    const int found = n_search(range.first, range.second, 4, *space);
    dprintfx(kDecisionFlag, "SA: TD n_search(begin=%d, end=%d, n=%d) returns %d\n", range.first, range.second,
             4, found);

    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    const int64_t tNow = sync ? sync->T_NOW : 0;
    if (found < 0 || !space->solution()) {
        dprintfx(kDecisionFlag, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id, kNotEnough);
        add_reason_once(string(kNotEnough));
        // Uses space->point() and not the local point, since the probes may have changed the
        // index.
        Hard::removeVirtualSpace(space->point());
        trace.exit = 3;
        return false;
    }
    dprintfx(kDecisionFlag, "SA: schedule_scale_across_top_dog_main(%s): Solution found for top-dog.\n", id);
    const int64_t start = tNow + space->best();
    // The point still stands at the last time probed, which need not be the best. With T_NOW 1000,
    // a best delta of 300 and a last probe at 180, it moves from 1180 to 1300.
    const int moved = Hard::moveVirtualSpace(space->point(), start);
    if (moved < 0) {
        // No top dog without its time point: the step reports no solution, and the point goes.
        dprintfx(
            kAlways,
            "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not move virtual space V%d to time %d.\n",
            id, space->point(), static_cast<int>(start));
        Hard::removeVirtualSpace(space->point());
        trace.exit = 4;
        return false;
    }
    // The table's range has to span the top dog's run before the assignment and the bookings that
    // follow. KeepRange puts the earlier range back on return.
    vs->currentSpace = moved;
    vs->lastSpace = moved;
    vs->lastSpace = Hard::computeLastInterferingVirtualSpace(step);
    MetaScheduler::assign_and_start_step_main(step, *space->solution(), space->best());

    auto* td = new TopDog(step);
    td->virtualSpace = moved;
    // Both times are read from the table, so the top dog agrees with the point it keeps.
    td->startTime = vs->getTimeAtVirtualSpace(moved);
    td->computedAt = vs->getTimeAtVirtualSpace(0);
    td->persistent = true;
    td->recordUsage();
    // The step's machines stay locked while its virtual resources are reduced, and the unlock
    // below pairs with this call.
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    PreemptResourcesTracker::decreaseVirtualResourcesBy(step, PreemptResourcesTracker::TERMINATE, false);
    PreemptResourcesTracker::unlockMachinesOf(step);
    data->_previous_T_NOW = tNow;

    // Reasons collected on the way, such as one cluster's MAX_TOP_DOGS limit, no longer hold once
    // the step is top dog.
    SchedulingReasons::clear();
    // local_time_text ends in a newline, which is what puts "Will start by:" on a line of its own.
    std::string text = "This step is top-dog.\nConsidered at: " + local_time_text(td->computedAt) +
                       "Will start by: " + local_time_text(td->startTime);
    string message(text.c_str());
    dprintfx(0x20, "LOCK: (%s) Promoting step %s lock to write.\n", "schedule_scale_across_top_dog_main", id);
    // The message changes the step, so the write lock is needed around it. The caller must already
    // hold the step's lock in a mode that can be promoted, and gets it back demoted.
    step->lock().promote();
    setQueryMessage(step, message, false);
    step->lock().demote();
    trace.exit = 0;
    return true;
}
