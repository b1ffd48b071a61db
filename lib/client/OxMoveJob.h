// The move request (MoveJob 143 to the central manager): an administrator moves an idle job to another
// cluster of the multicluster.
#pragma once

#include "log/OxError.h"

// One request of the move command: the cluster and the job (host.jobid), C strings as typed.
struct OxMoveJobRequest {
    const char* cluster_name = nullptr;
    const char* job_id = nullptr;
};

// Sends each request of the NULL-terminated array to the central manager. 0 when every request was
// accepted. Otherwise the first failure: -1 a request is malformed (no cluster, a word that is no job
// identifier) or the central manager refused it (the requester is no administrator, the job is
// interactive or a scale-across job that cannot leave this cluster); -2 the job does not exist or the
// central manager could not be reached or gave no answer; -32 a step of the job is not idle or the job is
// being moved already; any other answer of the central manager as it came. *error (when error is not
// null) then says what went wrong.
int ox_move_job(int version, OxError** error, OxMoveJobRequest** requests);
