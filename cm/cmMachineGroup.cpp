// Machine groups: the pending marks.
#include "cm/cmMachineGroup.h"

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
