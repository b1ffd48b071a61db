// VirtualSpaces: reset to V0 with the parked end of time, slot reuse, times by index, interfering points.
#include "util/VirtualSpaces.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

TEST(VirtualSpacesTest, ResetLeavesV0AloneWithEndOfTimeParked) {
    VirtualSpaces table;
    table.numSpaces = 3;
    table.currentSpace = 2;
    table.lastSpace = 2;
    table.freeSlots.insert(7);
    table.resetToNow(1000);
    EXPECT_EQ(table.numSpaces, 1);
    EXPECT_EQ(table.currentSpace, 0);
    EXPECT_EQ(table.lastSpace, 0);
    EXPECT_EQ(table.freeSlots.size(), 0);
    ASSERT_EQ(table.spaceSlots.size(), 2);
    EXPECT_EQ(table.spaceSlots[0], 0);
    EXPECT_EQ(table.spaceSlots[1], 1);
    EXPECT_EQ(table.getTimeAtVirtualSpace(0), 1000);
    EXPECT_EQ(table.getTimeAtVirtualSpace(1), VirtualSpaces::kEndOfTime);
}

TEST(VirtualSpacesTest, GrowingTakesFreeSlotsTopFirstThenNewOnes) {
    VirtualSpaces table;
    table.freeSlots.insert(5);
    table.freeSlots.insert(9);
    table.growSpaceSlots(5);
    ASSERT_EQ(table.spaceSlots.size(), 5);
    EXPECT_EQ(table.spaceSlots[2], 9);
    EXPECT_EQ(table.spaceSlots[3], 5);
    EXPECT_EQ(table.spaceSlots[4], 4);
    EXPECT_EQ(table.freeSlots.size(), 0);
    table.growSpaceSlots(3);  // already long enough
    EXPECT_EQ(table.spaceSlots.size(), 5);
}

TEST(VirtualSpacesTest, TimesFollowTheSlotMap) {
    VirtualSpaces table;
    table.resetToNow(100);
    table.growSpaceSlots(3);
    table.numSpaces = 3;
    table.spaceSlots[1] = 2;  // V1 lives in slot 2, the end of time is parked in slot 1
    table.spaceSlots[2] = 1;
    table.setTimeAtVirtualSpace(1, 200);
    EXPECT_EQ(table.slotTimes[2], 200);
    EXPECT_EQ(table.getTimeAtVirtualSpace(2), VirtualSpaces::kEndOfTime);
    EXPECT_EQ(table.slotOfVirtualSpace(-1), 0);
    EXPECT_EQ(table.slotOfVirtualSpace(3), 0);  // no entry: slot 0
    table.spaceSlots[2] = -4;
    EXPECT_EQ(table.slotOfVirtualSpace(2), 0);  // a negative slot stands for slot 0
}

TEST(VirtualSpacesTest, LastInterferingPoint) {
    VirtualSpaces table;
    table.resetToNow(100);
    table.growSpaceSlots(3);
    table.numSpaces = 3;
    table.setTimeAtVirtualSpace(1, 200);
    table.setTimeAtVirtualSpace(2, 300);
    const struct {
        long t;
        int want;
    } cases[] = {{50, 0}, {100, 0}, {150, 0}, {200, 0}, {201, 1}, {300, 1}, {301, 2}, {5000, 2}};
    for (const auto& c : cases) EXPECT_EQ(table.computeLastInterferingVirtualSpace(c.t), c.want) << c.t;
    table.numSpaces = 0;
    EXPECT_EQ(table.computeLastInterferingVirtualSpace(150), -1);
}

// The search over a longer table with repeated times answers as the walk over every point does.
TEST(VirtualSpacesTest, LastInterferingPointMatchesAWalkWithRepeatedTimes) {
    const long times[] = {100, 100, 150, 150, 150, 220, 400, 400, 900};
    const int n = static_cast<int>(std::size(times));
    VirtualSpaces table;
    table.resetToNow(100);
    table.growSpaceSlots(n);
    table.numSpaces = n;
    for (int i = 1; i < n; ++i) table.setTimeAtVirtualSpace(i, times[i]);
    auto walk = [&](long t) {
        for (int j = 0; j < n; ++j)
            if (times[j] >= t) return j == 0 ? 0 : j - 1;
        return n - 1;
    };
    for (long t = 0; t <= 1000; t += 10) EXPECT_EQ(table.computeLastInterferingVirtualSpace(t), walk(t)) << t;
}

TEST(VirtualSpacesTest, CutBackToV0KeepsSlotsParked) {
    VirtualSpaces table;
    table.resetToNow(100);
    table.growSpaceSlots(4);
    table.numSpaces = 4;
    table.currentSpace = 2;
    table.lastSpace = 3;
    table.cutBackToV0();
    EXPECT_EQ(table.numSpaces, 1);
    EXPECT_EQ(table.currentSpace, 0);
    EXPECT_EQ(table.lastSpace, 0);
    EXPECT_EQ(table.spaceSlots.size(), 4);
    EXPECT_EQ(table.getTimeAtVirtualSpace(0), 100);
}

TEST(VirtualSpacesTest, OneTablePerProcess) {
    EXPECT_EQ(virtual_spaces(), virtual_spaces());
}

}  // namespace
