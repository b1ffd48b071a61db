// What the last preemption decision did, for its benchmark: the exit it took, its candidates and how many
// candidate events its index moves applied or undid.
#pragma once

struct PreemptDecisionTrace {
    int exit = 0;
    int candidates = 0;
    long moved = 0;
};

// The last decision's trace (the negotiator thread's; read between cycles or decisions).
const PreemptDecisionTrace& lastPreemptDecision();
