// The job of a job command file: its steps, each with its variables, one node and one task.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/JobCommandFile.h"
#include "util/String.h"

class Job;

struct JcfJobOptions {
    string submitDir;          // the default initialdir
    string submitHost;         // the job's submitting host
    int64_t now = 0;           // for dates without a day or year (seconds since the epoch)
    char** environ = nullptr;  // what COPY_ALL copies; null: none
    int umask = 022;           // the submitter's umask, which every step's tasks get
};

// Fills job (an empty Job) with the steps of a parsed job command file: the job name, the steps in order
// with their variables, nodes, tasks and what each task runs, and the directive lines as written. A value
// that the keyword parser let through but that does not make sense for the job (a bad environment,
// network, task geometry or expression, two steps of one name) is a "name:line: ..." entry of *errors;
// false when there is any.
bool jcf_to_job(const JobCommandFile& jcf, const JcfJobOptions& options, Job* job,
                std::vector<string>* errors);

// The job a job command file could have made, from a submitted record (the schedd's SubmitJob): fills job
// (an empty Job) with only what jcf_to_job fills, taken from sent: the job name and directive lines; each
// step's name, holds, job type, task geometry, dependency and variables, its node and the node's task, with
// their requirements and resources. Each value must be one the command file's keywords can give (its range,
// its choices, the checks jcf_to_job makes; the dependency is left to the schedd, which checks it against
// the job's steps). Everything else (state, times, SYSPRIO and the other priorities, the favoured,
// fixed-SYSPRIO and other administrators' bits, machines, keys, the credential) keeps its default. A value
// out of bounds is a "Step n: ..." entry of *faults; false when there is any.
bool jcf_job_from_record(Job& sent, Job* job, std::vector<string>* faults);

// A date of a job command file ("[mm/dd[/[cc]yy] ]HH:MM[:SS]" or "yyyy-mm-dd HH:MM", local time) in
// seconds since the epoch; a missing day is today and a missing year this year (of now). False when the
// text is no such date.
bool jcf_date_to_time(std::string_view text, int64_t now, int64_t* out);
