// Stand-in until the placement and the books land: no placement is found, the virtual books do not move.
#include "cm/Hard.h"
#include "cm/PreemptResourcesTracker.h"

Accumulator* Hard::schedule_step(cmStep*, int) { return nullptr; }
void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep*, _backfill_preempt_method, bool) {}
void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep*, _backfill_preempt_method, bool) {}
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep*, _backfill_preempt_method) {}
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, _backfill_preempt_method) {}
void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&) {}
