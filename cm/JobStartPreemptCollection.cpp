// The start-after-preemption collection.
#include "cm/JobStartPreemptCollection.h"

#include "log/Log.h"

JobStartPreemptCollection& JobStartPreemptCollection::theInstance() {
    static JobStartPreemptCollection* collection = new JobStartPreemptCollection;
    return *collection;
}

void* JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*) {
    lock_.assert_held(HeldFor::kWrite);
    return nullptr;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep*, void*) {}

void JobStartPreemptCollection::print() {
    dprintfx(1, "BF PR: StartingSet: \n");
    dprintfx(1, "BF PR: PreemptPendingSet: \n");
}
