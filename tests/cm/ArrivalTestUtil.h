// Test helpers of job arrival: jobs as a schedd builds them and the job lists it sends.
#pragma once

#include <string>
#include <vector>

#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "stream/OxStream.h"

// One step of a test job: its class and what the policy checks look at.
struct TestStep {
    std::string cls = "small";
    int state = Step::IDLE;
    std::string task_geometry;
    int blocking = 0;
    int64_t wall_clock = 3600;  // hard limit in seconds; -1 none
    int flags = 0;              // the platform step's flags word
};

// A job of schedd host with number, its steps numbered from 0 (reference count 0: routing it and
// discarding it frees it).
inline Job* make_test_job(const std::string& host, int number, const std::vector<TestStep>& steps,
                          const std::string& owner = "alice") {
    Job* job = Job::allocate();
    job->queue_date_ = 1700000000 + number;
    job->credential()->owner_ = owner.c_str();
    for (size_t k = 0; k < steps.size(); ++k) {
        Step* s = Step::allocate();
        s->number_ = static_cast<int>(k);
        s->state_ = steps[k].state;
        s->flags_ = steps[k].flags;
        s->task_geometry_ = steps[k].task_geometry.c_str();
        StepVars* v = s->stepVars();
        v->class_name_ = steps[k].cls.c_str();
        v->blocking_ = steps[k].blocking;
        v->wallClockLimit().hard_ = steps[k].wall_clock;
        job->stepList().addStep(s);
    }
    job->setId(host.c_str(), number);
    return job;
}

// What ends a list element: the integer element (type 29) or another kind.
enum class ListEnd { kEnd, kString, kNothing };

// Writes the jobs (consumed) and the list's end in one record on s, as a schedd's job list.
inline void write_job_list(OxStream& s, std::vector<Job*> jobs, ListEnd end = ListEnd::kEnd) {
    s.encode();
    for (Job* j : jobs) {
        j->get_ref("write_job_list");
        Element* e = j;
        s.route(e);
        j->rel_ref("write_job_list");
    }
    if (end != ListEnd::kNothing) {
        Element* e = end == ListEnd::kEnd ? Element::allocate_int(1) : Element::allocate_string("not a job");
        s.route(e);
        Element::discard(e);
    }
    s.endofrecord(TRUE);
}

// The bytes of such a list.
inline std::vector<char> job_list_bytes(std::vector<Job*> jobs, ListEnd end = ListEnd::kEnd) {
    OxMemoryStream w;
    write_job_list(w, std::move(jobs), end);
    return w.bytes();
}
