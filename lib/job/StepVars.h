// StepVars: a step's variables, what its job command file asked for (class, files, options, limits).
#pragma once

#include <cstdint>

#include "job/Context.h"
#include "job/ModelTypes.h"
#include "job/OxLimit.h"
#include "job/ProcessLimit.h"

class StepVars : public Context {
    OX_FIELDS(StepVars)

    // Bits of the flags word.
    enum : int {
        kTlRotate = 0x10,           // the Torusline shape may be rotated (set at construction)
        kCoschedule = 0x20,         // the step is coscheduled with the other coscheduled steps of its job
        kScaleAcross = 0x200,       // scale-across step
        kDstgDependent = 0x400,     // an application step that depends on data staging
        kDstgInbound = 0x800,       // data-staging step of the first kind
        kDstgOutbound = 0x1000,     // data-staging step of the second kind
        kDistributed = 0x2000,      // a step of a job that the main cluster distributed to this one
    };
    static constexpr int kLimitCount = 15;
    static constexpr int kDefaultUmask = 022;
    // Whether a umask value is one a process can have: 0 to 0777.
    static bool validUmask(int mask) { return mask >= 0 && mask <= 0777; }

    StepVars();
    OX_Type sub_type() const override { return OX_Type(kTypeStepVars); }

    // The limits in their order: eleven process limits (core, cpu, data, nproc, locks, as, memlock,
    // nofile, file, rss, stack), then checkpoint time, job cpu, the wall clock that governs the step
    // and the wall clock as the user asked for it.
    OxLimit& limit(int i);
    OxLimit& wallClockLimit() { return wall_clock_limit_; }

    // Texts.
    string class_name_;
    string group_name_;
    string account_;
    string comment_;
    string input_file_;
    string output_file_;
    string error_file_;
    string initial_dir_;
    string shell_;
    string notify_user_;
    string dstg_dependency_;
    string ckpt_dir_;
    string ckpt_file_;
    string ckpt_execute_dir_;
    string reservation_id_;  // the reservation the step asks for
    string cluster_option_;
    string tl_partition_;
    string tl_requirements_;
    string tl_user_list_;
    string rset_name_;
    string task_affinity_;
    string vip_;
    string vantrel_job_id_;
    string dstg_resources_;
    string network_;

    // Numbers.
    int flags_ = kTlRotate;
    int tl_shape_x_ = 0;
    int tl_shape_y_ = 0;
    int tl_shape_z_ = 0;
    int tl_size_ = 0;
    int tl_connection_ = 0;
    int tl_partition_type_ = 0;
    int user_priority_ = 50;
    int notification_ = 0;  // 0 always, 1 error, 2 start, 3 never, 4 complete
    int checkpoint_ = 2;    // 2 no, 3 yes, 5 interval
    int large_page_ = 3;    // 1 Y, 2 M, 3 N
    int node_usage_ = 2;    // 0 to 4 (2 shared, 3 not shared, 4 slice not shared)
    int restart_ = 0;
    int restart_from_ckpt_ = 0;
    int restart_same_nodes_ = 0;
    int blocking_ = 0;  // 0 unspecified, 1 unlimited, else the blocking factor
    int preemptable_ = 0;
    int smt_ = 0;
    int cpus_per_core_ = 0;
    int parallel_threads_ = 0;
    int bulk_xfer_ = 0;
    int64_t start_date_ = 0;
    int64_t image_size_ = -1;  // kilobytes, -1 when not given
    int total_tasks_ = 0;
    int tasks_per_node_ = 0;
    int mpich_ = 0;
    Vector<int> mcm_affinity_;
    // 1: the step runs its job command file (no executable was named); the schedd then hands the startd
    // the file's text from its spool, since the file the user submitted may be gone or changed.
    int runs_command_file_ = 0;
    // The submitter's umask, which the step's tasks run with; like the environment it is taken from the
    // submitting process. A record without it (an older submitter or spool) has the usual 022.
    int umask_ = kDefaultUmask;

    Vector<string> environment_;

    ProcessLimit core_limit_{OxLimit::kCore};
    ProcessLimit cpu_limit_{OxLimit::kCpu};
    ProcessLimit data_limit_{OxLimit::kData};
    ProcessLimit nproc_limit_{OxLimit::kNproc};
    ProcessLimit locks_limit_{OxLimit::kLocks};
    ProcessLimit as_limit_{OxLimit::kAs};
    ProcessLimit memlock_limit_{OxLimit::kMemlock};
    ProcessLimit nofile_limit_{OxLimit::kNofile};
    ProcessLimit file_limit_{OxLimit::kFileSize};
    ProcessLimit rss_limit_{OxLimit::kRss};
    ProcessLimit stack_limit_{OxLimit::kStack};
    OxLimit ckpt_time_limit_{OxLimit::kCkptTime};
    OxLimit job_cpu_limit_{OxLimit::kJobCpu};
    OxLimit wall_clock_limit_{OxLimit::kWallClock};
    OxLimit requested_wall_clock_limit_{OxLimit::kWallClock};
};
