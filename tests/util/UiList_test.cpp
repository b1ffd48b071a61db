// UiList and Set: cursor walks, deletion during a walk, null elements and node ownership.
#include "util/UiList.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/Set.h"

namespace {

// Checks the links both ways against the count and returns the elements head to tail.
template <class List>
std::vector<int*> links_of(const List& list) {
    std::vector<int*> out;
    typename List::cursor_t prev = nullptr;
    for (auto* l = list.head(); l; l = l->next) {
        EXPECT_EQ(l->previous, prev);
        out.push_back(l->elem);
        prev = l;
    }
    EXPECT_EQ(prev, list.tail());
    EXPECT_EQ(static_cast<int>(out.size()), list.count());
    return out;
}

template <class List>
class UiListTest : public ::testing::Test {
protected:
    int v[5] = {0, 1, 2, 3, 4};
    List list;
    void fill(int n) {
        for (int i = 0; i < n; ++i) list.insert_last(&v[i]);
        list.get_cur() = nullptr;
    }
};

using ListTypes = ::testing::Types<UiList<int>, Set<int>>;
TYPED_TEST_SUITE(UiListTest, ListTypes);

TYPED_TEST(UiListTest, WalkEndsOnTail) {
    auto& list = this->list;
    EXPECT_EQ(list.next(), nullptr);  // empty
    EXPECT_EQ(list.get_cur(), nullptr);
    this->fill(3);
    EXPECT_EQ(list.next(), &this->v[0]);
    EXPECT_EQ(list.next(), &this->v[1]);
    EXPECT_EQ(list.next(), &this->v[2]);
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.get_cur(), list.tail());
    EXPECT_EQ(list.next(), nullptr);  // stays at the end
}

TYPED_TEST(UiListTest, InsertPutsCursorOnNewNode) {
    auto& list = this->list;
    list.insert_last(&this->v[1]);
    EXPECT_EQ(list.get_cur(), list.tail());
    EXPECT_EQ(list.next(), nullptr);  // the new node is the tail
    list.insert_first(&this->v[0]);
    EXPECT_EQ(list.get_cur(), list.head());
    EXPECT_EQ(list.next(), &this->v[1]);
    EXPECT_EQ(links_of(list), (std::vector<int*>{&this->v[0], &this->v[1]}));
}

TYPED_TEST(UiListTest, DeleteDuringWalkContinuesWithFollower) {
    auto& list = this->list;
    int* v = this->v;
    this->fill(5);
    std::vector<int*> seen;
    // Delete the head, a middle element and the tail while walking.
    while (int* e = list.next()) {
        seen.push_back(e);
        if (*e == 0 || *e == 2 || *e == 4) {
            EXPECT_EQ(list.delete_elem(e), e);
            if (*e == 0) {
                EXPECT_EQ(list.get_cur(), nullptr);
            } else if (*e == 2) {
                EXPECT_EQ(list.get_cur()->elem, &v[1]);
            } else {
                EXPECT_EQ(list.get_cur(), list.tail());
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<int*>{&v[0], &v[1], &v[2], &v[3], &v[4]}));
    EXPECT_EQ(links_of(list), (std::vector<int*>{&v[1], &v[3]}));
}

TYPED_TEST(UiListTest, DeleteRemovesOnlyFirstOfDuplicates) {
    auto& list = this->list;
    int* v = this->v;
    list.insert_last(&v[1]);
    list.insert_last(&v[2]);
    list.insert_last(&v[1]);
    EXPECT_EQ(list.delete_elem(&v[1]), &v[1]);
    EXPECT_EQ(links_of(list), (std::vector<int*>{&v[2], &v[1]}));
}

TYPED_TEST(UiListTest, DeleteMissingChangesOnlyCursor) {
    auto& list = this->list;
    int* v = this->v;
    EXPECT_EQ(list.delete_elem(&v[0]), nullptr);  // empty
    EXPECT_EQ(list.get_cur(), nullptr);
    this->fill(2);
    EXPECT_EQ(list.delete_elem(&v[4]), nullptr);
    EXPECT_EQ(list.get_cur(), list.tail());  // the last node visited
    EXPECT_EQ(links_of(list).size(), 2U);
}

TYPED_TEST(UiListTest, DeleteOnlyNodeEmptiesList) {
    auto& list = this->list;
    this->fill(1);
    EXPECT_EQ(list.delete_elem(&this->v[0]), &this->v[0]);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(list.tail(), nullptr);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.next(), nullptr);
}

TYPED_TEST(UiListTest, DeleteFirst) {
    auto& list = this->list;
    EXPECT_EQ(list.delete_first(), nullptr);
    this->fill(2);
    EXPECT_EQ(list.delete_first(), &this->v[0]);
    EXPECT_EQ(links_of(list), (std::vector<int*>{&this->v[1]}));
    EXPECT_EQ(list.delete_first(), &this->v[1]);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(list.tail(), nullptr);
    EXPECT_EQ(list.count(), 0);
}

// A null element stops a walk and a search; elements after it stay reachable only through links.
TYPED_TEST(UiListTest, NullElementEndsWalkAndSearch) {
    auto& list = this->list;
    int* v = this->v;
    list.insert_last(&v[0]);
    list.insert_last(nullptr);
    list.insert_last(&v[2]);
    list.get_cur() = nullptr;
    EXPECT_EQ(list.next(), &v[0]);
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.delete_elem(&v[2]), nullptr);
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.delete_first(), &v[0]);
    EXPECT_EQ(list.delete_first(), nullptr);  // the null element's node
    EXPECT_EQ(links_of(list), (std::vector<int*>{&v[2]}));
}

TYPED_TEST(UiListTest, ExplicitCursorsWalkIndependently) {
    auto& list = this->list;
    int* v = this->v;
    this->fill(3);
    typename TypeParam::cursor_t a = nullptr, b = nullptr;
    EXPECT_EQ(list.next(a), &v[0]);
    EXPECT_EQ(list.next(a), &v[1]);
    EXPECT_EQ(list.next(b), &v[0]);
    EXPECT_EQ(list.get_cur(), nullptr);  // built-in cursor untouched
    EXPECT_EQ(list.delete_elem(&v[1], a), &v[1]);
    EXPECT_EQ(list.next(a), &v[2]);
    typename TypeParam::cursor_t c = nullptr;
    list.insert_last(&v[3], c);
    EXPECT_EQ(c, list.tail());
}

TYPED_TEST(UiListTest, DestroyFreesNodesNotElements) {
    auto* heap = new int(7);
    {
        TypeParam list;
        list.insert_last(heap);
        list.insert_last(heap);
        list.destroy();
        EXPECT_EQ(list.count(), 0);
        EXPECT_EQ(list.head(), nullptr);
        EXPECT_EQ(list.get_cur(), nullptr);
        list.insert_last(heap);
    }  // destructor frees the remaining node; ASan reports a leak or a bad free otherwise
    EXPECT_EQ(*heap, 7);
    delete heap;
}

TEST(UiListMove, MovedListTakesNodes) {
    int a = 1, b = 2;
    UiList<int> from;
    from.insert_last(&a);
    from.insert_last(&b);
    UiList<int> to(std::move(from));
    EXPECT_EQ(from.count(), 0);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(from.head(), nullptr);
    EXPECT_EQ(links_of(to), (std::vector<int*>{&a, &b}));
    from.insert_last(&a);
    to = std::move(from);
    EXPECT_EQ(links_of(to), (std::vector<int*>{&a}));
}

// A subclass may redirect the one-argument operations to a cursor of its own.
class RedirectedList : public UiList<int> {
public:
    cursor_t& get_cur() override { return mine; }
    cursor_t mine = nullptr;
};

TEST(UiListCursor, OneArgumentOperationsUseGetCur) {
    int a = 1, b = 2;
    RedirectedList list;
    list.insert_last(&a);
    list.insert_last(&b);
    EXPECT_EQ(list.mine, list.tail());
    list.mine = nullptr;
    EXPECT_EQ(list.next(), &a);
    EXPECT_EQ(list.mine, list.head());
    EXPECT_EQ(list.UiList<int>::get_cur(), nullptr);  // the built-in cursor is never used
}

}  // namespace
