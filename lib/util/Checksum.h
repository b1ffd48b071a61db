// A checksum for records that must show when they were cut short or damaged.
#pragma once

#include <cstddef>
#include <cstdint>

// FNV-1a, 64 bits; continue a running sum by passing it as seed.
inline uint64_t fnv1a64(const void* bytes, size_t n, uint64_t seed = 0xcbf29ce484222325ULL) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint64_t h = seed;
    for (size_t k = 0; k < n; ++k) {
        h ^= p[k];
        h *= 0x100000001b3ULL;
    }
    return h;
}
