// The central manager's command table: each code's transaction name and the driver of its handler class.
#include "cm/CollectorCmd.h"
#include "cm/NegotiatorCmd.h"
#include "cm/cm.h"
#include "cm/orders/ReservationCmd.h"
#include "cm/transactions/ChangeReservationCmd.h"
#include "cm/transactions/FairShareCmd.h"
#include "cm/transactions/JobBindCmd.h"
#include "cm/transactions/JobStateReports.h"
#include "cm/transactions/MakeReservationCmd.h"
#include "cm/transactions/MoveJobCmd.h"
#include "cm/transactions/PreemptCmd.h"
#include "cm/transactions/ReservationCmds.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "cm/transactions/ScheddReports.h"
#include "cm/transactions/StepReports.h"
#include "cm/transactions/TlCmd.h"
#include "cm/transactions/UserCmd.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "net/MasterSwitches.h"

namespace {

// Ties each transaction code the central manager answers to a logical name and a function that
// runs its handler class. The rows are constant data; cm::initialize copies them into the
// process's command table after the base set-up, then adds the master switches. From there an
// incoming code is served by the driver registered for it. To add a transaction, include its
// handler's header and add a row with a code that is not yet taken.
struct Registration {
    // Codes are sparse and are passed to the table as they stand, so row order does not matter to
    // them. Several codes may share one handler: 31 and 147 both drive QueryJobs, and the Remote
    // rows 174 to 180 reuse the handlers of 11, 9, 8, 12, 10, 114 and 22. A change to such a
    // handler therefore changes both codes.
    int code;
    // Not a unique key: 19 and 23 are both named "ScheddInfo" but drive different classes. The
    // names are string literals, so the pointers stay valid for the life of the process.
    const char* name;
    // A plain function pointer, so handlers of unrelated classes fit in one table.
    CommandFunction run;
};

// Gives the address of the driver instantiated for handler class T, which lets a row name just the
// class. For example, drive<JobNewCommand> is &CommandDriver<JobNewCommand>::run; no handler
// object is made when the table is built.
template <class T>
constexpr CommandFunction drive = &CommandDriver<T>::run;

// Code 21 is registered twice with the same entry, as the table has always had it.
const Registration kRegistrations[] = {
    {7, "JobNew", drive<JobNewCommand>},
    {8, "JobRemoved", drive<JobRemovedCommand>},
    {9, "JobStarted", drive<JobStartedCommand>},
    {10, "JobCompleted", drive<JobCompletedCommand>},
    {11, "JobRejected", drive<JobRejectedCommand>},
    {12, "JobVacated", drive<JobVacatedCommand>},
    {18, "QueryClusters", drive<QueryClusters>},
    {19, "ScheddInfo", drive<ScheddInfoInboundTransaction>},
    {20, "StartdInfo", drive<StartdInfoInboundTransaction>},
    {21, "CleanMachCmd", drive<CleanMachCommand>},
    {22, "ScheddReset", drive<ScheddResetCommand>},
    {23, "ScheddInfo", drive<ScheddInfoCommand>},
    {24, "ScheddShutdown", drive<ScheddShutdownCommand>},
    {27, "StartdShutdown", drive<StartdShutdownCommand>},
    {31, "QueryJobs", drive<QueryJobs>},
    {32, "QueryMachines", drive<QueryMachines>},
    {35, "ModifyJob", drive<ModifyJobInboundTransaction>},
    {38, "Prio", drive<PrioCommand>},
    {39, "Remove", drive<RemoveCommand>},
    {40, "Hold", drive<HoldCommand>},
    {41, "OrderUser", drive<OrderUserCommand>},
    {42, "OrderJob", drive<OrderJobCommand>},
    {45, "Drain", drive<DrainInboundTransaction>},
    {46, "Resume", drive<ResumeInboundTransaction>},
    {47, "Flush", drive<FlushInboundTransaction>},
    {82, "DaemonInfo", drive<DaemonInfoInboundTransaction>},
    {84, "Start", drive<StartCommand>},
    {85, "DrainClass", drive<DrainClassInboundTransaction>},
    {86, "ResumeClass", drive<ResumeClassInboundTransaction>},
    {90, "StepLimitCmd", drive<StepLimitInboundTransaction>},
    {93, "CkptUpdate", drive<CmCkptUpdateInboundTransaction>},
    {95, "PreemptJob", drive<PreemptJobInboundTransaction>},
    {98, "PreemptedJob", drive<JobPreemptedInboundTransaction>},
    {99, "ResumedJob", drive<JobResumedInboundTransaction>},
    {114, "StartingJob", drive<JobStartingInboundTransaction>},
    {119, "QueryClasses", drive<QueryClassesInboundTransaction>},
    {120, "SendAllAdapters", drive<SendAllAdaptersInboundTransaction>},
    {123, "MakeReservation", drive<MakeReservationInboundTransaction>},
    {124, "ChangeReservation", drive<ChangeReservationInboundTransaction>},
    {125, "RemoveReservation", drive<RemoveReservationInboundTransaction>},
    {126, "JobBind", drive<JobBindInboundTransaction>},
    {127, "QueryReservations", drive<QueryReservationsInboundTransaction>},
    {132, "ReservationSync", drive<ReservationSyncInboundTransaction>},
    {134, "RunScheduler", drive<RunSchedulerInboundTransaction>},
    {143, "MoveJob", drive<MoveJobInboundTransaction>},
    {147, "QueryJobSchedd", drive<QueryJobs>},
    {150, "QueryTorusline", drive<QueryTorusline>},
    {153, "sendFairShareData", drive<SendFairShareDataInboundTransaction>},
    {154, "QueryFairShare", drive<QueryFairShareInboundTransaction>},
    {155, "FairShareOrder", drive<FairShareOrderInboundTransaction>},
    {156, "MoveSpoolJobs", drive<MoveSpoolJobsInboundTransaction>},
    {169, "SendDaemonsRunsHere", drive<SendCMDaemonsRunsHereInboundTransaction>},
    {171, "RecurringJobArrived", drive<RecurringJobArrivedCommand>},
    {172, "MetaCmd", drive<MetaInboundTransaction>},
    {174, "RemoteJobRejected", drive<JobRejectedCommand>},
    {175, "RemoteJobStarted", drive<JobStartedCommand>},
    {176, "RemoteJobRemoved", drive<JobRemovedCommand>},
    {177, "RemoteJobVacated", drive<JobVacatedCommand>},
    {178, "RemoteJobCompleted", drive<JobCompletedCommand>},
    {179, "RemoteStartingJob", drive<JobStartingInboundTransaction>},
    {180, "RemoteScheddReset", drive<ScheddResetCommand>},
    {21, "CleanMachCmd", drive<CleanMachCommand>},
    {183, "DistributeFailCmd", drive<DistributeFailInboundTransaction>},
    {184, "PollingLocalCMCmd", drive<PollingLocalCMInboundTransaction>},
    {185, "LocalCMResetCmd", drive<LocalCMResetInboundTransaction>},
    {186, "LocalCMShutdownCmd", drive<LocalCMShutdownInboundTransaction>},
    {206, "SendHeartbeatStatus", drive<HeartbeatStatusInboundTransaction>},
};

}  // namespace

void cm::initialize(int argc, char** argv) {
    // The base class handles the arguments and its own set-up before the command table is fetched
    // and filled.
    OxNetProcess::initialize(argc, argv);
    CommandTable* table = commandTable();
    // Rows are set in the order written, so the second row for 21 sets the same name and driver
    // again. Two rows with one code but different handlers would make the outcome depend on how
    // the table treats a repeated set.
    for (const Registration& r : kRegistrations) table->set(r.code, r.name, r.run);
    // The master's log and log-saving switches, which every daemon of its machine takes.
    fill_master_switches(*table);
}
