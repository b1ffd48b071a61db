// Small generic algorithms: combinations, unique insertion, comparators, pointer ranges, functors.
#include "util/Algorithms.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "util/String.h"

namespace {

using Combo = std::vector<int>;

// Every combination reached from the first one, the first included.
std::vector<Combo> all_combinations(const std::vector<int>& pool, int k) {
    // The first combination is the first k elements of the pool, so k must not exceed pool.size(),
    // or the range would run past the end.
    Combo c(pool.begin(), pool.begin() + k);
    std::vector<Combo> out{c};
    while (next_combination(pool.begin(), pool.end(), c.begin(), c.end(), k)) out.push_back(c);
    EXPECT_EQ(c, out.back());  // the last call leaves the combination alone
    return out;
}

TEST(NextCombination, TwoOfFourInOrder) {
    EXPECT_EQ(all_combinations({1, 2, 3, 4}, 2),
              (std::vector<Combo>{{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}));
}

// The counts are the binomials of 6: 6 over 3 gives 20, and k = 6 leaves one combination, so the
// first call already ends the loop.
TEST(NextCombination, VisitsEachCombinationOnce) {
    std::vector<int> pool{10, 20, 30, 40, 50, 60};
    struct Case {
        int k;
        size_t count;
    };
    for (Case c : {Case{1, 6}, Case{3, 20}, Case{5, 6}, Case{6, 1}}) {
        auto got = all_combinations(pool, c.k);
        EXPECT_EQ(got.size(), c.count) << c.k;
        // The pool is ascending, so each combination must be strictly greater than the one before.
        // That rules out repeats, and together with the count it shows that none is missing.
        for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]) << c.k;
    }
}

TEST(NextCombination, RefusesWhatIsNoCombination) {
    std::vector<int> pool{1, 2, 3};
    // 9 is not in the pool, so there is no position to advance from: the call returns 0 and must
    // leave the range as it was.
    Combo stranger{9, 1};
    EXPECT_EQ(next_combination(pool.begin(), pool.end(), stranger.begin(), stranger.end(), 2), 0);
    EXPECT_EQ(stranger, (Combo{9, 1}));
    Combo too_long{2, 3};  // k larger than what is left of the pool after 2
    EXPECT_EQ(next_combination(pool.begin(), pool.end(), too_long.begin(), too_long.end(), 3), 0);
    // A k of 0 is refused in the same way, whatever the range holds.
    EXPECT_EQ(next_combination(pool.begin(), pool.end(), too_long.begin(), too_long.end(), 0), 0);
}

TEST(NextCombination, PointerPool) {
    int cores[3] = {0, 1, 2};
    std::vector<int*> pool{&cores[0], &cores[1], &cores[2]};
    std::vector<int*> c{&cores[0], &cores[1]};
    // The last position moves from cores[1] to cores[2] while the first stays, as it would with a
    // pool of plain values.
    ASSERT_EQ(next_combination(pool.begin(), pool.end(), c.begin(), c.end(), 2), 1);
    EXPECT_EQ(c, (std::vector<int*>{&cores[0], &cores[2]}));
}

TEST(InsertUnique, AppendsOnlyNewValues) {
    std::vector<string> names;
    // The first occurrence fixes the position, and the empty string counts as a value like the
    // others: it is added once and its repeat is dropped.
    for (const char* n : {"b", "a", "b", "", "a", ""}) insert_unique(string(n), names);
    EXPECT_EQ(names, (std::vector<string>{"b", "a", ""}));
    std::vector<int> ids;
    for (int i : {3, 3, 1}) insert_unique(i, ids);
    EXPECT_EQ(ids, (std::vector<int>{3, 1}));
}

TEST(ElementCompare, ValuesAndAddresses) {
    int a = 1, b = 2;
    EXPECT_EQ(elementCompare(&a, &b), -1);
    EXPECT_EQ(elementCompare(&b, &a), 1);
    EXPECT_EQ(elementCompare(&a, &a), 0);
    // The array stays uninitialised because only the addresses in lo and hi are compared. Both
    // point into one array, which gives them a defined order.
    int arr[2];
    int* lo = &arr[0];
    int* hi = &arr[1];
    EXPECT_EQ(elementCompare<int*>(&lo, &hi), -1);
    EXPECT_EQ(elementCompare<int*>(&hi, &lo), 1);
    EXPECT_EQ(elementCompare<int*>(&lo, &lo), 0);
}

// Stands in for SimpleVector: size() and read-only indexing.
struct FakeArray {
    std::vector<string> items;
    int size() const { return static_cast<int>(items.size()); }
    const string& operator[](int i) const { return items[static_cast<size_t>(i)]; }
};

TEST(ConvertToStdVector, ReplacesTarget) {
    // The target starts longer than the source, so an element left over from before would show in
    // the comparison.
    std::vector<string> to{"stale", "stale", "stale"};
    convertToStdVector(FakeArray{{"x", "y"}}, to);
    EXPECT_EQ(to, (std::vector<string>{"x", "y"}));
    convertToStdVector(FakeArray{}, to);
    EXPECT_TRUE(to.empty());
}

TEST(ForEachNonzero, DeletesObjectsLeavesSlots) {
    std::vector<int*> range{new int(1), nullptr, new int(2), nullptr};
    // The copy keeps the pointer values from before the deletes. Comparing against it shows that
    // free_ptr with its default arguments leaves the slot alone, although it receives the slot by
    // reference.
    std::vector<int*> before = range;
    int calls = 0;
    for_each_nonzero(range.begin(), range.end(), [&](int*& p) {
        ++calls;
        free_ptr<int>{}(p);
    });
    EXPECT_EQ(calls, 2);  // a leak or a double free would show under ASan
    EXPECT_EQ(range, before);
    std::vector<int*> nulls(3, nullptr);
    for_each_nonzero(nulls.begin(), nulls.end(), free_ptr<int, DeleteSingle, DontZeroPtr>{});
}

// Base and derived count in separate fields, so the test can tell which scrub() ran on an object.
struct Allocation {
    virtual ~Allocation() = default;
    virtual void scrub() { ++base_calls; }
    int base_calls = 0;
};
struct DerivedAllocation : Allocation {
    void scrub() override { ++derived_calls; }
    int derived_calls = 0;
};

TEST(GenericFunctor, DispatchesVirtualMembersOverAList) {
    Allocation a;
    DerivedAllocation d;
    Allocation after_null;
    UiList<Allocation> list;
    list.insert_last(&a);
    list.insert_last(&d);
    list.insert_last(nullptr);
    list.insert_last(&after_null);
    auto* cursor_before = list.get_cur();
    // The functor holds a pointer to the base member. Calling through it still dispatches
    // virtually, so d counts in derived_calls and its base_calls stays 0.
    GenericFunctor<Allocation> scrub(&Allocation::scrub);
    for_each_in_list(list, scrub);
    EXPECT_EQ(a.base_calls, 1);
    EXPECT_EQ(d.derived_calls, 1);
    EXPECT_EQ(d.base_calls, 0);
    EXPECT_EQ(after_null.base_calls, 0);  // the walk stops at the null element
    EXPECT_EQ(list.get_cur(), cursor_before);
    UiList<Allocation> empty;
    for_each_in_list(empty, scrub);
}

struct RoutedInts : RoutableContainerBase<std::vector<int>, int> {
    int route(OxStream&) override { return 1; }
};

TEST(RoutableContainerBase, BaseRouteFails) {
    RoutableContainerBase<std::vector<int>, int> plain;
    plain.push_back(4);
    RoutedInts routed;
    RoutableContainerBase<std::vector<int>, int>& as_base = routed;
    // Aligned raw bytes give route() a reference to bind without building an OxStream. This holds
    // only while both route() versions ignore their argument.
    alignas(std::max_align_t) unsigned char storage[64] = {};  // neither route touches the stream
    auto& stream = *reinterpret_cast<OxStream*>(storage);
    EXPECT_EQ(plain.route(stream), 0);
    EXPECT_EQ(as_base.route(stream), 1);
}

}  // namespace
