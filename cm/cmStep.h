// The central manager's job step.
#pragma once

#include "job/Step.h"
#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/Vector.h"

class cmMachine;

// Stand-in: does not do its work yet (filing, queues, counts, SYSPRIO); beyond the platform step it
// carries only what the negotiation loop needs.
class cmStep : public Step {
public:
    explicit cmStep(const char* id = "");
    ~cmStep() override;

    // The fast-path mark: reports about such steps are applied before all others.
    bool isFastPath() const { return fast_path_; }
    void setFastPath(bool on) { fast_path_ = on; }
    // The step's lock (the platform step's): what routes the step and what the daemon changes on it
    // exclude each other.
    Semaphore& lock() { return stepLock(); }

    // Arrival sequence numbers of steps.
    static int GlobalStepCnt;

    // ---- schedd verification ----
    // Bits of the mark word. REQUIRES: the step's lock held.
    enum : unsigned {
        kMarkVerify = 0x1,  // not reported again by its schedd since the schedd came back
        kMarkQueued = 0x8,  // counted among its user's queued steps
    };
    unsigned marks() const { return marks_; }
    void setMark(unsigned bits, bool on) { marks_ = on ? (marks_ | bits) : (marks_ & ~bits); }
    // The flags word of the platform step (Step::kFlag...). REQUIRES: the step's lock held.
    int stepFlags() const { return flags_; }
    void setStepFlag(int bits, bool on) { flags_ = on ? (flags_ | bits) : (flags_ & ~bits); }
    // The machine whose schedd owns the step; the step holds a reference on it. Null until filed.
    cmMachine* scheddMachine() const { return schedd_machine_; }
    void setScheddMachine(cmMachine* m);
    // Names of the step's machines reported down and not yet told to its schedd. REQUIRES: "Update Queues".
    Vector<string>& downMachines() { return down_machines_; }

private:
    bool fast_path_ = false;
    unsigned marks_ = 0;
    cmMachine* schedd_machine_ = nullptr;
    Vector<string> down_machines_{0, 5};
};

// Step tree order: by step id.
int step_id_compare(const void* key, const void* element);
