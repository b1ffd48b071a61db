// Names of the resource-set types.
#include "job/RSetReq.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"

// Builds a step's resource-set request from its step variables and from the tasks of its first
// node. rset_request_of drives the work: it picks the type from the rset name, folds the affinity
// option codes into the memory, adapter and placement members, parses the task affinity text, and
// then settles the cpus of a task. The two helpers only read text or walk lists; enum_to_string
// stands apart and names a type for display.
const char* enum_to_string(RSetSupportType type) {
    switch (type) {
        case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
        case RSET_CONSUMABLE_CPUS: return "RSET_CONSUMABLE_CPUS";
        case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
        case RSET_NONE: return "RSET_NONE";
    }
    return "RSET_UNKNOWN";
}

namespace {

// The option codes of mcm_affinity_options, in the order the job command file names them.
enum McmOption : int {
    kAccumulate = 0,
    kDistribute = 1,
    kMemNone = 2,
    kMemPref = 3,
    kMemReq = 4,
    kSniNone = 5,
    kSniPref = 6,
    kSniReq = 7,
};

// "core(n)" or "cpu(n)": the mode (1 cores, 2 cpus) and n; mode 0 for any other text.
std::pair<int, int> task_affinity_of(std::string_view text) {
    // Answers n for text of the form head(n), or 0. For "core(4)" the size 7 exceeds 4 + 1, and
    // the digits are the 7 - 4 - 2 = 1 character from index 5.
    auto count = [&](std::string_view head) -> int {
        if (text.size() <= head.size() + 1 || strncasecmp(text.data(), head.data(), head.size()) != 0 ||
            text[head.size()] != '(' || text.back() != ')')
            return 0;
        const std::string digits(text.substr(head.size() + 1, text.size() - head.size() - 2));
        char* end = nullptr;
        const long n = std::strtol(digits.c_str(), &end, 10);
        // The end test refuses trailing text such as "core(4x)", and the range test keeps n
        // between 1 and 65535. Empty parentheses parse as 0 and fail there too.
        return end && *end == '\0' && n > 0 && n < (1 << 16) ? static_cast<int>(n) : 0;
    };
    if (const int n = count("core")) return {1, n};
    if (const int n = count("cpu")) return {2, n};
    return {0, 0};
}

int64_t consumable_cpus_of(Step& step) {
    ContextList<Node>::cursor_t nc = nullptr;
    Node* node = step.nodes().list().next(nc);
    // A step without nodes asks for no cpus; only the first node is looked at.
    if (!node) return 0;
    int64_t most = 0;
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = node->tasks().list().next(tc); t; t = node->tasks().list().next(tc))
        if (OxResourceReq* r = t->getResourceReq("ConsumableCpus", 0)) most = std::max(most, r->amount());
    return most;
}

}  // namespace

RSetReq rset_request_of(Step& step) {
    RSetReq r;
    r.step = &step;
    StepVars* v = step.stepVars();
    // Without step variables the request keeps its defaults, with just the step filled in.
    if (!v) return r;
    const char* name = v->rset_name_.c_str();
    if (v->rset_name_.empty())
        r.rsetType = RSET_NONE;
    else if (strcasecmp(name, "RSET_MCM_AFFINITY") == 0)
        r.rsetType = RSET_MCM_AFFINITY;
    else if (strcasecmp(name, "RSET_CONSUMABLE_CPUS") == 0)
        r.rsetType = RSET_CONSUMABLE_CPUS;
    else
        r.rsetType = RSET_USER_DEFINED;
    // Each code sets one of three members, so within a group the last option wins: accumulate
    // followed by distribute leaves taskPlacement at 7. Unknown codes change nothing.
    for (int i = 0; i < v->mcm_affinity_.size(); ++i) {
        switch (v->mcm_affinity_[i]) {
            case kAccumulate:
                r.mcmReq.taskPlacement = 8;
                break;
            case kDistribute:
                r.mcmReq.taskPlacement = 7;
                break;
            case kMemNone:
                r.mcmReq.memAffinity = 2;
                break;
            case kMemPref:
                r.mcmReq.memAffinity = 1;
                break;
            case kMemReq:
                r.mcmReq.memAffinity = 0;
                break;
            case kSniNone:
                r.mcmReq.adpAffinity = 5;
                break;
            case kSniPref:
                r.mcmReq.adpAffinity = 4;
                break;
            case kSniReq:
                r.mcmReq.adpAffinity = 3;
                break;
            default:
                break;
        }
    }
    const auto [mode, count] = task_affinity_of(v->task_affinity_.view());
    if (mode != 0) {
        r.pcoreReqCount = count;
        r.pcoreReq.pcoreMode = mode;
        r.pcoreReq.pcoreCount = count;
        r.pcoreReq.cpusPerCore = std::max(v->cpus_per_core_, 0);
        r.pcoreReq.parallelThreads = std::max(v->parallel_threads_, 0);
    }
    const int64_t cpus = consumable_cpus_of(step);
    // An amount from 1 to 65535 is taken as it is. Anything else falls back to 0 without a set and
    // to 1 with one.
    r.cpusPerTask = cpus > 0 && cpus < (1 << 16) ? static_cast<int>(cpus) : (r.rsetType == RSET_NONE ? 0 : 1);
    r.parallelThreadsPerTask = std::max(v->parallel_threads_, 0);
    // These copies come last because they take cpusPerTask and pcoreReq as they stand by now.
    r.mcmReq.cpusPerTask = r.cpusPerTask;
    r.mcmReq.pcore = r.pcoreReq;
    return r;
}
