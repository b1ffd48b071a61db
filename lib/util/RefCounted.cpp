// Intrusive reference counts.
#include "util/RefCounted.h"

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"

namespace {
constexpr uint64_t kRefsFlag = D_REFS;
}

int RefCounted::get_ref(const char* tag) {
    int n = refs_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (dprintf_flag_is_set(kRefsFlag))
        dprintfx(kRefsFlag, "+REF(%s): count incremented to %d by %s\n", ref_name(), n, tag ? tag : "?");
    return n;
}

int RefCounted::rel_ref(const char* tag) {
    int n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (dprintf_flag_is_set(kRefsFlag))
        dprintfx(kRefsFlag, "-REF(%s): count decremented to %d by %s\n", ref_name(), n, tag ? tag : "?");
    if (n < 0) OXEXCEPT("lib/util/RefCounted", "Reference count of %s below 0.", ref_name());
    if (n == 0) delete this;
    return n;
}
