// The preemption layer as the collection and the backfill cycle reach it (PreemptionHost): the daemon owns
// one and installs it while it exists.
#pragma once

#include "cm/backfill/PreemptionHost.h"

class Preemption final : public PreemptionHost {
  public:
    void preemptVictim(cmStep* victim, int method) override;
    bool resumeStep(cmStep* step) override;
    int preemptedStepStartable(cmStep* step) override;
    // The decision's (Hard_preempt.cpp).
    bool scheduleStepUsingPreemption(cmStep* step) override;
    void preemptedStepStarted(cmStep* step) override;
};
