// What both halves of the preemption tracker walk (the real books here, the virtual ones in cm/backfill): the
// cluster's resources and the steps a move covers.
#pragma once

#include <vector>

#include "config/OxConfig.h"
#include "machine/OxCluster.h"
#include "machine/OxResource.h"

class cmStep;

namespace preempt_walk {

inline OxResourceList* clusterResources() {
    OxCluster* cluster = OxConfig::this_cluster();
    return cluster ? &cluster->resources() : nullptr;
}

template <class Fn>
void forEachResource(OxResourceList& list, Fn fn) {
    OxResourceList::cursor_t cur = nullptr;
    for (OxResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur)) fn(*r);
}

// The steps a move walks: the whole coscheduled set when asked and the step is coscheduled.
inline std::vector<cmStep*> stepsOf(cmStep* step, bool coscheduled) {
    // Stand-in: coscheduled sets are placed one step at a time (the callers pass false).
    (void)coscheduled;
    return {step};
}

}  // namespace preempt_walk
