// ProcessLimit: a limit that applies to each process of a step (set with setrlimit in the step's tasks).
#pragma once

#include "job/OxLimit.h"

class ProcessLimit : public OxLimit {
    OX_FIELDS(ProcessLimit)

    // Hard and soft unlimited (-1), labels of the resource, both adjusted marks 0.
    explicit ProcessLimit(int resource = kCpu);
    ~ProcessLimit() override;
    OX_Type sub_type() const override { return OX_Type(kTypeProcessLimit); }

    // The setrlimit resource of the limit; -1 for a code that is not a process limit.
    int rlimitResource() const;
};
