// A job as a submission makes it, its steps "prep" (done) and "run" (idle, after prep): the spool's tests and
// the fuzz seeds of the spool's files share it.
#pragma once

#include "job/Credential.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"

// Numbered number, with steps steps; holder holds its reference.
inline Job* sample_job(int number, int steps, const char* holder) {
    Job* job = Job::allocate();
    job->get_ref(holder);
    job->name_ = "nightly";
    job->setId("node1.example.org", number);
    job->queue_date_ = 1700000000;
    job->credential()->owner_ = "alice";
    job->credential()->uid_ = 1001;
    for (int k = 0; k < steps; ++k) {
        Step* s = Step::allocate();
        s->number_ = k;
        s->name_ = k == 0 ? "prep" : "run";
        s->state_ = k == 0 ? Step::COMPLETED : Step::IDLE;
        s->dependency_ = "(prep == 0)";
        s->stepVars()->class_name_ = "small";
        job->stepList().addStep(s);
    }
    return job;
}
