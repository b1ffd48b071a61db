// The Torusline partition search: for one step, an idle booted partition of our own that fits exactly, the
// partition the step names, or a new partition built for its size or shape (whole BPs from the wiring
// tables, or a small partition inside one BP); several candidates are weighed by the reusable partitions
// they would destroy. The search only reads the books (apart from the requirement marks of the tests).
#pragma once

#include <vector>

#include "cm/torusline/Partition.h"
#include "cm/torusline/PartitionManager.h"
#include "cm/torusline/cmTlMachine.h"
#include "torusline/TlRecords.h"
#include "log/Log.h"
#include "util/String.h"

// What the step asks of the search.
struct TlRequest {
    string step_id;
    string owner;
    string partition;  // TL_PARTITION
    int size = 0;      // TL_SIZE, c-nodes
    Size3D shape;      // TL_SHAPE, BPs
    int connection = TL_MESH;
    bool rotate = false;
    string requirements;
    int partition_type = TL_HPC;
    std::vector<string> users;  // TL_USER_LIST
    // A reservation's search: who reserves (checked against a named partition's users) and whether an
    // administrator does (then unchecked).
    string reserver;
    bool reserver_is_administrator = false;
};

// The step being scheduled as the search sees it (the step records live above this folder).
class TlSearchStep : public TlStepCheck {
  public:
    virtual const TlRequest& request() const = 0;
    // The names of the partitions the step's solution interferes with are emptied.
    virtual void clearInterfering() {}
    // The HTC road booted the named partition in this type for the step.
    virtual void recordPartitionType(int /*type*/) {}
};

// The step's solution record, where the winner goes (the record lives above this folder).
class TlSolution {
  public:
    virtual ~TlSolution() = default;
    virtual cmTlPartition* tlPartition() const = 0;
    // Releases the former partition's reference and takes one on p (none for null).
    virtual void tlPartition(cmTlPartition* p) = 0;
};

// A solution record of its own, for callers without one.
class TlOwnSolution : public TlSolution {
  public:
    ~TlOwnSolution() override { tlPartition(nullptr); }
    cmTlPartition* tlPartition() const override { return p_; }
    void tlPartition(cmTlPartition* p) override {
        if (p == p_) return;
        if (p) p->get_ref("TlOwnSolution");
        if (p_) p_->rel_ref("TlOwnSolution");
        p_ = p;
    }

  private:
    cmTlPartition* p_ = nullptr;
};

// The cluster settings the search reads.
struct TlSearchSettings {
    bool enabled = true;  // the cluster's Torusline support
    bool active = true;   // the bridge was loaded
    bool reuse = false;   // partition reuse
    int min_partition_size = 32;
};

// The largest side of a shape the wiring tables hold.
inline constexpr int kTlMaxSide = 11;

class TlSearch {
  public:
    TlSearch(cmTlMachine& machine, cmTlPartitionManager* manager, const TlSearchSettings& settings)
        : m_(machine), pm_(manager), settings_(settings) {}

    // The entry: takes the model's and the manager's locks for write. 0 with a partition in acc, or -1.
    int schedule_torusline(TlSearchStep& step, TlSolution& acc, int forReservation);
    // Below: callers hold both locks.
    int schedule_torusline_by_size(TlSearchStep& step, TlSolution& acc, int forReservation);
    int schedule_torusline_by_shapes(TlSearchStep& step, std::vector<Size3D>& shapes, TlSolution& acc,
                                     int forReservation);
    int schedule_torusline_by_shape(TlSearchStep& step, const Size3D& shape, tl_connection_t connection,
                                    TlSolution& acc, int forReservation);
    int schedule_torusline_by_partition(TlSearchStep& step, TlSolution& acc, cmTlPartition* p,
                                        int forReservation);
    int schedule_torusline_by_small(TlSearchStep& step, int size, TlSolution& acc, int forReservation);
    // Reuse (TlReuse.cpp).
    int check_torusline_reusable_partition(TlSearchStep& step, cmTlPartition* p);
    int schedule_torusline_by_reusable_partition(TlSearchStep& step, TlSolution& acc);
    // The per-cycle weights: 2 on every reusable partition, then 3.. on those the idle Torusline steps
    // (in idle order, starting ones left out by the caller) fit, copied onto their parts. Takes the
    // manager's lock (read), each step through lockStep, then the model's lock (write).
    template <class LockStep>
    void preschedule_torusline_reusable_partitions(const std::vector<TlSearchStep*>& idleSteps,
                                                   LockStep&& lockStep);

    // Candidates are held by the search (one reference each). True: best is cur, stop searching.
    bool evaluate_and_compare_torusline_solutions(cmTlPartition*& cur, cmTlPartition*& best,
                                                  const char* caller);

    // The allowed size of a request (s the size the minimum settings make of it): 16..256, else the
    // request raised to whole BPs.
    int allowedSize(int requested, int* s) const;
    int bpSize() const { return m_.bp_size_.product(); }
    int bpCount() const { return m_.machine_size_.product(); }

  private:
    bool weighs() const { return settings_.reuse || (pm_ && !pm_->terminatingAndAvailablePartitions().empty()); }
    void weighPrescheduled(std::vector<cmTlPartition*>& list, int w);

    cmTlMachine& m_;
    cmTlPartitionManager* pm_;
    TlSearchSettings settings_;
};

template <class LockStep>
void TlSearch::preschedule_torusline_reusable_partitions(const std::vector<TlSearchStep*>& idleSteps,
                                                         LockStep&& lockStep) {
    std::vector<cmTlPartition*> list;
    if (!pm_) return;
    pm_->lock().pr_traced("void Hard::preschedule_torusline_reusable_partitions(BTreeManager<cmStep, cmStep>&)");
    pm_->getReusablePartitions(list);
    pm_->lock().v_traced("void Hard::preschedule_torusline_reusable_partitions(BTreeManager<cmStep, cmStep>&)");
    dprintfx(0x20000, "TL: Reusable partition count = %d\n", static_cast<int>(list.size()));
    if (list.empty()) return;
    for (cmTlPartition* p : list) p->reuse_weight = 2;
    int w = 2;
    for (TlSearchStep* s : idleSteps) {
        lockStep(*s, [&] {
            dprintfx(0x100000, "TL: preschedule_torusline_reusable_partitions: step = %s\n",
                     s->request().step_id.c_str());
            for (cmTlPartition* p : list)
                if (p->reuse_weight == 2 && check_torusline_reusable_partition(*s, p) == 0) {
                    p->reuse_weight = ++w;
                    break;
                }
        });
    }
    weighPrescheduled(list, w);
}
