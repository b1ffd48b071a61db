// Countable resource amounts of the scheduler: a real amount now, one amount per backfill time point
// and a scratch requirement, counting either what is available or what is used.
#pragma once

#include "util/String.h"
#include "util/Vector.h"
#include "util/VirtualSpaces.h"

enum _amount_connotation {
    AMOUNT_AVAILABLE = 0,  // a free amount that consumption lowers
    AMOUNT_USED = 1,       // a load that consumption raises
};

// The per-point amounts are stored by slot through the shared time-point table (virtual_spaces()).
// Real changes apply to points 0 to the given last point so that the plan's future sees them; virtual
// changes apply to a range of points, by default the table's current range. Loops over points skip
// indexes that have no slot in the table, so a range never writes the slot of another point.
//
// "Increase the resources" gives a demand back (more available, less used), "decrease" takes it; the
// by-requirements operations apply the connotation, so callers never test it themselves.
template <class T>
class ResourceAmount {
public:
    // Real 0, requirement 0 and 0 in the slot of every point (slot 0 even when there is none).
    explicit ResourceAmount(_amount_connotation connotation);
    ResourceAmount(const ResourceAmount&) = default;
    ResourceAmount& operator=(const ResourceAmount&) = default;
    virtual ~ResourceAmount() = default;

    // "cVS:<current> Real:<real> Req:<requirement>" then " V<slot>:<amount>" for each point in use.
    explicit operator string() const;

    // Fit test of a demand x over the current range: a used amount fails where amount + x > bound, an
    // available one where amount - x < bound, both in exact arithmetic (no wrap-around). failing is the
    // first point of the range that fails, -1 when the demand fits. 1 fits, 0 not.
    int testVirtual(const T& x, const T& bound) const;
    int testVirtual(const T& x, const T& bound, int& failing) const;

    T getReal() const { return real_; }
    // The bound (least available, or peak used) over the current range.
    T getVirtual() const;
    // The amount of point p; an index or slot outside what is stored reads slot 0.
    T getVirtual(const int& p) const;
    // The bound over the points first to last.
    T getVirtual(const int& first, const int& last) const;

    // The requirement as a demand: never below 0 for signed amounts.
    virtual T getBoundedAmountRequirement() const;
    T getAmountRequirement() const { return requirement_; }

    // real += x, and points 0 to last (none when last is negative) += x; without last, the table's
    // last point.
    void increaseReal(const T& x);
    void increaseReal(const T& x, const int& last);
    void decreaseReal(const T& x);
    virtual void decreaseReal(const T& x, const int& last);
    void setReal(const T& x);
    void setReal(const T& x, const int& last);

    // Points first to last (nothing when first > last) += x or -= x; real unchanged. Without a range,
    // the table's current range.
    void increaseVirtual(const T& x);
    void increaseVirtual(const T& x, const int& first, const int& last);
    void decreaseVirtual(const T& x);
    void decreaseVirtual(const T& x, const int& first, const int& last);
    // Point p takes the amount of point p-1; point 0 takes the real amount.
    void resetVirtual(const int& p);

    void increaseVirtualResourcesByRequirements() { moveRequirement_(true, false); }
    void decreaseVirtualResourcesByRequirements() { moveRequirement_(false, false); }
    void increaseRealResourcesByRequirements() { moveRequirement_(true, true); }
    void decreaseRealResourcesByRequirements() { moveRequirement_(false, true); }

    void resetRequirement() { requirement_ = T{}; }
    void setRequirement(const T& x) { requirement_ = x; }
    void increaseRequirement(const T& x) { requirement_ += x; }
    void decreaseRequirement(const T& x) { requirement_ -= x; }

    void setAmountConnotation(_amount_connotation c) { connotation_ = c; }
    _amount_connotation amountConnotation() const { return connotation_; }
    // Available: the smaller of a and b; used: the larger.
    T boundByAmountConnotation(const T& a, const T& b) const;

protected:
    // Slot of point p's amount, for writing; point indexes without a slot are not points.
    T& pointAmount_(int p) { return virtual_[time_points_->slotOfVirtualSpace(p)]; }
    // Points of [first, last] that exist in the table.
    int firstPoint_(int first) const { return first < 0 ? 0 : first; }
    int lastPoint_(int last) const;
    bool fails_(const T& v, const T& x, const T& bound) const;
    // Gives the bounded requirement back or takes it, in the real books or over the current range.
    void moveRequirement_(bool giveBack, bool real);

    VirtualSpaces* time_points_;
    T real_{};
    Vector<T> virtual_{2, 3};
    T requirement_{};
    _amount_connotation connotation_;
};

// 64-bit unsigned amounts that never take more out of the real amount than it holds; S is the signed
// type of the same width, through which a requirement that went "below 0" is recognised.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
public:
    explicit ResourceAmountUnsigned(_amount_connotation connotation = AMOUNT_USED)
        : ResourceAmount<T>(connotation) {}

    // 0 when the requirement read as S is negative, else the requirement.
    T getBoundedAmountRequirement() const override;
    // Takes the smaller of x and the real amount; a point holding less than that drops to 0.
    using ResourceAmount<T>::decreaseReal;
    void decreaseReal(const T& x, const int& last) override;
};

extern template class ResourceAmount<int>;
extern template class ResourceAmount<unsigned long>;
extern template class ResourceAmountUnsigned<unsigned long, long>;
