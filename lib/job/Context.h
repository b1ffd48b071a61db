// Context: the routable record at the base of the data model; its forms are driven by its field table.
#pragma once

#include <atomic>
#include <utility>

#include "job/Element.h"
#include "job/ExprContext.h"
#include "job/FieldCodes.h"
#include "job/FieldTable.h"
#include "thread/Semaphore.h"
#include "util/Ref.h"
#include "util/String.h"
#include "util/Vector.h"

class OxStream;

// A record's lock. A record that names its lock (steps, jobs, machines: Context(name, rank)) has it from
// the start; any other record makes its lock, "Context" of rank kRankRecord, when it is first asked
// for. Most records (those embedded in others, list elements) never take theirs and so carry only a
// null pointer.
class ContextLock {
public:
    ContextLock() = default;
    ContextLock(const char* name, int rank);
    ~ContextLock();
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;

    Semaphore& get() const {
        Semaphore* s = sem_.load(std::memory_order_acquire);
        return s ? *s : make();
    }
    operator Semaphore&() const { return get(); }  // NOLINT: the record's lock stands for its semaphore
    Semaphore* operator->() const { return &get(); }
    // Whether the lock has been made.
    bool made() const { return sem_.load(std::memory_order_acquire) != nullptr; }

private:
    Semaphore& make() const;

    mutable std::atomic<Semaphore*> sem_{nullptr};
};

// The lock in slot, made (as a Semaphore of that name and rank) by the first thread that asks for it;
// name must outlive the lock. The owner of slot deletes what it holds.
Semaphore& lazy_semaphore(std::atomic<Semaphore*>& slot, const char* name, int rank);

// A record of named fields that routes itself. Its full form (the body of a type 17 element) is the
// fields of its table as (XDR int code, value) pairs, the base class's fields first, closed by
// kSpecEndOfContext; its fast-path form is the same values in table order without codes.
//
// Reference counts start at 0; the holder that keeps a record takes a reference and the record
// deletes itself when the last one goes. deallocate() does nothing: a record handed out by fetch()
// stays with its holders. A record that a decoder built and nobody took is freed with
// Element::discard().
class Context : public Element, public ExprContext {
public:
    Context();
    ~Context() override;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Element
    OX_Type type() const override { return OX_CONTEXT; }
    OX_Type sub_type() const override { return OX_CONTEXT; }
    // The table's class name ("Context" for the base).
    const char* type_name() const override;
    void deallocate() override {}
    // The full form in the stream's direction: encode() then the end code; decode(code) per code until
    // the end code; free empties every field of the table.
    int route(OxStream& stream) override;

    virtual void clear() {}
    // Writes every field of the table as (code, value); 1 or 0.
    virtual int encode(OxStream& stream);
    // Reads the value of one field. A code the table does not know has its element read and offered to
    // insert(); when nobody takes it, it is dropped (logged once per class and code).
    virtual int decode(OX_Specification spec, OxStream& stream);
    // A new element holding the field's value (the caller deallocates it; a record field answers the
    // record itself); null for a code the table does not know.
    virtual Element* fetch(OX_Specification spec);
    // fetch() of the field with that name, compared without regard to case; null when none.
    Element* fetch(const char* name) override;  // also the variable lookup of expressions
    // do_insert(), then deallocate() on the value; answers the do_insert result.
    virtual int insert(OX_Specification spec, Element* value);
    // Stores the value (converted to the field's kind) into the field; 0 when the code is unknown or the
    // value does not fit. A record value is kept by reference.
    virtual int do_insert(OX_Specification spec, Element* value);
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    // The fast-path form in the stream's direction (1 for a table without fields).
    virtual int routeFastPath(OxStream& stream);
    virtual Element* fetch_reference(OX_Specification) { return nullptr; }
    virtual int display_ref() { return ref_count(); }
    // Taken around routing the record; the base does nothing.
    virtual void contextLock(OxStream*) {}
    virtual void contextReadLock(OxStream*) {}
    virtual void contextUnLock(OxStream*) {}

    // List membership: a new element naming this record (the caller deallocates it), whether a key
    // names it, and whether it is sent at all. The defaults use the table's key field; a table without
    // one gives no key and matches nothing.
    virtual Element* key();
    virtual int matches(Element* key);
    virtual int enableRoute() { return 1; }

    // The class's field table; each routable class overrides it with OX_FIELDS.
    virtual const FieldTable& fields() const { return field_table(); }
    static const FieldTable& field_table();

    // A new record of the sub-type from the factory; null when nobody registered it.
    static Context* allocate_context(int subType);

    // Routes one field code and the value fetch() gives for it (reading: the code and
    // decode()), with the "Routed" trace; where names the caller in the trace. 1 or 0.
    int route_variable(OxStream& stream, OX_Specification spec, const char* where);

protected:
    // Subclasses whose routing takes the record's lock name and rank it.
    Context(const char* lockName, int lockRank);

    // Guards the record while it is routed, for subclasses whose contextLock uses it.
    ContextLock context_lock_;
};

// Logs the outcome of routing one field: "Routed" under debug flag 0x400, or the catalogue
// failure message.
void log_routed(OX_Specification spec, int ok, const char* where);

// A reference on a record held by a field: a Ref traced as "ContextRef". The member form of a nested record
// in a field table.
inline constexpr char kContextRefTag[] = "ContextRef";
template <class T>
class ContextRef : public Ref<T, kContextRefTag> {
public:
    using Ref<T, kContextRefTag>::Ref;
};

// Declares a class's field table: put OX_FIELDS(Class) in the class and define Class::field_table()
// as a function-local static FieldTable whose base is Base::field_table().
// Put it first in the class body: what follows it is public until the next access specifier.
#define OX_FIELDS(Class)                    \
public:                                     \
    static const FieldTable& field_table(); \
    const FieldTable& fields() const override { return Class::field_table(); }

// Configuration stanza: a record named by its stanza name, routed like any record.
class ConfigContext : public Context {
public:
    ConfigContext() = default;
    ~ConfigContext() override = default;

    virtual int append(Element*) { return 0; }
    virtual void init(const string& name) { name_ = name; }
    virtual int verify() { return 0; }
    // Every stanza class defines its defaults; the base reaching here is a broken invariant.
    virtual void init_default();
    virtual int default_is_initialized() { return 0; }
    virtual string getMyName() const { return name_; }

    int insert(OX_Specification, Element*) override { return 0; }
    int do_insert(OX_Specification, Element*) override { return 1; }
    int encode(OxStream&) override { return 0; }
    Element* fetch(OX_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    Element* fetch_reference(OX_Specification) override { return nullptr; }
    void do_init() override {}
    // A new string element holding the stanza's name.
    Element* key() override;
    int matches(Element*) override { return 0; }
    int enableRoute() override { return 1; }

protected:
    string name_;
};

// Four text arrays and two number arrays of a configuration stanza.
class ConfigStringContainer : public Context {
public:
    Vector<string> texts[4];
    Vector<int> numbers[2];
};
