// BitVector and BitArray: bit access inside and outside the size, resizing, set operations, text form.
#include "util/BitVector.h"

#include <gtest/gtest.h>

#include "util/BitArray.h"
#include "util/SimpleVector.h"

namespace {

// Each test builds small local sets, changes them through +=, -=, resize, reset or the set
// operators, and reads them back through size, ones, lastOne and toString. Indexes outside the
// size are ignored on write and read as clear, a rule the later tests rely on. BitArray comes
// last, on its own and as the element of a SimpleVector.
TEST(BitVectorTest, BitsOutsideTheSizeAreClearAndUntouchable) {
    BitVector bits(10);
    bits += 3;
    bits += 9;
    bits += 10;  // past the end: nothing
    bits += -1;
    EXPECT_TRUE(bits[3]);
    EXPECT_TRUE(bits[9]);
    EXPECT_FALSE(bits[10]);
    EXPECT_FALSE(bits[-1]);
    EXPECT_EQ(bits.size(), 10);
    EXPECT_EQ(bits.ones(), 2);
    bits -= 3;
    bits -= 50;
    EXPECT_EQ(bits.ones(), 1);
    EXPECT_EQ(bits.lastOne(), 9);
    // With no member there is no highest index, so the answer is -1; a negative size counts as 0.
    EXPECT_EQ(BitVector(0).lastOne(), -1);
    EXPECT_EQ(BitVector(-4).size(), 0);
}

TEST(BitVectorTest, ResizeKeepsLowBitsAndClearsNewOnes) {
    BitVector bits(70, 1);
    EXPECT_EQ(bits.ones(), 70);
    bits.resize(65);
    EXPECT_EQ(bits.ones(), 65);
    bits.resize(200);  // the dropped bits 65..69 come back clear
    EXPECT_EQ(bits.ones(), 65);
    EXPECT_FALSE(bits[66]);
    EXPECT_EQ(bits.lastOne(), 64);
    // reset gives every bit the same value and keeps the size, so reset(1) yields 200 ones, not
    // 65.
    bits.reset(0);
    EXPECT_EQ(bits.ones(), 0);
    bits.reset(1);
    EXPECT_EQ(bits.ones(), 200);
}

TEST(BitVectorTest, SetOperationsTakeTheLargerSize) {
    BitVector small(4);
    small += 1;
    small += 2;
    BitVector large(100);
    large += 2;
    large += 99;

    BitVector u = small | large;
    EXPECT_EQ(u.size(), 100);
    EXPECT_EQ(u.toString(), "1-2,99");
    BitVector i = small & large;
    EXPECT_EQ(i.size(), 100);
    EXPECT_EQ(i.toString(), "2");
    EXPECT_EQ((large & small).toString(), "2");
    // Difference depends on the order: {1,2} less {2,99} leaves 1, the other way round it leaves
    // 99.
    EXPECT_EQ((small - large).toString(), "1");
    EXPECT_EQ((large - small).toString(), "99");
}

TEST(BitVectorTest, ComplementStaysInsideTheSize) {
    BitVector bits(70);
    bits += 0;
    bits += 69;
    BitVector c = ~bits;
    EXPECT_EQ(c.size(), 70);
    // 70 bits less the two set ones; any stray bit past index 69 would push the count over 68.
    EXPECT_EQ(c.ones(), 68);
    EXPECT_EQ(c.lastOne(), 68);
    EXPECT_EQ(c.toString(), "1-68");
}

TEST(BitVectorTest, EqualityComparesMembersNotSizes) {
    BitVector a(8);
    BitVector b(300);
    EXPECT_TRUE(a == b);
    a += 5;
    EXPECT_FALSE(a == b);
    b += 5;
    EXPECT_TRUE(a == b);
    // 299 lies past the end of a, so comparing only the 8 shared positions would wrongly report
    // equality.
    b += 299;
    EXPECT_FALSE(a == b);
}

TEST(BitVectorTest, TextFormListsRuns) {
    BitVector bits(16);
    EXPECT_EQ(bits.toString(), "");
    for (int i : {0, 1, 2, 3, 7, 9, 10, 15}) bits += i;
    EXPECT_EQ(bits.toString(), "0-3,7,9-10,15");
}

TEST(BitArrayTest, OperationsYieldBitArraysAndNewSlotsAreEmpty) {
    BitArray a(8);
    a += 1;
    BitArray b(8);
    b += 2;
    BitArray both = a | b;
    EXPECT_EQ(both.toString(), "1-2");

    SimpleVector<BitArray> sets(0, 1);
    // Writing slot 3 first brings slots 0 to 2 into being, as empty sets of size 0.
    sets[3] = both;
    EXPECT_EQ(sets[0].size(), 0);
    EXPECT_EQ(sets[0].ones(), 0);
    SimpleVector<BitArray> copy(0, 1);
    copy = sets;
    sets[3] += 5;  // grows nothing: bit 5 of an 8-bit set
    EXPECT_EQ(copy[3].toString(), "1-2");
    EXPECT_EQ(sets[3].toString(), "1-2,5");
}

}  // namespace
