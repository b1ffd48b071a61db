// The start-after-preemption collection.
#include "cm/JobStartPreemptCollection.h"

#include "log/Log.h"

// Hands out the one start-after-preemption collection; its event handlers change nothing, and the
// print functions log fixed frame lines.
JobStartPreemptCollection& JobStartPreemptCollection::theInstance() {
    // Allocated with new and not deleted here, so references stay valid during static destruction.
    static JobStartPreemptCollection* collection = new JobStartPreemptCollection;
    return *collection;
}

void* JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*) {
    // Checks for a write hold, although the answer is null each time.
    lock_.assert_held(HeldFor::kWrite);
    return nullptr;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep*, void*) {}

void JobStartPreemptCollection::startSuccessEventHandler(cmStep*) {}

void JobStartPreemptCollection::print() {
    dprintfx(1, "BF PR: StartingSet: \n");
    dprintfx(1, "BF PR: PreemptPendingSet: \n");
}

void PreemptResourcesTracker::printAnalysis() {}

void PreemptResourcesTracker::printGlobalStepPath() {
    dprintfx(1, "BF PR: global_step_path:\n");
    dprintfx(1, "BF PR: end of global_step_path\n");
}

void PreemptResourcesTracker::printInventory() { dprintfx(1, "BF PR: inventory, START\n"); }
