// Intrusive reference counts: the count starts at 0, the holder that keeps an object takes a reference,
// dropping the last one deletes the object, and going below 0 is a fatal internal error.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/String.h"

// Where the reference trace goes. lib/util cannot log, so lib/log installs the hook while its debug mask
// enables the reference flag and takes it away when the flag goes off: with no hook a count change costs
// no call.
struct RefTraceHook {
    // True when a line under the reference flag and extra (0: no more flags) would be written.
    bool (*enabled)(uint64_t extra);
    // Writes one line under the reference flag and extra.
    void (*write)(uint64_t extra, const char* line);
};
void set_ref_trace_hook(const RefTraceHook* hook);

class RefCounted {
public:
    // tag names the holder; it shows in the reference trace.
    int get_ref(const char* tag = nullptr) { return change_ref(1, tag); }
    int rel_ref(const char* tag = nullptr) { return change_ref(-1, tag); }
    int ref_count() const { return refs_.load(std::memory_order_acquire); }

protected:
    RefCounted() = default;
    RefCounted(const RefCounted&) : refs_(0) {}
    RefCounted& operator=(const RefCounted&) { return *this; }
    virtual ~RefCounted() = default;

    // How the trace names the object. Without a kind: "+REF(<ref_name>): count incremented to 1 by <tag>";
    // with one: "+REF(<kind>): <ref_who>: count incremented to 1, label <tag>.".
    virtual const char* ref_name() const { return "object"; }
    virtual const char* ref_kind() const { return nullptr; }
    virtual string ref_who() const { return string(ref_name()); }
    // Debug flags that must be on beside the reference flag for this object's trace (0: none).
    virtual uint64_t ref_trace_flags() const { return 0; }

    // The one routine behind get_ref and rel_ref: changes the count by delta, deletes the object when a
    // release leaves it at 0 and answers the new count. The trace texts are taken before the change, since
    // the line of the last release is written after the object is gone.
    int change_ref(int delta, const char* tag);

private:
    std::atomic<int> refs_{0};
};
