// A preemption host installed over the daemon's while it exists: it hands every call on to the daemon's
// host, and a test or bench overrides the calls it watches.
#pragma once

#include "cm/backfill/PreemptionHost.h"

class WrappedPreemptionHost : public PreemptionHost {
  public:
    WrappedPreemptionHost() : inner_(PreemptionHost::the()) {
        if (inner_) PreemptionHost::install(this);
    }
    virtual ~WrappedPreemptionHost() {
        PreemptionHost::remove(this);
        if (inner_) PreemptionHost::install(inner_);
    }
    WrappedPreemptionHost(const WrappedPreemptionHost&) = delete;
    WrappedPreemptionHost& operator=(const WrappedPreemptionHost&) = delete;

    void preemptVictim(cmStep* v, int method) override { inner_->preemptVictim(v, method); }
    void resumeStep(cmStep* s) override { inner_->resumeStep(s); }
    int preemptedStepStartable(cmStep* s) override { return inner_->preemptedStepStartable(s); }
    void emptyPreemptedStep(cmStep* s) override { inner_->emptyPreemptedStep(s); }
    void removeStartingPreemptingStep(cmStep* s, cmStep* by) override {
        inner_->removeStartingPreemptingStep(s, by);
    }
    bool scheduleStepUsingPreemption(cmStep* s) override { return inner_->scheduleStepUsingPreemption(s); }
    void preemptedStepStarted(cmStep* s) override { inner_->preemptedStepStarted(s); }

  protected:
    PreemptionHost* inner_;
};
