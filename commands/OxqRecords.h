// oxq's copy of a job query answer: one plain record tree per Job (the job, its steps, their machines,
// usage, nodes, tasks), which every listing reads. The records copy the texts they keep and hold one
// reference on their Job and Step, so the library objects stay valid until the records go.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "job/Job.h"
#include "job/Rusage.h"
#include "job/Step.h"
#include "util/Ref.h"
#include "util/String.h"

class Node;
class OxMachine;
class StepVars;
class Task;

namespace oxq {

inline constexpr char kJobRefTag[] = "OXQ_JOB* Create_OXQ_JOB(Job*)";
inline constexpr char kStepRefTag[] = "OXQ_STEP* Create_OXQ_STEP(Step*, OXQ_JOB*)";

struct _oxq_job;
struct _oxq_step;
struct _oxq_node;
struct _oxq_task;

// A list of sub-records: a slot stays null when the library list yields no element for it.
template <class T>
using RecordList = std::vector<std::unique_ptr<T>>;

struct _oxq_task_cpu {
    string text;
};

struct _oxq_mach {
    string name;
    string vip;
    string state;
    RecordList<_oxq_task_cpu> cpus;
};

struct _oxq_task_inst {
    int task_id = 0;  // the instance's place in the step's host file
    string state_name;
    std::unique_ptr<_oxq_mach> machine;
    RecordList<_oxq_task_cpu> cpus;
    _oxq_task* task = nullptr;
};

struct _oxq_task {
    string name;
    int master = 0;
    string executable;
    string exec_args;
    string resources;
    RecordList<_oxq_task_inst> instances;
    _oxq_node* node = nullptr;
};

struct _oxq_node {
    string name;
    int node_min = 0;
    int node_max = 0;
    string requirements;
    string preferences;
    RecordList<_oxq_mach> machines;
    RecordList<_oxq_task> tasks;
    _oxq_step* step = nullptr;
    string resources;
};

// The resource usage blocks of a step: user and system time (seconds, microseconds), then the fourteen
// counters of struct rusage.
struct rusage64 {
    int64_t utime_sec = 0, utime_usec = 0, stime_sec = 0, stime_usec = 0;
    int64_t counters[Rusage::kCounters] = {};
};

struct _oxq_usage {
    string machine_name;
    double machine_speed = 0.0;
    rusage64 starter_rusage;
    rusage64 step_rusage;
};

// The process limits of a step, each pair as the step variables hold it with the soft value no higher
// than the hard one; -1 unlimited. Time limits in seconds, sizes in bytes, the others counts.
struct _oxq_limits {
    int64_t cpu_hard = -1, cpu_soft = -1, data_hard = -1, data_soft = -1, core_hard = -1, core_soft = -1,
            file_hard = -1, file_soft = -1, rss_hard = -1, rss_soft = -1, stack_hard = -1, stack_soft = -1,
            step_cpu_hard = -1, step_cpu_soft = -1, wall_clock_hard = -1, wall_clock_soft = -1;
    int ckpt_hard = -1, ckpt_soft = -1;
    int64_t as_hard = -1, as_soft = -1, nproc_hard = -1, nproc_soft = -1, memlock_hard = -1,
            memlock_soft = -1, locks_hard = -1, locks_soft = -1, nofile_hard = -1, nofile_soft = -1;
};

// One adapter requirement of a step as the long listing formats it.
struct _oxq_adapter_req {
    string network;
    string protocol;
    int mode = 0;
    int usage = 0;
    int instances = 0;
    string text;  // the requirement's own text form
};

// Bits of _oxq_step::flags.
enum : unsigned {
    kOxqUserHold = 0x4,
    kOxqSystemHold = 0x8,
    kOxqCkptNo = 0x80,
    kOxqCkptYes = 0x100,
    kOxqCkptInterval = 0x200,
    kOxqSerial = 0x400,
    kOxqParallel = 0x800,
    kOxqPvm = 0x1000,
    kOxqTorusline = 0x4000,
    kOxqBatch = 0x8000,
    kOxqInteractive = 0x10000,
    kOxqNodeUsage0 = 0x20000,
    kOxqNodeUsage1 = 0x40000,
    kOxqNodeUsage2 = 0x80000,
    kOxqNotShared = 0x100000,
    kOxqNoRestart = 0x200000,
    kOxqRestart = 0x400000,
    kOxqCheckpointing = 0x800000,
    kOxqSliceNotShared = 0x4000000,
    kOxqMoveJobHold = 0x8000000,
    kOxqFavored = 0x10000000,
    kOxqDstgInbound = 0x20000000,
    kOxqDstgOutbound = 0x40000000,
};

struct _oxq_step {
    int job_number = 0;
    int step_number = 0;
    string host;  // the job's id cut at its last '.'
    string step_name;
    int step_type = 0;  // 0 serial, 1 parallel, 2 PVM, 4 Torusline
    int mpich = 0;
    int job_kind = 0;  // 0 batch, 1 interactive
    int64_t dispatch_time = 0;
    int64_t eligibility_time = 0;
    int64_t completion_date = 0;
    int completion_code = 0;
    unsigned flags = 0;
    int state = 0;
    int user_priority = 0;
    int sysprio = 0;
    int64_t user_hold_time = 0;
    int class_sysprio = 0, group_sysprio = 0, user_sysprio = 0, q_sysprio = 0, previous_q_sysprio = 0;
    RecordList<_oxq_mach> machines;  // names only
    int node_usage = 0;
    string dependency;
    string data_stage_dependency;
    string task_geometry;
    std::unique_ptr<_oxq_usage> usage;
    int bulk_transfer = 0;
    RecordList<_oxq_adapter_req> adapter_reqs;
    string account;
    string blocking;
    std::unique_ptr<_oxq_limits> limits;
    int checkpoint = 0;
    string class_name;
    string comment;
    string environment;
    string error_file;
    int64_t image_size = 0;  // kilobytes
    string initial_dir;
    string shell;
    string group;
    string input_file;
    string output_file;
    int notification = 0;
    string notify_user;
    int restart = 0;
    int64_t hold_until = 0;
    int user_space_windows = 0;
    RecordList<_oxq_node> nodes;
    _oxq_job* job = nullptr;
    Ref<Step, kStepRefTag> step;
    int64_t ckpt_start_time = 0;
    int64_t good_ckpt_time = 0;
    int ckpt_elapse_time = 0;
    int64_t fail_ckpt_time = 0;
    int ckpt_accum_time = 0;
    int restart_same_nodes = 0;
    int restart_from_ckpt = 0;
    string ckpt_dir;
    string ckpt_file;
    string ckpt_execute_dir;
    string reservation_id;
    string requested_reservation_id;
    int large_page = 0;
    int preemptable = 0;
    int preempt_wait_count = 0;
    string rset;
    string mcm_affinity;
    string task_affinity;
    int cpus_per_core = 0;
    int parallel_threads = 0;
    string preempt_reason;  // empty when a user preempted the step
    int coschedule = 0;
    int smt = 0;
    int vantrel_job = 0;
    int vantrel_job_id = 0;
    string vip;
    int fan_out = 0;  // of the step's host tree; 0 when unset
    string recurring;
    string stripe_min_networks;
    string soft_binding;
    string cluster_option;
    string preempt_history;  // lines separated by "\n", fields by "#"

    int machine_count() const { return static_cast<int>(machines.size()); }
};

struct _oxq_job {
    int version = 10;
    int job_number = 0;
    string job_name;
    string schedd_host;
    string submit_host;
    int64_t queue_date = 0;
    int job_kind = 1;  // 1 serial, 2 parallel, 4 PVM
    string owner;
    int uid = 0;
    string unix_group;
    int gid = 0;
    string dce_principal;
    RecordList<_oxq_step> steps;
    Ref<Job, kJobRefTag> job;
    // Multicluster data: empty while jobs carry none.
    string scheduling_cluster, submitting_cluster, sending_cluster, requested_cluster, schedd_history,
        outbound_schedds, submitting_user;
    int job_queue_key = 0;

    int step_count() const { return static_cast<int>(steps.size()); }
};

// The job record and the whole tree below it; null for a null job.
std::unique_ptr<_oxq_job> Create_OXQ_JOB(Job* job);
std::unique_ptr<_oxq_step> Create_OXQ_STEP(Step* step, _oxq_job* job);
std::unique_ptr<_oxq_node> Create_OXQ_NODE(Node* node, _oxq_step* record, Step* step);
std::unique_ptr<_oxq_task> Create_OXQ_TASK(Task* task, _oxq_node* node);
// A machine with its name; with a step, its state on the step; with a node, the processors it uses.
std::unique_ptr<_oxq_mach> Create_OXQ_MACH(OxMachine* machine, Step* step, Node* node);
std::unique_ptr<_oxq_usage> Create_OXQ_USAGE(Step* step);
std::unique_ptr<_oxq_limits> Create_OXQ_LIMITS(const StepVars* vars);
// The soft limit lowered to the hard one when the hard limit is set and the soft one is above it or unset.
void AdjustSoftLimit64(int64_t* hard, int64_t* soft);
void AdjustSoftLimit32(int* hard, int* soft);

// The node's resource text: "name(amount)" items joined by single blanks, each item once (whole items are
// compared).
string node_resources_text(Node* node);

}  // namespace oxq
