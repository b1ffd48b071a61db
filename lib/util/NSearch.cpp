// n-ary search over a monotone test.
#include "util/NSearch.h"

#include <algorithm>
#include <cstdint>

int n_search(int begin, int end, int n, nSearchSpace& space) {
    n = std::max(n, 1);
    int best = -1;
    int lo = begin, hi = end;
    std::vector<int> candidates;
    while (lo <= hi) {
        const int64_t count = int64_t(hi) - lo + 1;
        const int m = static_cast<int>(std::min<int64_t>(n, count));
        candidates.clear();
        // Evenly spread, the last one at hi: when hi fails, nothing below it passes.
        for (int i = 0; i < m; ++i) candidates.push_back(static_cast<int>(lo + ((i + 1) * count) / m - 1));
        const int p = space.lowestCandidate(candidates);
        if (p < 0 || p >= m) break;
        best = candidates[static_cast<size_t>(p)];
        lo = p > 0 ? candidates[static_cast<size_t>(p - 1)] + 1 : lo;
        hi = best - 1;
    }
    return best;
}
