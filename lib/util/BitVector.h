// Growable set of bits numbered from 0: processor sets, machine maps, key pools and change masks.
#pragma once

#include <cstdint>
#include <vector>

#include "util/String.h"

// A bit outside [0, size()) reads as clear, and setting or clearing it changes nothing: callers size
// the set first with resize (or build it with its size), so no index can reach outside the storage.
// Set operations between sets of different sizes treat the missing bits as clear and give the result
// the larger size.
class BitVector {
public:
    // size bits, all set when value is non-zero, else all clear. A negative size gives an empty set.
    explicit BitVector(int size = 0, int value = 0);
    BitVector(const BitVector&) = default;
    BitVector(BitVector&&) noexcept = default;
    BitVector& operator=(const BitVector&) = default;
    BitVector& operator=(BitVector&&) noexcept = default;
    virtual ~BitVector() = default;

    int size() const { return size_; }
    // New bits are clear; shrinking drops the bits beyond n. A negative n empties the set.
    void resize(int n);
    // Every bit set (value non-zero) or clear.
    void reset(int value);

    bool operator[](int i) const;
    BitVector& operator+=(int i);  // sets bit i
    BitVector& operator-=(int i);  // clears bit i

    BitVector& operator|=(const BitVector& other);  // union
    BitVector& operator&=(const BitVector& other);  // intersection
    BitVector& operator-=(const BitVector& other);  // difference: clears the bits set in other
    BitVector operator~() const;                    // complement within size()

    // Number of set bits.
    int ones() const;
    // Highest set bit, -1 when none is set.
    int lastOne() const;

    // Equal when the same bits are set, whatever the sizes.
    bool operator==(const BitVector& other) const;

    // Set bits in ascending order, runs as ranges: "0-3,7"; an empty set gives "".
    string toString() const;

private:
    using Word = uint64_t;
    static constexpr int kWordBits = 64;

    bool inRange_(int i) const { return i >= 0 && i < size_; }
    void clearTail_();

    int size_ = 0;
    std::vector<Word> words_;
};

BitVector operator|(const BitVector& a, const BitVector& b);
BitVector operator&(const BitVector& a, const BitVector& b);
BitVector operator-(const BitVector& a, const BitVector& b);
