// The machine registry: one record per machine name, with the peer's protocol version and transaction counts.
#pragma once

#include <functional>

#include "job/Context.h"
#include "machine/TransActionCounter.h"
#include "thread/Semaphore.h"
#include "util/String.h"

// A machine known to this process: a routable record (the data model's machine classes derive from it) that
// the registry "machineNamePath" keeps by name. Records are created on first use by name and stay in the
// registry, which holds one reference on each, for the life of the process.
//
// A record that a decoder builds (Machine::_allocFcn("")) is detached: it is not in the registry and takes
// the name it reads. Decoders that read a machine by its key (the machine lists of steps and nodes) hold the
// registry's record when the name is known, but read into a detached twin that only the machine's own
// reports merge into the record (OxMachine::readTwin); an unknown name gives a detached record, so what peers
// send never adds records to the registry.
//
// Locks (see LockRanks.h): "MachineSync" guards the registry and is held only while records are looked up,
// created or visited, so nothing but a new record's own set-up runs under it; a record's machine lock
// ("machine <name>") guards what its reports change and ranks with the machine locks; the "protocol lock" is
// a leaf around the last known protocol version.
class Machine : public Context {
    OX_FIELDS(Machine)

    // Builds the record for a new name (or a detached record for ""); a daemon installs its own subclass here
    // before any record is made. Null restores the platform's OxMachine.
    using AllocFcn = Machine* (*)(const char* name);
    static AllocFcn _allocFcn;

    // The record of name, created when unknown. The caller gets a reference of its own (release it with
    // rel_ref). Null for an empty name.
    static Machine* get_machine(const char* name);
    // The record of name with a reference for the caller, or null when there is none.
    static Machine* find_machine(const char* name);
    // Calls fn for every record in name order, under the registry lock held for reading. fn must not
    // create records.
    static void forEachMachine(const std::function<void(Machine*)>& fn);
    // Records in the registry.
    static int machineCount();
    // The registry lock ("MachineSync").
    static Semaphore& machineSync();
    // A new detached record from the installed allocator (reference count 0), named name.
    static Machine* allocate_detached(const char* name = "");

    const string& name() const { return name_; }
    // True while the registry holds the record.
    bool registered() const { return registered_; }

    // The machine's lock, taken for reading or writing around what reads or changes its reports.
    Semaphore& machineLock() { return context_lock_; }

    // The protocol version the machine's daemons last sent us; -1 until one has connected. Guarded by the
    // machine's "protocol lock".
    int getLastKnownVersion() const;
    void setLastKnownVersion(int version);

    TransActionCounter& transactionCounter() { return counter_; }

    // A record of the registry read in the full form takes a report only about itself: the report's first
    // field must be the machine's name and that name its own. Otherwise the read fails before anything of
    // the report is applied, with one log line, and reportRefused() tells so until the next read.
    int route(OxStream& stream) override;
    bool reportRefused() const { return report_refused_; }

protected:
    explicit Machine(const char* name);
    ~Machine() override;
    // References: "+REF(MACHINE)" and "-REF(MACHINE)" lines when the reference and the machine trace flags
    // are both on. Below 0 aborts; the last release deletes the record.
    const char* ref_name() const override { return name_.c_str(); }
    const char* ref_kind() const override { return "MACHINE"; }
    uint64_t ref_trace_flags() const override;

private:
    const string& routedName() const { return name_; }
    // A received name: taken by a detached record; a registered record keeps the name it is filed under.
    void receiveName(const string& name);

    string name_;
    bool registered_ = false;
    bool report_refused_ = false;
    mutable Semaphore protocol_lock_;
    int last_known_version_ = -1;
    TransActionCounter counter_;
};
