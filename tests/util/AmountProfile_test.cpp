// AmountProfile: the amount at a time, the bound and the fit test over a window, against an amount kept
// for every second of a short horizon; cancelling changes leave no point; unsigned demands never wrap.
#include "util/AmountProfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int64_t kHorizon = 40;

// The straightforward form: one amount per second of [0, kHorizon], the last one standing for ever.
struct PerSecond {
    explicit PerSecond(_amount_connotation c) : connotation(c), amount(kHorizon + 1, 0) {}
    void change(int64_t from, int64_t to, int x) {
        for (int64_t t = from; t < std::min(to, kHorizon + 1); ++t) amount[static_cast<size_t>(t)] += x;
    }
    int at(int64_t t) const { return amount[static_cast<size_t>(std::min(t, kHorizon))]; }
    int bound(int64_t from, int64_t to) const {
        int b = at(from);
        for (int64_t t = from + 1; t < to && t <= kHorizon; ++t)
            b = connotation == AMOUNT_AVAILABLE ? std::min(b, at(t)) : std::max(b, at(t));
        return b;
    }
    _amount_connotation connotation;
    std::vector<int> amount;
};

class AmountProfileModel : public ::testing::TestWithParam<_amount_connotation> {};

TEST_P(AmountProfileModel, AnswersAsAnAmountPerSecond) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        AmountProfile<int> profile(GetParam());
        PerSecond model(GetParam());
        const int start = static_cast<int>(rng() % 10);
        profile.changeReal(start);
        model.change(0, AmountProfile<int>::kForever, start);
        for (int op = 0; op < 30; ++op) {
            const int64_t from = rng() % kHorizon;
            const int64_t to = rng() % 4 == 0 ? AmountProfile<int>::kForever : from + rng() % 12;
            const int x = static_cast<int>(rng() % 7) - 3;
            profile.change(from, to, x);
            model.change(from, to, x);
            // The changes of a plan come and go: every fifth one is taken back again.
            if (op % 5 == 4) {
                profile.change(from, to, -x);
                model.change(from, to, -x);
            }
        }
        for (int64_t t = 0; t <= kHorizon; ++t) ASSERT_EQ(profile.at(t), model.at(t)) << seed << " at " << t;
        for (int64_t from = 0; from < kHorizon; ++from)
            for (int64_t to = from + 1; to <= kHorizon + 1; to += 3) {
                ASSERT_EQ(profile.bound(from, to), model.bound(from, to))
                    << seed << " " << from << ".." << to;
                const int limit = 4;
                int64_t failing = 0;
                const bool fits = profile.fits(2, limit, from, to, failing);
                int64_t expected = -1;
                for (int64_t t = from; t < to && t <= kHorizon && expected < 0; ++t) {
                    const int v = model.at(t);
                    const bool bad = GetParam() == AMOUNT_USED ? v + 2 > limit : v - 2 < limit;
                    if (bad) expected = t;
                }
                ASSERT_EQ(fits, expected < 0) << seed << " " << from << ".." << to;
                // The amount holds between change points, so the first failing time is where it fails.
                ASSERT_EQ(failing, expected) << seed << " " << from << ".." << to;
            }
        // Moving now forward keeps every later amount.
        profile.advanceTo(15);
        for (int64_t t = 15; t <= kHorizon; ++t) ASSERT_EQ(profile.at(t), model.at(t)) << seed << " at " << t;
        for (const auto& p : profile.points()) ASSERT_GT(p.time, 15);
    }
}

INSTANTIATE_TEST_SUITE_P(Connotations, AmountProfileModel, ::testing::Values(AMOUNT_AVAILABLE, AMOUNT_USED),
                         [](const ::testing::TestParamInfo<_amount_connotation>& info) {
                             return info.param == AMOUNT_AVAILABLE ? "Available" : "Used";
                         });

TEST(AmountProfile, ChangesThatCancelLeaveNoPointAndAnEmptyWindowChangesNothing) {
    AmountProfile<int> p(AMOUNT_USED);
    p.change(10, 20, 3);
    p.change(20, 30, 3);  // the end of the first and the start of the second meet in one point
    EXPECT_EQ(p.points().size(), 2u);
    p.change(10, 30, -3);
    EXPECT_TRUE(p.points().empty());
    p.change(5, 5, 7);
    EXPECT_TRUE(p.points().empty());
    EXPECT_EQ(p.bound(0, 100), 0);
}

TEST(AmountProfile, AnUnsignedDemandAboveWhatIsFreeNeverWrapsIntoAFit) {
    AmountProfile<unsigned long> freeMemory(AMOUNT_AVAILABLE);
    freeMemory.changeReal(1000);
    freeMemory.change(100, 200, static_cast<unsigned long>(-800));  // 800 taken over [100, 200)
    int64_t failing = 0;
    EXPECT_TRUE(freeMemory.fits(900, 0, 0, 100, failing));
    EXPECT_FALSE(freeMemory.fits(900, 0, 0, 150, failing));
    EXPECT_EQ(failing, 100);
    EXPECT_EQ(freeMemory.at(150), 200u);
    EXPECT_EQ(freeMemory.at(200), 1000u);
    AmountProfile<unsigned long> used(AMOUNT_USED);
    used.changeReal(ULONG_MAX - 1);
    EXPECT_FALSE(used.fits(5, ULONG_MAX, 0, 10, failing));
    EXPECT_EQ(failing, 0);
}

}  // namespace
