// Gives the process's table of time points `points` points from V0 = now, all in the current range, for
// tests that charge books without a cycle.
#pragma once

#include "util/VirtualSpaces.h"

inline void use_time_points(long now, int points) {
    VirtualSpaces* vs = virtual_spaces();
    vs->resetToNow(now);
    vs->growSpaceSlots(points);
    vs->numSpaces = points;
    vs->currentSpace = 0;
    vs->lastSpace = points - 1;
}
