// The offers in split order and the making of the shares a split hands out.
#include "cm/scaleacross/SplitOffers.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "log/DebugFlags.h"
#include "log/Log.h"

namespace split_detail {

namespace {

constexpr const char kShareTag[] = "MetaScheduler share";
// No cluster has more machines, nor a machine more tasks: a part beyond this is not a real one.
constexpr int kLargestPart = 1 << 20;

}  // namespace

SortedOffers::SortedOffers(MetaScheduler::Offers& offers) {
    order_.reserve(offers.count());
    UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
    for (MetaResourceAllocation* a = offers.list().next(cur); a; a = offers.list().next(cur)) add(a);
    sort();
}

SortedOffers::SortedOffers(const std::vector<MetaResourceAllocation*>& offers) {
    order_.reserve(offers.size());
    // Given in split order already; a missing offer keeps its place, with no parts.
    for (MetaResourceAllocation* a : offers) add(a);
}

void SortedOffers::add(MetaResourceAllocation* a) {
    Entry e{a, 0, static_cast<int>(parts_.size()), 0};
    if (!a) {
        e.last = e.first;
        order_.push_back(e);
        return;
    }
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    for (TaskAllocation* t = a->_task_allocations.list().next(cur); t; t = a->_task_allocations.list().next(cur)) {
        // The sub-type names the class (nothing derives from a part): cheaper than a cast over a thousand parts.
        if (t->sub_type() != OX_Type(kTypeTaskNodeAllocation)) continue;
        auto* p = static_cast<TaskNodeAllocation*>(t);
        PartView v{p->_node_count, p->_tasks_per_node, p->_node_set_id};
        if (v.count <= 0 || v.tasks_per_node < 0 || v.count > kLargestPart || v.tasks_per_node > kLargestPart)
            v.count = v.tasks_per_node = 0;
        e.total += static_cast<int64_t>(v.count) * v.tasks_per_node;
        parts_.push_back(v);
    }
    e.last = static_cast<int>(parts_.size());
    order_.push_back(e);
}

void SortedOffers::sort() {
    // Equal totals go by cluster name, so that a split does not depend on the order the answers came in.
    std::sort(order_.begin(), order_.end(), [](const Entry& a, const Entry& b) {
        if (a.total != b.total) return a.total > b.total;
        return std::strcmp(a.offer->_cluster_name.c_str(), b.offer->_cluster_name.c_str()) < 0;
    });
}

MetaResourceAllocation* new_share(const MetaResourceAllocation& offer) {
    auto* s = new MetaResourceAllocation();
    s->get_ref(kShareTag);
    s->_cluster_name = offer._cluster_name;
    s->_start_time_delta = offer._start_time_delta;
    s->_index_start_time_delta = offer._index_start_time_delta;
    return s;
}

void add_part(MetaResourceAllocation& share, int count, int tasksPerNode, int setId) {
    auto* p = new TaskNodeAllocation();
    p->_node_count = count;
    p->_tasks_per_node = tasksPerNode;
    p->_node_set_id = setId;
    share._task_allocations.insert_last(p);
}

void hand_over(std::vector<MetaResourceAllocation*>& shares, MetaScheduler::Offers& result) {
    for (MetaResourceAllocation* s : shares) {
        MetaScheduler::dprintf_MetaResourceAllocation(D_NEGOTIATE, s, "solution ");
        result.insert_last(s);
        s->rel_ref(kShareTag);
    }
    shares.clear();
}

void discard(std::vector<MetaResourceAllocation*>& shares) {
    for (MetaResourceAllocation* s : shares) s->rel_ref(kShareTag);
    shares.clear();
}

void append(string& out, string& scratch, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfToBuf(&scratch, fmt, ap);
    va_end(ap);
    out += scratch;
}

}  // namespace split_detail
