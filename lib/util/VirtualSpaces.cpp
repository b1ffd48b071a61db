// The backfill time-point table.
#include "util/VirtualSpaces.h"

VirtualSpaces::VirtualSpaces() {
    resetToNow(0);
}

void VirtualSpaces::resetToNow(long now) {
    spaceSlots.resize(0);
    freeSlots.resize(0);
    growSpaceSlots(1);
    numSpaces = 1;
    currentSpace = 0;
    lastSpace = 0;
    growSpaceSlots(2);
    numSpaces = 2;
    for (int i = 0; i < numSpaces; ++i) spaceSlots[i] = i;
    setTimeAtVirtualSpace(0, now);
    setTimeAtVirtualSpace(1, kEndOfTime);
    numSpaces = 1;
}

void VirtualSpaces::cutBackToV0() {
    growSpaceSlots(1);
    numSpaces = 1;
    currentSpace = 0;
    lastSpace = 0;
}

void VirtualSpaces::growSpaceSlots(int n) {
    while (spaceSlots.size() < n) {
        int slot = spaceSlots.size();
        if (freeSlots.size() > 0) {
            slot = freeSlots[freeSlots.size() - 1];
            freeSlots.resize(freeSlots.size() - 1);
        }
        spaceSlots.insert(slot);
    }
}

long VirtualSpaces::getTimeAtVirtualSpace(const int& i) const {
    return slotTimes[slotOfVirtualSpace(i)];
}

void VirtualSpaces::setTimeAtVirtualSpace(const int& i, long t) {
    slotTimes[slotOfVirtualSpace(i)] = t;
}

int VirtualSpaces::computeLastInterferingVirtualSpace(long t) const {
    // The points are in time order (every insertion and move keeps it): a binary search for the first one
    // at or after t. Every blocked step, top dog and victim asks, so a walk over the points showed.
    const int n = numSpaces.load(std::memory_order_relaxed);
    int lo = 0, hi = n;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (getTimeAtVirtualSpace(mid) >= t)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (lo == n) return n - 1;
    return lo == 0 ? 0 : lo - 1;
}

VirtualSpaces* virtual_spaces() {
    static VirtualSpaces table;
    return &table;
}
