// What the central manager asks of the multicluster records: this cluster's own record and its role.
#pragma once

#include <vector>

#include "util/String.h"

class OxMCluster;

// Stand-in: the multicluster subsystem keeps no member records yet, so this cluster has no record of its
// own (callers take that as a missing record), is never the scale-across main cluster and sees no
// active scale-across cluster.
inline OxMCluster* local_mcluster() { return nullptr; }
inline bool scale_across_main() { return false; }
inline std::vector<string> active_scale_across_clusters() { return {}; }
