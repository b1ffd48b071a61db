// What the backfill scheduler asks of the daemon object, so that it need not know it: the daemon implements
// it and installs it while it exists.
#pragma once

#include "util/Installed.h"

class cmTlMachine;
class cmTlManager;
class cmTlPartitionManager;

// the()'s null means the scheduler used outside a daemon; each caller then does what its comment says.
class BackfillHost : public Installed<BackfillHost> {
  public:
    // A fast-path step arrived (set by transaction threads, read by the cycle); the cycle clears it.
    virtual bool fastPathArrived() const = 0;
    virtual void clearFastPathArrived() = 0;
    // MAX_TOP_DOGS in force.
    virtual int topDogLimit() const = 0;
    // The Torusline scheduling model, its bridge manager and the partition manager; null unless the
    // machine family is enabled.
    virtual cmTlMachine* tlMachine() const { return nullptr; }
    virtual cmTlManager* tlBridgeManager() const { return nullptr; }
    virtual cmTlPartitionManager* tlPartitionManager() const { return nullptr; }

  protected:
    ~BackfillHost() = default;
};
