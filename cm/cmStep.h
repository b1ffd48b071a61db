// The central manager's job step.
#pragma once

#include "thread/Semaphore.h"
#include "util/RefCounted.h"
#include "util/String.h"

// Stand-in: does not do its work yet (filing, queues, counts); it carries only what the negotiation loop
// and the factory hook need until the step model lands.
class cmStep : public RefCounted {
public:
    explicit cmStep(const char* id = "");
    ~cmStep() override;

    const string& id() const { return id_; }
    // The fast-path mark: reports about such steps are applied before all others.
    bool isFastPath() const { return fast_path_; }
    void setFastPath(bool on) { fast_path_ = on; }
    Semaphore& lock() { return lock_; }

    // Arrival sequence numbers of steps.
    static int GlobalStepCnt;

protected:
    const char* ref_name() const override { return id_.c_str(); }

private:
    string id_;
    bool fast_path_ = false;
    Semaphore lock_;
};

// Step tree order: by step id.
int step_id_compare(const void* key, const void* element);
