// oxsubmit: submits one job command file (or standard input) and tells the job's id; -s waits until every
// step has completed, -P dumps the submitted job.
#pragma once

#include <vector>

#include "util/String.h"

class Job;

// The command line of one run.
struct SubmitArgs {
    bool quiet = false;          // -q
    bool fromStdin = false;      // -
    bool dump = false;           // -P
    bool wait = false;           // -s
    bool scaleAcross = false;    // -S
    bool clustersGiven = false;  // -X with names
    string file;
    std::vector<string> clusters;
    // "OX_CLUSTER_LIST=" then each name and a blank.
    string clusterListText() const;
};

// What the scan decided.
enum class SubmitScan {
    kSubmit,         // go on with args
    kVersion,        // -v: the version line, exit 0
    kExtendedUsage,  // -H: exit 0
    kUsage,          // -?, or -X as the last word: the usage, exit 0
    kUsageError,     // the usage, exit 1
};

// Scans the words after the program name (count includes it). The command parses its line by hand: an
// option word is known by its second character alone.
SubmitScan scan_submit_args(int count, char** words, SubmitArgs* args);

// A completion notice "FOOBAR <step id> <exit>": the step id when the notice has that form, else empty.
string notice_step_id(const char* bytes, int n);

// The step-notify program the schedd runs for -s.
inline constexpr const char* kSubmitMonitorProgram = "/opt/zortekox/Oxbar/scheduler/full/bin/oxstepnotify";

// The whole command; answers the exit status.
int oxsubmit_main(int count, char** words);
