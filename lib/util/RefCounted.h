// Intrusive reference counts: the count starts at 0, the holder that keeps an object takes a reference,
// dropping the last one deletes the object, and going below 0 is a fatal internal error.
#pragma once

#include <atomic>

class RefCounted {
public:
    // tag names the holder; it shows in the "refs" debug trace.
    int get_ref(const char* tag = nullptr);
    int rel_ref(const char* tag = nullptr);
    int ref_count() const { return refs_.load(std::memory_order_acquire); }

protected:
    RefCounted() = default;
    RefCounted(const RefCounted&) : refs_(0) {}
    RefCounted& operator=(const RefCounted&) { return *this; }
    virtual ~RefCounted() = default;
    // Name shown in the reference trace.
    virtual const char* ref_name() const { return "object"; }
    // Changes the count by delta and answers the new count, without trace, check or deletion: for
    // classes that trace their references in their own words and delete themselves at 0.
    int add_refs(int delta) { return refs_.fetch_add(delta, std::memory_order_acq_rel) + delta; }

private:
    std::atomic<int> refs_{0};
};
