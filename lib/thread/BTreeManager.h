// Typed search paths over a BTree, and the locked, reference-keeping ordered index built on them.
#pragma once

#include <type_traits>

#include "thread/LockRanks.h"
#include "thread/Semaphore.h"
#include "util/BTree.h"

// What an element type tells the indexes that hold it; specialise it beside the element class:
//   static void print(T*)                   one line of the default listing of a scan without callback
//                                           (types without it list nothing)
//   static T* create(const K* key)          lets do_get create a missing element (null: out of storage);
//                                           without it a missing element is fatal for do_get
//   static constexpr const char* kName      the type's name in do_get's fatal texts (required by do_get)
template <class T>
struct BTreeTraits {};

// Elements with intrusive reference counts: an index holds one reference on each of them.
template <class T>
concept BTreeCounted = requires(T* t) {
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
};

// The typed path: a BT_Path with a stack and a lock of its own.
template <class T, class K>
class BTreePath : public BT_Path {
public:
    explicit BTreePath(BTree* tree, const char* lock_name = "BTreePath", int lock_rank = kRankLeaf)
        : BT_Path(tree), lock_(lock_name, lock_rank) {}
    ~BTreePath() { stack_.clear(); }
    BTreePath(const BTreePath&) = delete;
    BTreePath& operator=(const BTreePath&) = delete;

    // The untyped forms, for walks with other stacks.
    using BT_Path::delete_element;
    using BT_Path::insert_element;
    using BT_Path::locate_first;
    using BT_Path::locate_last;
    using BT_Path::locate_next;
    using BT_Path::locate_previous;
    using BT_Path::locate_value;

    T* locate_first() { return static_cast<T*>(BT_Path::locate_first(stack_)); }
    T* locate_last() { return static_cast<T*>(BT_Path::locate_last(stack_)); }
    T* locate_next() { return static_cast<T*>(BT_Path::locate_next(stack_)); }
    T* locate_previous() { return static_cast<T*>(BT_Path::locate_previous(stack_)); }
    T* locate_value(const K* key, BT_Compare compare = nullptr) {
        return static_cast<T*>(BT_Path::locate_value(stack_, key, compare));
    }
    int insert_element(T* element) { return BT_Path::insert_element(stack_, element); }
    T* delete_element() { return static_cast<T*>(BT_Path::delete_element(stack_)); }

    Stack& stack() { return stack_; }
    Semaphore& lock() { return lock_; }

private:
    Stack stack_;
    Semaphore lock_;
};

namespace btree_detail {
// Logs the broken get, sends SIGBUS to the process and raises the fatal report; does not return.
void missing_element(const char* type_name, const char* key_text);
// Raises the fatal report for an element that could not be created; does not return.
void no_storage(const char* type_name, const char* key_text);
}  // namespace btree_detail

// An ordered index of T looked up by K, with a read/write lock and one shared search path. It holds one
// reference on every reference-counted element in it and never deletes an element itself; destroying it
// drops no references.
//
// The operations without do_ take the lock around the do_ operation of the same meaning. Lookups (find,
// find_r) take it for reading and keep no position; the others that move the shared path take it for writing
// even when they only read; those given a caller's stack take it for reading. The do_ operations, first and
// next take no lock: the caller holds it (or is the only user) and walks the shared path. A locked scan's
// callback runs under the lock and must not call a locking operation of the same index.
//
// Lookups take a reference for the caller on a counted element; the caller drops it with rel_ref.
template <class T, class K>
class BTreeManager {
public:
    using Stack = BT_Path::Stack;
    using ScanFn = void (*)(T* element, void* arg1, void* arg2);
    static constexpr int kOrder = 64;

    BTreeManager(BT_Compare compare, const char* lock_name, int lock_rank)
        : tree_(kOrder, compare), path_(&tree_), lock_(lock_name, lock_rank) {}
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    // 1 inserted; 0 when an element with the key (the element itself when key is null) is present already,
    // in which case no reference is taken and the caller still owns element.
    int enqueue(T* element, const K* key) {
        Hold h(lock_, true);
        return do_enqueue(element, key);
    }
    int do_enqueue(T* element, const K* key) {
        if (!element) return 0;
        const void* k = key ? static_cast<const void*>(key) : static_cast<const void*>(element);
        if (path_.BT_Path::locate_value(path_.stack(), k)) return 0;
        path_.insert_element(element);
        take(element);
        return 1;
    }

    // 1 when an element with the key was removed (dropping the index's reference may free it), else 0.
    int dequeue(const K* key) {
        Hold h(lock_, true);
        return do_dequeue(key);
    }
    int do_dequeue(const K* key) {
        if (!key || !path_.locate_value(key)) return 0;
        T* e = path_.delete_element();
        drop(e);
        return 1;
    }

    // Under the read lock, without a position: concurrent lookups share nothing but the lock.
    T* find(const K* key) {
        if (!key) return nullptr;
        Hold h(lock_, false);
        T* e = static_cast<T*>(tree_.lookup(key));
        if (e) take(e);
        return e;
    }
    T* find(Stack& stack, const K* key) {
        Hold h(lock_, false);
        return do_find(stack, key);
    }
    T* find_r(const K* key) { return find(key); }
    // On the shared path, which the caller may walk on from the element found. REQUIRES: lock() held.
    T* do_find(const K* key) { return do_find(path_.stack(), key); }
    T* do_find(Stack& stack, const K* key) {
        if (!key) return nullptr;
        T* e = static_cast<T*>(path_.BT_Path::locate_value(stack, key));
        if (e) take(e);
        return e;
    }

    // Get-or-create: the element with the key. A missing one is created and inserted when BTreeTraits<T>
    // can create it (running out of storage is fatal); otherwise a missing element is a broken invariant
    // and fatal. A null key finds and creates nothing.
    T* do_get(const K* key) { return do_get(path_.stack(), key); }
    T* do_get(Stack& stack, const K* key) {
        static_assert(requires { BTreeTraits<T>::kName; }, "BTreeTraits<T>::kName is needed by do_get");
        if (!key) return nullptr;
        if (T* e = static_cast<T*>(path_.BT_Path::locate_value(stack, key))) {
            take(e);
            return e;
        }
        if constexpr (requires { BTreeTraits<T>::create(key); }) {
            T* e = BTreeTraits<T>::create(key);
            if (!e) {
                btree_detail::no_storage(BTreeTraits<T>::kName, key_text(key));
                return nullptr;
            }
            path_.BT_Path::insert_element(stack, e);
            take(e);  // the index's reference
            take(e);  // the caller's, as for an element that was found
            return e;
        } else {
            btree_detail::missing_element(BTreeTraits<T>::kName, key_text(key));
            return nullptr;
        }
    }

    void scan(ScanFn fn, void* arg1, void* arg2) {
        Hold h(lock_, true);
        do_scan(path_.stack(), fn, arg1, arg2);
    }
    void scan(Stack& stack, ScanFn fn, void* arg1, void* arg2) {
        Hold h(lock_, false);
        do_scan(stack, fn, arg1, arg2);
    }
    // Every element in order; a null callback lists them through BTreeTraits<T>::print.
    void do_scan(Stack& stack, ScanFn fn, void* arg1, void* arg2) {
        for (void* p = path_.BT_Path::locate_first(stack); p; p = path_.BT_Path::locate_next(stack)) {
            T* e = static_cast<T*>(p);
            if (fn) {
                fn(e, arg1, arg2);
            } else if constexpr (requires { BTreeTraits<T>::print(e); }) {
                BTreeTraits<T>::print(e);
            }
        }
    }

    // Walk on the shared path; no references are taken.
    T* first() { return path_.locate_first(); }
    T* next() { return path_.locate_next(); }

    int count() const { return tree_.count(); }
    Semaphore& lock() { return lock_; }
    BTreePath<T, K>& path() { return path_; }
    BTree& tree() { return tree_; }

private:
    class Hold {
    public:
        Hold(Semaphore& s, bool write) : s_(s) { write ? s_.p() : s_.pr(); }
        ~Hold() { s_.v(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Semaphore& s_;
    };

    static void take(T* e) {
        if constexpr (BTreeCounted<T>) e->get_ref(nullptr);
    }
    static void drop(T* e) {
        if constexpr (BTreeCounted<T>) e->rel_ref(nullptr);
    }
    static const char* key_text(const K* key) {
        if constexpr (std::is_same_v<K, char>) return key;
        else if constexpr (requires { key->c_str(); }) return key->c_str();
        else return "";
    }

    BTree tree_;
    BTreePath<T, K> path_;
    Semaphore lock_;
};
