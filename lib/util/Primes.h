// Bucket counts for hash tables: one fixed table of primes, each roughly double the one before.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int kPrimeCount = 27;

// Increasing; the last entry is also the largest bucket count any table reaches.
extern const std::array<uint64_t, kPrimeCount> primes;

// The smallest entry of primes that is not below n; the last entry when n is above them all.
uint64_t next_prime(uint64_t n);
