// Routable values: the Element base, the value elements and the registry that builds contexts by sub-type.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "util/RefCounted.h"
#include "util/String.h"

class OxStream;
class GenericVector;
class ArrayElement;
class Context;
struct ELEM;

// Type codes of the element forms on the wire. Context sub-types (6 machine, 30 job, 50 step, ...) share this
// numbering; the enumeration has a fixed underlying type, so OX_Type(50) is a valid value.
enum OX_Type : int {
    OX_NULL = 0,
    OX_ARRAY = 14,
    OX_CONTEXT = 17,
    OX_LOGICAL = 21,
    OX_FLOAT = 27,
    OX_INT64 = 28,
    OX_INTEGER = 29,
    OX_STRING = 55,
};

// Operators understood by Element::arithmetic (the first five) and Element::logical (the rest).
enum OX_Operator : int {
    OX_OP_PLUS,
    OX_OP_MINUS,
    OX_OP_MULTIPLY,
    OX_OP_DIVIDE,
    OX_OP_MODULO,
    OX_OP_LT,
    OX_OP_LE,
    OX_OP_GT,
    OX_OP_GE,
    OX_OP_EQ,
    OX_OP_NE,
    OX_OP_AND,
    OX_OP_OR,
};

// Name of a type code ("integer", "string", "Context", ...); "unknown" for codes without one.
const char* type_to_string(int type);

class Element;
// Builds an empty object of one context sub-type for a decoder; null when it cannot.
using ContextAllocator = Element* (*)(int subType);

// Base of every routable value. Elements are reference counted; the count starts at 0 and the holder that
// keeps an element takes a reference. Operations that return a new Element* hand it to the caller, who
// releases it with deallocate() (value elements are deleted; contexts override deallocate and live by their
// references).
class Element : public RefCounted {
public:
    ~Element() override = default;

    virtual OX_Type type() const = 0;
    virtual OX_Type sub_type() const { return type(); }
    virtual const char* type_name() const { return type_to_string(sub_type()); }

    // Conversions answer 1 and store the value, or 0 and leave the output alone.
    virtual string& to_string(string& out) const;  // print text; the base sets it empty
    virtual int to_int(int& out) const;
    virtual int to_int64(int64_t& out) const;
    virtual int to_float(double& out) const;
    virtual int to_vector(GenericVector& out) const;
    // The expression evaluator's value cell; the base converts nothing.
    virtual int to_ELEM(ELEM*& out) const { return 0; }

    // Deletes a value element that nobody holds a reference on; a referenced element is left to its holders.
    virtual void deallocate();

    // Routes the body of the element (what follows its type code on the wire) in the stream's direction:
    // encode writes it, decode reads it into this object, free releases what decoding allocated.
    // Answers 1 on success, 0 on failure.
    virtual int route(OxStream& stream);

    // Expression operations. Each answers a new element or null when the operation does not apply (wrong
    // types, division by zero, overflow). arithmetic takes OX_OP_PLUS .. OX_OP_MODULO; logical takes the
    // comparisons and OX_OP_AND/OX_OP_OR and answers a logical element. rhs may be null or a null element (an
    // undefined value): AND and OR then answer only when this side decides the result.
    virtual Element* arithmetic(const Element* rhs, int op) const;
    virtual Element* logical(const Element* rhs, int op) const;
    virtual Element* unary_plus() const;
    virtual Element* unary_minus() const;
    virtual Element* unary_not() const;
    // The value of this element evaluated against a record (a name looked up in it); null when the element
    // has no such value.
    virtual Element* eval(Context* record) const { return nullptr; }
    // A copy the caller releases with deallocate(); the base (and contexts) answer this element itself.
    virtual Element* copy();

    // Virtual so that contexts, steps and jobs can trace their own references.
    virtual int get_ref(const char* tag = nullptr) { return RefCounted::get_ref(tag); }
    virtual int rel_ref(const char* tag = nullptr) { return RefCounted::rel_ref(tag); }

    bool is_number() const;  // integer, int64 or float
    bool is_null() const { return type() == OX_NULL; }

    // Factories for the value elements; the caller owns the result.
    static Element* allocate_null();
    static Element* allocate_int(int value);
    static Element* allocate_int64(int64_t value);
    static Element* allocate_float(double value);
    static Element* allocate_logical(bool value);
    static Element* allocate_string(const string& value);
    static ArrayElement* allocate_array(OX_Type itemType);
    static ArrayElement* allocate_array(const std::vector<int>& items);
    static ArrayElement* allocate_array(const std::vector<int64_t>& items);
    static ArrayElement* allocate_array(const std::vector<string>& items);
    // An empty element of a wire type code (a context through the registry); null for a code nobody builds.
    static Element* allocate(int type, int subType = 0);

    // Context allocators by sub-type, installed by the data model and by daemons that decode their own
    // subclasses. Answers the allocator it replaces; a null fn removes the entry.
    static ContextAllocator registerContextAllocator(int subType, ContextAllocator fn);
    // A new context of the sub-type, or null when no allocator is registered for it.
    static Element* allocateContext(int subType);

    // Reads one element (type code, sub-type for contexts, body). With a null target a new element of the
    // received type is built and stored there; with a target the element is read into it, and a received type
    // that is not the target's fails. On failure a newly built element is released and target stays null; a
    // target that was given keeps what was read. Answers 1 or 0.
    static int route_decode(OxStream& stream, Element*& target);

    // Releases an element that a decoder built when it turns out unwanted: deleted when nobody holds a
    // reference.
    static void discard(Element* e);

protected:
    Element() = default;
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;
    const char* ref_name() const override { return type_name(); }
};

// The null element (type 0): no body on the wire; an undefined value in expressions.
class NullElement : public Element {
public:
    OX_Type type() const override { return OX_NULL; }
    Element* logical(const Element* rhs, int op) const override;
    Element* copy() override { return new NullElement(); }
};

// The shape shared by the value elements: one value routed in its XDR form. Self is the concrete class.
template <typename T, OX_Type kType, typename Self>
class ValueElement : public Element {
public:
    explicit ValueElement(T value = T()) : value_(std::move(value)) {}
    OX_Type type() const override { return kType; }
    const T& value() const { return value_; }
    void set(T value) { value_ = std::move(value); }

    int route(OxStream& stream) override;
    Element* logical(const Element* rhs, int op) const override;
    Element* copy() override { return new Self(value_); }

protected:
    T value_;
};

// Integers: 32 bits (type 29, one XDR int) or 64 bits (type 28, one XDR hyper). Arithmetic on two 32-bit
// integers answers a 32-bit integer while the result fits, else a 64-bit one.
template <typename T, OX_Type kType, typename Self>
class IntegralElement : public ValueElement<T, kType, Self> {
public:
    using ValueElement<T, kType, Self>::ValueElement;

    string& to_string(string& out) const override;
    int to_int(int& out) const override;  // 0 when the value does not fit in 32 bits
    int to_int64(int64_t& out) const override;
    int to_float(double& out) const override;
    Element* arithmetic(const Element* rhs, int op) const override;
    Element* unary_plus() const override;
    Element* unary_minus() const override;
    Element* unary_not() const override;  // TRUE for 0
};

class IntegerElement : public IntegralElement<int, OX_INTEGER, IntegerElement> {
public:
    using IntegralElement::IntegralElement;
};

class Int64Element : public IntegralElement<int64_t, OX_INT64, Int64Element> {
public:
    using IntegralElement::IntegralElement;
};

// Floating-point number (type 27): one XDR double.
class FloatElement : public ValueElement<double, OX_FLOAT, FloatElement> {
public:
    using ValueElement::ValueElement;

    // Shortest text that reads back as the same double, always with a point or exponent ("2.0", "0.25",
    // "1e+300").
    string& to_string(string& out) const override;
    int to_int(int& out) const override;        // truncates; 0 when out of range or not finite
    int to_int64(int64_t& out) const override;  // likewise
    int to_float(double& out) const override;
    Element* arithmetic(const Element* rhs, int op) const override;
    Element* unary_plus() const override;
    Element* unary_minus() const override;
};

// Truth value (type 21): one XDR bool, 0 or 1. Prints as TRUE or FALSE.
class LogicalElement : public ValueElement<bool, OX_LOGICAL, LogicalElement> {
public:
    using ValueElement::ValueElement;

    string& to_string(string& out) const override;
    int to_int(int& out) const override;  // 0 or 1
    int to_int64(int64_t& out) const override;
    Element* unary_not() const override;
};

// Character string (type 55): one XDR string of at most 1 MiB. Comparisons are exact and ordered by bytes;
// == and != against a string array test membership.
class StringElement : public ValueElement<string, OX_STRING, StringElement> {
public:
    using ValueElement::ValueElement;

    string& to_string(string& out) const override;
};

// Defined with the value elements' bodies in Element.cpp.
extern template class ValueElement<int, OX_INTEGER, IntegerElement>;
extern template class ValueElement<int64_t, OX_INT64, Int64Element>;
extern template class ValueElement<double, OX_FLOAT, FloatElement>;
extern template class ValueElement<bool, OX_LOGICAL, LogicalElement>;
extern template class ValueElement<string, OX_STRING, StringElement>;
extern template class IntegralElement<int, OX_INTEGER, IntegerElement>;
extern template class IntegralElement<int64_t, OX_INT64, Int64Element>;

// Array (type 14): XDR int item type (29, 28 or 55), XDR int count (at most 1,000,000), then the items.
class ArrayElement : public Element {
public:
    explicit ArrayElement(OX_Type itemType = OX_INTEGER) : item_type_(itemType) {}
    OX_Type type() const override { return OX_ARRAY; }
    OX_Type item_type() const { return item_type_; }
    int count() const;

    // Appending answers 0, or -1 when the item does not fit the item type (an int64 beyond 32 bits into an
    // integer array, a number into a string array and so on).
    int append(int64_t value);
    int append(const string& value);
    void clear();

    // Items by index (0 or the empty text past the end).
    int64_t number(int i) const;
    const string& text(int i) const;
    const std::vector<int64_t>& numbers() const { return numbers_; }
    const std::vector<string>& texts() const { return texts_; }
    bool contains(const string& value) const;

    // The items separated by single spaces.
    string& to_string(string& out) const override;
    int route(OxStream& stream) override;
    // == and != with a string test membership; other operands do not compare.
    Element* logical(const Element* rhs, int op) const override;
    Element* copy() override { return new ArrayElement(*this); }

private:
    OX_Type item_type_;
    std::vector<int64_t> numbers_;  // items of arrays of type 29 or 28
    std::vector<string> texts_;     // items of arrays of type 55
};
