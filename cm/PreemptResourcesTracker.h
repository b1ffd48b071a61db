// The resource books a step's demand moves through: the requirements book it is gathered into, and the
// real and virtual books it is then moved into or out of; the machines it locks together and marks.
#pragma once

#include <utility>
#include <vector>

#include "job/ResourceReqList.h"
#include "util/Hashtable.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

class OxCluster;
class OxMachine;
class StartingCMStepContainer;
class cmMachine;
class cmStep;

// The name tables of one call (machines by name), as the preemption search keeps them.
using MachineTable = Hashtable<string, cmMachine*, hashfunction<string>, std::equal_to<string>>;

// A step's demand as a gather leaves it in the requirements books, recorded at its first move so that the
// availability events, which move the same demand back and forth many times a cycle, set those
// requirements again instead of walking the step's tasks and resource requirements each time. Holds every
// requirement the move applies: per machine the books its own move reads (steps, exclusive use, task
// slots, each run class) and its consumables that the step asks for, then the records' and the schedd
// machine's counts and the floating consumables. A step that places cpu sets is gathered at every move.
struct GatheredDemand {
    using Consumable = ResourceAmountUnsigned<unsigned long, long>;
    struct OnMachine {
        cmMachine* machine = nullptr;
        std::vector<std::pair<ResourceAmount<int>*, int>> books;
        std::vector<std::pair<Consumable*, unsigned long>> consumables;
        bool operator==(const OnMachine&) const = default;
    };
    bool recorded = false;
    bool cpuSets = false;
    std::vector<cmMachine*> machines;  // lock set, first met first
    std::vector<OnMachine> onMachines;
    std::vector<std::pair<ResourceAmount<int>*, int>> records;
    std::vector<std::pair<Consumable*, unsigned long>> floating;
    // A Torusline step whose partition moves with the demand (its marks are set afresh at each move).
    cmStep* tlStep = nullptr;
    bool operator==(const GatheredDemand&) const = default;
};

// Only static operations: every book lives with its owner (machines, records, the cluster, top dogs, the
// scheduler's idle-machine count), guarded by its machine's lock or by "Update Queues".
//
// "Decrease" charges a demand (a used amount grows, an available one shrinks), "increase" gives it back.
// A requirement is applied as its bounded value, never below 0.
class PreemptResourcesTracker {
public:
    // Which part of a step's demand moves.
    enum _backfill_preempt_method : int {
        // A suspended step: step counts, task slots, processors, the preemptable consumables (resource type
        // 2), adapter windows only with adapter preemption on.
        SUSPEND = 0,
        // The whole demand.
        TERMINATE = 1,
        // The real charge of a step being started: all but the class, user and group step counts and the
        // schedd machine's scheduled steps.
        ASSIGN_STEP = 2,
        // The real charge of a preempted step being resumed: as ASSIGN_STEP, preemptable consumables only.
        ASSIGN_SUSPENDED_STEP = 3,
    };
    // "SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP"; "UNDEFINED" for any other value.
    static const char* toString(int method);

    // ---- machine locking and marks ----
    // The machines of a step: node by node, usage by usage (a usage without a machine ends that node);
    // each machine once, in the order first met.
    static std::vector<cmMachine*> machinesOf(cmStep* step);
    // Write locks of the machines of the vector, in machine-number order, each machine once.
    // REQUIRES (all lock forms): "Update Queues" held for writing when a step lock is held (the lock
    // order's exception for machine locks under a step's lock).
    static void lockMachinesOf(const std::vector<cmMachine*>& machines);
    static void unlockMachinesOf(const std::vector<cmMachine*>& machines);
    // Write locks of the step's machines (of every coscheduled step of its job when coscheduled and the
    // step is coscheduled), each machine once. With a table, a machine already in it is skipped and
    // each machine locked is stored in it; coscheduled without a table locks nothing. Held for this thread
    // until the matching unlock; locking a step's machines twice without a table is a broken invariant.
    static void lockMachinesOf(cmStep* step, MachineTable* table, bool coscheduled);
    static void unlockMachinesOf(cmStep* step);
    // Releases every machine stored in the table (locked by the table form); the table is left as it is.
    static void unlockMachinesOf(MachineTable* table);
    // Sets to 1 / clears the mark of each of the step's machines.
    static void markMachinesOf(cmStep* step);
    static void unmarkMachinesOf(cmStep* step);

    // ---- the requirements book ----
    // REQUIRES (these three and every move below): the step's machines write-locked, or the thread the
    // only user of the books (inside the backfill cycle's locked sections).
    // Zeroes the requirements book of every resource the step touches.
    static void initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method method);
    // Adds / subtracts the step's demand by method.
    static void increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);
    static void decreaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);
    // Time point v takes in every book of the daemon the values of point v-1 (the real values for v 0).
    // Takes "classpath" for read, then each machine's write lock, one at a time.
    static void initializeVirtualResourcesFromVirtualSpace(const int& v);

    // ---- moving a step's demand ----
    // Charges / gives back the step's demand in the virtual books of the operation range (the time-point
    // table's currentSpace..lastSpace); nothing when the range is empty.
    static void decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool coscheduled);
    static void increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool coscheduled);
    // The same under the lock order: the step's read lock (unless the thread holds it), its machines.
    static void decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
    static void increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
    // An availability event's move of its step's demand, or with an entry of the entry's extra demand,
    // gathered at the first move into demand and set from it afterwards; the step's machines are locked
    // around it, not the step. REQUIRES: "Update Queues" held for write.
    static void moveVirtualResourcesOfEvent(cmStep* step, StartingCMStepContainer* entry,
                                            _backfill_preempt_method method, GatheredDemand& demand,
                                            bool giveBack);
    // A starting entry's demand net of its direct victims' (Stand-in: no victims yet, so the step's whole
    // demand), by the given method or the entry's own.
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* entry, _backfill_preempt_method method);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* entry, _backfill_preempt_method method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* entry);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* entry);
    // With the locks: the entry's step (unless it is held, the step whose lock the caller holds) and
    // its machines.
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* entry,
                                                          _backfill_preempt_method method, cmStep* held);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* entry,
                                                          _backfill_preempt_method method, cmStep* held);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* entry, cmStep* held);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* entry, cmStep* held);
    // Applies the requirements books gathered to the virtual books of the range; each machine, adapter,
    // record and schedd machine once per call. count is subtracted from (charge) or added to (give
    // back) each machine's virtuallyPreemptedStepCount.
    static void decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method, int count,
                                                       bool coscheduled);
    static void increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method, int count,
                                                       bool coscheduled);
    // Charges the step's demand to the real books (and to the virtual books from V0 to the range's last
    // point): gathers, then decreaseRealResourcesByRequirements. Each machine once per step.
    static void decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method);
    static void decreaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method);

    // ---- the DaemonInfo dumps (cm/preempt): lines starting "BF PR: ", nothing changed ----
    // REQUIRES: serverpath, "Update Queues" and the start-after-preemption collection held (the negotiator
    // between cycles), so that trees and books stay as they are while they are read unlocked.
    // Per machine: its steps and tasks as the steps that hold it count them, against its real books; 1
    // when any machine's differ, else 0.
    static int printAnalysis();
    // Every step of the global step path with its tag (s starting, p being preempted, r the others),
    // state and, under debug flag 0x100000, its machines.
    static void printGlobalStepPath();
    static void printMachineList(cmStep* step);
    // The books of the classes, groups, users, machines and cluster, the time points and the plan's
    // allocations.
    static void printInventory();
    static void printVirtuallyPreemptedStepCounts();
    // The scheduling Torusline model's books, partitions first ("OX: TL: " lines); an error line when the
    // daemon has no model.
    static void printToruslineInventory();
    // The partitions of the Torusline partition manager's table.
    static void printToruslinePartitionInventory();
    // The real amount, then ", " and the amount of each time point of the table: "%2d" each with wide 1,
    // else "%d" joined by bare commas. The unsigned form is always wide.
    static string resourceAmountToString(ResourceAmount<int>& amount, int wide);
    static string resourceAmountToString(ResourceAmount<unsigned long>& amount);
};

// The method's name outside the class, as the book callers write it.
using _backfill_preempt_method = PreemptResourcesTracker::_backfill_preempt_method;
inline constexpr _backfill_preempt_method TERMINATE = PreemptResourcesTracker::TERMINATE;
inline constexpr _backfill_preempt_method PREEMPT_SUSPEND = PreemptResourcesTracker::SUSPEND;

// Moves the requirement books of the consumables a list of resource requirements names, one
// OxResourceReq at a time (ResourceReqList::traverse's functor).
class StepResources : public ResourceReqFunctor {
public:
    // Scope bits: 1 or 2 search the machine's resources, 1 or 4 the cluster's.
    enum ResourceReqFunctor_flag_bits : int { MACHINE_OR_CLUSTER = 1, MACHINE_ONLY = 2, CLUSTER_ONLY = 4 };

    // label names the caller; allResources false moves only preemptable resources (type 2). count is kept
    // as its magnitude, its sign deciding raise (positive) or lower.
    StepResources(const char* label, bool allResources, ResourceReqFunctor_flag_bits scope, OxCluster* cluster,
                  OxMachine* machine, int count);
    // Moves the named resource's requirement by count x the requirement's amount; always true (the
    // traversal goes on). A resource found nowhere is skipped.
    int operator()(OxResourceReq* req) override;

private:
    string label_;
    bool all_resources_;
    ResourceReqFunctor_flag_bits scope_;
    OxMachine* machine_;
    OxCluster* cluster_;
    int count_;
    bool increase_;
};
