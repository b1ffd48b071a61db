// Growable array of elements held by value; indexing past the end grows it, which is how callers append.
#pragma once

#include <climits>
#include <concepts>
#include <memory>
#include <new>
#include <utility>

#include "util/Fatal.h"
#include "util/GenericVector.h"

// Every slot of the storage is a live T, not only the first size() ones: new storage is
// value-initialised (numbers 0, pointers null, classes default-built) and slots between the count and
// the capacity keep default or earlier values. Pointer elements are never deleted. No lock inside:
// owners guard shared arrays.
//
// Out-of-range indexing never leaves the storage:
// - a negative index yields slot 0;
// - an index at or past the capacity grows the storage (to twice the capacity, or index+1 when that is
//   more); with growth off it yields the last slot and leaves the count alone;
// - an array without storage that cannot hand out a slot (negative index, or growth off) first gets
//   one default slot, so the slot it returns exists; the count stays as it was.
template <class T>
class SimpleVector : public GenericVector {
public:
    // Searches call cmp(sought, element); 0 means equal. A null comparator compares with ==.
    using Comparator = int (*)(const T&, const T&);

    // An increment of 1 or more allows growth (any such value doubles alike); 0 or less forbids it.
    explicit SimpleVector(int capacity = 0, int increment = 5) : increment_(increment) {
        if (capacity > 0) reallocate_(capacity);
    }
    SimpleVector(const SimpleVector& other) : increment_(other.increment_) { *this = other; }
    SimpleVector(SimpleVector&& other) noexcept
        : capacity_(other.capacity_), count_(other.count_), increment_(other.increment_), storage_(other.storage_) {
        other.release_();
    }
    ~SimpleVector() override { clear(); }

    // Deep copy: capacity, count and increment are taken from other.
    SimpleVector& operator=(const SimpleVector& other) {
        if (this == &other) return *this;
        std::unique_ptr<T[]> fresh;
        if (other.capacity_ > 0) {
            fresh.reset(new T[other.capacity_]());
            for (int k = 0; k < other.count_; ++k) fresh[k] = other.storage_[k];
        }
        delete[] storage_;
        storage_ = fresh.release();
        capacity_ = other.capacity_;
        count_ = other.count_;
        increment_ = other.increment_;
        return *this;
    }
    SimpleVector& operator=(SimpleVector&& other) noexcept {
        if (this == &other) return *this;
        delete[] storage_;
        capacity_ = other.capacity_;
        count_ = other.count_;
        increment_ = other.increment_;
        storage_ = other.storage_;
        other.release_();
        return *this;
    }

    int size() const override { return count_; }
    int capacity() const { return capacity_; }
    int increment() const { return increment_; }

    // Destroys the storage with all its slots (pointees are left alone); the increment stays.
    void clear() {
        delete[] storage_;
        release_();
    }

    T& operator[](int i) {
        if (i < 0) return slot_(0);
        if (i >= capacity_) {
            if (increment_ < 1) return slot_(capacity_ - 1);
            grow_to_hold_(i);
        }
        if (i >= count_) count_ = i + 1;
        return storage_[i];
    }

    // Read-only indexing never grows: an index outside the capacity reads slot 0, and an array without
    // storage reads a default element.
    const T& operator[](int i) const {
        if (i >= 0 && i < capacity_) return storage_[i];
        if (capacity_ > 0) return storage_[0];
        return empty_();
    }

    // Sets the count to n: -1 (and no change) for a negative n, or for an n at or past the capacity
    // while growth is off. Shrinking neither destroys nor clears the slots beyond.
    int resize(int n) {
        if (n < 0) return -1;
        if (n < capacity_) {
            count_ = n;
            return n;
        }
        if (increment_ < 1) return -1;
        grow_to_hold_(n);
        count_ = n;
        return n;
    }

    // Stores value at index size() through operator[] and returns that index. With growth off and a
    // full array the value lands in the last slot, as indexing says.
    int insert(T value) {
        int at = count_;
        (*this)[at] = std::move(value);
        return at;
    }

    // Appends other's elements in their order; the highest index is written first, so the storage grows
    // at most once. other may be this array.
    SimpleVector& insert(const SimpleVector& other) {
        int c = count_;
        int k = other.count_;
        for (int j = k - 1; j >= 0; --j) {
            T& target = (*this)[c + j];  // may grow (and move other's storage when other is this)
            target = other[j];
        }
        return *this;
    }

    // Removes element i and closes the gap; the vacated last slot keeps its old value. -1 when i is
    // not an index in use.
    int remove(int i) {
        if (count_ < 1 || i < 0 || i >= count_) return -1;
        --count_;
        for (int k = i; k < count_; ++k) {
            if (k + 1 < count_)
                storage_[k] = std::move(storage_[k + 1]);
            else
                storage_[k] = storage_[k + 1];
        }
        return 0;
    }

    // 1 when an element equals x, else 0.
    int find(const T& x, Comparator cmp = nullptr) const { return locate(x, 0, cmp) >= 0 ? 1 : 0; }

    // 1 when some element of this array is found in other, else 0.
    int find(const SimpleVector& other, Comparator cmp = nullptr) const {
        for (int k = 0; k < count_; ++k)
            if (other.find(storage_[k], cmp)) return 1;
        return 0;
    }

    // First index at or after start (a negative start counts from 0) whose element equals x; -1 when
    // there is none or start is at or past the count.
    int locate(const T& x, int start, Comparator cmp = nullptr) const {
        if (start >= count_) return -1;
        for (int k = start < 0 ? 0 : start; k < count_; ++k)
            if (equal_(x, storage_[k], cmp)) return k;
        return -1;
    }

    // Moves the storage into target (cleared first), leaving this array empty with its increment.
    void assign(GenericVector* target) override {
        if (target == this) return;
        auto* to = dynamic_cast<SimpleVector*>(target);
        if (to == nullptr) {
            OX_FATAL("lib/util/SimpleVector", "assign: the target is not an array of the same element type.");
            return;
        }
        *to = std::move(*this);  // leaves this array empty; the increment is kept
    }

    T* begin() { return storage_; }
    T* end() { return storage_ ? storage_ + count_ : storage_; }
    const T* begin() const { return storage_; }
    const T* end() const { return storage_ ? storage_ + count_ : storage_; }

protected:
    int capacity_ = 0;
    int count_ = 0;
    int increment_;
    T* storage_ = nullptr;

private:
    static bool equal_(const T& sought, const T& element, Comparator cmp) {
        if (cmp != nullptr) return cmp(sought, element) == 0;
        if constexpr (std::equality_comparable<T>) {
            return sought == element;
        } else {
            OX_FATAL("lib/util/SimpleVector",
                     "search without a comparator on elements that have no equality.");
            return false;
        }
    }

    static const T& empty_() {
        static const T kEmpty{};
        return kEmpty;
    }

    // Slot i of the storage, i below the capacity or the slot 0 of a storage made for the purpose.
    T& slot_(int i) {
        if (capacity_ < 1) {
            reallocate_(1);
            i = 0;
        }
        return storage_[i];
    }

    void grow_to_hold_(int i) {
        long wanted = 2L * capacity_;
        if (long{i} + 1 > wanted) wanted = long{i} + 1;
        if (wanted > INT_MAX) {
            if (i >= INT_MAX) throw std::bad_alloc();
            wanted = INT_MAX;
        }
        reallocate_(static_cast<int>(wanted));
    }

    // New storage of capacity default slots; the first count elements move over.
    void reallocate_(int capacity) {
        std::unique_ptr<T[]> fresh(new T[capacity]());
        for (int k = 0; k < count_ && k < capacity; ++k) fresh[k] = std::move(storage_[k]);
        delete[] storage_;
        storage_ = fresh.release();
        capacity_ = capacity;
        if (count_ > capacity_) count_ = capacity_;
    }

    void release_() {
        storage_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }
};
