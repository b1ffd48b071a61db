// The schedds' reports of jobs and job states, the step-limit, checkpoint and spool reports, and the
// central manager's own orders.
#pragma once

#include "cm/StandInCommand.h"
#include "net/TransAction.h"

// Stand-ins: the job arrival and the job-state reports do not do their work yet.
OX_STAND_IN_COMMAND(JobNewCommand, kGivenUp);
OX_STAND_IN_REPORT(JobRemovedCommand, kGivenUp);
OX_STAND_IN_REPORT(JobStartedCommand, kGivenUp);
OX_STAND_IN_REPORT(JobCompletedCommand, kGivenUp);
OX_STAND_IN_REPORT(JobRejectedCommand, kGivenUp);
OX_STAND_IN_REPORT(JobVacatedCommand, kGivenUp);
OX_STAND_IN_REPORT(JobResumedInboundTransaction, kGivenUp);
OX_STAND_IN_REPORT(JobStartingInboundTransaction, kGivenUp);
// Stand-ins: the step-limit, checkpoint and spool reports do not do their work yet.
OX_STAND_IN_COMMAND(StepLimitInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(CmCkptUpdateInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(MoveSpoolJobsInboundTransaction, kHeld);

// Tells the master of this host that the central manager runs (CMnotify, 67): an empty record. Runs
// without the process-wide control lock; a failed end of record is sent again.
class CMnotifyTxOut : public OutboundTransAction {
public:
    CMnotifyTxOut() : OutboundTransAction(67, 1) {}
    void set_thread_control() override;
    void do_command() override;
};

// Stand-in: asks a startd to report its steps again (50), but sends nothing yet.
class VerifyJobsOutboundTransaction : public OutboundTransAction {
public:
    VerifyJobsOutboundTransaction() : OutboundTransAction(50, 1) {}
    void do_command() override {}
};
