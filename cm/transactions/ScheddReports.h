// The schedds' reports that share one base: it marks the schedd up when a report starts, receives job
// lists, and wakes the negotiator thread when the report ends; JobNew hands new jobs to the daemon.
#pragma once

#include "net/TransAction.h"
#include "util/String.h"
#include "util/Vector.h"

class cmJob;
class cmMachine;

class InboundScheddTransAction : public InboundTransAction {
  public:
    InboundScheddTransAction(OxStream& stream, Machine* machine);
    // Taps the negotiator thread, which starts a cycle when one was asked for.
    ~InboundScheddTransAction() override;

    // Marks the schedd of the peer machine up (a fenced schedd stays as it is). Only a report that
    // acceptReport would accept does so: a refused peer changes no machine's state.
    void log_trans_start() override;
    // Decodes the job list on the stream (recurring: a recurring job's next occurrence) and hands the jobs
    // of a schedd that is up to the new-jobs list; the schedd gets one integer: 1 when they were taken, 0
    // when its schedd is not up (it keeps them for the next send-all). A list that cannot be decoded is
    // dropped whole and gets no answer. Jobs whose schedd host is not the peer machine are dropped.
    virtual void receive_steps(bool recurring);

    // Whether the authenticated peer may send schedd reports: root or the Oxbar user on a machine of the
    // administration file whose stanza says schedd_host = true. A refusal is logged (what names the report).
    bool acceptReport(const char* what);

  protected:
    cmMachine* cmmachine() const;
    // A job of an up schedd, just before it is handed to the new-jobs list (where the negotiator may file
    // or drop it at once).
    virtual void taking(cmJob*) {}

    // Not filled by any report (the scale-across job maps would walk it); pointers only.
    Vector<cmJob*> received_jobs_{0, 5};

  private:
    bool accepted_ = false;
    bool checked_ = false;
};

// JobNew (7): a schedd's newly submitted jobs. Runs without the process-wide control lock. On a
// scale-across LOCAL each distributed copy taken sends its job and credential maps to the job's home
// schedd.
class JobNewCommand : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void set_thread_control() override;
    void do_command() override;
    void receive_steps(bool recurring) override;

  protected:
    void taking(cmJob* job) override;

  private:
    bool local_ = false;
};

// RecurringJobArrived (171): a schedd's job for the occurrences of a recurring reservation. The schedd gets
// the occurrence number the last job runs in (-1 when none) ahead of the answer. Runs without the
// process-wide control lock.
class RecurringJobArrivedCommand : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void set_thread_control() override;
    void do_command() override;
};
