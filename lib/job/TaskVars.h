// TaskVars: what a task runs (executable and arguments).
#pragma once

#include "job/Context.h"
#include "job/ModelTypes.h"

class TaskVars : public Context {
    OX_FIELDS(TaskVars)

    TaskVars() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeTaskVars); }

    string executable_;
    string arguments_;
};
