// Which cluster's central manager a command's request goes to. The commands name another member cluster of
// the multicluster in OX_CLUSTER_LIST (-X); the library then sends the request to that member's central
// manager, whose place the member's inbound schedd tells (its multicluster query's record of its own
// cluster). The local cluster's central manager is found as without -X.
#pragma once

#include "util/String.h"

class ApiProcess;

struct CmRoute {
    // The member cluster named (empty: this cluster; the fields below are then unused).
    string cluster;
    // The member's central-manager machine and where to connect to it.
    string host;
    string address;
    int port = 0;

    bool remote() const { return !cluster.empty(); }
};

// The cluster OX_CLUSTER_LIST names: its first word, without blanks; empty when the variable is unset or
// blank, or names this cluster.
string routed_cluster(ApiProcess& process);

// The route of a request to a central manager under OX_CLUSTER_LIST. 0 with *route (local when the list is
// empty or names this cluster); -1 with *why when the cluster is no member of this cluster's multicluster or
// none of its inbound schedds told where its central manager is.
int find_cm_route(ApiProcess& process, CmRoute* route, string* why);
