// The central manager's job step.
#pragma once

#include "job/Step.h"
#include "thread/Semaphore.h"
#include "util/String.h"

// Stand-in: does not do its work yet (filing, queues, counts, SYSPRIO); beyond the platform step it
// carries only what the negotiation loop needs.
class cmStep : public Step {
public:
    explicit cmStep(const char* id = "");
    ~cmStep() override;

    // The fast-path mark: reports about such steps are applied before all others.
    bool isFastPath() const { return fast_path_; }
    void setFastPath(bool on) { fast_path_ = on; }
    Semaphore& lock() { return lock_; }

    // Arrival sequence numbers of steps.
    static int GlobalStepCnt;

private:
    bool fast_path_ = false;
    Semaphore lock_;
};

// Step tree order: by step id.
int step_id_compare(const void* key, const void* element);
