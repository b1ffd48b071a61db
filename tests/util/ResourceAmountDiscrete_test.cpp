// ResourceAmountDiscrete: used and free units over the real set and the time points by slot, reads that
// skip slots never stored, point copies and growth.
#include "util/ResourceAmountDiscrete.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

// Builds sets of units, lays out the shared table of time points by hand and checks how a book of
// units follows it. The book consults the table at each call, so the tests move currentSpace or
// lastSpace between calls to shift the range that a change reaches. Real changes go to the real
// set and to points 0 to lastSpace, virtual ones to points currentSpace to lastSpace. The table
// outlives a test, so TearDown resets it.
BitArray units(int size, std::initializer_list<int> set) {
    BitArray b(size, 0);
    for (int u : set) b += u;
    return b;
}

class DiscreteBookTest : public ::testing::Test {
protected:
    void TearDown() override { virtual_spaces()->resetToNow(0); }

    // Points by their slots; slots deliberately differ from indexes.
    static void setPoints(std::initializer_list<int> slots, int current, int last) {
        VirtualSpaces* table = virtual_spaces();
        // Emptied first, so that the position in the list becomes the point index and the value
        // its slot.
        table->spaceSlots.resize(0);
        for (int s : slots) table->spaceSlots.insert(s);
        table->numSpaces = static_cast<int>(slots.size());
        table->currentSpace = current;
        table->lastSpace = last;
    }
    // "-" marks a point without a stored set; a stored but empty set gives "".
    static string at(const ResourceAmountDiscrete& b, int p) {
        const BitArray* set = b.pointSet(p);
        return set ? set->toString() : string("-");
    }
};

TEST_F(DiscreteBookTest, RealChangesReachEveryPointToTheLastAndVirtualOnlyTheCurrentRange) {
    setPoints({0, 2, 1}, 1, 2);
    ResourceAmountDiscrete book;
    book.markReal(units(8, {0, 1, 2}), true);
    EXPECT_EQ(string("0-2"), book.real().toString());
    for (int p = 0; p < 3; ++p) EXPECT_EQ(string("0-2"), at(book, p)) << p;

    book.markCurrentRange(units(8, {5}), true);
    EXPECT_EQ(string("0-2"), at(book, 0));
    EXPECT_EQ(string("0-2,5"), at(book, 1));
    EXPECT_EQ(string("0-2,5"), at(book, 2));
    EXPECT_EQ(string("0-2"), book.real().toString());
    EXPECT_EQ(string("0-2,5"), book.usedInCurrentRange().toString());

    // Taking back unit 1 leaves the virtually marked 5 in the points, as only the given units
    // change.
    book.markReal(units(8, {1}), false);
    EXPECT_EQ(string("0,2"), book.real().toString());
    EXPECT_EQ(string("0,2,5"), at(book, 2));
    // The range ends at lastSpace: a point beyond it keeps its set.
    virtual_spaces()->lastSpace = 1;
    book.markReal(units(8, {7}), true);
    EXPECT_EQ(string("0,2,5,7"), at(book, 1));
    EXPECT_EQ(string("0,2,5"), at(book, 2));
}

TEST_F(DiscreteBookTest, ReadsSkipSlotsNeverStoredAndWritesExtendThem) {
    ResourceAmountDiscrete book;  // one point: slot 0 alone is stored
    EXPECT_EQ(1, book.storedSlots());
    // The book was made with one slot, so slots 4 and 3 of the new points are not stored yet.
    setPoints({0, 4, 3}, 0, 2);
    EXPECT_EQ(nullptr, book.pointSet(1));
    EXPECT_EQ(nullptr, book.pointSet(7)) << "not a point of the table";
    book.markCurrentRange(units(4, {3}), true);
    // Slot 4 is the highest one written, so slots 0 to 4 now exist.
    EXPECT_EQ(5, book.storedSlots());
    EXPECT_EQ(string("3"), at(book, 1));
    EXPECT_EQ(string("3"), book.usedOver(0, 9).toString());
}

TEST_F(DiscreteBookTest, ResetCopiesThePointBeforeOrTheRealSet) {
    setPoints({1, 0, 2}, 0, 2);
    ResourceAmountDiscrete book;
    book.markReal(units(4, {0}), true);
    book.markCurrentRange(units(4, {1}), true);
    virtual_spaces()->currentSpace = 2;
    book.markCurrentRange(units(4, {2}), true);
    // Point 2 holds 0-2 here and takes over 0-1 from point 1.
    book.resetVirtual(2);
    EXPECT_EQ(string("0-1"), at(book, 2));
    // Point 0 has none before it, so it takes the real set, which never got unit 1.
    book.resetVirtual(0);
    EXPECT_EQ(string("0"), at(book, 0));
    // Neither -1 nor 5 is a point of the table, so nothing changes.
    book.resetVirtual(-1);
    book.resetVirtual(5);
    EXPECT_EQ(string("0-1"), at(book, 1));
}

TEST_F(DiscreteBookTest, GrowthReachesRealPointsAndRequirements) {
    setPoints({0, 1}, 0, 1);
    ResourceAmountDiscrete book;
    book.growTo(16);
    EXPECT_EQ(16, book.real().size());
    EXPECT_EQ(16, book.requirements().size());
    EXPECT_EQ(16, book.pointSet(1)->size());
    book.growTo(4);
    EXPECT_EQ(16, book.real().size()) << "growth never shrinks";
    EXPECT_EQ(string("Real: Req: V0: V1:"), string(book));
}

}  // namespace
