// The cpus one task uses on a machine, and the affinity placement that holds them.
#pragma once

#include <atomic>
#include <vector>

#include "util/BitArray.h"

// Reference counted: whoever keeps a usage takes a reference; the last rel_ref destroys it, and a count
// below 0 is a broken invariant that ends the process. The counts write no trace: usages come and go by
// the thousand in every fit test.
class CpuUsage {
public:
    CpuUsage() = default;
    explicit CpuUsage(const BitArray& cpus) : cpus_(cpus) {}
    CpuUsage(const CpuUsage&) = delete;
    CpuUsage& operator=(const CpuUsage&) = delete;

    BitArray& cpuBArray() { return cpus_; }
    const BitArray& cpuBArray() const { return cpus_; }
    // True when the usage holds one of cpus (a core's, a module's).
    bool touches(const BitArray& cpus) const { return (cpus & cpus_).ones() > 0; }

    // The ids of the multi-chip modules the cpus lie on, as the affinity check found them.
    const std::vector<int>& mcmIds() const { return mcm_ids_; }
    void addMcmIds(const std::vector<int>& ids) { mcm_ids_.insert(mcm_ids_.end(), ids.begin(), ids.end()); }

    // Each answers the new count; the label names the holder.
    int get_ref(const char* label = nullptr);
    int rel_ref(const char* label = nullptr);
    int display_ref() const { return refs_.load(std::memory_order_acquire); }

private:
    ~CpuUsage() = default;

    BitArray cpus_;
    std::vector<int> mcm_ids_;
    std::atomic<int> refs_{0};
};

// One task's affinity placement: holds one reference on its cpu usage, given back when it goes. The caller
// that receives placements owns them.
class RSetUsage {
public:
    // Takes its own reference on usage (which may be null).
    explicit RSetUsage(CpuUsage* usage);
    ~RSetUsage();
    RSetUsage(const RSetUsage&) = delete;
    RSetUsage& operator=(const RSetUsage&) = delete;

    CpuUsage* cpuUsage() const { return usage_; }

private:
    CpuUsage* usage_;
};

// Gives back the reference a vector holds on each of its usages and empties it.
void release_cpu_usages(std::vector<CpuUsage*>& usages, const char* label);
