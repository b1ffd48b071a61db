// Abstract base of the growable arrays: lets element conversions fill an array of any element type.
#pragma once

// Routing is not part of this base: the record streams sit above lib/util, so `Vector` carries its
// stream members as templates over the stream type (see util/Vector.h) and a plain `SimpleVector`
// has no route at all, which keeps it from ever being sent.
class GenericVector {
public:
    virtual ~GenericVector() = default;

    // Number of elements in use.
    virtual int size() const = 0;

    // Hands this array's storage to target, which must hold the same element type; this array is
    // left empty. A target of another element type is a broken invariant (fatal).
    virtual void assign(GenericVector* target) = 0;

protected:
    GenericVector() = default;
    GenericVector(const GenericVector&) = default;
    GenericVector& operator=(const GenericVector&) = default;
};
