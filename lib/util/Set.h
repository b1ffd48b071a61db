// Set: a UiList used as a set of element pointers (machines, mostly); membership is by identity.
#pragma once

#include "util/UiList.h"

// Adds nothing to the list: in particular it does not refuse a second copy of an element.
template <class T>
class Set : public UiList<T> {
public:
    Set() = default;
    Set(Set&&) noexcept = default;
    Set& operator=(Set&&) noexcept = default;
    ~Set() override = default;
};
