// Small generic routines shared by the containers and the scheduling code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <vector>

#include "util/UiList.h"

class OxStream;

// Three-way comparison for sorting: -1, 0 or 1. Pointer elements compare by address.
template <class T>
int elementCompare(const T* a, const T* b) {
    if constexpr (std::is_pointer_v<T>) {
        auto x = reinterpret_cast<uintptr_t>(*a);
        auto y = reinterpret_cast<uintptr_t>(*b);
        return x < y ? -1 : (x > y ? 1 : 0);
    } else {
        return *a < *b ? -1 : (*b < *a ? 1 : 0);
    }
}

// Appends value unless an equal one is already there (linear search: the vectors are short).
template <class T>
void insert_unique(const T& value, std::vector<T>& to) {
    if (std::find(to.begin(), to.end(), value) == to.end()) to.push_back(value);
}

// Copies an array with size() and read-only operator[] (SimpleVector) into a standard vector.
template <class Array, class T>
void convertToStdVector(const Array& from, std::vector<T>& to) {
    to.clear();
    int n = std::max(from.size(), 0);
    to.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) to[static_cast<size_t>(i)] = from[i];
}

// Advances the k-combination at [cfirst, cfirst + k) of the pool [first, end) (distinct values, the
// combination in pool order) to the next one in lexicographic order of pool positions. Returns 1
// when advanced, 0 when it was the last one, when a combination value is not in the pool or when
// k is below 1; the combination is then left as it was.
template <class PoolIt, class CombIt>
int next_combination(PoolIt first, PoolIt end, CombIt cfirst, CombIt cend, int k) {
    if (k < 1) return 0;
    PoolIt p = std::find(first, end, *cfirst);
    if (std::distance(p, end) <= k) return 0;  // p + k is the end, or *cfirst is not in the pool
    if (k == 1) {
        *cfirst = *std::next(p);
        return 1;
    }
    if (next_combination(p, end, std::next(cfirst), cend, k - 1)) return 1;
    PoolIt from = std::next(p);
    for (int i = 0; i < k; ++i, ++from, ++cfirst) *cfirst = *from;
    return 1;
}

// Deletion policies for free_ptr.
struct DeleteSingle {
    template <class T>
    void operator()(T* p) const {
        delete p;
    }
};
struct DontZeroPtr {
    template <class T>
    void operator()(T*& /*p*/) const {}
};

// Frees the object a range slot points to; the zero policy decides whether the slot is cleared.
template <class T, class Deleter = DeleteSingle, class Zeroer = DontZeroPtr>
struct free_ptr {
    void operator()(T*& p) const {
        Deleter{}(p);
        Zeroer{}(p);
    }
};

// Applies f to every non-null pointer of [first, last), in order.
template <class It, class F>
F for_each_nonzero(It first, It last, F f) {
    for (; first != last; ++first)
        if (*first) f(*first);
    return f;
}

// Calls a member function (virtual ones dispatch) on the objects it is applied to.
template <class Obj, class R = void>
class GenericFunctor {
public:
    using method_t = R (Obj::*)();
    explicit GenericFunctor(method_t method) : method_(method) {}
    R operator()(Obj* obj) const { return (obj->*method_)(); }

private:
    method_t method_;
};

// Walks a list from head to tail with a cursor of its own (the list's cursor is left alone),
// stopping at a null element, and applies f to each element.
template <class T, class F>
void for_each_in_list(const UiList<T>& list, F&& f) {
    typename UiList<T>::cursor_t cur = nullptr;
    while (T* elem = list.next(cur)) f(elem);
}

// A standard container with a virtual route. The base sends nothing and reports failure, so a
// container that travels must override it.
template <class Container, class E>
class RoutableContainerBase : public Container {
public:
    using Container::Container;
    RoutableContainerBase() = default;
    virtual ~RoutableContainerBase() = default;
    virtual int route(OxStream& /*stream*/) { return 0; }
};
