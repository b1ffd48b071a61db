// Job and step identifiers as users type them: host.job, host.job.step, job or job.step.
#pragma once

// One identifier from a command line. An array of them ends at the first entry whose job number is 0.
struct PROC_ID {
    int job_number;   // the number the job got at submission
    int step_number;  // -1 names the whole job
    char* host;       // the submitting host
};

// Reads one identifier: the last one or two dot-separated parts that are decimal numbers are the job
// number (above 0) and the step number (0 or more); what comes before them is the host, which defaults to
// this host's official name. The answer lives in storage of this thread that the next call overwrites; its
// host is valid until then. Null for a word that is not an identifier (no job number, a number out of the
// 32-bit range, an empty part, a host of 256 characters or more).
PROC_ID* ConvertToProcId(const char* word);
