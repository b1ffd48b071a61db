// The split of a step whose tasks come in blocks: whole blocks on each node, one node taking the remainder.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "cm/scaleacross/SplitOffers.h"
#include "cm/scaleacross/StepSplit.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

using namespace split_detail;

namespace {

// A node group being filled: count nodes with tasks_per_node placed on each, at most most on each.
struct Working {
    int count;
    int tasks_per_node;
    int set_id;
    int most;
};

// The placement of blocks on the chosen offers, kept between trials so that a trial reuses the storage
// of the one before.
class Placement {
  public:
    // Places tasks in blocks of factor on the offers at the chosen positions; true when all are placed.
    bool run(const SortedOffers& offers, const std::vector<int>& chosen, int tasks, int factor);
    // The weight of the placement: tasks per node squared over nodes, summed over the filled groups.
    double weight() const;
    // The filled groups as shares, one per cluster that got tasks, appended to out.
    void materialise(const SortedOffers& offers, std::vector<MetaResourceAllocation*>& out) const;

    void swap(Placement& other) {
        groups_.swap(other.groups_);
        offer_.swap(other.offer_);
        used_ = std::exchange(other.used_, used_);
    }

  private:
    std::vector<std::vector<Working>> groups_;  // per chosen position
    std::vector<int> offer_;                   // the offer of each position
    size_t used_ = 0;
};

bool Placement::run(const SortedOffers& offers, const std::vector<int>& chosen, int tasks, int factor) {
    dprintfx(D_PRIO, "SA: MetaScheduler::assign_schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n",
             tasks, factor);
    used_ = chosen.size();
    if (groups_.size() < used_) groups_.resize(used_);
    offer_.assign(chosen.begin(), chosen.end());
    for (size_t p = 0; p < used_; ++p) {
        auto& g = groups_[p];
        g.clear();
        for (const PartView* v = offers.begin(chosen[p]); v != offers.end(chosen[p]); ++v)
            g.push_back({v->count, 0, v->set_id, v->tasks_per_node});
    }
    int blocks = tasks / factor;
    int remainder = tasks % factor;
    dprintfx(D_PRIO, "SA: blocks_to_assign = %d, remainder = %d\n", blocks, remainder);
    const bool trace = dprintf_flag_is_set(D_PRIO);
    // Each sweep gives at most one more block to each group, so the blocks spread over every chosen cluster
    // before a node takes a second one.
    while (blocks > 0 || remainder > 0) {
        const int blocksBefore = blocks, remainderBefore = remainder;
        for (size_t p = 0; p < used_ && (blocks > 0 || remainder > 0); ++p) {
            auto& g = groups_[p];
            const char* name = trace ? offers.name(offer_[p]).c_str() : "";
            // Groups split off in this sweep are visited too.
            for (size_t i = 0; i < g.size() && (blocks > 0 || remainder > 0); ++i) {
                const int free = g[i].most - g[i].tasks_per_node;
                int n = 0, add = 0;
                if (blocks >= 1 && free >= factor) {
                    n = std::min(g[i].count, blocks);
                    blocks -= n;
                    add = factor;
                } else if (remainder > 0 && remainder <= free) {
                    n = 1;
                    add = remainder;
                    remainder = 0;
                } else {
                    continue;
                }
                size_t at = i;
                if (n < g[i].count) {
                    g[i].count -= n;
                    if (trace)
                        dprintfx(D_PRIO, "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s] split\n",
                                 g[i].count, g[i].tasks_per_node, g[i].set_id, name);
                    Working split{n, g[i].tasks_per_node, g[i].set_id, g[i].most};
                    g.push_back(split);
                    at = g.size() - 1;
                }
                g[at].tasks_per_node += add;
                if (trace)
                    dprintfx(D_PRIO, "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s]\n",
                             g[at].count, g[at].tasks_per_node, g[at].set_id, name);
            }
        }
        dprintfx(D_PRIO, "SA: blocks_to_assign = %d, remainder = %d\n", blocks, remainder);
        if (blocks == blocksBefore && remainder == remainderBefore) break;
    }
    const bool placed = blocks == 0 && remainder == 0;
    dprintfx(D_PRIO, placed ? "SA: solution found.\n" : "SA: no solution found.\n");
    return placed;
}

double Placement::weight() const {
    double w = 0.0;
    for (size_t p = 0; p < used_; ++p)
        for (const Working& g : groups_[p])
            if (g.tasks_per_node > 0 && g.count > 0)
                w += static_cast<double>(g.tasks_per_node) * g.tasks_per_node / g.count;
    return w;
}

void Placement::materialise(const SortedOffers& offers, std::vector<MetaResourceAllocation*>& out) const {
    for (size_t p = 0; p < used_; ++p) {
        MetaResourceAllocation* share = nullptr;
        for (const Working& g : groups_[p]) {
            if (g.tasks_per_node <= 0) continue;
            if (!share) {
                share = new_share(*offers.offer(offer_[p]));
                out.push_back(share);
            }
            add_part(*share, g.count, g.tasks_per_node, g.set_id);
        }
    }
}

}  // namespace

double MetaScheduler::compute_schedule_by_blocking_weight(std::vector<MetaResourceAllocation*>& allocations) {
    double w = 0.0;
    for (MetaResourceAllocation* a : allocations) {
        if (!a) continue;
        UiList<TaskAllocation>::cursor_t cur = nullptr;
        auto& list = a->_task_allocations.list();
        for (TaskAllocation* t = list.next(cur); t; t = list.next(cur))
            if (auto* p = dynamic_cast<TaskNodeAllocation*>(t); p && p->_node_count > 0)
                w += static_cast<double>(p->_tasks_per_node) * p->_tasks_per_node / p->_node_count;
    }
    return w;
}

bool MetaScheduler::assign_schedule_by_blocking(int tasks_requested, int blocking_factor,
                                                std::vector<MetaResourceAllocation*>& offers,
                                                std::vector<int>& chosen, std::vector<MetaResourceAllocation*>& out) {
    if (blocking_factor < 1) return false;
    for (int c : chosen)
        if (c < 0 || c >= static_cast<int>(offers.size()) || !offers[c]) return false;
    // Positions index the offers as given; SortedOffers keeps that order when built from a vector.
    std::vector<MetaResourceAllocation*> given(offers.begin(), offers.end());
    SortedOffers view(given);
    Placement placement;
    if (!placement.run(view, chosen, tasks_requested, blocking_factor)) return false;
    placement.materialise(view, out);
    return true;
}

bool MetaScheduler::schedule_by_blocking(const SplitStep& step, Offers& offers, Offers& result,
                                         const SplitReasons& reasons) {
    if (step.nodes.size() != 1) return false;
    const int tasks_requested = step.nodes[0].min_instances;
    const int factor = step.blocking;
    if (factor < 1) {
        // The factor divides every count below: a step that says 0 or less has no split at all.
        string text;
        dprintfToBuf(&text, D_ALWAYS, "The blocking factor %d of a scale-across step must be at least 1\n", factor);
        dprintfx(D_NEGOTIATE, "SA: no solution found; %s", text.c_str());
        if (reasons) reasons(text);
        return false;
    }
    const int blocks_requested = tasks_requested / factor;
    const int remainder = tasks_requested % factor;
    dprintfx(D_NEGOTIATE, "SA: MetaScheduler::schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n",
             tasks_requested, factor);

    SortedOffers sorted(offers);
    const int n = sorted.size();
    int64_t blocks_available = 0;
    bool remainder_available = false;
    int k = -1;
    for (int i = 0; i < n && k < 0; ++i) {
        for (const PartView* p = sorted.begin(i); p != sorted.end(i); ++p) {
            blocks_available += static_cast<int64_t>(p->tasks_per_node / factor) * p->count;
            if (blocks_requested < blocks_available || remainder <= p->tasks_per_node % factor)
                remainder_available = true;
        }
        if (blocks_available >= blocks_requested && remainder_available) k = i;
    }

    if (k < 0) {
        string text, line;
        for (int i = 0; i < n; ++i) {
            int64_t full = 0;
            bool rest = false;
            for (const PartView* p = sorted.begin(i); p != sorted.end(i); ++p) {
                full += static_cast<int64_t>(p->tasks_per_node / factor) * p->count;
                rest = rest || remainder <= p->tasks_per_node % factor;
            }
            append(text, line, "\nCluster %s: can run %d full blocks with %d tasks per block", sorted.name(i).c_str(),
                   static_cast<int>(std::min<int64_t>(full, INT32_MAX)), factor);
            if (rest) text += ", and the remainder block";
        }
        append(text, line, "\nblocks_requested = %d, blocks_available = %d, remainder = %d, remainder_available = %s\n",
               blocks_requested, static_cast<int>(std::min<int64_t>(blocks_available, INT32_MAX)), remainder,
               remainder_available ? "TRUE" : "FALSE");
        dprintfx(D_NEGOTIATE, "SA: no solution found; %s", text.c_str());
        if (reasons) reasons(text);
        return false;
    }
    dprintfx(D_NEGOTIATE, "SA: solution found w/ %d clusters\n", k + 1);

    std::vector<int> chosen(k + 1);
    std::vector<char> taken(n, 0);
    for (int j = 0; j <= k; ++j) chosen[j] = j, taken[j] = 1;
    Placement best, trial;
    if (!best.run(sorted, chosen, tasks_requested, factor)) {
        dprintfx(D_ALWAYS,
                 "SA: MetaScheduler::schedule_by_blocking() - ERROR: Solution w/ %d clusters found, but "
                 "assign_schedule_by_blocking couldn't find the assignment\n",
                 k + 1);
        return false;
    }
    double w = best.weight();
    dprintfx(D_NEGOTIATE, "SA: solution gives   weight %.2f\n", w);

    // Swapping in a later offer keeps it when the split gets strictly lighter: the tasks spread thinner.
    // A node takes at most its full blocks, so a swap that leaves fewer full blocks than the step asks
    // cannot be placed; it is not tried unless the placement's own trace is asked for.
    std::vector<int64_t> full(n, 0);
    for (int i = 0; i < n; ++i)
        for (const PartView* p = sorted.begin(i); p != sorted.end(i); ++p)
            full[i] += static_cast<int64_t>(p->tasks_per_node / factor) * p->count;
    int64_t chosenBlocks = 0;
    for (int c : chosen) chosenBlocks += full[c];
    const bool tracePlacement = dprintf_flag_is_set(D_PRIO);
    for (int j = 0; j <= k; ++j) {
        for (int c = k + 1; c < n; ++c) {
            if (taken[c]) continue;
            const int previous = chosen[j];
            const int64_t swappedBlocks = chosenBlocks - full[previous] + full[c];
            chosen[j] = c;
            if ((!tracePlacement && swappedBlocks < blocks_requested) ||
                !trial.run(sorted, chosen, tasks_requested, factor)) {
                dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight INFT (NO SOLUTION)\n", previous, c);
                chosen[j] = previous;
                continue;
            }
            const double tw = trial.weight();
            dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight %.2f\n", previous, c, tw);
            if (tw < w) {
                best.swap(trial);
                w = tw;
                chosenBlocks = swappedBlocks;
                taken[previous] = 0;
                taken[c] = 1;
                dprintfx(D_NEGOTIATE, "SA: replace cluster %d with %d\n", previous, c);
            } else {
                chosen[j] = previous;
            }
        }
    }

    std::vector<MetaResourceAllocation*> shares;
    best.materialise(sorted, shares);
    hand_over(shares, result);
    return true;
}
