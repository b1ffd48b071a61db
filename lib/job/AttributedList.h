// AttributedList: a routable list of objects, each paired with an attribute (a step's machines with their
// statuses, a node's machines with their usages), with its tagged and fast-path stream forms.
#pragma once

#include <string_view>

#include "job/Context.h"
#include "job/ContextList.h"
#include "job/FieldCodes.h"
#include "util/UiList.h"

class OxMachine;
class OxStream;

// The key that closes the entries of the tagged and fast-path forms.
inline constexpr const char* ENDOFATTRIBUTEDLIST = ".end of attributed list.";

// How one instance makes and finds its objects and makes its attributes, and the signature texts that
// label its references and traces.
struct AttributedListOps {
    Context* (*allocate)(Element& key);  // a new object for a received key (count 0), or null
    Context* (*locate)(Element& key);    // a known object with one reference taken for the caller, or null
    Context* (*blank)();                 // a scratch object for an entry that is read and dropped
    Context* (*new_attribute)();         // a new default attribute (count 0)
    SharedTwinFn twin;                   // a twin to read a shared object into (null: read in place)
    SharedMergeFn merge;                 // hands what the twin read to the shared object
    string add_tag;                      // references an association takes
    string release_tag;                  // references an association drops
    string decode_where;                 // the reference a lookup took, dropped by the reader
    string encode_where;                 // the routing traces of encode
    string fetch_where;                  // fetch's report of an unknown field code
};

// One entry: an object and its attribute. Making one takes a reference on each; deleting one drops
// the attribute's, then the object's.
class AttributedAssociation {
public:
    AttributedAssociation(Context* object, Context* attribute, const AttributedListOps& ops);
    ~AttributedAssociation();
    AttributedAssociation(const AttributedAssociation&) = delete;
    AttributedAssociation& operator=(const AttributedAssociation&) = delete;

    Context* object() const { return object_; }
    Context* attribute() const { return attribute_; }
    // Pairs the attribute with another object (a reference taken on it, the old one's dropped).
    void setObject(Context* object);

private:
    Context* object_;
    Context* attribute_;
    const AttributedListOps& ops_;
};

// The untyped list: the list operations over Context objects, its stream forms those of every list
// (RoutedList: codes 2001 the entries, 2002 the update mode, 2003 the locate flag; an entry is the key,
// the object and its attribute). The typed AttributedList below only adds the element types, so that a
// class may hold a list of objects whose class it only declares.
//
// Reading: a received key that the list holds (modes 1 and 2) reads into that association; otherwise
// (not in mode 2) the object is found by its key (locate flag set: an unknown key fails the read) or
// made for it (allocate), and appended; in mode 2 an unmatched entry is read into scratch objects and
// dropped. An entry that cannot be read is not kept half made.
class AttributedListBase : public RoutedList {
    OX_FIELDS(AttributedListBase)

    using cursor_t = UiLink<AttributedAssociation>*;

    ~AttributedListBase() override;

    const char* type_name() const override { return "AttributedList"; }

    int locate() const { return locate_; }
    void setLocate(int v) { locate_ = v; }
    int count() const { return list_.count(); }
    UiList<AttributedAssociation>& list() { return list_; }
    const UiList<AttributedAssociation>& list() const { return list_; }

    // Appends an association of the object with a new default attribute, leaving cur on its node.
    AttributedAssociation* insert_last(Context* object, cursor_t& cur);
    // Deletes the associations from the front, releasing their references.
    void clearList();
    // Deletes the association of the object; 0 when it has none.
    int remove(Context* object);
    // The association of an object, or the first whose object the key matches; null when none.
    AttributedAssociation* find(Context* object) const;
    AttributedAssociation* find_key(Element* key) const;

    Element* fetch(OX_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // 2003 sets the locate flag; the value is released in every case; always 1.
    int insert(OX_Specification spec, Element* value) override;

protected:
    explicit AttributedListBase(const AttributedListOps& ops) : ops_(ops) {}

    const Form& form() const override;
    const char* encode_where() const override { return ops_.encode_where.c_str(); }
    int& locate_flag() override { return locate_; }
    bool next_entry(void*& pos, ListEntry& entry) const override;
    void empty_list() override { clearList(); }
    int read_entry(OxStream& s, Element& key, const ListEntry* held, int mode, bool fast,
                   ListEntry& appended) override;

private:
    // Reads an entry's object (a shared one through its twin) and attribute.
    int read_pair(OxStream& s, Context* object, Context* attribute, bool fast);

    const AttributedListOps& ops_;
    int locate_ = 0;
    UiList<AttributedAssociation> list_;
};

// How an object class is made and found: Object::allocate(key) and Object::locate(key) where the class
// has them, else a new default object and no lookup; a class with Object::readTwin and Object::mergeTwin
// is read through a twin when an object is shared.
template <class Object>
struct AttributedObjectOps {
    static Context* allocate(Element& key) {
        if constexpr (requires(Element& k) { Object::allocate(k); }) {
            return Object::allocate(key);
        } else {
            return new Object();
        }
    }
    static Context* locate(Element& key) {
        if constexpr (requires(Element& k) { Object::locate(k); }) {
            return Object::locate(key);
        } else {
            return nullptr;
        }
    }
    static Context* blank() { return new Object(); }
    static constexpr bool kShared = requires(Context& c, OxStream& s) {
        Object::readTwin(c);
        Object::mergeTwin(s, c, c);
    };
    static Context* twin(Context& shared) {
        if constexpr (kShared) {
            return Object::readTwin(shared);
        } else {
            return nullptr;
        }
    }
    static void merge(OxStream& s, Context& shared, Context& copy) {
        if constexpr (kShared) Object::mergeTwin(s, shared, copy);
    }
};

// Machines are made by the machine layer. Until it installs its own, a received machine is a new
// record of context sub-type 6 from the factory (where the machine class, or a daemon's subclass, is
// registered), no machine is located and every machine is read in place.
template <>
struct AttributedObjectOps<OxMachine> {
    using Hook = Context* (*)(Element& key);
    static Context* allocate(Element& key);
    static Context* locate(Element& key);
    static Context* blank();
    static Context* twin(Context& shared);
    static void merge(OxStream& s, Context& shared, Context& copy);
    // Installs the machine layer's allocate, locate and shared reading (null: the defaults).
    static void install(Hook allocate, Hook locate, SharedTwinFn twin, SharedMergeFn merge);
};

// Name of a type as the compiler spells it ("OxMachine"); the class may be only declared.
template <class T>
const char* attributed_type_name() {
    static const string name = [](std::string_view f) {
        const size_t from = f.find("T = ");
        if (from == std::string_view::npos) return string("?");
        const size_t to = f.find_first_of(";]", from + 4);
        return string(
            f.substr(from + 4, to == std::string_view::npos ? std::string_view::npos : to - from - 4));
    }(__PRETTY_FUNCTION__);
    return name.c_str();
}

template <class Object, class Attribute>
class AttributedList : public AttributedListBase {
public:
    using AttributedAssociation = ::AttributedAssociation;
    using cursor_t = AttributedListBase::cursor_t;

    AttributedList() : AttributedListBase(ops()) {}

    void insert_last(Object* object, cursor_t& cur) { AttributedListBase::insert_last(object, cur); }
    void insert_last(Object* object) {
        cursor_t cur = nullptr;
        insert_last(object, cur);
    }

    // Walks the objects: first from the head, next after cur (null at the end).
    Object* first(cursor_t& cur) const {
        cur = nullptr;
        return next(cur);
    }
    Object* next(cursor_t& cur) const {
        AttributedAssociation* a = list().next(cur);
        return a ? static_cast<Object*>(a->object()) : nullptr;
    }
    // The attribute of the association at cur, or of the object; null when none.
    static Attribute* attribute_at(cursor_t cur) {
        return cur && cur->elem ? static_cast<Attribute*>(cur->elem->attribute()) : nullptr;
    }
    Attribute* attribute_of(Object* object) const {
        AttributedAssociation* a = find(object);
        return a ? static_cast<Attribute*>(a->attribute()) : nullptr;
    }

private:
    static const AttributedListOps& ops() {
        static const AttributedListOps o = [] {
            const string types = string(attributed_type_name<Object>()) + ", Attribute = " +
                                 attributed_type_name<Attribute>() + "]";
            auto sig = [&](const char* text) { return string(text) + " [with Object = " + types; };
            return AttributedListOps{
                &AttributedObjectOps<Object>::allocate,
                &AttributedObjectOps<Object>::locate,
                &AttributedObjectOps<Object>::blank,
                []() -> Context* { return new Attribute(); },
                &AttributedObjectOps<Object>::twin,
                &AttributedObjectOps<Object>::merge,
                sig("AttributedList<Object, Attribute>::AttributedAssociation::"
                    "AttributedAssociation(Object&)"),
                sig("AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation()"),
                sig("virtual int AttributedList<Object, Attribute>::decode(OX_Specification, OxStream&)"),
                sig("virtual int AttributedList<Object, Attribute>::encode(OxStream&)"),
                sig("virtual Element* AttributedList<Object, Attribute>::fetch(OX_Specification)"),
            };
        }();
        return o;
    }
};

// A list used as a set; it adds nothing to the list.
template <class Object, class Attribute>
class AttributedSet : public AttributedList<Object, Attribute> {};
