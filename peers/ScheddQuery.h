// The schedd's answer to oxq -x: QueryJobs 31 and QueryJobSchedd 147 over the jobs it keeps.
#pragma once

#include "net/TransAction.h"

class Job;
class QueryParms;
class Step;

// The request record selects as the central manager's job query does: every job (QUERY_ALL), the named
// jobs and steps, or the steps that pass the user, group, class, host and reservation filters. A sent job
// carries only its selected steps. With the second flag word's kQueryJobCommandFile the job command file
// lines come too. The job's environment and its command file lines go only to its owner, root, the Oxbar
// user and the administrators; everyone else gets them empty. The answer ends with an integer element: 1 for
// an administrator, else 0. A record that does not decode ends the request with a log line and no answer.
class ScheddQueryJobs : public InboundTransAction {
public:
    ScheddQueryJobs(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    // The spool's own locks guard the jobs: queries run side by side, without the control lock.
    void set_thread_control() override;
    void do_command() override;
};

// Whether the step passes the filters of the request record (5.115's filtered walk; job and step lists are
// not filters). Every enabled filter with an empty list refuses.
bool schedd_query_selects(const QueryParms& parms, Job& job, Step& step);
