// The central manager's Torusline machine family: the bridge manager, the machine models and the
// partition manager.
#pragma once

#include "cm/torusline/cmTlMachine.h"
#include "thread/Semaphore.h"
#include "torusline/TlManager.h"
#include "util/RefCounted.h"
#include "util/String.h"
#include "util/Vector.h"

// The bridge manager: the platform's loading of the bridge and of the machine model (loadResources).
// Stand-in: no control-system jobs, job counts or drain file yet.
class cmTlManager : public TlManager {
  public:
    cmTlManager() = default;
    // Stand-in: no drain file is read (-1, as for an unset variable).
    int readBPDrainFile(cmTlMachine*) const { return -1; }
    // Stand-in: no step is counted.
    void getTlJobCounts(int& steps, int& running) { steps = running = 0; }
};

class cmTlPartition;

// Stand-in: the partition manager does not do its work yet (partition search and life cycle); it knows
// no partition.
class cmTlPartitionManager {
  public:
    explicit cmTlPartitionManager(cmTlMachine* machine)
        : machine_(machine), lock_("tl_part_manager.lock", kRankTlPartManager) {}
    cmTlMachine* machine() const { return machine_; }
    Semaphore& lock() { return lock_; }
    cmTlPartition* findPartition(const string&) { return nullptr; }
    // Stand-in: the query's partitions; no partition is known, so none is loaded.
    TlManager::return_codes loadPartitions(TlMachine*, Vector<string>&) const { return TlManager::kSuccess; }

  private:
    cmTlMachine* machine_;
    Semaphore lock_;
};

class cmStep;

// Stand-in: a Torusline partition carries its name, its in-use mark and the step that holds it; nothing
// builds one yet (partition search and life cycle).
class cmTlPartition : public RefCounted {
  public:
    explicit cmTlPartition(const char* name = "") : name_(name ? name : "") {}
    const string& name() const { return name_; }
    int inUse = 0;
    cmStep* step = nullptr;

  private:
    string name_;
};
