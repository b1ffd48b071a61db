// Stand-in until the books land: the virtual books do not move.
#include "cm/Hard.h"
#include "cm/PreemptResourcesTracker.h"

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep*, _backfill_preempt_method, bool) {}
void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep*, _backfill_preempt_method, bool) {}
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep*, _backfill_preempt_method) {}
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, _backfill_preempt_method) {}
void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&) {}
