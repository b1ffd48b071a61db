// The per-cycle Torusline refresh: the machine, the drain file, the partition list and the control
// system's jobs read through the bridge; every Torusline step tied back to the partition it runs on; the
// partitions of reservations, of steps about to start and of steps ending booked at V0; the idle booted
// partitions freed when reuse is off; the reusable partitions weighed and given back at the end; the
// machine's c-node count handed to fair share.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "cm/torusline/BridgeManager.h"
#include "cm/torusline/PartitionManager.h"
#include "cm/torusline/cmTlMachine.h"
#include "util/String.h"

// One Torusline step as the refresh binds it (the step records live above this folder). The refresh holds
// the step (a reference) as long as the object lives.
class TlRefreshStep {
  public:
    virtual ~TlRefreshStep() = default;
    virtual string id() const = 0;
    // The step the partition then names.
    virtual cmStep* step() const = 0;
    // The step's write lock.
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual cmTlPartition* partition() const = 0;
    // Releases the former partition and takes a reference on p (none for null).
    virtual void setPartition(cmTlPartition* p) = 0;
    virtual string assignedPartitionId() const = 0;
    virtual bool partitionAssigned() const = 0;
    virtual void recordPartitionState(int state) = 0;
    // The control-system job that runs the step: its number and the job state the bridge's code converts to.
    virtual void recordJob(int number, int bridgeState) = 0;
};

// A step waiting in the start-after-preemption collection with its partition.
struct TlStartingEntry {
    string step_id;
    cmTlPartition* partition = nullptr;
    std::vector<string> interfering;
    // Takes the demand of the entry's direct victims off the requirement marks.
    std::function<void()> takeOffVictimsDemand;
};

// What the refresh reads of the daemon around it.
class TlRefreshHost : public TlStepView {
  public:
    virtual bool toruslineEnabled() const = 0;
    virtual bool partitionReuse() const = 0;
    // Every Torusline step, in the step tree's order.
    virtual std::vector<std::unique_ptr<TlRefreshStep>> toruslineSteps() = 0;
    // The distinct partition records of the reservations in SETUP or ACTIVE (the excluded one left out),
    // each with a reference the refresh gives back.
    virtual std::vector<TlPartition*> reservedPartitions(const string* excludedReservation) = 0;
    // The collection's lock (read) around startingEntries and their use.
    virtual void lockCollection() {}
    virtual void unlockCollection() {}
    virtual std::vector<TlStartingEntry> startingEntries() = 0;
    // The reuse weights from the idle Torusline steps (takes its own locks).
    virtual void prescheduleReusablePartitions() {}
    virtual void printInventory() {}
    virtual void setNumberOfTlCnodes(int count) = 0;
};

// Runs the refresh. Any of the three objects may be missing (logged); without a model the c-node count is
// left alone.
void tlRefresh(cmTlManager* bridge, cmTlMachine* machine, cmTlPartitionManager* parts, TlRefreshHost& host,
               const string* excludedReservation);
