// ProcessLimit: the per-process limit and its setrlimit resource.
#include "job/ProcessLimit.h"

#include <sys/resource.h>

#include "job/ContextFactory.h"

namespace {
// Registers the type with the context factory and turns a limit's resource code into the constant
// setrlimit takes; the routed fields are those of OxLimit, since the table adds none.
const ContextRegistration<ProcessLimit> kRegisterProcessLimit{kTypeProcessLimit};
}  // namespace

const FieldTable& ProcessLimit::field_table() {
    static const FieldTable table("ProcessLimit", &OxLimit::field_table(), {});
    return table;
}

ProcessLimit::ProcessLimit(int resource) : OxLimit(resource) {}

ProcessLimit::~ProcessLimit() = default;

int ProcessLimit::rlimitResource() const {
    switch (resourceCode()) {
        case kCpu: return RLIMIT_CPU;
        case kFileSize: return RLIMIT_FSIZE;
        case kData: return RLIMIT_DATA;
        case kStack: return RLIMIT_STACK;
        case kCore: return RLIMIT_CORE;
        case kRss: return RLIMIT_RSS;
        case kNproc: return RLIMIT_NPROC;
        case kLocks: return RLIMIT_LOCKS;
        case kAs: return RLIMIT_AS;
        case kMemlock: return RLIMIT_MEMLOCK;
        case kNofile: return RLIMIT_NOFILE;
        // Codes outside the cases give -1, which is no RLIMIT constant, so a caller has to test
        // for it before using the result.
        default: return -1;
    }
}
