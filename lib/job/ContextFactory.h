// ContextFactory: builds records by context sub-type, so a daemon decodes into the subclasses it installs.
#pragma once

#include "job/Context.h"
#include "job/Element.h"

class OxStream;

// Context sub-types (the XDR int after element type 17). The data model registers a class per
// sub-type; a daemon replaces the allocator of a sub-type to have its own subclass built (the
// central manager builds its step, job and machine subclasses this way). Decoding a sub-type that
// nobody registered, or a record that is not of the class the field or list expects, fails.
//
//   6 machine, 30 job, 50 step, 76 cluster attribute, 84 checkpoint update, 100 reservation,
//   123/125/153/154 processor books, 129-136 and 155 Torusline, 140 fair-share data,
//   156-175 task allocations and cluster messages, 176 and up the rest, 990-999 test records.
class ContextFactory {
public:
    // Installs the allocator of a sub-type and answers the one it replaces (null when none); a null
    // allocator removes the sub-type. The allocator gets the sub-type and answers a new record.
    static ContextAllocator setAllocator(int subType, ContextAllocator fn);
    // A new record of the sub-type (reference count 0); null when nobody registered it or its
    // allocator built something that is not a record.
    static Context* allocate(int subType);
    // As allocate, and also null (the record freed) when it is not a T.
    template <class T>
    static T* allocate_as(int subType) {
        Context* c = allocate(subType);
        if (T* t = dynamic_cast<T*>(c)) return t;
        Element::discard(c);
        return nullptr;
    }

    // Reads the body of a record of the sub-type (the full form, or the fast path when fast is set):
    // into target when it is given (it must be of that sub-type), else into a new record that must
    // pass accepts (null accepts anything). Answers the record read; null on failure, after freeing a
    // new record. Nesting is bounded by the stream.
    static Context* decode_record(OxStream& s, int subType, Context* target, bool (*accepts)(const Context*),
                                  bool fast);
};

// Registers T as the class of a sub-type when the program starts: one static object beside the
// class's field table, in the file that defines the class, so the registration is linked wherever the
// class is.
template <class T>
struct ContextRegistration {
    explicit ContextRegistration(int subType) {
        T::field_table();  // the table names its codes from the start
        ContextFactory::setAllocator(subType, [](int) -> Element* { return new T(); });
    }
};
