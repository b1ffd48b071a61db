// The adapter windows a starting preemptor takes over: what it needs per switch adapter, which victims'
// and preempted steps' windows cover that, the surplus lent on to other preemptors, and the lists of
// victims that were starting preemptors themselves handed on.
#include <algorithm>
#include <vector>

#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptionHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "machine/OxAdapter.h"
#include "machine/OxCluster.h"
#include "util/Ref.h"

namespace {

constexpr uint64_t kWindowsFlag = 0x2000000;

bool adapterPreemption() {
    OxCluster* cluster = OxConfig::this_cluster();
    return cluster && cluster->isAdptPmpt();
}

// fn(machine, adapter, windows) over the adapters the step's windows lie on; the books there change only
// under the machine's write lock.
template <class Fn>
void forStepWindows(cmStep* step, Fn fn) {
    for_each_window_adapter(step, [&](Node*, cmMachine* m, OxSwitchAdapter* sw, int windows) {
        m->lock().assert_held(HeldFor::kWrite);
        fn(m, sw, windows);
    });
}

// The adapters one recording touched, each once, in the order first met.
void remember(std::vector<OxSwitchAdapter*>& touched, OxSwitchAdapter* sw) {
    if (std::find(touched.begin(), touched.end(), sw) == touched.end()) touched.push_back(sw);
}

// The step's windows cover what the starter still needs on each adapter; the rest is surplus (the needed
// count goes below 0). format gets the step, its windows, the adapter, the starter and the windows used.
void coverNeed(cmStep* starter, cmStep* step, std::vector<OxSwitchAdapter*>& touched, const char* format) {
    forStepWindows(step, [&](cmMachine*, OxSwitchAdapter* sw, int free) {
        OxWindowIds& ids = sw->windowIds();
        int used = 0;
        if (ids.neededWindowCount() > 0) {
            used = std::min(free, ids.neededWindowCount());
            // A step with several usages on the adapter lends each one's windows: the record adds them up.
            ids.setPreemptingStepUsedPreemptedWindow(
                starter->id(), step->id(),
                ids.getPreemptingUsingPreemptedWindowCount(starter->id(), step->id()) + used);
        }
        ids.neededWindowCount() -= free;
        remember(touched, sw);
        dprintfx(kWindowsFlag, format, step->id().c_str(), free, sw->adapterName().c_str(),
                 starter->id().c_str(), used);
    });
}

// A victim that was a starting preemptor itself gives its windows back, and the steps whose windows it
// took now wait for the starter.
void handOver(cmStep* starter, cmStep* victim) {
    victim->setWindowsReleased(true);
    for (const auto& [m, tasks] : machineTasks(victim)) {
        m->lock().assert_held(HeldFor::kWrite);
        victim->releaseNetwork(m, tasks, false);
    }
    // Given back: the end of the step (decrement_count) must not give its windows back a second time.
    victim->setWindowsHeld(false);
    victim->setWindowsLent(false);
    victim->setWindowsReleased(false);
    Vector<string>& theirs = victim->preemptedStepIds();
    for (int i = 0; i < theirs.size(); ++i) {
        // The dispatcher holds global_steppath: the search does not take it again.
        auto s = Ref<cmStep, nullptr>::adopt(
            cmQueues::the() ? find_step_by_id(cmQueues::the()->global_steppath, theirs[i].c_str()) : nullptr);
        if (s) s->preemptingStepId() = starter->id();
        starter->preemptedStepIds().insert(theirs[i]);
    }
    theirs.clear();
}

// Whether windows are recorded for the starter: not for a Torusline step, nor for a waiting one without
// its entry (then entry).
bool recordsWindows(JobStartPreemptCollection& c, cmStep* starter, bool waiting,
                    StartingCMStepContainer*& entry) {
    if (starter->job_type_ == Step::kJobTorusline) return false;
    if (!waiting) return true;
    auto it = c.findStartingStep(starter);
    if (it == c.startingSet().end()) return false;
    entry = *it;
    return true;
}

}  // namespace

void JobStartPreemptCollection::recordPreemptionWindowInfo(cmStep* starter,
                                                           const std::vector<cmStep*>& windowSteps,
                                                           bool waiting) {
    StartingCMStepContainer* entry = nullptr;
    if (!recordsWindows(*this, starter, waiting, entry)) return;
    auto logFollowers = [starter] {
        if (!dprintf_flag_is_set(kWindowsFlag)) return;
        dprintfx(kWindowsFlag, "Step %s using follow steps window count\n", starter->id().c_str());
        Vector<string>& ids = starter->preemptedStepIds();
        for (int i = 0; i < ids.size(); ++i) dprintfx(kWindowsFlag, "%s\n", ids[i].c_str());
    };
    if (entry && entry->directDependencies.empty() && windowSteps.empty()) {
        logFollowers();
        return;
    }

    std::vector<OxSwitchAdapter*> touched;
    forStepWindows(starter, [&](cmMachine*, OxSwitchAdapter* sw, int windows) {
        sw->windowIds().neededWindowCount() += windows;
        remember(touched, sw);
        dprintfx(kWindowsFlag, "Record Preemption:: Preemptor Step %s, need %d window count on Network %s.\n",
                 starter->id().c_str(), windows, sw->adapterName().c_str());
    });

    std::vector<cmStep*> handOvers;
    if (entry) {
        const bool adapters = adapterPreemption();
        for (auto& d : entry->directDependencies) {
            PreemptPendingCMStepContainer* pp = *d;
            cmStep* victim = pp->step;
            victim->lock().assert_held(HeldFor::kWrite);
            bool considered = false;
            if (pp->getPreemptMethod() == PreemptResourcesTracker::TERMINATE) {
                // A vacated victim's windows are freed, not lent: only a starting preemptor's list moves on.
                victim->setWindowsReleased(false);
                if (victim->windowsLent()) {
                    considered = true;
                    handOvers.push_back(victim);
                }
            } else if (adapters) {
                considered = true;
                starter->preemptedStepIds().insert(victim->id());
                dprintfx(kWindowsFlag, "Record Preemption:: Step %s window count used by %s.\n",
                         victim->id().c_str(), starter->id().c_str());
            }
            if (!considered) continue;
            starter->setWindowsLent(true);
            coverNeed(
                starter, victim, touched,
                "Record Preemption:: Step %s free %d window count on network %s, Preemptor %s used %d from "
                "it.\n");
        }
    }

    for (cmStep* s : windowSteps) {
        if (!takes_windows(s)) continue;
        s->lock().assert_held(HeldFor::kWrite);
        starter->setWindowsLent(true);
        starter->preemptedStepIds().insert(s->id());
        dprintfx(kWindowsFlag, "Record Preemption:: Step %s window count used by %s.\n", s->id().c_str(),
                 starter->id().c_str());
        s->preemptingStepId() = starter->id();
        coverNeed(
            starter, s, touched,
            "Record Preemption:: Step %s free %d window count on network %s,Preemptor %s used %d from it.\n");
    }

    for (OxSwitchAdapter* sw : touched) {
        OxWindowIds& ids = sw->windowIds();
        if (ids.neededWindowCount() < 0) ids.freePreemptedWindowCount() -= ids.neededWindowCount();
        ids.neededWindowCount() = 0;
        if (dprintf_flag_is_set(kWindowsFlag)) {
            string info;
            dprintfx(kWindowsFlag, "Network %s window information.\n", sw->adapterName().c_str());
            dprintfx(kWindowsFlag, "%s\n", ids.printInfo(info).c_str());
        }
    }

    for (cmStep* v : handOvers) handOver(starter, v);
    logFollowers();
}

void JobStartPreemptCollection::recordPreemptedResumeByPreemption(cmStep* starter,
                                                                  const std::vector<cmStep*>& windowSteps,
                                                                  bool waiting) {
    static constexpr const char* kWho = "JobStartPreemptCollection::recordPreemptedResumeByPreemption";
    StartingCMStepContainer* entry = nullptr;
    if (!recordsWindows(*this, starter, waiting, entry)) return;
    if (PreemptionHost* host = PreemptionHost::the())
        for (cmStep* s : windowSteps) host->emptyPreemptedStep(s);
    if (!entry) return;
    const bool adapters = adapterPreemption();
    for (auto& d : entry->directDependencies) {
        PreemptPendingCMStepContainer* pp = *d;
        cmStep* victim = pp->step;
        victim->lock().assert_held(HeldFor::kWrite);
        if (pp->getPreemptMethod() == PreemptResourcesTracker::TERMINATE) {
            victim->setWindowsReleased(false);
            continue;
        }
        if (!adapters) continue;
        forStepWindows(victim, [&](cmMachine* m, OxSwitchAdapter* sw, int windows) {
            sw->windowIds().freePreemptedWindowCount() += windows;
            dprintfx(kWindowsFlag, "%s: Step %s, increase %d window count on network %s machine %s\n", kWho,
                     starter->id().c_str(), windows, sw->adapterName().c_str(), m->name().c_str());
        });
    }
}
