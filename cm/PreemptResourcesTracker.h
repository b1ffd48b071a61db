// The resource books a step's demand moves through: the machines it locks together, the machines it
// marks, and the requirement books of the resources it touches.
#pragma once

#include "util/Hashtable.h"
#include "util/String.h"

class cmMachine;
class cmStep;

// How a preemption would treat a step; the charge of a running step uses TERMINATE.
enum _backfill_preempt_method : int { PREEMPT_SUSPEND = 0, TERMINATE = 1 };

class PreemptResourcesTracker {
  public:
    // Takes the write lock of every machine of the step's nodes, in machine-number order (MultiLock),
    // traced as "cm_machine". The step locks the queues recorded for this thread are given up while the
    // machine locks are taken (machine locks rank first) and taken back under them. The locks are held
    // for this thread until unlockMachinesOf(step); locking a step's machines twice without unlocking is
    // a broken invariant.
    // Stand-in: the preemption search's machine table and flag are not built; callers pass null and false.
    static void lockMachinesOf(
        cmStep* step, Hashtable<string, cmMachine*, hashfunction<string>, std::equal_to<string>>* table,
        bool flag);
    static void unlockMachinesOf(cmStep* step);
    // Sets to 1 / clears the preemption mark of every machine in the step's node machine lists.
    static void markMachinesOf(cmStep* step);
    static void unmarkMachinesOf(cmStep* step);

    // Stand-in: of the requirement books only the consumable resources' are kept (machine resources
    // and the cluster's floating resources); the other books are charged by cmStep::increment_count.
    // REQUIRES (all three): the step's machines locked by lockMachinesOf.
    static void initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method method);
    // Adds the step's consumable demand on each machine (per task instance there) and on the cluster.
    static void increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);
    // Stand-in: the backfill books are not built; the step is charged machine by machine as under the
    // other policies (task books, run classes, consumables, windows) and marked as consuming real
    // resources.
    static void decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method);

    // The virtual books over the table's current range (currentSpace..lastSpace). REQUIRES: the step's
    // machines locked by lockMachinesOf.
    static void decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool coscheduled);
    static void increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool coscheduled);
    // The same, locking the step's machines around the move.
    static void decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
    static void increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
    // Time point v takes the values of v-1 (v 0: the real values) in every book of the daemon.
    static void initializeVirtualResourcesFromVirtualSpace(const int& v);
};
