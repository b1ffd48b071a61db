// The split of a scale-across step over the offers of its clusters: which clusters take part and how many
// nodes and tasks each runs. The split works on what it needs of the step (SplitStep), so that it needs no
// step record: the cmStep form of schedule_step (cm/policy/ScaleAcrossSplit.cpp) builds that view and files
// the reasons with the cycle's scheduling reasons.
#pragma once

#include <functional>
#include <vector>

#include "job/ContextList.h"
#include "machine/MetaMessages.h"
#include "util/String.h"

class cmStep;

// One node requirement of the step as the split reads it.
struct SplitNodeNeed {
    int tasks_per_node = 0;  // the requirement's initiator count
    int min_instances = 0;
    int max_instances = 0;
};

// What the split reads of a step.
struct SplitStep {
    std::vector<SplitNodeNeed> nodes;
    int host_count = 0;      // hosts the step names
    int geometry_count = 0;  // entries of its task geometry
    int blocking = 0;        // 0 none, 1 unlimited, any other value the blocking factor
};

// Where a split's reasons go: each text once (the sink drops a text it holds already).
using SplitReasons = std::function<void(const string&)>;

// The split holds no state.
class MetaScheduler {
  public:
    using Offers = ContextList<MetaResourceAllocation>;

    // The split of step over offers (read only) into result, one new allocation per cluster that takes
    // part; true when one was found. A step that names its hosts or gives a task geometry without a
    // blocking factor, or whose blocking factor is below 1, has no split and says why.
    static bool schedule_step(const SplitStep& step, Offers& offers, Offers& result, const SplitReasons& reasons);
    // The same for a step record, its reasons filed as the step's scheduling reasons (cm/policy).
    static bool schedule_step(cmStep* step, Offers& offers, Offers& result);

    // ---- on the MAIN, for a step record (cm/backfill/ScaleAcrossStart.cpp) ----
    // Sends each chosen cluster its share of step, starting start_delta seconds after T_NOW. At 0 (now)
    // the step is dispatched, every share goes with the start order, and the step gets its main node and
    // is registered to start. A start now is all or nothing: when a chosen cluster is down or out of
    // contact nothing is sent, the reason is filed and false comes back. REQUIRES: the step's lock held
    // as a promotable read lock, none of its scale-across lock.
    static bool assign_and_start_step_main(cmStep* step, Offers& allocations, int start_delta);
    // The step's solution becomes the central manager's own machine alone.
    static void assign_step_main_node(cmStep* step);
    // Puts the central manager's own machine back into the step's first node requirement.
    static void reassign_step_main_node(cmStep* step);

    static bool schedule_by_nodes(const SplitStep& step, Offers& offers, Offers& result, const SplitReasons& reasons);
    static bool schedule_by_packing(const SplitStep& step, Offers& offers, Offers& result,
                                    const SplitReasons& reasons);
    static bool schedule_by_blocking(const SplitStep& step, Offers& offers, Offers& result,
                                     const SplitReasons& reasons);

    // Whether n1_total first-class and n2_total second-class nodes meet the requirements; then sets how many
    // are assigned and how many are left over.
    static bool check_schedule_by_nodes(int n1_total, int n2_total, int n1_min, int n1_max, int n2, int& assigned,
                                        int& leftover);

    // Places tasks_requested tasks in blocks of blocking_factor on the offers at the positions chosen; on
    // success appends one new allocation per cluster that got tasks to out (the caller owns one reference
    // on each) and answers true; out is unchanged on failure.
    static bool assign_schedule_by_blocking(int tasks_requested, int blocking_factor,
                                            std::vector<MetaResourceAllocation*>& offers, std::vector<int>& chosen,
                                            std::vector<MetaResourceAllocation*>& out);
    // The weight of a split by blocking (lower is better): the sum over the parts of tasks per node squared
    // over node count.
    static double compute_schedule_by_blocking_weight(std::vector<MetaResourceAllocation*>& allocations);

    // One log line per part of the allocation, under flags.
    static void dprintf_MetaResourceAllocation(long flags, MetaResourceAllocation* allocation, const char* prefix);
};
