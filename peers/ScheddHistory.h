// The schedd's history file and the step-notify program it runs when a step of a monitored job completes.
#pragma once

#include <string>

#include "util/String.h"

class Job;

// Appends one line per step of a finished job to the history file (created with mode 0600 and its first line
// "#oxbar-history 1"), synced. Fields are tab-separated; a tab, line end or '%' in a field is written %XX.
// With detail (ACCT = A_DETAIL) each line also carries the step's user and system CPU seconds and its
// usage counters (maximum resident size, minor and major faults, blocks in and out, voluntary and
// involuntary switches), the fields oxsummary -l -x shows. False with a log line when the file cannot be
// written.
bool append_history(const string& path, Job* job, bool detail = false);

// The history field text of a value: tab, newline, carriage return and '%' as %XX.
std::string history_escape(const std::string& text);

// The exit status STEP_NOTIFY is told for a wait status: the exit code of a step that exited, 128 plus the
// signal of one that was killed, -1 for one whose status is unknown (Step::kWaitStatusUnknown).
int notify_exit_status(int waitStatus);

// Runs the STEP_NOTIFY program with the argument vector {program, argument, stepId, exit status}, without a
// shell, as the Oxbar user (when the schedd runs as root it switches to oxbarUser in the child), and reaps it
// on a thread of its own. False with a log line when it cannot be started.
bool run_step_notify(const string& program, const string& argument, const string& stepId, int exitStatus,
                     const string& oxbarUser);
