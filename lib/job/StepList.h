// StepList: the steps of a job, in order; a list that is itself a job step.
#pragma once

#include "job/ContextList.h"
#include "job/JobStep.h"
#include "job/ModelTypes.h"
#include "job/Step.h"

// The list holds a reference on each step. Every step it takes (added, or decoded into it) gets the
// list's job and its id; a step it lets go is left without a job.
class StepList : public JobStep {
    OX_FIELDS(StepList)

    StepList();
    ~StepList() override;
    OX_Type sub_type() const override { return OX_Type(kTypeStepList); }

    Step* getFirstJobStep(step_cursor_t& cur) override;
    Step* getNextJobStep(step_cursor_t& cur) override;
    int size() override { return steps_.count(); }
    const string& id() const override;
    void setJob(Job* job) override;

    // Appends a step (taking the list's reference); removeStep takes it off (dropping it) and answers
    // 0 when the step is not in the list.
    void addStep(Step* step);
    int removeStep(Step* step);
    // The step with that number, or null.
    Step* findStep(int number);
    // Gives every step the job and its id again (after the job's id changed or was decoded).
    void adoptAll();
    ContextList<Step>& steps() { return steps_; }

private:
    class Steps : public ContextList<Step> {
    public:
        explicit Steps(StepList& owner) : ContextList<Step>(1, 0), owner_(owner) {}
        void actionOnInsert(Step* step) override { step->setJob(owner_.job()); }
        void actionOnDelete(Step* step) override {
            if (step->job() == owner_.job()) step->JobStep::setJob(nullptr);
        }

    private:
        StepList& owner_;
    };

    Steps steps_{*this};
};
