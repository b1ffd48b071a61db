// StepList: the ordered steps of a job.
#include "job/StepList.h"

#include "job/ContextFactory.h"
#include "job/Job.h"
#include "log/Log.h"

namespace {
// Keeps a job's steps in order and ties them to that job: setJob and adoptAll push the list's job
// onto the steps, while the Steps insert hook does so for newcomers.
const ContextRegistration<StepList> kRegisterStepList{kTypeStepList};
const string kNoId;
}  // namespace

const FieldTable& StepList::field_table() {
    static const FieldTable table("StepList", &JobStep::field_table(),
                                  {field<&StepList::steps_>(kSpecStepListSteps, "Steps")});
    return table;
}

StepList::StepList() : JobStep("StepList", kRankRecord) {}

StepList::~StepList() { steps_.clearList(); }

Step* StepList::getFirstJobStep(step_cursor_t& cur) {
    cur = nullptr;
    return steps_.list().next(cur);
}

Step* StepList::getNextJobStep(step_cursor_t& cur) { return steps_.list().next(cur); }

const string& StepList::id() const { return job_ ? job_->id() : kNoId; }

// The base call comes first because adoptAll hands out job_, which must already be the new job.
void StepList::setJob(Job* job) {
    JobStep::setJob(job);
    adoptAll();
}

void StepList::addStep(Step* step) {
    if (step) steps_.insert_last(step);
}

int StepList::removeStep(Step* step) {
    if (!step) return 0;
    step_cursor_t cur = nullptr;
    if (!steps_.list().delete_elem(step, cur)) return 0;
    // A step that has since moved to another job keeps it; the qualified call goes past Step's own
    // setJob override.
    if (step->job() == job_) step->JobStep::setJob(nullptr);
    // Last use of step here: dropping the list's reference may destroy it.
    step->rel_ref("int StepList::removeStep(Step*)");
    return 1;
}

Step* StepList::findStep(int number) {
    step_cursor_t cur = nullptr;
    while (Step* s = steps_.list().next(cur))
        if (s->number_ == number) return s;
    return nullptr;
}

void StepList::adoptAll() {
    step_cursor_t cur = nullptr;
    while (Step* s = steps_.list().next(cur)) s->setJob(job_);
}
