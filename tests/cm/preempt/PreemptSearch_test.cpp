// The decision's two passes over the ordered candidates: the search for the shortest prefix with which
// the blocked step fits (and which prefix's solution it keeps), and the minimization that leaves running
// victims of that prefix out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/preempt/PreemptSearch.h"

namespace {

// A space over n candidates: fits[i] is '#' when the step fits with the prefix 0..i gone. Like the
// availability space it keeps the solution of the smallest index that fitted.
struct FakeSpace {
    std::string fits;
    std::vector<int> tried;
    int best = -1;
    bool fitsAt(int i) {
        tried.push_back(i);
        const bool ok = fits[static_cast<size_t>(i)] == '#';
        if (ok && (best < 0 || i < best)) best = i;
        return ok;
    }
};

TEST(PreemptSearchTest, TheStepStartsWithTheKeptSolutionsPrefix) {
    struct Case {
        const char* name;
        std::string fits;
        std::vector<int> tried;
        int k;
    };
    const Case cases[] = {
        // One candidate: no search test; the solution is taken at it.
        {"one candidate", "#", {0}, 0},
        {"the first suffices", "########", {3, 1, 0}, 0},
        {"from the third on", "..######", {3, 1, 2}, 2},
        // Only all of them: the search tests nothing at n-1, then takes the solution there.
        {"only all", ".......#", {3, 5, 6, 7}, 7},
        {"two candidates, the first suffices", "##", {0}, 0},
        {"two candidates, both needed", ".#", {0, 1}, 1},
        // Not monotonic: 5 fits, then 4 does not; the last prefix tried is 4, the kept solution 5's.
        {"not monotonic, the last tried fails", "..#..###", {3, 5, 4}, 5},
        // Not monotonic: 2 fits though 3 does not; the search never meets 2 and keeps 4's solution.
        {"not monotonic, a smaller fit unseen", "..#.####", {3, 5, 4}, 4},
    };
    for (const Case& c : cases) {
        FakeSpace space{c.fits, {}, -1};
        const int n = static_cast<int>(c.fits.size());
        const int k = shortestFittingPrefix(
            n, [&](int i) { return space.fitsAt(i); }, [&] { return space.best; });
        EXPECT_EQ(space.tried, c.tried) << c.name;
        EXPECT_EQ(k, c.k) << c.name;
        EXPECT_EQ(k, space.best) << c.name << ": k is the kept solution's index";
    }
}

TEST(PreemptSearchTest, WithoutAKeptSolutionTheSearchAnswersN) {
    FakeSpace space{"....", {}, -1};
    const int k = shortestFittingPrefix(
        4, [&](int i) { return space.fitsAt(i); }, [&] { return space.best; });
    EXPECT_EQ(k, 4);
}

// Prefix events, one letter each: 'e' running under ENOUGH, 'a' under ALL on other machines, 'A' under
// ALL sharing a machine with the step, 's' a starting step, 't' a top dog; fits[i] '#' when the step
// fits with event i left running.
struct FakePass {
    std::string events;
    std::string fits;
    std::string tried;
    std::string outcome;  // per event: 'o' left out, 'v' kept as victim, '-' another kind
    bool running(int i) { return std::string("eaA").find(at(i)) != std::string::npos; }
    void other(int) { outcome += '-'; }
    bool mayLeaveOut(int i) { return at(i) != 'A'; }
    bool fitsWithout(int i) {
        tried += static_cast<char>('0' + i);
        return fits[static_cast<size_t>(i)] == '#';
    }
    void leftOut(int) { outcome += 'o'; }
    void kept(int) { outcome += 'v'; }
    char at(int i) const { return events[static_cast<size_t>(i)]; }
};

TEST(PreemptSearchTest, MinimizationLeavesOutTheRunningVictimsTheStepCanDoWithout) {
    struct Case {
        const char* name;
        std::string events;
        std::string fits;
        std::string tried;
        std::string outcome;
        int remaining;
    };
    const Case cases[] = {
        // The last victim is never tried.
        {"one victim", "e", "#", "", "v", 1},
        // a is left out; b stays without a try, though the step would fit without it too.
        {"two under ENOUGH", "ee", "##", "0", "ov", 1},
        {"the first is needed", "ee", ".#", "01", "vo", 1},
        {"three that each suffice", "eee", "###", "01", "oov", 1},
        {"none can be spared", "eee", "...", "012", "vvv", 3},
        // ALL on a machine of the step: always a victim, never tried.
        {"ALL on the step's machine", "Ae", "##", "1", "vo", 1},
        {"ALL elsewhere", "ae", "##", "0", "ov", 1},
        // Starting steps and top dogs count and are never left out.
        {"a starting step first", "se", "##", "1", "-o", 1},
        {"a top dog last", "et", "##", "0", "o-", 1},
        {"only kinds that stay", "st", "##", "", "--", 2},
    };
    for (const Case& c : cases) {
        FakePass pass{c.events, c.fits, "", ""};
        const int remaining = minimizePrefix(static_cast<int>(c.events.size()) - 1, pass);
        EXPECT_EQ(pass.tried, c.tried) << c.name;
        EXPECT_EQ(pass.outcome, c.outcome) << c.name;
        EXPECT_EQ(remaining, c.remaining) << c.name;
    }
}

}  // namespace
