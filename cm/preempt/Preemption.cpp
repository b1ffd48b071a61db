// The preemption layer's answers to the collection and the cycle.
#include "cm/preempt/Preemption.h"

#include "cm/records/cmStep.h"

void Preemption::preemptVictim(cmStep* victim, int method) {
    // A victim that is vacated, removed or held is ended through its schedd; only a suspend goes through
    // the suspend order and Preempt Pending.
    static const string kWho("Oxbarrow");
    switch (method) {
        case 0:
            victim->preempt_nohold();
            break;
        case 1:
            victim->terminate(kWho, 1);
            break;
        case 2:
            victim->terminate(kWho, 0);
            break;
        case 3:
            victim->terminate(kWho, 3);
            break;
        case 4:
            victim->terminate(kWho, 2);
            break;
        default:
            break;
    }
}

bool Preemption::resumeStep(cmStep*) {
    return false;
}

int Preemption::preemptedStepStartable(cmStep* step) {
    return step->preemptedStepStartable();
}
