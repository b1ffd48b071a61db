// The preemption requests and reports: PreemptJob 95 from the preempt command; the schedd's PreemptedJob 98
// is a job-state report (JobStateReports.h).
#pragma once

#include "cm/transactions/JobCmd.h"
#include "cm/transactions/JobStateReports.h"

// PreemptJob 95 from an administrator: user preemption (type 0: the step waits on the user-preempted queue
// until resumed), resume (1), system preemption (2), by method 0 suspend, 1 vacate, 2 remove, 3 system
// hold, 4 user hold (-1 the cluster's DEFAULT_PREEMPT_METHOD). The requester and the administrator test
// come from the authenticated connection. The one answer, after the pass: -1 for a refused requester, an
// unknown type, a method outside -1..4 or no step that passed check_step; else 0.
class PreemptJobInboundTransaction : public JobCmdBase {
  public:
    using JobCmdBase::JobCmdBase;
    // Taps the negotiator thread.
    ~PreemptJobInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

  private:
    int type_ = 0;
    int method_ = 0;
    int accepted_ = 0;
};
