// Job: a submitted job (its name and id, where it came from, its owner's credential and its steps).
#pragma once

#include <cstdint>
#include <string_view>

#include "job/ClusterInfo.h"
#include "job/Context.h"
#include "job/Credential.h"
#include "job/ModelTypes.h"
#include "job/StepList.h"

class Step;

// A list of jobs (JobNew, SendAllJobs) ends with an integer element. This value instead says that the list
// goes on in the next record: a schedd's whole queue may not fit the bound of one record.
inline constexpr int kJobListContinues = -1;

// The id is "host.number" (the schedd's host and its job number); the name is the job_name of the job
// command file, the id when none was given. The job command file lines travel only in the
// job-command-file form: a schedd's answer to a query that asks for them routes the jobs with the
// route flag's form byte set to kRouteWithJobCommandFile (the command code stays in the low 24 bits).
class Job : public Context {
    OX_FIELDS(Job)

    static constexpr unsigned kRouteFormMask = 0xff000000u;
    static constexpr unsigned kRouteWithJobCommandFile = 0x41000000u;

    // The factory hook: when set, every job the platform makes or decodes is built by it.
    static Job* (*_allocFcn)();
    // A new job (reference count 0) from the hook, else a plain Job.
    static Job* allocate();

    // A directive line of a job command file: "#OX", then the end of the line, a blank or a tab.
    static bool isDirectiveLine(std::string_view line);
    // The directive lines of a job command file's text, as written, in order (what jcf_lines_ holds for a
    // job made from it).
    static Vector<string> directiveLines(std::string_view text);

    Job();
    ~Job() override;
    OX_Type sub_type() const override { return OX_Type(kTypeJob); }

    // The full form, with the job command file lines in the job-command-file form; decoding gives
    // every step the job and its id.
    int route(OxStream& s) override;
    int encode(OxStream& s) override;
    int decode(OX_Specification spec, OxStream& s) override;
    // The fast path: the fields, then an XDR int 1 and the directive lines in the job-command-file form,
    // else 0.
    int routeFastPath(OxStream& s) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    using Context::fetch;
    // Expression variables: the fields by name.
    const ExprClass* expr_class() const override { return &fields().variables(); }

    // References: as Context's, traced under debug flag 0x200000000 as "+REF(JOB): id(address): ...".
    const char* ref_kind() const override { return "JOB"; }
    string ref_who() const override;

    const string& name() const { return name_; }
    const string& id() const { return id_; }
    // Sets the schedd host and job number, the id from them, the name when it is empty, and the steps'
    // ids.
    void setId(const string& scheddHost, int number);
    // The owner's user name (from the credential; empty without one).
    const string& owner() const;
    Credential* credential() const { return credential_.get(); }

    StepList& stepList() { return steps_; }
    Step* getFirstJobStep(JobStep::step_cursor_t& cur) { return steps_.getFirstJobStep(cur); }
    Step* getNextJobStep(JobStep::step_cursor_t& cur) { return steps_.getNextJobStep(cur); }
    // Bit 0x2000 of the step variables of the first step.
    int isDistribute();

    // The job's read/write lock (the lock of the record).
    Semaphore& jobLock() { return context_lock_; }

    string name_;
    string id_;
    int number_ = 0;
    string schedd_host_;
    string submit_host_;
    int64_t queue_date_ = 0;
    int queue_key_ = 0;
    ContextRef<Credential> credential_;
    // Where a scale-across job was submitted and which clusters it asks for; null for a job of one cluster.
    ContextRef<ClusterInfo> cluster_info_;
    Vector<string> jcf_lines_;  // the directive lines as written
    // The program the schedd runs when a step completes, and its argument (both empty when none).
    string monitor_program_;
    string monitor_argument_;

private:
    StepList steps_;
};
