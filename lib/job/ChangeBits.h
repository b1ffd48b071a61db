// ChangeBits: which fields of a record have changed, one bit per field code of the record's range.
#pragma once

#include "job/FieldCodes.h"
#include "util/BitVector.h"

// Bit 0 stands for the field code one above the first field id; codes outside the range are ignored,
// so a record can mark any code it is handed without checking it first.
class ChangeBits {
public:
    ChangeBits(int firstFieldId, int numberOfFields)
        : first_(firstFieldId), changes_(numberOfFields), count_(numberOfFields < 0 ? 0 : numberOfFields) {}

    void setChangeBit(OX_Specification id) {
        int i = index(id);
        if (i >= 0) changes_ += i;
    }
    void clearChangeBit(OX_Specification id) {
        int i = index(id);
        if (i >= 0) changes_ -= i;
    }
    bool isChanged(OX_Specification id) const {
        int i = index(id);
        return i >= 0 && changes_[i];
    }
    // Forgets every change (after the changes have been sent).
    void clearAll() { changes_.reset(0); }
    const BitVector& changes() const { return changes_; }

private:
    int index(OX_Specification id) const {
        long i = long(id) - first_ - 1;
        return i >= 0 && i < count_ ? int(i) : -1;
    }

    int first_;
    BitVector changes_;
    int count_;
};
