// n-ary search: the lowest passing index over a test that stays passed, with few calls of at most n
// ascending candidates inside the range each.
#include "util/NSearch.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Passes from threshold up; checks every call's candidates.
class Threshold : public nSearchSpace {
  public:
    // begin, end and n must be the values also given to n_search, since each call's candidates are
    // checked against them.
    Threshold(int begin, int end, int n, int threshold)
        : begin_(begin), end_(end), n_(n), threshold_(threshold) {}
    // Returns the position in c, not the candidate itself: for {20, 40, 60, 80} and threshold 37
    // the answer is 1. -1 says that no candidate passes.
    int lowestCandidate(const std::vector<int>& c) override {
        ++calls;
        EXPECT_FALSE(c.empty());
        EXPECT_LE(static_cast<int>(c.size()), n_ < 1 ? 1 : n_);
        for (size_t i = 0; i < c.size(); ++i) {
            EXPECT_GE(c[i], begin_);
            EXPECT_LE(c[i], end_);
            if (i) {
                // Strictly less, so a repeated candidate fails too.
                EXPECT_LT(c[i - 1], c[i]);
            }
        }
        for (size_t i = 0; i < c.size(); ++i)
            if (c[i] >= threshold_) return static_cast<int>(i);
        return -1;
    }
    int calls = 0;

  private:
    int begin_, end_, n_, threshold_;
};

TEST(NSearchTest, FindsTheLowestPassingIndexInFewCalls) {
    struct Case {
        const char* name;
        int begin, end, n, threshold;
        int expected;
        int maxCalls;
    } const cases[] = {
        {"all pass", 0, 99, 4, 0, 0, 4},
        {"none passes: one call", 0, 99, 4, 1000, -1, 1},
        {"only the end", 0, 99, 4, 99, 99, 4},
        {"middle", 0, 99, 4, 37, 37, 4},
        {"n of 1 is a binary-like walk", 10, 20, 1, 15, 15, 12},
        {"n below 1 counts as 1", 10, 20, 0, 12, 12, 12},
        {"one candidate", 5, 5, 4, 5, 5, 1},
        {"empty range", 6, 5, 4, 0, -1, 0},
        {"negative indices", -50, -10, 3, -33, -33, 6},
        {"range of the whole int", INT_MIN, INT_MAX, 4, 12345, 12345, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Threshold space(c.begin, c.end, c.n, c.threshold);
        // The whole-int case spans 2 to the 32nd minus 1, more than an int can hold, so the search
        // needs a wider type for its distances. The limit of one call when none passes means that
        // the end must be among the first candidates.
        EXPECT_EQ(n_search(c.begin, c.end, c.n, space), c.expected);
        EXPECT_LE(space.calls, c.maxCalls);
    }
}

}  // namespace
