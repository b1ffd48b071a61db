// oxstatus: the flat record of one machine of an answer, the summary of the configured machines, the
// arch/opsys groups, and the state of one run that the listings read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/String.h"

class OxConfig;
class OxMachine;

namespace oxstatus {

// What the status command reads of the cluster record of the central manager's answer (one per cluster).
struct StatusCluster {
    string servingCM;                     // the central manager that serves; empty when none is named
    std::vector<string> centralManagers;  // the configured central-manager list
    int negotiatorInterval = 0;           // 0 or less: the negotiator interval is disabled
    string schedulerType;                 // the scheduler type name
    bool toruslineEnabled = false;
    bool toruslineActive = false;
    std::vector<string> machines;             // the configured machine list, in order
    std::vector<string> submitOnly;           // the submit-only machines among them
    std::vector<string> scheduleByResources;  // SCHEDULE_BY_RESOURCES
    string sysprio;                           // the SYSPRIO and MACHPRIO expressions; empty when none
    string machprio;
};

// The state of one run: options that the listings read, the central-manager names, the resource marks and
// the wide-column flags. The flags only ever go from false to true within a run.
struct StatusRun {
    bool W_option = false;   // -W: tabular columns grow to the widest entry
    bool Cmd_Debug = false;  // -D: debug-only messages
    string CentralManager;   // the first configured central manager
    string activeCM;         // the one that serves
    bool negotiatorIntervalDisabled = false;
    bool cluster_is_remote = false;  // a -X cluster is addressed
    string clusterName;              // shown in the -X banner and the summary, copied into each record
    std::vector<string> schedule_by_resources_list;

    bool schedule_by_resources_flag1 = false;  // a resource not in SCHEDULE_BY_RESOURCES ("*")
    bool resources_from_startd = false;        // a total reported by the startd ("+")
    bool resource_generated = false;           // a resource created automatically ("<")
    bool some_startd_is_down = false;          // set by the -R and -M listings ("#")

    bool ShortFormat_wide = false;
    bool F_FORMAT_virt_mem_64 = false;
    bool F_FORMAT_real_mem_64 = false;
    bool F_FORMAT_exe_disk_64 = false;
    bool F_FORMAT_load_avg_large = false;
    bool F_resource_larger = false;  // -F: an amount above 10^13 widens the amount columns
};

// One machine of the answer, flattened for the tables.
struct MACH_STATUS_SHORT {
    string name;
    int schedd_avail = 0;
    int startd_avail = 0;
    string schedd_state;
    int inq = 0;
    int act = 0;
    string startd_state;
    int run = 0;
    double load_avg = 0.0;
    int idle = 0;
    string arch;
    string opsys;
    int64_t virt_mem = 0;
    int64_t real_mem = 0;
    int64_t exe_disk = 0;
    int max_tasks = -1;
    int cpus = 0;
    int custom_metric = 0;
    string resources;
    string cluster_name;
    std::optional<string> mcm;  // only for a machine whose rset support type is 0
};

// One configured machine in the summary.
struct MACH_STATUS_SUMMARY {
    string name;
    int schedd_avail = 0;
    int startd_avail = 0;
    int submit_only = 0;
    int inq = 0;
    int run = 0;
    int present = 0;  // the machine was in the answer
};

// One arch/opsys group of the summary.
struct ARCH_OPSYS_SUMMARY {
    string name;  // arch "/" opsys, or "Unknown Arch"
    int machines = 0;
    int jobs = 0;
    int running = 0;
};

// The summary of one cluster: the configured machines, the groups (empty until the first machine, then led
// by "Unknown Arch") and the reported machines that are on no summary entry.
struct StatusSummary {
    std::vector<MACH_STATUS_SUMMARY> machines;
    std::vector<ARCH_OPSYS_SUMMARY> groups;
    std::vector<string> notOnList;
    // The first entry of each name (in lower case), built by the first update: a cluster of thousands of
    // machines is matched without a walk of the list per machine.
    std::unordered_map<std::string, size_t> byName;
};

// The schedd state text of a schedd state code.
const char* ScheddStateText(int code);

// The consumable-resource text: one entry per resource in list order, each distinct entry once, joined by
// blanks; the resource marks of run are raised as it is built.
string resources_text(OxMachine& machine, StatusRun& run);
// One line per processor module, each indented by margin blanks; empty without a module book.
string mcm_text(OxMachine& machine, int margin);

// Fills the record from the machine. The resource marks of run are raised as the resources text is built.
void CreateMachStatusShort(OxMachine& machine, MACH_STATUS_SHORT& record, const string& clusterName,
                           StatusRun& run);

// The sort order of the records: arch, then opsys, then name, by byte comparison. True when a goes first.
bool Name_Comp(const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b);

// What a machine or Torusline query that brought nothing prints: for a failure (a status below 0 other
// than "no objects") 2512-716 or 2512-301 naming run's activeCM, the exit status 1 and the library's
// error; otherwise that there is no machine status to report.
void ReportNoMachineStatus(int status, const StatusRun& run);

// Replaces run's SCHEDULE_BY_RESOURCES names with the cluster record's.
void GetScheduleByResourcesList(const StatusCluster& cluster, StatusRun& run);

// The summary entries of the configured machines: for a remote cluster from the cluster record alone,
// otherwise only the names the local configuration (null: none) has a machine stanza for.
std::vector<MACH_STATUS_SUMMARY> CreateMachStatusSummary(const StatusCluster& cluster, const OxConfig* config,
                                                         const StatusRun& run);
// Marks the record's summary entry present with its counts, or notes the name as not on the list.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT& record, StatusSummary& summary);
// Counts the machine into its arch/opsys group.
void AppendToArchOpsysSummary(const MACH_STATUS_SHORT& record, std::vector<ARCH_OPSYS_SUMMARY>& groups);

// Prints the summary after the listing.
void DisplaySummary(const StatusSummary& summary, const StatusCluster& cluster, const StatusRun& run);

// Name equality of machines as the summary matches them: without regard to case.
bool machine_name_equal(const string& a, const string& b);

}  // namespace oxstatus
