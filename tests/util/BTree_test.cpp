// BTree and BT_Path: searches, walks in both directions, gaps, splits and merges against std::set.
#include "util/BTree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <vector>

namespace {

// Elements and keys are small positive integers carried in the pointers themselves.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }
// Undoes P(). A null pointer becomes 0, which the tests read as "no element", so 0 must not be
// used as an element.
intptr_t V(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Compares instead of subtracting, since a difference of two intptr_t values could lose its sign
// when narrowed to int.
int int_compare(const void* key, const void* element) {
    intptr_t k = V(key);
    intptr_t e = V(element);
    return k < e ? -1 : (k > e ? 1 : 0);
}

// Inserts v unless present; 1 when inserted.
int add(BT_Path& path, BT_Path::Stack& s, intptr_t v) {
    // The search does more than look for a duplicate: when it fails, it leaves the stack in the
    // gap where v belongs, and insert_element puts v there.
    if (path.locate_value(s, P(v))) return 0;
    return path.insert_element(s, P(v));
}

// Returns 1 when v was removed, 0 when it was absent and -1 when the tree handed back a different
// element, so a wrong deletion can't pass for a missing one.
int remove(BT_Path& path, BT_Path::Stack& s, intptr_t v) {
    if (!path.locate_value(s, P(v))) return 0;
    return path.delete_element(s) == P(v) ? 1 : -1;
}

// Uses a stack of its own, so the position in a caller's stack is not moved. The walk ends at the
// first null.
std::vector<intptr_t> forward(BT_Path& path) {
    BT_Path::Stack s;
    std::vector<intptr_t> out;
    for (void* p = path.locate_first(s); p; p = path.locate_next(s)) out.push_back(V(p));
    return out;
}

std::vector<intptr_t> backward(BT_Path& path) {
    BT_Path::Stack s;
    std::vector<intptr_t> out;
    for (void* p = path.locate_last(s); p; p = path.locate_previous(s)) out.push_back(V(p));
    return out;
}

// Walking both ways checks the links in each direction, not just the contents. A failing ASSERT
// leaves only this helper; the calling test goes on.
void expect_same(BT_Path& path, const std::set<intptr_t>& model) {
    ASSERT_TRUE(path.tree()->check());
    ASSERT_EQ(path.tree()->count(), static_cast<int>(model.size()));
    ASSERT_EQ(forward(path), std::vector<intptr_t>(model.begin(), model.end()));
    ASSERT_EQ(backward(path), std::vector<intptr_t>(model.rbegin(), model.rend()));
}

TEST(BTreeTest, EmptyTreeYieldsNothing) {
    BTree t(64, int_compare);
    EXPECT_EQ(t.order(), 64);
    EXPECT_EQ(t.level(), -1);
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.comparator(), &int_compare);
    EXPECT_TRUE(t.check());
    BT_Path path(&t);
    BT_Path::Stack s;
    EXPECT_EQ(path.locate_first(s), nullptr);
    EXPECT_EQ(path.locate_last(s), nullptr);
    // Neither failed search above gave the stack a position, so stepping from it yields null in
    // both directions.
    EXPECT_EQ(path.locate_next(s), nullptr);
    EXPECT_EQ(path.locate_previous(s), nullptr);
    EXPECT_EQ(path.locate_value(s, P(5)), nullptr);
    EXPECT_EQ(path.delete_element(s), nullptr);
    EXPECT_EQ(path.insert_element(s, nullptr), 0);
    // An empty tree takes an element whatever the stack.
    s.clear();
    // The level counts from 0 for a single node, and -1 means no node at all. Deleting the only
    // element brings -1 back and empties the stack.
    EXPECT_EQ(path.insert_element(s, P(5)), 1);
    EXPECT_EQ(t.level(), 0);
    EXPECT_EQ(path.delete_element(s), P(5));
    EXPECT_EQ(t.level(), -1);
    EXPECT_EQ(s.size(), 0);
    EXPECT_TRUE(t.check());
}

TEST(BTreeTest, ComparatorGetsTheSoughtKeyFirst) {
    // Elements are even numbers; the key is compared by its half, which only works when it comes first.
    BTree t(4, [](const void* key, const void* element) { return int_compare(P(V(key) * 2), element); });
    BT_Path path(&t);
    BT_Path::Stack s;
    for (intptr_t v = 2; v <= 40; v += 2) {
        // Key v / 2 is doubled by the comparator and so stands for v itself. The search fails in
        // the gap for v, which the insertion then fills.
        ASSERT_EQ(path.locate_value(s, P(v / 2)), nullptr);
        ASSERT_EQ(path.insert_element(s, P(v)), 1);
    }
    EXPECT_EQ(path.locate_value(s, P(7)), P(14));
    // A comparator given to locate_value replaces the tree's.
    EXPECT_EQ(path.locate_value(s, P(14), int_compare), P(14));
    // With the plain comparator 15 is taken as it is and matches none of the even elements. The
    // tree's own comparator would have looked for 30 and found it.
    EXPECT_EQ(path.locate_value(s, P(15), int_compare), nullptr);
}

TEST(BTreeTest, FailedSearchStandsInTheGap) {
    BTree t(3, int_compare);
    BT_Path path(&t);
    BT_Path::Stack s;
    for (intptr_t v = 10; v <= 300; v += 10) add(path, s, v);
    for (intptr_t key : {5, 15, 95, 155, 295, 305}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(path.locate_value(s, P(key)), nullptr);
        // locate_next moves s, so a copy is taken first to try the other direction from the same
        // gap.
        BT_Path::Stack back = s;
        EXPECT_EQ(path.delete_element(s), nullptr);  // a gap holds no element
        // For key 95, up is (9 + 1) * 10 = 100 and down is 90. At the edges, key 5 gives down = 0
        // and key 305 gives up = 310, which becomes 0: both stand for the null returned past
        // either end.
        intptr_t up = (key / 10 + 1) * 10;
        intptr_t down = key / 10 * 10;
        EXPECT_EQ(V(path.locate_next(s)), up > 300 ? 0 : up);
        EXPECT_EQ(V(path.locate_previous(back)), down);
    }
    // Insertion goes into the gap and leaves the stack on the new element.
    ASSERT_EQ(path.locate_value(s, P(155)), nullptr);
    ASSERT_EQ(path.insert_element(s, P(155)), 1);
    BT_Path::Stack back = s;
    EXPECT_EQ(V(path.locate_next(s)), 160);
    EXPECT_EQ(V(path.locate_previous(back)), 150);
    EXPECT_TRUE(t.check());
}

TEST(BTreeTest, DuplicatesAreKeptSideBySide) {
    BTree t(2, int_compare);
    BT_Path path(&t);
    BT_Path::Stack s;
    for (int round = 0; round < 3; ++round)
        for (intptr_t v = 1; v <= 20; ++v) {
            // The result is ignored on purpose. In the first round the stack ends in a gap, in
            // later rounds on an equal element, and insertion must work from both.
            path.locate_value(s, P(v));
            ASSERT_EQ(path.insert_element(s, P(v)), 1);
        }
    EXPECT_EQ(t.count(), 60);
    std::vector<intptr_t> walk = forward(path);
    ASSERT_EQ(walk.size(), 60u);
    // Three copies of each value stand together: indexes 0 to 2 hold 1, and indexes 57 to 59 hold
    // 20.
    for (size_t i = 0; i < walk.size(); ++i) EXPECT_EQ(walk[i], static_cast<intptr_t>(i / 3 + 1));
    // Each call searches afresh and takes out one copy, so three succeed, the fourth finds
    // nothing, and 57 of the 60 elements remain.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(remove(path, s, 7), 1);
    EXPECT_EQ(remove(path, s, 7), 0);
    EXPECT_EQ(t.count(), 57);
    EXPECT_TRUE(t.check());
}

TEST(BTreeTest, DeletingTwiceWithoutMovingRemovesOne) {
    BTree t(64, int_compare);
    BT_Path path(&t);
    BT_Path::Stack s;
    for (intptr_t v = 1; v <= 3; ++v) add(path, s, v);
    ASSERT_EQ(path.locate_value(s, P(2)), P(2));
    EXPECT_EQ(path.delete_element(s), P(2));
    // After the first deletion the stack stands in the gap that 2 left, not on 3. The second call
    // therefore finds nothing to delete, and the next step still reaches 3.
    EXPECT_EQ(path.delete_element(s), nullptr);
    EXPECT_EQ(V(path.locate_next(s)), 3);
}

TEST(BTreeDeathTest, BrokenUseIsFatal) {
    // EXPECT_DEATH runs its statement in a child process and matches the text against what that
    // process wrote to stderr, so the fatal exit doesn't end the test run.
    EXPECT_DEATH(BTree(1, int_compare), "Invalid B-tree order 1");
    // The walker takes its position before 51 is inserted through the other stack. Its next step
    // must be refused, because the nodes it remembers may have been split or shifted since.
    EXPECT_DEATH(
        {
            BTree t(4, int_compare);
            BT_Path path(&t);
            BT_Path::Stack walker;
            BT_Path::Stack other;
            for (intptr_t v = 1; v <= 50; ++v) add(path, other, v);
            path.locate_first(walker);
            add(path, other, 51);
            path.locate_next(walker);
        },
        "used after the tree was changed elsewhere");
    EXPECT_DEATH(
        {
            BTree t(4, nullptr);
            BT_Path path(&t);
            BT_Path::Stack s;
            path.locate_value(s, P(1));
        },
        "without a comparator");
    // A stack that may not grow serves while the tree is shallow enough, and is refused below that.
    EXPECT_DEATH(
        {
            BTree t(2, int_compare);
            BT_Path path(&t);
            BT_Path::Stack fixed(2, 0);
            for (intptr_t v = 1; v <= 3; ++v) add(path, fixed, v);
            if (path.locate_value(fixed, P(2)) != P(2)) return;
            for (intptr_t v = 4; v <= 40; ++v) add(path, fixed, v);
        },
        "may not grow");
}

class BTreeOrderTest : public ::testing::TestWithParam<int> {};

// Seeded random insertions and removals, each checked against std::set, small orders giving deep trees.
TEST_P(BTreeOrderTest, RandomSequencesMatchASet) {
    const int order = GetParam();
    BTree t(order, int_compare);
    BT_Path path(&t);
    BT_Path::Stack s;
    std::set<intptr_t> model;
    // The fixed seed makes a failure repeatable with the same standard library, while adding the
    // order gives each parameter its own sequence.
    std::mt19937 rng(1234 + order);
    // Order 64 needs many more elements than the small orders to reach a third level.
    const int range = order >= 64 ? 400000 : 3000;
    const int steps = order >= 64 ? 60000 : 12000;
    std::uniform_int_distribution<intptr_t> key(1, range);
    for (int i = 0; i < steps; ++i) {
        intptr_t v = key(rng);
        // Grow for the first half, shrink for the second, so both splits and merges run deep.
        bool insert = (rng() % 100) < (i < steps / 2 ? 70u : 30u);
        if (insert) {
            // Both sides report whether v was new: add() returns 0 for a value already present,
            // just as set::insert gives false.
            ASSERT_EQ(add(path, s, v), model.insert(v).second ? 1 : 0);
            if (model.count(v)) {
                // The stack stands on the new element: its neighbours are the set's.
                BT_Path::Stack back = s;
                auto it = model.find(v);
                auto after = std::next(it);
                ASSERT_EQ(V(path.locate_next(s)), after == model.end() ? 0 : *after);
                ASSERT_EQ(V(path.locate_previous(back)), it == model.begin() ? 0 : *std::prev(it));
            }
        } else {
            auto it = model.find(v);
            // The successor is read before the removal, since erasing from the set invalidates the
            // iterator. 0 stands for no successor.
            intptr_t succ = 0;
            if (it != model.end()) {
                auto after = std::next(it);
                succ = after == model.end() ? 0 : *after;
            }
            ASSERT_EQ(remove(path, s, v), it != model.end() ? 1 : 0);
            if (it != model.end()) {
                intptr_t pred = it == model.begin() ? 0 : *std::prev(it);
                model.erase(it);
                BT_Path::Stack back = s;
                // The stack now stands in the gap of the removed element, so one step each way
                // must give the neighbours noted beforehand.
                ASSERT_EQ(V(path.locate_next(s)), succ);
                ASSERT_EQ(V(path.locate_previous(back)), pred);
            }
        }
        // A full comparison walks the whole tree twice, so it runs only every 2000 steps. The
        // neighbour checks cover the steps between.
        if (i % 2000 == 0) expect_same(path, model);
        // The tree has been growing up to here. Level 2 means three levels of nodes, which shows
        // that the run really reached a deep tree before it starts to shrink.
        if (i == steps / 2) {
            EXPECT_GE(t.level(), 2);
        }
    }
    expect_same(path, model);
    // Draining from the smallest element keeps taking from the left edge, a pattern the random
    // removals don't produce, until the tree is empty and its level is -1 again.
    while (!model.empty()) {
        ASSERT_EQ(remove(path, s, *model.begin()), 1);
        model.erase(model.begin());
    }
    expect_same(path, model);
    EXPECT_EQ(t.level(), -1);
}

// A walk that deletes what it stands on visits every element once and keeps the others.
TEST_P(BTreeOrderTest, WalksMayDeleteTheirElement) {
    const int order = GetParam();
    // Modulus 1 deletes every element during the walk, while 7 deletes only one in seven, so the
    // walk meets both an emptying tree and one that stays nearly full.
    for (int modulus : {1, 2, 3, 7}) {
        SCOPED_TRACE(modulus);
        BTree t(order, int_compare);
        BT_Path path(&t);
        BT_Path::Stack s;
        std::set<intptr_t> model;
        for (intptr_t v = 1; v <= 2000; ++v) {
            add(path, s, v * 3);
            model.insert(v * 3);
        }
        std::vector<intptr_t> seen;
        // After a deletion the stack stands in the gap, so locate_next goes to the element that
        // followed and skips none. p stays usable because the value is in the pointer itself.
        for (void* p = path.locate_first(s); p; p = path.locate_next(s)) {
            seen.push_back(V(p));
            if ((V(p) / 3) % modulus == 0) {
                ASSERT_EQ(path.delete_element(s), p);
                model.erase(V(p));
            }
        }
        ASSERT_EQ(seen.size(), 2000u);
        for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<intptr_t>(3 * (i + 1)));
        expect_same(path, model);

        // Backwards as well.
        seen.clear();
        // Taken before the walk, because the model shrinks along with the tree while the elements
        // are being counted.
        size_t before = model.size();
        for (void* p = path.locate_last(s); p; p = path.locate_previous(s)) {
            seen.push_back(V(p));
            // Removes the odd multiples of 3. After modulus 2 only those are left, so this walk
            // empties the tree; after modulus 1 it starts on an empty one.
            if ((V(p) / 3) % 2 == 1) {
                ASSERT_EQ(path.delete_element(s), p);
                model.erase(V(p));
            }
        }
        ASSERT_EQ(seen.size(), before);
        expect_same(path, model);
    }
}

// Order 1 is fatal, so 2 is the tightest case here. The small orders split and merge often, while
// 64 tests wide nodes.
INSTANTIATE_TEST_SUITE_P(Orders, BTreeOrderTest, ::testing::Values(2, 3, 4, 5, 64));

}  // namespace
