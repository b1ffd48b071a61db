// What both halves of the preemption tracker walk (the real books here, the virtual ones in cm/backfill): the
// cluster's resources, the steps a move covers and the idle-machine count a move changes.
#pragma once

#include <vector>

#include "cm/records/cmMachine.h"
#include "config/OxConfig.h"
#include "machine/OxCluster.h"
#include "machine/OxResource.h"
#include "util/ResourceAmount.h"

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
    // Stand-in: every member of a coscheduled set is charged and booked on its own (its own solution and
    // entry), so a move walks the one step.
    (void)coscheduled;
    return {step};
}

// Which points of first..last (and, with real, the real amount first) the machine runs no step at.
inline std::vector<char> idleAt(cmMachine* m, bool real, int first, int last) {
    std::vector<char> idle;
    if (real) idle.push_back(m->steps_running.getReal() == 0);
    for (int p = first; p <= last; ++p) idle.push_back(m->steps_running.getVirtual(p) == 0);
    return idle;
}

// The idle-machine count follows the machine from before to after a move of its steps: one less where it
// came to run a step, one more where it runs none any more.
inline void followIdle(ResourceAmount<int>* idle, const std::vector<char>& before,
                       const std::vector<char>& after, bool real, int first) {
    if (!idle) return;
    size_t i = 0;
    if (real) {
        if (before[0] != after[0]) after[0] ? idle->increaseReal(1, -1) : idle->decreaseReal(1, -1);
        i = 1;
    }
    for (int p = first; i < before.size(); ++i, ++p)
        if (before[i] != after[i]) after[i] ? idle->increaseVirtual(1, p, p) : idle->decreaseVirtual(1, p, p);
}

}  // namespace preempt_walk
