// oxq -w: the CPU and memory figures the startds keep for each running step on each of its machines.
#pragma once

class OxQueryJobs;
class RgmStat;

namespace oxq {

// Whether the local cluster's configuration enforces resource usage (ENFORCE_RESOURCE_USAGE names a resource).
bool resource_usage_enforced();

// The statistics of one step on one named host (-w -h host step). 0, or -1 after a failed receive.
int ProcessRgmStat(char** hosts, char** steps);
// Asks the central manager with the prepared query and prints the statistics of every running step on each of
// its machines. 0, or -1 for a null query.
int ProcessJobsForRgmStat(OxQueryJobs* query);
// One record: -1 for a null record, else 0.
int DisplayRgmStatInfo(const char* host, const RgmStat* stat);

}  // namespace oxq
