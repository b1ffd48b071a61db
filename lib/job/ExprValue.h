// ExprValue: one operand of an expression evaluation, held on the evaluator's stack instead of the heap.
#pragma once

#include <cstdint>

#include "util/String.h"
#include "util/Vector.h"

class Element;
class ArrayElement;

// A number, a truth value, or a text or text list borrowed from where it lives (a context's field, a literal
// of the expression, a fetched element kept in owner) for the length of one evaluation; any other value is
// an element. Values are read only, so texts are never copied. Callers that read a context into a value hold
// whatever lock keeps its fields from changing during the evaluation.
struct ExprValue {
    enum Kind : uint8_t {
        kUndefined,
        kInteger,      // i, an integer element's value (32 bits)
        kInt64,        // i
        kFloat,        // f
        kLogical,      // i, 0 or 1
        kString,       // s
        kStringList,   // strings: a field's text list
        kStringArray,  // array: an array element of texts
        kElement,      // e, any other element (a record, a number array)
    };
    Kind kind = kUndefined;
    bool owns = false;         // owner is released (deallocate) when the value is used up
    Element* owner = nullptr;  // the element holding what the value borrows, or e itself
    union {
        int64_t i = 0;
        double f;
        const string* s;
        const Vector<string>* strings;
        const ArrayElement* array;
        Element* e;
    };

    void set_integer(int v) { scalar(kInteger).i = v; }
    void set_int64(int64_t v) { scalar(kInt64).i = v; }
    void set_float(double v) { scalar(kFloat).f = v; }
    void set_logical(bool v) { scalar(kLogical).i = v ? 1 : 0; }
    void set_string(const string& v) { scalar(kString).s = &v; }
    void set_strings(const Vector<string>& v) { scalar(kStringList).strings = &v; }
    // Takes the value of an element: numbers, truth values and null are copied out (an owned element is
    // released at once), texts and text arrays are borrowed from it, anything else is kept as the element.
    // With owned, the value releases the element when it is used up.
    void set_element(Element* element, bool owned);

private:
    ExprValue& scalar(Kind k) {
        kind = k;
        owns = false;
        owner = nullptr;
        return *this;
    }
};
