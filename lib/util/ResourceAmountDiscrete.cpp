// Discrete resource books: the real, per-point and requirement sets of numbered units.
#include "util/ResourceAmountDiscrete.h"

#include <string>

// Keeps one set for the units in use now and one for each time point, and turns a point number
// into a slot through the shared table before touching a point's set. Marking and resetting write
// through pointSetForWrite_, which may add sets; unions and the text dump read through pointSet,
// which adds none. Construction touches slot 0 and the slots up to the table's point count - 1, so
// these exist before the first read.
ResourceAmountDiscrete::ResourceAmountDiscrete() : table_(virtual_spaces()) {
    int count = table_->numSpaces;
    virtual_[0] = BitArray();
    for (int s = 1; s < count; ++s) virtual_[s] = BitArray();
}

const BitArray* ResourceAmountDiscrete::pointSet(int p) const {
    if (p < 0 || p >= table_->spaceSlots.size()) return nullptr;
    int slot = table_->slotOfVirtualSpace(p);
    // Const indexing past the capacity returns slot 0, so without this test another point's units
    // would be read as this point's.
    if (slot >= virtual_.size()) return nullptr;
    const SimpleVector<BitArray>& sets = virtual_;
    return &sets[slot];
}

BitArray* ResourceAmountDiscrete::pointSetForWrite_(int p) {
    if (p < 0 || p >= table_->spaceSlots.size()) return nullptr;
    // Indexing past the stored sets can move the whole array, so a set pointer from an earlier
    // call must not be kept across this one.
    return &virtual_[table_->slotOfVirtualSpace(p)];
}

BitArray ResourceAmountDiscrete::usedOver(int first, int last) const {
    BitArray used;
    for (int p = first < 0 ? 0 : first; p <= last; ++p)
        if (const BitArray* set = pointSet(p)) used |= *set;
    return used;
}

BitArray ResourceAmountDiscrete::usedInCurrentRange() const {
    return usedOver(table_->currentSpace, table_->lastSpace);
}

void ResourceAmountDiscrete::growTo(int n) {
    if (real_.size() < n) real_.resize(n);
    for (int s = 0; s < table_->numSpaces; ++s)
        if (virtual_[s].size() < n) virtual_[s].resize(n);
    if (requirements_.size() < n) requirements_.resize(n);
}

void ResourceAmountDiscrete::mark_(BitArray& set, const BitArray& units, bool used) {
    if (used)
        set |= units;
    else
        set -= units;
}

void ResourceAmountDiscrete::markReal(const BitArray& units, bool used) {
    mark_(real_, units, used);
    for (int p = 0; p <= table_->lastSpace; ++p)
        if (BitArray* set = pointSetForWrite_(p)) mark_(*set, units, used);
}

void ResourceAmountDiscrete::markCurrentRange(const BitArray& units, bool used) {
    for (int p = table_->currentSpace < 0 ? 0 : table_->currentSpace; p <= table_->lastSpace; ++p)
        if (BitArray* set = pointSetForWrite_(p)) mark_(*set, units, used);
}

void ResourceAmountDiscrete::resetVirtual(int p) {
    BitArray* set = pointSetForWrite_(p);
    if (!set) return;
    if (p == 0) {
        *set = real_;
        return;
    }
    // Fetched after the pointer for writing, because that call can move the sets and this one
    // cannot. Point p-1 is copied as it stands, so carrying the real set up to point 2 takes
    // resets of 0, 1 and 2 in that order.
    const BitArray* before = pointSet(p - 1);
    *set = before ? *before : BitArray(real_.size(), 0);
}

ResourceAmountDiscrete::operator string() const {
    string text("Real:");
    text += real_.toString();
    text += " Req:";
    text += requirements_.toString();
    for (int p = 0; p < table_->numSpaces; ++p) {
        const BitArray* set = pointSet(p);
        if (!set) continue;
        text += " V";
        text += string(std::to_string(p));
        text += ":";
        text += set->toString();
    }
    return text;
}
