// The choice of a split method, the split by nodes and the split by packing.
#include "cm/scaleacross/StepSplit.h"

#include <algorithm>
#include <vector>

#include "cm/scaleacross/SplitOffers.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

using namespace split_detail;

namespace {

// The reasons callback is optional: with an empty one the text is dropped, so callers need no test
// of their own.
void give(const SplitReasons& reasons, const string& text) {
    if (reasons) reasons(text);
}

}  // namespace

// Picks the split by the step's blocking factor: 0 splits by nodes, 1 packs single tasks, and any
// other value, negative ones included, goes to the split by blocking. The offers are those of the
// other clusters; the split by nodes and the packing add shares to result only once a whole
// solution is found, so on false result is as it was.
bool MetaScheduler::schedule_step(const SplitStep& step, Offers& offers, Offers& result, const SplitReasons& reasons) {
    dprintfx(D_ALWAYS, "SA: MetaScheduler::schedule_step()\n");
    if (step.blocking == 0) {
        if (step.host_count <= 0 && step.geometry_count <= 0) return schedule_by_nodes(step, offers, result, reasons);
        // No split can name the hosts or the geometry on other clusters: a share-less success would leave
        // every cluster without a task.
        string text("Scale-across steps with a host list or a task geometry need a blocking factor\n");
        dprintfx(D_NEGOTIATE, "SA: no solution found; %s", text.c_str());
        give(reasons, text);
        return false;
    }
    if (step.blocking == 1) return schedule_by_packing(step, offers, result, reasons);
    return schedule_by_blocking(step, offers, result, reasons);
}

// Tests whether the given totals can serve both requirements, and rates the choice by nodes used
// and nodes left over. The totals count a node once, in n1_total if it fits the first requirement,
// else in n2_total. On false, assigned and leftover keep their old values.
bool MetaScheduler::check_schedule_by_nodes(int n1_total, int n2_total, int n1_min, int n1_max, int n2, int& assigned,
                                            int& leftover) {
    // First-class nodes above the minimum may serve the second requirement. With n1_total 8,
    // n2_total 1, n1_min 2 and n2 3, the 6 surplus nodes and the 1 second-class node cover the 3
    // wanted.
    if (n1_total < n1_min || n1_total - n1_min + n2_total < n2) return false;
    const int spare2 = std::max(n2_total - n2, 0);
    // A first-class node is spare only beyond n1_max and beyond what the second class lacks. With
    // n1_total 8, n1_max 4, n2_total 1 and n2 3, spare1 is 8 - 4 - 2 = 2, so 7 nodes are assigned
    // and 2 left over.
    const int spare1 = std::max(n1_total - n1_max - std::max(n2 - n2_total, 0), 0);
    assigned = n1_total + n2_total - spare1 - spare2;
    leftover = spare1 + spare2;
    return true;
}

// Counts each offer's nodes per requirement, takes the shortest run of offers from the largest
// down that passes check_schedule_by_nodes, swaps in smaller offers where that costs nothing, then
// turns the chosen offers into shares. A step with no node requirement, or more than two, is
// refused without a reason text.
bool MetaScheduler::schedule_by_nodes(const SplitStep& step, Offers& offers, Offers& result,
                                      const SplitReasons& reasons) {
    const int needs = static_cast<int>(step.nodes.size());
    if (needs < 1 || needs > 2) return false;
    const int t1 = step.nodes[0].tasks_per_node;
    const int n1_min = step.nodes[0].min_instances;
    const int n1_max = step.nodes[0].max_instances;
    // With a single requirement both values are 0: every node below t1 then counts as second
    // class, but none is wanted, so such nodes only raise the leftover.
    const int t2 = needs == 2 ? step.nodes[1].tasks_per_node : 0;
    const int n2 = needs == 2 ? step.nodes[1].max_instances : 0;
    dprintfx(D_NEGOTIATE, "SA: MetaScheduler::schedule_by_nodes(t1=%d, n1_min=%d, n1_max=%d, t2=%d, n2=%d)\n", t1,
             n1_min, n1_max, t2, n2);

    SortedOffers sorted(offers);
    const int n = sorted.size();
    // A node counts once, in the first class it fits.
    std::vector<int> first(n, 0), second(n, 0);
    // With t1 8 and t2 4, a part of 16 tasks per node counts as first class, one of 4 as second,
    // and one of 2 in neither. The indexes follow the sorted order from here on, not the order of
    // the offer list.
    for (int i = 0; i < n; ++i) {
        for (const PartView* p = sorted.begin(i); p != sorted.end(i); ++p) {
            if (p->tasks_per_node >= t1)
                first[i] += p->count;
            else if (p->tasks_per_node >= t2)
                second[i] += p->count;
        }
        if (!sorted.name(i).empty())
            dprintfx(D_PRIO, "SA: cluster[%d] = %2d node for %2d task/node, %2d node for %2d task/node [%s]\n", i,
                     first[i], t1, second[i], t2, sorted.name(i).c_str());
    }

    int n1_total = 0, n2_total = 0, assigned = 0, leftover = 0, k = -1;
    // Stops at the first offer that makes the totals sufficient, so k + 1 offers are chosen. When
    // none does, k stays -1 and the totals cover every offer, which the failure text below relies
    // on.
    for (int i = 0; i < n; ++i) {
        n1_total += first[i];
        n2_total += second[i];
        if (check_schedule_by_nodes(n1_total, n2_total, n1_min, n1_max, n2, assigned, leftover)) {
            k = i;
            break;
        }
    }

    if (k < 0) {
        string text, line;
        for (int i = 0; i < n; ++i) {
            if (sorted.name(i).empty()) continue;
            append(text, line, "\nCluster %s: can provide %d nodes with %d tasks per node", sorted.name(i).c_str(),
                   first[i], t1);
            if (needs == 2) append(text, line, ", can provide %d nodes with %d tasks per node", second[i], t2);
        }
        for (int type = 0; type < needs; ++type) {
            append(text, line, "\nRequirements of Node Type %d :\n", type);
            append(text, line, "   Minimum Instance(s) : %d\n", type == 0 ? n1_min : n2);
            append(text, line, "   Number of Initiator(s)/Task(s)  : %d\n", type == 0 ? t1 : t2);
            append(text, line, "   Number of machine(s) meeting requirements of Node Type %d: %d\n", type,
                   type == 0 ? n1_total : n2_total);
        }
        give(reasons, text);
        dprintfx(D_NEGOTIATE, "SA: no solution found; n1_total = %d, n2_total = %d\n", n1_total, n2_total);
        return false;
    }
    dprintfx(D_NEGOTIATE,
             "SA: solution found w/ %d clusters; n1_total = %d, n2_total = %d, assigned = %d, leftover = %d\n", k + 1,
             n1_total, n2_total, assigned, leftover);

    // A later offer that does at least as well stands in for a chosen one: the larger offers stay free for
    // other steps.
    std::vector<int> chosen(k + 1);
    std::vector<char> taken(n, 0);
    for (int j = 0; j <= k; ++j) chosen[j] = j, taken[j] = 1;
    // Take one requirement of exactly 4 nodes and offers with 10, 6 and 4 fitting nodes. The first
    // offer alone is chosen, with 4 assigned and 6 left over; the second replaces it with 2 left
    // over, then the third with 0. A place may thus move several times, and a tie also goes to the
    // later offer.
    for (int j = k; j >= 0; --j) {
        for (int c = k + 1; c < n; ++c) {
            if (taken[c]) continue;
            const int n1 = n1_total - first[chosen[j]] + first[c];
            const int n2t = n2_total - second[chosen[j]] + second[c];
            int a = 0, l = 0;
            if (!check_schedule_by_nodes(n1, n2t, n1_min, n1_max, n2, a, l) || a < assigned || l > leftover) continue;
            dprintfx(D_PRIO,
                     "SA: replace cluster %d with %d;     n1_total = %d, n2_total = %d, assigned = %d, leftover = %d\n",
                     chosen[j], c, n1, n2t, a, l);
            // The offer given up may be picked for another place if it lies beyond k; those up to
            // k are not looked at again.
            taken[chosen[j]] = 0;
            taken[c] = 1;
            chosen[j] = c;
            // The totals must move with the swap, since the next candidate is judged by its
            // difference from them.
            n1_total = n1, n2_total = n2t, assigned = a, leftover = l;
        }
    }

    std::vector<MetaResourceAllocation*> shares;
    shares.reserve(chosen.size());
    // Share j belongs to chosen[j]; both loops below depend on this pairing. Each share carries a
    // reference that hand_over releases after inserting it in the result.
    for (int c : chosen) shares.push_back(new_share(*sorted.offer(c)));
    int taken1 = 0, taken2 = 0;
    // Nodes that fit only the second requirement first, so that the first-class nodes are kept for the first.
    for (size_t j = 0; j < chosen.size(); ++j)
        for (const PartView* p = sorted.begin(chosen[j]); p != sorted.end(chosen[j]); ++p) {
            if (p->tasks_per_node < t2 || p->tasks_per_node >= t1) continue;
            const int take = std::min(p->count, n2 - taken2);
            taken2 += take;
            if (take > 0) add_part(*shares[j], take, t2, p->set_id);
        }
    for (size_t j = 0; j < chosen.size(); ++j)
        for (const PartView* p = sorted.begin(chosen[j]); p != sorted.end(chosen[j]); ++p) {
            if (p->tasks_per_node < t1) continue;
            const int a = std::min(p->count, n1_max - taken1);
            const int b = std::min(p->count - a, n2 - taken2);
            taken1 += a;
            taken2 += b;
            if (a > 0) add_part(*shares[j], a, t1, p->set_id);
            if (b > 0) add_part(*shares[j], b, t2, p->set_id);
        }
    hand_over(shares, result);
    return true;
}

// Fills the offers one after the other, largest total first, until the requested number of tasks
// is placed. Here max_instances of the only requirement is read as a number of tasks, not nodes.
bool MetaScheduler::schedule_by_packing(const SplitStep& step, Offers& offers, Offers& result,
                                        const SplitReasons& reasons) {
    if (step.nodes.size() != 1) return false;
    const int tasks_requested = step.nodes[0].max_instances;
    dprintfx(D_NEGOTIATE, "SA: MetaScheduler::schedule_by_packing(tasks_requested = %d)\n", tasks_requested);

    SortedOffers sorted(offers);
    std::vector<MetaResourceAllocation*> shares;
    std::vector<PartView> parts;
    int assigned = 0;
    string text;
    for (int i = 0; i < sorted.size() && tasks_requested >= 1 && assigned < tasks_requested; ++i) {
        // A copy, because the sort must not disturb the parts that the sorted offers hold.
        parts.assign(sorted.begin(i), sorted.end(i));
        // The parts with the most tasks per node first: the step packs onto as few nodes as it can.
        std::stable_sort(parts.begin(), parts.end(),
                         [](const PartView& a, const PartView& b) { return a.tasks_per_node > b.tasks_per_node; });
        // An offer without capacity gets a share without parts, but such a share is not handed
        // over: the offers run from the largest total down, so reaching one means the request can
        // no longer be met.
        MetaResourceAllocation* share = new_share(*sorted.offer(i));
        shares.push_back(share);
        const char* name = sorted.name(i).c_str();
        int64_t capacity = 0;
        for (const PartView& p : parts) {
            // Needs 64 bits: a part may have up to 2^20 nodes of 2^20 tasks each. The take fits an
            // int again, being bounded by the tasks still missing.
            const int64_t cap = static_cast<int64_t>(p.tasks_per_node) * p.count;
            const int take = static_cast<int>(std::min<int64_t>(cap, tasks_requested - assigned));
            // Added before the test below, so that the reported capacity also covers parts the
            // step no longer needs.
            capacity += cap;
            // Also keeps parts with 0 tasks per node away from the divisions below.
            if (take == 0) continue;
            // With 27 tasks missing and a part of 5 nodes with 8 tasks each, 3 nodes are filled
            // and a fourth gets the remaining 3 tasks. There is always a node for the rest, since
            // take is at most the part's capacity.
            const int full = take / p.tasks_per_node;
            if (full > 0) {
                add_part(*share, full, p.tasks_per_node, p.set_id);
                assigned += full * p.tasks_per_node;
                dprintfx(D_PRIO, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n", i, full,
                         p.tasks_per_node, p.set_id, name);
            }
            const int rest = take % p.tasks_per_node;
            if (rest > 0) {
                add_part(*share, 1, rest, p.set_id);
                assigned += rest;
                dprintfx(D_PRIO, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n", i, 1, rest,
                         p.set_id, name);
            }
        }
        dprintfToBuf(&text, D_ALWAYS, "Cluster %s: can run %d tasks\n", name,
                     static_cast<int>(std::min<int64_t>(capacity, INT32_MAX)));
        // Given for each offer visited, even when the split succeeds in the end.
        give(reasons, text);
    }
    // No take exceeds what is missing, so assigned cannot pass the request and equality is the
    // full test.
    if (assigned == tasks_requested) {
        dprintfx(D_NEGOTIATE, "SA: solution found w/ %d clusters\n", static_cast<int>(shares.size()));
        hand_over(shares, result);
        return true;
    }
    // The shares never reached the result, so the references taken by new_share must be dropped
    // here.
    discard(shares);
    dprintfToBuf(&text, D_ALWAYS, "tasks_requested = %d, tasks_available = %d\n", tasks_requested, assigned);
    dprintfx(D_NEGOTIATE, "SA: no solution found: %s", text.c_str());
    give(reasons, text);
    return false;
}

void MetaScheduler::dprintf_MetaResourceAllocation(long flags, MetaResourceAllocation* allocation,
                                                   const char* prefix) {
    // Tested first so that the parts are not walked when the flag is off.
    if (!allocation || !dprintf_flag_is_set(static_cast<uint64_t>(flags))) return;
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    auto& list = allocation->_task_allocations.list();
    for (TaskAllocation* t = list.next(cur); t; t = list.next(cur)) {
        auto* p = dynamic_cast<TaskNodeAllocation*>(t);
        if (!p) continue;
        dprintfx(static_cast<uint64_t>(flags), "SA: %sTNA %2d node, %2d task/node, node_set_id %d [%s]\n",
                 prefix ? prefix : "", p->_node_count, p->_tasks_per_node, p->_node_set_id,
                 allocation->_cluster_name.c_str());
    }
}
