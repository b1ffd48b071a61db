// A job's multicluster information: where it was submitted and scheduled, which clusters it asked for and
// where it has been. Routed with the job's records between schedds and central managers.
#pragma once

#include "job/Context.h"
#include "util/String.h"
#include "util/Vector.h"

// Context sub-type (the block of "the rest").
inline constexpr int kTypeClusterInfo = 178;

class ClusterInfo : public Context {
    OX_FIELDS(ClusterInfo)

    ClusterInfo() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeClusterInfo); }

    string scheduling_cluster_;  // the cluster whose central manager schedules the job
    string submitting_cluster_;  // where the job was submitted
    string sending_cluster_;     // the cluster that sent the job here
    string requested_cluster_;   // the cluster the submitter named first
    string cmd_cluster_;         // the cluster of the command that acts on the job remotely
    string cmd_host_;            // that command's host
    string jobid_schedd_;        // the schedd that gave the job its id
    string submitting_user_;
    string host_;                              // the submitting host
    int metric_request_ = 0;                   // the cluster was to be chosen by the cluster metric
    int remote_job_ = 0;                       // the job came from another cluster
    Vector<string> requested_clusters_{0, 5};  // the clusters the job asked for
    Vector<string> local_outbound_schedds_{0, 5};
    Vector<string> schedd_history_{0, 5};  // the schedds the job passed through
    Vector<string> host_list_{0, 5};       // the submitting hosts
};
