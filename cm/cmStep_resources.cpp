// The central manager's job step: its use of machine resources.
#include "cm/cmStep.h"

void cmStep::decrement_count() {
    // Stand-in: a step's run charges nothing to its machines and records yet; only the preemption mark of
    // released real resources is cleared, as giving back clears it.
    setMark(kMarkRealReleased, false);
}

void cmStep::removeMachines() {
    run_machines_.assign(run_machines_.size(), nullptr);
    first_machine_ = nullptr;
}
