// AttributedList: associations, the entries of the list forms and the default machine hooks.
#include "job/AttributedList.h"

#include <atomic>
#include <vector>

#include "job/ContextFactory.h"
#include "job/ModelTypes.h"
#include "log/Log.h"
#include "stream/OxStream.h"

namespace {

// Keeps objects paired with attributes in a linked list, each pair holding a reference on both
// sides for as long as it exists, and supplies the entry-level part of the list's stream forms. A
// received entry goes through read_entry, which picks a held pair, scratch objects or a new
// association, and then read_pair, which reads the two bodies. How objects are made, found and
// merged comes from the ops table given at construction. For machines that table leads to
// process-wide atomic hooks, which install can replace while lists are in use.
std::atomic<AttributedObjectOps<OxMachine>::Hook> g_machine_allocate{nullptr};
std::atomic<AttributedObjectOps<OxMachine>::Hook> g_machine_locate{nullptr};
std::atomic<SharedTwinFn> g_machine_twin{nullptr};
std::atomic<SharedMergeFn> g_machine_merge{nullptr};

// A record read for a key must still be the one the key names: a body whose key field says otherwise
// would put a record under a name it does not carry (a detached machine passing for a known one).
bool still_named_by(Context& object, Element& key) {
    // A class with no key field has nothing to compare, so its objects pass here; Context::matches
    // returns 0 for them and would get each such entry refused.
    return !object.fields().key_field() || object.matches(&key);
}

}  // namespace

// ---- associations ----

AttributedAssociation::AttributedAssociation(Context* object, Context* attribute,
                                             const AttributedListOps& ops)
    : object_(object), attribute_(attribute), ops_(ops) {
    // new_attribute hands over an attribute with count 0, so the reference taken here is its first
    // and the association becomes its owner.
    if (object_) object_->get_ref(ops_.add_tag.c_str());
    if (attribute_) attribute_->get_ref(ops_.add_tag.c_str());
}

AttributedAssociation::~AttributedAssociation() {
    if (attribute_) attribute_->rel_ref(ops_.release_tag.c_str());
    if (object_) object_->rel_ref(ops_.release_tag.c_str());
}

// The new reference is taken before the old one is dropped, so an object kept alive only through
// the old one survives the switch. Null is accepted: the attribute then stays without an object,
// and find_key passes over it.
void AttributedAssociation::setObject(Context* object) {
    if (object == object_) return;
    if (object) object->get_ref(ops_.add_tag.c_str());
    if (object_) object_->rel_ref(ops_.release_tag.c_str());
    object_ = object;
}

// ---- the list ----

const FieldTable& AttributedListBase::field_table() {
    static const FieldTable table("AttributedList", &Context::field_table(),
                                  {field<&AttributedListBase::locate_>(kSpecAttributedListLocate,
                                                                       "AttributedListLocate")});
    return table;
}

// Each association reads its release tag through ops_ while it is deleted. The list holds that
// table by reference, so whoever constructs the base must keep the table alive longer than the
// list.
AttributedListBase::~AttributedListBase() { clearList(); }

// Nothing checks for duplicates: an object inserted twice gets two entries with separate
// attributes, and find returns the first of them.
AttributedAssociation* AttributedListBase::insert_last(Context* object, cursor_t& cur) {
    auto* a = new AttributedAssociation(object, ops_.new_attribute(), ops_);
    list_.insert_last(a, cur);
    return a;
}

void AttributedListBase::clearList() {
    while (AttributedAssociation* a = list_.delete_first()) delete a;
}

// Takes out one association per call, so an object that was appended twice needs two calls.
int AttributedListBase::remove(Context* object) {
    AttributedAssociation* a = find(object);
    if (!a) return 0;
    cursor_t cur = nullptr;
    list_.delete_elem(a, cur);
    delete a;
    return 1;
}

// Compares addresses, so an equal record held elsewhere in memory is not found; find_key is the
// lookup by content.
AttributedAssociation* AttributedListBase::find(Context* object) const {
    cursor_t cur = nullptr;
    while (AttributedAssociation* a = list_.next(cur))
        if (a->object() == object) return a;
    return nullptr;
}

AttributedAssociation* AttributedListBase::find_key(Element* key) const {
    cursor_t cur = nullptr;
    while (AttributedAssociation* a = list_.next(cur))
        if (a->object() && a->object()->matches(key)) return a;
    return nullptr;
}

// ---- stream forms ----

const RoutedList::Form& AttributedListBase::form() const {
    static constexpr Form kForm{kSpecAttributedListElements,
                                kSpecAttributedListUpdateMode,
                                kSpecAttributedListLocate,
                                kSpecNone,
                                ENDOFATTRIBUTEDLIST,
                                "attributed list: update mode that is not an integer refused",
                                true,
                                true};
    return kForm;
}

// pos is the walk's cursor in untyped form, null to start at the head. The entry borrows its
// pointers without taking references, so it is good only while the association stays in the list.
bool AttributedListBase::next_entry(void*& pos, ListEntry& entry) const {
    cursor_t cur = static_cast<cursor_t>(pos);
    AttributedAssociation* a = list_.next(cur);
    pos = cur;
    if (!a) return false;
    entry = ListEntry{a->object(), a->attribute()};
    return true;
}

// The object comes before its attribute on the stream. `into` may be a twin standing in for a
// shared object, while the attribute is read in place.
int AttributedListBase::read_pair(OxStream& s, Context* object, Context* attribute, bool fast) {
    return read_shared(s, *object, ops_.twin, ops_.merge, [&](Context& into) -> int {
        if (!fast) {
            Element* o = &into;
            Element* at = attribute;
            return Element::route_decode(s, o) && Element::route_decode(s, at);
        }
        // The result is kept in rc instead of being returned at once, so that a failed read also
        // leaves the nesting level it entered.
        if (!s.enterNested()) return 0;
        int rc = into.routeFastPath(s) && attribute->routeFastPath(s);
        s.leaveNested();
        return rc;
    });
}

int AttributedListBase::read_entry(OxStream& s, Element& key, const ListEntry* held, int mode, bool fast,
                                   ListEntry& appended) {
    // The fast form has a sub-type number ahead of the object. It must be consumed though its
    // value is not used, or the reads that follow would start at the wrong place.
    if (fast) {
        int subType = 0;  // the object's own class decides
        if (!s.route(subType)) return 0;
    }
    if (held) {
        if (!read_pair(s, held->object, held->attribute, fast)) return 0;
        // The check can only follow the read, because the body itself brings the key field.
        // appended stays untouched, since no association was added.
        if (!still_named_by(*held->object, key)) return s.refuse("attributed list: an entry renames its record");
        return 1;
    }

    if (mode == 2) {
        // Membership does not change: read the entry into scratch objects and drop them.
        Context* o = ops_.blank();
        if (!o) return s.refuse("attributed list: no scratch object for an unmatched entry");
        Context* at = ops_.new_attribute();
        int rc = read_pair(s, o, at, fast);
        // Both scratch objects are given up whether or not the read worked; rc still reports a bad
        // entry to the caller.
        Element::discard(o);
        Element::discard(at);
        return rc;
    }

    Context* object = locate_ ? ops_.locate(key) : ops_.allocate(key);
    if (!object) return s.refuse("attributed list: no object for a received key (locate %d)", locate_);
    cursor_t cur = nullptr;
    AttributedAssociation* a = insert_last(object, cur);
    // A lookup brings its own reference, which may go only once the association holds one: a count
    // of n becomes n+1, n+2, then n+1. An allocated object starts at 0 and has just the
    // association's, so there is nothing to drop.
    if (locate_) object->rel_ref(ops_.decode_where.c_str());
    if (read_pair(s, object, a->attribute(), fast)) {
        if (still_named_by(*object, key)) {
            appended = ListEntry{object, a->attribute()};
            return 1;
        }
        s.refuse("attributed list: an entry renames its record");
    }
    // An entry that could not be read is not kept half made.
    list_.delete_elem(a, cur);
    // Unlinking comes first, then the delete gives back the association's references; a newly
    // allocated object goes from 1 back to 0.
    delete a;
    return 0;
}

Element* AttributedListBase::fetch(OX_Specification spec) {
    if (spec == kSpecAttributedListLocate) return Context::fetch(spec);
    log_fetch_unknown(ops_.fetch_where.c_str(), spec);
    log_fetch_null(ops_.fetch_where.c_str(), spec);
    return nullptr;
}

int AttributedListBase::insert(OX_Specification spec, Element* value) {
    if (spec == kSpecAttributedListLocate && value) {
        int v = 0;
        // A float is ignored, not converted, and locate_ then keeps its old value.
        if (value->type() != OX_FLOAT && value->to_int(v)) locate_ = v;
    }
    if (value) value->deallocate();
    return 1;
}

// ---- machines ----

Context* AttributedObjectOps<OxMachine>::allocate(Element& key) {
    // The hook is loaded once into h, so the pointer tested is the pointer called even if install
    // runs in between.
    if (Hook h = g_machine_allocate.load(std::memory_order_acquire)) return h(key);
    return ContextFactory::allocate(kTypeMachine);
}

Context* AttributedObjectOps<OxMachine>::locate(Element& key) {
    if (Hook h = g_machine_locate.load(std::memory_order_acquire)) return h(key);
    // With the locate flag set and no hook installed, read_entry refuses a key the list does not
    // already hold.
    return nullptr;
}

// Goes past the allocate hook, so an entry that is only read and dropped does not reach the
// machine layer's allocator.
Context* AttributedObjectOps<OxMachine>::blank() { return ContextFactory::allocate(kTypeMachine); }

Context* AttributedObjectOps<OxMachine>::twin(Context& shared) {
    if (SharedTwinFn h = g_machine_twin.load(std::memory_order_acquire)) return h(shared);
    return nullptr;
}

void AttributedObjectOps<OxMachine>::merge(OxStream& s, Context& shared, Context& copy) {
    if (SharedMergeFn h = g_machine_merge.load(std::memory_order_acquire)) h(s, shared, copy);
}

void AttributedObjectOps<OxMachine>::install(Hook allocate, Hook locate, SharedTwinFn twin,
                                             SharedMergeFn merge) {
    // The twin is stored last on purpose: a reader that sees the new twin through its acquire load
    // also sees the merge stored before it. In the other order, data could be read into a twin
    // with no merge to hand it on.
    g_machine_allocate.store(allocate, std::memory_order_release);
    g_machine_locate.store(locate, std::memory_order_release);
    g_machine_merge.store(merge, std::memory_order_release);
    g_machine_twin.store(twin, std::memory_order_release);
}
