// Context: the table-driven record forms, insertion and lookup, list membership, and the configuration stanza.
#include "job/Context.h"

#include <mutex>
#include <set>
#include <utility>

#include "job/ContextFactory.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "stream/OxStream.h"
#include "thread/LockRanks.h"


namespace {

// Implements records driven by a field table: fields() gives the table of the object's class, and
// routing, fetch, insert and key matching look their fields up in it. In tagged form a record is a
// run of codes with their values, closed by an end code; route writes or reads the run and decode
// takes one pair at a time. Element values change hands on the way: the caller of fetch
// deallocates what it gets, while insert deallocates what it is given. The locks made on first use
// and the routing log also live here.
constexpr uint64_t kRouteTraceFlag = D_ROUTE;

// An unknown code is logged once per class and code; past the cap nothing more is remembered (nor
// logged), so a peer sending random codes cannot grow the set.
constexpr size_t kDroppedCodesCap = 1024;

void log_dropped_once(const char* className, OX_Specification spec) {
    static std::mutex lock;
    static std::set<std::pair<string, int>> seen;
    {
        // The guard's block ends before the log call, so threads do not wait for each other's
        // logging.
        std::lock_guard guard(lock);
        if (seen.size() >= kDroppedCodesCap) return;
        if (!seen.emplace(string(className), int(spec)).second) return;
    }
    dprintfx(1, "%s: %s (%d) not recognized by %s: its value was dropped.\n", dprintf_command(),
             specification_name(spec), int(spec), className);
}

}  // namespace

void log_routed(OX_Specification spec, int ok, const char* where) {
    if (ok) {
        if (dprintf_flag_is_set(kRouteTraceFlag))
            dprintfx(kRouteTraceFlag, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
                     long(spec), where);
        return;
    }
    dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(spec), long(spec), where);
}

// ---- locks ----

ContextLock::ContextLock(const char* name, int rank) : sem_(new Semaphore(name, rank)) {}

ContextLock::~ContextLock() { delete sem_.load(std::memory_order_acquire); }

Semaphore& ContextLock::make() const { return lazy_semaphore(sem_, "Context", kRankRecord); }

Semaphore& lazy_semaphore(std::atomic<Semaphore*>& slot, const char* name, int rank) {
    Semaphore* held = slot.load(std::memory_order_acquire);
    if (held) return *held;
    auto* made = new Semaphore(name, rank);
    // When two threads both find the slot empty, one exchange succeeds. The other fails and loads
    // the winner's pointer into held, so the loser deletes its own semaphore and both return the
    // same one.
    if (slot.compare_exchange_strong(held, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread made it first
    return *held;
}

// ---- Context ----

Context::Context() = default;

Context::Context(const char* lockName, int lockRank) : context_lock_(lockName, lockRank) {}

Context::~Context() = default;

const FieldTable& Context::field_table() {
    static const FieldTable table("Context", nullptr, {});
    return table;
}

const char* Context::type_name() const { return fields().class_name(); }

int Context::route(OxStream& s) {
    switch (s.op()) {
        case XDR_ENCODE: {
            if (!encode(s)) return 0;
            int end = kSpecEndOfContext;
            return s.route(end);
        }
        case XDR_DECODE:
            // Reads pairs in whatever order they come until the end code. An unknown code does not
            // stop the loop, because decode consumes its value and returns 1; only a failed read
            // does.
            for (;;) {
                int code = 0;
                if (!s.route(code)) return 0;
                if (code == kSpecEndOfContext) return 1;
                if (!decode(OX_Specification(code), s)) return 0;
            }
        case XDR_FREE:
            fields().release(*this, s);
            return 1;
    }
    return 0;
}

int Context::encode(OxStream& s) {
    const FieldTable& t = fields();
    return t.encode(*this, s, t.encode_where());
}

int Context::decode(OX_Specification spec, OxStream& s) {
    // A field in the table is read straight into its member. Any other code has its value read as
    // a self-describing element, which can be consumed without knowing the field and offered to
    // insert.
    if (const FieldDesc* f = fields().find(spec)) return FieldTable::route_value(*f, *this, s, true);
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    // insert() deallocates value elements; a record is left to whoever took a reference on it.
    const bool record = e->type() == OX_CONTEXT;
    // insert may free e, so its type had to be noted before this call; afterwards e is touched
    // only if it is a record.
    int taken = insert(spec, e);
    if (record) Element::discard(e);
    if (!taken) log_dropped_once(type_name(), spec);
    return 1;
}

Element* Context::fetch(OX_Specification spec) {
    const FieldDesc* f = fields().find(spec);
    return f ? FieldTable::fetch(*f, *this) : nullptr;
}

Element* Context::fetch(const char* name) {
    const FieldDesc* f = fields().find(name);
    // Goes through the fetch by code instead of reading the table directly, so a class that
    // overrides that one also answers by name.
    return f ? fetch(f->code) : nullptr;
}

int Context::insert(OX_Specification spec, Element* value) {
    int rc = do_insert(spec, value);
    // The value is released whether or not a field took it, so a caller must not release a plain
    // value again after a 0.
    if (value) value->deallocate();
    return rc;
}

int Context::do_insert(OX_Specification spec, Element* value) {
    const FieldDesc* f = fields().find(spec);
    return f ? FieldTable::store(*f, *this, value) : 0;
}

int Context::routeFastPath(OxStream& s) { return fields().route_fast(*this, s); }

Element* Context::key() {
    const FieldDesc* f = fields().key_field();
    return f ? FieldTable::fetch(*f, *this) : nullptr;
}

// Compares k with a fetched copy of the key field. No key field, a null k or a comparison without
// an integer result all count as no match. The fetched key and the result are released here; k
// stays the caller's.
int Context::matches(Element* k) {
    const FieldDesc* f = fields().key_field();
    if (!f || !k) return 0;
    Element* mine = FieldTable::fetch(*f, *this);
    if (!mine) return 0;
    Element* eq = mine->logical(k, OX_OP_EQ);
    int v = 0;
    int match = eq && eq->to_int(v) && v != 0;
    Element::discard(eq);
    mine->deallocate();
    return match;
}

Context* Context::allocate_context(int subType) { return ContextFactory::allocate(subType); }

// Writes one code and value pair, the shape that route's decode loop reads. On a stream that is
// not encoding it returns 0 before fetching or logging anything.
int Context::route_variable(OxStream& s, OX_Specification spec, const char* where) {
    if (!s.encoding()) return 0;
    int code = spec;
    Element* value = fetch(spec);
    int ok = s.route(code) && s.route(value);
    if (value) value->deallocate();
    log_routed(spec, ok, where);
    return ok;
}

// ---- ConfigContext ----

void ConfigContext::init_default() {
    // The stanza classes define their own defaults.
    _oxexcept_File = "lib/config/OxConfig";
    _oxexcept_Line = 1057;
    _oxexcept_Exit = 1;
    oxexcept("%s: init_default is not defined for this stanza.", type_name());
}

// Makes a new string element on each call. Context::matches does not come through here; it reads
// the table's key field.
Element* ConfigContext::key() { return Element::allocate_string(name_); }
