// Balanced ordered index of element pointers (B-tree) and the search paths that walk it.
#pragma once

#include <cstdint>

#include "util/SimpleVector.h"

// Orders a sought key against an element of the tree: negative, 0 or positive as the key sorts before, equal
// to or after the element. The first argument is always the key, the second always an element.
using BT_Compare = int (*)(const void* key, const void* element);

struct BTreeNode;

// A B-tree of untyped element pointers. Nodes hold at most `order` elements; every node but the root holds at
// least order/2. The tree owns its nodes, never its elements.
class BTree {
public:
    BTree(int order, BT_Compare compare);
    ~BTree();
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    int order() const { return order_; }
    // Height - 1: 0 for a single leaf, -1 for an empty tree.
    int level() const { return level_; }
    int count() const { return count_; }
    BT_Compare comparator() const { return compare_; }

    // Structural self-check (fill limits, equal leaf depths, element count); true when sound.
    bool check() const;

    // The element equal to key (one of them when several are), or null. It keeps no position and changes
    // nothing, so any number of readers may look up at once. A null comparator means the tree's.
    void* lookup(const void* key, BT_Compare compare = nullptr) const;

private:
    friend class BT_Path;

    int order_;
    int level_ = -1;
    int count_ = 0;
    BTreeNode* root_ = nullptr;
    int half_;        // fewest elements of a node other than the root; the left part of a split
    int other_half_;  // the right part of a split
    BT_Compare compare_;
    uint32_t stamp_ = 0;  // bumped by every insertion and removal, so a stack left behind is detected
};

// A search path into one BTree. The position lives in a stack that the caller passes, so one path object
// serves any number of walkers, each with a stack of its own.
//
// A stack stands either on an element or in the gap between two elements. locate_value leaves it on the
// element found, or in the gap where the key would go; delete_element leaves it in the gap where the element
// was, so locate_next continues with the successor and a walk may delete the element it stands on. Walking
// past either end empties the stack. A stack must not be used after the tree was changed through another
// stack (that is fatal); locate_value, locate_first and locate_last start afresh and are always allowed.
class BT_Path {
public:
    struct PList {
        BTreeNode* node;
        int index;  // inner levels: the child taken; last level: the element, or -(gap + 1) in a leaf
        uint32_t stamp;
    };
    // Grows as the walk goes down; made with the default capacity 0 and increment 5.
    using Stack = SimpleVector<PList>;

    explicit BT_Path(BTree* tree) : tree_(tree) {}

    BTree* tree() const { return tree_; }

    // The element equal to key (one of them when several are), or null with the stack in the gap where key
    // belongs. A null comparator means the tree's.
    void* locate_value(Stack& stack, const void* key, BT_Compare compare = nullptr);
    void* locate_first(Stack& stack);
    void* locate_last(Stack& stack);
    void* locate_next(Stack& stack);
    void* locate_previous(Stack& stack);
    // Inserts before the element the stack stands on, or into its gap, and leaves the stack on the new
    // element. 1 when inserted; 0 when the tree is not empty and the stack stands nowhere, or element is null.
    int insert_element(Stack& stack, void* element);
    // Removes the element the stack stands on and returns it; null when it stands on none.
    void* delete_element(Stack& stack);

protected:
    BTree* tree_;
};
