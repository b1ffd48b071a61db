// oxq's listing formatters: network usages, adapter requirements, processor lists, task instances, the
// resource-usage blocks, time stamps and the job command file listing.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/OxqRecords.h"
#include "util/String.h"

class Job;

namespace oxq {

// One network usage of a step as the long listing shows it.
struct NetworkUsage {
    uint64_t network_id = 0;
    uint16_t instances = 0;
    string protocol;
    bool ip_mode = false;
    uint16_t second = 0;
    uint32_t third = 0;
};

// text = the entries, each "id(instances,protocol,IP|US,second,third),\n", every entry after the first
// indented under the value column of a long-listing line.
void FormatNetworkUsage(const std::vector<NetworkUsage>& usages, string& text);
// The requirements' texts joined by ","; a text over 1018 characters is cut to 1019 and "...)" added.
// Static storage, overwritten by the next call.
const char* FormatAdapterReqList(const RecordList<_oxq_adapter_req>* list, int count);
// Appends "," and the text of each of the first count processors.
void FormatCpuList(const RecordList<_oxq_task_cpu>* list, int count, string& text);
// "host:task_id:" and the processor list; "null" for an instance without machine name. Static storage.
const char* FormatTaskInstance(const _oxq_task_inst* instance);
// The 17 lines of a resource-usage block.
void display_rusage_starter(const rusage64* usage);
void display_rusage_step(const rusage64* usage);
// Local time: mode 1 "mm/dd/yyyy HH:MM", any other "mm/dd HH:MM". Static storage.
const char* CreateTimeString(const int64_t* when, int mode);
// The job command file the job carries (asked for with -d), or "no job status to report".
void DisplayUsersJCF(Job* job);

// The text of a duration of seconds ("d+hh:mm:ss").
string format_time(double seconds);
// A separator unit from the catalogue (set 14).
const char* catalogue_unit(const char* unit, int number);

}  // namespace oxq
