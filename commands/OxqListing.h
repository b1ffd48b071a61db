// oxq's listing of one query answer: the dispatch over its jobs and steps with the closing summary, the
// step state texts, the step identifier column, the standard listing (plain, extended, machine family)
// with its sorted rows, and the preemption listing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "commands/OxqRecords.h"
#include "util/String.h"

class Job;

namespace oxq {

// Listing modes and flags of DisplayJobInfo.
enum : int {
    kModeLong = 1,
    kModeStandard = 2,
    kModeCategory = 4,
    kModeRawCategory = 8,
    kModeJcf = 0x40,
};
enum : int {
    kFlagsQuery = 1,
    kFlagsSchedd = 2,
    kFlagsMachineFamily = 0x80,
    kFlagsPreempt = 0x100,
};
// What DisplayStepStandard and DisplayStepPmpt do.
enum : int { kHeader = 1, kSeparator = 2, kRow = 4, kMeasure = 8 };

// Command-wide state the listings read and the driver sets.
extern int W_option;         // -W: identifiers not shortened, columns widened to their widest entry
extern int Cmd_Debug;        // -D
extern int first_trip;       // the next step is the first of an answer (headers once per answer)
extern int query_all_jobs;   // 0 when the user restricted the query ("in query" instead of "in queue")
extern int schedd_query;     // -x: the job data come from the schedds
extern int query_main;       // the cluster being listed is a scale-across MAIN cluster
extern int DCE_is_inuse;     // the DCE security mechanism is in use (never, on our platform)

// Running totals over every answer of the command.
extern int TotalJobSteps_oxqx, WaitingJobSteps_oxqx, PendingJobSteps_oxqx, RunningJobSteps_oxqx,
    HeldJobSteps_oxqx, PreemptedJobSteps_oxqx;

// One buffered row of the standard listing.
struct OXQ_STATUS_LINE {
    int sort_weight = 0;
    int q_sysprio = 0;
    int64_t queue_date = 0;
    string text;
};
extern std::vector<std::unique_ptr<OXQ_STATUS_LINE>> query_status_lines;

// Lists count jobs, first and then those next() gives, and prints the summary line. categories are the
// -f/-r bits (null and 0 otherwise). With whole (a streamed answer, for the standard listing without -p: the
// jobs are decoded while they arrive) nothing is printed before the last job is in: whole() then tells
// whether the answer came whole, and when it did not the listing prints and counts nothing and answers
// false (the caller says why).
bool DisplayJobInfo(Job* first, int count, const std::function<Job*()>& next, const int* categories,
                    int category_count, int mode, int flags, const std::function<bool()>& whole = {});

// The state text of a step: form 1 the long text, any other the short code; *active and *idle as the
// state table gives them. The text lives until the next call (it holds a preemption reason whole).
const char* GetStepStatus(int state, unsigned flags, int form, int* active, int* idle, const string& reason);

// The step identifier "host.job.step" fitted into width (host_max, id_max), in a static buffer.
const char* CreateIdString(const _oxq_step* step, int width, int host_max, int id_max);

void DisplayStepStandard(int what, const _oxq_step* step, int flags);
void DisplayStepPmpt(int what, const _oxq_step* step, int flags);

// Sorts and prints the buffered rows: heavier first, then the higher q_sysprio, then the older job.
void DisplayQueryStatusLines();
int Comp_QS_Lines(const void* a, const void* b);
// The sort weight of a row by the step's state.
int sort_weight(int state);

// The job's queue date as the Submitted column shows it: "%2d/%-2d %02d:%02d" in local time.
string submitted_text(int64_t when);

}  // namespace oxq
