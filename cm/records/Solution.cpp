// Placement solutions: machine allocations, preference slots, solution records and task allocations.
#include "cm/records/Solution.h"

#include <algorithm>

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/torusline/cmTorusline.h"
#include "job/ContextFactory.h"
#include "job/Element.h"
#include "job/Node.h"
#include "log/Log.h"
#include "machine/CpuUsage.h"
#include "machine/OxAdapter.h"
#include "util/Fatal.h"

namespace {
constexpr uint64_t kDetailFlag = 1ULL << 17;
constexpr const char* kSource = "cm/Solution";
constexpr const char* kDestroyTag = "Accumulator::~Accumulator()";

// Each entry is unlinked before its reference is dropped, so the list never links an allocation
// that the release may have destroyed. The loop ends when delete_first() answers null.
void releaseList(UiList<Machine_Allocation>& list, const char* tag) {
    while (Machine_Allocation* a = list.delete_first()) a->rel_ref(tag);
}

string addressOf(const void* p) { return string::format("%p", p); }
}  // namespace

// Hashes the adapter's name rather than its address, so two adapters with equal names get equal
// hashes. A null adapter hashes to 0, as an empty name does.
uint64_t AdapterNameHash::operator()(OxAdapter* adapter) const noexcept {
    uint64_t h = 0;
    if (!adapter) return h;
    // The cast keeps bytes above 127 from being sign-extended where char is signed. "ab" gives 5 *
    // 97 + 98 = 583; long names simply wrap in the unsigned 64 bits.
    for (char c : adapter->adapterName().view()) h = 5 * h + static_cast<unsigned char>(c);
    return h;
}

// ---- Machine_Allocation ----

Machine_Allocation::Machine_Allocation() = default;

// The usages are counted references and the adapter allocations come from a plain new in
// getAdapterAllocation(), so both are given up explicitly.
Machine_Allocation::~Machine_Allocation() {
    release_cpu_usages(cpu_usages_, nullptr);
    clearAdpAllocations();
}

// max_tasks_on_machine also keeps this object's value. Self-assignment returns early and leaves
// every reference count as it was.
Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& other) {
    if (this == &other) return *this;
    machine_ = other.machine_;
    num_tasks = other.num_tasks;
    rset_instances = other.rset_instances;
    pref_level = other.pref_level;
    // The other's usages are taken before ours go, in case both hold the same one.
    std::vector<CpuUsage*> taken;
    taken.reserve(other.cpu_usages_.size());
    for (CpuUsage* u : other.cpu_usages_) {
        // Null entries are copied without a reference, so positions match the other's vector.
        if (u) u->get_ref(nullptr);
        taken.push_back(u);
    }
    release_cpu_usages(cpu_usages_, nullptr);
    cpu_usages_ = std::move(taken);
    return *this;
}

void Machine_Allocation::addUsages(CpuUsage* const* first, CpuUsage* const* last, const int& rsetInstances,
                                   const int& prefLevel) {
    // Gathering the non-null usages first lets them go in front as one block: present [C] plus new
    // [A, null, B] becomes [A, B, C].
    std::vector<CpuUsage*> front;
    for (CpuUsage* const* p = first; p != last; ++p) {
        if (!*p) continue;
        (*p)->get_ref(nullptr);
        front.push_back(*p);
    }
    cpu_usages_.insert(cpu_usages_.begin(), front.begin(), front.end());
    rset_instances = rsetInstances;
    pref_level = prefLevel;
}

void Machine_Allocation::scrubUsages() {
    // A negative num_tasks counts as 0; cast directly it would become a huge size and nothing
    // would be cut. With num_tasks 2 and five usages, the last three go. As addUsages() inserts in
    // front, the most recently added ones survive.
    const size_t keep = num_tasks < 0 ? 0 : static_cast<size_t>(num_tasks);
    while (cpu_usages_.size() > keep) {
        CpuUsage* u = cpu_usages_.back();
        cpu_usages_.pop_back();
        if (u) u->rel_ref(nullptr);
    }
}

AdapterAllocationTable& Machine_Allocation::table_() {
    if (!adapter_allocations_) adapter_allocations_ = std::make_unique<AdapterAllocationTable>();
    return *adapter_allocations_;
}

OxAdapter_Allocation* Machine_Allocation::getAdapterAllocation(OxAdapter& adapter) {
    AdapterAllocationTable& table = table_();
    // find() answers a pointer to the stored value, or null if the adapter has no entry yet.
    if (OxAdapter_Allocation** found = table.find(&adapter)) return *found;
    // The allocation is given the address of the table that holds it, which is why
    // swapAdpAllocations() has to update that pointer when entries change tables.
    auto* a = new OxAdapter_Allocation(&adapter, &table);
    table.insert(&adapter, a);
    return a;
}

void Machine_Allocation::swapAdpAllocations(AdapterAllocationTable& other) {
    AdapterAllocationTable& table = table_();
    table.swap(other);
    // The swap moves the entries but not the table pointers inside the allocations, so both sides
    // are walked. Without this an allocation would still name the table it came from, which may go
    // away with its owner.
    for (auto& e : table) e.value->setTable(&table);
    for (auto& e : other) e.value->setTable(&other);
}

void Machine_Allocation::clearAdpAllocations() {
    if (!adapter_allocations_ || adapter_allocations_->count() == 0) return;
    AdapterAllocationTable gone;
    // The entries move to a local table first, so the member table is already empty while the
    // allocations are being deleted.
    adapter_allocations_->swap(gone);
    for (auto& e : gone) delete e.value;
}

// Overwrites out instead of appending, so a caller that collects several allocations needs a
// separate buffer for each.
string& Machine_Allocation::format(string& out, Node&, string& prefix) {
    out = prefix;
    out += ">>> ";
    out += machine_ ? machine_->name().c_str() : "";
    out += "\truns ";
    out += num_tasks;
    out += " num_tasks(Note: for by_node step, this means num_nodeInstance.)\n";
    out += prefix;
    out += "\t Adapter Allocations number = ";
    out += adapterAllocationCount();
    out += "\n";
    // Returning here keeps a mere dump from creating the table, as adapterAllocations() would.
    if (!adapter_allocations_) return out;
    for (auto& e : *adapter_allocations_) {
        out += prefix;
        out += "\t\t";
        out += e.value->adapter() ? e.value->adapter()->adapterName().c_str() : "";
        out += ": satisfied requirements ";
        out += e.value->satisfiedReqs();
        out += "\n";
    }
    return out;
}

string Machine_Allocation::ref_who() const { return addressOf(this); }

// ---- SlotList ----

void SlotList::order_insert(const Slot& slot) {
    // upper_bound finds the first slot with a strictly greater key, which keeps equal keys in
    // arrival order: inserting key 3 into 1, 3, 3, 5 places it just before the 5.
    auto at = std::upper_bound(slots_.begin(), slots_.end(), slot.order_key,
                               [](int64_t key, const Slot& s) { return key < s.order_key; });
    slots_.insert(at, slot);
}

void SlotList::delete_list() {
    for (Slot& s : slots_)
        if (s.allocation) s.allocation->rel_ref("void Slot::delete_list()");
    slots_.clear();
}

int SlotList::within_bound(int b) {
    // b is the last position kept, hence the + 1; a negative b keeps nothing. With five slots and
    // b = 1, two stay and 3 is returned.
    const size_t keep = b < 0 ? 0 : static_cast<size_t>(b) + 1;
    if (slots_.size() <= keep) return 0;
    const int freed = static_cast<int>(slots_.size() - keep);
    // Slot has no destructor that releases its allocation, so the references must be dropped
    // before resize() discards the entries.
    for (size_t i = keep; i < slots_.size(); ++i)
        if (slots_[i].allocation) slots_[i].allocation->rel_ref("void Slot::delete_list()");
    slots_.resize(keep);
    return freed;
}

// Only the first match goes; further slots of the same machine stay queued. Returning right after
// the erase also avoids using the invalidated iterator.
bool SlotList::find_delete(cmMachine* machine) {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->machine != machine) continue;
        if (it->allocation) it->allocation->rel_ref("void Slot::delete_list()");
        slots_.erase(it);
        return true;
    }
    return false;
}

bool SlotList::pop_first(Slot& out) {
    if (slots_.empty()) return false;
    // The pointer is copied and the slot erased without rel_ref, which is how the reference passes
    // to the caller. On an empty list out is left untouched.
    out = slots_.front();
    slots_.erase(slots_.begin());
    return true;
}

// ---- Accumulator ----

Accumulator::Accumulator(int maxNodes)
    : run_list(maxNodes < 0 ? 0 : maxNodes),
      non_pref_list(maxNodes < 0 ? 0 : maxNodes),
      slots(maxNodes < 0 ? 0 : maxNodes),
      num_slot(maxNodes < 0 ? 0 : maxNodes, 0),
      checkHistory(maxNodes < 0 ? 0 : maxNodes),
      reusable(maxNodes < 0 ? 0 : maxNodes),
      max_nodes(maxNodes < 0 ? 0 : maxNodes) {
    dprintfx(kDetailFlag, "max_nodes from totalTasks requested %d \n", max_nodes);
}

// Slots still queued are not handled here: each SlotList releases its own when the member vector
// is destroyed.
Accumulator::~Accumulator() {
    setMetaResourceAllocation(nullptr);
    for (auto& list : run_list) releaseList(list, kDestroyTag);
    for (auto& list : non_pref_list) releaseList(list, kDestroyTag);
    tlPartition(nullptr);
}

void Accumulator::setMetaResourceAllocation(MetaResourceAllocation* allocation) {
    static constexpr const char kTag[] = "void Accumulator::setMetaResourceAllocation(MetaResourceAllocation*)";
    // The new reference is taken before the old one is dropped, so setting the allocation already
    // held cannot bring its count to zero in between.
    if (allocation) allocation->get_ref(kTag);
    if (meta_allocation_) meta_allocation_->rel_ref(kTag);
    meta_allocation_ = allocation;
}

UiList<Machine_Allocation>& Accumulator::runList(int i) {
    if (i < 0 || i >= max_nodes) OX_FATAL(kSource, "Node slot %d outside the %d of the solution.", i, max_nodes);
    return run_list[i];
}

UiList<Machine_Allocation>& Accumulator::nonPrefList(int i) {
    if (i < 0 || i >= max_nodes) OX_FATAL(kSource, "Node slot %d outside the %d of the solution.", i, max_nodes);
    return non_pref_list[i];
}

void Accumulator::addRunAllocation(int i, Machine_Allocation* a) {
    if (!a) return;
    // The index is checked before the reference is taken. A null allocation has already returned,
    // so its index is never checked.
    UiList<Machine_Allocation>& list = runList(i);
    a->get_ref("Accumulator run_list");
    list.insert_last(a);
}

void Accumulator::addNonPrefAllocation(int i, Machine_Allocation* a) {
    if (!a) return;
    UiList<Machine_Allocation>& list = nonPrefList(i);
    a->get_ref("Accumulator non_pref_list");
    list.insert_last(a);
}

bool Accumulator::removeRunAllocation(int i, Machine_Allocation* a) {
    UiList<Machine_Allocation>& list = runList(i);
    UiLink<Machine_Allocation>* cur = nullptr;
    // The reference is dropped only if the entry was really in the list. It may be the last one,
    // so a caller that goes on using the allocation needs its own.
    if (!list.delete_elem(a, cur)) return false;
    a->rel_ref("Accumulator run_list");
    return true;
}

void Accumulator::tlPartition(cmTlPartition* p) {
    if (p != tl_partition_.get()) tl_partition_.reset(p);
}

void Accumulator::handCheckStateTo(Accumulator& to) {
    // The records may differ in slot count. Going from 4 slots to 2, maps 0 and 1 move over, while
    // 2 and 3 are freed by the resets below.
    const int n = std::min(max_nodes, to.max_nodes);
    for (int i = 0; i < n; ++i) {
        to.checkHistory[i] = std::move(checkHistory[i]);
        to.reusable[i] = std::move(reusable[i]);
    }
    for (auto& m : checkHistory) m.reset();
    for (auto& m : reusable) m.reset();
    to.unusable = std::move(unusable);
}

void Accumulator::createCheckState(int bits) {
    for (int i = 0; i < max_nodes; ++i) {
        // Assigning replaces any map already there, so a repeated call starts again from all-clear
        // maps.
        checkHistory[i] = std::make_unique<BitVector>(bits, 0);
        reusable[i] = std::make_unique<BitVector>(bits, 0);
    }
    unusable = std::make_unique<BitVector>(bits, 0);
}

string& Accumulator::format(string& out, cmStep& step, string& prefix) {
    out = ">>>>>>>>>> Acc for cm_step \"";
    out += step.id();
    out += "\" <<<<<<<<<<\n";
    out += prefix;
    out += "\ttask_count     = ";
    out += task_count;
    out += "\n";
    std::vector<Node*> nodes;
    {
        auto& list = step.nodes();
        ContextList<Node>::cursor_t cur = nullptr;
        // The step's nodes are copied into a vector because the lists below are addressed by slot
        // index, while the context list can only be walked with a cursor.
        for (Node* n = list.list().next(cur); n; n = list.list().next(cur)) nodes.push_back(n);
    }
    // Slot i is described by node i, so slots without a matching node are left out: 4 slots and 3
    // nodes print at most slots 0 to 2.
    const int slotCount = std::min<int>(max_nodes, static_cast<int>(nodes.size()));
    auto formatLists = [&](std::vector<UiList<Machine_Allocation>>& lists, const char* head) {
        for (int i = 0; i < slotCount; ++i) {
            UiList<Machine_Allocation>& list = lists[i];
            // Empty slots print nothing, not even a heading.
            if (list.count() == 0) continue;
            out += prefix;
            out += "\t>>>>> ";
            out += head;
            out += "[";
            out += i;
            out += "] <<<<<\n";
            out += prefix;
            out += "\t\tsize = ";
            out += list.count();
            out += "\n";
            Node* node = nodes[i];
            out += prefix;
            out += "\t\tNode ";
            out += node->number_;
            out += " ";
            out += node->name_;
            out += ": min ";
            out += node->min_instances_;
            out += ", max ";
            out += node->max_instances_;
            out += "\n";
            string inner = prefix;
            inner += "\t\t\t";
            UiLink<Machine_Allocation>* cur = nullptr;
            for (Machine_Allocation* a = list.next(cur); a; a = list.next(cur)) {
                // A fresh buffer per allocation is needed because Machine_Allocation::format()
                // overwrites its target; passing out itself would lose the text built so far.
                string text;
                out += a->format(text, *node, inner);
            }
        }
    };
    formatLists(run_list, "runlist");
    out += "\n";
    formatLists(non_pref_list, "non_pref_list");
    return out;
}

string Accumulator::ref_who() const { return addressOf(this); }
