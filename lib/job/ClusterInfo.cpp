// A job's multicluster information: its fields and its registration.
#include "job/ClusterInfo.h"

#include "job/ContextFactory.h"

namespace {
// Describes a job's multicluster record as a single table of codes, names and members, which
// Context's generic code uses to route, fetch and store them.
const ContextRegistration<ClusterInfo> kRegisterClusterInfo{kTypeClusterInfo};

// Field codes of the record (other records, block 137001-137099).
constexpr OX_Specification code(int n) {
    // code(3) gives 137003, the number that stands for SendingCluster on the wire. A peer
    // recognizes a field by this number alone, so a number in use must keep its meaning, and a new
    // field needs a free one no higher than code(99).
    return OX_Specification(137000 + n);
}
}  // namespace

const FieldTable& ClusterInfo::field_table() {
    using C = ClusterInfo;
    // The class overrides none of the routing or lookup methods, so a member left out of this list
    // would be neither sent nor found by code or name. The table is built on the first call, after
    // its parent's.
    static const FieldTable table("ClusterInfo", &Context::field_table(),
                                  {
                                      field<&C::scheduling_cluster_>(code(1), "SchedulingCluster"),
                                      field<&C::submitting_cluster_>(code(2), "SubmittingCluster"),
                                      field<&C::sending_cluster_>(code(3), "SendingCluster"),
                                      field<&C::requested_cluster_>(code(4), "RequestedCluster"),
                                      field<&C::cmd_cluster_>(code(5), "CmdCluster"),
                                      field<&C::cmd_host_>(code(6), "CmdHost"),
                                      field<&C::jobid_schedd_>(code(7), "JobidSchedd"),
                                      field<&C::submitting_user_>(code(8), "SubmittingUser"),
                                      field<&C::host_>(code(9), "Host"),
                                      field<&C::metric_request_>(code(10), "MetricRequest"),
                                      field<&C::remote_job_>(code(11), "RemoteJob"),
                                      field<&C::requested_clusters_>(code(12), "RequestedClusters"),
                                      field<&C::local_outbound_schedds_>(code(13), "LocalOutboundSchedds"),
                                      field<&C::schedd_history_>(code(14), "ScheddHistory"),
                                      field<&C::host_list_>(code(15), "HostList"),
                                  });
    return table;
}
