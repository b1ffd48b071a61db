// The cluster query's record: its fields, its registration and its filling from the configuration.
#include "machine/ClusterRecord.h"

#include "job/ContextFactory.h"
#include "machine/OxCluster.h"

namespace {
// Describes the cluster query's record and its floating-resource entries to the routing code, and
// copies a cluster's configuration into them. The registrations tie both classes to their type
// numbers during static initialisation, and the field tables pair members with codes and names. In
// the central manager, fill builds the record from the OxCluster settings and from values its
// caller supplies; the tool gets the members back by decoding.
const ContextRegistration<ClusterResource> kRegisterClusterResource{kTypeClusterResource};
const ContextRegistration<ClusterRecord> kRegisterClusterRecord{kTypeClusterRecord};

// Field codes of the cluster record (cluster range, block 17100-17199).
constexpr OX_Specification kSpecClusterRecName = OX_Specification(17101);
constexpr OX_Specification kSpecClusterRecCentralManagers = OX_Specification(17102);
constexpr OX_Specification kSpecClusterRecServingCM = OX_Specification(17103);
constexpr OX_Specification kSpecClusterRecMachines = OX_Specification(17104);
constexpr OX_Specification kSpecClusterRecSubmitOnly = OX_Specification(17105);
constexpr OX_Specification kSpecClusterRecNegotiatorInterval = OX_Specification(17106);
constexpr OX_Specification kSpecClusterRecScheduleByResources = OX_Specification(17107);
constexpr OX_Specification kSpecClusterRecSchedulerType = OX_Specification(17108);
constexpr OX_Specification kSpecClusterRecTlSupport = OX_Specification(17109);
constexpr OX_Specification kSpecClusterRecTlActive = OX_Specification(17110);
constexpr OX_Specification kSpecClusterRecAdmins = OX_Specification(17111);
constexpr OX_Specification kSpecClusterRecResources = OX_Specification(17112);
constexpr OX_Specification kSpecClusterRecSysprio = OX_Specification(17113);
constexpr OX_Specification kSpecClusterRecMachprio = OX_Specification(17114);
// The entries' codes start at 17151, so the record's own codes can grow from 17115 without meeting
// them. A new code must be unused and stay inside the block.
constexpr OX_Specification kSpecClusterResName = OX_Specification(17151);
constexpr OX_Specification kSpecClusterResAvailable = OX_Specification(17152);
constexpr OX_Specification kSpecClusterResTotal = OX_Specification(17153);
}  // namespace

const FieldTable& ClusterResource::field_table() {
    using R = ClusterResource;
    // The table is built on the first call and shared by all later ones; the language lets one
    // thread build it while others wait.
    static const FieldTable table("ClusterResource", &Context::field_table(),
                                  {
                                      field<&R::name_>(kSpecClusterResName, "Name"),
                                      field<&R::available_>(kSpecClusterResAvailable, "Available"),
                                      field<&R::total_>(kSpecClusterResTotal, "Total"),
                                  });
    return table;
}

const FieldTable& ClusterRecord::field_table() {
    using C = ClusterRecord;
    // A new member needs a code above and an entry here as well as a line in fill. Without the
    // entry it would be set in the central manager but keep its default in the tool.
    static const FieldTable table(
        "ClusterRecord", &Context::field_table(),
        {
            field<&C::name_>(kSpecClusterRecName, "Name"),
            field<&C::central_managers_>(kSpecClusterRecCentralManagers, "CentralManagers"),
            field<&C::serving_cm_>(kSpecClusterRecServingCM, "ServingCM"),
            field<&C::machines_>(kSpecClusterRecMachines, "Machines"),
            field<&C::submit_only_>(kSpecClusterRecSubmitOnly, "SubmitOnly"),
            field<&C::negotiator_interval_>(kSpecClusterRecNegotiatorInterval, "NegotiatorInterval"),
            field<&C::schedule_by_resources_>(kSpecClusterRecScheduleByResources, "ScheduleByResources"),
            field<&C::scheduler_type_>(kSpecClusterRecSchedulerType, "SchedulerType"),
            field<&C::tl_support_>(kSpecClusterRecTlSupport, "TlSupport"),
            field<&C::tl_active_>(kSpecClusterRecTlActive, "TlActive"),
            field<&C::admins_>(kSpecClusterRecAdmins, "Admins"),
            field<&C::resources_>(kSpecClusterRecResources, "Resources"),
            field<&C::sysprio_>(kSpecClusterRecSysprio, "Sysprio"),
            field<&C::machprio_>(kSpecClusterRecMachprio, "Machprio"),
        });
    return table;
}

ClusterRecord::ClusterRecord() = default;
ClusterRecord::~ClusterRecord() = default;

// Three values come from the caller because they describe the running central manager rather than
// the configuration: which manager answers, its negotiator interval and whether tl is active.
void ClusterRecord::fill(const OxCluster& cluster, const string& servingCM, int negotiatorInterval,
                         bool tlActive) {
    // s may refer into the cluster itself and no lock is taken here, so the caller must keep the
    // configuration unchanged until fill returns.
    const OxCluster::Settings& s = cluster.settings();
    name_ = s.name;
    // Inserting adds to what the vector already holds. Clearing first lets the same record be
    // filled again without listing old names beside the new ones; the other lists filled below
    // follow the same pattern.
    central_managers_.clear();
    for (const string& n : s.central_managers) central_managers_.insert(n);
    serving_cm_ = servingCM;
    machines_.clear();
    for (const string& n : s.machines) machines_.insert(n);
    negotiator_interval_ = negotiatorInterval;
    schedule_by_resources_.clear();
    for (const string& n : s.schedule_by_resources) schedule_by_resources_.insert(n);
    // The policy in use, named as the central manager names it at start-up (an unset or unknown
    // SCHEDULER_TYPE is hold-and-defer).
    switch (cluster.scheduler_type()) {
        case kSchedulerBackfill: scheduler_type_ = "BACKFILL"; break;
        case kSchedulerApi: scheduler_type_ = "API"; break;
        // This branch also catches any scheduler type added later, so a new policy needs its own
        // case or the tool will show it as Hold_and_Defer.
        default: scheduler_type_ = "Hold_and_Defer"; break;
    }
    sysprio_ = s.sysprio;
    machprio_ = s.machprio;
    // Support follows the configuration and activity follows the caller's flag, so the pair can be
    // 1 and 0 when torusline is configured but tlActive is false.
    tl_support_ = s.torusline ? 1 : 0;
    tl_active_ = tlActive ? 1 : 0;
    admins_.clear();
    for (const string& n : s.admins) admins_.insert(n);
    // The floating resources, in the order configured.
    resources_.clearList();
    OxResourceList::cursor_t cur = nullptr;
    // The cursor carries the position from getFirstResource to getNextResource, so both calls must
    // use the same one. With no resources configured the loop body never runs and the list stays
    // empty.
    for (const OxResource* r = cluster.resources().getFirstResource(cur); r;
         r = cluster.resources().getNextResource(cur)) {
        // Each entry is a new object with its own name and amounts, a snapshot: later changes to
        // the resource's amounts do not reach a record already filled.
        auto* entry = new ClusterResource;
        entry->name_ = r->name();
        entry->available_ = r->available();
        entry->total_ = r->total();
        resources_.insert_last(entry);
    }
}
