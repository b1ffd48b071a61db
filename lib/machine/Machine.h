// The machine registry: one record per machine name, with the peer's protocol version and transaction counts.
#pragma once

#include <functional>

#include "machine/TransActionCounter.h"
#include "thread/Semaphore.h"
#include "util/RefCounted.h"
#include "util/String.h"

// A machine known to this process. Records are created on first use by name and stay in the registry (which
// holds one reference) for the life of the process; the data model's machine classes derive from it.
class Machine : public RefCounted {
public:
    // Builds the record for a new name; a daemon installs its own subclass here before any record is made.
    using AllocFcn = Machine* (*)(const char* name);
    static AllocFcn _allocFcn;

    // The record of name, created when unknown. The caller gets a reference of its own (release it with
    // rel_ref). Null for an empty name.
    static Machine* get_machine(const char* name);
    // The record of name with a reference for the caller, or null when there is none.
    static Machine* find_machine(const char* name);
    // The same; with takeReference 0 the caller gets no reference (records never leave the registry).
    static Machine* find_machine(const char* name, int takeReference);
    // Calls fn for every record in name order, under the registry lock held for reading. fn must not
    // create records.
    static void forEachMachine(const std::function<void(Machine*)>& fn);
    // The registry lock ("MachineSync").
    static Semaphore& machineSync();

    const string& name() const { return name_; }

    // The protocol version the machine's daemons last sent us; -1 until one has connected. Guarded by the
    // machine's "protocol lock".
    int getLastKnownVersion() const;
    void setLastKnownVersion(int version);

    TransActionCounter& transactionCounter() { return counter_; }

protected:
    explicit Machine(const char* name);
    ~Machine() override;
    const char* ref_name() const override { return name_.c_str(); }

private:
    string name_;
    mutable Semaphore protocol_lock_;
    int last_known_version_ = -1;
    TransActionCounter counter_;
};
