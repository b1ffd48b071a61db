// What the machines layer asks of the layers above it, so that it need not know them: the daemon object
// implements it and installs it while it exists.
#pragma once

#include "util/Installed.h"

class cmMachine;
class cmStep;
class Semaphore;
class StartingCMStepContainer;

// the()'s null means machines used outside a daemon; each caller then does what its comment says.
class MachineHost : public Installed<MachineHost> {
  public:
    // The load-average increment of a started task (MACHPRIO's estimate).
    virtual double loadavgIncrement() const = 0;
    // A machine changed: the policy rebuilds its bit maps (Scheduler::inform_changes).
    virtual void informChanges(cmMachine* machine) = 0;
    // A machine that reported: the backfill scheduler files it in its machine group (nothing under the
    // other policies).
    virtual void groupMachine(cmMachine* machine) = 0;
    // The backfill scheduler's start-and-preempt collection, which hears of a step that ends while it waits
    // to start: its lock (null under the other policies), taken before the step's; the handler of the end
    // and the one after the step is filed again (JobStartPreemptCollection::terminateSuccessEventHandler,
    // postTerminateSuccessEventHandler). REQUIRES for the handlers: the collection's lock held.
    virtual Semaphore* startCollectionLock() = 0;
    virtual StartingCMStepContainer* stepTerminated(cmStep* step) = 0;
    virtual void afterStepTerminated(cmStep* step, StartingCMStepContainer* entry) = 0;

  protected:
    ~MachineHost() = default;
};
