// A countable amount over time as a profile: the real amount now plus a short, time-ordered list of
// change points (time, delta). The amount at time t is the real amount plus every delta at or before t.
// It is the form the plan's books take so that a new time of interest costs nothing (there is no
// amount per time point to copy) and a query over a window scans only the change points inside it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/ResourceAmount.h"

template <class T>
class AmountProfile {
  public:
    // The end of time: a change that lasts "for ever" has no closing point.
    static constexpr int64_t kForever = INT64_MAX;

    explicit AmountProfile(_amount_connotation connotation) : connotation_(connotation) {}

    T real() const { return real_; }
    // A change of the amount now that holds at every time (a start or an end seen in the real books).
    void changeReal(const T& x) { real_ += x; }

    // The amount changes by x over [from, to); nothing for an empty window. Unsigned amounts wrap in
    // the deltas and come out right wherever the true amount is in range.
    void change(int64_t from, int64_t to, const T& x) {
        if (from >= to || x == T{}) return;
        addPoint_(from, x);
        if (to != kForever) addPoint_(to, T{} - x);
    }

    // The amount at time t.
    T at(int64_t t) const {
        T v = real_;
        for (auto it = points_.begin(); it != points_.end() && it->time <= t; ++it) v += it->delta;
        return v;
    }

    // The bound over [from, to): the least amount when it counts what is available, the peak when it
    // counts what is used. A window that is empty reads the amount at from.
    T bound(int64_t from, int64_t to) const {
        T v = real_;
        auto it = points_.begin();
        for (; it != points_.end() && it->time <= from; ++it) v += it->delta;
        T b = v;
        for (; it != points_.end() && it->time < to; ++it) {
            v += it->delta;
            b = connotation_ == AMOUNT_AVAILABLE ? std::min(b, v) : std::max(b, v);
        }
        return b;
    }

    // Whether a demand x fits over [from, to): a used amount fails where amount + x > limit, an
    // available one where amount - x < limit. failing is the first time in the window that fails (from
    // itself or a change point), -1 when the demand fits.
    bool fits(const T& x, const T& limit, int64_t from, int64_t to, int64_t& failing) const {
        T v = real_;
        auto it = points_.begin();
        for (; it != points_.end() && it->time <= from; ++it) v += it->delta;
        failing = from;
        if (fails_(v, x, limit)) return false;
        for (; it != points_.end() && it->time < to; ++it) {
            v += it->delta;
            failing = it->time;
            if (fails_(v, x, limit)) return false;
        }
        failing = -1;
        return true;
    }

    // Change points in time order; a point whose deltas cancel is dropped.
    struct Point {
        int64_t time;
        T delta;
    };
    const std::vector<Point>& points() const { return points_; }
    // Drops the change points at or before t into the real amount: the plan's "now" moved to t.
    void advanceTo(int64_t t) {
        auto it = points_.begin();
        for (; it != points_.end() && it->time <= t; ++it) real_ += it->delta;
        points_.erase(points_.begin(), it);
    }
    void clearPoints() { points_.clear(); }

    _amount_connotation amountConnotation() const { return connotation_; }

  private:
    void addPoint_(int64_t time, const T& delta) {
        auto it = std::lower_bound(points_.begin(), points_.end(), time,
                                   [](const Point& p, int64_t t) { return p.time < t; });
        if (it != points_.end() && it->time == time) {
            it->delta += delta;
            if (it->delta == T{}) points_.erase(it);
            return;
        }
        points_.insert(it, Point{time, delta});
    }
    // Exact arithmetic, as the point books test: an unsigned "v - x" would wrap and pass.
    bool fails_(const T& v, const T& x, const T& limit) const {
        using Exact = __int128;
        if (connotation_ == AMOUNT_USED) return Exact{v} + Exact{x} > Exact{limit};
        return Exact{v} - Exact{x} < Exact{limit};
    }

    T real_{};
    std::vector<Point> points_;
    _amount_connotation connotation_;
};
