// What one placement takes of one adapter of a machine, and the table of them that a machine allocation
// keeps per adapter.
#pragma once

#include <cstdint>

#include "util/Hashtable.h"

class OxAdapter;
class OxAdapter_Allocation;

// Adapters are hashed by their name (h = 5h + byte), so two adapters of one name share a bucket and are
// told apart by the object.
struct AdapterNameHash {
    uint64_t operator()(OxAdapter* adapter) const noexcept;
};
using AdapterAllocationTable = Hashtable<OxAdapter*, OxAdapter_Allocation*, AdapterNameHash>;

// One adapter's share of a placement: how many of the step's adapter requirements the adapter satisfied
// in the last service test. It points back at the table holding it; whoever moves it to another table
// re-points it.
class OxAdapter_Allocation {
public:
    OxAdapter_Allocation(OxAdapter* adapter, AdapterAllocationTable* table) : adapter_(adapter), table_(table) {}

    OxAdapter* adapter() const { return adapter_; }
    AdapterAllocationTable* table() const { return table_; }
    void setTable(AdapterAllocationTable* t) { table_ = t; }

    int satisfiedReqs() const { return satisfied_; }
    void setSatisfiedReqs(int n) { satisfied_ = n; }
    void clearSatisfiedReqs() { satisfied_ = 0; }

private:
    OxAdapter* adapter_;
    AdapterAllocationTable* table_;
    int satisfied_ = 0;
};
