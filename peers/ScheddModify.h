// Oxbar_schedd: job modification. The central manager's ModifyJob 35 stores an accepted change with the
// job, and the submission's consumable test files a step that lacks an enforced request with the modify
// hold.
#pragma once

#include "peers/Schedd.h"

class Job;

// ModifyJob 35 from the central manager: the modification record as accepted there (with its change bits).
// The change is applied to the kept job and the job stored; answers one integer: 1 stored, 0 not (the step
// is not here, or the spool cannot be written). A record that cannot be read gets no answer.
class ScheddModifyJob : public ScheddOrder {
  public:
    using ScheddOrder::ScheddOrder;
    // The spool's own locks guard the jobs: step orders run side by side, without the control lock.
    void set_thread_control() override;
    void exchange(Schedd& schedd) override;
};

// Under ENFORCE_RESOURCE_SUBMISSION, each step of a job being submitted that lacks a request for a
// consumable ENFORCE_RESOURCE_USAGE enforces gets the modify hold (0x8000), which a resources change that
// requests them all lifts. Answers how many steps were held.
int hold_steps_lacking_resources(Schedd& schedd, Job& job);
