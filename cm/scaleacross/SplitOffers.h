// The offers as the split reads them: sorted, largest total first, with their usable parts laid out once.
// Private to the split's sources.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/scaleacross/StepSplit.h"

namespace split_detail {

// One part of an offer: count nodes that can each run tasks_per_node tasks, of node group set_id.
struct PartView {
    int count = 0;
    int tasks_per_node = 0;
    int set_id = 0;
};

// The offers in split order. Parts are the TaskNodeAllocation elements of each offer in list order (an
// empty slot ends the list); a part with no nodes, fewer than 0 tasks per node or a size no machine has
// counts as empty, since offers come from other clusters and must not turn sums around or overflow them.
class SortedOffers {
  public:
    explicit SortedOffers(MetaScheduler::Offers& offers);
    explicit SortedOffers(const std::vector<MetaResourceAllocation*>& offers);

    int size() const { return static_cast<int>(order_.size()); }
    MetaResourceAllocation* offer(int i) const { return order_[i].offer; }
    const string& name(int i) const { return order_[i].offer->_cluster_name; }
    const PartView* begin(int i) const { return parts_.data() + order_[i].first; }
    const PartView* end(int i) const { return parts_.data() + order_[i].last; }

  private:
    struct Entry {
        MetaResourceAllocation* offer;
        int64_t total;
        int first;
        int last;
    };
    void add(MetaResourceAllocation* a);
    void sort();

    std::vector<Entry> order_;
    std::vector<PartView> parts_;
};

// A new result allocation for the offer: its cluster and both deltas, no parts.
MetaResourceAllocation* new_share(const MetaResourceAllocation& offer);
// Appends a part to a share.
void add_part(MetaResourceAllocation& share, int count, int tasksPerNode, int setId);
// Hands the shares to the result list, each logged first as a solution.
void hand_over(std::vector<MetaResourceAllocation*>& shares, MetaScheduler::Offers& result);
// Drops the caller's reference on each share.
void discard(std::vector<MetaResourceAllocation*>& shares);

// Appends the text of fmt to out (dprintfToBuf replaces its target, so each line goes through scratch).
void append(string& out, string& scratch, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace split_detail
