// The start-after-preemption collection emptied at a test's end.
#pragma once

#include <vector>

#include "cm/backfill/JobStartPreemptCollection.h"

// The collection outlives the daemon: what a test left in it goes with the test's steps.
inline void emptyPreemptCollection() {
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    c.lock().p();
    while (!c.startingSet().empty()) c.removeStartingCMStep(c.startingSet().front(), c.startingSet().begin());
    c.toBePreempted().clear();
    // Off the set first: leaving it clears each victim's mark.
    const std::vector<PreemptPendingCMStepContainer*> victims(c.preemptPendingSet().begin(),
                                                              c.preemptPendingSet().end());
    c.preemptPendingSet().clear();
    for (PreemptPendingCMStepContainer* pp : victims) delete pp;
    c.lock().v();
}
