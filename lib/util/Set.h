// Set: a UiList used as a set of element pointers (machines, mostly); membership is by identity.
#pragma once

#include "util/UiList.h"

// Keeps no order guarantee of its own beyond the list's and does not refuse duplicates: callers
// that need uniqueness test before inserting.
template <class T>
class Set : public UiList<T> {
public:
    Set() = default;
    Set(Set&&) noexcept = default;
    Set& operator=(Set&&) noexcept = default;
    ~Set() override = default;
};
