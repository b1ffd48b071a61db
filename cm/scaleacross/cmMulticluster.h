// What the central manager knows of the multicluster: this cluster's role and member record, the answer
// tables of the other members, the scale-across data a step carries and the daemon's synchronisation state.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "config/OxConfig.h"
#include "job/ContextList.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/MetaMessages.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "thread/Event.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/Installed.h"
#include "util/String.h"

// ---- roles ----
// REQUIRES (all of them): the configuration lock held, as for every reading of the cluster.

// Scale-across is configured: this cluster takes part in a multicluster.
inline bool scale_across_configured() {
    const OxCluster* c = OxConfig::this_cluster();
    return c && c->multicluster();
}
// This cluster's own member record with a reference taken under tag; null outside a multicluster.
inline OxMCluster* local_mcluster(const char* tag) {
    const OxCluster* c = OxConfig::this_cluster();
    return c ? c->getMCluster(tag) : nullptr;
}
// The MAIN: configured, with a member record carrying the MAIN bit.
inline bool scale_across_main() {
    const OxCluster* c = OxConfig::this_cluster();
    if (!c || !c->multicluster()) return false;
    OxMCluster* own = c->getMCluster("Boolean OxCluster::isScaleAcrossMain()");
    if (!own) return false;
    const bool main = (own->flags() & OxMCluster::kMain) != 0;
    own->rel_ref("Boolean OxCluster::isScaleAcrossMain()");
    return main;
}
// A LOCAL: configured, with a member record carrying the LOCAL bit and not the MAIN bit.
inline bool scale_across_local() {
    const OxCluster* c = OxConfig::this_cluster();
    return c && c->isScaleAcrossLocal();
}
// The names of the other members active for scale-across.
inline std::vector<string> active_scale_across_clusters() {
    std::vector<string> names;
    if (const OxCluster* c = OxConfig::this_cluster()) {
        ContextList<OxMCluster> list;
        c->getActiveScaleAcrossClusters(list, &names);
    }
    return names;
}
// The scale-across time-out, seconds.
inline int scale_across_timeout() {
    const OxCluster* c = OxConfig::this_cluster();
    return c ? c->settings().scale_across_scheduling_timeout : 0;
}

// ---- answer tables ----

// What a member has done with a message about a step or a cycle.
enum ScaleAcrossClusterState : int { kNotSent = 0, kSent = 1, kReceived = 2, kTimeout = 3, kNotFound = 4 };

inline const char* cluster_state_name(int state) {
    switch (state) {
        case kNotSent:
            return "NOT_SENT";
        case kSent:
            return "SENT";
        case kReceived:
            return "RECEIVED";
        case kTimeout:
            return "TIMEOUT";
        case kNotFound:
            return "NOT_FOUND";
        default:
            return "UNKNOWN";
    }
}

// Each member's answer state, with a reference on the member per entry; a member without an entry counts as
// NOT_FOUND. The event and timer are shared with the other table of the same owner: posting wakes its
// waiter, the timer posts the event when the time-out passes. REQUIRES: the owner's scale-across lock.
class ScaleAcrossClusterStates {
  public:
    ScaleAcrossClusterStates(const char* name, Event& event, Timer& timer)
        : name_(name), event_(event), timer_(timer) {}
    ~ScaleAcrossClusterStates() { clear(); }
    ScaleAcrossClusterStates(const ScaleAcrossClusterStates&) = delete;
    ScaleAcrossClusterStates& operator=(const ScaleAcrossClusterStates&) = delete;

    const string& name() const { return name_; }
    void setName(const string& name) { name_ = name; }
    int state(const OxMCluster* c) const {
        for (const auto& [m, s] : entries_)
            if (m == c) return s;
        return kNotFound;
    }
    bool has(const OxMCluster* c) const { return state(c) != kNotFound; }
    // Sets the member's entry (made, with a reference, when missing), logging a change; answers the state
    // before.
    int setState(OxMCluster* c, int state) {
        for (auto& [m, s] : entries_)
            if (m == c) {
                const int old = s;
                if (old != state) log_change(c, old, state);
                s = state;
                return old;
            }
        c->get_ref(kEntryTag);
        entries_.emplace_back(c, state);
        log_change(c, kNotFound, state);
        return kNotFound;
    }
    std::vector<std::pair<OxMCluster*, int>>& entries() { return entries_; }
    void clear() {
        for (auto& e : entries_) e.first->rel_ref(kEntryTag);
        entries_.clear();
    }
    // A member's answer (c set: its entry becomes RECEIVED) or a bare wake-up (c null).
    void post(OxMCluster* c) {
        if (c) setState(c, kReceived);
        event_.post_ready();
    }
    void startTimer(int seconds) {
        timer_.enable(static_cast<long>(seconds) * 1000, event_);
        dprintfx(D_PRIO, "SA: Timer started for %s. Will timeout in %d seconds\n", name_.c_str(), seconds);
    }
    void cancelTimer() {
        timer_.cancel();
        dprintfx(D_PRIO, "SA: Timer canceled for %s.\n", name_.c_str());
    }
    Event& event() { return event_; }

  private:
    static constexpr const char kEntryTag[] = "ScaleAcrossClusterStates";
    void log_change(OxMCluster* c, int from, int to) const {
        dprintfx(D_PRIO, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", name_.c_str(),
                 c->name().c_str(), cluster_state_name(from), cluster_state_name(to));
    }

    string name_;
    Event& event_;
    Timer& timer_;
    std::vector<std::pair<OxMCluster*, int>> entries_;
};

class cmStep;

// A scale-across step's data: the two settings the schedd routes, its task count, its distribution
// message, the start a LOCAL copy was asked for, the messages received about it and its two answer tables
// (arrival of the step at each member, and their scheduling answers). REQUIRES: lock() for the tables and
// the queue.
class ScaleAcrossStepData {
  public:
    ScaleAcrossStepData(cmStep* step, Semaphore& lock)
        : step_(step),
          lock_(lock),
          _arrival_states("arrival states", event_, timer_),
          _scheduling_states("scheduling states", event_, timer_) {}
    cmStep* step() const { return step_; }
    Semaphore& lock() { return lock_; }

    int setting1 = 0;
    int setting2 = 0;
    int taskCount = 0;
    string message;
    // The start time the main cluster asked of a LOCAL copy (seconds); 0 when unknown.
    int64_t requestedStartTime = 0;
    int64_t _top_dog_start_time = 0;

    Event& event() { return event_; }
    ContextList<MetaData> _meta_data_queue;

  private:
    cmStep* step_;
    Semaphore& lock_;
    Event event_{"scale-across step event"};
    Timer timer_;

  public:
    ScaleAcrossClusterStates _arrival_states;
    ScaleAcrossClusterStates _scheduling_states;
};

// The daemon's side of the synchronised dispatch cycle, guarded by "_scale_across_lock": whether a
// synchronisation holds, on which step (empty: the dispatch cycle), whether an answer is owed to the MAIN,
// and the members' answers for the dispatch cycle. The daemon owns one and installs it.
class ScaleAcrossSync : public Installed<ScaleAcrossSync> {
  public:
    ScaleAcrossSync() : lock_("_scale_across_lock", kRankScaleAcross) {}
    Semaphore& lock() { return lock_; }

    bool synchronized = false;
    string synchronized_step;
    bool response_owed = false;
    ScaleAcrossClusterStates _dispatch_cycle_states{"dispatch cycle states", event_, timer_};

  private:
    Semaphore lock_;
    Event event_{"dispatch cycle event"};
    Timer timer_;
};
