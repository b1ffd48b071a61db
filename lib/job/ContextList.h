// ContextList: a list of records that is itself a record, with its tagged and fast-path stream forms.
#pragma once

#include <concepts>
#include <cstdio>
#include <string_view>
#include <vector>

#include "job/Context.h"
#include "job/ContextFactory.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "stream/OxStream.h"
#include "util/UiList.h"

// The key that closes the elements of a list in the tagged and fast-path forms.
inline constexpr const char* ENDOFCONTEXTLIST = ".end of context list.";

namespace context_list_detail {

// Peers of these versions and below get the shorter forms.
inline constexpr int kNoLocateFlagVersion = 99;  // no locate-by-key flag
inline constexpr int kCountedFormVersion = 199;  // the counted fast path without end marker
inline constexpr int kAssumedReaderVersion = 212;

// Name of a type as the compiler spells it ("TaskAllocation").
template <class T>
const char* type_name_of() {
    static const string name = [](std::string_view f) {
        size_t from = f.find("T = ");
        if (from == std::string_view::npos) return string("?");
        from += 4;
        size_t to = f.find_first_of(";]", from);
        return string(f.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    }(__PRETTY_FUNCTION__);
    return name.c_str();
}

// An operation's signature text with the element type in place: the label of the references a list
// takes and drops, and the caller named in its traces.
inline string signature(const char* text, const char* type) {
    return string(text) + " [with Object = " + type + "]";
}

inline bool is_end_marker(const Element* key) {
    string text;
    return key && key->type() == OX_STRING && key->to_string(text) == ENDOFCONTEXTLIST;
}

// The value a list sends for one of its flags: override 0 sends 0, 2 the list's own flag, others 1.
inline int flag_to_send(int override, int own) { return override == 0 ? 0 : (override == 2 ? own : 1); }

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

void report_fetch_unknown(OX_Specification spec);
void report_insert_unknown(OX_Specification spec, const char* where);
// Writes (code, integer element) for a list flag whose value does not come from the list.
int route_flag_value(OxStream& s, OX_Specification spec, int value, const char* where);
// Reads the merge mode a peer sends for a list and sets it on the stream; 0 (refusing with refusal)
// when the element is not an integer.
int decode_merge_mode(OxStream& s, const char* refusal, int* mode);

}  // namespace context_list_detail

// A list of records of type Object (a Context). It may own its elements (deleteElems), holds a
// reference on each when it counts references (every list does), and when read from a stream merges
// what arrives with what it holds by the decode mode the sender gives (OxStream::decodeMode).
//
// Elements arriving from a peer must be of the class Object (or a subclass the factory builds for
// their sub-type); anything else fails the read. With countRefs, letting an element go drops the
// list's reference, so an element that someone else still holds survives even when deleteElems (which
// a peer can set) is on.
template <class Object>
class ContextList : public Context {
public:
    using cursor_t = typename UiList<Object>::cursor_t;

    explicit ContextList(int deleteElems = 0, int locateByKey = 0, bool countRefs = true)
        : delete_elems_(deleteElems), locate_by_key_(locateByKey), count_refs_(countRefs) {}
    ~ContextList() override { clearList(); }

    int deleteElems() const { return delete_elems_; }
    void setDeleteElems(int v) { delete_elems_ = v; }
    int locateByKey() const { return locate_by_key_; }
    void setLocateByKey(int v) { locate_by_key_ = v; }
    bool countRefs() const { return count_refs_; }
    UiList<Object>& list() { return list_; }
    const UiList<Object>& list() const { return list_; }
    int count() const { return list_.count(); }

    const char* type_name() const override { return "ContextList"; }

    // Appends the element and leaves cur on its node; runs actionOnInsert and takes the list's
    // reference (for a non-null element).
    void insert_last(Object* e, cursor_t& cur) {
        static const string kLabel = label(
            "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&)");
        list_.insert_last(e, cur);
        if (!e) return;
        actionOnInsert(e);
        if (count_refs_) e->get_ref(kLabel.c_str());
    }
    void insert_last(Object* e) {
        cursor_t cur = nullptr;
        insert_last(e, cur);
    }

    // Takes the elements off from the head (up to a null element), running actionOnDelete and letting
    // each go: the list's reference is dropped (which deletes an element nobody else holds); a list that
    // does not count references deletes its elements when it owns them.
    void clearList() {
        static const string kLabel = label("void ContextList<Object>::clearList()");
        while (list_.head()) {
            Object* e = list_.delete_first();
            if (!e) break;
            actionOnDelete(e);
            if (count_refs_) {
                e->rel_ref(kLabel.c_str());
            } else if (delete_elems_) {
                Element::discard(e);
            }
        }
    }

    // Takes every element off, dropping the list's references but never deleting an element itself,
    // then frees the nodes left and sets cur to null.
    void destroy(cursor_t& cur) {
        static const string kLabel = label("void ContextList<Object>::destroy(typename UiList<Element>::cursor_t&)");
        while (Object* e = list_.delete_first()) {
            actionOnDelete(e);
            if (count_refs_) e->rel_ref(kLabel.c_str());
        }
        list_.destroy();
        cur = nullptr;
    }

    Element* fetch(OX_Specification spec) override {
        switch (spec) {
            case kSpecContextListDeleteElems: return Element::allocate_int(delete_elems_);
            case kSpecContextListLocateByKey: return Element::allocate_int(locate_by_key_);
            default: context_list_detail::report_fetch_unknown(spec); return nullptr;
        }
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    // Takes a flag's value (deallocating it); 0 for a field code the list does not know (after
    // reporting it) or a value that is not a number.
    int insert(OX_Specification spec, Element* value) override {
        static const string kWhere = label("int ContextList<Object>::insert(OX_Specification, Element*)");
        if (spec == kSpecContextListElements)
            OXEXCEPT("lib/job/ContextList", "%s: the element list is not inserted.", kWhere.c_str());
        int rc = 0;
        switch (spec) {
            case kSpecContextListDeleteElems: rc = value && value->to_int(delete_elems_); break;
            case kSpecContextListLocateByKey: rc = value && value->to_int(locate_by_key_); break;
            default: context_list_detail::report_insert_unknown(spec, kWhere.c_str()); break;
        }
        if (value) value->deallocate();
        return rc;
    }

    // The tagged form. A decode mode received for this list does not outlive it.
    int route(OxStream& s) override {
        if (s.freeing()) {
            clearList();
            return 1;
        }
        if (!s.decoding()) return Context::route(s);
        context_list_detail::KeepSetting mode(s, &OxStream::decodeMode, &OxStream::setDecodeMode);
        return Context::route(s);
    }

    int routeFastPath(OxStream& s) override {
        switch (s.op()) {
            case XDR_ENCODE: return encodeFastPath(s);
            case XDR_DECODE: return decodeFastPath(s);
            case XDR_FREE: return 0;
        }
        return 0;
    }

    // Writes the tagged form: [5004 flag] 5003 flag 5002 mode 5001 (key, element)... end marker.
    int encode(OxStream& s) override {
        using namespace context_list_detail;
        static const string kWhere = label("int ContextList<Object>::encode(OxStream&)");
        const int version = s.peerVersion();
        KeepSetting locate(s, &OxStream::locateOverride, &OxStream::setLocateOverride);
        s.setLocateOverride(2);

        bool locateTried = false;
        int locateOk = 1;
        if (!s.peerVersionKnown() || version > kNoLocateFlagVersion) {
            locateTried = true;
            locateOk = route_list_flag(s, kSpecContextListLocateByKey, locate.saved(), locate_by_key_, kWhere);
        }
        const int deleteOverride = s.deleteOverride();
        if (!(deleteOverride == 2 && locateTried && !locateOk))
            route_list_flag(s, kSpecContextListDeleteElems, deleteOverride, delete_elems_, kWhere);

        int rc = route_flag_value(s, kSpecContextListDecodeMode, s.decodeMode(), kWhere.c_str());
        int tag = kSpecContextListElements;
        rc = rc && s.route(tag);

        cursor_t cur = nullptr;
        while (Object* e = list_.next(cur)) {
            if (!e->enableRoute()) continue;
            if (!rc) return 0;
            if (!route_key(s, e)) return 0;
            Element* body = e;
            e->contextReadLock(&s);
            int ok = s.route(body);
            e->contextUnLock(&s);
            if (!ok) return 0;
        }
        StringElement marker(ENDOFCONTEXTLIST);
        return rc && s.route(static_cast<Element&>(marker));
    }

    // Reads one variable of the tagged form: 5002 the mode (0 empties the list), 5001 the elements,
    // the rest through Context::decode (which hands 5003 and 5004 to insert).
    int decode(OX_Specification spec, OxStream& s) override {
        switch (spec) {
            case kSpecContextListDecodeMode: {
                int mode = 0;
                if (!context_list_detail::decode_merge_mode(
                        s, "context list: decode mode that is not an integer refused", &mode))
                    return 0;
                if (mode == 0) clearList();
                return 1;
            }
            case kSpecContextListElements: return decode_elements(s, false);
            default: return Context::decode(spec, s);
        }
    }

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}

    // Writes the fast path: locateByKey, deleteElems, mode (XDR ints), then (key, sub-type, fast
    // path) per element, then the end marker; peers below version 200 get the counted form.
    virtual int encodeFastPath(OxStream& s) {
        using namespace context_list_detail;
        if (s.peerVersionKnown() && s.peerVersion() <= kCountedFormVersion) return encodeFastPathToPreVelmar(s);
        KeepSetting locate(s, &OxStream::locateOverride, &OxStream::setLocateOverride);
        s.setLocateOverride(2);
        int rc = route_fast_header(s, locate.saved(), true);
        cursor_t cur = nullptr;
        while (Object* e = list_.next(cur)) {
            if (!e->enableRoute()) continue;
            if (!rc || !route_fast_element(s, e)) return 0;
        }
        StringElement marker(ENDOFCONTEXTLIST);
        return rc && s.route(static_cast<Element&>(marker));
    }

    // Reads either fast-path form. The mode read applies to this list only: the stream's mode is put
    // back when it returns, so it does not reach the lists read after it.
    virtual int decodeFastPath(OxStream& s) {
        using namespace context_list_detail;
        const int version = s.peerVersionKnown() ? s.peerVersion() : kAssumedReaderVersion;
        KeepSetting keep(s, &OxStream::decodeMode, &OxStream::setDecodeMode);
        if (version > kNoLocateFlagVersion && !s.route(locate_by_key_)) return 0;
        if (!s.route(delete_elems_)) return 0;
        int mode = 0;
        if (!s.route(mode)) return 0;
        s.setDecodeMode(mode);
        if (mode == 0) clearList();
        int remaining = -1;
        if (version <= kCountedFormVersion) {
            if (!s.route(remaining)) return 0;
            if (remaining < 1) return 1;
        }
        return decode_elements(s, true, remaining);
    }

    // The counted fast path of peers below version 200: no locateByKey for peers of version 99 and
    // below, the number of elements after the mode, no end marker.
    virtual int encodeFastPathToPreVelmar(OxStream& s) {
        KeepSetting locate(s, &OxStream::locateOverride, &OxStream::setLocateOverride);
        s.setLocateOverride(2);
        const bool withLocate = !s.peerVersionKnown() || s.peerVersion() > context_list_detail::kNoLocateFlagVersion;
        int rc = route_fast_header(s, locate.saved(), withLocate);
        std::vector<Object*> sent;
        cursor_t cur = nullptr;
        while (Object* e = list_.next(cur))
            if (e->enableRoute()) sent.push_back(e);
        int n = static_cast<int>(sent.size());
        rc = rc && s.route(n);
        for (Object* e : sent)
            if (!rc || !route_fast_element(s, e)) return 0;
        return rc;
    }

private:
    using KeepSetting = context_list_detail::KeepSetting;

    static string label(const char* text) {
        return context_list_detail::signature(text, context_list_detail::type_name_of<Object>());
    }

    static bool accepts(const Context* c) { return dynamic_cast<const Object*>(c) != nullptr; }

    // A flag pair of the tagged form: the list's own flag through route_variable (override 2), else
    // the override's value.
    int route_list_flag(OxStream& s, OX_Specification spec, int override, int own, const string& where) {
        if (override == 2) return route_variable(s, spec, where.c_str());
        return context_list_detail::route_flag_value(s, spec, context_list_detail::flag_to_send(override, own),
                                                     where.c_str());
    }

    int route_fast_header(OxStream& s, int locateOverride, bool withLocate) {
        int rc = 1;
        if (withLocate) {
            int locate = context_list_detail::flag_to_send(locateOverride, locate_by_key_);
            rc = s.route(locate);
        }
        if (rc) {
            int del = context_list_detail::flag_to_send(s.deleteOverride(), delete_elems_);
            rc = s.route(del);
        }
        if (rc) {
            int mode = s.decodeMode();
            rc = s.route(mode);
        }
        return rc;
    }

    static int route_key(OxStream& s, Object* e) {
        Element* key = e->key();
        int ok = s.route(key);
        if (key) key->deallocate();
        return ok;
    }

    static int route_fast_element(OxStream& s, Object* e) {
        if (!route_key(s, e)) return 0;
        int subType = e->sub_type();
        if (!s.route(subType)) return 0;
        e->contextReadLock(&s);
        int ok = e->routeFastPath(s);
        e->contextUnLock(&s);
        return ok;
    }

    // The element of the list that the key names, by the mode: held elements are matched in modes 1
    // and 2; a list that locates by key (only records with a lookup, such as the cluster records) also
    // looks the key up among the existing records and appends what it finds.
    Object* find_target(Element* key, int mode) {
        Object* target = nullptr;
        if (mode == 1 || mode == 2) {
            cursor_t cur = nullptr;
            while (Object* e = list_.next(cur)) {
                if (e->matches(key)) {
                    target = e;
                    break;
                }
            }
        }
        if constexpr (requires(Element& k) {
                          { Object::locate(k) } -> std::convertible_to<Object*>;
                      }) {
            static const string kLabel = label("int ContextList<Object>::decode(OX_Specification, OxStream&)");
            if (!target && mode != 2 && locate_by_key_) {
                if (Object* found = Object::locate(*key)) {
                    insert_last(found);
                    found->rel_ref(kLabel.c_str());
                    target = found;
                }
            }
        }
        return target;
    }

    // Reads (key, element) pairs up to the end marker, or (fast path) (key, sub-type, element) up to
    // the end marker or the count of the counted form. A new element is appended unless the mode is 2.
    int decode_elements(OxStream& s, bool fast, int remaining = -1) {
        const int mode = s.decodeMode();
        for (; remaining != 0; remaining -= remaining > 0 ? 1 : 0) {
            Element* key = nullptr;
            if (!Element::route_decode(s, key)) return 0;
            if (context_list_detail::is_end_marker(key)) {
                Element::discard(key);
                return 1;
            }
            int type = fast ? OX_CONTEXT : 0;
            int subType = 0;
            if ((!fast && !s.route(type)) || !s.route(subType)) {
                Element::discard(key);
                return 0;
            }
            Object* target = find_target(key, mode);
            Element::discard(key);
            if (type != OX_CONTEXT) return s.refuse("context list: element of type %d refused", type);
            Context* got = ContextFactory::decode_record(s, subType, target, &accepts, fast);
            if (!got) return 0;
            if (!target) {
                Object* fresh = dynamic_cast<Object*>(got);
                if (mode == 2) {
                    Element::discard(fresh);
                } else {
                    insert_last(fresh);
                }
            }
        }
        return 1;
    }

    int delete_elems_;
    int locate_by_key_;
    bool count_refs_;
    UiList<Object> list_;
};
