// The start-after-preemption collection: steps starting once their victims are gone.
#pragma once

#include "thread/Semaphore.h"

class cmStep;

// Stand-in: preemption is not built yet; the collection holds no steps, so a step that ends waits for
// nobody and frees nobody. Its lock and its place in the lock order are the real ones.
class JobStartPreemptCollection {
public:
    // The one collection, made on first use.
    static JobStartPreemptCollection& theInstance();

    // Callers that change a step the collection may hold take it for writing around the change.
    Semaphore& lock() { return lock_; }

    // A step ended or went on hold: drops it from the sets; answers the starting entry that waited for
    // it (none yet). REQUIRES: the lock held.
    void* terminateSuccessEventHandler(cmStep* step);
    // After the step was enqueued again: re-checks the entry the first call answered.
    void postTerminateSuccessEventHandler(cmStep* step, void* handle);
    // A step reported started or resumed: a victim whose start was awaited is preempted at once (there
    // are no victims yet).
    void startSuccessEventHandler(cmStep* step);
    // Brings the step's wait list of victims up to date: non-zero when it waits for victims to go (never
    // yet). REQUIRES: the lock held for reading and the step's lock for writing.
    int buildPreemptWaitList(cmStep*) { return 0; }
    // Logs the starting and the preempt-pending sets.
    void print();

private:
    JobStartPreemptCollection() : lock_("JobStartPreemptCollection", kRankCollection) {}
    Semaphore lock_;
};

// The preemption subsystem's books of what the steps use, as the DaemonInfo dump shows them.
// Stand-in: preemption keeps no books yet; the dumps log their frames only.
class PreemptResourcesTracker {
public:
    static void printAnalysis();
    static void printGlobalStepPath();
    static void printInventory();
};
