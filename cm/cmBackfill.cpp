// What a step keeps of the backfill scheduler: machine allocations and solutions.
#include "cm/cmBackfill.h"

#include "cm/cmMachine.h"

namespace {
constexpr const char* kMachineTag = "Machine_Allocation";
constexpr const char* kListTag = "Accumulator";

// The lists hold plain pointers, so each allocation's list reference is given back before the
// lists themselves go.
void releaseAll(std::vector<std::unique_ptr<UiList<Machine_Allocation>>>& lists) {
    for (auto& list : lists)
        while (Machine_Allocation* a = list->delete_first()) a->rel_ref(kListTag);
    lists.clear();
}

// Grows the vector on demand: with one list present, index 3 adds three empty ones. A negative
// index means list 0. Growth moves only the owning pointers, so list references handed out earlier
// stay valid.
UiList<Machine_Allocation>& listAt(std::vector<std::unique_ptr<UiList<Machine_Allocation>>>& lists, int i) {
    if (i < 0) i = 0;
    while (static_cast<int>(lists.size()) <= i)
        lists.push_back(std::make_unique<UiList<Machine_Allocation>>());
    return *lists[i];
}
}  // namespace

Machine_Allocation::~Machine_Allocation() {
    setMachine(nullptr);
}

void Machine_Allocation::setMachine(cmMachine* m) {
    // Setting the same machine again leaves its reference count alone.
    if (m == machine_) return;
    if (m) m->get_ref(kMachineTag);
    if (machine_) machine_->rel_ref(kMachineTag);
    machine_ = m;
}

// Finds the entry by the adapter's address, adding one on first use.
Machine_Allocation::AdapterAllocation& Machine_Allocation::getAdapterAllocation(OxAdapter& adapter) {
    for (auto& a : adapters_)
        if (a->adapter == &adapter) return *a;
    adapters_.push_back(std::make_unique<AdapterAllocation>());
    adapters_.back()->adapter = &adapter;
    return *adapters_.back();
}

Accumulator::~Accumulator() {
    releaseAll(run_lists_);
    releaseAll(other_lists_);
}

UiList<Machine_Allocation>& Accumulator::runList(int i) {
    // Touching the other side too keeps both vectors equally long.
    listAt(other_lists_, i);
    return listAt(run_lists_, i);
}

UiList<Machine_Allocation>& Accumulator::otherList(int i) {
    listAt(run_lists_, i);
    return listAt(other_lists_, i);
}

void Accumulator::addRunAllocation(int i, Machine_Allocation* a) {
    if (!a) return;
    // This reference belongs to the list; releaseAll returns it under the same tag.
    a->get_ref(kListTag);
    runList(i).insert_last(a);
}
