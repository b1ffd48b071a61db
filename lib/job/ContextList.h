// ContextList: a list of records that is itself a record; RoutedList: the stream forms of every list.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "job/Context.h"
#include "job/ContextFactory.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "stream/OxStream.h"
#include "util/UiList.h"

// The key that closes the elements of a list in the tagged and fast-path forms.
inline constexpr const char* ENDOFCONTEXTLIST = ".end of context list.";

namespace context_list_detail {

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

void report_fetch_unknown(OX_Specification spec);
void report_insert_unknown(OX_Specification spec, const char* where);

}  // namespace context_list_detail

// One entry of a list: a record, and in the attributed lists the record paired with it.
struct ListEntry {
    Context* object = nullptr;
    Context* attribute = nullptr;
};

// Reading into a record that other threads share (a machine of the registry): twin answers a new detached
// record to read into instead (null: the record is read in place); merge then hands over to the shared
// record, under its lock, what the stream's sender may set. The twin is freed afterwards.
using SharedTwinFn = Context* (*)(Context& shared);
using SharedMergeFn = void (*)(OxStream& s, Context& shared, Context& twin);

// The stream forms of every list of records, one implementation for the plain lists (ContextList, codes
// 5001-5004, ".end of context list.") and the attributed lists (AttributedList, codes 2001-2003,
// ".end of attributed list."):
//   tagged    [locate] [delete] mode, the elements code, (key, entry)... end marker
//   fast path [locate] [delete] mode (key, sub-type, entry)... end marker
//   counted   (peers 100-199) [locate] [delete] mode count (key, sub-type, entry)...
// In the tagged form each flag and the mode are (code, integer element), in the fast path XDR ints. The
// locate flag is left out for peers of version 99 and below, by writers and readers alike; only the plain
// lists have a delete flag. An entry is its record's form (full or fast path), followed in the attributed
// lists by its attribute's. Records whose enableRoute() is 0 are not sent.
//
// Reading merges what arrives with what the list holds by the mode the sender gives (OxStream::decodeMode):
// 0 empties the list first, 1 reads into the held entry of the same key and appends the others, 2 reads
// into held entries only, others append everything. The held entries are found through a key index built
// once per read (keys compared as Context::matches does, on the key field, without allocating). The mode
// read does not outlive the list.
class RoutedList : public Context {
public:
    // The tagged form; freeing empties the list.
    int route(OxStream& s) override;
    int encode(OxStream& s) override;
    // The mode code (0 empties the list) and the elements code; the rest through Context::decode.
    int decode(OX_Specification spec, OxStream& s) override;

    int routeFastPath(OxStream& s) override;
    // The fast path, or the counted form for peers below version 200.
    virtual int encodeFastPath(OxStream& s);
    // Either fast-path form, by the peer's version (212 when unknown).
    virtual int decodeFastPath(OxStream& s);
    virtual int encodeFastPathToPreVelmar(OxStream& s);

protected:
    // What tells the lists apart on the wire.
    struct Form {
        OX_Specification elements;
        OX_Specification mode;
        OX_Specification locate;
        OX_Specification delete_elems;  // kSpecNone: no delete flag
        const char* end_marker;
        const char* mode_refusal;  // the refusal of a mode that is not an integer
        bool paired;               // entries are (record, attribute)
        bool keyed;                // a null key closes the tagged form and fails the fast path
    };

    RoutedList() = default;

    virtual const Form& form() const = 0;
    // The caller named in the routing traces of encode.
    virtual const char* encode_where() const = 0;
    virtual int& locate_flag() = 0;
    virtual int* delete_flag() { return nullptr; }
    // Walks the entries: the first when pos is null, else the one after pos (the list's own cursor);
    // false past the last.
    virtual bool next_entry(void*& pos, ListEntry& entry) const = 0;
    virtual void empty_list() = 0;
    // Reads the rest of one entry whose key has been read. held is the entry of the same key (modes 1 and
    // 2), or null; an entry the list gains is stored in appended.
    virtual int read_entry(OxStream& s, Element& key, const ListEntry* held, int mode, bool fast,
                           ListEntry& appended) = 0;

    // Reads through read(record) into shared, or into the twin that twin gives for it, merged on success.
    template <class Read>
    static int read_shared(OxStream& s, Context& shared, SharedTwinFn twin, SharedMergeFn merge,
                           Read&& read) {
        Context* copy = twin ? twin(shared) : nullptr;
        if (!copy) return read(shared);
        int ok = read(*copy);
        if (ok && merge) merge(s, shared, *copy);
        Element::discard(copy);
        return ok;
    }

private:
    int route_flag(OxStream& s, OX_Specification spec, int override, int own, const char* where);
    int write_fast_header(OxStream& s, int locateOverride, bool withLocate);
    int write_entry(OxStream& s, const ListEntry& e, bool fast);
    int write_end_marker(OxStream& s);
    int read_entries(OxStream& s, bool fast, int remaining);
};

// A list of records of type Object (a Context). It may own its elements (deleteElems), holds a
// reference on each when it counts references (every list does), and when read from a stream merges
// what arrives with what it holds by the decode mode the sender gives (OxStream::decodeMode).
//
// Elements arriving from a peer must be of the class Object (or a subclass the factory builds for
// their sub-type); anything else fails the read. With countRefs, letting an element go drops the
// list's reference, so an element that someone else still holds survives even when deleteElems (which
// a peer can set) is on. A class with a lookup (Object::locate(key)) is found among the existing records
// when the list locates by key; a class with Object::readTwin and Object::mergeTwin (machines) is read
// through a twin when the record is shared (see SharedTwinFn).
template <class Object>
class ContextList : public RoutedList {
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

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}

protected:
    const Form& form() const override {
        static constexpr Form kForm{kSpecContextListElements,
                                    kSpecContextListDecodeMode,
                                    kSpecContextListLocateByKey,
                                    kSpecContextListDeleteElems,
                                    ENDOFCONTEXTLIST,
                                    "context list: decode mode that is not an integer refused",
                                    false,
                                    false};
        return kForm;
    }
    const char* encode_where() const override {
        static const string kWhere = label("int ContextList<Object>::encode(OxStream&)");
        return kWhere.c_str();
    }
    int& locate_flag() override { return locate_by_key_; }
    int* delete_flag() override { return &delete_elems_; }
    bool next_entry(void*& pos, ListEntry& entry) const override {
        cursor_t cur = static_cast<cursor_t>(pos);
        Object* e = list_.next(cur);
        pos = cur;
        if (!e) return false;
        entry = ListEntry{e, nullptr};
        return true;
    }
    void empty_list() override { clearList(); }

    // (type, sub-type) or (fast path) the sub-type, then the body: into the held element, else into the
    // record the key locates (appended first), else into a new record, appended unless the mode is 2.
    int read_entry(OxStream& s, Element& key, const ListEntry* held, int mode, bool fast,
                   ListEntry& appended) override {
        static_assert(std::is_base_of_v<Context, Object>, "the element class must be complete here");
        int type = fast ? OX_CONTEXT : 0;
        int subType = 0;
        if ((!fast && !s.route(type)) || !s.route(subType)) return 0;
        Object* target = held ? static_cast<Object*>(held->object) : locate_record(key, mode, appended);
        if (type != OX_CONTEXT) return s.refuse("context list: element of type %d refused", type);
        if (target) {
            return read_shared(s, *target, twin_fn(), merge_fn(), [&](Context& into) {
                return ContextFactory::decode_record(s, subType, &into, &accepts, fast) != nullptr;
            });
        }
        Context* got = ContextFactory::decode_record(s, subType, nullptr, &accepts, fast);
        if (!got) return 0;
        Object* fresh = dynamic_cast<Object*>(got);
        if (mode == 2) {
            Element::discard(fresh);
            return 1;
        }
        insert_last(fresh);
        appended = ListEntry{fresh, nullptr};
        return 1;
    }

private:
    static string label(const char* text) {
        return context_list_detail::signature(text, context_list_detail::type_name_of<Object>());
    }

    static bool accepts(const Context* c) { return dynamic_cast<const Object*>(c) != nullptr; }

    static constexpr SharedTwinFn twin_fn() {
        if constexpr (requires(Context& c, OxStream& s) {
                          Object::readTwin(c);
                          Object::mergeTwin(s, c, c);
                      }) {
            return &Object::readTwin;
        } else {
            return nullptr;
        }
    }
    static constexpr SharedMergeFn merge_fn() {
        if constexpr (requires(Context& c, OxStream& s) {
                          Object::readTwin(c);
                          Object::mergeTwin(s, c, c);
                      }) {
            return &Object::mergeTwin;
        } else {
            return nullptr;
        }
    }

    // A list that locates by key (only records with a lookup, such as the machines) looks a key it does
    // not hold up among the existing records, outside mode 2, and appends what it finds.
    Object* locate_record(Element& key, int mode, ListEntry& appended) {
        if constexpr (requires(Element& k) {
                          { Object::locate(k) } -> std::convertible_to<Object*>;
                      }) {
            static const string kLabel =
                label("int ContextList<Object>::decode(OX_Specification, OxStream&)");
            if (mode != 2 && locate_by_key_) {
                if (Object* found = Object::locate(key)) {
                    insert_last(found);
                    found->rel_ref(kLabel.c_str());
                    appended = ListEntry{found, nullptr};
                    return found;
                }
            }
        }
        return nullptr;
    }

    int delete_elems_;
    int locate_by_key_;
    bool count_refs_;
    UiList<Object> list_;
};
