// The regions, the search range and the projection window of the scale-across top-dog search.
#include "cm/scaleacross/TopDogSearch.h"

namespace ScaleAcrossTopDog {

// With rel {0, 10, 20}, con {25} and w 10, candidate 1 covers the interval [20, 30), where 25
// falls, so the result is {0, 1, 25} and {2, 2, kNoDelta}.
std::vector<Region> regions(const std::vector<int>& rel, const std::vector<int>& con, int64_t w) {
    std::vector<Region> out;
    if (rel.empty()) return out;
    out.push_back({0, 0, kNoDelta});
    for (size_t i = 0; i + 1 < rel.size(); ++i) {
        const int64_t from = int64_t{rel[i]} + w;
        const int64_t to = int64_t{rel[i + 1]} + w;
        for (int c : con) {
            if (c < from || c >= to) continue;
            out.back().last = static_cast<int>(i);
            out.back().opensNext = c;
            out.push_back({static_cast<int>(i + 1), static_cast<int>(i + 1), kNoDelta});
            break;
        }
    }
    out.back().last = static_cast<int>(rel.size()) - 1;
    return out;
}

std::pair<int, int> searchRange(const std::vector<Region>& regions,
                                const std::function<int(const std::vector<int>&)>& probe) {
    if (regions.empty()) return {0, -1};
    const int count = static_cast<int>(regions.size());
    if (count == 1) return {regions[0].first, regions[0].last};
    std::vector<int> batch;
    int batchFirst = 0;
    for (int b = 0; b + 1 < count; ++b) {
        if (batch.empty()) batchFirst = b;
        batch.push_back(regions[b].last);
        // The second test fails at the region before the last, so a part-filled batch still goes
        // out: with five regions the ends of 0, 1 and 2 are probed first, then that of 3 alone.
        if (batch.size() < 3 && b + 2 < count) continue;
        const int p = probe(batch);
        if (p >= 0 && p < static_cast<int>(batch.size())) {
            const Region& r = regions[batchFirst + p];
            return {r.first, r.last};
        }
        batch.clear();
    }
    // The last region comes back without a probe, so the caller must not take it as confirmed.
    return {regions.back().first, regions.back().last};
}

std::vector<int> projection(const std::vector<int>& rel, int64_t w, int64_t x0, const ClusterAid& aid) {
    std::vector<int> out;
    if (rel.empty()) return out;
    const int64_t lastRel = rel.back();
    int64_t loRel = 0;
    int64_t hiRel = lastRel + 1;
    int64_t loCon = 0;
    // The default bounds let every candidate from 0 to the last pass, so a missing list restricts
    // nothing.
    int64_t hiCon = w + lastRel + 1;
    const int64_t end = x0 + w;
    if (aid.releases) {
        // The flags make the first hit replace the default bound; after that the delta nearest to
        // x0 wins, so the list needs no order. Releases {0, 20} with x0 10 give the window [0,
        // 20).
        bool lo = false, hi = false;
        for (int d : *aid.releases) {
            if (d <= x0 && (!lo || d > loRel)) loRel = d, lo = true;
            if (d > x0 && (!hi || d < hiRel)) hiRel = d, hi = true;
        }
    }
    if (aid.consumes) {
        bool lo = false, hi = false;
        for (int d : *aid.consumes) {
            if (d <= end && (!lo || d > loCon)) loCon = d, lo = true;
            if (d > end && (!hi || d < hiCon)) hiCon = d, hi = true;
        }
    }
    for (size_t v = 0; v < rel.size(); ++v) {
        const int64_t r = rel[v];
        if (r >= loRel && r < hiRel && r + w >= loCon && r + w < hiCon) out.push_back(static_cast<int>(v));
    }
    return out;
}

}  // namespace ScaleAcrossTopDog
