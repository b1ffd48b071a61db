// The start-after-preemption collection emptied at a test's end.
#pragma once

#include "cm/backfill/JobStartPreemptCollection.h"

// The collection outlives the daemon: what a test left in it goes with the test's steps.
inline void emptyPreemptCollection() {
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    c.lock().p();
    while (!c.startingSet().empty()) c.removeStartingCMStep(c.startingSet().front(), c.startingSet().begin());
    c.toBePreempted().clear();
    for (PreemptPendingCMStepContainer* pp : c.preemptPendingSet()) delete pp;
    c.preemptPendingSet().clear();
    c.lock().v();
}
