// ResourceAmount: bounds and fit tests by connotation, real and virtual changes over the time points,
// the requirement moves and the unsigned variant's capped decrease.
#include "util/ResourceAmount.h"
#include "util/ResourceAmountDiscrete.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <initializer_list>
#include <utility>

namespace {

// Points are given by their slots; the slots are deliberately not the indexes, so that a mix-up of
// point index and slot shows.
class TimePointsTest : public ::testing::Test {
protected:
    void TearDown() override { virtual_spaces()->resetToNow(0); }

    static void setPoints(std::initializer_list<int> slots, int current, int last) {
        VirtualSpaces* table = virtual_spaces();
        table->spaceSlots.resize(0);
        for (int s : slots) table->spaceSlots.insert(s);
        table->numSpaces = static_cast<int>(slots.size());
        table->currentSpace = current;
        table->lastSpace = last;
    }

    template <class A, class V>
    static void setAmounts(A& amount, std::initializer_list<V> values) {
        int p = 0;
        for (V v : values) {
            amount.increaseVirtual(static_cast<V>(v - amount.getVirtual(p)), p, p);
            ++p;
        }
    }
};

template <class A>
class ResourceAmountTypedTest : public TimePointsTest {
protected:
    using V = decltype(std::declval<A>().getReal());
};

using AmountTypes =
    ::testing::Types<ResourceAmount<int>, ResourceAmount<unsigned long>, ResourceAmountUnsigned<unsigned long, long>>;
TYPED_TEST_SUITE(ResourceAmountTypedTest, AmountTypes);

TYPED_TEST(ResourceAmountTypedTest, AvailableBoundIsTheLeastFree) {
    using V = typename TestFixture::V;
    this->setPoints({2, 0, 1}, 0, 2);
    TypeParam a(AMOUNT_AVAILABLE);
    this->setAmounts(a, {V{5}, V{3}, V{4}});
    EXPECT_EQ(a.getVirtual(0, 2), V{3});
    EXPECT_EQ(a.getVirtual(), V{3});
    int p = 7;
    EXPECT_EQ(a.testVirtual(V{3}, V{0}, p), 1);
    EXPECT_EQ(p, -1);
    EXPECT_EQ(a.testVirtual(V{4}, V{0}, p), 0);
    EXPECT_EQ(p, 1);
    EXPECT_EQ(a.testVirtual(V{4}, V{0}), 0);
}

TYPED_TEST(ResourceAmountTypedTest, UsedBoundIsThePeakLoad) {
    using V = typename TestFixture::V;
    this->setPoints({1, 2, 0}, 0, 2);
    TypeParam a(AMOUNT_USED);
    this->setAmounts(a, {V{1}, V{4}, V{2}});
    EXPECT_EQ(a.getVirtual(0, 2), V{4});
    int p = 7;
    EXPECT_EQ(a.testVirtual(V{1}, V{5}, p), 1);
    EXPECT_EQ(p, -1);
    EXPECT_EQ(a.testVirtual(V{2}, V{5}, p), 0);
    EXPECT_EQ(p, 1);

    virtual_spaces()->currentSpace = 2;  // the test and the bound cover only the current range
    EXPECT_EQ(a.testVirtual(V{2}, V{4}, p), 1);
    EXPECT_EQ(a.getVirtual(), V{2});
    virtual_spaces()->currentSpace = 0;
    virtual_spaces()->lastSpace = 0;
    EXPECT_EQ(a.getVirtual(), V{1});
}

TYPED_TEST(ResourceAmountTypedTest, RealChangesReachPointsUpToLast) {
    using V = typename TestFixture::V;
    this->setPoints({4, 3, 2, 1, 0}, 1, 3);
    TypeParam a(AMOUNT_USED);
    a.setReal(V{5}, 4);
    a.increaseReal(V{2});  // up to the last point, 3
    EXPECT_EQ(a.getReal(), V{7});
    for (int p = 0; p <= 3; ++p) EXPECT_EQ(a.getVirtual(p), V{7}) << p;
    EXPECT_EQ(a.getVirtual(4), V{5});
    a.increaseReal(V{1}, -1);  // a negative last changes only the real amount
    EXPECT_EQ(a.getReal(), V{8});
    EXPECT_EQ(a.getVirtual(0), V{7});
    a.decreaseReal(V{2}, 0);
    EXPECT_EQ(a.getReal(), V{6});
    EXPECT_EQ(a.getVirtual(0), V{5});
    EXPECT_EQ(a.getVirtual(1), V{7});
}

TYPED_TEST(ResourceAmountTypedTest, ResetVirtualCopiesThePreviousPoint) {
    using V = typename TestFixture::V;
    this->setPoints({3, 1, 4, 0, 2}, 0, 4);
    TypeParam a(AMOUNT_AVAILABLE);
    a.setReal(V{9}, -1);
    this->setAmounts(a, {V{1}, V{2}, V{3}, V{4}, V{5}});
    a.resetVirtual(0);
    EXPECT_EQ(a.getVirtual(0), V{9});
    a.resetVirtual(4);
    EXPECT_EQ(a.getVirtual(4), V{4});
    EXPECT_EQ(a.getVirtual(3), V{4});
}

TYPED_TEST(ResourceAmountTypedTest, RequirementMovesFollowTheConnotation) {
    using V = typename TestFixture::V;
    this->setPoints({0, 1, 2, 3}, 1, 2);
    for (_amount_connotation c : {AMOUNT_AVAILABLE, AMOUNT_USED}) {
        TypeParam a(c);
        a.setReal(V{10}, 3);
        a.increaseRequirement(V{2});
        a.decreaseVirtualResourcesByRequirements();  // takes the demand over the current range
        V taken = c == AMOUNT_AVAILABLE ? V{8} : V{12};
        EXPECT_EQ(a.getVirtual(0), V{10});
        EXPECT_EQ(a.getVirtual(1), taken);
        EXPECT_EQ(a.getVirtual(2), taken);
        EXPECT_EQ(a.getVirtual(3), V{10});
        EXPECT_EQ(a.getReal(), V{10});
        a.increaseVirtualResourcesByRequirements();
        EXPECT_EQ(a.getVirtual(1), V{10});

        a.decreaseRealResourcesByRequirements();  // real and points 0 to the last
        EXPECT_EQ(a.getReal(), taken);
        EXPECT_EQ(a.getVirtual(0), taken);
        EXPECT_EQ(a.getVirtual(2), taken);
        EXPECT_EQ(a.getVirtual(3), V{10});
        a.increaseRealResourcesByRequirements();
        EXPECT_EQ(a.getReal(), V{10});
        a.resetRequirement();
        EXPECT_EQ(a.getAmountRequirement(), V{0});
    }
}

using ResourceAmountTest = TimePointsTest;
using Unsigned = ResourceAmountUnsigned<unsigned long, long>;

TEST_F(ResourceAmountTest, NegativeRequirementMovesNothing) {
    ResourceAmount<int> counted(AMOUNT_USED);
    counted.decreaseRequirement(2);
    EXPECT_EQ(counted.getAmountRequirement(), -2);
    EXPECT_EQ(counted.getBoundedAmountRequirement(), 0);
    counted.decreaseRealResourcesByRequirements();
    EXPECT_EQ(counted.getReal(), 0);

    Unsigned consumable;
    EXPECT_EQ(consumable.amountConnotation(), AMOUNT_USED);
    consumable.decreaseRequirement(2);  // wraps; read as signed it is -2
    EXPECT_EQ(consumable.getBoundedAmountRequirement(), 0UL);
    ResourceAmount<unsigned long> plain(AMOUNT_USED);
    plain.decreaseRequirement(2);
    EXPECT_EQ(plain.getBoundedAmountRequirement(), ULONG_MAX - 1);
}

TEST_F(ResourceAmountTest, UnsignedDecreaseTakesAtMostTheRealAmount) {
    setPoints({1, 0, 2}, 0, 2);
    Unsigned a;
    a.setReal(3, 2);
    setAmounts(a, {3UL, 5UL, 2UL});
    a.decreaseReal(5);
    EXPECT_EQ(a.getReal(), 0UL);
    EXPECT_EQ(a.getVirtual(0), 0UL);
    EXPECT_EQ(a.getVirtual(1), 2UL);
    EXPECT_EQ(a.getVirtual(2), 0UL);  // held less than was taken: 0, not a wrapped-around amount

    // The by-requirements moves reach the capped decrease through the base.
    Unsigned b;
    b.setReal(3, 2);
    b.increaseRequirement(5);
    ResourceAmount<unsigned long>& base = b;
    base.increaseRealResourcesByRequirements();  // a used amount gives the demand back
    EXPECT_EQ(b.getReal(), 0UL);
}

TEST_F(ResourceAmountTest, FitTestDoesNotWrapAround) {
    setPoints({0, 1}, 0, 1);
    // An available unsigned amount with 3 free: a request of 5 must not fit.
    ResourceAmount<unsigned long> freeMemory(AMOUNT_AVAILABLE);
    setAmounts(freeMemory, {3UL, 8UL});
    int p = 7;
    EXPECT_EQ(freeMemory.testVirtual(5, 0, p), 0);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(freeMemory.testVirtual(3, 0, p), 1);
    Unsigned available(AMOUNT_AVAILABLE);
    setAmounts(available, {8UL, 3UL});
    EXPECT_EQ(available.testVirtual(5, 0, p), 0);
    EXPECT_EQ(p, 1);

    // Sums past the type's range fail instead of wrapping or overflowing.
    ResourceAmount<unsigned long> used(AMOUNT_USED);
    setAmounts(used, {ULONG_MAX - 1, 0UL});
    EXPECT_EQ(used.testVirtual(5, ULONG_MAX, p), 0);
    ResourceAmount<int> count(AMOUNT_USED);
    setAmounts(count, {INT_MAX, 0});
    EXPECT_EQ(count.testVirtual(1, INT_MAX, p), 0);
    ResourceAmount<int> left(AMOUNT_AVAILABLE);
    setAmounts(left, {INT_MIN + 1, 0});
    EXPECT_EQ(left.testVirtual(5, INT_MIN, p), 0);
}

TEST_F(ResourceAmountTest, RangesOnlyTouchPointsOfTheTable) {
    setPoints({1, 0}, 0, 9);  // a last point beyond the table
    ResourceAmount<int> a(AMOUNT_USED);
    a.increaseVirtual(1, -3, 9);
    a.increaseReal(10);
    EXPECT_EQ(a.getVirtual(0), 11);
    EXPECT_EQ(a.getVirtual(1), 11);
    a.resetVirtual(5);  // not a point: nothing
    EXPECT_EQ(a.getVirtual(0), 11);
    a.increaseVirtual(4, 1, 0);  // first after last: nothing
    EXPECT_EQ(a.getVirtual(1), 11);
}

// A range read is the bound of the point reads over the range, whatever the range covers: points whose
// slots are permuted, a slot past what the book ever stored (it reads slot 0), a negative slot, and
// indexes before 0 or past the table (slot 0 too).
TEST_F(ResourceAmountTest, RangeReadsAreTheBoundOfThePointReads) {
    setPoints({3, 0, 7, 1, -1, 2}, 0, 5);
    for (_amount_connotation c : {AMOUNT_AVAILABLE, AMOUNT_USED}) {
        ResourceAmount<int> a(c);
        a.increaseReal(20);  // slot 0 holds 20; slot 7 is never stored
        int v = 5;
        for (int s : {3, 1, 2}) {
            a.increaseVirtual(v, s == 3 ? 0 : s == 1 ? 3 : 5, s == 3 ? 0 : s == 1 ? 3 : 5);
            v += 20;
        }
        for (int first = -2; first <= 8; ++first)
            for (int last = first - 1; last <= 9; ++last) {
                int expected = a.getVirtual(first);
                for (int i = first + 1; i <= last; ++i)
                    expected = a.boundByAmountConnotation(expected, a.getVirtual(i));
                EXPECT_EQ(a.getVirtual(first, last), expected) << c << " " << first << ".." << last;
            }
    }
}

TEST_F(ResourceAmountTest, TextFormNamesSlots) {
    setPoints({2, 0, 1}, 1, 2);
    ResourceAmount<int> a(AMOUNT_USED);
    a.setReal(5, -1);
    a.increaseRequirement(1);
    setAmounts(a, {5, 6, 7});
    EXPECT_EQ(string(a), "cVS:1 Real:5 Req:1 V2:5 V0:6 V1:7");
    Unsigned big;
    big.setReal(ULONG_MAX, -1);
    virtual_spaces()->numSpaces = 1;
    EXPECT_EQ(string(big), "cVS:1 Real:18446744073709551615 Req:0 V2:0");
}

// Books are made on any thread (a machine report decoded on a connection thread) while a backfill cycle resets
// and grows the time points on its own: each new book takes a point count the cycle set.
TEST_F(TimePointsTest, BooksMadeBesideACycleTakeAWholePointCount) {
    VirtualSpaces* table = virtual_spaces();
    std::atomic<bool> done{false};
    std::thread cycle([&] {
        for (long now = 1; !done.load(); ++now) {
            table->resetToNow(now);
            table->growSpaceSlots(3);
            table->numSpaces = 3;
            table->cutBackToV0();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ResourceAmount<int> amount(AMOUNT_USED);
        ResourceAmountDiscrete cpus;
        EXPECT_EQ(amount.getReal(), 0);
        const int slots = cpus.storedSlots();
        EXPECT_TRUE(slots >= 1 && slots <= 3) << slots;
    }
    done = true;
    cycle.join();
}

}  // namespace
