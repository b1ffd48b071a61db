// The backfill scheduler's table of time points: V0 is now, later points follow in time order.
#pragma once

#include <atomic>

#include "util/SimpleVector.h"

// Every resource book keeps its per-point amounts by slot, and spaceSlots maps point index to slot, so
// inserting, moving or removing a point only permutes spaceSlots and no book is ever shifted. Positions
// at and past numSpaces hold parked slots that the next insertion reuses. The points' insertion,
// move and removal belong to the backfill scheduler, which works on these fields directly; V0 (index
// 0) is never moved or removed. No lock of its own: the table is used only by the backfill cycle and by
// reservation requests, both holding "Update Queues" for write; only numSpaces is read beside them, by every
// resource book made (on any thread, e.g. a machine report decoded while a cycle runs), so it is atomic.
class VirtualSpaces {
public:
    // The time of the slot parked behind V0 after a reset: the end of time.
    static constexpr long kEndOfTime = 2147483647;

    // A fresh table is reset to time 0.
    VirtualSpaces();

    // Start of a cycle: V0 = now alone, current and last point 0, slot 1 parked with the end of time.
    void resetToNow(long now);
    // End of a cycle: back to V0 alone (the dropped points' slots stay parked); the range becomes V0.
    void cutBackToV0();
    // Makes spaceSlots hold n entries, taking free slots (top of the stack first), then new ones.
    void growSpaceSlots(int n);

    // Slot of point i; 0 for an index that has no entry in spaceSlots and for a negative slot. Inline:
    // every book's range walk reads it once per point.
    int slotOfVirtualSpace(const int& i) const {
        if (i < 0 || i >= spaceSlots.size()) return 0;
        const int slot = spaceSlots[i];
        return slot < 0 ? 0 : slot;
    }
    // Time of point i (the time of slot 0 for an index without an entry).
    long getTimeAtVirtualSpace(const int& i) const;
    void setTimeAtVirtualSpace(const int& i, long t);
    // Last point whose time is earlier than t: the point before the first one at or after t (0 when
    // that is V0), numSpaces-1 when none reaches t; -1 for an empty table.
    int computeLastInterferingVirtualSpace(long t) const;

    SimpleVector<long> slotTimes{4, 4};  // time of each slot, seconds since the epoch
    SimpleVector<int> spaceSlots{4, 4};  // slot of point i at position i
    SimpleVector<int> freeSlots{4, 4};   // stack of free slots, top last
    int currentSpace = 0;                // first point of the operation range
    int lastSpace = 0;                   // last point of the operation range
    std::atomic<int> numSpaces{1};       // points in use, at least 1
};

// The one table of the process, shared by every resource book.
VirtualSpaces* virtual_spaces();
