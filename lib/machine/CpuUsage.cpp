// Cpu usages of tasks and their affinity placements.
#include "machine/CpuUsage.h"

#include "log/OxExcept.h"

int CpuUsage::get_ref(const char*) { return refs_.fetch_add(1, std::memory_order_acq_rel) + 1; }

int CpuUsage::rel_ref(const char* label) {
    int left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left < 0)
        OXEXCEPT("machine/CpuUsage", "CpuUsage %p reference count below 0 (%s).", static_cast<void*>(this),
                 label ? label : "");
    if (left == 0) delete this;
    return left;
}

RSetUsage::RSetUsage(CpuUsage* usage) : usage_(usage) {
    if (usage_) usage_->get_ref("RSetUsage");
}

RSetUsage::~RSetUsage() {
    if (usage_) usage_->rel_ref("RSetUsage");
}

void release_cpu_usages(std::vector<CpuUsage*>& usages, const char* label) {
    for (CpuUsage* u : usages)
        if (u) u->rel_ref(label);
    usages.clear();
}
