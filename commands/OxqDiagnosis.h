// oxq -s: why each named step has not started, told from what the central manager recorded on the step (its
// state, flags word, preemption wait list, the scheduler's messages and times, its reservation). Nothing is
// evaluated here: machines, classes and resources are the central manager's business.
#pragma once

#include <functional>

#include "commands/OxqRecords.h"
#include "util/String.h"

class Job;
class Step;

namespace oxq {

// 1 when the cluster's scheduler type is API (set at the start of every diagnosis).
extern int scheduler_is_api;

// The long listing printed before each step's diagnosis under -s -l. Adapter: the long listing comes with
// its own branch, which sets this; unset, -s -l prints the diagnosis alone.
extern std::function<void(const _oxq_step&, Job*)> diagnosis_long_listing;

// The whole diagnosis: asks the central manager for the named jobs and steps and diagnoses each step of the
// answer. Returns after the last step; an empty answer or a failed receive ends the command (status 0 or 1).
void Process_OXQDS_Query(char** jobs, int job_count, char** steps, int step_count, int long_flag);

// One step of an answer (the long listing first when long_flag).
void diagnose_step(const _oxq_step& step, bool long_flag, Job* job);

// An empty line and "===== EVALUATIONS FOR JOB STEP host.job.step =====".
void Print_OXQDS_SimpleBanner(const _oxq_step* step);
// The step state line, then the first reason (with its dependency expressions) and the preemption wait list.
// -1 for no record, 0 when it printed neither a reason nor a wait list, 1 otherwise.
int NegotiatorFlagCheck(const _oxq_step* step);
// The first reason the step's state and flags give, or "\n" when none applies (or no step).
string GetNegotiatorMessage(Step* step);
void ShowNonWaitingDiag(const _oxq_step* step);
void ShowDeferredDiag(const _oxq_step* step);
// 1 after printing the consumable-resource hold text, 0 when the step is not so held.
int PrintConsResModifyHold(const _oxq_step* step);

}  // namespace oxq
