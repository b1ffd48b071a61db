// What the central manager asks of the multicluster records: this cluster's own record and its role.
#pragma once

#include <cstdint>
#include <vector>

#include "util/String.h"

class OxMCluster;

// Stand-in: the multicluster subsystem keeps no member records yet, so this cluster has no record of its
// own (callers take that as a missing record), is never the scale-across main cluster and sees no
// active scale-across cluster.
inline OxMCluster* local_mcluster() { return nullptr; }
inline bool scale_across_main() { return false; }
inline std::vector<string> active_scale_across_clusters() { return {}; }

class cmStep;
class Semaphore;

// Stand-in: a scale-across step's data carries the two integer settings the schedd routes, its task count
// and its distribution message; the distribution table, its timer and event do not do their work yet.
class ScaleAcrossStepData {
public:
    ScaleAcrossStepData(cmStep* step, Semaphore& lock) : step_(step), lock_(lock) {}
    cmStep* step() const { return step_; }
    Semaphore& lock() { return lock_; }

    int setting1 = 0;
    int setting2 = 0;
    int taskCount = 0;
    string message;
    // The start time the main cluster asked of a LOCAL copy (seconds); 0 when unknown.
    int64_t requestedStartTime = 0;

private:
    cmStep* step_;
    Semaphore& lock_;
};
