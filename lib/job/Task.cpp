// Task: the task record.
#include "job/Task.h"

#include "job/ContextFactory.h"

namespace {
// Registers the class under the code that sub_type() returns, through its construction at static
// initialization.
const ContextRegistration<Task> kRegisterTask{kTypeTask};
}  // namespace

const FieldTable& Task::field_table() {
    // TaskNumber is the one row marked key(), because number_ identifies a task in its node's
    // list.
    static const FieldTable table("Task", &Context::field_table(),
                                  {
                                      field<&Task::number_>(kSpecTaskNumber, "TaskNumber").key(),
                                      field<&Task::name_>(kSpecTaskName, "TaskName"),
                                      field<&Task::master_>(kSpecTaskMaster, "Master"),
                                      field<&Task::instances_>(kSpecTaskInstances, "Instances"),
                                      field<&Task::task_vars_>(kSpecTaskVars, "TaskVars"),
                                      field<&Task::resources_>(kSpecTaskResources, "TaskResources"),
                                  });
    return table;
}

// A new task gets its own TaskVars at once, so taskVars() is not null right after construction.
Task::Task() { task_vars_.reset(new TaskVars()); }

// Not a pure lookup: the match also receives mplId.
OxResourceReq* Task::getResourceReq(const char* name, int mplId) {
    return resources_.getResourceReq(name, mplId);
}
