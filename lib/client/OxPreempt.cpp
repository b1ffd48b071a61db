// The preempt and resume request.
#include "client/OxPreempt.h"

#include <strings.h>
#include <unistd.h>

#include <string>

#include "client/ApiProcess.h"
#include "client/OxJobCommands.h"
#include "client/ProcId.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/UserParms.h"

namespace {

// Sends preempt and resume requests to the central manager and maps the method words to their
// numbers. ox_preempt_jobs builds one parameter object per request, sorts the job words into whole
// jobs and single steps, and sends it before looking at the next. The first failure ends the run,
// with earlier requests already sent.
class OxPreemptCommand : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;
    int sendTransaction(OxPreemptParms& p) { return send(PREEMPT_JOB, p, OX_CM); }
};

// The index is the method number, shared with kMethodNames below; both arrays must keep the same
// order, and the bound 5 in the two functions has to follow their length.
constexpr const char* kMethodWords[] = {"su", "vc", "rm", "sh", "uh"};
constexpr const char* kMethodNames[] = {"suspend", "vacate", "remove", "system hold", "user hold"};

}  // namespace

int preemptMethodEnum(const char* word) {
    // A null word fails the loop condition at once and so answers -1.
    for (int m = 0; word && m < 5; ++m)
        if (strcasecmp(word, kMethodWords[m]) == 0) return m;
    return -1;
}

const char* preemptMethodName(int method) {
    return method >= 0 && method < 5 ? kMethodNames[method] : "unknown";
}

int ox_preempt_jobs(int, OxError** error, OxPreemptRequest** requests) {
    // Only a null array is an error; an empty one passes through the loop and answers 0.
    if (!requests) return api_failure(error, -1, "No preempt request was given.");
    OxPreemptCommand cmd("ox_preempt_jobs");
    if (cmd.verifyConfig() != 0) return api_failure(error, -2, "The configuration could not be read.");
    for (OxPreemptRequest** r = requests; *r; ++r) {
        const OxPreemptRequest& req = **r;
        OxPreemptParms parms;
        if (setOxPreemptParms(parms, req.resume ? 1 : 0, req.method, req.users, req.hosts, nullptr,
                              nullptr) != 0)
            return api_failure(error, -1, string::format("%d is not a preempt method.", req.method));
        // Job words become host.job (a whole job) or host.job.step; a word without a host names this one.
        for (char** w = req.jobs; w && *w; ++w) {
            // The parser gets a writable copy, and the error text quotes the untouched word.
            std::string copy = *w;
            PROC_ID* id = ConvertToProcId(copy.data());
            if (!id || !id->host)
                return api_failure(error, -1,
                                   string::format("\"%s\" is not a job or job step identifier.", *w));
            const string job = string::format("%s.%d", id->host, id->job_number);
            // A negative step number marks a whole job. "h.12.3" goes to steps_ as "h.12.3", while
            // "h.12" goes to jobs_.
            if (id->step_number < 0)
                parms.jobs_.insert(job);
            else
                parms.steps_.insert(string::format("%s.%d", job.c_str(), id->step_number));
        }
        parms.setUserName(user_name_of(::getuid()));
        const int rc = cmd.sendTransaction(parms);
        // A refusal is told apart from the other failures, which are reported below as an
        // unreachable central manager.
        if (rc == OxCmRequest::kRefused)
            return api_failure(
                error, -1,
                "The central manager refused the request: only an Oxbarrow administrator may preempt "
                "or resume steps, and only steps it can preempt or resume.");
        if (rc != OxCmRequest::kSent)
            return api_failure(
                error, -2, string::format("The central manager could not be reached: %s", cmd.why().c_str()));
    }
    return 0;
}
