// SimpleVector: indexing and growth rules, appends, removal, searches, copies and moves of the storage.
#include "util/SimpleVector.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "util/BitArray.h"
#include "util/String.h"
#include "util/Vector.h"

namespace {

// ---- Index edge cases, one table -------------------------------------------------------------------

struct IndexCase {
    const char* name;
    int capacity;
    int increment;
    int count;  // slots 0 to count-1 written before the indexing under test
    int index;
    int wantSlot;
    int wantCapacity;
    int wantCount;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class SimpleVectorIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(SimpleVectorIndexTest, YieldsDocumentedSlot) {
    const IndexCase& c = GetParam();
    SimpleVector<int> v(c.capacity, c.increment);
    for (int i = 0; i < c.count; ++i) v[i] = i;
    ASSERT_EQ(v.size(), c.count);
    int& slot = v[c.index];
    ASSERT_NE(v.begin(), nullptr);
    EXPECT_EQ(&slot - v.begin(), c.wantSlot);
    EXPECT_EQ(v.capacity(), c.wantCapacity);
    EXPECT_EQ(v.size(), c.wantCount);
    slot = 7;  // the slot is real storage (the sanitizers watch this write)
}

const IndexCase kIndexCases[] = {
    {"EmptyGrowsToIndexPlusOne", 0, 1, 0, 5, 5, 6, 6},
    {"DoublesWhenThatIsMore", 6, 1, 6, 6, 6, 12, 7},
    {"AnyIncrementAboveZeroDoubles", 4, 9, 4, 4, 4, 8, 5},
    {"InsideRaisesCount", 4, 0, 1, 2, 2, 4, 3},
    {"BelowCountKeepsCount", 4, 1, 3, 1, 1, 4, 3},
    {"NegativeYieldsSlot0", 4, 1, 2, -3, 0, 4, 2},
    {"GrowthOffPastEndYieldsLastSlot", 4, 0, 2, 10, 3, 4, 2},
    {"GrowthOffAtCapacityYieldsLastSlot", 4, 0, 4, 4, 3, 4, 4},
    {"NegativeIncrementIsGrowthOff", 4, -2, 0, 4, 3, 4, 0},
    // An array without storage still hands out a slot that exists: one default slot is made for it.
    {"EmptyGrowthOffGetsOneSlot", 0, 0, 0, 3, 0, 1, 0},
    {"EmptyNegativeIndexGetsOneSlot", 0, 1, 0, -1, 0, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SimpleVectorIndexTest, ::testing::ValuesIn(kIndexCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimpleVectorTest, GrowthSequenceFromEmpty) {
    SimpleVector<int> v(0, 1);
    v[5] = 1;
    EXPECT_EQ(v.capacity(), 6);
    EXPECT_EQ(v.size(), 6);
    v[6] = 2;
    EXPECT_EQ(v.capacity(), 12);
    EXPECT_EQ(v.size(), 7);
    EXPECT_EQ(v[5], 1);
    EXPECT_EQ(v[0], 0);  // new slots are value-initialised
}

TEST(SimpleVectorTest, ReadOnlyIndexingNeverGrows) {
    SimpleVector<int> v(3, 1);
    v[0] = 10;
    v[2] = 12;
    const SimpleVector<int>& c = v;
    EXPECT_EQ(c[2], 12);
    EXPECT_EQ(c[3], 10);   // past the capacity: slot 0
    EXPECT_EQ(c[-1], 10);  // negative: slot 0
    EXPECT_EQ(v.capacity(), 3);
    EXPECT_EQ(v.size(), 3);

    const SimpleVector<string> empty(0, 1);
    EXPECT_EQ(empty[4], "");  // no storage: a default element
    EXPECT_EQ(empty.capacity(), 0);
}

TEST(SimpleVectorTest, ResizeRules) {
    SimpleVector<int> off(4, 0);
    for (int i = 0; i < 4; ++i) off[i] = i + 1;
    EXPECT_EQ(off.resize(10), -1);
    EXPECT_EQ(off.size(), 4);
    EXPECT_EQ(off.resize(-1), -1);
    EXPECT_EQ(off.resize(2), 2);
    EXPECT_EQ(off.size(), 2);
    EXPECT_EQ(off.resize(4), -1);  // at the capacity with growth off
    EXPECT_EQ(SimpleVector<int>(0, 0).resize(0), -1);
    off.resize(3);
    EXPECT_EQ(off[2], 3);  // shrinking kept the slot's value

    SimpleVector<int> on(4, 1);
    on[1] = 5;
    EXPECT_EQ(on.resize(4), 4);  // at the capacity: grows to twice it
    EXPECT_EQ(on.capacity(), 8);
    EXPECT_EQ(on.resize(20), 20);
    EXPECT_EQ(on.capacity(), 21);
    EXPECT_EQ(on[1], 5);
}

TEST(SimpleVectorTest, InsertAppendsThroughIndexing) {
    SimpleVector<int> v(4, 1);
    for (int i = 0; i < 4; ++i) v.insert(i);
    EXPECT_EQ(v.insert(4), 4);
    EXPECT_EQ(v.capacity(), 8);
    EXPECT_EQ(v.size(), 5);

    SimpleVector<int> full(2, 0);
    full.insert(1);
    full.insert(2);
    EXPECT_EQ(full.insert(3), 2);  // growth off: lands in the last slot
    EXPECT_EQ(full.size(), 2);
    EXPECT_EQ(full[1], 3);
}

TEST(SimpleVectorTest, InsertArrayGrowsOnceAndKeepsOrder) {
    SimpleVector<int> v(2, 1);
    v.insert(1);
    v.insert(2);
    SimpleVector<int> more(0, 1);
    for (int i = 3; i <= 7; ++i) more.insert(i);
    v.insert(more);
    EXPECT_EQ(v.capacity(), 7);  // grown once, to the highest index + 1
    ASSERT_EQ(v.size(), 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(v[i], i + 1);

    v.insert(v);  // onto itself
    ASSERT_EQ(v.size(), 14);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(v[i], i % 7 + 1);
}

TEST(SimpleVectorTest, RemoveRules) {
    SimpleVector<int> one(1, 1);
    one.insert(9);
    EXPECT_EQ(one.remove(0), 0);
    EXPECT_EQ(one.size(), 0);
    EXPECT_EQ(one.remove(0), -1);

    SimpleVector<int> v(4, 1);
    for (int i = 0; i < 4; ++i) v.insert(i);
    EXPECT_EQ(v.remove(4), -1);
    EXPECT_EQ(v.remove(-1), -1);
    EXPECT_EQ(v.remove(1), 0);
    ASSERT_EQ(v.size(), 3);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 3);
    EXPECT_EQ(v.begin()[3], 3);  // the vacated slot keeps its old value
}

struct Recorded {
    static inline std::vector<std::array<int, 2>> calls;
    static int cmp(const int& sought, const int& element) {
        calls.push_back({sought, element});
        return sought == element % 10 ? 0 : 1;
    }
};

TEST(SimpleVectorTest, SearchesUseComparatorWithSoughtFirst) {
    SimpleVector<int> v(0, 1);
    v.insert(11);
    v.insert(22);
    v.insert(32);
    Recorded::calls.clear();
    EXPECT_EQ(v.locate(2, 0, Recorded::cmp), 1);
    ASSERT_EQ(Recorded::calls.size(), 2u);
    EXPECT_EQ(Recorded::calls[0][0], 2);
    EXPECT_EQ(Recorded::calls[0][1], 11);
    EXPECT_EQ(v.locate(2, 2, Recorded::cmp), 2);
    EXPECT_EQ(v.locate(2, -5, Recorded::cmp), 1);  // a negative start counts from 0

    Recorded::calls.clear();
    EXPECT_EQ(v.locate(2, v.size(), Recorded::cmp), -1);
    EXPECT_TRUE(Recorded::calls.empty());

    EXPECT_EQ(v.find(22), 1);
    EXPECT_EQ(v.find(2), 0);
    EXPECT_EQ(v.locate(99, 0), -1);
}

TEST(SimpleVectorTest, FindOfArray) {
    SimpleVector<string> empty(0, 1);
    SimpleVector<string> names(0, 1);
    names.insert("alpha");
    names.insert("beta");
    SimpleVector<string> other(0, 1);
    other.insert("gamma");
    EXPECT_EQ(empty.find(names), 0);
    EXPECT_EQ(names.find(empty), 0);
    EXPECT_EQ(names.find(other), 0);
    other.insert(string("beta"));  // equal text, different object
    EXPECT_EQ(names.find(other), 1);
}

TEST(SimpleVectorTest, PointerElementsAreNeverDeleted) {
    int a = 1, b = 2;  // on the stack: a delete would trip the sanitizer
    SimpleVector<int*> v(0, 1);
    v.insert(&a);
    v.insert(&b);
    v[5];  // grows: new slots are null
    EXPECT_EQ(v[4], nullptr);
    EXPECT_EQ(v.find(&b), 1);
    EXPECT_EQ(v.remove(0), 0);
    v.clear();
    EXPECT_EQ(v.capacity(), 0);
    EXPECT_EQ(v.increment(), 1);
}

TEST(SimpleVectorTest, AssignMovesStorageThroughBase) {
    SimpleVector<int> a(4, 2);
    a.insert(1);
    a.insert(2);
    Vector<int> b(1, 7);
    b.insert(9);
    GenericVector* target = &b;
    a.assign(target);
    ASSERT_EQ(b.size(), 2);
    EXPECT_EQ(b[1], 2);
    EXPECT_EQ(b.capacity(), 4);
    EXPECT_EQ(b.increment(), 2);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.capacity(), 0);
    EXPECT_EQ(a.increment(), 2);
    a.assign(&a);  // onto itself: nothing happens
    EXPECT_EQ(a.capacity(), 0);
}

TEST(SimpleVectorDeathTest, AssignToOtherElementTypeIsFatal) {
    SimpleVector<int> a(1, 1);
    SimpleVector<long> b(1, 1);
    EXPECT_DEATH(a.assign(&b), "same element type");
}

// ---- The same behaviour over the element types the system stores --------------------------------

template <class T>
T make(int k);
template <>
int make<int>(int k) {
    return k * 3 + 1;
}
template <>
string make<string>(int k) {
    return string::format("element %d with a text long enough for the heap", k);
}
template <>
BitArray make<BitArray>(int k) {
    BitArray bits(k + 70);
    bits += k;
    bits += k + 65;
    return bits;
}
std::array<int, 64> pointees;
template <>
int* make<int*>(int k) {
    return &pointees[k];
}

template <class T>
class SimpleVectorTypedTest : public ::testing::Test {};

using ElementTypes = ::testing::Types<int, string, BitArray, int*>;
TYPED_TEST_SUITE(SimpleVectorTypedTest, ElementTypes);

TYPED_TEST(SimpleVectorTypedTest, GrowthKeepsElementsAndDefaultsNewSlots) {
    SimpleVector<TypeParam> v(1, 1);
    for (int k = 0; k < 20; ++k) v[k] = make<TypeParam>(k);
    v[40];
    ASSERT_EQ(v.size(), 41);
    for (int k = 0; k < 20; ++k) EXPECT_TRUE(v[k] == make<TypeParam>(k)) << k;
    EXPECT_TRUE(v[30] == TypeParam{});
}

TYPED_TEST(SimpleVectorTypedTest, RemoveAndAppendKeepOrder) {
    SimpleVector<TypeParam> v(0, 1);
    for (int k = 0; k < 5; ++k) v.insert(make<TypeParam>(k));
    ASSERT_EQ(v.remove(0), 0);
    ASSERT_EQ(v.remove(3), 0);
    SimpleVector<TypeParam> tail(0, 1);
    tail.insert(make<TypeParam>(9));
    v.insert(tail);
    ASSERT_EQ(v.size(), 4);
    const int want[] = {1, 2, 3, 9};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(v[i] == make<TypeParam>(want[i])) << i;
    EXPECT_EQ(v.locate(make<TypeParam>(3), 0), 2);
    EXPECT_EQ(v.find(make<TypeParam>(0)), 0);
}

TYPED_TEST(SimpleVectorTypedTest, CopyIsDeepAndMoveEmptiesSource) {
    SimpleVector<TypeParam> a(8, 3);
    for (int k = 0; k < 3; ++k) a.insert(make<TypeParam>(k));
    SimpleVector<TypeParam> b(1, 1);
    b = a;
    EXPECT_EQ(b.capacity(), 8);
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.increment(), 3);
    b[0] = make<TypeParam>(7);
    EXPECT_TRUE(a[0] == make<TypeParam>(0));
    b = b;  // self-assignment keeps the elements
    EXPECT_TRUE(b[0] == make<TypeParam>(7));

    SimpleVector<TypeParam> c(2, 1);
    c.insert(make<TypeParam>(5));
    a.assign(&c);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.capacity(), 0);
    ASSERT_EQ(c.size(), 3);
    EXPECT_TRUE(c[2] == make<TypeParam>(2));

    SimpleVector<TypeParam> d(std::move(c));
    EXPECT_EQ(d.size(), 3);
    EXPECT_EQ(c.capacity(), 0);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
