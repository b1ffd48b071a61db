// OxLimit: the limit record, its resource codes and labels.
#include "job/OxLimit.h"

#include <array>

#include "job/ContextFactory.h"

namespace {

// Ties a limit's resource code to its keyword, label and unit. Each limit points into one shared
// table, and both the constructor and setResource() go through setLabels(), so code and labels
// change together. The getters read through that pointer without a check.
const ContextRegistration<OxLimit> kRegisterOxLimit{kTypeLimit};

struct LimitName {
    int code;
    const char* keyword;
    const char* label;
    OxLimit::unit unit;
};

// One row per named limit. The codes have gaps, so a row's position is not its code: kWallClock is
// 18 but stands at index 12. Rows can be added in any order.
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
constexpr size_t kNamedLimits = sizeof(kLimitNames) / sizeof(kLimitNames[0]);

}  // namespace

// The labels as texts, made once: a limit keeps a pointer to its entry, not copies of the texts.
struct OxLimit::Names {
    string keyword;
    string label;
    unit units;

    // The entry of a resource code; the one with empty texts for a code that names no limit.
    static const Names& of(int code) {
        // Built on first use, which also serves limits constructed during static initialization.
        // The table is never changed or moved afterwards, so the pointers that limits keep into it
        // stay valid.
        static const std::array<Names, kNamedLimits + 1> table = [] {
            std::array<Names, kNamedLimits + 1> t{};
            for (size_t i = 0; i < kNamedLimits; ++i)
                t[i] = Names{kLimitNames[i].keyword, kLimitNames[i].label, kLimitNames[i].unit};
            // The extra last entry keeps its empty texts and stands for every unknown code, so
            // of() always has an entry to return.
            t[kNamedLimits].units = kUnits;
            return t;
        }();
        for (size_t i = 0; i < kNamedLimits; ++i)
            if (kLimitNames[i].code == code) return table[i];
        return table[kNamedLimits];
    }
};

// The resource goes through setResource() and not straight into resource_, because a received code
// must also move names_ to the matching entry.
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

// resource_ must be set before this runs. An unknown code still gives a non-null pointer, to the
// entry with empty texts.
void OxLimit::setLabels() { names_ = &Names::of(resource_); }

const string& OxLimit::keyword() const { return names_->keyword; }

const string& OxLimit::label() const { return names_->label; }

OxLimit::unit OxLimit::units() const { return names_->units; }
