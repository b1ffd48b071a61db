// Bit set of the resource books and affinity sets: a BitVector that routes itself over a record stream.
#pragma once

#include "util/BitVector.h"

class BitArray : public BitVector {
public:
    using BitVector::BitVector;
    BitArray() = default;
    BitArray(const BitVector& bits) : BitVector(bits) {}  // NOLINT: results of the set operations

    // Routes the set (size, then its bits) for encode, decode and free alike; 1 on success, 0 on
    // failure. A member template over the stream type, like Vector's route: defined beside the
    // record streams in util/BitArrayRoute.h, so this header needs no stream.
    template <class Stream>
    int route(Stream& stream);
};
