// What joins the thread that schedules a scale-across step, and waits, to the threads that bring the other
// clusters' answers: the per-cluster answer tables, the messages received for a step, and the scale-across
// state every scale-across step carries.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "machine/MetaMessages.h"
#include "machine/OxMCluster.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/Ref.h"
#include "util/String.h"

class Accumulator;
class cmStep;

namespace ScaleAcross {

// What a cluster has done with a request: the answer state of one table entry.
enum ArrivalState : int {
    NOT_SENT = 0,   // known, nothing asked (yet, or again)
    SENT = 1,       // asked; the answer is awaited
    RECEIVED = 2,   // answered
    TIMEOUT = 3,    // the timer ran out, or sending failed, before an answer
    NOT_FOUND = 4,  // no entry: never stored, only reported and logged
};

// The log text of a state; any value out of range prints as NOT_FOUND.
const char* stateName(int state);

}  // namespace ScaleAcross

inline constexpr char kStepClusterTag[] = "StepCluster";
inline constexpr char kClusterListTag[] = "ScaleAcross cluster list";

// Clusters handed out of a table, each with a reference of its own: the table may be cleared meanwhile.
using ScaleAcrossClusterList = std::vector<Ref<OxMCluster, kClusterListTag>>;

// One entry of an answer table: the cluster, held by reference, and its answer state.
class StepCluster {
  public:
    StepCluster(OxMCluster* c, ScaleAcross::ArrivalState s) : state_(s) { cluster(c); }
    OxMCluster* cluster() const { return cluster_.get(); }
    // Replaces the cluster, taking a reference on the new one (null allowed).
    void cluster(OxMCluster* c) { cluster_.reset(c); }
    ScaleAcross::ArrivalState state() const { return state_; }
    void setState(ScaleAcross::ArrivalState s) { state_ = s; }

  private:
    Ref<OxMCluster, kStepClusterTag> cluster_;
    ScaleAcross::ArrivalState state_;
};

// A named table of (cluster, answer state) entries, one per cluster in order of first insertion. The lock,
// the event and the timer are the owner's: a step's two tables share its lock, event and timer, so one
// waiter per step is woken by a post to either table or by the timer.
//
// Locking: state(), post(), postRetry(), postFailure(), clear() and every reader need the owner's lock
// held by the caller (write for changes, either for reads); isPending() and timeout() take it themselves;
// wait() is entered without any of the owner's locks.
class ScaleAcrossClusterStates {
  public:
    ScaleAcrossClusterStates(Semaphore& lock, Event& event, Timer& timer, const string& name);
    ~ScaleAcrossClusterStates();
    ScaleAcrossClusterStates(const ScaleAcrossClusterStates&) = delete;
    ScaleAcrossClusterStates& operator=(const ScaleAcrossClusterStates&) = delete;

    const string& name() const { return name_; }
    void setName(const string& name) { name_ = name; }
    Semaphore& lock() const { return lock_; }
    Event& event() const { return event_; }
    Timer& timer() const { return timer_; }

    // Sets the cluster's entry to s, appending an entry (with a reference on the cluster) when it has none.
    // Every change is logged, SENT->SENT included; NOT_SENT->NOT_SENT is not.
    void state(OxMCluster* cluster, ScaleAcross::ArrivalState s);
    // The cluster's state; NOT_FOUND without an entry.
    ScaleAcross::ArrivalState stateOf(const OxMCluster* cluster) const;
    bool has(const OxMCluster* cluster) const { return find(cluster) != nullptr; }
    const std::vector<std::unique_ptr<StepCluster>>& entries() const { return entries_; }
    // The clusters whose entries are in state s, in table order.
    ScaleAcrossClusterList clustersIn(ScaleAcross::ArrivalState s) const;

    // An answer from cluster arrived (null: a bare wake-up): SENT or TIMEOUT becomes RECEIVED.
    void post(OxMCluster* cluster);
    // The request to cluster must be sent again: SENT or TIMEOUT becomes NOT_SENT.
    void postRetry(OxMCluster* cluster);
    // The request to cluster failed: SENT or TIMEOUT becomes TIMEOUT.
    void postFailure(OxMCluster* cluster);
    // Blocks until the event is posted and consumes the post: several posts wake one wait. The timer bounds
    // it; a timer not armed is armed for the scale-across time-out, so that no wait is unbounded. The
    // process-wide control lock is given up while blocked: the answers come on threads that need it.
    void wait();
    // Gives up on every cluster still SENT: each becomes TIMEOUT and is marked down.
    void timeout();
    // Whether some entry is SENT.
    bool isPending() const;
    // Deletes every entry.
    void clear();

    // The owner's timer, armed for seconds on the owner's event, and disarmed; both logged.
    void startTimer(int seconds);
    void cancelTimer();
    bool timerExpired() const { return timer_.expired(); }
    // Unposts the event: a post made before now no longer ends the next wait. Takes the event's lock.
    void resetEvent();

  private:
    StepCluster* find(const OxMCluster* cluster) const;
    void logChange(const OxMCluster* cluster, int from, int to) const;
    // post, postRetry and postFailure: an entry in SENT or TIMEOUT takes target; the event is posted always.
    void wake(OxMCluster* cluster, ScaleAcross::ArrivalState target, const char* who);

    Semaphore& lock_;
    Event& event_;
    Timer& timer_;
    std::vector<std::unique_ptr<StepCluster>> entries_;
    string name_;
};

inline constexpr char kClusterAllocationsTag[] = "ClusterMetaResourceAllocations";

// What one LOCAL answered while the MAIN schedules a step: its offers (at most one per start delta, in
// ascending delta order), the projections the top-dog search makes of them (one slot per release delta,
// null until filled) and its scheduling aid.
class ClusterMetaResourceAllocations {
  public:
    explicit ClusterMetaResourceAllocations(OxMCluster* cluster) { cluster_.reset(cluster); }
    OxMCluster* cluster() const { return cluster_.get(); }
    MetaResponseSchedulingAid* schedulingAid() const { return _scheduling_aid.get(); }
    // Holds aid (null allowed) in place of the answer held before.
    void setSchedulingAid(MetaResponseSchedulingAid* aid) { _scheduling_aid.reset(aid); }

    std::vector<Ref<MetaResourceAllocation, kClusterAllocationsTag>> _allocations;
    std::vector<Ref<MetaResourceAllocation, kClusterAllocationsTag>> _projected_allocations;

  private:
    Ref<OxMCluster, kClusterAllocationsTag> cluster_;
    Ref<MetaResponseSchedulingAid, kClusterAllocationsTag> _scheduling_aid;
};

// The LOCALs' answers for one step being scheduled on the MAIN, and the release and consume deltas they
// gave, merged without duplicates in ascending order.
class ScaleAcrossClusterResources {
  public:
    // The cluster's record, made (and appended) when it has none.
    ClusterMetaResourceAllocations* do_get(OxMCluster* cluster);
    // The cluster's record, or null.
    ClusterMetaResourceAllocations* find(const OxMCluster* cluster) const;
    // Drops every cluster's record.
    void clear() { _cluster_allocations.clear(); }

    std::vector<std::unique_ptr<ClusterMetaResourceAllocations>> _cluster_allocations;
    std::vector<int> _release_time_deltas;
    std::vector<int> _consume_time_deltas;
};

// On a LOCAL: a solution kept for one proposed start time (0: now).
class ScaleAcrossLocalAccumulator {
  public:
    static constexpr char kTag[] = "void ScaleAcrossLocalAccumulator::setAccumulator(Accumulator*)";

    explicit ScaleAcrossLocalAccumulator(int64_t startTime = 0, Accumulator* a = nullptr);
    ~ScaleAcrossLocalAccumulator();
    ScaleAcrossLocalAccumulator(const ScaleAcrossLocalAccumulator&) = delete;
    ScaleAcrossLocalAccumulator& operator=(const ScaleAcrossLocalAccumulator&) = delete;

    // Holds a, when it differs from the solution held, in its place.
    void setAccumulator(Accumulator* a);
    Accumulator* accumulator() const { return accumulator_; }

    int64_t _start_time;

  private:
    Accumulator* accumulator_ = nullptr;
};

// The scale-across state of one scale-across step. Its two tables and its message queue are guarded by the
// step's "_scale_across_lock"; the tables are named after the step id and share the step's event and timer.
class ScaleAcrossStepData {
  public:
    // The tag of the reference a popped message comes with.
    static constexpr char kMetaQueueTag[] = "ScaleAcrossStepData::_meta_data_queue";

    explicit ScaleAcrossStepData(cmStep* step);
    // Releases the queued messages and the kept solutions and cancels the timer; the event goes last, so
    // that a thread still waiting is woken (-1).
    ~ScaleAcrossStepData();
    ScaleAcrossStepData(const ScaleAcrossStepData&) = delete;
    ScaleAcrossStepData& operator=(const ScaleAcrossStepData&) = delete;

    cmStep* step() const { return _step; }
    Semaphore& lock() const { return lock_; }
    Event& event() { return _event; }
    Timer& timer() { return _timer; }
    // The tables follow the step's id (a decoded step may get its id after its data).
    void setName(const string& id);

    // Files a message received for the step: records the sender in it and takes a reference.
    // REQUIRES: lock() held for write.
    void pushMetaData(MetaData* m, OxMCluster* sender);
    // The oldest queued message with its reference (the caller releases it), or null. Takes table's lock.
    MetaData* popMetaData(ScaleAcrossClusterStates& table);
    size_t queuedMetaData() const { return _meta_data_queue.size(); }

    // Collects answers on table: hands every message that arrives to handler (released after it), waits
    // while some cluster is SENT and the step's timer has not expired, and on expiry gives up on the
    // clusters still SENT (queued messages stay). The caller armed the timer and holds none of the step's
    // scale-across lock. Answers true when everything arrived, false on the time-out.
    bool collectAnswers(ScaleAcrossClusterStates& table, const std::function<void(MetaData*)>& handler);

  private:
    cmStep* _step;
    Semaphore& lock_;
    std::deque<MetaData*> _meta_data_queue;  // a reference each, oldest first
    // Declared before what uses them: the event outlives the timer and the tables.
    Event _event;
    Timer _timer;

  public:
    bool _independent = false;
    ScaleAcrossClusterStates _arrival_states;
    ScaleAcrossClusterStates _scheduling_states;
    ScaleAcrossClusterResources _cluster_resources;
    std::vector<string> _assigned_clusters;
    int64_t _top_dog_start_time = 0;
    int64_t _previous_T_NOW = 0;
    int64_t _local_dispatch_time = 0;
    std::vector<std::unique_ptr<ScaleAcrossLocalAccumulator>> _local_accumulators;
    int _total_nodes = 0;
    int _total_tasks = 0;
};
