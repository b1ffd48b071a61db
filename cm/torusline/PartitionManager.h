// The partition manager: the control system's partitions by id, refreshed from the bridge each backfill
// cycle, the partitions whose step is ending and that another step may take at once, and the cleanup of
// stale partitions of our own.
#pragma once

#include <map>
#include <vector>

#include "cm/torusline/Partition.h"
#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/Vector.h"

class cmTlManager;

// The machine's resource books as the manager books the partitions in use into them.
class TlPartitionBooks {
  public:
    virtual ~TlPartitionBooks() = default;
    virtual void initializeRequirementsOnResources() = 0;
    virtual void increaseRequirementsOnResourcesBy(cmTlPartition* p) = 0;
    virtual void decreaseRealResourcesByRequirements() = 0;
};

// Whether a step is waiting in the start-after-preemption collection, and whether its reservation is the
// one given (the step records live above this folder).
class TlStepView {
  public:
    virtual ~TlStepView() = default;
    virtual bool isStarting(const cmStep* step) const = 0;
    virtual bool inReservation(const cmStep* step, const string& reservationId) const = 0;
};

class cmTlPartitionManager {
  public:
    explicit cmTlPartitionManager(TlMachine* machine);
    ~cmTlPartitionManager();
    cmTlPartitionManager(const cmTlPartitionManager&) = delete;
    cmTlPartitionManager& operator=(const cmTlPartitionManager&) = delete;

    TlMachine* machine() const { return machine_; }
    Semaphore& lock() { return lock_; }

    cmTlPartition* findPartition(const string& id) const;
    // The table's partition, or a new one in memory entered under the id.
    cmTlPartition* getPartition(const string& id);
    // 1 when the id was in the table (its reference released), else 0.
    int removePartition(const string& id);
    // Enters a partition under its id (taking a reference), replacing what was there.
    void enterPartition(cmTlPartition* p);
    // Defines the partition in the control system for the step and, once that succeeded, enters it in the
    // table, so that the cleanup never takes it for a stale one. REQUIRES: lock() held for write.
    TlManager::return_codes definePartition(cmTlPartition* p, const TlStepRequest& request);
    size_t count() const { return table_.size(); }
    // The table by id. REQUIRES: lock() held.
    const std::map<string, cmTlPartition*>& table() const { return table_; }

    // Rebuilds the table from the bridge: kSuccess, or kError with the table unchanged.
    TlManager::return_codes loadPartitions();
    // Loads the partitions named (or every one for "all") into target's partition list; the table is left
    // alone.
    TlManager::return_codes loadPartitions(TlMachine* target, Vector<string>& ids) const;

    void addTerminatingAndAvailablePartition(const string& id);
    bool isOnTerminatingAndAvailablePartitions(const string& id) const;
    void reinitTerminatingAndAvailablePartitions();
    const std::vector<string>& terminatingAndAvailablePartitions() const { return terminating_; }

    // Reusable partitions (TlReuse.cpp): appends the listed ones to out, then puts every TORUS partition of
    // out before every MESH one.
    void getReusablePartitions(std::vector<cmTlPartition*>& out) const;
    // Marks the partitions the top dog's interfering names name. REQUIRES: lock() held.
    void setReusablePartitionTopDogInterference(const std::vector<string>& topDogInterfering);
    // Gives back (resp. takes) the reusable partitions in the virtual books; the interfering ones only at
    // V0 when the range reaches past it. REQUIRES: the machine's lock held for write.
    void increaseVirtualByReusablePartitions();
    void decreaseVirtualByReusablePartitions();

    // Books the partitions in use into the machine's books and records the outside jobs on them: 0.
    int setupPartitionData(cmTlManager* bridgeManager, const string* reservationId, TlPartitionBooks* books,
                           const TlStepView* steps);

    // Removes from the control system the FREE (or error) partitions of our own the table does not know.
    // Answers how many it removed.
    int garbageCollector();

  private:
    void clearTable();
    void moveVirtualByReusablePartitions(bool give);

    TlMachine* machine_;
    Semaphore lock_;
    // Ordered by id, so that walks and their log lines come out the same on every run.
    std::map<string, cmTlPartition*> table_;
    std::vector<string> terminating_;
};
