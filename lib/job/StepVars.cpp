// StepVars: the step variables record and its defaults.
#include "job/StepVars.h"

#include "job/ContextFactory.h"
#include "log/OxExcept.h"

namespace {

// Nothing refers to this object by name. Its construction during static initialization, before
// main, ties the class to kTypeStepVars, so this object file has to be linked in for that to
// happen. The type code must stay the one that sub_type() returns.
const ContextRegistration<StepVars> kRegisterStepVars{kTypeStepVars};

// The limits have consecutive codes counted from kSpecStepVarsLimitFirst, so limit_code(0) is the
// code of CoreLimit and limit_code(13) is thirteen above it, for WallClockLimit. The sum is an int
// and needs the cast back to the enumeration. The index is not checked here; the table below
// passes 0 to 14.
OX_Specification limit_code(int i) { return OX_Specification(kSpecStepVarsLimitFirst + i); }

}  // namespace

// Ties each member to a code and a name, with the table of Context as parent. The name is not
// always the member's own: reservation_id_ is "RequestedReservationId", vip_ is "VirtualIp" and
// flags_ is "StepVarsFlags", so look a field up by its row and not by guessing from the text.
const FieldTable& StepVars::field_table() {
    // Built once, on the first call; the language makes that initialization thread-safe. A member
    // added to the class is missing from this table until it gets a row here. The limit rows must
    // keep the order of the array in limit(), since both count the same positions: inserting one
    // in the middle would shift the code of each limit after it.
    static const FieldTable table(
        "StepVars", &Context::field_table(),
        {
            field<&StepVars::class_name_>(kSpecStepVarsClassName, "ClassName"),
            field<&StepVars::group_name_>(kSpecStepVarsGroupName, "GroupName"),
            field<&StepVars::account_>(kSpecStepVarsAccount, "Account"),
            field<&StepVars::comment_>(kSpecStepVarsComment, "Comment"),
            field<&StepVars::input_file_>(kSpecStepVarsInputFile, "InputFile"),
            field<&StepVars::output_file_>(kSpecStepVarsOutputFile, "OutputFile"),
            field<&StepVars::error_file_>(kSpecStepVarsErrorFile, "ErrorFile"),
            field<&StepVars::initial_dir_>(kSpecStepVarsInitialDir, "InitialDir"),
            field<&StepVars::shell_>(kSpecStepVarsShell, "Shell"),
            field<&StepVars::notify_user_>(kSpecStepVarsNotifyUser, "NotifyUser"),
            field<&StepVars::dstg_dependency_>(kSpecStepVarsDstgDependency, "DstgDependency"),
            field<&StepVars::ckpt_dir_>(kSpecStepVarsCkptDir, "CkptDir"),
            field<&StepVars::ckpt_file_>(kSpecStepVarsCkptFile, "CkptFile"),
            field<&StepVars::ckpt_execute_dir_>(kSpecStepVarsCkptExecuteDir, "CkptExecuteDir"),
            field<&StepVars::reservation_id_>(kSpecStepVarsReservationId, "RequestedReservationId"),
            field<&StepVars::cluster_option_>(kSpecStepVarsClusterOption, "ClusterOption"),
            field<&StepVars::tl_partition_>(kSpecStepVarsTlPartition, "TlPartition"),
            field<&StepVars::tl_requirements_>(kSpecStepVarsTlRequirements, "TlRequirements"),
            field<&StepVars::tl_user_list_>(kSpecStepVarsTlUserList, "TlUserList"),
            field<&StepVars::rset_name_>(kSpecStepVarsRsetName, "RsetName"),
            field<&StepVars::task_affinity_>(kSpecStepVarsTaskAffinity, "TaskAffinity"),
            field<&StepVars::vip_>(kSpecStepVarsVip, "VirtualIp"),
            field<&StepVars::vantrel_job_id_>(kSpecStepVarsVantrelJobId, "VantrelJobId"),
            field<&StepVars::dstg_resources_>(kSpecStepVarsDstgResources, "DstgResources"),
            field<&StepVars::network_>(kSpecStepVarsNetwork, "Network"),
            field<&StepVars::flags_>(kSpecStepVarsFlags, "StepVarsFlags"),
            field<&StepVars::tl_shape_x_>(kSpecStepVarsTlShapeX, "TlShapeX"),
            field<&StepVars::tl_shape_y_>(kSpecStepVarsTlShapeY, "TlShapeY"),
            field<&StepVars::tl_shape_z_>(kSpecStepVarsTlShapeZ, "TlShapeZ"),
            field<&StepVars::tl_size_>(kSpecStepVarsTlSize, "TlSize"),
            field<&StepVars::tl_connection_>(kSpecStepVarsTlConnection, "TlConnection"),
            field<&StepVars::tl_partition_type_>(kSpecStepVarsTlPartitionType, "TlPartitionType"),
            field<&StepVars::user_priority_>(kSpecStepVarsUserPriority, "UserPriority"),
            field<&StepVars::notification_>(kSpecStepVarsNotification, "Notification"),
            field<&StepVars::checkpoint_>(kSpecStepVarsCheckpoint, "Checkpoint"),
            field<&StepVars::large_page_>(kSpecStepVarsLargePage, "LargePage"),
            field<&StepVars::node_usage_>(kSpecStepVarsNodeUsage, "NodeUsage"),
            field<&StepVars::restart_>(kSpecStepVarsRestart, "Restart"),
            field<&StepVars::restart_from_ckpt_>(kSpecStepVarsRestartFromCkpt, "RestartFromCkpt"),
            field<&StepVars::restart_same_nodes_>(kSpecStepVarsRestartSameNodes, "RestartSameNodes"),
            field<&StepVars::blocking_>(kSpecStepVarsBlocking, "Blocking"),
            field<&StepVars::preemptable_>(kSpecStepVarsPreemptable, "Preemptable"),
            field<&StepVars::smt_>(kSpecStepVarsSmt, "Smt"),
            field<&StepVars::cpus_per_core_>(kSpecStepVarsCpusPerCore, "CpusPerCore"),
            field<&StepVars::parallel_threads_>(kSpecStepVarsParallelThreads, "ParallelThreads"),
            field<&StepVars::bulk_xfer_>(kSpecStepVarsBulkXfer, "BulkXfer"),
            field<&StepVars::start_date_>(kSpecStepVarsStartDate, "StartDate"),
            field<&StepVars::image_size_>(kSpecStepVarsImageSize, "ImageSize"),
            field<&StepVars::total_tasks_>(kSpecStepVarsTotalTasks, "TotalTasks"),
            field<&StepVars::tasks_per_node_>(kSpecStepVarsTasksPerNode, "TasksPerNode"),
            field<&StepVars::mpich_>(kSpecStepVarsMpich, "Mpich"),
            field<&StepVars::mcm_affinity_>(kSpecStepVarsMcmAffinity, "McmAffinity"),
            field<&StepVars::runs_command_file_>(kSpecStepVarsRunsCommandFile, "RunsCommandFile"),
            field<&StepVars::umask_>(kSpecStepVarsUmask, "Umask"),
            field<&StepVars::environment_>(kSpecStepVarsEnvironment, "Environment"),
            field<&StepVars::core_limit_>(limit_code(0), "CoreLimit"),
            field<&StepVars::cpu_limit_>(limit_code(1), "CpuLimit"),
            field<&StepVars::data_limit_>(limit_code(2), "DataLimit"),
            field<&StepVars::nproc_limit_>(limit_code(3), "NprocLimit"),
            field<&StepVars::locks_limit_>(limit_code(4), "LocksLimit"),
            field<&StepVars::as_limit_>(limit_code(5), "AsLimit"),
            field<&StepVars::memlock_limit_>(limit_code(6), "MemlockLimit"),
            field<&StepVars::nofile_limit_>(limit_code(7), "NofileLimit"),
            field<&StepVars::file_limit_>(limit_code(8), "FileLimit"),
            field<&StepVars::rss_limit_>(limit_code(9), "RssLimit"),
            field<&StepVars::stack_limit_>(limit_code(10), "StackLimit"),
            field<&StepVars::ckpt_time_limit_>(limit_code(11), "CkptTimeLimit"),
            field<&StepVars::job_cpu_limit_>(limit_code(12), "JobCpuLimit"),
            field<&StepVars::wall_clock_limit_>(limit_code(13), "WallClockLimit"),
            field<&StepVars::requested_wall_clock_limit_>(limit_code(14), "RequestedWallClockLimit"),
        });
    // The table is static, so the reference stays valid after the call and each caller sees the
    // same object.
    return table;
}

// The starting values are the member initializers in the header: flags_ begins as kTlRotate and
// not 0, user_priority_ as 50, image_size_ as -1 and umask_ as 022. Both wall clock limits are
// built with OxLimit::kWallClock, so that kind alone does not tell them apart; their positions 13
// and 14 do.
StepVars::StepVars() = default;

// Returns the member itself and not a copy, so a change through the reference changes this record,
// and the reference is good only as long as the record lives. limit(13) is the same object that
// wallClockLimit() returns.
OxLimit& StepVars::limit(int i) {
    // Filled on each call because the addresses belong to this one object. The array must have
    // exactly kLimitCount entries: with a larger count and no new entry, the last slots would be
    // null and still pass the range check below.
    OxLimit* limits[kLimitCount] = {
        &core_limit_,  &cpu_limit_,       &data_limit_,    &nproc_limit_,      &locks_limit_,
        &as_limit_,    &memlock_limit_,   &nofile_limit_,  &file_limit_,       &rss_limit_,
        &stack_limit_, &ckpt_time_limit_, &job_cpu_limit_, &wall_clock_limit_, &requested_wall_clock_limit_};
    // This has to come before the array is indexed. Indexes 0 to 14 pass; -1 and 15 are refused.
    if (i < 0 || i >= kLimitCount) OXEXCEPT("lib/job/StepVars", "Limit index %d out of range.", i);
    return *limits[i];
}
