// Rusage: the routed resource-usage block.
#include "job/Rusage.h"

#include <cstdint>

#include "job/ContextFactory.h"

namespace {

// Fills a usage block from the system's struct rusage, sums blocks, and routes them as a record.
// The times travel as plain fields, while the counter array goes through a pair of accessors that
// convert it to and from a vector. Addition saturates and then carries microseconds into seconds.
const ContextRegistration<Rusage> kRegisterRusage{kTypeRusage};

// Sums of values that came from peers saturate instead of wrapping.
int64_t add_saturating(int64_t a, int64_t b) {
    int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    // Overflow needs two operands of the same sign, so the sign of b alone tells which end was
    // passed.
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// Carries microseconds into seconds so the sum stays a proper time.
void normalise(int64_t& sec, int64_t& usec) {
    // With 5 s and 1700000 us the carry gives 6 s and 700000 us. Division and remainder both
    // truncate toward zero, so -1500000 us carries -1 s and leaves -500000 us.
    if (usec >= 1000000 || usec <= -1000000) {
        sec = add_saturating(sec, usec / 1000000);
        usec %= 1000000;
    }
}

}  // namespace

const FieldTable& Rusage::field_table() {
    static const FieldTable table(
        "Rusage", &Context::field_table(),
        {
            field<&Rusage::user_seconds_>(kSpecRusageUserSeconds, "UserSeconds"),
            field<&Rusage::user_microseconds_>(kSpecRusageUserMicroseconds, "UserMicroseconds"),
            field<&Rusage::system_seconds_>(kSpecRusageSystemSeconds, "SystemSeconds"),
            field<&Rusage::system_microseconds_>(kSpecRusageSystemMicroseconds, "SystemMicroseconds"),
            accessor<&Rusage::counterVector, &Rusage::setCounterVector>(kSpecRusageCounters, "Counters"),
            field<&Rusage::timestamp_>(kSpecRusageTimestamp, "Timestamp"),
        });
    return table;
}

void Rusage::set(const struct rusage& ru, int64_t timestamp) {
    user_seconds_ = ru.ru_utime.tv_sec;
    user_microseconds_ = ru.ru_utime.tv_usec;
    system_seconds_ = ru.ru_stime.tv_sec;
    system_microseconds_ = ru.ru_stime.tv_usec;
    // The order here is the order in which the counters travel; changing it would make peers read
    // one counter as another.
    const long values[kCounters] = {ru.ru_maxrss, ru.ru_ixrss,  ru.ru_idrss,  ru.ru_isrss,    ru.ru_minflt,
                                    ru.ru_majflt, ru.ru_nswap,  ru.ru_inblock, ru.ru_oublock, ru.ru_msgsnd,
                                    ru.ru_msgrcv, ru.ru_nsignals, ru.ru_nvcsw, ru.ru_nivcsw};
    for (int k = 0; k < kCounters; ++k) counters_[k] = values[k];
    timestamp_ = timestamp;
}

void Rusage::add(const Rusage& other) {
    user_seconds_ = add_saturating(user_seconds_, other.user_seconds_);
    user_microseconds_ = add_saturating(user_microseconds_, other.user_microseconds_);
    system_seconds_ = add_saturating(system_seconds_, other.system_seconds_);
    system_microseconds_ = add_saturating(system_microseconds_, other.system_microseconds_);
    // The carry follows both additions, since it needs the summed microseconds and adds to the
    // summed seconds.
    normalise(user_seconds_, user_microseconds_);
    normalise(system_seconds_, system_microseconds_);
    // Every counter is summed, maxrss included.
    for (int k = 0; k < kCounters; ++k) counters_[k] = add_saturating(counters_[k], other.counters_[k]);
    if (other.timestamp_ > timestamp_) timestamp_ = other.timestamp_;
}

Vector<int64_t> Rusage::counterVector() const {
    Vector<int64_t> v(kCounters);
    for (int k = 0; k < kCounters; ++k) v[k] = counters_[k];
    return v;
}

void Rusage::setCounterVector(const Vector<int64_t>& v) {
    // Clearing first leaves zeros where a peer sent fewer values: ten values leave the last four
    // at 0, and of twenty the last six are ignored.
    counters_.fill(0);
    for (int k = 0; k < kCounters && k < v.size(); ++k) counters_[k] = v[k];
}
