// Resource amounts: the real, virtual and requirement books of a countable resource.
#include "util/ResourceAmount.h"

#include <algorithm>
#include <string>
#include <type_traits>

namespace {

// Wide enough for the exact sum or difference of two 64-bit amounts of either signedness.
using Exact = __int128;

template <class T>
string decimal(const T& v) {
    return string(std::to_string(v));
}

}  // namespace

template <class T>
ResourceAmount<T>::ResourceAmount(_amount_connotation connotation)
    : time_points_(virtual_spaces()), connotation_(connotation) {
    int count = time_points_->numSpaces;
    virtual_[0] = T{};
    for (int s = 1; s < count; ++s) virtual_[s] = T{};
}

template <class T>
ResourceAmount<T>::operator string() const {
    string text("cVS:");
    text += decimal(time_points_->currentSpace);
    text += " Real:";
    text += decimal(real_);
    text += " Req:";
    text += decimal(requirement_);
    for (int i = 0; i < time_points_->numSpaces; ++i) {
        text += " V";
        text += decimal(time_points_->slotOfVirtualSpace(i));
        text += ":";
        text += decimal(getVirtual(i));
    }
    return text;
}

template <class T>
bool ResourceAmount<T>::fails_(const T& v, const T& x, const T& bound) const {
    // Exact arithmetic: in T an unsigned "v - x" wraps for a request above the free amount and would
    // pass, and a signed sum may overflow.
    if (connotation_ == AMOUNT_USED) return Exact{v} + Exact{x} > Exact{bound};
    return Exact{v} - Exact{x} < Exact{bound};
}

template <class T>
int ResourceAmount<T>::testVirtual(const T& x, const T& bound) const {
    int failing;
    return testVirtual(x, bound, failing);
}

template <class T>
int ResourceAmount<T>::testVirtual(const T& x, const T& bound, int& failing) const {
    failing = -1;
    int current = time_points_->currentSpace;
    T v = getVirtual(current);
    if (fails_(v, x, bound)) {
        failing = current;
        return 0;
    }
    // The running bound only tightens, so each point is tested against its own amount.
    const int last = time_points_->lastSpace;
    for (int i = current + 1; i <= last; ++i) {
        if (fails_(getVirtual(i), x, bound)) {
            failing = i;
            return 0;
        }
    }
    return 1;
}

template <class T>
T ResourceAmount<T>::getVirtual() const {
    int current = time_points_->currentSpace;
    int last = time_points_->lastSpace;
    return current == last ? getVirtual(current) : getVirtual(current, last);
}

template <class T>
T ResourceAmount<T>::getVirtual(const int& p) const {
    const Vector<T>& amounts = virtual_;
    return amounts[time_points_->slotOfVirtualSpace(p)];
}

template <class T>
T ResourceAmount<T>::getVirtual(const int& first, const int& last) const {
    T v = getVirtual(first);
    if (last <= first) return v;
    // The placement reads long ranges at every probe: the table's slots and the amounts are walked
    // directly. An index outside the table, a negative slot and a slot past what this book ever stored
    // all read slot 0, as getVirtual(p) does.
    const SimpleVector<int>& slots = time_points_->spaceSlots;
    const int stored = slots.size();
    const int from = std::max(first + 1, 0);
    const int to = std::min(last, stored - 1);
    const int capacity = virtual_.capacity();
    const T* amounts = &virtual_[0];
    const bool available = connotation_ == AMOUNT_AVAILABLE;
    if (first + 1 < from || last > to) v = available ? std::min(v, amounts[0]) : std::max(v, amounts[0]);
    if (from > to) return v;
    const int* slot = &slots[0];
    auto at = [&](int i) {
        const int s = slot[i];
        return amounts[s < 0 || s >= capacity ? 0 : s];
    };
    if (available) {
        for (int i = from; i <= to; ++i) v = std::min(v, at(i));
    } else {
        for (int i = from; i <= to; ++i) v = std::max(v, at(i));
    }
    return v;
}

template <class T>
T ResourceAmount<T>::getBoundedAmountRequirement() const {
    if constexpr (std::is_signed_v<T>) {
        if (requirement_ < T{}) return T{};
    }
    return requirement_;
}

template <class T>
int ResourceAmount<T>::lastPoint_(int last) const {
    int stored = time_points_->spaceSlots.size() - 1;
    return last < stored ? last : stored;
}

template <class T>
void ResourceAmount<T>::increaseReal(const T& x) {
    increaseReal(x, time_points_->lastSpace);
}

template <class T>
void ResourceAmount<T>::increaseReal(const T& x, const int& last) {
    real_ += x;
    for (int p = 0; p <= lastPoint_(last); ++p) pointAmount_(p) += x;
}

template <class T>
void ResourceAmount<T>::decreaseReal(const T& x) {
    decreaseReal(x, time_points_->lastSpace);
}

template <class T>
void ResourceAmount<T>::decreaseReal(const T& x, const int& last) {
    real_ -= x;
    for (int p = 0; p <= lastPoint_(last); ++p) pointAmount_(p) -= x;
}

template <class T>
void ResourceAmount<T>::setReal(const T& x) {
    setReal(x, time_points_->lastSpace);
}

template <class T>
void ResourceAmount<T>::setReal(const T& x, const int& last) {
    real_ = x;
    for (int p = 0; p <= lastPoint_(last); ++p) pointAmount_(p) = x;
}

template <class T>
void ResourceAmount<T>::increaseVirtual(const T& x) {
    increaseVirtual(x, time_points_->currentSpace, time_points_->lastSpace);
}

template <class T>
void ResourceAmount<T>::increaseVirtual(const T& x, const int& first, const int& last) {
    for (int p = firstPoint_(first); p <= lastPoint_(last); ++p) pointAmount_(p) += x;
}

template <class T>
void ResourceAmount<T>::decreaseVirtual(const T& x) {
    decreaseVirtual(x, time_points_->currentSpace, time_points_->lastSpace);
}

template <class T>
void ResourceAmount<T>::decreaseVirtual(const T& x, const int& first, const int& last) {
    for (int p = firstPoint_(first); p <= lastPoint_(last); ++p) pointAmount_(p) -= x;
}

template <class T>
void ResourceAmount<T>::resetVirtual(const int& p) {
    if (p < 0 || p >= time_points_->spaceSlots.size()) return;  // not a point of the table
    T value = p == 0 ? real_ : getVirtual(p - 1);
    pointAmount_(p) = value;
}

template <class T>
void ResourceAmount<T>::moveRequirement_(bool giveBack, bool real) {
    T r = getBoundedAmountRequirement();
    // Most books a step's move walks are ones it asks nothing of; moving 0 changes no amount.
    if (r == T{}) return;
    bool raise = giveBack == (connotation_ == AMOUNT_AVAILABLE);  // giving back raises a free amount
    if (real) {
        if (raise)
            increaseReal(r);
        else
            decreaseReal(r);  // virtual: the unsigned variant caps it
    } else if (raise) {
        increaseVirtual(r);
    } else {
        decreaseVirtual(r);
    }
}

template <class T>
T ResourceAmount<T>::boundByAmountConnotation(const T& a, const T& b) const {
    if (connotation_ == AMOUNT_AVAILABLE) return a < b ? a : b;
    return a > b ? a : b;
}

template <class T, class S>
T ResourceAmountUnsigned<T, S>::getBoundedAmountRequirement() const {
    if (static_cast<S>(this->requirement_) < 0) return T{};
    return this->requirement_;
}

template <class T, class S>
void ResourceAmountUnsigned<T, S>::decreaseReal(const T& x, const int& last) {
    T taken = x < this->real_ ? x : this->real_;
    this->real_ -= taken;
    for (int p = 0; p <= this->lastPoint_(last); ++p) {
        T& amount = this->pointAmount_(p);
        amount = amount > taken ? amount - taken : T{};
    }
}

template class ResourceAmount<int>;
template class ResourceAmount<unsigned long>;
template class ResourceAmountUnsigned<unsigned long, long>;
