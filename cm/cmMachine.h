// The central manager's machine record.
#pragma once

#include "machine/OxMachine.h"
#include "thread/Semaphore.h"

class OutboundTransAction;

// Stand-in: does not do its work yet (reports, books, server list); it numbers itself, carries its flag
// word and its schedd-limit memory, and has its first set-up hand it to the scheduler.
//
// A record of the registry (built with its name) takes the next machine number; a detached record (built
// with "" by a decoder for a machine that is not in the registry) takes none and stays off the machine
// number list, which must only hold records that live as long as the process.
class cmMachine : public OxMachine {
public:
    // Flag bits of the flag word.
    enum : unsigned {
        kScheddUp = 0x2,
        kUnavailable = 0x8,
        kGivenStep = 0x80,
        kReported = 0x200,
        kMasterNodeExclusive = 0x400,
    };

    explicit cmMachine(const char* name = "");
    ~cmMachine() override;

    // First-time set-up from the configuration: hands the machine to the scheduler (cm::incMachineIndex).
    // REQUIRES: the machine's lock held.
    void cmInit(const char* name);

    // Stand-ins: bringing the machine or its schedd down does not do its work yet (requeueing its steps,
    // the server list); they only clear the marks. REQUIRES: the machine's lock held.
    void machine_down() { schedd_down(); }
    void schedd_down() {
        lock().assert_held();
        setFlag(kScheddUp, false);
    }

    // The machine's lock (the platform record's, "machine <name>"): what routes the record and what the
    // daemon changes on it exclude each other.
    Semaphore& lock() { return machineLock(); }
    // The machine number; -1 for a detached record.
    int number() const { return number_; }
    unsigned flags() const { return flags_; }
    void setFlag(unsigned bit, bool on) { flags_ = on ? (flags_ | bit) : (flags_ & ~bit); }
    // The configured limit of steps its schedd may run, as the last configuration pass saw it.
    int rememberedScheddLimit() const { return schedd_limit_; }
    void rememberScheddLimit(int limit) { schedd_limit_ = limit; }
    bool initialised() const { return initialised_; }
    // MACHPRIO: the server list orders machines by it, highest first.
    float machprio() const { return machprio_; }

private:
    int number_ = -1;
    unsigned flags_ = 0;
    int schedd_limit_ = -1;
    bool initialised_ = false;
    float machprio_ = 0;
};

// Machine tree order: descending MACHPRIO, ties by name.
int machine_prio_compare(const void* key, const void* element);
