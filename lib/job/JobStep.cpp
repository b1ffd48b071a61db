// JobStep: the shared part of steps and step lists.
#include "job/JobStep.h"

namespace {

// The variables field goes through stepVars() and setStepVars(), so that default variables are made
// when first routed or fetched and a record that carries none stays without.
FieldDesc step_vars_field() {
    FieldDesc d;
    d.code = kSpecJobStepVars;
    d.name = "StepVars";
    d.kind = FieldKind::Record;
    d.held = [](const Context& c) -> Context* { return static_cast<const JobStep&>(c).stepVars(); };
    d.hold = [](Context& c, Context* v) { static_cast<JobStep&>(c).setStepVars(static_cast<StepVars*>(v)); };
    d.accepts = [](const Context* v) { return dynamic_cast<const StepVars*>(v) != nullptr; };
    return d;
}

}  // namespace

const FieldTable& JobStep::field_table() {
    static const FieldTable table("JobStep", &Context::field_table(),
                                  {
                                      field<&JobStep::name_>(kSpecJobStepName, "StepName"),
                                      field<&JobStep::number_>(kSpecJobStepNumber, "StepNumber").key(),
                                      step_vars_field(),
                                  });
    return table;
}

void JobStep::setStepVars(StepVars* v) {
    step_vars_due_ = false;
    step_vars_.reset(v);
}

StepVars* JobStep::makeStepVars() const { return step_vars_.hold_if_empty(new StepVars()); }

JobStep::~JobStep() = default;

void JobStep::addSucc(Step* step) { succ_.insert_last(step); }

void JobStep::removeSucc(Step* step) { succ_.delete_elem(step); }

void JobStep::addPred(Step* step) { pred_.insert_last(step); }

void JobStep::removePred(Step* step) { pred_.delete_elem(step); }
