// The accounting summary over the schedds' history files: oxsummary reads a file into the gathered report
// (or prints each selected step in the long form), display_lists prints the report. The layouts are
// described in docs/architecture.md ("Accounting summary").
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Report bits (-r).
enum : unsigned {
    kSummaryNumeric = 1,
    kSummaryResource = 2,
    kSummaryAvgThroughput = 4,
    kSummaryMaxThroughput = 8,
    kSummaryMinThroughput = 16,
};
// Section bits (-d), in the order the report prints them.
enum : unsigned {
    kSectionUser = 1,
    kSectionGroup = 2,
    kSectionClass = 4,
    kSectionAccount = 8,
    kSectionUnixGroup = 16,
    kSectionDay = 32,
    kSectionWeek = 64,
    kSectionMonth = 128,
    kSectionJobId = 256,
    kSectionJobName = 512,
    kSectionAllocated = 1024,
};
// Detail flags: the value 1 (set by -x) adds the detail fields (ACCT = A_DETAIL) to the long form.
constexpr int kSummaryDetail = 1;

// One history line, its fields as the schedd wrote them (unescaped).
struct HistoryRecord {
    std::string jobId, jobName, stepId, stepName, owner, unixGroup, group, className, account, submitHost;
    int64_t queueDate = 0, dispatchDate = 0, completionDate = 0, completionCode = 0;
    std::string hosts;  // blank-separated
    int64_t cpuSeconds = 0, wallSeconds = 0;
    std::string consumables;
    std::string detail;  // the detail fields, tab-separated, when the schedd recorded them
};

// Prints one step of the long form; detail is the detail flags.
using SummaryFormat = void (*)(const HistoryRecord& record, int detail);
void ox_summary_format(const HistoryRecord& record, int detail);

// Reads file (the configured HISTORY, else "<SPOOL>/history", when empty): the steps that pass the selection
// (null or empty texts select everything; times[0..1] bound the queue date, times[2..3] the completion date,
// 0 is no bound) go into the gathered report, or, with longForm, are printed by format. fixed is the
// caller's version number (210). Lines that cannot be read are counted and reported once per file. -1 with
// a message when the file cannot be read, else the number of steps selected.
int oxsummary(const char* file, SummaryFormat format, int detail, const char* group, const char* unixgroup,
              const char* user, const char* className, const char* allocated, const char* allocatedWithDomain,
              const char* job, unsigned reportBits, unsigned sectionBits, const time_t times[4], int fixed,
              int longForm);
// Prints the gathered report and empties it.
void display_lists();

// Date texts of -s and -e: MM/DD/YYYY, MM/DD/YY or a number of seconds since 1970. get_start_date puts the
// date into buffer ahead of its last six characters (hhmmss, set by the caller); 0, or non-zero with a message
// naming program when text is no date. time_cvt turns the buffer into seconds in local time; -1 when the
// buffer holds no valid date.
int get_start_date(const char* text, const char* shown, const char* keyword, std::string* buffer,
                   const char* program);
time_t time_cvt(const std::string& buffer, const char* keyword, const char* program);

// This machine's DNS domain (empty when it has none), whole.
std::string getDomain();

// The detail fields the schedd appends to a history line under ACCT = A_DETAIL, in order.
inline constexpr const char* kHistoryDetailLabels[] = {"User Cpu",     "System Cpu",   "Max Rss (KB)",
                                                       "Minor Faults", "Major Faults", "Blocks In",
                                                       "Blocks Out",   "Vol Switches", "Invol Switches"};
