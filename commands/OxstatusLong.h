// oxstatus -l and -a: one block of keyed lines, or of adapter lines, per machine in answer order; and the
// cluster listings -C (the cluster stanzas as the schedds see them) and -F (the floating resources).
#pragma once

#include <cstdint>
#include <vector>

#include "commands/OxstatusRecords.h"

class OxAdapter;
class OxMachine;

namespace oxstatus {

// One machine of the long listing, as printed (texts owned by the record).
struct MACH_STATUS_LONG {
    string name;
    string arch, opsys, sysprio, machprio;
    string virtual_memory, disk, tmp;
    int keyboard_idle = 0;
    double load_avg = 0.0;
    string configured_classes, available_classes, draining_classes, drained_classes;
    string pool, connectivity, adapters, features;
    int max_starters = -1;
    int max_dstg_starters = -1;
    int prestarted_starters = 0;
    string total_memory, memory, free_real_memory;
    string large_page_size, large_page_memory, free_large_page_memory;
    int64_t pages_freed = 0, pages_scanned = 0, pages_paged_in = 0, pages_paged_out = 0;
    string resources;
    string config_time_stamp;
    int cpus = 0;
    string rset_support_type;
    string mcms;
    double speed = 0.0;
    string subnet;
    double master_mach_priority = 0.0;
    int custom_metric = 0;
    int startd_avail = 0;
    string state;
    string entered_current_state;
    string start, suspend, continue_expr, vacate, kill;
    string machine_mode;
    int running_tasks = 0;
    int schedd_avail = 0;
    string schedd_state;
    int schedd_running = 0, pending = 0, starting = 0, idle = 0, unexpanded = 0, held = 0, removed = 0,
        remove_pending = 0, completed = 0, total_jobs = 0;
    string running_steps;
    string reservation_permitted;
    string reservations;
    string smt;
    string provision_node;
    string time_stamp;
};

// One machine of the adapter listing.
struct ADAPTER_STATUS_LONG {
    string name;
    string adapters;
};

// Joins the texts: the first unchanged, each further one after a newline and 22 blanks (withMargin) or
// directly. No length limit.
string VectorStringToChar3(const std::vector<string>& texts, bool withMargin);
// The FabricConnectivity text: "network:connected" per switch network, joined by ",".
string MachineConnectivityInfo(OxMachine& machine);
// The text form of one adapter.
string adapter_text(OxAdapter& adapter);

void CreateMachStatusLong(OxMachine& machine, MACH_STATUS_LONG& record, const StatusCluster& cluster,
                          StatusRun& run);
void CreateAdapterStatusLong(OxMachine& machine, ADAPTER_STATUS_LONG& record);
// With no record, the separator line.
void DisplayLongFormat(const MACH_STATUS_LONG* record);
void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* record);

// One floating resource of -F.
struct CLUSTER_RES {
    string name;  // the display name, with its marks
    uint64_t available = 0;
    uint64_t total = 0;
};

// -C: asks the schedds of the host list (empty: the library's list for the cluster) for the cluster
// stanzas. clusterName is the addressed -X cluster, or empty for the local one.
void ProcessClusterInfo(const std::vector<string>& hosts, const string& localCluster,
                        const string& remoteCluster);
// -F: the floating resources of the cluster record (the query object's first answer object).
void ProcessClusterResourceInfo(void* clusterObject, StatusRun& run);

}  // namespace oxstatus
