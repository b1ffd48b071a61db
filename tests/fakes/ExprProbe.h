// Probes of expression evaluations for tests: a by-name view of a context and everything one evaluation
// gives, so that two ways of answering variables can be compared outcome for outcome.
#pragma once

#include <cmath>
#include <ostream>
#include <string>

#include "job/Expr.h"

// Answers through the record's fetch(name) alone, as every lookup did before variables were bound per class:
// the reference that the bound path must match.
class ByName : public ExprContext {
public:
    explicit ByName(ExprContext* record) : record_(record) {}
    Element* fetch(const char* name) override { return record_->fetch(name); }

private:
    ExprContext* record_;
};

// Everything an evaluation gives: the value's type (0 UNDEFINED), its text, the record it is (for records)
// and what the three conversions answer.
struct Outcome {
    int type = 0;
    std::string text;
    const Element* record = nullptr;
    int boolRc = 0, boolValue = 0, intRc = 0, intValue = 0, floatRc = 0;
    double floatValue = 0;

    bool operator==(const Outcome& o) const {
        bool sameFloat = floatValue == o.floatValue || (std::isnan(floatValue) && std::isnan(o.floatValue));
        return type == o.type && text == o.text && record == o.record && boolRc == o.boolRc &&
               boolValue == o.boolValue && intRc == o.intRc && intValue == o.intValue && floatRc == o.floatRc &&
               sameFloat;
    }
};

inline void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{type " << o.type << " \"" << o.text << "\" record " << o.record << " bool " << o.boolRc << "/"
        << o.boolValue << " int " << o.intRc << "/" << o.intValue << " float " << o.floatRc << "/" << o.floatValue
        << "}";
}

inline Outcome outcome(const EXPR* e, const ExprContextList& contexts) {
    Outcome o;
    if (Element* v = evaluate(e, contexts)) {
        o.type = v->type();
        string text;
        o.text = std::string(v->to_string(text).view());
        if (v->type() == OX_CONTEXT) o.record = v;
        v->deallocate();
    }
    o.boolValue = o.intValue = -7;
    o.floatValue = -7;
    o.boolRc = evaluate_bool(e, o.boolValue, contexts);
    o.intRc = evaluate_int(e, o.intValue, contexts);
    o.floatRc = evaluate_float(e, o.floatValue, contexts);
    return o;
}

