// The cluster record of the cluster query: what the central manager tells a status tool of its cluster.
#pragma once

#include <cstdint>

#include "job/Context.h"
#include "job/ContextList.h"
#include "util/String.h"
#include "util/Vector.h"

class OxCluster;

// Sub-types (machine layer block 180-189).
inline constexpr int kTypeClusterRecord = 184;
inline constexpr int kTypeClusterResource = 185;

// One floating resource of the cluster: its name and its available and total amounts.
class ClusterResource : public Context {
    OX_FIELDS(ClusterResource)

    ClusterResource() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeClusterResource); }

    string name_;
    int64_t available_ = 0;
    int64_t total_ = 0;
};

// Built from the cluster's configuration in the central manager (fill), decoded by the tool.
class ClusterRecord : public Context {
    OX_FIELDS(ClusterRecord)

    ClusterRecord();
    ~ClusterRecord() override;
    OX_Type sub_type() const override { return OX_Type(kTypeClusterRecord); }

    // Copies the cluster's settings; servingCM is the central manager that answers.
    void fill(const OxCluster& cluster, const string& servingCM, int negotiatorInterval, bool tlActive);

    string name_;                        // empty outside a multicluster
    Vector<string> central_managers_{0, 5};
    string serving_cm_;
    Vector<string> machines_{0, 5};       // the configured machine list
    Vector<string> submit_only_{0, 5};    // the machines marked submit-only
    int negotiator_interval_ = 0;
    Vector<string> schedule_by_resources_{0, 5};
    string scheduler_type_;               // the scheduler type name
    int tl_support_ = 0;
    int tl_active_ = 0;
    Vector<string> admins_{0, 5};
    ContextList<ClusterResource> resources_;
    string sysprio_;   // the SYSPRIO expression as configured; empty when none
    string machprio_;  // the MACHPRIO expression
};
