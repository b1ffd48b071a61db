// The preemption layer as the collection and the backfill cycle reach it (PreemptionHost): the daemon owns
// one and installs it while it exists.
#pragma once

#include "cm/backfill/PreemptionHost.h"
#include "cm/records/cmStep.h"

class Preemption final : public PreemptionHost {
  public:
    Preemption();
    ~Preemption();
    Preemption(const Preemption&) = delete;
    Preemption& operator=(const Preemption&) = delete;

    void preemptVictim(cmStep* victim, int method) override;
    void resumeStep(cmStep* step) override;
    int preemptedStepStartable(cmStep* step) override;
    void emptyPreemptedStep(cmStep* step) override { step->emptyPreemptedStep(); }
    void removeStartingPreemptingStep(cmStep* step, cmStep* newPreemptor) override {
        step->removeStartingPreemptingStep(newPreemptor);
    }
    // The decision's (Hard_preempt.cpp).
    bool scheduleStepUsingPreemption(cmStep* step) override;
    void preemptedStepStarted(cmStep* step) override;
};
