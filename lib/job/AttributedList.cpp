// AttributedList: associations, the three stream forms and the default machine hooks.
#include "job/AttributedList.h"

#include <atomic>
#include <vector>

#include "job/ContextFactory.h"
#include "job/ModelTypes.h"
#include "log/Log.h"
#include "stream/OxStream.h"

namespace {

// Peers of these versions and below get the shorter forms.
constexpr int kNoLocateVersion = 99;
constexpr int kCountedFormVersion = 199;
constexpr int kAssumedReaderVersion = 212;

bool is_end_marker(const Element& key) {
    string text;
    return key.type() == OX_STRING && key.to_string(text) == ENDOFATTRIBUTEDLIST;
}

bool peer_at_most(const OxStream& s, int version) {
    return s.peerVersionKnown() && s.peerVersion() <= version;
}

// The locate value a writer sends: setting 0 sends 0, 2 the list's own flag, any other 1.
int locate_to_send(int setting, int own) { return setting == 0 ? 0 : (setting == 2 ? own : 1); }

int route_end_marker(OxStream& s) {
    StringElement marker(ENDOFATTRIBUTEDLIST);
    return s.route(static_cast<Element&>(marker));
}

std::atomic<AttributedObjectOps<OxMachine>::Hook> g_machine_allocate{nullptr};
std::atomic<AttributedObjectOps<OxMachine>::Hook> g_machine_locate{nullptr};

}  // namespace

// ---- associations ----

AttributedAssociation::AttributedAssociation(Context* object, Context* attribute,
                                             const AttributedListOps& ops)
    : object_(object), attribute_(attribute), ops_(ops) {
    if (object_) object_->get_ref(ops_.add_tag.c_str());
    if (attribute_) attribute_->get_ref(ops_.add_tag.c_str());
}

AttributedAssociation::~AttributedAssociation() {
    if (attribute_) attribute_->rel_ref(ops_.release_tag.c_str());
    if (object_) object_->rel_ref(ops_.release_tag.c_str());
}

// ---- the list ----

const FieldTable& AttributedListBase::field_table() {
    static const FieldTable table("AttributedList", &Context::field_table(),
                                  {field<&AttributedListBase::locate_>(kSpecAttributedListLocate,
                                                                       "AttributedListLocate")});
    return table;
}

AttributedListBase::~AttributedListBase() { clearList(); }

AttributedAssociation* AttributedListBase::insert_last(Context* object, cursor_t& cur) {
    auto* a = new AttributedAssociation(object, ops_.new_attribute(), ops_);
    list_.insert_last(a, cur);
    return a;
}

void AttributedListBase::clearList() {
    while (AttributedAssociation* a = list_.delete_first()) delete a;
}

int AttributedListBase::remove(Context* object) {
    AttributedAssociation* a = find(object);
    if (!a) return 0;
    cursor_t cur = nullptr;
    list_.delete_elem(a, cur);
    delete a;
    return 1;
}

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

int AttributedListBase::route(OxStream& s) {
    switch (s.op()) {
        case XDR_FREE: clearList(); return 1;
        case XDR_ENCODE: return Context::route(s);
        case XDR_DECODE: {
            const int mode = s.decodeMode();
            int rc = Context::route(s);
            s.setDecodeMode(mode);
            return rc;
        }
    }
    return 0;
}

int AttributedListBase::encode(OxStream& s) {
    const int saved = s.locateOverride();
    s.setLocateOverride(2);
    if (!peer_at_most(s, kNoLocateVersion)) {
        // The flag pair does not decide the outcome.
        if (saved == 2) {
            route_variable(s, kSpecAttributedListLocate, ops_.encode_where.c_str());
        } else {
            context_list_detail::route_flag_value(s, kSpecAttributedListLocate, saved != 0 ? 1 : 0,
                                                  ops_.encode_where.c_str());
        }
    }
    int rc = context_list_detail::route_flag_value(s, kSpecAttributedListUpdateMode, s.decodeMode(),
                                                   ops_.encode_where.c_str());
    int tag = kSpecAttributedListElements;
    s.route(tag);
    cursor_t cur = nullptr;
    while (rc) {
        AttributedAssociation* a = list_.next(cur);
        if (!a) break;
        if (!a->object() || a->object()->enableRoute() != 1) continue;
        rc = write_entry(s, a, false);
    }
    if (rc) rc = route_end_marker(s);
    s.setLocateOverride(saved);
    return rc ? 1 : 0;
}

int AttributedListBase::write_entry(OxStream& s, AttributedAssociation* a, bool fast) {
    Context* object = a->object();
    Element* key = object->key();
    int ok = s.route(key);
    if (key) key->deallocate();
    if (!ok) return 0;
    if (fast) {
        int subType = object->sub_type();
        return s.route(subType) && object->routeFastPath(s) && a->attribute()->routeFastPath(s);
    }
    Element* o = object;
    Element* at = a->attribute();
    return s.route(o) && s.route(at);
}

int AttributedListBase::decode(OX_Specification spec, OxStream& s) {
    switch (spec) {
        case kSpecAttributedListUpdateMode: {
            int mode = 0;
            if (!context_list_detail::decode_merge_mode(
                    s, "attributed list: update mode that is not an integer refused", &mode))
                return 0;
            if (mode == 0) clearList();
            return 1;
        }
        case kSpecAttributedListElements: {
            const int mode = s.decodeMode();
            for (;;) {
                Element* key = nullptr;
                if (!Element::route_decode(s, key)) return 0;
                if (key->is_null() || is_end_marker(*key)) {
                    Element::discard(key);
                    return 1;
                }
                int ok = read_entry(s, *key, mode, false);
                Element::discard(key);
                if (!ok) return 0;
            }
        }
        default: return Context::decode(spec, s);
    }
}

int AttributedListBase::read_pair(OxStream& s, Context* object, Context* attribute, bool fast) {
    if (!fast) {
        Element* o = object;
        Element* at = attribute;
        return Element::route_decode(s, o) && Element::route_decode(s, at);
    }
    if (!s.enterNested()) return 0;
    int rc = object->routeFastPath(s) && attribute->routeFastPath(s);
    s.leaveNested();
    return rc;
}

int AttributedListBase::read_entry(OxStream& s, Element& key, int mode, bool fast) {
    AttributedAssociation* a = (mode == 1 || mode == 2) && list_.count() > 0 ? find_key(&key) : nullptr;
    if (a) return read_pair(s, a->object(), a->attribute(), fast);

    if (mode == 2) {
        // Membership does not change: read the entry into scratch objects and drop them.
        Context* o = ops_.blank();
        if (!o) return s.refuse("attributed list: no scratch object for an unmatched entry");
        Context* at = ops_.new_attribute();
        int rc = read_pair(s, o, at, fast);
        Element::discard(o);
        Element::discard(at);
        return rc;
    }

    Context* object = locate_ ? ops_.locate(key) : ops_.allocate(key);
    if (!object) return s.refuse("attributed list: no object for a received key (locate %d)", locate_);
    cursor_t cur = nullptr;
    a = insert_last(object, cur);
    if (locate_) object->rel_ref(ops_.decode_where.c_str());
    if (read_pair(s, object, a->attribute(), fast)) return 1;
    // An entry that could not be read is not kept half made.
    list_.delete_elem(a, cur);
    delete a;
    return 0;
}

Element* AttributedListBase::fetch(OX_Specification spec) {
    if (spec == kSpecAttributedListLocate) return Context::fetch(spec);
    dprintfx(0x81, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
             ops_.fetch_where.c_str(), specification_name(spec), long(spec));
    dprintfx(0x81, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             dprintf_command(), ops_.fetch_where.c_str(), specification_name(spec), long(spec));
    return nullptr;
}

int AttributedListBase::insert(OX_Specification spec, Element* value) {
    if (spec == kSpecAttributedListLocate && value) {
        int v = 0;
        if (value->type() != OX_FLOAT && value->to_int(v)) locate_ = v;
    }
    if (value) value->deallocate();
    return 1;
}

int AttributedListBase::routeFastPath(OxStream& s) {
    switch (s.op()) {
        case XDR_ENCODE: return encodeFastPath(s);
        case XDR_DECODE: return decodeFastPath(s);
        case XDR_FREE: return 0;
    }
    return 0;
}

int AttributedListBase::write_fast_header(OxStream& s, int savedLocate, bool withLocate) {
    if (withLocate) {
        int locate = locate_to_send(savedLocate, locate_);
        if (!s.route(locate)) return 0;
    }
    int mode = s.decodeMode();
    return s.route(mode);
}

int AttributedListBase::encodeFastPath(OxStream& s) {
    if (peer_at_most(s, kCountedFormVersion)) return encodeFastPathToPreVelmar(s);
    const int saved = s.locateOverride();
    s.setLocateOverride(2);
    int rc = write_fast_header(s, saved, true);
    cursor_t cur = nullptr;
    while (rc) {
        AttributedAssociation* a = list_.next(cur);
        if (!a) break;
        if (!a->object() || a->object()->enableRoute() != 1) continue;
        rc = write_entry(s, a, true);
    }
    if (rc) rc = route_end_marker(s);
    s.setLocateOverride(saved);
    return rc ? 1 : 0;
}

int AttributedListBase::encodeFastPathToPreVelmar(OxStream& s) {
    const int saved = s.locateOverride();
    s.setLocateOverride(2);
    int rc = write_fast_header(s, saved, !peer_at_most(s, kNoLocateVersion));
    std::vector<AttributedAssociation*> sent;
    cursor_t cur = nullptr;
    while (AttributedAssociation* a = list_.next(cur))
        if (a->object() && a->object()->enableRoute() == 1) sent.push_back(a);
    if (rc) {
        int n = static_cast<int>(sent.size());
        rc = s.route(n);
    }
    for (size_t k = 0; rc && k < sent.size(); ++k) rc = write_entry(s, sent[k], true);
    s.setLocateOverride(saved);
    return rc ? 1 : 0;
}

int AttributedListBase::decodeFastPath(OxStream& s) {
    const int version = s.peerVersionKnown() ? s.peerVersion() : kAssumedReaderVersion;
    // A peer of version 99 or below writes no locate value, so none is read from it.
    if (version > kNoLocateVersion && !s.route(locate_)) {
        s.setDecodeMode(1);
        return 0;
    }
    int mode = 0;
    if (!s.route(mode)) return 0;
    s.setDecodeMode(mode);
    if (mode == 0) clearList();
    int remaining = -1;
    if (version <= kCountedFormVersion) {
        if (!s.route(remaining)) return 0;
        if (remaining <= 0) return 1;
    }
    for (; remaining != 0; remaining -= remaining > 0 ? 1 : 0) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) return 0;
        if (is_end_marker(*key)) {
            Element::discard(key);
            return 1;
        }
        int subType = 0;
        int ok = !key->is_null() && s.route(subType) && read_entry(s, *key, mode, true);
        Element::discard(key);
        if (!ok) return 0;
    }
    return 1;
}

// ---- machines ----

Context* AttributedObjectOps<OxMachine>::allocate(Element& key) {
    if (Hook h = g_machine_allocate.load(std::memory_order_acquire)) return h(key);
    return ContextFactory::allocate(kTypeMachine);
}

Context* AttributedObjectOps<OxMachine>::locate(Element& key) {
    if (Hook h = g_machine_locate.load(std::memory_order_acquire)) return h(key);
    return nullptr;
}

Context* AttributedObjectOps<OxMachine>::blank() { return ContextFactory::allocate(kTypeMachine); }

void AttributedObjectOps<OxMachine>::install(Hook allocate, Hook locate) {
    g_machine_allocate.store(allocate, std::memory_order_release);
    g_machine_locate.store(locate, std::memory_order_release);
}
