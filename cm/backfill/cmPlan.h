// The backfill plan the daemon keeps from cycle to cycle: the cycle's timed allocations, the top dogs, the
// availability space, the fast-path interrupt marks and the machine groups.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "thread/LockRanks.h"
#include "thread/Semaphore.h"
#include "util/Installed.h"
#include "util/SimpleVector.h"

class ClusterAvailabilityVSpace;
class ReservationAllocation;
class ResourceAllocation;
class TopDog;
class cmMachineGroup;
class cmStep;

// One object per daemon, a member of the daemon object, which installs it (the()) while it exists. What
// the plan needs of the daemon (the fast-path arrivals, MAX_TOP_DOGS) it asks through BackfillHost.
class cmPlan : public Installed<cmPlan> {
  public:
    cmPlan() = default;
    ~cmPlan();
    cmPlan(const cmPlan&) = delete;
    cmPlan& operator=(const cmPlan&) = delete;

    // ---- the backfill cycle (cmBackfillCycle.cpp). Touched only by the negotiator thread's cycle and the
    // reservation requests, which "Update Queues" keeps apart. ----
    // The cycle's timed allocations in insertion order: top dogs, data-staging windows, reservation
    // allocations (not owned here: each kind's owner frees it).
    SimpleVector<ResourceAllocation*> resource_allocation_list{0, 5};
    // Its reservation allocations by reservation id and start, kept by addToAllocationList and
    // takeOutOfAllocationList: a booking finds a reservation's without walking every top dog.
    std::multimap<std::pair<std::string, int64_t>, ReservationAllocation*> reservation_allocations;
    // The previous cycle's top dogs, and those to restore at the next cycle's start.
    SimpleVector<TopDog*> former_top_dogs{0, 5};
    SimpleVector<TopDog*> persistent_top_dogs{0, 5};
    // The cycle's availability space; null between cycles (the cycle deletes it).
    ClusterAvailabilityVSpace* availability_space = nullptr;
    // While on, a fast-path arrival interrupts the dispatch of the current step.
    bool fastpath_interruptible = false;
    // A dispatch was interrupted by a fast-path arrival; no further step is scheduled until it is redone.
    bool dispatch_interrupted = false;
    // The longest expected remaining wall clock of a waiting step (seconds), set by the cycle's preparation.
    int64_t longest_wall_clock_limit = 0;
    // The top dogs of resource_allocation_list, a coscheduled set counted once (through its first
    // member: topDogCounts).
    int countOfTopDogs() const;
    static bool topDogCounts(cmStep* step);
    // The cycle's availability space, made (and initialised) on first use (cm_plan.cpp). Building it
    // reads global_steppath, which ranks below a step's lock: holder names the step whose lock the caller
    // holds for promotable read (given up and taken back around the read); step locks recorded with
    // step_lock_order::Held are given up and taken back too. REQUIRES: no other step lock held.
    ClusterAvailabilityVSpace* getClusterAvailabilityVSpace(cmStep* holder = nullptr);
    // Destroys the space (the cycle's preparation and post-processing).
    void deleteClusterAvailabilityVSpace();
    // Makes space (owned from now on) the cycle's space, in place of one built on first use: tests give
    // the search a fit test of their own.
    void setClusterAvailabilityVSpace(ClusterAvailabilityVSpace* space);
    // True when the dispatch may be interrupted and a fast-path step has arrived.
    bool fastPathInterruptDue() const;

    // ---- machine groups (HardTimeline_groups.cpp): group number to group, a reference each, under
    // globalMachineGroup_lock. Filled only under the backfill policy. ----
    std::map<int, cmMachineGroup*> machineGroups;
    Semaphore globalMachineGroupLock{"globalMachineGroup_lock", kRankGlobalMachineGroup};
};
