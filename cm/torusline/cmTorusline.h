// The central manager's Torusline machine family: the bridge manager, the machine models and the
// partition manager.
#pragma once

#include "cm/torusline/BridgeManager.h"
#include "cm/torusline/Partition.h"
#include "cm/torusline/PartitionManager.h"
#include "thread/Semaphore.h"
#include "torusline/TlRecords.h"

// Stand-in: the machine model does not do its work yet (base partitions, switches, wires).
class cmTlMachine : public TlMachine {
  public:
    cmTlMachine() : lock_("tl_machine.lock", kRankTlMachine) {}
    Semaphore& lock() { return lock_; }

  private:
    Semaphore lock_;
};
