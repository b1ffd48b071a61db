// The parts every fuzz target shares: what a target defines, and a reader for the bytes that steer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stream/OxStream.h"

// Defined by each target.
// One input: decode it, check what the decoder promises, release everything.
void fuzz_one(const uint8_t* data, size_t size);
// Valid inputs (and a few near misses) the fuzzer starts from.
std::vector<std::string> fuzz_seeds();
// Words worth inserting into inputs (libFuzzer dictionary entries); empty when the target has none.
std::vector<std::string> fuzz_dictionary();

// Stops the run as a crash, with the reason on standard error.
[[noreturn]] void fuzz_fail(const char* what);
#define FUZZ_CHECK(cond)                                                \
    do {                                                                \
        if (!(cond)) fuzz_fail(__FILE__ ": check failed: " #cond);      \
    } while (0)

// Takes settings from the front of an input; past its end every read answers 0.
class FuzzBytes {
public:
    FuzzBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // One of the n values, chosen by the next byte.
    template <class T, size_t N>
    T pick(const T (&values)[N]) {
        return values[byte() % N];
    }
    const uint8_t* rest() const { return data_ + at_; }
    size_t restSize() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The peer versions whose forms differ: none known, before the locate flag, before the fast path's end
// marker, the first fast-path version, ours.
inline constexpr int kFuzzVersions[] = {OxStream::kUnknownVersion, 99, 150, 199, 200, 212};

// The bytes of a finished memory stream, as a seed.
inline std::string record_bytes(OxMemoryStream& w) {
    w.endofrecord(TRUE);
    return std::string(w.bytes().begin(), w.bytes().end());
}

// A seed made of setting bytes followed by a record.
inline std::string with_settings(std::initializer_list<uint8_t> settings, const std::string& record) {
    std::string out(settings.begin(), settings.end());
    return out + record;
}

// Index of a value in a table, as a setting byte.
template <class T, size_t N>
uint8_t setting_of(const T (&values)[N], T v) {
    for (size_t i = 0; i < N; ++i)
        if (values[i] == v) return static_cast<uint8_t>(i);
    return 0;
}
