// Intrusive reference counts and their trace.
#include "util/RefCounted.h"

#include <cctype>

#include "util/Fatal.h"

namespace {
// Keeps each object's count in one atomic and, while tracing is on, reports changes to the hook in
// g_trace, loaded once per change so that one call never mixes two hooks.
std::atomic<const RefTraceHook*> g_trace{nullptr};
}

// Release pairs with the acquire load in change_ref: a thread that sees the hook also sees its
// function pointers filled in.
void set_ref_trace_hook(const RefTraceHook* hook) { g_trace.store(hook, std::memory_order_release); }

int RefCounted::change_ref(int delta, const char* tag) {
    const RefTraceHook* hook = g_trace.load(std::memory_order_acquire);
    const uint64_t extra = hook ? ref_trace_flags() : 0;
    const bool trace = hook && hook->enabled(extra);
    const char* kind = nullptr;
    string who;
    if (trace) {
        kind = ref_kind();
        who = kind ? ref_who() : string(ref_name());
    }

    // fetch_add answers the old count: when two holders drop from 2, one gets 1 and the other 0,
    // so just one deletes.
    const int n = refs_.fetch_add(delta, std::memory_order_acq_rel) + delta;
    if (n < 0) {
        // "machine below-zero.test"; an object without a kind by its name.
        string what;
        if (const char* k = ref_kind()) {
            for (; *k; ++k) what += static_cast<char>(std::tolower(static_cast<unsigned char>(*k)));
            what += " ";
            what += ref_who();
        } else {
            what = ref_name();
        }
        OX_FATAL("lib/util/RefCounted", "Reference count of %s is %d.", what.c_str(), n);
    }
    if (n == 0 && delta < 0) delete this;

    // Even with n above 0 another thread may have deleted the object by now, so only locals and
    // arguments are used from here.
    if (trace) {
        const char sign = delta < 0 ? '-' : '+';
        const char* change = delta < 0 ? "decremented" : "incremented";
        string line = kind ? string::format("%cREF(%s): %s: count %s to %d, label %s.\n", sign, kind,
                                            who.c_str(), change, n, tag ? tag : "NULL")
                           : string::format("%cREF(%s): count %s to %d by %s\n", sign, who.c_str(), change, n,
                                            tag ? tag : "?");
        hook->write(extra, line.c_str());
    }
    return n;
}
