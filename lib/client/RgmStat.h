// The workload statistics of one step on one machine, as a startd answers WorkloadStats 246 (oxq -w).
#pragma once

#include <cstdint>

#include "job/Context.h"

// Context sub-type of the record.
inline constexpr int kTypeRgmStat = 199;

// Field codes 101901-101907 (wire numbers: only add).
inline constexpr OX_Specification kSpecRgmCpuTotal = OX_Specification(101901);
inline constexpr OX_Specification kSpecRgmCpuSnapshot = OX_Specification(101902);
inline constexpr OX_Specification kSpecRgmRealSnapshot = OX_Specification(101903);
inline constexpr OX_Specification kSpecRgmRealHighWater = OX_Specification(101904);
inline constexpr OX_Specification kSpecRgmVirtualSnapshot = OX_Specification(101905);
inline constexpr OX_Specification kSpecRgmVirtualHighWater = OX_Specification(101906);
inline constexpr OX_Specification kSpecRgmLargePageSnapshot = OX_Specification(101907);

// The figures over the step's processes on the machine (units in docs/wire-format.md): CPU in milliseconds
// of user and system time (total: the processes' lives, their reaped children included; snapshot: what the
// processes alive now have used themselves), memory in kilobytes (real: resident set; virtual: address space;
// large pages: huge pages in use), each high water the sum of the processes' peaks.
class RgmStat : public Context {
    OX_FIELDS(RgmStat)

    RgmStat();
    ~RgmStat() override;
    OX_Type sub_type() const override { return OX_Type(kTypeRgmStat); }

    int64_t cpu_total_ = 0;
    int cpu_snapshot_ = 0;
    int real_snapshot_ = 0;
    int64_t real_high_water_ = 0;
    int64_t virtual_snapshot_ = 0;
    int64_t virtual_high_water_ = 0;
    int large_page_snapshot_ = 0;
};
