// What the scheduling policies ask of the daemon object, so that they need not know it: the daemon
// implements it and installs it while it exists.
#pragma once

#include "util/Installed.h"

// the()'s null means a policy used outside a daemon; each caller then does what its comment says.
class PolicyHost : public Installed<PolicyHost> {
  public:
    // The settings in force: the rescan interval of deferred classes (seconds), the steps a machine may run
    // at once, VM_IMAGE_ALGORITHM is FREE_PAGING_SPACE_PLUS_FREE_REAL_MEMORY.
    virtual int rescanInterval() const = 0;
    virtual int maxStepsRunningPerMachine() const = 0;
    virtual bool imagePlusReal() const = 0;
    // A pass gave out machines: the next cycle runs at once (the negotiation event is posted).
    virtual void postNegotiation() = 0;
    // A pass ran: the work that wanted one is done (the negotiation-wanted flag is cleared).
    virtual void negotiationDone() = 0;
    // Adds one scheduling pass's duration (seconds) to the cumulative dispatching time; answers the sum.
    virtual double addDispatchingTime(double seconds) = 0;

  protected:
    ~PolicyHost() = default;
};
