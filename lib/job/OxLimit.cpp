// OxLimit: the limit record, its resource codes and labels.
#include "job/OxLimit.h"

#include "job/ContextFactory.h"

namespace {

const ContextRegistration<OxLimit> kRegisterOxLimit{kTypeLimit};

struct LimitName {
    int code;
    const char* keyword;
    const char* label;
    OxLimit::unit unit;
};

constexpr LimitName kLimitNames[] = {
    {OxLimit::kCpu, "cpu_limit", "Cpu", OxLimit::kSeconds},
    {OxLimit::kFileSize, "file_limit", "File", OxLimit::kBytes},
    {OxLimit::kData, "data_limit", "Data", OxLimit::kBytes},
    {OxLimit::kStack, "stack_limit", "Stack", OxLimit::kBytes},
    {OxLimit::kCore, "core_limit", "Core", OxLimit::kBytes},
    {OxLimit::kRss, "rss_limit", "Rss", OxLimit::kBytes},
    {OxLimit::kNproc, "nproc_limit", "Nproc", OxLimit::kUnits},
    {OxLimit::kLocks, "locks_limit", "Locks", OxLimit::kUnits},
    {OxLimit::kAs, "as_limit", "As", OxLimit::kBytes},
    {OxLimit::kMemlock, "memlock_limit", "Memlock", OxLimit::kBytes},
    {OxLimit::kNofile, "nofile_limit", "Nofile", OxLimit::kUnits},
    {OxLimit::kJobCpu, "job_cpu_limit", "Step Cpu", OxLimit::kSeconds},
    {OxLimit::kWallClock, "wall_clock_limit", "Wall Clk", OxLimit::kSeconds},
    {OxLimit::kCkptTime, "ckpt_time_limit", "Ckpt", OxLimit::kSeconds},
};

const LimitName* name_of(int code) {
    for (const LimitName& n : kLimitNames)
        if (n.code == code) return &n;
    return nullptr;
}

}  // namespace

const FieldTable& OxLimit::field_table() {
    static const FieldTable table(
        "OxLimit", &Context::field_table(),
        {
            accessor<&OxLimit::resourceCode, &OxLimit::setResource>(kSpecLimitResource, "Resource"),
            field<&OxLimit::hard_>(kSpecLimitHard, "Hard"),
            field<&OxLimit::soft_>(kSpecLimitSoft, "Soft"),
            field<&OxLimit::hard_adjusted_>(kSpecLimitHardAdjusted, "HardAdjusted"),
            field<&OxLimit::soft_adjusted_>(kSpecLimitSoftAdjusted, "SoftAdjusted"),
        });
    return table;
}

OxLimit::OxLimit(int resource) : resource_(resource) { setLabels(); }

OxLimit::~OxLimit() = default;

void OxLimit::setResource(int resource) {
    resource_ = resource;
    setLabels();
}

void OxLimit::setLabels() {
    const LimitName* n = name_of(resource_);
    keyword_ = n ? n->keyword : "";
    label_ = n ? n->label : "";
}

OxLimit::unit OxLimit::units() const {
    const LimitName* n = name_of(resource_);
    return n ? n->unit : kUnits;
}
