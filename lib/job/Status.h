// Status: the status of one machine for one step, the attribute of a step's machine list.
#pragma once

#include <cstdint>

#include "job/Context.h"
#include "job/ModelTypes.h"
#include "job/Rusage.h"

// State codes are the step state codes (Step::state_code); a new status is IDLE.
class Status : public Context {
    OX_FIELDS(Status)

    Status() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeStatus); }

    // The name of the state, as Step::stateName gives it.
    const char* stateName() const;

    int state_ = 0;
    int previous_state_ = 0;
    int exit_status_ = 0;
    int flags_ = 0;
    int task_count_ = 0;
    int running_tasks_ = 0;
    int64_t dispatch_time_ = 0;
    Vector<string> messages_;
    int machine_index_ = 0;
    Rusage starter_rusage_;
    Rusage step_rusage_;
    int64_t completion_time_ = 0;
};
