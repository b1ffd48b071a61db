// WorkloadStats 246: what a step running on this machine uses, read from /proc over the step's processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "net/TransAction.h"

class RgmStat;

// Sums the figures of every process of /proc (procRoot in tests) whose session is one of sessions into stat;
// without leaders, not those of the sessions' leaders (a step's task runs in the session of its starter, a
// fork of the startd whose memory is not the task's). The number of processes counted.
int read_session_figures(const std::vector<pid_t>& sessions, RgmStat& stat, const std::string& procRoot = "/proc",
                         bool leaders = true);

// The request record names the step (its first step id). The answer: the step's RgmStat and the ending integer
// 0; or no record and 3 when ENFORCE_RESOURCE_USAGE names nothing, 2 when the step does not run here. Anyone
// may ask (the figures are no secret). A record that does not decode ends the request with a log line.
class StartdWorkloadStats : public InboundTransAction {
public:
    StartdWorkloadStats(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void set_thread_control() override;
    void do_command() override;
};
