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

private:
    Context* object_;
    Context* attribute_;
    const AttributedListOps& ops_;
};

// The untyped list: every stream form and the list operations, over Context objects. The typed
// AttributedList below only adds the element types, so that a class may hold a list of objects
// whose class it only declares.
//
// Stream forms (codes 2001 the entries, 2002 the update mode, 2003 the locate flag):
//   tagged    [2003 int] 2002 int 2001 (key, object, attribute)... ".end of attributed list."
//   fast path [locate] mode (key, sub-type, object, attribute)... ".end of attributed list."
//   older fast path (peers below 200): [locate] mode count (key, sub-type, object, attribute)...
// The locate flag is left out for peers of version 99 and below, by writers and readers alike.
class AttributedListBase : public Context {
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

    // Tagged form; reading, the update mode received does not outlive the list; freeing empties it.
    int route(OxStream& s) override;
    int encode(OxStream& s) override;
    int decode(OX_Specification spec, OxStream& s) override;
    Element* fetch(OX_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // 2003 sets the locate flag; the value is released in every case; always 1.
    int insert(OX_Specification spec, Element* value) override;

    int routeFastPath(OxStream& s) override;
    virtual int encodeFastPath(OxStream& s);
    virtual int encodeFastPathToPreVelmar(OxStream& s);
    virtual int decodeFastPath(OxStream& s);

protected:
    explicit AttributedListBase(const AttributedListOps& ops) : ops_(ops) {}

private:
    // Reads one entry whose key has been read: into the association it names, into a new one, or
    // (update mode 2, no match) into scratch objects that are dropped.
    int read_entry(OxStream& s, Element& key, int mode, bool fast);
    int read_pair(OxStream& s, Context* object, Context* attribute, bool fast);
    int write_entry(OxStream& s, AttributedAssociation* a, bool fast);
    int write_fast_header(OxStream& s, int savedLocate, bool withLocate);

    const AttributedListOps& ops_;
    int locate_ = 0;
    UiList<AttributedAssociation> list_;
};

// How an object class is made and found: Object::allocate(key) and Object::locate(key) where the class
// has them, else a new default object and no lookup.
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
};

// Machines are made by the machine layer. Until it installs its own, a received machine is a new
// record of context sub-type 6 from the factory (where the machine class, or a daemon's subclass, is
// registered) and no machine is located.
template <>
struct AttributedObjectOps<OxMachine> {
    using Hook = Context* (*)(Element& key);
    static Context* allocate(Element& key);
    static Context* locate(Element& key);
    static Context* blank();
    // Installs the machine layer's allocate and locate (null: the defaults); answers nothing.
    static void install(Hook allocate, Hook locate);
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
