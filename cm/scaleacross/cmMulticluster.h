// What the central manager knows of the multicluster: this cluster's role and member record and the daemon's
// synchronisation state (the answer tables and a step's scale-across data are in ScaleAcrossStepData.h).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "config/OxConfig.h"
#include "job/ContextList.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/MetaMessages.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "thread/Clock.h"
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

    // On a LOCAL, when the current synchronisation began (wall-clock ms; 0 while free). The log's stamps
    // count whole seconds: the freeze and its release are logged with milliseconds, which is what a
    // measurement of how long a MAIN holds its members needs.
    int64_t frozen_since_ms = 0;
    // REQUIRES lock() held for write. A LOCAL's synchronisation began or ended; logs only a change.
    void noteFreeze(bool frozen) {
        const int64_t now = Clock::get().now_ms();
        if (frozen && frozen_since_ms == 0) {
            frozen_since_ms = now;
            dprintfx(kTimingFlag, "SA: LOCAL frozen at %lld ms\n", static_cast<long long>(now));
        } else if (!frozen && frozen_since_ms != 0) {
            dprintfx(kTimingFlag, "SA: LOCAL released at %lld ms, frozen for %lld ms\n",
                     static_cast<long long>(now), static_cast<long long>(now - frozen_since_ms));
            frozen_since_ms = 0;
        }
    }
    static constexpr uint64_t kTimingFlag = 0x20000;

    // The backfill cycle's reference time (the time of V0), which every start delta exchanged with the
    // other members counts from. Set and read by the negotiator thread only.
    int64_t T_NOW = 0;
    // Off the MAIN: the idle scale-across steps by step id, rebuilt at every cycle's start by the
    // negotiator thread (no reference: the cycle holds the queues).
    std::unordered_map<std::string, cmStep*> _scale_across_idle_steps;

  private:
    Semaphore lock_;
    Event event_{"dispatch cycle event"};
    Timer timer_;

  public:
    // Which members answered the MAIN's orders of the current dispatch cycle.
    ScaleAcrossClusterStates _dispatch_cycle_states{lock_, event_, timer_, string("[dispatch cycle]")};
};
