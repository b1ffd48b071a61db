// Machine groups: the pending marks and the sample evaluations.
#include "cm/cmMachineGroup.h"

// Keeps pending marks indexed by machineIndex, and sample results and allocations indexed by node.
// The two sample vectors are always resized together, and the group holds one reference for each
// stored allocation, given back on overwrite, reset or destruction.
void cmMachineGroup::setPending(cmMachine* m) {
    if (!m || m->machineIndex < 0) return;
    size_t i = size_t(m->machineIndex);
    if (pending_.size() <= i) pending_.resize(i + 1, false);
    pending_[i] = true;
}

void cmMachineGroup::unsetPending(cmMachine* m) {
    if (!m || m->machineIndex < 0 || size_t(m->machineIndex) >= pending_.size()) return;
    pending_[size_t(m->machineIndex)] = false;
}

bool cmMachineGroup::isPending(cmMachine* m) const {
    return m && m->machineIndex >= 0 && size_t(m->machineIndex) < pending_.size() && pending_[size_t(m->machineIndex)];
}

cmMachineGroup::~cmMachineGroup() {
    for (Machine_Allocation* a : sample_allocs_)
        if (a) a->rel_ref(nullptr);
}

void cmMachineGroup::resetSamples(int size, const char* tag) {
    for (Machine_Allocation* a : sample_allocs_)
        if (a) a->rel_ref(tag);
    // A size of 0 or less still leaves one unevaluated entry.
    const size_t n = size < 1 ? 1 : size_t(size);
    sample_allocs_.assign(n, nullptr);
    sample_rcs_.assign(n, kNotEvaluated);
}

int cmMachineGroup::sampleResult(int node) const {
    return node >= 0 && size_t(node) < sample_rcs_.size() ? sample_rcs_[size_t(node)] : kNotEvaluated;
}

Machine_Allocation* cmMachineGroup::sampleAlloc(int node) const {
    return node >= 0 && size_t(node) < sample_allocs_.size() ? sample_allocs_[size_t(node)] : nullptr;
}

void cmMachineGroup::storeSample(int node, int result, Machine_Allocation* alloc, const char* tag) {
    if (node < 0) return;
    const size_t i = size_t(node);
    // Storing node 4 into one-entry vectors grows both to five; the skipped nodes read as
    // kNotEvaluated with no allocation.
    if (sample_rcs_.size() <= i) {
        sample_rcs_.resize(i + 1, kNotEvaluated);
        sample_allocs_.resize(i + 1, nullptr);
    }
    // The new reference comes first, so storing the allocation this slot already holds cannot drop
    // its last reference midway.
    if (alloc) alloc->get_ref(tag);
    if (sample_allocs_[i]) sample_allocs_[i]->rel_ref(tag);
    sample_allocs_[i] = alloc;
    sample_rcs_[i] = result;
}
