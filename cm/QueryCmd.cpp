// The query transactions of the central manager.
#include "cm/QueryCmd.h"

#include "client/QueryParms.h"
#include "cm/cmStep.h"
#include "machine/MachineRouter.h"
#include "thread/Thread.h"

// Answers the query transactions' hooks, mostly with fixed values: job queries accept every
// element, step and job, and cluster queries return 1 for each machine. Machine queries differ in
// handing the routing decision to a router they create at construction.
QueryJobs::QueryJobs(OxStream& stream, Machine* machine) : UserCommand(stream, machine) {}
QueryJobs::~QueryJobs() = default;
int QueryJobs::enableRoute(Element*) { return 1; }
void QueryJobs::set_thread_control() { TransAction::loseControl(); }
// The address points into the object behind queryParms_, so it is usable only as long as that
// object lives; callers get null without parameters.
void* QueryJobs::specificationVector() { return queryParms_ ? &queryParms_->specifications_ : nullptr; }
void QueryJobs::do_command() {}
int QueryJobs::validateFailure() { return status_; }
// stepFound_ is set here and not cleared again in this file.
int QueryJobs::check_step(cmStep*) {
    stepFound_ = 1;
    return 1;
}
int QueryJobs::check_job(Job*) { return 1; }

QueryMachines::QueryMachines(OxStream& stream, Machine* machine)
    : UserCommand(stream, machine), router_(std::make_unique<MachineRouter>()) {}
QueryMachines::~QueryMachines() = default;
// No null check is needed because the constructor makes the router.
int QueryMachines::enableRoute(Element* element) { return router_->enableRoute(element); }
void QueryMachines::set_thread_control() { TransAction::loseControl(); }
void QueryMachines::do_command() {}

QueryClusters::QueryClusters(OxStream& stream, Machine* machine) : UserCommand(stream, machine) {}
QueryClusters::~QueryClusters() = default;
void QueryClusters::do_command() {}
int QueryClusters::send_status_all(cmMachine*, void*) { return 1; }
