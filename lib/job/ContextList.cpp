// RoutedList: the list forms shared by every list, the key index of a read; ContextList's reports.
#include "job/ContextList.h"

#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {

// Peers of these versions and below get the shorter forms.
constexpr int kNoLocateFlagVersion = 99;  // no locate flag
constexpr int kCountedFormVersion = 199;  // the counted fast path without end marker
constexpr int kAssumedReaderVersion = 212;

// The value a list sends for one of its flags: override 0 sends 0, 2 the list's own flag, others 1.
int flag_to_send(int override, int own) {
    return override == 0 ? 0 : (override == 2 ? own : 1);
}

// Restores the stream's setting when the scope ends, whatever the way out.
class KeepSetting {
  public:
    KeepSetting(OxStream& s, int (OxStream::*get)() const, void (OxStream::*set)(int))
        : s_(s), set_(set), saved_((s.*get)()) {}
    ~KeepSetting() { (s_.*set_)(saved_); }
    KeepSetting(const KeepSetting&) = delete;
    KeepSetting& operator=(const KeepSetting&) = delete;
    int saved() const { return saved_; }

  private:
    OxStream& s_;
    void (OxStream::*set_)(int);
    int saved_;
};

// Writes (code, integer element) for a list flag or mode.
int route_flag_value(OxStream& s, OX_Specification spec, int value, const char* where) {
    int code = spec;
    IntegerElement e(value);
    int ok = s.route(code) && s.route(static_cast<Element&>(e));
    log_routed(spec, ok, where);
    return ok;
}

bool is_end_marker(const Element& key, const char* marker) {
    if (key.type() != OX_STRING) return false;
    string text;
    return key.to_string(text) == marker;
}

bool routes(const ListEntry& e, const OxStream& s) {
    if (!e.object || e.object->enableRoute() == 0) return false;
    const OxStream::RouteFilter* filter = s.routeFilter();
    return !filter || filter->sends(*e.object);
}

// The held entries of one read by the key of their record, as Context::matches compares keys: texts by
// their bytes, integers (32 or 64 bits) by value, other kinds not at all. A record without a key field
// matches nothing. The first entry of a key wins, as a walk from the head would find it. Held keys of
// another kind (a number with a fraction, a list) make every look-up walk the entries with matches().
class KeyIndex {
  public:
    bool built() const { return built_; }
    void set_built() { built_ = true; }

    void add(const ListEntry& e) {
        if (!e.object) return;
        entries_.push_back(e);
        if (linear_) return;
        Context& c = *e.object;
        const FieldDesc* f = c.fields().key_field();
        if (!f) return;
        switch (f->kind) {
            case FieldKind::String: {
                string text;
                if (f->member) {
                    text = *static_cast<const string*>(f->member(c));
                } else if (f->get) {
                    f->get(c, &text);
                } else {
                    break;
                }
                texts_.emplace(std::move(text), e);
                return;
            }
            case FieldKind::Int: {
                int v = 0;
                if (!read_number(*f, c, &v)) break;
                numbers_.emplace(int64_t(v), e);
                return;
            }
            case FieldKind::Int64: {
                int64_t v = 0;
                if (!read_number(*f, c, &v)) break;
                numbers_.emplace(v, e);
                return;
            }
            default:
                break;
        }
        linear_ = true;
    }

    // The first entry whose record the key names.
    bool find(Element& key, ListEntry& out) const {
        if (!linear_) {
            if (key.type() == OX_STRING) {
                if (const auto* text = dynamic_cast<const StringElement*>(&key)) {
                    auto it = texts_.find(text->value());
                    if (it == texts_.end()) return false;
                    out = it->second;
                    return true;
                }
            } else if (key.type() == OX_INTEGER || key.type() == OX_INT64) {
                int64_t v = 0;
                if (key.to_int64(v)) {
                    auto it = numbers_.find(v);
                    if (it == numbers_.end()) return false;
                    out = it->second;
                    return true;
                }
            }
        }
        for (const ListEntry& e : entries_) {
            if (e.object->matches(&key)) {
                out = e;
                return true;
            }
        }
        return false;
    }

  private:
    template <class T>
    static bool read_number(const FieldDesc& f, Context& c, T* out) {
        if (f.member) {
            *out = *static_cast<const T*>(f.member(c));
            return true;
        }
        if (!f.get) return false;
        f.get(c, out);
        return true;
    }

    bool built_ = false;
    bool linear_ = false;
    std::vector<ListEntry> entries_;
    std::unordered_map<string, ListEntry, StringHash> texts_;
    std::unordered_map<int64_t, ListEntry> numbers_;
};

}  // namespace

namespace context_list_detail {

void report_fetch_unknown(OX_Specification spec) {
    dprintfx(0x81, 32, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
             specification_name(spec), int(spec));
}

void report_insert_unknown(OX_Specification spec, const char* where) {
    std::fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(spec), int(spec), where);
    dprintfx(0x81, 32, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n", dprintf_command(),
             specification_name(spec), int(spec));
}

}  // namespace context_list_detail

// ---- tagged form ----

int RoutedList::route(OxStream& s) {
    if (s.freeing()) {
        empty_list();
        return 1;
    }
    if (!s.decoding()) return Context::route(s);
    KeepSetting mode(s, &OxStream::decodeMode, &OxStream::setDecodeMode);
    return Context::route(s);
}

// A flag of the tagged form: the list's own through route_variable (override 2), else the override's value.
int RoutedList::route_flag(OxStream& s, OX_Specification spec, int override, int own, const char* where) {
    if (override == 2) return route_variable(s, spec, where);
    return route_flag_value(s, spec, flag_to_send(override, own), where);
}

int RoutedList::encode(OxStream& s) {
    const Form& f = form();
    const char* where = encode_where();
    KeepSetting locate(s, &OxStream::locateOverride, &OxStream::setLocateOverride);
    // Lists inside the entries send their own flags.
    s.setLocateOverride(2);

    // The flag pairs do not decide the outcome; a list's own locate flag that cannot be routed leaves out
    // its own delete flag too.
    bool locateTried = false;
    int locateOk = 1;
    if (!s.peerVersionKnown() || s.peerVersion() > kNoLocateFlagVersion) {
        locateTried = true;
        locateOk = route_flag(s, f.locate, locate.saved(), locate_flag(), where);
    }
    if (int* del = delete_flag()) {
        const int deleteOverride = s.deleteOverride();
        if (!(deleteOverride == 2 && locateTried && !locateOk))
            route_flag(s, f.delete_elems, deleteOverride, *del, where);
    }

    int rc = route_flag_value(s, f.mode, s.decodeMode(), where);
    int tag = f.elements;
    rc = rc && s.route(tag);
    void* pos = nullptr;
    ListEntry e;
    while (next_entry(pos, e)) {
        if (!routes(e, s)) continue;
        if (!rc || !write_entry(s, e, false)) return 0;
    }
    return rc && write_end_marker(s);
}

int RoutedList::decode(OX_Specification spec, OxStream& s) {
    const Form& f = form();
    if (spec == f.mode) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        int mode = 0;
        int ok = e->type() != OX_FLOAT && e->to_int(mode);
        Element::discard(e);
        if (!ok) return s.refuse("%s", f.mode_refusal);
        s.setDecodeMode(mode);
        if (mode == 0) empty_list();
        return 1;
    }
    if (spec == f.elements) return read_entries(s, false, -1);
    return Context::decode(spec, s);
}

// ---- fast path ----

int RoutedList::routeFastPath(OxStream& s) {
    switch (s.op()) {
        case XDR_ENCODE:
            return encodeFastPath(s);
        case XDR_DECODE:
            return decodeFastPath(s);
        case XDR_FREE:
            return 0;
    }
    return 0;
}

int RoutedList::write_fast_header(OxStream& s, int locateOverride, bool withLocate) {
    int rc = 1;
    if (withLocate) {
        int locate = flag_to_send(locateOverride, locate_flag());
        rc = s.route(locate);
    }
    if (rc && delete_flag()) {
        int del = flag_to_send(s.deleteOverride(), *delete_flag());
        rc = s.route(del);
    }
    if (rc) {
        int mode = s.decodeMode();
        rc = s.route(mode);
    }
    return rc;
}

int RoutedList::encodeFastPath(OxStream& s) {
    if (s.peerVersionKnown() && s.peerVersion() <= kCountedFormVersion) return encodeFastPathToPreVelmar(s);
    KeepSetting locate(s, &OxStream::locateOverride, &OxStream::setLocateOverride);
    s.setLocateOverride(2);
    int rc = write_fast_header(s, locate.saved(), true);
    void* pos = nullptr;
    ListEntry e;
    while (next_entry(pos, e)) {
        if (!routes(e, s)) continue;
        if (!rc || !write_entry(s, e, true)) return 0;
    }
    return rc && write_end_marker(s);
}

int RoutedList::encodeFastPathToPreVelmar(OxStream& s) {
    KeepSetting locate(s, &OxStream::locateOverride, &OxStream::setLocateOverride);
    s.setLocateOverride(2);
    const bool withLocate = !s.peerVersionKnown() || s.peerVersion() > kNoLocateFlagVersion;
    int rc = write_fast_header(s, locate.saved(), withLocate);
    std::vector<ListEntry> sent;
    void* pos = nullptr;
    ListEntry e;
    while (next_entry(pos, e))
        if (routes(e, s)) sent.push_back(e);
    int n = static_cast<int>(sent.size());
    rc = rc && s.route(n);
    for (const ListEntry& each : sent)
        if (!rc || !write_entry(s, each, true)) return 0;
    return rc;
}

// The mode read applies to this list only: the stream's mode is put back when it returns, so it does not
// reach the lists read after it.
int RoutedList::decodeFastPath(OxStream& s) {
    const int version = s.peerVersionKnown() ? s.peerVersion() : kAssumedReaderVersion;
    KeepSetting keep(s, &OxStream::decodeMode, &OxStream::setDecodeMode);
    if (version > kNoLocateFlagVersion && !s.route(locate_flag())) return 0;
    if (int* del = delete_flag(); del && !s.route(*del)) return 0;
    int mode = 0;
    if (!s.route(mode)) return 0;
    s.setDecodeMode(mode);
    if (mode == 0) empty_list();
    int remaining = -1;
    if (version <= kCountedFormVersion) {
        if (!s.route(remaining)) return 0;
        if (remaining < 1) return 1;
    }
    return read_entries(s, true, remaining);
}

// ---- entries ----

int RoutedList::write_end_marker(OxStream& s) {
    StringElement marker(form().end_marker);
    return s.route(static_cast<Element&>(marker));
}

int RoutedList::write_entry(OxStream& s, const ListEntry& e, bool fast) {
    Element* key = e.object->key();
    int ok = s.route(key);
    if (key) key->deallocate();
    if (!ok) return 0;
    if (fast) {
        int subType = e.object->sub_type();
        if (!s.route(subType)) return 0;
    }
    const OxStream::RouteFilter* filter = s.routeFilter();
    if (filter) filter->enter(*e.object);
    e.object->contextReadLock(&s);
    if (fast) {
        ok = e.object->routeFastPath(s);
    } else {
        Element* body = e.object;
        ok = s.route(body);
    }
    e.object->contextUnLock(&s);
    if (filter) filter->leave(*e.object);
    if (!ok || !form().paired) return ok;
    if (fast) return e.attribute->routeFastPath(s);
    Element* attribute = e.attribute;
    return s.route(attribute);
}

// Reads entries up to the end marker, or (counted form) as many as the count says.
int RoutedList::read_entries(OxStream& s, bool fast, int remaining) {
    const Form& f = form();
    const int mode = s.decodeMode();
    const bool matching = mode == 1 || mode == 2;
    KeyIndex index;
    for (; remaining != 0; remaining -= remaining > 0 ? 1 : 0) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) return 0;
        if (is_end_marker(*key, f.end_marker)) {
            Element::discard(key);
            return 1;
        }
        if (f.keyed && key->is_null()) {
            Element::discard(key);
            return fast ? 0 : 1;
        }
        ListEntry held;
        bool found = false;
        if (matching) {
            if (!index.built()) {
                void* pos = nullptr;
                ListEntry e;
                while (next_entry(pos, e)) index.add(e);
                index.set_built();
            }
            found = index.find(*key, held);
        }
        ListEntry appended;
        int ok = read_entry(s, *key, found ? &held : nullptr, mode, fast, appended);
        Element::discard(key);
        if (!ok) return 0;
        if (matching) index.add(appended);
    }
    return 1;
}
