// The backfill scheduler's placement solution of a step.
#pragma once

#include "util/RefCounted.h"

// Stand-in: the backfill placement does not build solutions yet; a step only holds and releases one.
class Accumulator : public RefCounted {
public:
    Accumulator() = default;
};
