// The schedds' reports of a step's state: starting, started, resumed, completed, removed, rejected,
// vacated. Each report is acknowledged, checked against the step, shown to queries and recorded as a
// pending status update; the negotiator thread applies it later through the class's static do_work.
#pragma once

#include "cm/transactions/ScheddReports.h"
#include "net/AllCommands.h"

class cmStep;

// The reception the seven reports share. The concrete classes only name their report.
class JobStateReport : public InboundScheddTransAction {
  public:
    // What distinguishes one report from another on the stream and in the step.
    struct Kind;

    JobStateReport(OxStream& stream, Machine* machine, const Kind& kind);
    // Runs without the process-wide control lock.
    void set_thread_control() override;
    // Refuses a peer that may not send schedd reports; reads the step id and the report's fields (a
    // record that cannot be read gets no reply and records nothing); replies 1; finds the step, which the
    // sending machine's schedd must own; checks the report against it (dispatch time, state) and, under
    // the step's write lock, sets the query state and the report's own data; records the update.
    void do_command() override;

  private:
    const Kind& kind_;
};

// Job started (9, 175): every task runs. The update moves a Pending or Starting step to Running.
class JobStartedCommand : public JobStateReport {
  public:
    JobStartedCommand(OxStream& stream, Machine* machine);
    // REQUIRES (every do_work): the negotiator thread's pending work, with serverpath and "Update Queues"
    // held for writing and the step's lock not held; the caller keeps a reference on the step.
    static void do_work(cmStep* step);
};

// Job starting (114, 179): the schedd hands the tasks to the startds. Pending or Resume Pending to
// Starting.
class JobStartingInboundTransaction : public JobStateReport {
  public:
    JobStartingInboundTransaction(OxStream& stream, Machine* machine);
    static void do_work(cmStep* step);
};

// Job resumed (99): a preempted step runs again. Resume Pending to Running.
class JobResumedInboundTransaction : public JobStateReport {
  public:
    JobResumedInboundTransaction(OxStream& stream, Machine* machine);
    static void do_work(cmStep* step);
};

// Job completed (10, 178), with the completion code (the step's wait status). To Completed: the code
// becomes the step's exit status and the step leaves the scheduler's books.
class JobCompletedCommand : public JobStateReport {
  public:
    JobCompletedCommand(OxStream& stream, Machine* machine);
    static void do_work(cmStep* step);
};

// Job removed (8, 176). To Removed (a Removed step to Canceled; a Remove Pending one ends Canceled).
class JobRemovedCommand : public JobStateReport {
  public:
    JobRemovedCommand(OxStream& stream, Machine* machine);
    static void do_work(cmStep* step);
};

// Job rejected (11, 174), with the rejecting machine. Back to Idle; under the internal scheduler the
// step is kept off that machine for the reject-defer interval.
class JobRejectedCommand : public JobStateReport {
  public:
    JobRejectedCommand(OxStream& stream, Machine* machine);
    static void do_work(cmStep* step);
};

// Job vacated (12, 177), with the hold-and-vacate flag from peers above version 201. Back to Idle; with
// the flag set the step is put on user hold first.
class JobVacatedCommand : public JobStateReport {
  public:
    JobVacatedCommand(OxStream& stream, Machine* machine);
    static void do_work(cmStep* step);
};

// Job preempted (98): every task of a suspended step has stopped. Preempt Pending to Preempted; under the
// backfill policy the step gives back what it holds and its preemptor may start. Queries show Preempted
// only once that is applied.
class JobPreemptedInboundTransaction : public JobStateReport {
  public:
    JobPreemptedInboundTransaction(OxStream& stream, Machine* machine);
    static void do_work(cmStep* step);
};
