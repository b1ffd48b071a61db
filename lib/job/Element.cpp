// The value elements, their wire forms and expression operations, the context registry and element routing.
#include "job/Element.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "stream/OxStream.h"

namespace {

// ---- registry of context allocators ----

struct Registry {
    // Shared for look-ups, exclusive for registerContextAllocator.
    std::shared_mutex lock;
    // Keyed by context sub type. A null allocator is never stored: registering null erases the
    // entry.
    std::unordered_map<int, ContextAllocator> allocators;
};

// The function-local static is built on first use, so a registration made during the static
// initialization of another source file finds the map ready.
Registry& registry() {
    static Registry r;
    return r;
}

// ---- operand helpers shared by the value elements ----

// A numeric operand: integers are kept exact, floats as double.
struct Number {
    // Chooses the arithmetic: one float operand is enough to have both sides read from f.
    bool is_float = false;
    bool is_int32 = false;  // an integer element (type 29)
    // Set for integer operands only; it stays 0 for a float.
    int64_t i = 0;
    double f = 0.0;
};

// Fills f for integers too, so mixed operands need no further conversion. Logicals, strings,
// arrays and contexts are not numbers and answer false, which makes TRUE + 1 undefined.
bool numberOf(const Element* e, Number& n) {
    if (!e) return false;
    switch (e->type()) {
        case OX_INTEGER:
            n.is_int32 = true;
            [[fallthrough]];
        case OX_INT64:
            e->to_int64(n.i);
            // Integers beyond 2^53 may be rounded here, which matters only when the other operand
            // is a float.
            n.f = static_cast<double>(n.i);
            return true;
        case OX_FLOAT:
            n.is_float = true;
            e->to_float(n.f);
            return true;
        default:
            return false;
    }
}

// Truth of an operand of && and ||: logicals and integers; -1 when it has none (undefined).
int truthOf(const Element* e) {
    if (!e) return -1;
    int64_t v = 0;
    switch (e->type()) {
        case OX_LOGICAL:
        case OX_INTEGER:
        case OX_INT64:
            e->to_int64(v);
            return v != 0 ? 1 : 0;
        default:
            return -1;
    }
}

// Keeps the 32-bit type while both operands had it and the value fits. 2147483647 + 1 becomes the
// int64 2147483648, whereas an int64 operand keeps the result int64 however small it is.
Element* integerResult(int64_t v, bool int32Operands) {
    if (int32Operands && v >= INT_MIN && v <= INT_MAX) return new IntegerElement(static_cast<int>(v));
    return new Int64Element(v);
}

// Computes a new element from two numbers; nullptr stands for undefined: an operand that is no
// number, a zero divisor, an unknown operator or a result that does not fit in 64 bits. Integer
// division truncates, so 7 / 2 is 3 and -7 / 2 is -3, while 7 / 2.0 is 3.5.
Element* valueArithmetic(const Element* lhs, const Element* rhs, int op) {
    Number a, b;
    if (!numberOf(lhs, a) || !numberOf(rhs, b)) return nullptr;
    if (a.is_float || b.is_float) {
        double r = 0.0;
        switch (op) {
            case OX_OP_PLUS: r = a.f + b.f; break;
            case OX_OP_MINUS: r = a.f - b.f; break;
            case OX_OP_MULTIPLY: r = a.f * b.f; break;
            case OX_OP_DIVIDE:
                if (b.f == 0.0) return nullptr;
                r = a.f / b.f;
                break;
            case OX_OP_MODULO:
                if (b.f == 0.0) return nullptr;
                // The remainder takes the sign of the dividend, as the integer % does: -7.5 modulo
                // 2 is -1.5.
                r = std::fmod(a.f, b.f);
                break;
            default: return nullptr;
        }
        return new FloatElement(r);
    }
    int64_t r = 0;
    switch (op) {
        case OX_OP_PLUS:
            // Signed overflow is undefined behavior in C++, so the builtins detect it and the
            // expression becomes undefined instead of wrapping.
            if (__builtin_add_overflow(a.i, b.i, &r)) return nullptr;
            break;
        case OX_OP_MINUS:
            if (__builtin_sub_overflow(a.i, b.i, &r)) return nullptr;
            break;
        case OX_OP_MULTIPLY:
            if (__builtin_mul_overflow(a.i, b.i, &r)) return nullptr;
            break;
        case OX_OP_DIVIDE:
            // INT64_MIN / -1 would be 2^63, one more than int64_t can hold, and the division
            // itself can trap.
            if (b.i == 0 || (a.i == INT64_MIN && b.i == -1)) return nullptr;
            r = a.i / b.i;
            break;
        case OX_OP_MODULO:
            if (b.i == 0) return nullptr;
            // A remainder by -1 is 0 for any dividend. Answering it directly avoids INT64_MIN %
            // -1, which overflows just as the division does.
            r = b.i == -1 ? 0 : a.i % b.i;
            break;
        default: return nullptr;
    }
    return integerResult(r, a.is_int32 && b.is_int32);
}

// Orders two comparable operands: -1, 0 or 1 in *order; false when they do not compare.
bool orderOf(const Element* lhs, const Element* rhs, int* order) {
    Number a, b;
    if (numberOf(lhs, a) && numberOf(rhs, b)) {
        if (a.is_float || b.is_float) {
            // NaN has no order, so even != with a NaN operand ends up undefined rather than TRUE.
            if (std::isnan(a.f) || std::isnan(b.f)) return false;
            *order = a.f < b.f ? -1 : (a.f > b.f ? 1 : 0);
        } else {
            *order = a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
        }
        return true;
    }
    if (lhs && rhs && lhs->type() == OX_STRING && rhs->type() == OX_STRING) {
        const string& x = static_cast<const StringElement*>(lhs)->value();
        const string& y = static_cast<const StringElement*>(rhs)->value();
        size_t n = std::min(x.size(), y.size());
        // Bytes are compared as unsigned values and case counts. The shared prefix decides first,
        // then the length: "ab" and "abc" agree over two bytes, and the shorter one sorts first.
        // With n of 0 memcmp is not called, so no data pointer is needed.
        int c = n ? std::memcmp(x.data(), y.data(), n) : 0;
        if (c == 0) c = x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
        *order = c < 0 ? -1 : (c > 0 ? 1 : 0);
        return true;
    }
    return false;
}

// Equality that does not order: logicals, and a string against a string array (membership).
bool equalityOf(const Element* lhs, const Element* rhs, bool* equal) {
    if (!lhs || !rhs) return false;
    if (lhs->type() == OX_LOGICAL && rhs->type() == OX_LOGICAL) {
        *equal =
            static_cast<const LogicalElement*>(lhs)->value() == static_cast<const LogicalElement*>(rhs)->value();
        return true;
    }
    // The array may stand on either side. If neither operand is one, list is rhs and the type test
    // below turns the pair away; two arrays fail on the item type.
    const Element* list = lhs->type() == OX_ARRAY ? lhs : rhs;
    const Element* item = list == lhs ? rhs : lhs;
    if (list->type() == OX_ARRAY && item->type() == OX_STRING) {
        auto* array = static_cast<const ArrayElement*>(list);
        // A string against an array of numbers does not compare, which is different from not being
        // a member: both == and != are undefined.
        if (array->item_type() != OX_STRING) return false;
        *equal = array->contains(static_cast<const StringElement*>(item)->value());
        return true;
    }
    return false;
}

// Evaluates && and || with three truth values and the comparisons through orderOf, then
// equalityOf. Returns a new LogicalElement, or nullptr for undefined; null operands are allowed
// and count as undefined.
Element* valueLogical(const Element* lhs, const Element* rhs, int op) {
    if (op == OX_OP_AND || op == OX_OP_OR) {
        int a = truthOf(lhs), b = truthOf(rhs);
        // The decider is the truth that settles the operator alone: 0 for &&, 1 for ||. So FALSE
        // && undefined is FALSE and TRUE || undefined is TRUE, whichever side is undefined, while
        // TRUE && undefined stays undefined.
        int decider = op == OX_OP_AND ? 0 : 1;
        if (a == decider || b == decider) return new LogicalElement(decider == 1);
        if (a < 0 || b < 0) return nullptr;
        return new LogicalElement(op == OX_OP_AND ? (a && b) : (a || b));
    }
    int order = 0;
    if (orderOf(lhs, rhs, &order)) {
        switch (op) {
            case OX_OP_LT: return new LogicalElement(order < 0);
            case OX_OP_LE: return new LogicalElement(order <= 0);
            case OX_OP_GT: return new LogicalElement(order > 0);
            case OX_OP_GE: return new LogicalElement(order >= 0);
            case OX_OP_EQ: return new LogicalElement(order == 0);
            case OX_OP_NE: return new LogicalElement(order != 0);
            default: return nullptr;
        }
    }
    bool equal = false;
    // Reached only by operands without an order. For membership != means "not in the list", so
    // against an empty string array it is TRUE.
    if ((op == OX_OP_EQ || op == OX_OP_NE) && equalityOf(lhs, rhs, &equal))
        return new LogicalElement(op == OX_OP_EQ ? equal : !equal);
    return nullptr;
}

// Writes the type, then the sub type for a context only, then the body. route_decode reads in this
// order, so the two must change together.
int writeElement(OxStream& s, Element* e) {
    int type = e ? e->type() : OX_NULL;
    if (!s.route(type)) return 0;
    // A null pointer travels as the bare type OX_NULL with no body, and a reader with an empty
    // slot gets a NullElement for it.
    if (!e) return 1;
    if (type == OX_CONTEXT) {
        int subType = e->sub_type();
        if (!s.route(subType)) return 0;
    }
    return e->route(s);
}

}  // namespace

const char* type_to_string(int type) {
    switch (type) {
        case OX_NULL: return "null";
        case OX_ARRAY: return "array";
        case OX_CONTEXT: return "Context";
        case OX_LOGICAL: return "logical";
        case OX_FLOAT: return "float";
        case OX_INT64: return "int64";
        case OX_INTEGER: return "integer";
        case OX_STRING: return "string";
        default: return "unknown";
    }
}

// ---- Element defaults ----

string& Element::to_string(string& out) const {
    // An element type without a text form clears the caller's string, so no earlier contents
    // remain.
    out.clear();
    return out;
}

// The numeric conversions and to_vector answer 0 when there is no such conversion and leave the
// output untouched.
int Element::to_int(int&) const { return 0; }
int Element::to_int64(int64_t&) const { return 0; }
int Element::to_float(double&) const { return 0; }
int Element::to_vector(GenericVector&) const { return 0; }

void Element::deallocate() {
    // Deletes only an element nobody holds a reference to; otherwise the call has no effect.
    if (ref_count() == 0) delete this;
}

// Types without a body succeed without touching the stream; their type number says it all.
int Element::route(OxStream&) { return 1; }

// A null result means undefined, so a type supports only the operators it overrides.
Element* Element::arithmetic(const Element*, int) const { return nullptr; }
Element* Element::logical(const Element*, int) const { return nullptr; }
Element* Element::unary_plus() const { return nullptr; }
Element* Element::unary_minus() const { return nullptr; }
Element* Element::unary_not() const { return nullptr; }
// Returns this same element, not a duplicate, so a change through the result shows in the
// original.
Element* Element::copy() { return this; }

bool Element::is_number() const {
    // Logicals are left out although they convert to integers.
    OX_Type t = type();
    return t == OX_INTEGER || t == OX_INT64 || t == OX_FLOAT;
}

Element* Element::allocate_null() { return new NullElement(); }
Element* Element::allocate_int(int value) { return new IntegerElement(value); }
Element* Element::allocate_int64(int64_t value) { return new Int64Element(value); }
Element* Element::allocate_float(double value) { return new FloatElement(value); }
Element* Element::allocate_logical(bool value) { return new LogicalElement(value); }
Element* Element::allocate_string(const string& value) { return new StringElement(value); }

ArrayElement* Element::allocate_array(OX_Type itemType) { return new ArrayElement(itemType); }

ArrayElement* Element::allocate_array(const std::vector<int>& items) {
    auto* a = new ArrayElement(OX_INTEGER);
    // Each int passes the range check in append, so its result needs no test.
    for (int v : items) a->append(v);
    return a;
}

ArrayElement* Element::allocate_array(const std::vector<int64_t>& items) {
    auto* a = new ArrayElement(OX_INT64);
    for (int64_t v : items) a->append(v);
    return a;
}

ArrayElement* Element::allocate_array(const std::vector<string>& items) {
    auto* a = new ArrayElement(OX_STRING);
    for (const string& v : items) a->append(v);
    return a;
}

// Creates an element with its default value for route_decode to fill. subType matters only for a
// context. nullptr means the type is unknown or the context is not registered.
Element* Element::allocate(int type, int subType) {
    switch (type) {
        case OX_NULL: return new NullElement();
        case OX_INTEGER: return new IntegerElement();
        case OX_INT64: return new Int64Element();
        case OX_FLOAT: return new FloatElement();
        case OX_LOGICAL: return new LogicalElement();
        case OX_STRING: return new StringElement();
        case OX_ARRAY: return new ArrayElement();
        case OX_CONTEXT: return allocateContext(subType);
        default: return nullptr;
    }
}

// Installs, replaces or, with a null fn, removes the allocator of a sub type. The previous one is
// returned, null if there was none, so a caller can put it back.
ContextAllocator Element::registerContextAllocator(int subType, ContextAllocator fn) {
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    ContextAllocator previous = nullptr;
    auto it = r.allocators.find(subType);
    if (it != r.allocators.end()) {
        previous = it->second;
        if (!fn) r.allocators.erase(it);
    }
    if (fn) r.allocators[subType] = fn;
    return previous;
}

Element* Element::allocateContext(int subType) {
    // The pointer is copied under the shared lock and called after its release. An allocator may
    // therefore use the registry itself, even to register, without deadlock.
    ContextAllocator fn = nullptr;
    {
        Registry& r = registry();
        std::shared_lock guard(r.lock);
        auto it = r.allocators.find(subType);
        if (it != r.allocators.end()) fn = it->second;
    }
    return fn ? fn(subType) : nullptr;
}

void Element::discard(Element* e) {
    // Accepts null, and leaves a referenced element to its holders.
    if (e && e->ref_count() == 0) delete e;
}

// Reads type, sub type and body. An empty target is allocated from the type on the wire; an
// existing one is filled in place and must match that type, so its address stays valid for whoever
// holds it.
int Element::route_decode(OxStream& s, Element*& target) {
    if (!s.decoding()) return 0;
    int type = 0;
    int subType = 0;
    if (!s.route(type)) return 0;
    if (type == OX_CONTEXT && !s.route(subType)) return 0;
    // Remembers who made the element, because only one allocated here may be thrown away on
    // failure.
    const bool fresh = target == nullptr;
    if (fresh) {
        target = allocate(type, subType);
        if (!target) {
            if (type == OX_CONTEXT) return s.refuse("context of unregistered type %d refused", subType);
            return s.refuse("element of unknown type %d refused", type);
        }
    } else if (target->type() != type || (type == OX_CONTEXT && target->sub_type() != subType)) {
        return s.refuse("element of type %d/%d refused where type %d/%d is expected", type, subType,
                        static_cast<int>(target->type()), static_cast<int>(target->sub_type()));
    }
    int rc = 0;
    // leaveNested is called only after enterNested succeeded, which keeps the two balanced. When
    // entry is refused, rc stays 0 and the body is not read.
    if (s.enterNested()) {
        rc = target->route(s);
        s.leaveNested();
    }
    // The caller gets null back instead of a half-read element. A target that existed before is
    // kept, though its contents may be partly overwritten.
    if (!rc && fresh) {
        discard(target);
        target = nullptr;
    }
    return rc ? 1 : 0;
}

// ---- element routing on the stream ----

int OxStream::route(Element*& e) {
    switch (op()) {
        case XDR_ENCODE: return writeElement(*this, e);
        case XDR_DECODE: return Element::route_decode(*this, e);
        case XDR_FREE:
            if (e) e->deallocate();
            e = nullptr;
            return 1;
    }
    return 0;
}

int OxStream::route(Element* const& e) {
    switch (op()) {
        case XDR_ENCODE: return writeElement(*this, e);
        case XDR_DECODE: {
            // The pointer is const, so there is nowhere to store a new element and null cannot be
            // decoded into.
            if (!e) return 0;
            // route_decode wants a pointer it may change. Because this copy is not null, it is
            // never replaced or reset.
            Element* target = e;
            return Element::route_decode(*this, target);
        }
        // The element stays with its owner.
        case XDR_FREE: return 1;
    }
    return 0;
}

int OxStream::route(Element& e) {
    switch (op()) {
        case XDR_ENCODE: return writeElement(*this, &e);
        case XDR_DECODE: {
            Element* target = &e;
            return Element::route_decode(*this, target);
        }
        // The object itself is not deleted through a reference; its own route handles the free
        // operation.
        case XDR_FREE: return e.route(*this);
    }
    return 0;
}

// ---- NullElement ----

Element* NullElement::logical(const Element* rhs, int op) const { return valueLogical(this, rhs, op); }

// ---- the value element templates ----

template <typename T, OX_Type kType, typename Self>
int ValueElement<T, kType, Self>::route(OxStream& s) {
    // Carries the bare value; the type number in front of it belongs to writeElement and
    // route_decode.
    return s.route(value_);
}

template <typename T, OX_Type kType, typename Self>
Element* ValueElement<T, kType, Self>::logical(const Element* rhs, int op) const {
    return valueLogical(this, rhs, op);
}

template <typename T, OX_Type kType, typename Self>
string& IntegralElement<T, kType, Self>::to_string(string& out) const {
    return out = string(this->value_);
}

template <typename T, OX_Type kType, typename Self>
int IntegralElement<T, kType, Self>::to_int(int& out) const {
    // Only an int64 can fail here: 5000000000 is refused and out keeps its value.
    if (this->value_ < INT_MIN || this->value_ > INT_MAX) return 0;
    out = static_cast<int>(this->value_);
    return 1;
}

template <typename T, OX_Type kType, typename Self>
int IntegralElement<T, kType, Self>::to_int64(int64_t& out) const {
    out = this->value_;
    return 1;
}

template <typename T, OX_Type kType, typename Self>
int IntegralElement<T, kType, Self>::to_float(double& out) const {
    // Exact up to 2^53 in magnitude; larger values may be rounded to the nearest double.
    out = static_cast<double>(this->value_);
    return 1;
}

template <typename T, OX_Type kType, typename Self>
Element* IntegralElement<T, kType, Self>::arithmetic(const Element* rhs, int op) const {
    return valueArithmetic(this, rhs, op);
}

template <typename T, OX_Type kType, typename Self>
Element* IntegralElement<T, kType, Self>::unary_plus() const {
    // Builds a new element of the same type rather than returning this one.
    return new Self(this->value_);
}

template <typename T, OX_Type kType, typename Self>
Element* IntegralElement<T, kType, Self>::unary_minus() const {
    // The minimum has no positive counterpart in its own type, so negating it there would
    // overflow. The 32-bit case widens: -2147483648 becomes the int64 2147483648.
    if (this->value_ == std::numeric_limits<T>::min()) {
        // -INT_MIN needs 64 bits; -INT64_MIN has no value at all.
        if constexpr (sizeof(T) < sizeof(int64_t)) return new Int64Element(-static_cast<int64_t>(this->value_));
        return nullptr;
    }
    return new Self(-this->value_);
}

template <typename T, OX_Type kType, typename Self>
Element* IntegralElement<T, kType, Self>::unary_not() const {
    // Zero counts as false, so !0 is TRUE and !5 is FALSE.
    return new LogicalElement(this->value_ == 0);
}

// The template members are defined in this source file, so other files can link only to the
// instantiations listed here; a further value type needs its own line.
template class ValueElement<int, OX_INTEGER, IntegerElement>;
template class ValueElement<int64_t, OX_INT64, Int64Element>;
template class ValueElement<double, OX_FLOAT, FloatElement>;
template class ValueElement<bool, OX_LOGICAL, LogicalElement>;
template class ValueElement<string, OX_STRING, StringElement>;
template class IntegralElement<int, OX_INTEGER, IntegerElement>;
template class IntegralElement<int64_t, OX_INT64, Int64Element>;

// ---- FloatElement ----

string& FloatElement::to_string(string& out) const {
    char text[64];
    // to_chars gives the shortest text that reads back as the same double, whatever the locale. It
    // adds no terminator, so three bytes are held back for ".0" and the final zero.
    auto [end, ec] = std::to_chars(text, text + sizeof text - 3, value_);
    if (ec != std::errc()) return out = string(value_);
    *end = '\0';
    // Keeps a whole number recognizable as a float: 3 is printed as "3.0", while 0.5 and 1e+30
    // already show it. Infinity and NaN are left out so that no "inf.0" appears.
    if (std::isfinite(value_) && !std::strpbrk(text, ".e")) std::strcpy(end, ".0");
    return out = text;
}

int FloatElement::to_int(int& out) const {
    // NaN must be caught here: it compares false with both limits below and would reach the cast.
    if (!std::isfinite(value_)) return 0;
    // Truncates toward zero before the range test, so 3.9 gives 3, -3.9 gives -3, and
    // -2147483648.5 still fits.
    double t = std::trunc(value_);
    if (t < static_cast<double>(INT_MIN) || t > static_cast<double>(INT_MAX)) return 0;
    out = static_cast<int>(t);
    return 1;
}

int FloatElement::to_int64(int64_t& out) const {
    // As in to_int, NaN would slip through the range test, and casting it to an integer is
    // undefined.
    if (!std::isfinite(value_)) return 0;
    double t = std::trunc(value_);
    // 2^63 is exact in a double; every double below it converts.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return 0;
    out = static_cast<int64_t>(t);
    return 1;
}

int FloatElement::to_float(double& out) const {
    out = value_;
    return 1;
}

Element* FloatElement::arithmetic(const Element* rhs, int op) const { return valueArithmetic(this, rhs, op); }
Element* FloatElement::unary_plus() const { return new FloatElement(value_); }
Element* FloatElement::unary_minus() const { return new FloatElement(-value_); }

// ---- LogicalElement ----

string& LogicalElement::to_string(string& out) const { return out = value_ ? "TRUE" : "FALSE"; }

int LogicalElement::to_int(int& out) const {
    out = value_ ? 1 : 0;
    return 1;
}

int LogicalElement::to_int64(int64_t& out) const {
    out = value_ ? 1 : 0;
    return 1;
}

Element* LogicalElement::unary_not() const { return new LogicalElement(!value_); }

// ---- StringElement ----

string& StringElement::to_string(string& out) const { return out = value_; }

// ---- ArrayElement ----

int ArrayElement::count() const {
    // Only the vector that matches item_type_ is in use; the other stays empty.
    return static_cast<int>(item_type_ == OX_STRING ? texts_.size() : numbers_.size());
}

// Both integer widths are stored as int64_t, and item_type_ decides what is accepted: an
// OX_INTEGER array refuses 2147483648 with -1. route relies on this when it narrows the items.
int ArrayElement::append(int64_t value) {
    if (item_type_ == OX_INT64 || (item_type_ == OX_INTEGER && value >= INT_MIN && value <= INT_MAX)) {
        numbers_.push_back(value);
        return 0;
    }
    return -1;
}

int ArrayElement::append(const string& value) {
    // Numbers and strings never mix in one array, so the item type must be set before anything is
    // appended.
    if (item_type_ != OX_STRING) return -1;
    texts_.push_back(value);
    return 0;
}

// Empties the array but keeps its item type.
void ArrayElement::clear() {
    numbers_.clear();
    texts_.clear();
}

int64_t ArrayElement::number(int i) const {
    // An index out of range gives 0, as does a string array, so compare with count() to tell that
    // from a stored 0.
    return i >= 0 && static_cast<size_t>(i) < numbers_.size() ? numbers_[static_cast<size_t>(i)] : 0;
}

const string& ArrayElement::text(int i) const {
    // Static, so the reference returned for a bad index stays valid after the call.
    static const string empty;
    return i >= 0 && static_cast<size_t>(i) < texts_.size() ? texts_[static_cast<size_t>(i)] : empty;
}

// An exact, case-sensitive search from the front; an array of numbers has no texts and answers
// false.
bool ArrayElement::contains(const string& value) const {
    for (const string& t : texts_)
        if (t == value) return true;
    return false;
}

// Joins the items with single spaces, 1, 2, 3 giving "1 2 3". Items are not quoted, so strings
// that contain spaces cannot be told apart again.
string& ArrayElement::to_string(string& out) const {
    out.clear();
    for (int i = 0; i < count(); ++i) {
        if (i > 0) out += ' ';
        if (item_type_ == OX_STRING)
            out += texts_[static_cast<size_t>(i)];
        else
            out += string(numbers_[static_cast<size_t>(i)]);
    }
    return out;
}

// The wire form is the item type, the count and then the items in the width of that type. Both
// branches must keep this order.
int ArrayElement::route(OxStream& s) {
    switch (s.op()) {
        case XDR_ENCODE: {
            // Locals, because route takes a reference that decoding would write to.
            int itemType = item_type_;
            int n = count();
            if (!s.route(itemType) || !s.route(n)) return 0;
            for (int i = 0; i < n; ++i) {
                size_t k = static_cast<size_t>(i);
                int ok = 0;
                if (item_type_ == OX_STRING) {
                    ok = s.route(texts_[k]);
                } else if (item_type_ == OX_INT64) {
                    ok = s.route(numbers_[k]);
                } else {
                    // Loses nothing: append and the decode branch let only 32-bit values into an
                    // OX_INTEGER array.
                    int v = static_cast<int>(numbers_[k]);
                    ok = s.route(v);
                }
                if (!ok) return 0;
            }
            return 1;
        }
        case XDR_DECODE: {
            int itemType = 0;
            int n = 0;
            if (!s.route(itemType)) return 0;
            // Checked before the cast to OX_Type below, so an array never takes on an item type
            // the other methods do not handle.
            if (itemType != OX_INTEGER && itemType != OX_INT64 && itemType != OX_STRING)
                return s.refuse("array of item type %d refused", itemType);
            if (!s.route(n) || !s.checkBound(n, NetStream::kMaxArrayItems, "array count")) return 0;
            // Old contents go only once the header has been accepted. If an item fails later, the
            // array holds those read so far, and the 0 returned tells the caller not to use it.
            clear();
            item_type_ = static_cast<OX_Type>(itemType);
            // Items are appended as they arrive: the count alone never sizes an allocation.
            for (int i = 0; i < n; ++i) {
                if (item_type_ == OX_STRING) {
                    string t;
                    if (!s.route(t)) return 0;
                    texts_.push_back(std::move(t));
                } else if (item_type_ == OX_INT64) {
                    int64_t v = 0;
                    if (!s.route(v)) return 0;
                    numbers_.push_back(v);
                } else {
                    int v = 0;
                    if (!s.route(v)) return 0;
                    numbers_.push_back(v);
                }
            }
            return 1;
        }
        // Nothing to do: the vectors are released with the element.
        case XDR_FREE: return 1;
    }
    return 0;
}

// Gives a string array its membership test, as in list == "x"; ordering operators on an array are
// undefined.
Element* ArrayElement::logical(const Element* rhs, int op) const { return valueLogical(this, rhs, op); }
