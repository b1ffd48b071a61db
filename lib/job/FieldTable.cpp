// Field tables: lookups, the per-kind routing routine shared by both forms, fetch and store, and field names.
#include "job/FieldTable.h"

#include <climits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "job/Context.h"
#include "job/ContextFactory.h"
#include "job/ExprValue.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"

namespace {

// ---- names of the field codes ----

struct NameRegistry {
    // register_name holds this exclusively and specification_name holds it shared, so lookups run
    // side by side and a lookup never sees the map halfway through an insertion.
    std::shared_mutex lock;
    // Holds the pointers it was given, not copies of the text, so a name put in a field table must
    // stay valid for as long as specification_name may be asked for it.
    std::unordered_map<int, const char*> names;
};

// The registry is made on first call, so a table built during static initialization in another
// source file can still register its names.
NameRegistry& names() {
    static NameRegistry r;
    return r;
}

void register_name(OX_Specification code, const char* name) {
    NameRegistry& r = names();
    std::unique_lock guard(r.lock);
    r.names.emplace(code, name);  // the first class to claim a code names it
}

// The table's name map is filled and searched through this one function; that is what makes
// lookups ignore case. A key inserted without it could not be found if it held capitals.
string lower(const char* name) {
    string s(name);
    s.to_lower();
    return s;
}

// ---- values ----

OX_Type natural_type(FieldKind kind) {
    // The result is both the type tag written before a value in the full form and the tag against
    // which a read value is checked to decide whether it needs conversion.
    switch (kind) {
        case FieldKind::Int: return OX_INTEGER;
        case FieldKind::Int64: return OX_INT64;
        case FieldKind::Double: return OX_FLOAT;
        case FieldKind::Bool: return OX_LOGICAL;
        case FieldKind::String: return OX_STRING;
        case FieldKind::IntVector:
        case FieldKind::Int64Vector:
        case FieldKind::StringVector: return OX_ARRAY;
        case FieldKind::Record:
        case FieldKind::Embedded: return OX_CONTEXT;
    }
    return OX_NULL;
}

// Conversions of an element into a field's storage: numbers where the value fits, strings and arrays
// only from their own element types.
int convert(const Element* e, int& out) { return e->type() == OX_FLOAT ? 0 : e->to_int(out); }
// A float element is refused before the conversion is tried, so a fraction is never cut down to
// fit an integer field. The double overload has no such test and leaves the decision to to_float.
int convert(const Element* e, int64_t& out) { return e->type() == OX_FLOAT ? 0 : e->to_int64(out); }
int convert(const Element* e, double& out) { return e->to_float(out); }

int convert(const Element* e, bool& out) {
    int v = 0;
    // Any nonzero integer counts as true, so 2 stores true and 0 stores false. On refusal out
    // keeps its former value.
    if (e->type() == OX_FLOAT || !e->to_int(v)) return 0;
    out = v != 0;
    return 1;
}

int convert(const Element* e, string& out) {
    if (e->type() != OX_STRING) return 0;
    e->to_string(out);
    return 1;
}

// Fills a temporary and assigns it to out only after the last item has passed, so a refused array
// leaves out as it was. With N = int, items {1, 3000000000} return 0 at the second item, which
// exceeds INT_MAX (2147483647), and the 1 is not kept either.
template <class N>
int convert_numbers(const Element* e, Vector<N>& out) {
    if (e->type() != OX_ARRAY) return 0;
    auto* a = static_cast<const ArrayElement*>(e);
    if (a->item_type() == OX_STRING) return 0;
    const std::vector<int64_t>& items = a->numbers();
    Vector<N> v(static_cast<int>(items.size()), out.increment());
    for (size_t i = 0; i < items.size(); ++i) {
        // The array stores its numbers as int64_t, so the range test is needed only when narrowing
        // to int; for Vector<int64_t> it is not even compiled.
        if constexpr (std::is_same_v<N, int>) {
            if (items[i] < INT_MIN || items[i] > INT_MAX) return 0;
        }
        v[static_cast<int>(i)] = static_cast<N>(items[i]);
    }
    out = v;
    return 1;
}

int convert(const Element* e, Vector<int>& out) { return convert_numbers(e, out); }
int convert(const Element* e, Vector<int64_t>& out) { return convert_numbers(e, out); }

int convert(const Element* e, Vector<string>& out) {
    if (e->type() != OX_ARRAY) return 0;
    auto* a = static_cast<const ArrayElement*>(e);
    // The item type is tested even when the array is empty: an empty array of numbers is refused
    // for a string vector, just as convert_numbers refuses an empty array of strings.
    if (a->item_type() != OX_STRING) return 0;
    const std::vector<string>& items = a->texts();
    Vector<string> v(static_cast<int>(items.size()), out.increment());
    for (size_t i = 0; i < items.size(); ++i) v[static_cast<int>(i)] = items[i];
    out = v;
    return 1;
}

// The element_of overloads allocate, and the result belongs to the caller: route_vector discards
// its element after routing, while fetch_value hands it on.
Element* element_of(int v) { return Element::allocate_int(v); }
Element* element_of(int64_t v) { return Element::allocate_int64(v); }
Element* element_of(double v) { return Element::allocate_float(v); }
Element* element_of(bool v) { return Element::allocate_logical(v); }
Element* element_of(const string& v) { return Element::allocate_string(v); }

template <class N>
Element* element_of(const Vector<N>& v) {
    // Both number vectors append int64_t items, so the item type set here is what tells 32-bit
    // from 64-bit items in the array.
    ArrayElement* a = Element::allocate_array(std::is_same_v<N, int> ? OX_INTEGER : OX_INT64);
    for (const N& item : v) a->append(static_cast<int64_t>(item));
    return a;
}

Element* element_of(const Vector<string>& v) {
    ArrayElement* a = Element::allocate_array(OX_STRING);
    for (const string& item : v) a->append(item);
    return a;
}

// Runs fn on the field's storage: the member itself, or for accessor fields a copy that is read
// through the getter and, after a successful read from the stream, stored back through the setter.
template <class V, class Fn>
int with_storage(const FieldDesc& f, Context& c, xdr_op op, Fn&& fn) {
    // A member field is worked on in place, so a read that fails partway can leave it changed. An
    // accessor field is not touched until fn has succeeded.
    if (f.member) return fn(*static_cast<V*>(f.member(c)));
    V tmp{};
    // An accessor field has no storage of its own to empty, so freeing it calls neither getter nor
    // setter and counts as success.
    if (op == XDR_FREE) return 1;
    if (op == XDR_ENCODE) f.get(c, &tmp);
    int rc = fn(tmp);
    // Without a setter the value has still been read from the stream by fn, so the next field
    // starts at the right place even though this value is dropped.
    if (rc && op == XDR_DECODE && f.set) f.set(c, &tmp);
    return rc;
}

// Reads the body of an element of type t that is not the field's own and converts it into v.
template <class V>
int read_converted(const FieldDesc& f, OxStream& s, int t, V& v) {
    // The tag t has already been read, so the stream stands at the element's body. The element is
    // allocated by the type that was sent, not the field's, because that type decides how many
    // bytes to take. An int64 element of 5000000000 sent to an Int field is read whole and then
    // refused.
    if (t != OX_INTEGER && t != OX_INT64 && t != OX_FLOAT && t != OX_LOGICAL)
        return s.refuse("field %s (%d): element of type %d refused", f.name, int(f.code), t);
    Element* e = Element::allocate(t);
    int rc = e->route(s);
    if (rc && !convert(e, v))
        rc = s.refuse("field %s (%d): value of type %d does not fit", f.name, int(f.code), t);
    Element::discard(e);
    return rc;
}

template <class V>
int route_scalar(const FieldDesc& f, Context& c, OxStream& s, bool tagged) {
    return with_storage<V>(f, c, s.op(), [&](V& v) -> int {
        // Freeing clears strings; numbers and truth values own nothing and keep their values.
        if (s.freeing()) {
            if constexpr (std::is_same_v<V, string>) v.clear();
            return 1;
        }
        if (tagged) {
            // t works in both directions: encoding writes it unchanged, decoding overwrites it
            // with the tag received. The comparison below is therefore made only when decoding.
            int t = natural_type(f.kind);
            if (!s.route(t)) return 0;
            if (s.decoding() && t != natural_type(f.kind)) return read_converted(f, s, t, v);
        }
        return s.route(v);
    });
}

template <class V>
int route_vector(const FieldDesc& f, Context& c, OxStream& s, bool tagged) {
    // The filter is asked only while encoding. A withheld vector is sent as an empty one rather
    // than skipped, because the fast path carries no codes and a missing value would shift the
    // fields after it. The record's own vector is not altered.
    const OxStream::RouteFilter* filter = s.encoding() ? s.routeFilter() : nullptr;
    const bool withheld = filter && filter->withholds(int(f.code));
    return with_storage<V>(f, c, s.op(), [&](V& held) -> int {
        if (s.freeing()) {
            held.clear();
            return 1;
        }
        V none;
        V& v = withheld ? none : held;
        if (!tagged) return v.route(s);
        int t = OX_ARRAY;
        if (!s.route(t)) return 0;
        if (s.encoding()) {
            // The tag has just been written, so the temporary array adds only its body. It is
            // discarded whether or not routing worked.
            Element* a = element_of(v);
            int rc = a->route(s);
            Element::discard(a);
            return rc;
        }
        if (t != OX_ARRAY) return s.refuse("field %s (%d): element of type %d refused", f.name, int(f.code), t);
        ArrayElement a;
        if (!a.route(s)) return 0;
        // The array is read into a local element first, so if its items do not fit, a member
        // vector still holds its old contents.
        if (!convert(&a, v)) return s.refuse("field %s (%d): array items do not fit", f.name, int(f.code));
        return 1;
    });
}

int route_record(const FieldDesc& f, Context& c, OxStream& s, bool tagged) {
    // Read before the switch because decoding compares against it twice: to choose a record to
    // decode into, and to see whether the field has to take a new one.
    Context* held = f.held(c);
    switch (s.op()) {
        case XDR_FREE:
            f.hold(c, nullptr);
            return 1;
        case XDR_ENCODE: {
            if (tagged) {
                Element* e = held;
                return s.route(e);
            }
            // The fast path has no element tag, so sub-type 0 stands for an empty field and
            // nothing follows it.
            int subType = held ? held->sub_type() : OX_NULL;
            if (!s.route(subType)) return 0;
            return held ? held->routeFastPath(s) : 1;
        }
        case XDR_DECODE: {
            // Stays OX_CONTEXT on the fast path, where no tag is read, so the check below passes
            // and the sub-type is read next.
            int t = OX_CONTEXT;
            if (tagged && !s.route(t)) return 0;
            if (t != OX_NULL && t != OX_CONTEXT)
                return s.refuse("field %s (%d): element of type %d refused", f.name, int(f.code), t);
            int subType = OX_NULL;
            if (t == OX_CONTEXT && !s.route(subType)) return 0;
            // Reached with sub-type 0 in two ways: a null tag, after which no sub-type was read,
            // or a sub-type of 0 on the wire. The second means an empty field on the fast path but
            // is refused in the full form, which has the null tag for that.
            if (subType == OX_NULL) {
                if (tagged && t == OX_CONTEXT) return s.refuse("field %s (%d): context of type 0", f.name, int(f.code));
                f.hold(c, nullptr);
                return 1;
            }
            // A record of another type replaces the one held.
            Context* target = held && held->sub_type() == subType ? held : nullptr;
            Context* got = ContextFactory::decode_record(s, subType, target, f.accepts, !tagged);
            if (!got) return 0;
            // When the held record was itself decoded into, the field already has it, and storing
            // the same pointer again is avoided.
            if (got != held) f.hold(c, got);
            return 1;
        }
    }
    return 0;
}

int route_embedded(const FieldDesc& f, Context& c, OxStream& s, bool tagged) {
    Context* m = f.embedded(c);
    if (!s.decoding()) return tagged ? m->route(s) : m->routeFastPath(s);
    // Entering and leaving must pair up: a refused entry returns without leaving, and after a
    // successful one leaveNested runs even if the member failed to decode.
    if (!s.enterNested()) return 0;
    int rc = tagged ? m->route(s) : m->routeFastPath(s);
    s.leaveNested();
    return rc;
}

template <class V>
int store_value(const FieldDesc& f, Context& c, const Element* e) {
    // Converting into a local first means a value that does not fit leaves the field unchanged.
    // For an accessor without a setter the value is converted, then dropped, and the result is
    // still 1.
    V v{};
    if (!convert(e, v)) return 0;
    if (f.member) {
        *static_cast<V*>(f.member(c)) = v;
    } else if (f.set) {
        f.set(c, &v);
    }
    return 1;
}

// A value field's value as fetch_value reads it, without the element.
template <class V>
V read_value(const FieldDesc& f, Context& c) {
    if (f.member) return *static_cast<const V*>(f.member(c));
    V v{};
    f.get(c, &v);
    return v;
}

template <class V>
Element* fetch_value(const FieldDesc& f, Context& c) {
    if (f.member) return element_of(*static_cast<const V*>(f.member(c)));
    V v{};
    f.get(c, &v);
    return element_of(v);
}

}  // namespace

void log_fetch_unknown(const char* where, OX_Specification spec) {
    // spec is cast to long because %4$ld takes a long from the variable arguments.
    dprintfx(0x81, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(), where,
             specification_name(spec), long(spec));
}

void log_fetch_null(const char* where, OX_Specification spec) {
    dprintfx(0x81, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             dprintf_command(), where, specification_name(spec), long(spec));
}

const char* specification_name(OX_Specification spec) {
    // The list codes are answered here without taking the lock. Other codes have a name only once
    // a table that contains them has been built; before that the answer is "UNKNOWN", never null,
    // so it can go straight into a %s.
    switch (spec) {
        case kSpecEndOfContext: return "EndOfContext";
        case kSpecContextListElements: return "ContextListElements";
        case kSpecContextListDecodeMode: return "ContextListDecodeMode";
        case kSpecContextListDeleteElems: return "ContextListDeleteElems";
        case kSpecContextListLocateByKey: return "ContextListLocateByKey";
        default: break;
    }
    NameRegistry& r = names();
    std::shared_lock guard(r.lock);
    auto it = r.names.find(spec);
    return it != r.names.end() ? it->second : "UNKNOWN";
}

FieldTable::FieldTable(const char* className, const FieldTable* base, std::initializer_list<FieldDesc> fields)
    : class_name_(className),
      encode_where_(string("virtual int ") + className + "::encode(OxStream&)"),
      base_(base),
      own_(fields) {
    // Starting from the base's maps makes the duplicate checks below cover inherited fields too.
    // Only pointers are copied, so the base table must outlive this one.
    if (base_) {
        all_ = base_->all_;
        by_code_ = base_->by_code_;
        by_name_ = base_->by_name_;
        key_ = base_->key_;
    }
    // The maps, all_ and key_ point into own_, so own_ must not grow or be reassigned after this
    // loop. With base fields A, B and own field C, all_ becomes A, B, C, which is the wire order.
    for (const FieldDesc& f : own_) {
        if (!by_code_.emplace(f.code, &f).second)
            OXEXCEPT("lib/job/FieldTable", "%s: field code %d is used twice.", className, int(f.code));
        if (!by_name_.emplace(lower(f.name), &f).second)
            OXEXCEPT("lib/job/FieldTable", "%s: field name %s is used twice.", className, f.name);
        // A key declared here replaces the one inherited from the base; if several own fields are
        // marked, the last one is used.
        if (f.is_key) key_ = &f;
        all_.push_back(&f);
        register_name(f.code, f.name);
    }
}

const FieldDesc* FieldTable::find(OX_Specification code) const {
    auto it = by_code_.find(code);
    return it != by_code_.end() ? it->second : nullptr;
}

const FieldDesc* FieldTable::find(const char* name) const {
    if (!name) return nullptr;
    auto it = by_name_.find(lower(name));
    return it != by_name_.end() ? it->second : nullptr;
}

int FieldTable::encode(Context& c, OxStream& s, const char* where) const {
    for (const FieldDesc* f : all_) {
        int code = f->code;
        // The value is not attempted if its code could not be written.
        int ok = s.route(code) && route_value(*f, c, s, true);
        // Logged before the return below, so the field that failed also appears in the trace. The
        // fields before it have already gone to the stream, and no end marker is written here.
        log_routed(f->code, ok, where);
        if (!ok) return 0;
    }
    return 1;
}

int FieldTable::route_fast(Context& c, OxStream& s) const {
    // With no codes on the wire, a field is known only by its position, so sender and receiver
    // must walk the same list in the same order. Adding, moving or removing a table field changes
    // this form for both.
    const FieldSelection* narrowed = s.fieldSelection();
    for (const FieldDesc* f : narrowed ? narrowed->selected(*this) : all_)
        if (!route_value(*f, c, s, false)) return 0;
    return 1;
}

FieldSelection::FieldSelection(const Vector<int>& codes) {
    codes_.reserve(static_cast<size_t>(codes.size()));
    for (int i = 0; i < codes.size(); ++i) codes_.push_back(codes[i]);
    // Sorting comes first because std::unique drops only neighbouring duplicates and names() does
    // a binary search. Codes {7, 3, 7} end up as {3, 7}.
    std::sort(codes_.begin(), codes_.end());
    codes_.erase(std::unique(codes_.begin(), codes_.end()), codes_.end());
}

bool FieldSelection::names(int code) const { return std::binary_search(codes_.begin(), codes_.end(), code); }

const std::vector<const FieldDesc*>& FieldSelection::selected(const FieldTable& table) const {
    for (const auto& [known, fields] : by_table_)
        if (known == &table) return *fields;
    // Allocated separately because route_fast may still be looping over one table's list when a
    // nested record of another class adds an entry to by_table_. Growing by_table_ moves the
    // pointers, not the lists.
    auto fields = std::make_unique<std::vector<const FieldDesc*>>();
    // Walks the table rather than the requested codes, which keeps wire order and ignores codes
    // the table lacks. Given key 1, integers 2 and 3, record 4 and a request for {3}, the list is
    // 1, 3, 4.
    for (const FieldDesc* f : table.all())
        if (f->is_key || f->kind == FieldKind::Record || f->kind == FieldKind::Embedded || names(f->code))
            fields->push_back(f);
    return *by_table_.emplace_back(&table, std::move(fields)).second;
}

void FieldTable::release(Context& c, OxStream& s) const {
    // Results are ignored so that one failure does not stop the remaining fields from being
    // emptied. The tagged flag matters here only to embedded members, where it picks route over
    // routeFastPath.
    for (const FieldDesc* f : all_) route_value(*f, c, s, true);
}

int FieldTable::route_value(const FieldDesc& f, Context& c, OxStream& s, bool tagged) {
    // The type named in each case must be the one the descriptor's member, get and set were built
    // for, as values pass between them through void*. Enums come here as Int, through get and set.
    switch (f.kind) {
        case FieldKind::Int: return route_scalar<int>(f, c, s, tagged);
        case FieldKind::Int64: return route_scalar<int64_t>(f, c, s, tagged);
        case FieldKind::Double: return route_scalar<double>(f, c, s, tagged);
        case FieldKind::Bool: return route_scalar<bool>(f, c, s, tagged);
        case FieldKind::String: return route_scalar<string>(f, c, s, tagged);
        case FieldKind::IntVector: return route_vector<Vector<int>>(f, c, s, tagged);
        case FieldKind::Int64Vector: return route_vector<Vector<int64_t>>(f, c, s, tagged);
        case FieldKind::StringVector: return route_vector<Vector<string>>(f, c, s, tagged);
        case FieldKind::Record: return route_record(f, c, s, tagged);
        case FieldKind::Embedded: return route_embedded(f, c, s, tagged);
    }
    return 0;
}

Element* FieldTable::fetch(const FieldDesc& f, Context& c) {
    // Value kinds give a new element, detached from the record. Record and Embedded give the
    // object the context itself holds, so a change made through it shows in the context.
    switch (f.kind) {
        case FieldKind::Int: return fetch_value<int>(f, c);
        case FieldKind::Int64: return fetch_value<int64_t>(f, c);
        case FieldKind::Double: return fetch_value<double>(f, c);
        case FieldKind::Bool: return fetch_value<bool>(f, c);
        case FieldKind::String: return fetch_value<string>(f, c);
        case FieldKind::IntVector: return fetch_value<Vector<int>>(f, c);
        case FieldKind::Int64Vector: return fetch_value<Vector<int64_t>>(f, c);
        case FieldKind::StringVector: return fetch_value<Vector<string>>(f, c);
        case FieldKind::Record: return f.held(c);
        case FieldKind::Embedded: return f.embedded(c);
    }
    return nullptr;
}

ExprBinding FieldTable::bind_variable(const char* name) const {
    ExprBinding b;
    // The binding points at the table's own descriptor, so it must not be used after the table is
    // gone.
    b.arg = find(name);
    b.kind = b.arg ? ExprBinding::kRead : ExprBinding::kUnknown;
    if (b.arg) b.read = &FieldTable::read_variable;
    return b;
}

bool FieldTable::read_variable(ExprContext& context, const void* arg, const char*, ExprValue& out) {
    // Neither cast is checked: arg must come from bind_variable on the table of this context's
    // class, or the member access would read another class's layout.
    const FieldDesc& f = *static_cast<const FieldDesc*>(arg);
    Context& c = static_cast<Context&>(context);
    switch (f.kind) {
        case FieldKind::Int: out.set_integer(read_value<int>(f, c)); return true;
        case FieldKind::Int64: out.set_int64(read_value<int64_t>(f, c)); return true;
        case FieldKind::Double: out.set_float(read_value<double>(f, c)); return true;
        case FieldKind::Bool: out.set_logical(read_value<bool>(f, c)); return true;
        case FieldKind::String:
            // Text can be borrowed only from a real member. An accessor's getter fills a temporary
            // that would be gone on return, so those fields leave the switch and go through fetch,
            // as number vectors and records do.
            if (!f.member) break;
            out.set_string(*static_cast<const string*>(f.member(c)));
            return true;
        case FieldKind::StringVector:
            if (!f.member) break;
            out.set_strings(*static_cast<const Vector<string>*>(f.member(c)));
            return true;
        default: break;
    }
    Element* e = fetch(f, c);
    if (!e) return false;
    out.set_element(e, true);
    return true;
}

int FieldTable::store(const FieldDesc& f, Context& c, const Element* value) {
    // A null pointer is refused, whereas an element whose is_null() is true is a valid value for a
    // record field and empties it.
    if (!value) return 0;
    switch (f.kind) {
        case FieldKind::Int: return store_value<int>(f, c, value);
        case FieldKind::Int64: return store_value<int64_t>(f, c, value);
        case FieldKind::Double: return store_value<double>(f, c, value);
        case FieldKind::Bool: return store_value<bool>(f, c, value);
        case FieldKind::String: return store_value<string>(f, c, value);
        case FieldKind::IntVector: return store_value<Vector<int>>(f, c, value);
        case FieldKind::Int64Vector: return store_value<Vector<int64_t>>(f, c, value);
        case FieldKind::StringVector: return store_value<Vector<string>>(f, c, value);
        case FieldKind::Record: {
            if (value->is_null()) {
                f.hold(c, nullptr);
                return 1;
            }
            // A record of the wrong class is refused before hold is called, since hold casts to
            // the field's type without checking.
            auto* rec = dynamic_cast<const Context*>(value);
            if (!rec || !f.accepts(rec)) return 0;
            // The record itself is stored, not a copy, so the field and the caller then share one
            // object; hold needs a non-const pointer, hence the cast.
            f.hold(c, const_cast<Context*>(rec));
            return 1;
        }
        // An embedded member is part of its owner and cannot be swapped for another object.
        case FieldKind::Embedded: return 0;
    }
    return 0;
}
