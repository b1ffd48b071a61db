// Rusage: an operating-system resource-usage block of a step or a starter, as a routable record.
#pragma once

#include <sys/resource.h>

#include <array>
#include <cstdint>

#include "job/Context.h"
#include "job/ModelTypes.h"

// User and system time (seconds and microseconds), the fourteen counters of struct rusage in their
// order (maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv,
// nsignals, nvcsw, nivcsw), all 64-bit, and the time the block was taken.
class Rusage : public Context {
    OX_FIELDS(Rusage)

    static constexpr int kCounters = 14;

    Rusage() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeRusage); }

    void set(const struct rusage& ru, int64_t timestamp);
    // Adds another block (a step's usage summed over its tasks); the timestamp becomes the later one.
    void add(const Rusage& other);

    int64_t user_seconds_ = 0;
    int64_t user_microseconds_ = 0;
    int64_t system_seconds_ = 0;
    int64_t system_microseconds_ = 0;
    std::array<int64_t, kCounters> counters_{};
    int64_t timestamp_ = 0;

    // The counters as they travel; a peer's array of another length fills what fits, the rest 0.
    Vector<int64_t> counterVector() const;
    void setCounterVector(const Vector<int64_t>& v);
};
