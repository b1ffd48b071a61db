// oxq's long listing (-l) of one step: the banner and the step's and job's lines, its limits, accounting
// and usage, and for parallel and PVM steps its nodes, tasks and machines with the host tree.
#pragma once

#include <string>
#include <vector>

#include "commands/OxqRecords.h"

class Job;
class Step;

namespace oxq {

// Lists one step. query_type 2 (-x) adds the environment and the usage detail; the lines of the schedds'
// fields follow schedd_query. Nothing for a null step or a step without job record.
void DisplayStepLong(int code, const _oxq_step* step, int query_type, Job* job);

// The machines of the host tree of the step being listed (not owned), and the tree's fan-out.
extern std::vector<_oxq_mach*> step_all_machines;
extern int hic_fan_out;
// The platform's fan-out of a host tree, for a scale-across step that names none.
constexpr int kGlobalFanout = 2;

// Prints the machines of step_all_machines as a tree of fan-out hic_fan_out in pre-order, from index on a
// level of the given stride; index 0 begins with the heading (naming cluster when given).
void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster);

// One cluster of a scale-across step and the machines it reported, each with the step's state there
// (empty: no status known).
struct ClusterHosts {
    std::string cluster;
    std::vector<std::pair<std::string, std::string>> machines;  // name, state
};
// The clusters of a scale-across step as its MAIN answers a query, each with the machines it reported.
std::vector<ClusterHosts> scale_across_hosts(Step* step);
// The host trees of a scale-across step listed on its MAIN cluster, one per cluster that reported
// machines, then the line naming the clusters that reported none.
void DisplayScaleAcrossTrees(const std::vector<ClusterHosts>& clusters, int fan_out);

}  // namespace oxq
