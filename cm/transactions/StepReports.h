// The reports of things that happened to a running step or a schedd outside the cycle: StepLimitCmd 90
// (a startd saw a step pass a wall-clock limit), CkptUpdate 93 (a checkpoint event) and MoveSpoolJobs 156
// (a schedd took over a fenced schedd's spool). Each takes the report only from the daemon that speaks for
// the step or the job; any other peer is refused with a log line and gets no answer.
#pragma once

#include "cm/transactions/ScheddReports.h"
#include "job/CkptUpdateData.h"
#include "net/CkptUpdateInboundTransaction.h"
#include "util/String.h"

class cmMachine;
class cmStep;

// StepLimitCmd 90: step id, limit type (2 hard, any other the soft limit). Answers 1 when the step is known,
// else 0; then relays the step-limit order to the startd of the step's first machine. Accepted only from
// root or the Oxbar user on one of the step's machines.
class StepLimitInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;

    // Whether the authenticated peer speaks for a machine the step runs on. REQUIRES: the step's lock held.
    bool fromStepMachine(cmStep* step);
};

// The central manager's checkpoint update: a checkpoint start takes the step off the wall-clock queues, its
// end puts it back with its end times moved by the checkpoint's length.
class CmCkptUpdateData : public CkptUpdateData {
  public:
    CmCkptUpdateData() = default;
    // REQUIRES (both): "Update Queues" and the step's lock held for writing.
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
};

// CkptUpdate 93: the record; no answer. Accepted only from root or the Oxbar user on the step's schedd
// machine (a configured schedd).
class CmCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
  public:
    using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
    // Marks the peer's schedd up (unless it is fenced) when the peer may send schedd reports.
    void log_trans_start() override;
    void do_command() override;

  private:
    bool scheddPeer();
};

// MoveSpoolJobs 156: job id, former schedd host, new schedd host. Answers 1 moved, 2 no such job, 3 no
// machine record for the new schedd, 4 former schedd not fenced, 5 new schedd fenced. Accepted only from root
// or the Oxbar user on the new schedd's machine (a configured schedd).
class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};
