// Status: a machine's status for a step.
#include "job/Status.h"

#include "job/ContextFactory.h"
#include "job/Step.h"

namespace {
// Registers the status record with the context factory and lists its routed fields, among them two
// nested Rusage blocks, one for the starter and one for the step. The state is kept as a bare code
// and named through Step.
const ContextRegistration<Status> kRegisterStatus{kTypeStatus};
}  // namespace

const FieldTable& Status::field_table() {
    // The table is built on the first call and shared by all statuses afterwards.
    static const FieldTable table(
        "Status", &Context::field_table(),
        {
            field<&Status::state_>(kSpecStatusState, "State"),
            field<&Status::previous_state_>(kSpecStatusPreviousState, "PreviousState"),
            field<&Status::exit_status_>(kSpecStatusExitStatus, "ExitStatus"),
            field<&Status::flags_>(kSpecStatusFlags, "Flags"),
            field<&Status::task_count_>(kSpecStatusTaskCount, "TaskCount"),
            field<&Status::running_tasks_>(kSpecStatusRunningTasks, "RunningTasks"),
            field<&Status::dispatch_time_>(kSpecStatusDispatchTime, "DispatchTime"),
            field<&Status::messages_>(kSpecStatusMessages, "Messages"),
            field<&Status::machine_index_>(kSpecStatusMachineIndex, "MachineIndex"),
            field<&Status::starter_rusage_>(kSpecStatusStarterRusage, "StarterRusage"),
            field<&Status::step_rusage_>(kSpecStatusStepRusage, "StepRusage"),
            field<&Status::completion_time_>(kSpecStatusCompletionTime, "CompletionTime"),
        });
    return table;
}

// Using Step's table keeps both records' names alike; a code out of range, such as -1, gives
// "UNKNOWN".
const char* Status::stateName() const { return Step::stateName(state_); }
