// n-ary search for the lowest index that passes a test that, once passed, stays passed for every higher
// index (a start time from which a step fits): each round asks about several candidates at once, for tests
// whose every call is costly (an exchange with other clusters) but takes several candidates as cheaply as
// one.
#pragma once

#include <vector>

class nSearchSpace {
  public:
    virtual ~nSearchSpace() = default;
    // Given candidate indices in ascending order, the position within the list of the lowest one that
    // passes, or -1 when none does.
    virtual int lowestCandidate(const std::vector<int>& candidates) = 0;
};

// Searches [begin, end] with at most n candidates per call of space.lowestCandidate (n below 1 counts as
// 1). The first call's last candidate is end, so a range in which nothing passes costs one call. Answers
// the lowest passing index, or -1 when none passes (or the range is empty).
int n_search(int begin, int end, int n, nSearchSpace& space);
