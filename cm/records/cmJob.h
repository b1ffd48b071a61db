// The central manager's job, the step context and the daemon's own records.
#pragma once

#include <vector>

#include "job/Context.h"
#include "job/Job.h"
#include "util/String.h"

class cmStep;
struct datum;

// A job as the daemon keeps it: the platform job plus two counts that tell when every step has finished
// (the job then waits in the inactive queue) and when every step has been terminated (the job then
// leaves the job tree), and a flags word for jobs that arrive twice. The counts change only under the
// job's lock (jobLock()).
class cmJob : public Job {
public:
    // Bits of the job flag word.
    enum : unsigned {
        kKnown = 0x1,        // still in the job tree when it arrived again
        kFromSendAll = 0x2,  // arrived in a send-all reply: its steps may be known already
    };

    cmJob();
    ~cmJob() override;

    // A step of the job has arrived (counted once per step). REQUIRES: jobpath held.
    void job_new();
    // A step of the job has completed; answers the new active count. At 0 the job waits in the inactive
    // queue.
    int job_completed();
    // A step of the job has been terminated; at 0 the job leaves the inactive queue and the job tree.
    void job_terminated();
    // The coscheduled steps of the job that have not finished (completed, removed, canceled, not run).
    Step* getFirstCoscheduleStep(JobStep::step_cursor_t& cur);
    Step* getNextCoscheduleStep(JobStep::step_cursor_t& cur);
    // The route flags of a job's two maps (what a cluster keeps of a distributed copy in the job's home
    // schedd): the job map and the credential map.
    static constexpr unsigned kJobMapRoute = 0x3a000069u;
    static constexpr unsigned kCredentialMapRoute = 0x3a00006au;
    // A map of the job for the route flag in a new buffer (the caller frees it), or null: the job's record
    // (id, number, schedd host) without its steps, as an element; the job map adds the name and the
    // multicluster record, the credential map the credential.
    datum* prepareMap(unsigned routeFlag);

    // Job attributes that the dependencies of its steps read by name (any case): the value is owned by the
    // job from now on and replaces one of the same name. REQUIRES: "Update Queues" held (readers evaluate
    // dependencies under it too).
    void addAttribute(const string& name, Element* value);
    // A copy of the attribute's value (the caller deallocates it), else the platform job's variable.
    Element* fetch(const char* name) override;
    using Job::fetch;
    // Attributes are asked by name, since each job has its own.
    const ExprClass* expr_class() const override;

    // Steps that have arrived and not yet been terminated.
    int terminatingCount() const { return terminating_count_; }
    // Steps that have arrived and not yet completed.
    int activeCount() const { return active_count_; }

    unsigned jobFlags = 0;

    // ---- timed queues (cmTimedQueues.cpp) ----
    // When the inactive queue removes the job (seconds).
    int64_t inactiveUntil() const { return inactive_until_; }
    void setInactiveUntil(int64_t t) { inactive_until_ = t; }

private:
    int terminating_count_ = 0;
    int active_count_ = 0;
    std::vector<std::pair<string, Element*>> attributes_;
    // timed queues
    int64_t inactive_until_ = 0;
};

// Job tree order: by job id.
int job_id_compare(const void* key, const void* element);

// Fills the step context of a step whose records are set: the executable size, the user, group and class
// stanza priorities and QDate.
void build_step_context(cmStep* step);

// A record that lives only inside the daemon: it is never routed, so its stream forms do nothing.
class cmContext : public Context {
public:
    cmContext() = default;
    ~cmContext() override = default;

    int encode(OxStream&) override { return 0; }
    Element* fetch(OX_Specification) override { return nullptr; }
    Element* fetch(const char*) override { return nullptr; }
    int insert(OX_Specification, Element*) override { return 0; }
};
