// What the backfill scheduler and the start-after-preemption collection ask of the preemption layer
// (cm/preempt), which sits above them: the daemon installs the host while it exists.
#pragma once

#include "util/Installed.h"

class cmStep;

// the()'s null means no preemption: the cycle and the collection then behave as without it (no victim is
// ever preempted by them, no preempted step is resumed).
class PreemptionHost : public Installed<PreemptionHost> {
  public:
    // ---- the steps' preemption and resumption (cm/preempt) ----
    // Preempts a victim of the collection by its class rule's method (0 suspend: the suspend order and
    // Preempt Pending; 1..4: the step's terminate). REQUIRES: the victim's write lock held.
    virtual void preemptVictim(cmStep* victim, int method) = 0;
    // A Preempted step that the cycle placed again: no preempted-by text, Resume Pending (22) in its
    // queues, the history's resumption line and the resume order (ResumeJob) to its schedd.
    // REQUIRES: "Update Queues" and the step's write lock held.
    virtual void resumeStep(cmStep* step) = 0;
    // 1 when a Preempted step may start again, 0 while its preemptor still runs and lists it.
    virtual int preemptedStepStartable(cmStep* step) = 0;
    // A resume or start that found its resources gone: the resumed step gives back the windows it took
    // from suspended steps; the starter leaves its victims' window records (they pass to no one).
    virtual void emptyPreemptedStep(cmStep* step) = 0;
    virtual void removeStartingPreemptingStep(cmStep* step, cmStep* newPreemptor) = 0;

    // ---- the preemption decision (cm/preempt/Hard_preempt.cpp) ----
    // The decision for a step that cannot start now (Hard::schedule_step_using_preemption): true when the
    // step went to the collection with its victims. REQUIRES: the dispatcher's preemption hold (the
    // collection for write, global_steppath for read) and the step's lock as read_to_promote.
    virtual bool scheduleStepUsingPreemption(cmStep* step) = 0;
    // A Preempted step found to fit again takes back the adapter windows it lent. REQUIRES: the step's
    // write lock.
    virtual void preemptedStepStarted(cmStep* step) = 0;

  protected:
    ~PreemptionHost() = default;
};
