// B-tree of element pointers: search, walks, insertion with splits, removal with borrowing and merging.
#include "util/BTree.h"

#include <memory>

#include "util/Fatal.h"

struct BTreeNode {
    BTreeNode(int order, bool is_leaf)
        : leaf(is_leaf), elems(new void*[order + 1]), kids(is_leaf ? nullptr : new BTreeNode*[order + 2]) {}

    int count = 0;
    bool leaf;
    std::unique_ptr<void*[]> elems;      // one slot over the order: a node overflows before it splits
    std::unique_ptr<BTreeNode*[]> kids;  // count + 1 children in an inner node
};

namespace {

constexpr const char* kSource = "lib/util/BTree";

using Stack = BT_Path::Stack;

// Every access to a stack goes through these. Levels below the depth are read straight from the storage
// (and the depth without the virtual size()): the walks ask for them at every step. A stack that cannot
// grow any more is refused, since it would drop levels of the path silently.
int depth(const Stack& s) { return static_cast<int>(s.end() - s.begin()); }
BT_Path::PList& at(Stack& s, int i) { return s.begin()[i]; }
BT_Path::PList& top(Stack& s) { return s.end()[-1]; }
// Empties the stack and keeps its storage for the next walk.
void reset(Stack& s) { s.resize(0); }
void push(Stack& s, BTreeNode* node, int index, uint32_t stamp) {
    if (s.increment() < 1 && depth(s) >= s.capacity())
        OX_FATAL(kSource, "Search path of a B-tree is full at depth %d and may not grow.", depth(s));
    s.insert(BT_Path::PList{node, index, stamp});
}
void pop(Stack& s) { s.resize(depth(s) - 1); }
void truncate(Stack& s, int n) { s.resize(n); }
void insert_front(Stack& s, BTreeNode* node, int index) {
    push(s, node, index, 0);
    for (int i = depth(s) - 1; i > 0; --i) at(s, i) = at(s, i - 1);
    at(s, 0) = BT_Path::PList{node, index, 0};
}
void erase_front(Stack& s) { s.remove(0); }
void restamp(Stack& s, uint32_t stamp) {
    for (int i = 0; i < depth(s); ++i) at(s, i).stamp = stamp;
}

void insert_elem(BTreeNode* n, int i, void* e) {
    for (int j = n->count; j > i; --j) n->elems[j] = n->elems[j - 1];
    n->elems[i] = e;
    ++n->count;
}

// Inner nodes: call before insert_elem, while count still gives the old number of children - 1.
void insert_kid(BTreeNode* n, int i, BTreeNode* k) {
    for (int j = n->count + 1; j > i; --j) n->kids[j] = n->kids[j - 1];
    n->kids[i] = k;
}

void erase_elem(BTreeNode* n, int i) {
    for (int j = i; j + 1 < n->count; ++j) n->elems[j] = n->elems[j + 1];
    --n->count;
}

// Inner nodes: call before erase_elem, while count still gives the old number of children - 1.
void erase_kid(BTreeNode* n, int i) {
    for (int j = i; j < n->count; ++j) n->kids[j] = n->kids[j + 1];
}

// Joins kids[k], the separator elems[k] and kids[k+1] of p into kids[k]; frees kids[k+1].
void merge(BTreeNode* p, int k) {
    BTreeNode* left = p->kids[k];
    BTreeNode* right = p->kids[k + 1];
    int base = left->count;
    left->elems[base] = p->elems[k];
    for (int j = 0; j < right->count; ++j) left->elems[base + 1 + j] = right->elems[j];
    if (!left->leaf)
        for (int j = 0; j <= right->count; ++j) left->kids[base + 1 + j] = right->kids[j];
    left->count = base + 1 + right->count;
    erase_kid(p, k + 1);
    erase_elem(p, k);
    delete right;
}

void free_nodes(BTreeNode* n) {
    if (!n) return;
    if (!n->leaf)
        for (int j = 0; j <= n->count; ++j) free_nodes(n->kids[j]);
    delete n;
}

// Depth of the leaves below n, or -1 when the subtree breaks a limit; adds its elements to total.
int check_node(const BTreeNode* n, bool is_root, int half, int order, int* total) {
    if (n->count > order || n->count < (is_root ? 1 : half)) return -1;
    *total += n->count;
    if (n->leaf) return 0;
    int d = -2;
    for (int j = 0; j <= n->count; ++j) {
        if (!n->kids[j]) return -1;
        int dj = check_node(n->kids[j], false, half, order, total);
        if (dj < 0 || (d != -2 && dj != d)) return -1;
        d = dj;
    }
    return d + 1;
}

// A stack left behind by a change made through another stack points into nodes that may be gone.
void require_fresh(Stack& s, const BTree* t, uint32_t stamp) {
    if (depth(s) > 0 && top(s).stamp != stamp)
        OX_FATAL(kSource, "Search path of a B-tree of order %d used after the tree was changed elsewhere.",
                 t->order());
}

}  // namespace

BTree::BTree(int order, BT_Compare compare)
    : order_(order), half_(order / 2), other_half_(order - order / 2), compare_(compare) {
    if (order < 2) OX_FATAL(kSource, "Invalid B-tree order %d.", order);
}

BTree::~BTree() { free_nodes(root_); }

bool BTree::check() const {
    if (!root_) return level_ == -1 && count_ == 0;
    int total = 0;
    int d = check_node(root_, true, half_, order_, &total);
    return d >= 0 && d == level_ && total == count_;
}

void* BTree::lookup(const void* key, BT_Compare compare) const {
    if (!compare) compare = compare_;
    if (!compare) OX_FATAL(kSource, "B-tree searched without a comparator.");
    for (const BTreeNode* n = root_; n;) {
        int lo = 0;
        int hi = n->count;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            int r = compare(key, n->elems[mid]);
            if (r == 0) return n->elems[mid];
            if (r > 0) lo = mid + 1;
            else hi = mid;
        }
        if (n->leaf) return nullptr;
        n = n->kids[lo];
    }
    return nullptr;
}

void* BT_Path::locate_value(Stack& s, const void* key, BT_Compare compare) {
    reset(s);
    BTree& t = *tree_;
    if (!compare) compare = t.compare_;
    if (!compare) OX_FATAL(kSource, "B-tree searched without a comparator.");
    BTreeNode* n = t.root_;
    while (n) {
        int lo = 0;
        int hi = n->count;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            int r = compare(key, n->elems[mid]);
            if (r == 0) {
                push(s, n, mid, t.stamp_);
                return n->elems[mid];
            }
            if (r > 0) lo = mid + 1;
            else hi = mid;
        }
        if (n->leaf) {
            push(s, n, -(lo + 1), t.stamp_);
            return nullptr;
        }
        push(s, n, lo, t.stamp_);
        n = n->kids[lo];
    }
    return nullptr;
}

void* BT_Path::locate_first(Stack& s) {
    reset(s);
    BTreeNode* n = tree_->root_;
    if (!n) return nullptr;
    while (!n->leaf) {
        push(s, n, 0, tree_->stamp_);
        n = n->kids[0];
    }
    push(s, n, 0, tree_->stamp_);
    return n->elems[0];
}

void* BT_Path::locate_last(Stack& s) {
    reset(s);
    BTreeNode* n = tree_->root_;
    if (!n) return nullptr;
    while (!n->leaf) {
        push(s, n, n->count, tree_->stamp_);
        n = n->kids[n->count];
    }
    push(s, n, n->count - 1, tree_->stamp_);
    return n->elems[n->count - 1];
}

void* BT_Path::locate_next(Stack& s) {
    if (depth(s) == 0) return nullptr;
    require_fresh(s, tree_, tree_->stamp_);
    BTreeNode* n = top(s).node;
    if (!n->leaf) {
        // On an inner element: the successor is the first element of the next child.
        int k = ++top(s).index;
        n = n->kids[k];
        while (!n->leaf) {
            push(s, n, 0, tree_->stamp_);
            n = n->kids[0];
        }
        push(s, n, 0, tree_->stamp_);
        return n->elems[0];
    }
    int i = top(s).index;
    int k = i >= 0 ? i + 1 : -i - 1;
    if (k < n->count) {
        top(s).index = k;
        return n->elems[k];
    }
    pop(s);
    while (depth(s) > 0) {
        BT_Path::PList& q = top(s);
        if (q.index < q.node->count) return q.node->elems[q.index];
        pop(s);
    }
    return nullptr;
}

void* BT_Path::locate_previous(Stack& s) {
    if (depth(s) == 0) return nullptr;
    require_fresh(s, tree_, tree_->stamp_);
    BTreeNode* n = top(s).node;
    if (!n->leaf) {
        // On an inner element: the predecessor is the last element of the child before it.
        n = n->kids[top(s).index];
        while (!n->leaf) {
            push(s, n, n->count, tree_->stamp_);
            n = n->kids[n->count];
        }
        push(s, n, n->count - 1, tree_->stamp_);
        return n->elems[n->count - 1];
    }
    int i = top(s).index;
    int k = i >= 0 ? i - 1 : -i - 2;
    if (k >= 0) {
        top(s).index = k;
        return n->elems[k];
    }
    pop(s);
    while (depth(s) > 0) {
        BT_Path::PList& q = top(s);
        if (q.index > 0) {
            --q.index;
            return q.node->elems[q.index];
        }
        pop(s);
    }
    return nullptr;
}

int BT_Path::insert_element(Stack& s, void* element) {
    BTree& t = *tree_;
    if (!element) return 0;
    if (!t.root_) {
        BTreeNode* root = new BTreeNode(t.order_, true);
        root->elems[0] = element;
        root->count = 1;
        t.root_ = root;
        t.level_ = 0;
        t.count_ = 1;
        ++t.stamp_;
        reset(s);
        push(s, root, 0, t.stamp_);
        return 1;
    }
    if (depth(s) == 0) return 0;
    require_fresh(s, tree_, t.stamp_);

    // New elements go into leaves: before an inner element means after the last element of the child
    // to its left.
    BTreeNode* n = top(s).node;
    int pos;
    if (n->leaf) {
        int i = top(s).index;
        pos = i >= 0 ? i : -i - 1;
    } else {
        n = n->kids[top(s).index];
        while (!n->leaf) {
            push(s, n, n->count, 0);
            n = n->kids[n->count];
        }
        push(s, n, 0, 0);
        pos = n->count;
    }
    insert_elem(n, pos, element);
    top(s).index = pos;
    ++t.count_;

    // Split overflowing nodes upwards; the last stack entry follows the new element.
    for (int l = depth(s) - 1; l >= 0; --l) {
        BTreeNode* node = at(s, l).node;
        if (node->count <= t.order_) break;
        if (l == 0) {
            BTreeNode* root = new BTreeNode(t.order_, false);
            root->kids[0] = node;
            t.root_ = root;
            ++t.level_;
            insert_front(s, root, 0);
            l = 1;
        }
        BTreeNode* parent = at(s, l - 1).node;
        int c = at(s, l - 1).index;
        int h = t.half_;
        BTreeNode* right = new BTreeNode(t.order_, node->leaf);
        right->count = node->count - h - 1;
        for (int j = 0; j < right->count; ++j) right->elems[j] = node->elems[h + 1 + j];
        if (!node->leaf)
            for (int j = 0; j <= right->count; ++j) right->kids[j] = node->kids[h + 1 + j];
        void* median = node->elems[h];
        node->count = h;
        insert_kid(parent, c + 1, right);
        insert_elem(parent, c, median);

        int j = at(s, l).index;
        bool last = l == depth(s) - 1;
        if (last && j == h) {
            truncate(s, l);  // the new element went up as the median
            at(s, l - 1).index = c;
        } else if (j > h) {
            at(s, l).node = right;
            at(s, l).index = j - h - 1;
            at(s, l - 1).index = c + 1;
        }
    }
    ++t.stamp_;
    restamp(s, t.stamp_);
    return 1;
}

void* BT_Path::delete_element(Stack& s) {
    if (depth(s) == 0) return nullptr;
    BTree& t = *tree_;
    require_fresh(s, tree_, t.stamp_);
    int last = depth(s) - 1;
    BTreeNode* x = at(s, last).node;
    int i = at(s, last).index;
    if (i < 0 || i >= x->count) return nullptr;
    void* removed = x->elems[i];

    // Follow the successor of the removed element through the rebalancing: its level in the stack and its
    // index there (level -1: none). It always stays in a node of the stack.
    int s_lvl = -1;
    int s_idx = 0;
    if (!x->leaf) {
        // Replace the inner element with its successor, the first element of the next child, and remove
        // that one from its leaf.
        at(s, last).index = i + 1;
        BTreeNode* n = x->kids[i + 1];
        while (!n->leaf) {
            push(s, n, 0, 0);
            n = n->kids[0];
        }
        push(s, n, 0, 0);
        x->elems[i] = n->elems[0];
        erase_elem(n, 0);
        s_lvl = last;
        s_idx = i;
    } else {
        erase_elem(x, i);
        if (i < x->count) {
            s_lvl = last;
            s_idx = i;
        } else {
            for (int a = last - 1; a >= 0; --a) {
                if (at(s, a).index < at(s, a).node->count) {
                    s_lvl = a;
                    s_idx = at(s, a).index;
                    break;
                }
            }
        }
    }
    --t.count_;

    for (int l = depth(s) - 1; l > 0; --l) {
        BTreeNode* n = at(s, l).node;
        if (n->count >= t.half_) break;
        BTreeNode* p = at(s, l - 1).node;
        int c = at(s, l - 1).index;
        BTreeNode* left = c > 0 ? p->kids[c - 1] : nullptr;
        BTreeNode* right = c < p->count ? p->kids[c + 1] : nullptr;
        if (left && left->count > t.half_) {
            // Borrow through the parent from the left sibling.
            if (!n->leaf) insert_kid(n, 0, left->kids[left->count]);
            insert_elem(n, 0, p->elems[c - 1]);
            p->elems[c - 1] = left->elems[left->count - 1];
            --left->count;
            ++at(s, l).index;
            if (s_lvl == l) {
                ++s_idx;
            } else if (s_lvl == l - 1 && s_idx == c - 1) {
                s_lvl = l;
                s_idx = 0;
            }
            break;
        }
        if (right && right->count > t.half_) {
            // Borrow through the parent from the right sibling.
            n->elems[n->count] = p->elems[c];
            if (!n->leaf) n->kids[n->count + 1] = right->kids[0];
            ++n->count;
            p->elems[c] = right->elems[0];
            if (!right->leaf) erase_kid(right, 0);
            erase_elem(right, 0);
            if (s_lvl == l - 1 && s_idx == c) {
                s_lvl = l;
                s_idx = n->count - 1;
            }
            break;
        }
        if (right) {
            int old = n->count;
            merge(p, c);
            if (s_lvl == l - 1) {
                if (s_idx == c) {
                    s_lvl = l;
                    s_idx = old;
                } else if (s_idx > c) {
                    --s_idx;
                }
            }
        } else {
            int lc = left->count;
            merge(p, c - 1);
            at(s, l).node = left;
            at(s, l).index += lc + 1;
            at(s, l - 1).index = c - 1;
            if (s_lvl == l) {
                s_idx += lc + 1;
            } else if (s_lvl == l - 1) {
                if (s_idx == c - 1) {
                    s_lvl = l;
                    s_idx = lc;
                } else if (s_idx > c - 1) {
                    --s_idx;
                }
            }
        }
    }

    BTreeNode* root = t.root_;
    if (root->count == 0) {
        if (root->leaf) {
            delete root;
            t.root_ = nullptr;
            t.level_ = -1;
            ++t.stamp_;
            reset(s);
            return removed;
        }
        t.root_ = root->kids[0];
        delete root;
        --t.level_;
        erase_front(s);
        --s_lvl;
    }
    ++t.stamp_;

    // Stand in the gap before the successor (after the last element when there is none).
    if (s_lvl < 0) {
        reset(s);
        BTreeNode* n = t.root_;
        while (!n->leaf) {
            push(s, n, n->count, 0);
            n = n->kids[n->count];
        }
        push(s, n, -(n->count + 1), 0);
    } else {
        truncate(s, s_lvl + 1);
        BTreeNode* n = top(s).node;
        if (n->leaf) {
            top(s).index = -(s_idx + 1);
        } else {
            top(s).index = s_idx;
            n = n->kids[s_idx];
            while (!n->leaf) {
                push(s, n, n->count, 0);
                n = n->kids[n->count];
            }
            push(s, n, -(n->count + 1), 0);
        }
    }
    restamp(s, t.stamp_);
    return removed;
}
