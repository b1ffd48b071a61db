// The stream form of Vector: count, growth increment, then the elements; include where arrays are routed.
#pragma once

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include "stream/OxStream.h"
#include "util/Vector.h"

class Element;

namespace vector_route_detail {

// Storage that decoding starts with; it doubles as elements arrive, so a count from the peer alone
// never sizes an allocation.
inline constexpr int kFirstSlots = 64;

// One element in its type's form: numbers and strings as XDR values, elements (a value element or a
// record held by value) in their element form, other classes through their own route. Pointers to
// elements build the element when read; pointers to records are written only.
template <class Stream, class T>
int route_item(Stream& s, T& item) {
    if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, Element*>) {
        if (s.decoding()) return s.refuse("array of record pointers is not read from a stream");
        Element* const& copy = item;
        return s.route(copy);
    } else if constexpr (requires { s.route(item); }) {
        return s.route(item);
    } else {
        return item.route(s);
    }
}

}  // namespace vector_route_detail

template <class T>
template <class Stream>
int Vector<T>::route_size(Stream& s) {
    int n = this->count_;
    if (!s.route(n)) return 0;
    if (n < 0) return 0;
    if (s.decoding()) {
        if (!s.checkBound(n, NetStream::kMaxArrayItems, "array count")) return 0;
        this->clear();
        if (n > 0) {
            this->storage_ = new T[n]();
            this->capacity_ = n;
        }
        this->count_ = n;
    }
    return s.route(this->increment_);
}

template <class T>
template <class Stream>
int Vector<T>::route(Stream& s) {
    using vector_route_detail::route_item;
    if (!s.decoding()) {
        if (!route_size(s)) return 0;
        for (int i = 0; i < this->count_; ++i)
            if (!route_item(s, this->storage_[i])) return 0;
        if (s.freeing()) this->clear();
        return 1;
    }

    int n = 0;
    if (!s.route(n)) return 0;
    if (n < 0) return 0;
    if (!s.checkBound(n, NetStream::kMaxArrayItems, "array count")) return 0;
    int increment = 0;
    if (!s.route(increment)) return 0;
    this->increment_ = increment;
    this->clear();
    if (n == 0) return 1;

    int capacity = std::min(n, vector_route_detail::kFirstSlots);
    std::unique_ptr<T[]> slots(new T[capacity]());
    int have = 0;
    int rc = 1;
    for (; have < n; ++have) {
        if (have == capacity) {
            int grown = capacity > n / 2 ? n : 2 * capacity;
            std::unique_ptr<T[]> bigger(new T[grown]());
            std::move(slots.get(), slots.get() + have, bigger.get());
            slots = std::move(bigger);
            capacity = grown;
        }
        if (!route_item(s, slots[have])) {
            rc = 0;
            break;
        }
    }
    // A failed read keeps the elements read before it.
    this->storage_ = slots.release();
    this->capacity_ = capacity;
    this->count_ = have;
    return rc;
}
