// The arithmetic of the scale-across top-dog search, apart from the exchanges it drives: the regions the
// candidate starts fall into, the range the n-ary search runs over, and the candidates an answer stands for.
// Every delta sum is taken in 64 bits: a step without a wall-clock limit runs for 2^31 - 1 seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace ScaleAcrossTopDog {

// The best start delta before any solution, and the consume delta of the last region.
inline constexpr int kNoDelta = 1000000000;

// Candidates [first, last] of the release deltas; opensNext is the consume delta that opens the next region
// (kNoDelta for the last).
struct Region {
    int first;
    int last;
    int64_t opensNext;
    bool operator==(const Region&) const = default;
};

// rel: the release deltas (ascending, unique), con: the consume deltas (ascending), w: the step's run time.
// A new region begins at candidate i+1 when a consume delta lies in [rel[i] + w, rel[i+1] + w): a run started
// there meets something that a run started at i did not. Empty for an empty rel.
std::vector<Region> regions(const std::vector<int>& rel, const std::vector<int>& con, int64_t w);

// The candidate range to search: with one region the whole of it; else the ends of the regions but the last
// are probed in order, in batches of up to three (a batch goes out when full or when the next region is the
// last), and the first batch in which probe answers a position p >= 0 gives region (batch's first) + p; when
// none passes, the last region. probe answers the position of the lowest passing candidate in its list, or
// -1. {0, -1} for no region.
std::pair<int, int> searchRange(const std::vector<Region>& regions,
                                const std::function<int(const std::vector<int>&)>& probe);

// What a cluster told of its own releases and consumes (its scheduling aid); null vectors: no aid.
struct ClusterAid {
    const std::vector<int>* releases = nullptr;
    const std::vector<int>* consumes = nullptr;
};

// The candidates (indices into rel) that an allocation of the cluster starting at x0 stands for: those at
// which the cluster's releases and consumes are the same as at x0.
std::vector<int> projection(const std::vector<int>& rel, int64_t w, int64_t x0, const ClusterAid& aid);

}  // namespace ScaleAcrossTopDog
