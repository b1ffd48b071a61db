// The central manager's Torusline machine family: the bridge manager, the machine models and the
// partition manager.
#pragma once

#include "thread/Semaphore.h"
#include "util/RefCounted.h"
#include "util/String.h"

// Stand-in: the bridge manager does not do its work yet (bridge calls, job counts).
class cmTlManager {
public:
    cmTlManager() = default;
};

// Stand-in: the machine model does not do its work yet (base partitions, switches, wires).
class cmTlMachine {
public:
    cmTlMachine() : lock_("tl_machine.lock", kRankTlMachine) {}
    Semaphore& lock() { return lock_; }

private:
    Semaphore lock_;
};

class cmTlPartition;

// Stand-in: the partition manager does not do its work yet (partition search and life cycle); it knows
// no partition.
class cmTlPartitionManager {
public:
    explicit cmTlPartitionManager(cmTlMachine* machine) : machine_(machine), lock_("tl_part_manager.lock", kRankTlPartManager) {}
    cmTlMachine* machine() const { return machine_; }
    Semaphore& lock() { return lock_; }
    cmTlPartition* findPartition(const string&) { return nullptr; }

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
