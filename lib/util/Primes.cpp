// Bucket counts for hash tables.
#include "util/Primes.h"

#include <algorithm>

// Finds a bucket count by binary search in a fixed table, so the entries must stay in ascending
// order.
const std::array<uint64_t, kPrimeCount> primes = {
    17ULL,        47ULL,        113ULL,       383ULL,        743ULL,        1583ULL,       3191ULL,
    6113ULL,      12281ULL,     24499ULL,     49019ULL,      98507ULL,      190063ULL,     394981ULL,
    787333ULL,    1574393ULL,   3148697ULL,   6291431ULL,    12382907ULL,   26165849ULL,   50131667ULL,
    101131577ULL, 203007929ULL, 406572913ULL, 811482053ULL,  1624299623ULL, 3246913403ULL,
};

uint64_t next_prime(uint64_t n) {
    auto it = std::lower_bound(primes.begin(), primes.end(), n);
    // 18 gives 47; a value past the last entry gives that entry again, which Hashtable::rehash
    // takes as no growth left.
    return it == primes.end() ? primes.back() : *it;
}
