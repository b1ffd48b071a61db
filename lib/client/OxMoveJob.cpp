// The move request.
#include "client/OxMoveJob.h"

#include <unistd.h>

#include <string>

#include "client/ApiProcess.h"
#include "client/OxJobCommands.h"
#include "client/ProcId.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/UserParms.h"

namespace {

// Asks the central manager to move whole jobs to another cluster, one transaction per request.
// ox_move_job checks the configuration once, then for each request rebuilds the job name from its
// parsed parts, sends it and reads the answer. The first failure ends the run, and refusal words a
// non-zero answer for the caller. Requests accepted before that failure are not taken back.
class OxMoveJobCommand : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;
    int sendTransaction(OxMoveJobParms& p, int* answer) { return exchangeAnswer(MOVE_JOB, &p, answer); }
};

// The central manager's answer as the caller reads it.
int refusal(OxError** error, int answer, const string& job, const string& cluster) {
    // The answer is passed on as the code next to its text, so an answer without a case of its
    // own, say -5, still reaches api_failure unchanged and is shown in the message.
    switch (answer) {
        case -1:
            return api_failure(
                error, -1,
                string::format("The central manager refused to move job %s to cluster %s: only an "
                               "Oxbarrow administrator may move jobs, interactive jobs cannot be "
                               "moved, nor scale-across jobs of the main cluster or distributed "
                               "to this one.",
                               job.c_str(), cluster.c_str()));
        case -2:
            return api_failure(error, -2, string::format("Job %s does not exist.", job.c_str()));
        case -32:
            return api_failure(
                error, -32,
                string::format("Job %s cannot be moved: a step of it is not idle, or the job is "
                               "already being moved.",
                               job.c_str()));
        default:
            return api_failure(
                error, answer,
                string::format("The central manager refused to move job %s to cluster %s (%d).", job.c_str(),
                               cluster.c_str(), answer));
    }
}

}  // namespace

int ox_move_job(int, OxError** error, OxMoveJobRequest** requests) {
    // An array whose first entry is null is refused too, so the loop below runs at least once.
    if (!requests || !*requests) return api_failure(error, -1, "No move request was given.");
    OxMoveJobCommand cmd("ox_move_job");
    if (cmd.verifyConfig() != 0) return api_failure(error, -2, "The configuration could not be read.");
    for (OxMoveJobRequest** r = requests; *r; ++r) {
        const OxMoveJobRequest& req = **r;
        if (!req.cluster_name || !*req.cluster_name)
            return api_failure(error, -1, "No cluster to move the job to was given.");
        // A null job word becomes an empty string, which keeps both the copy and the error message
        // from reading a null pointer.
        const char* word = req.job_id ? req.job_id : "";
        // ConvertToProcId takes a writable buffer and the caller's word is const, so it gets a
        // copy; the message still quotes the word as typed.
        std::string copy = word;
        PROC_ID* id = ConvertToProcId(copy.data());
        // A whole job is moved: a step identifier names one step, which cannot leave its job.
        if (!id || !id->host || id->step_number >= 0)
            return api_failure(error, -1,
                               string::format("\"%s\" is not a job identifier (host.jobid).", word));
        OxMoveJobParms parms(0);
        // Rebuilt from host and number instead of taken from the typed word: host "nodea" and job
        // 12 give "nodea.12".
        parms.job_id_ = string::format("%s.%d", id->host, id->job_number);
        parms.cluster_name_ = req.cluster_name;
        parms.setUserName(user_name_of(::getuid()));
        // Two results to keep apart: the return value says whether the exchange worked, and answer
        // holds what the central manager decided.
        int answer = 0;
        if (cmd.sendTransaction(parms, &answer) != OxCmRequest::kSent)
            return api_failure(
                error, -2,
                string::format("The central manager did not take the request to move job %s: %s",
                               parms.job_id_.c_str(), cmd.why().c_str()));
        if (answer != 0) return refusal(error, answer, parms.job_id_, parms.cluster_name_);
    }
    return 0;
}
