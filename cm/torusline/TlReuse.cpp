// Reusable partitions: idle booted partitions of our own that a later step fitting them exactly takes
// without a new boot; their per-cycle weights, the weight vectors of candidates and their comparison, and
// their bookings in the virtual books.
#include <algorithm>

#include "cm/torusline/TlFlags.h"
#include "cm/torusline/TlSearch.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "util/VirtualSpaces.h"

namespace {

using tlflags::kTlSched;
using tlflags::kTlTrace;

// The one test of reusability: getReusablePartitions lists by it, and
// check_torusline_reusable_partition applies it again to the partition it is handed. Being booted
// is not enough; a bound step, an external job or a type other than HPC rules the partition out.
bool listable(const cmTlPartition* p) {
    return p->state_ == TL_PARTITION_READY && p->external_job.empty() && p->own_partition && !p->step &&
           p->reusable && p->partition_type_ == TL_HPC;
}

const char* connText(int c) {
    return enum_to_string(static_cast<tl_connection_t>(c));
}

// Keeps the ids distinct, so the sizes of weight1_ids and weight2_ids count partitions, not
// components: ten wires of one weight-1 partition add 1.
void addId(std::vector<string>& ids, const string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// ---- the partition's weights ----

void cmTlPartition::update_reuse_weights() {
    // Copies the partition's weight onto the components it occupies, where
    // compute_reuse_weight_vector and get_interfering_partitions read it. A small partition marks
    // just its node cards: a weight on the BP itself would also count against candidates that use
    // other cards of that BP.
    if (small_) {
        for (TlNodeCard* n : node_cards)
            if (auto* c = dynamic_cast<cmTlNodeCard*>(n)) c->reuse_weight = reuse_weight;
        return;
    }
    for (TlBP* b : bps)
        if (auto* bp = dynamic_cast<cmTlBP*>(b)) bp->reuse_weight = reuse_weight;
    for (TlWire* w : wires)
        if (auto* wire = dynamic_cast<cmTlWire*>(w)) wire->reuse_weight = reuse_weight;
}

// Keeps the vector ascending and free of duplicates: weights 3, 1, 3 leave {1, 3}. The walk from
// the top and the binary searches in compare_reuse_weight_vector rely on this order.
void cmTlPartition::reuse_weight_vector_insert(int weight, const string& id) {
    // Weight 0 is left out, so an empty vector tells evaluate_and_compare_torusline_solutions that
    // the candidate touches no weighted component.
    if (weight == 0) return;
    // The id is noted before the test for a weight already present, so a second partition of
    // weight 1 still raises the count although the vector stays the same.
    if (weight == 1) addId(weight1_ids, id);
    if (weight == 2) addId(weight2_ids, id);
    auto at = std::lower_bound(reuse_weight_vector.begin(), reuse_weight_vector.end(), weight);
    if (at == reuse_weight_vector.end() || *at != weight) reuse_weight_vector.insert(at, weight);
}

// Reads the weights from the components, so update_reuse_weights must have run on the idle
// partitions first.
void cmTlPartition::compute_reuse_weight_vector() {
    reuse_weight_vector.clear();
    weight1_ids.clear();
    weight2_ids.clear();
    for (TlBP* b : bps) {
        auto* bp = dynamic_cast<cmTlBP*>(b);
        if (!bp) continue;
        reuse_weight_vector_insert(bp->reuse_weight, bp->partition_id_);
        // Small partitions put their weight on node cards alone, so a whole-BP candidate has to
        // look through the cards of its BPs to meet them. A small candidate skips this and reads
        // just its own node_cards further down.
        if (!small_)
            bp->forEachNodeCard(
                [&](cmTlNodeCard* c) { reuse_weight_vector_insert(c->reuse_weight, c->partition_id_); });
    }
    for (TlWire* w : wires)
        if (auto* wire = dynamic_cast<cmTlWire*>(w))
            reuse_weight_vector_insert(wire->reuse_weight, wire->partition_id_);
    for (TlNodeCard* n : node_cards)
        if (auto* c = dynamic_cast<cmTlNodeCard*>(n))
            reuse_weight_vector_insert(c->reuse_weight, c->partition_id_);
}

// Only components carrying a reuse weight count: their partition is an idle one that a start may free.
void cmTlPartition::get_interfering_partitions(std::vector<string>& out) const {
    // Returns true only for a newly added id, which limits the component traces to the first hit.
    // The out list is not cleared: ids the caller brings stay and are not repeated.
    auto add = [&](const string& id) {
        if (id.empty() || id == id_) return false;
        if (std::find(out.begin(), out.end(), id) != out.end()) return false;
        out.push_back(id);
        return true;
    };
    for (TlBP* b : bps) {
        auto* bp = dynamic_cast<cmTlBP*>(b);
        if (!bp) continue;
        if (bp->reuse_weight > 0 && add(bp->partition_id_))
            dprintfx(kTlTrace, "TL: add interfering part %s for BP %s\n", bp->partition_id_.c_str(),
                     bp->name_.c_str());
        if (!small_)
            bp->forEachNodeCard([&](cmTlNodeCard* c) {
                if (c->reuse_weight > 0 && add(c->partition_id_))
                    dprintfx(kTlTrace, "TL: add interfering part %s for NC %s of BP %s\n",
                             c->partition_id_.c_str(), c->name_.c_str(), bp->name_.c_str());
            });
    }
    for (TlWire* w : wires) {
        auto* wire = dynamic_cast<cmTlWire*>(w);
        if (wire && wire->reuse_weight > 0 && add(wire->partition_id_))
            dprintfx(kTlTrace, "TL: add interfering part %s for Wire %s\n", wire->partition_id_.c_str(),
                     wire->name_.c_str());
    }
    for (TlNodeCard* n : node_cards) {
        auto* c = dynamic_cast<cmTlNodeCard*>(n);
        if (c && c->reuse_weight > 0 && add(c->partition_id_))
            dprintfx(kTlTrace, "TL: add interfering part %s for NC %s\n", c->partition_id_.c_str(),
                     c->name_.c_str());
    }
    for (size_t i = 0; i < out.size(); ++i)
        dprintfx(kTlTrace, "TL: interfering_partition[%d]=%s\n", static_cast<int>(i), out[i].c_str());
}

// Tells whether cur is a better choice than this partition. The largest weights are compared first
// and the smaller one wins at the first difference: {1, 4} against a cur of {2, 3} compares 4 with
// 3 and returns true. A full tie returns false, so the caller keeps what it holds.
bool cmTlPartition::compare_reuse_weight_vector(const cmTlPartition* cur) const {
    const std::vector<int>& P = reuse_weight_vector;
    const std::vector<int>& C = cur->reuse_weight_vector;
    const size_t nP = P.size(), nC = C.size(), m = std::min(nP, nC);
    if (m == 0) return nP > nC;
    for (size_t i = 1; i <= m; ++i) {
        const int p = P[nP - i], c = C[nC - i];
        if (p != c) return c < p;
    }
    // The shared top weights are equal here, so the shorter vector wins: {1, 3} loses to a cur of
    // {3}.
    if (nP != nC) return nP > nC;
    // With equal vectors the number of partitions at stake decides. One weight-2 partition counts
    // as much as 10000 of weight 1: one of weight 2 and five of weight 1 score 10005 and lose to a
    // cur with 10003.
    auto score = [](const cmTlPartition* x) {
        const bool has1 = std::binary_search(x->reuse_weight_vector.begin(), x->reuse_weight_vector.end(), 1);
        const bool has2 = std::binary_search(x->reuse_weight_vector.begin(), x->reuse_weight_vector.end(), 2);
        return static_cast<uint32_t>(has1 ? x->weight1_ids.size() : 0) +
               10000u * static_cast<uint32_t>(has2 ? x->weight2_ids.size() : 0);
    };
    return score(this) > score(cur);
}

string cmTlPartition::reuse_weight_vector_string() const {
    std::string out = "{";
    for (size_t i = 0; i < reuse_weight_vector.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(reuse_weight_vector[i]);
    }
    out += "},|W2|=";
    out += std::to_string(weight2_ids.size());
    out += ",|W1|=";
    out += std::to_string(weight1_ids.size());
    return string(out.c_str());
}

// ---- the manager's reusable partitions ----

void cmTlPartitionManager::getReusablePartitions(std::vector<cmTlPartition*>& out) const {
    for (const auto& [id, p] : table_)
        if (listable(p)) out.push_back(p);
    // TORUS before MESH: swap the first non-TORUS from the front with the last TORUS from the back.
    if (out.empty()) return;
    // Safe from wrapping below zero only because an empty list has returned above. The order
    // matters to schedule_torusline_by_reusable_partition, which takes the first partition that
    // passes.
    size_t i = 0, j = out.size() - 1;
    while (true) {
        while (i < out.size() && out[i]->connection_ == TL_TORUS) ++i;
        while (j > 0 && out[j]->connection_ != TL_TORUS) --j;
        // MESH, TORUS, MESH, TORUS needs one swap of positions 0 and 3; then i stops at 2, j at 1,
        // and the loop ends. With no TORUS at all both indexes are 0 and it ends at once. The
        // order within one connection type is not kept.
        if (i >= out.size() || i >= j || out[j]->connection_ != TL_TORUS) break;
        std::swap(out[i], out[j]);
    }
}

// Clears the flag in the whole table first, so the names replace the former set instead of adding
// to it; names without a record are skipped.
void cmTlPartitionManager::setReusablePartitionTopDogInterference(const std::vector<string>& names) {
    for (auto& [id, p] : table_) p->top_dog_interference = false;
    for (const string& n : names)
        if (cmTlPartition* p = findPartition(n)) p->top_dog_interference = true;
}

void cmTlPartitionManager::increaseVirtualByReusablePartitions() {
    moveVirtualByReusablePartitions(true);
}
void cmTlPartitionManager::decreaseVirtualByReusablePartitions() {
    moveVirtualByReusablePartitions(false);
}

// Serves both directions, so an increase and a later decrease cover the same partitions only if
// the reusable list, the top-dog flags and the range of spaces are unchanged in between.
void cmTlPartitionManager::moveVirtualByReusablePartitions(bool give) {
    auto* m = dynamic_cast<cmTlMachine*>(machine_);
    if (!m) return;
    VirtualSpaces* vs = virtual_spaces();
    const int f = vs->currentSpace, l = vs->lastSpace;
    // With spaces 0 to 2 and partitions A, B and C, of which C interferes with the top dog, A and
    // B go through the first pass with the full range, and C through the second with lastSpace at
    // 0. Without a split the flag is ignored and one pass takes the whole list.
    const bool split = f == 0 && l >= 1;
    std::vector<cmTlPartition*> list;
    getReusablePartitions(list);
    if (list.empty()) return;
    const char* sign = give ? "+V" : "-V";
    auto apply = [&] {
        if (give)
            m->increaseVirtualResourcesByRequirements(nullptr);
        else
            m->decreaseVirtualResourcesByRequirements(nullptr);
    };
    m->initializeRequirementsOnResources(nullptr);
    size_t counted = 0;
    for (cmTlPartition* p : list)
        if (!p->top_dog_interference || !split) {
            m->increaseRequirementsOnResourcesBy(p);
            ++counted;
            dprintfx(kTlTrace, "TL: %s(%s) (reusable)\n", sign, p->id_.c_str());
        }
    apply();
    if (!split || counted == list.size()) return;
    // Starts the marks afresh, or the partitions of the first pass would be moved a second time.
    m->initializeRequirementsOnResources(nullptr);
    for (cmTlPartition* p : list)
        if (p->top_dog_interference) {
            m->increaseRequirementsOnResourcesBy(p);
            dprintfx(kTlTrace, "TL: %s(%s) (reusable, interferes with top-dog)\n", sign, p->id_.c_str());
        }
    // The range is narrowed in the shared VirtualSpaces object just for this call; lastSpace must
    // be put back, since other code reads the same object.
    vs->lastSpace = 0;
    apply();
    vs->lastSpace = l;
}

// ---- the search's use of them ----

int TlSearch::check_torusline_reusable_partition(TlSearchStep& step, cmTlPartition* p) {
    static const char* kOp = "check_torusline_reusable_partition";
    const TlRequest& rq = step.request();
    const char* pid = p->id_.c_str();
    const char* sid = rq.step_id.c_str();
    if (!listable(p)) {
        dprintfx(kTlSched, "TL: %s: partition \"%s\" is not reusable\n", kOp, pid);
        return -1;
    }
    // PREFER_TORUS accepts either connection here; schedule_torusline decides afterwards whether a
    // MESH is held back.
    if (rq.connection != TL_PREFER_TORUS && rq.connection != p->connection_) {
        dprintfx(kTlSched, "TL: %s: partition \"%s\" conn %s different from req conn %s\n", kOp, pid,
                 connText(p->connection_), connText(rq.connection));
        return -1;
    }
    if (p->isOnDrain(&step)) return -1;
    if (rq.size > 0) {
        int s = 0;
        int a = allowedSize(rq.size, &s);
        const int c = bpSize(), M = bpCount();
        const int n = c > 0 ? a / c : 0;
        if (n > M) {
            dprintfx(
                kTlSched,
                "TL: %s: step %s requests more c-nodes than this machine physically contains (step req %d, "
                "tl has %d)\n",
                kOp, sid, s, c * M);
            return -1;
        }
        if (n > 0) {
            // Measures the request by the size a new partition would get. With 512 c-nodes per BP,
            // a request for 600 is raised to 1024, so n is 2; if the first shape listed for n
            // holds 2 BPs, only a partition of exactly 1024 fits. A larger idle one is refused
            // too.
            const std::vector<Size3D>* table = m_.shapesOfSize(n);
            if (table && !table->empty()) a = (*table)[0].product() * c;
        }
        dprintfx(kTlTrace, "TL: %s: req_size=%d; actual_size=%d c-nodes\n", kOp, rq.size, a);
        if (a == p->size_) {
            dprintfx(kTlSched, "TL: %s: step %s can use partition %s.\n", kOp, sid, pid);
            return 0;
        }
        dprintfx(kTlTrace, "TL: %s: need %d; \"%s\" has %d c-nodes; can't use it.\n", kOp, a, pid, p->size_);
        return -1;
    }
    if (rq.shape.x_ < 1) {
        if (rq.partition.empty())
            dprintfx(D_ALWAYS,
                     "TL: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
                     "int Hard::check_torusline_reusable_partition(cmStep*, cmTlPartition*)", sid);
        else
            dprintfx(kTlTrace, "TL: %s: can't use reusable: step requests partition \"%s\" explicitly\n", kOp,
                     rq.partition.c_str());
        return -1;
    }
    const Size3D& q = rq.shape;
    const Size3D& ps = p->shape_;
    dprintfx(kTlTrace, "TL: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", kOp, q.x_, q.y_,
             q.z_, rq.rotate ? "T" : "F", pid, ps.x_, ps.y_, ps.z_);
    std::vector<Size3D> shapes;
    if (rq.rotate)
        m_.addValidRotationsOf(q, shapes);
    else
        shapes.push_back(q);
    // Sides are compared axis by axis, so without rotation a 1x2x4 request does not fit a 4x2x1
    // partition.
    for (const Size3D& s : shapes) {
        if (s == ps) {
            dprintfx(kTlSched, "TL: %s: step %s can use partition %s.\n", kOp, sid, pid);
            return 0;
        }
        dprintfx(kTlTrace, "TL: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n", kOp, q.x_,
                 q.y_, q.z_, ps.x_, ps.y_, ps.z_);
    }
    dprintfx(kTlTrace, "TL: %s: no shape fits partition shape.\n", kOp);
    return -1;
}

// Leaves the first fitting partition in acc and returns 0, or returns -1 so that the caller goes
// on to the ordinary search.
int TlSearch::schedule_torusline_by_reusable_partition(TlSearchStep& step, TlSolution& acc) {
    static const char* kOp = "schedule_torusline_by_reusable_partition";
    if (!pm_) return -1;
    std::vector<cmTlPartition*> list;
    pm_->getReusablePartitions(list);
    dprintfx(kTlTrace, "TL: %s: found %d total reusable partitions\n", kOp, static_cast<int>(list.size()));
    if (list.empty()) return -1;
    m_.initializeRequirementsOnResources(nullptr);
    const char* sid = step.request().step_id.c_str();
    for (cmTlPartition* p : list) {
        if (const int ex = p->exclusive.getVirtual(); ex != 0) {
            dprintfx(kTlTrace, "TL: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n",
                     kOp, sid, p->id_.c_str(), ex);
            continue;
        }
        if (check_torusline_reusable_partition(step, p) != 0) continue;
        if (m_.test_schedule_with_requirements(step, p, true, 0, false) != 0) continue;
        acc.tlPartition(p);
        dprintfx(kTlSched, "TL: %s: step %s can use reusable partition \"%s\"\n", kOp, sid, p->id_.c_str());
        return 0;
    }
    return -1;
}

void TlSearch::weighPrescheduled(std::vector<cmTlPartition*>& list, int w) {
    m_.lock().p_traced("void Hard::preschedule_torusline_reusable_partitions(BTreeManager<cmStep, cmStep>&)");
    for (size_t i = 0; i < list.size(); ++i) {
        cmTlPartition* p = list[i];
        // Turns the weights from 3 to w upside down and leaves 0, 1 and 2 alone: with w = 5, 3
        // becomes 5, 4 stays 4 and 5 becomes 3. A second run over the same list would undo it.
        if (p->reuse_weight > 2) p->reuse_weight = 3 - p->reuse_weight + w;
        // The components hold copies of the weight, so they are rewritten after the change, under
        // the machine lock that schedule_torusline also holds while it reads them.
        p->update_reuse_weights();
        dprintfx(kTlTrace, "TL: [%d] reuseWeight of partition %s is %d\n", static_cast<int>(i),
                 p->id_.c_str(), p->reuse_weight);
    }
    m_.lock().v_traced("void Hard::preschedule_torusline_reusable_partitions(BTreeManager<cmStep, cmStep>&)");
}
