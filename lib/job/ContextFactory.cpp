// ContextFactory: the sub-type registry of the elements and the decoding of one record body.
#include "job/ContextFactory.h"

#include "stream/OxStream.h"

// Registration and allocation are handed on to Element, so no registry is kept here. decode_record
// settles which record to fill, through allocate when the caller gives none, and only then lets
// that record read its own body from the stream.
ContextAllocator ContextFactory::setAllocator(int subType, ContextAllocator fn) {
    return Element::registerContextAllocator(subType, fn);
}

Context* ContextFactory::allocate(int subType) {
    Element* e = Element::allocateContext(subType);
    if (!e) return nullptr;
    if (auto* c = dynamic_cast<Context*>(e)) return c;
    Element::discard(e);
    return nullptr;
}

Context* ContextFactory::decode_record(OxStream& s, int subType, Context* target, bool (*accepts)(const Context*),
                                       bool fast) {
    Context* rec = target;
    if (rec) {
        // The body's layout follows the record's class, so a held record of sub-type 50 offered
        // sub-type 30 is refused before any of the body is read.
        if (rec->sub_type() != subType) {
            s.refuse("record of type %d refused where type %d is held", subType, int(rec->sub_type()));
            return nullptr;
        }
    } else {
        rec = allocate(subType);
        if (!rec) {
            s.refuse("context of unregistered type %d refused", subType);
            return nullptr;
        }
        if (accepts && !accepts(rec)) {
            s.refuse("context of type %d (%s) refused where another class is expected", subType, rec->type_name());
            Element::discard(rec);
            return nullptr;
        }
    }
    int rc = 0;
    // When nesting is refused, rc stays 0 and leaveNested is not called, so the two calls stay
    // paired.
    if (s.enterNested()) {
        rc = fast ? rec->routeFastPath(s) : rec->route(s);
        s.leaveNested();
    }
    if (rc) return rec;
    // A failed read may leave target partly filled; it still belongs to the caller.
    if (!target) Element::discard(rec);
    return nullptr;
}
