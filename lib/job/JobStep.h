// JobStep: what a step and a list of steps share (name, number, variables, job, dependency links).
#pragma once

#include "job/Context.h"
#include "job/StepVars.h"
#include "util/UiList.h"

class Job;
class Step;

class JobStep : public Context {
    OX_FIELDS(JobStep)

    using step_cursor_t = UiLink<Step>*;

    ~JobStep() override;

    // "host.number.step" for a step, the job's id for a list of steps.
    virtual const string& id() const { return id_; }
    // Walks the steps: a step is its own only step; a list walks its steps.
    virtual Step* getFirstJobStep(step_cursor_t& cur) = 0;
    virtual Step* getNextJobStep(step_cursor_t& cur) = 0;
    virtual int size() = 0;

    // Dependency links (not routed: they are rebuilt from the dependency texts). addSucc appends the
    // step and leaves the list's cursor on it; removeSucc takes it off.
    virtual void addSucc(Step* step);
    virtual void removeSucc(Step* step);
    virtual void addPred(Step* step);
    virtual void removePred(Step* step);
    UiList<Step>& successors() { return succ_; }
    UiList<Step>& predecessors() { return pred_; }

    // The step variables, null when the record carries none. A step carries default variables from the
    // start, made when they are first asked for (safe for several readers at once).
    StepVars* stepVars() const {
        StepVars* v = step_vars_.get();
        return v || !step_vars_due_ ? v : makeStepVars();
    }
    // Holds v (taking a reference) instead of the variables held; null: the record carries none.
    // REQUIRES: the record's lock held for write, or the record not yet published.
    void setStepVars(StepVars* v);
    // The job the step belongs to (not counted: the job's list holds the step), null when none.
    Job* job() const { return job_; }
    virtual void setJob(Job* job) { job_ = job; }

    string name_;
    int number_ = 0;

protected:
    JobStep(const char* lockName, int lockRank) : Context(lockName, lockRank) {}

    // Default variables are due (made by the first stepVars()) while none are held.
    bool step_vars_due_ = false;

    string id_;
    Job* job_ = nullptr;
    UiList<Step> succ_;
    UiList<Step> pred_;

private:
    StepVars* makeStepVars() const;

    mutable ContextRef<StepVars> step_vars_;
};
