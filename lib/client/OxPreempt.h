// The preempt and resume request (PreemptJob 95 to the central manager) and the preempt method words.
#pragma once

#include "log/OxError.h"
#include "util/String.h"

// One request of the preempt command. The arrays are NULL-terminated (null: an empty list).
struct OxPreemptRequest {
    int resume = 0;   // 1: resume steps preempted by suspension
    int method = -1;  // preemptMethodEnum's number; -1: the cluster's DEFAULT_PREEMPT_METHOD
    char** users = nullptr;
    char** hosts = nullptr;
    char** jobs = nullptr;  // host.jobid[.stepid] words as typed
};

// The method number of a word: su 0, vc 1, rm 2, sh 3, uh 4 (any case); negative for any other word.
int preemptMethodEnum(const char* word);
// The name of a method number ("suspend", "vacate", "remove", "system hold", "user hold"); "unknown" for
// any other number.
const char* preemptMethodName(int method);

// Sends each request of the NULL-terminated array to the central manager: type 1 with resume, else 0.
// 0 when every request was sent and accepted; -1 when the central manager refused one (not an
// administrator, or nothing it could preempt) or a request is malformed (a method outside -1..4, a job
// word that is no identifier); -2 when it could not be reached. *error (when error is not null) then says
// what went wrong.
int ox_preempt_jobs(int version, OxError** error, OxPreemptRequest** requests);
