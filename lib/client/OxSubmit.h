// Job submission: ox_submit_xtnd reads a job command file into a Job and hands it to the schedd of this host
// (SubmitJob 240); write_stdin and rm_temp_file keep a job command file read from standard input.
#pragma once

#include <vector>

#include "util/String.h"

class ApiProcess;

class Job;
class OxError;
class OxStream;

// What a submission leaves with the caller besides the job: where it went and the monitor it names.
class JobManagement {
  public:
    JobManagement() = default;
    ~JobManagement();
    JobManagement(const JobManagement&) = delete;
    JobManagement& operator=(const JobManagement&) = delete;

    const string& scheddHost() const { return schedd_host_; }
    const string& monitorProgram() const { return monitor_program_; }
    const string& monitorArgument() const { return monitor_argument_; }
    // The submitted job, with a reference held by this object (null before a submission succeeds).
    Job* job() const { return job_; }

  private:
    friend int ox_submit_xtnd(const char*, JobManagement**, Job**, const char*, const char*, int, const char*,
                              OxError**, int);
    string schedd_host_;
    string monitor_program_;
    string monitor_argument_;
    Job* job_ = nullptr;
};

// The version of the Job record that ox_submit_xtnd hands back.
inline constexpr int kSubmitJobVersion = 10;

// Submits the job command file `file` (its text `text` when not null, else the file's contents) to the
// schedd of this host. version must be kSubmitJobVersion. monitorProgram and monitorArgument (null: none)
// travel with the job; the schedd runs the program with the argument as each step completes. The
// environment variables OX_CLUSTER_LIST and OX_CLUSTER_OPTION are read here, and every step carries this
// process's umask (its tasks create their files with it).
//
// 0: the job was accepted; *job is the job the schedd filled (number, hosts, queue date, credential), with
// one reference for the caller, and *jm a new JobManagement the caller deletes. Otherwise -1 (the file
// cannot be read or has errors, the schedd cannot be reached or answered nothing sensible) or the
// schedd's negative refusal code, with *job and *jm null. *error is set to a new OxError the caller deletes
// whenever there are messages (line-numbered faults of the file, the refusal's text, ...); the library
// prints nothing itself. fromCommand 1: the messages begin with the program name of the default
// printer's catalogue (the command's), 0: with "ox_submit_xtnd".
int ox_submit_xtnd(const char* file, JobManagement** jm, Job** job, const char* monitorProgram,
                   const char* monitorArgument, int version, const char* text, OxError** error,
                   int fromCommand);

// The job of a job command file (file, or text when not null) as a submission makes it, credential filled,
// with one reference taken under tag; *jcfText gets the file's text. Null when the file cannot be read or
// has errors: *faults (line-numbered) and *why say so.
Job* job_from_command_file(ApiProcess& p, const char* file, const char* text, const char* tag, string* jcfText,
                           std::vector<string>* faults, string* why);

// Submits the job command file for a reservation change by job command file: every step asks for the
// reservation its job is made for ("MAKERES") until the central manager binds it. 0 and *filled (one
// reference for the caller) when the schedd accepted the job, else the failure with *why.
int submit_for_reservation(ApiProcess& p, const char* file, Job** filled, string* why);

// The two records of SubmitJob 240 after the header, one per side. The request: the job (one context
// element, in its job-command-file form), the whole job command file text, the monitor program and its
// argument (strings, "" when none); end of record.
int encode_submit_request(OxStream& s, Job* job, const string& jcfText, const string& monitorProgram,
                          const string& monitorArgument);
// The answer: an integer (0 accepted, a negative refusal code), then on 0 the filled job (one context
// element, without the directive lines the request carried), else a string with the refusal's text.
// Answers the code (-1 when the answer cannot be read, with *message saying so); on 0 *filled holds the job
// with one reference for the caller.
int decode_submit_answer(OxStream& s, Job** filled, string* message);

// Copies standard input into a new temporary file (mode 0600, under TMPDIR or /tmp). Answers its name in
// memory the caller frees with free(), or null on failure.
char* write_stdin();
// Removes a file that write_stdin made.
void rm_temp_file(const char* name);
