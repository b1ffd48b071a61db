// OxLimit: one limit of a step (hard and soft values of one resource); the base of the process limits.
#pragma once

#include <cstdint>

#include "job/Context.h"
#include "job/ModelTypes.h"

class OxLimit : public Context {
    OX_FIELDS(OxLimit)

    // Resource codes. The process limits map to setrlimit resources (ProcessLimit::rlimitResource).
    enum resource : int {
        kCpu = 0,
        kFileSize = 1,
        kData = 2,
        kStack = 3,
        kCore = 4,
        kRss = 5,
        kNproc = 6,
        kLocks = 10,
        kAs = 11,
        kMemlock = 12,
        kNofile = 13,
        kJobCpu = 17,
        kWallClock = 18,
        kCkptTime = 19,
    };
    // What a value counts, for the listings' formatters.
    enum unit : int { kSeconds, kBytes, kUnits };

    static constexpr int64_t kUnlimited = -1;

    explicit OxLimit(int resource = kCpu);
    ~OxLimit() override;
    OX_Type sub_type() const override { return OX_Type(kTypeLimit); }

    int resourceCode() const { return resource_; }
    // Takes a resource code and the labels that go with it.
    void setResource(int resource);
    // Takes the labels of the resource code again.
    void setLabels();
    // The keyword of the limit ("wall_clock_limit") and the name the listings print ("Wall Clk"); both
    // empty for a code that names no limit.
    const string& keyword() const;
    const string& label() const;
    unit units() const;

    int64_t hard_ = kUnlimited;
    int64_t soft_ = kUnlimited;
    // Set when the schedd lowered the requested value to its class's limit.
    int hard_adjusted_ = 0;
    int soft_adjusted_ = 0;

private:
    struct Names;

    int resource_;
    const Names* names_ = nullptr;  // the labels of resource_, from a table shared by every limit
};
