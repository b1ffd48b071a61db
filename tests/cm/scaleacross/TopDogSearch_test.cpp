// The arithmetic of the scale-across top-dog search: regions, the range the probes of region ends choose,
// and the candidates an answer stands for.
#include "cm/scaleacross/TopDogSearch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace ScaleAcrossTopDog;

TEST(TopDogSearchTest, ConsumeDeltasCutTheCandidatesIntoRegions) {
    struct Case {
        const char* name;
        std::vector<int> rel, con;
        int64_t w;
        std::vector<Region> regions;
    };
    // This is the largest 32-bit int. With rel = 100 the run ends at 2147483747, which only a
    // 64-bit sum can hold.
    const int64_t unlimited = 2147483647;
    // A cut after candidate i needs a consume delta in [rel[i] + w, rel[i + 1] + w). With rel 0,
    // 10, 20 and w = 60 the ends are 60, 70, 80: delta 60 lies in [60, 70) and cuts, while 80 is
    // outside [70, 80) and does not. The region keeps the delta that closed it, and the last one
    // has kNoDelta.
    const Case cases[] = {
        {"no candidate", {}, {5}, 50, {}},
        {"one candidate is one region", {100}, {120}, 50, {{0, 0, kNoDelta}}},
        {"260 is not in [150, 250) but is in [250, 350)",
         {100, 200, 300},
         {260},
         50,
         {{0, 1, 260}, {2, 2, kNoDelta}}},
        {"a consume delta at a run's end opens, at the next run's end does not",
         {0, 10, 20},
         {60, 80},
         60,
         {{0, 0, 60}, {1, 2, kNoDelta}}},
        {"the first delta in order opens the region", {0, 100}, {30, 40}, 30, {{0, 0, 30}, {1, 1, kNoDelta}}},
        {"each gap its own region",
         {0, 10, 20, 30},
         {5, 15, 25},
         0,
         {{0, 0, 5}, {1, 1, 15}, {2, 2, 25}, {3, 3, kNoDelta}}},
        {"no consume delta: one region", {0, 10, 20}, {}, 5, {{0, 2, kNoDelta}}},
        // The sums would overflow 32 bits: 2^31 - 1 plus a delta.
        {"an unlimited run adds in 64 bits",
         {0, 100},
         {2147483647},
         unlimited,
         {{0, 0, 2147483647}, {1, 1, kNoDelta}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.regions, regions(c.rel, c.con, c.w));
    }
}

TEST(TopDogSearchTest, RegionEndsAreProbedInBatchesOfThreeBeforeTheLastRegion) {
    // Six regions of two candidates each: ends 1, 3, 5, 7, 9; the last region (10, 11) is never probed.
    std::vector<Region> six;
    // Only the last region gets kNoDelta, the same shape that regions produces.
    for (int r = 0; r < 6; ++r) six.push_back({2 * r, 2 * r + 1, r == 5 ? kNoDelta : 0});
    struct Case {
        const char* name;
        std::vector<Region> regions;
        int passesFrom;  // the lowest passing candidate (-1: none)
        std::vector<std::vector<int>> probes;
        std::pair<int, int> range;
    };
    // When every probe fails, the last region is returned untested. That is why "nothing passes"
    // and "passing only in the last region" expect the same range, and why a returned range does
    // not promise a passing candidate.
    const Case cases[] = {
        {"one region is searched whole, unprobed", {{0, 4, kNoDelta}}, 2, {}, {0, 4}},
        {"two regions: the first end alone", {{0, 1, 0}, {2, 3, kNoDelta}}, 0, {{1}}, {0, 1}},
        {"a pass in the first batch names its region", six, 2, {{1, 3, 5}}, {2, 3}},
        {"a failed batch is dropped, the rest probed", six, 8, {{1, 3, 5}, {7, 9}}, {8, 9}},
        {"nothing passes: the last region", six, -1, {{1, 3, 5}, {7, 9}}, {10, 11}},
        {"passing only in the last region", six, 10, {{1, 3, 5}, {7, 9}}, {10, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<int>> probes;
        // The answer is a position in the batch, not a candidate, or -1 if none passes. With
        // passesFrom = 2 and batch 1, 3, 5, end 3 passes first, so the answer is 1 and the range
        // is (2, 3).
        auto probe = [&](const std::vector<int>& batch) {
            probes.push_back(batch);
            for (size_t i = 0; i < batch.size(); ++i)
                if (c.passesFrom >= 0 && batch[i] >= c.passesFrom) return static_cast<int>(i);
            return -1;
        };
        // The search has to run before probes is compared, since the callback fills it.
        EXPECT_EQ(c.range, searchRange(c.regions, probe));
        EXPECT_EQ(c.probes, probes);
    }
    // No regions give a range whose end lies before its start, so a loop over it does nothing.
    EXPECT_EQ((std::pair<int, int>{0, -1}), searchRange({}, [](const std::vector<int>&) { return 0; }));
}

TEST(TopDogSearchTest, AnAnswerStandsWhereTheClustersReleasesAndConsumesAreTheSame) {
    const std::vector<int> rel{0, 100, 200, 300, 400};
    // An aid points to its lists. This empty one sets "no deltas" apart from an aid with nothing
    // set, and both must cover every candidate.
    const std::vector<int> none;
    const std::vector<int> releases{100, 300};
    const std::vector<int> consumes{350};
    struct Case {
        const char* name;
        ClusterAid aid;
        int64_t x0, w;
        std::vector<int> covered;
    };
    // Releases are compared with a run's start and consumes with its end. In the last row the
    // releases allow starts in [100, 300) and the consume at 350 allows starts below 350 - 100 =
    // 250, so candidates 100 and 200 remain. The start x0 need not be a candidate itself, as 150
    // and 50 show.
    const Case cases[] = {
        {"no aid: every candidate", {}, 100, 50, {0, 1, 2, 3, 4}},
        {"an aid without deltas: every candidate", {&none, &none}, 300, 50, {0, 1, 2, 3, 4}},
        // Releases at 100 and 300: from 100 up to (not with) 300.
        {"between two releases", {&releases, &none}, 150, 50, {1, 2}},
        {"from the last release on", {&releases, &none}, 300, 50, {3, 4}},
        {"before the first release", {&releases, &none}, 50, 50, {0}},
        // A consume at 350: runs of 100 that start before 250 end before it, from 300 on they end past it.
        {"a consume splits by the run's end", {&none, &consumes}, 200, 100, {0, 1, 2}},
        {"past the consume", {&none, &consumes}, 300, 100, {3, 4}},
        {"both bound the window", {&releases, &consumes}, 100, 100, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.covered, projection(rel, c.w, c.x0, c.aid));
    }
    // An unlimited run: the window's end (2^31 - 1 + 401) is summed in 64 bits.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), projection(rel, 2147483647, 0, {&none, &consumes}));
}

}  // namespace
