// What the central manager's transactions ask of the daemon object, so that they need not know it: the
// daemon implements it and installs it while it exists. A cycle, the cycle delay and the queue-layer
// services they ask through QueueHost.
#pragma once

#include "net/AllCommands.h"
#include "util/Installed.h"

class cmStep;
class cmTlMachine;
class cmTlManager;
class cmTlPartitionManager;

// the()'s null means a transaction run outside a daemon; each caller then does what its comment says.
class TransactionHost : public Installed<TransactionHost> {
  public:
    // Records a status update for the negotiator thread; the step's reference passes to the list
    // (cm::pendingStatusUpdate).
    virtual void pendingStatusUpdate(cmStep* step, AllCommands code) = 0;
    // 1 under the external-scheduler policy (SCHEDULER_TYPE API), else 0.
    virtual int externalScheduler() const = 0;
    // Whether a cycle is wanted (the negotiation-wanted flag).
    virtual int negotiationWanted() const = 0;
    // DaemonInfo asks for the analysis, collection, step and inventory dumps: the negotiator thread writes
    // them between cycles, when nothing changes what they read.
    virtual void requestDaemonInfoDumps() = 0;
    // The Torusline bridge manager, query model and partition manager; null unless the machine family is
    // enabled.
    virtual cmTlManager* tlManager() const = 0;
    virtual cmTlMachine* tlQueryMachine() const = 0;
    virtual cmTlPartitionManager* tlPartitionManager() const = 0;

  protected:
    ~TransactionHost() = default;
};
