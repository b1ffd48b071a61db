// The backfill time-point table.
#include "util/VirtualSpaces.h"

VirtualSpaces::VirtualSpaces() { resetToNow(0); }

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

long VirtualSpaces::getTimeAtVirtualSpace(const int& i) const { return slotTimes[slotOfVirtualSpace(i)]; }

void VirtualSpaces::setTimeAtVirtualSpace(const int& i, long t) { slotTimes[slotOfVirtualSpace(i)] = t; }

int VirtualSpaces::computeLastInterferingVirtualSpace(long t) const {
    for (int j = 0; j < numSpaces; ++j)
        if (getTimeAtVirtualSpace(j) >= t) return j == 0 ? 0 : j - 1;
    return numSpaces - 1;
}

VirtualSpaces* virtual_spaces() {
    static VirtualSpaces table;
    return &table;
}
