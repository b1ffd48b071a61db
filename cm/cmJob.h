// The central manager's job.
#pragma once

#include "job/Job.h"

// Stand-in: does not do its work yet (job keys, filing, step context); it is the platform job as the
// daemon's factory hook builds it.
class cmJob : public Job {
public:
    // Bits of the job flag word.
    enum : unsigned {
        kFromSendAll = 0x2,  // arrived in a send-all reply: its steps may be known already
    };

    cmJob() = default;

    unsigned jobFlags = 0;
};

// Job tree order: by job id.
int job_id_compare(const void* key, const void* element);
