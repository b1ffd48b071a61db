// The workload statistics record: its fields and its registration.
#include "client/RgmStat.h"

#include "job/ContextFactory.h"

namespace {
// Ties the statistics record to its type code during static initialization and lists its members,
// by code and name, in a table that extends the one of Context.
const ContextRegistration<RgmStat> kRegisterRgmStat{kTypeRgmStat};
}  // namespace

const FieldTable& RgmStat::field_table() {
    using R = RgmStat;
    // Built once, on the first call, after the base table it refers to. Each row binds a code to a
    // member of its own width: CpuTotal is 64 bits, CpuSnapshot an int.
    static const FieldTable table("RgmStat", &Context::field_table(),
                                  {
                                      field<&R::cpu_total_>(kSpecRgmCpuTotal, "CpuTotal"),
                                      field<&R::cpu_snapshot_>(kSpecRgmCpuSnapshot, "CpuSnapshot"),
                                      field<&R::real_snapshot_>(kSpecRgmRealSnapshot, "RealSnapshot"),
                                      field<&R::real_high_water_>(kSpecRgmRealHighWater, "RealHighWater"),
                                      field<&R::virtual_snapshot_>(kSpecRgmVirtualSnapshot, "VirtualSnapshot"),
                                      field<&R::virtual_high_water_>(kSpecRgmVirtualHighWater, "VirtualHighWater"),
                                      field<&R::large_page_snapshot_>(kSpecRgmLargePageSnapshot, "LargePageSnapshot"),
                                  });
    return table;
}

RgmStat::RgmStat() = default;

RgmStat::~RgmStat() = default;
