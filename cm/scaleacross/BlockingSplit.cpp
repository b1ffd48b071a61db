// The split of a step whose tasks come in blocks: whole blocks on each node, one node taking the remainder.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "cm/scaleacross/SplitOffers.h"
#include "cm/scaleacross/StepSplit.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

using namespace split_detail;

namespace {

// Relative difference below which two weights are the same.
constexpr double kWeightSlack = 1e-9;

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

// The outcome of a placement (placed or not, and its weight) without placing it, from what each offer's
// groups can take: the swaps of the search try many sets of clusters, and a placement walks every group of
// every chosen cluster in every sweep. It follows Placement::run exactly: while blocks are left, every group
// that still has room for a block takes one on each node in each sweep, so the sweep in which they run out
// and the group that takes the last ones follow from counts; the remainder goes to the first group, in the
// order the sweeps visit them, that has room for it.
class QuickPlacement {
  public:
    QuickPlacement(const SortedOffers& offers, int tasks, int factor);
    // Placed or not; w is the weight when placed.
    bool run(const std::vector<int>& chosen, double& w) const;
    // The full blocks offer o can take.
    int64_t fullBlocks(int o) const { return profiles_[o].full; }

  private:
    struct Group {
        int count;
        int most;   // tasks per node the group can take
        int cap;    // whole blocks a node of the group can take
        int terms;  // in terms_: the group's weight at 0 to cap blocks a node
    };
    // The weight of group g when each of its nodes holds blocks blocks (at most its cap).
    double held_weight(const Group& g, int blocks) const { return terms_[g.terms + std::min(blocks, g.cap)]; }
    // An offer's groups and, for 0 to maxcap blocks (at = its first entry in the tables below): the nodes
    // that take a block in sweep s, the weight when every group holds min(cap, t) blocks, and the first
    // group with room for the remainder then (-1 none).
    struct Profile {
        int first = 0, last = 0;
        int maxcap = 0;
        int at = 0;
        int64_t full = 0;
        int early_sweep = 0;  // first sweep in which a group takes the remainder beside blocks (0 none)
        int early_group = -1;
    };
    int64_t nodesAt(const Profile& p, int s) const { return s >= 1 && s <= p.maxcap ? nodes_[p.at + s] : 0; }
    double weightAt(const Profile& p, int t) const { return weight_[p.at + std::clamp(t, 0, p.maxcap)]; }
    int fitsAt(const Profile& p, int t) const { return fits_[p.at + std::clamp(t, 0, p.maxcap)]; }
    double term(int tasksPerNode, int count) const {
        return count > 0 && tasksPerNode > 0 ? static_cast<double>(tasksPerNode) * tasksPerNode / count : 0.0;
    }
    // The weight change when the remainder joins one node of a group of count nodes at t tasks each.
    double withRemainder(int t, int count) const {
        return term(t + remainder_, 1) + term(t, count - 1) - term(t, count);
    }

    int factor_, blocks_, remainder_;
    std::vector<Group> groups_;
    std::vector<double> terms_;
    std::vector<Profile> profiles_;
    std::vector<int64_t> nodes_;
    std::vector<double> weight_;
    std::vector<int> fits_;
};

QuickPlacement::QuickPlacement(const SortedOffers& offers, int tasks, int factor)
    : factor_(factor), blocks_(tasks / factor), remainder_(tasks % factor) {
    profiles_.resize(offers.size());
    groups_.reserve(offers.size() * 16);
    terms_.reserve(offers.size() * 48);
    for (int o = 0; o < offers.size(); ++o) {
        Profile& p = profiles_[o];
        p.first = static_cast<int>(groups_.size());
        for (const PartView* v = offers.begin(o); v != offers.end(o); ++v) {
            const int cap = v->tasks_per_node / factor;
            groups_.push_back({v->count, v->tasks_per_node, cap, static_cast<int>(terms_.size())});
            for (int t = 0; t <= cap; ++t) terms_.push_back(term(factor * t, v->count));
            p.maxcap = std::max(p.maxcap, cap);
        }
        p.last = static_cast<int>(groups_.size());
        p.at = static_cast<int>(nodes_.size());
        nodes_.resize(nodes_.size() + p.maxcap + 1, 0);
        weight_.resize(weight_.size() + p.maxcap + 1, 0.0);
        fits_.resize(fits_.size() + p.maxcap + 1, -1);
        int64_t* nodes = nodes_.data() + p.at;
        double* weight = weight_.data() + p.at;
        int* fits = fits_.data() + p.at;
        for (int g = p.first; g < p.last; ++g) {
            const Group& x = groups_[g];
            for (int s = 1; s <= x.cap; ++s) nodes[s] += x.count;
            p.full += static_cast<int64_t>(x.cap) * x.count;
            for (int t = 0; t <= p.maxcap; ++t) {
                weight[t] += held_weight(x, t);
                if (fits[t] < 0 && x.count > 0 && x.most - factor * std::min(x.cap, t) >= remainder_) fits[t] = g;
            }
            // Beside blocks a group takes the remainder once it has no room for another block.
            if (remainder_ > 0 && x.count > 0 && remainder_ <= x.most - x.cap * factor &&
                (p.early_sweep == 0 || x.cap + 1 < p.early_sweep)) {
                p.early_sweep = x.cap + 1;
                p.early_group = g;
            }
        }
    }
}

bool QuickPlacement::run(const std::vector<int>& chosen, double& w) const {
    const int k = static_cast<int>(chosen.size());
    const int B = factor_;
    // The sweep in which the blocks run out, and how many are left for it.
    int sweep = 0;
    int64_t left = blocks_;
    if (blocks_ > 0) {
        int maxcap = 0;
        for (int c : chosen) maxcap = std::max(maxcap, profiles_[c].maxcap);
        for (int s = 1; s <= maxcap && sweep == 0; ++s) {
            int64_t n = 0;
            for (int c : chosen) n += nodesAt(profiles_[c], s);
            if (left <= n)
                sweep = s;
            else
                left -= n;
        }
        if (sweep == 0) return false;
    }
    // The position and group that take the last blocks, and how many of its nodes do.
    int lastPos = -1, lastGroup = -1, lastNodes = 0;
    if (blocks_ > 0) {
        for (int p = 0; p < k && lastPos < 0; ++p) {
            const Profile& pr = profiles_[chosen[p]];
            if (left > nodesAt(pr, sweep)) {
                left -= nodesAt(pr, sweep);
                continue;
            }
            lastPos = p;
            for (int g = pr.first; g < pr.last; ++g) {
                if (groups_[g].cap < sweep) continue;
                if (left <= groups_[g].count) {
                    lastGroup = g;
                    lastNodes = static_cast<int>(left);
                    break;
                }
                left -= groups_[g].count;
            }
        }
    }
    // Blocks a node of group g holds once the blocks are placed.
    auto held = [&](int p, int g) {
        const int c = groups_[g].cap;
        if (blocks_ == 0) return 0;
        if (p < lastPos || (p == lastPos && g < lastGroup)) return std::min(c, sweep);
        return std::min(c, sweep - 1);
    };
    w = 0.0;
    for (int p = 0; p < k; ++p) {
        const Profile& pr = profiles_[chosen[p]];
        if (p < lastPos) {
            w += weightAt(pr, sweep);
        } else if (p > lastPos) {
            w += weightAt(pr, blocks_ == 0 ? 0 : sweep - 1);
        } else {
            // Before the last group its nodes hold a block more than after it.
            double part = 0.0;
            for (int g = pr.first; g < lastGroup; ++g) part += held_weight(groups_[g], sweep);
            part += term(B * sweep, lastNodes) + term(B * (sweep - 1), groups_[lastGroup].count - lastNodes);
            for (int g = lastGroup + 1; g < pr.last; ++g) part += held_weight(groups_[g], sweep - 1);
            w += part;
        }
    }
    if (remainder_ == 0) return true;

    // Beside the blocks: the first group, in the sweeps' order, with no room for a block and room for the
    // remainder. Its nodes hold all their blocks then.
    int bestSweep = 0, bestGroup = -1;
    if (blocks_ > 0) {
        for (int p = 0; p < k; ++p) {
            const Profile& pr = profiles_[chosen[p]];
            int s = 0, g = -1;
            if (p != lastPos) {
                s = pr.early_sweep;
                g = pr.early_group;
                if (s == 0 || s > sweep || (s == sweep && p > lastPos)) s = 0;
            } else {
                for (int x = pr.first; x < pr.last; ++x) {
                    const Group& y = groups_[x];
                    const int at = y.cap + 1;
                    if (y.count <= 0 || remainder_ > y.most - y.cap * B || at > sweep || (at == sweep && x > lastGroup))
                        continue;
                    if (s == 0 || at < s) s = at, g = x;
                }
            }
            if (s != 0 && (bestSweep == 0 || s < bestSweep)) bestSweep = s, bestGroup = g;
        }
    }
    if (bestSweep != 0) {
        const Group& y = groups_[bestGroup];
        w += withRemainder(B * y.cap, y.count);
        return true;
    }
    // Once the blocks are out: the rest of their last sweep, then one more sweep over every group. The part
    // split off the last group (its nodes that took the last blocks) sits at the end of its cluster's list.
    auto fitsIn = [&](int most, int t) { return most - t >= remainder_; };
    const bool splitOff = blocks_ > 0 && lastNodes < groups_[lastGroup].count;
    const int tailBlocks = blocks_ == 0 ? 0 : sweep - 1;
    if (blocks_ > 0) {
        const Profile& pr = profiles_[chosen[lastPos]];
        for (int g = lastGroup + 1; g < pr.last; ++g)
            if (groups_[g].count > 0 && fitsIn(groups_[g].most, B * std::min(groups_[g].cap, tailBlocks))) {
                w += withRemainder(B * std::min(groups_[g].cap, tailBlocks), groups_[g].count);
                return true;
            }
        if (splitOff && fitsIn(groups_[lastGroup].most, B * sweep)) {
            w += withRemainder(B * sweep, lastNodes);
            return true;
        }
    }
    for (int p = (blocks_ > 0 ? lastPos + 1 : 0); p < k; ++p) {
        const int g = fitsAt(profiles_[chosen[p]], tailBlocks);
        if (g >= 0) {
            w += withRemainder(B * std::min(groups_[g].cap, tailBlocks), groups_[g].count);
            return true;
        }
    }
    if (blocks_ == 0) return false;  // that was the whole first sweep; the next is the same
    // The next sweep, from the first cluster on.
    for (int p = 0; p < k; ++p) {
        const Profile& pr = profiles_[chosen[p]];
        for (int g = pr.first; g < pr.last; ++g) {
            if (groups_[g].count <= 0) continue;
            // The last group keeps, in its place, the nodes that did not take the last blocks.
            const bool last = g == lastGroup && p == lastPos && splitOff;
            const int count = last ? groups_[g].count - lastNodes : groups_[g].count;
            const int t = B * (last ? sweep - 1 : g == lastGroup && p == lastPos ? sweep : held(p, g));
            if (count > 0 && fitsIn(groups_[g].most, t)) {
                w += withRemainder(t, count);
                return true;
            }
        }
        if (p == lastPos && splitOff && fitsIn(groups_[lastGroup].most, B * sweep)) {
            w += withRemainder(B * sweep, lastNodes);
            return true;
        }
    }
    return false;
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

    // Swapping in a later offer keeps it when the split gets lighter: the tasks spread thinner. Weights
    // within rounding of each other count as equal, so that the order of a sum decides nothing.
    // A node takes at most its full blocks, so a swap that leaves fewer full blocks than the step asks
    // cannot be placed. Unless the placement's own trace is asked for, the trials are not placed: their
    // outcome and weight follow from the offers' profiles, and only the split kept is placed.
    const bool tracePlacement = dprintf_flag_is_set(D_PRIO);
    std::unique_ptr<QuickPlacement> quick;
    if (!tracePlacement && k + 1 < n) quick = std::make_unique<QuickPlacement>(sorted, tasks_requested, factor);
    int64_t chosenBlocks = 0;
    if (quick)
        for (int c : chosen) chosenBlocks += quick->fullBlocks(c);
    bool replaced = false;
    for (int j = 0; j <= k; ++j) {
        for (int c = k + 1; c < n; ++c) {
            if (taken[c]) continue;
            const int previous = chosen[j];
            const int64_t swappedBlocks = quick ? chosenBlocks - quick->fullBlocks(previous) + quick->fullBlocks(c) : 0;
            chosen[j] = c;
            double tw = 0.0;
            const bool placed = quick ? swappedBlocks >= blocks_requested && quick->run(chosen, tw)
                                      : trial.run(sorted, chosen, tasks_requested, factor);
            if (!placed) {
                dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight INFT (NO SOLUTION)\n", previous, c);
                chosen[j] = previous;
                continue;
            }
            if (!quick) tw = trial.weight();
            dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight %.2f\n", previous, c, tw);
            if (tw < w - kWeightSlack * std::max(1.0, w)) {
                if (!quick) best.swap(trial);
                replaced = true;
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
    if (quick && replaced && !best.run(sorted, chosen, tasks_requested, factor)) {
        dprintfx(D_ALWAYS, "SA: MetaScheduler::schedule_by_blocking() - ERROR: the split kept could not be placed\n");
        return false;
    }

    std::vector<MetaResourceAllocation*> shares;
    best.materialise(sorted, shares);
    hand_over(shares, result);
    return true;
}
