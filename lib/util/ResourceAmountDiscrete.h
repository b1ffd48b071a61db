// A discrete resource book: which numbered units (cpus) are in use now, at each backfill time point and in
// the requirements of the demand under test.
#pragma once

#include "util/BitArray.h"
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/VirtualSpaces.h"

// The per-point sets are stored by slot through the shared time-point table (virtual_spaces()), like the
// amounts of ResourceAmount. Writing the set of a point whose slot lies beyond the stored sets extends
// them; reading skips such points, so a test never sees a slot nobody wrote. Indexes that have no entry
// in the table are not points: they are neither read nor written.
//
// "Used" operations set units in the sets, "free" operations clear them. Real changes reach the real set
// and the points 0 to the table's last point; virtual changes reach the table's current range. No lock:
// the owner's lock guards the book.
class ResourceAmountDiscrete {
public:
    // Clears the real set and the sets of slots 0 to the table's point count - 1.
    ResourceAmountDiscrete();

    const BitArray& real() const { return real_; }
    const BitArray& requirements() const { return requirements_; }
    BitArray& requirements() { return requirements_; }
    // Number of stored per-point sets.
    int storedSlots() const { return virtual_.size(); }
    // The set of point p; null when p is not a point of the table or its slot was never stored.
    const BitArray* pointSet(int p) const;

    // Union of the sets of points first to last that are stored.
    BitArray usedOver(int first, int last) const;
    // Union over the table's current range.
    BitArray usedInCurrentRange() const;

    // Grows the real set, the sets of slots 0 to the point count - 1 and the requirements to n units when
    // they are smaller.
    void growTo(int n);

    // Sets (used) or clears (free) the units in the real set and in the sets of points 0 to the last.
    void markReal(const BitArray& units, bool used);
    // Sets or clears the units in the sets of the current range.
    void markCurrentRange(const BitArray& units, bool used);
    // Point p takes a copy of point p-1; point 0 a copy of the real set.
    void resetVirtual(int p);

    // "Real:<set> Req:<set>" then " V<point>:<set>" for each stored point in use.
    explicit operator string() const;

private:
    VirtualSpaces* table_;
    BitArray real_;
    SimpleVector<BitArray> virtual_{2, 3};
    BitArray requirements_;

    // The set of point p for writing (extending the stored sets); null when p is not a point.
    BitArray* pointSetForWrite_(int p);
    void mark_(BitArray& set, const BitArray& units, bool used);
};
