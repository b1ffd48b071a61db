// JobStep: the shared part of steps and step lists.
#include "job/JobStep.h"

const FieldTable& JobStep::field_table() {
    static const FieldTable table("JobStep", &Context::field_table(),
                                  {
                                      field<&JobStep::name_>(kSpecJobStepName, "StepName"),
                                      field<&JobStep::number_>(kSpecJobStepNumber, "StepNumber").key(),
                                      field<&JobStep::step_vars_>(kSpecJobStepVars, "StepVars"),
                                  });
    return table;
}

JobStep::~JobStep() = default;

void JobStep::addSucc(Step* step) { succ_.insert_last(step); }

void JobStep::removeSucc(Step* step) { succ_.delete_elem(step); }

void JobStep::addPred(Step* step) { pred_.insert_last(step); }

void JobStep::removePred(Step* step) { pred_.delete_elem(step); }
