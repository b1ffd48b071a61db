// TaskVars: the task variables record.
#include "job/TaskVars.h"

#include "job/ContextFactory.h"

namespace {
const ContextRegistration<TaskVars> kRegisterTaskVars{kTypeTaskVars};
}  // namespace

// Adds the two texts to the fields of Context. The table is built on the first call and shared by
// all later ones, so the returned reference stays valid.
const FieldTable& TaskVars::field_table() {
    static const FieldTable table("TaskVars", &Context::field_table(),
                                  {
                                      field<&TaskVars::executable_>(kSpecTaskVarsExecutable, "Executable"),
                                      field<&TaskVars::arguments_>(kSpecTaskVarsArguments, "Arguments"),
                                  });
    return table;
}
