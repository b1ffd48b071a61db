// Evaluation of parsed statements on stack values (element operations for what stays an element), variable
// bindings per context class, their text form, and statement sets.
#include "job/Expr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "log/OxExcept.h"
#include "util/TextHelpers.h"

namespace {

// Statements of one set that may be evaluated through one another (A uses B uses C ...).
constexpr int kMaxStatementChain = 32;
// Value-stack slots kept on the C++ stack; deeper expressions use the heap.
constexpr int kInlineSlots = 16;

// The UNDEFINED operand of the element operations. Shared and never changed: operations only read their
// operands.
NullElement& undefinedElement() {
    // The single instance lives until the program ends, so operands pointing at it are marked as
    // not owned and are not deallocated.
    static NullElement undefined;
    return undefined;
}

// Marks a binding cache way that a thread is filling.
const ExprClass* claimedWay() {
    // The address of the byte serves as the mark and is not read through. It differs from null (a
    // free way) and from the address of any real class.
    static const char mark = 0;
    return reinterpret_cast<const ExprClass*>(&mark);
}

using V = ExprValue;

// Clearing owns makes a second release of the same slot harmless. Copies of a value share the
// pointer and the flag, so just one copy of an owning value may be released.
void release(V& v) {
    if (v.owns) v.owner->deallocate();
    v.owns = false;
}

// The first context that knows the name answers it; an answer of the null element is UNDEFINED.
void lookup(const EXPR& expr, int var, const ExprContextList& contexts, V& out) {
    // Contexts are searched in list order. A context whose binding is kUnknown, whose read answers
    // false or whose fetch answers null passes the search on to the next one.
    const char* name = expr.variable(var).c_str();
    for (ExprContext* context : contexts) {
        if (!context) continue;
        const ExprClass* cls = context->expr_class();
        // With a class, the binding comes from the cache of the expression, which saves matching
        // the name again on later evaluations.
        ExprBinding b = cls ? expr.binding(var, *cls) : ExprBinding{};
        if (b.kind == ExprBinding::kUnknown) continue;
        if (b.kind == ExprBinding::kRead) {
            if (b.read(*context, b.arg, name, out)) return;
            continue;
        }
        // The slot takes over the fetched element. A null element is released by set_element and
        // leaves the slot UNDEFINED, and the return still ends the search, so a later context
        // cannot supply a value.
        if (Element* e = context->fetch(name)) {
            out.set_element(e, true);
            return;
        }
    }
    // These two names are tried after the contexts, so a context that knows one of them overrides
    // the constant.
    if (strcasecmpx(name, "CC_NOTRUN") == 0)
        out.set_integer(kCcNotRun);
    else if (strcasecmpx(name, "CC_REMOVED") == 0)
        out.set_integer(kCcRemoved);
    else
        out = V{};
}

// ---- operations on stack values ----
//
// These give exactly what the element operations give for the same operands (Element.cpp), without
// allocating. An operand kept as an element (a record, a number array) goes through the element operations.

bool isInteger(const V& v) { return v.kind == V::kInteger || v.kind == V::kInt64; }
// Logicals are not numbers here, so TRUE + 1 is UNDEFINED although a logical keeps its truth in
// the same integer field.
bool isNumber(const V& v) { return isInteger(v) || v.kind == V::kFloat; }
bool isList(const V& v) { return v.kind == V::kStringList || v.kind == V::kStringArray; }
// The operand must be a number. A 64-bit integer beyond 2^53 may be rounded when it becomes a
// double.
double floatOf(const V& v) { return v.kind == V::kFloat ? v.f : static_cast<double>(v.i); }

// Truth of an operand of && and ||: logicals and integers; -1 when it has none.
int truthOf(const V& v) { return v.kind == V::kLogical || isInteger(v) ? (v.i != 0 ? 1 : 0) : -1; }

// The list must satisfy isList: any kind other than kStringArray is read through the strings
// pointer.
bool listContains(const V& list, const string& item) {
    if (list.kind == V::kStringArray) return list.array->contains(item);
    for (const string& t : *list.strings)
        if (t == item) return true;
    return false;
}

void setResult(V& out, bool truth) { out.set_logical(truth); }

// out = a op b for OX_OP_PLUS .. OX_OP_MODULO; UNDEFINED unless both are numbers and the result exists.
void arithmetic(const V& a, const V& b, int op, V& out) {
    if (!isNumber(a) || !isNumber(b)) {
        out = V{};
        return;
    }
    // One float operand makes the whole operation floating-point: 7 / 2 is 3, while 7 / 2.0 is
    // 3.5.
    if (a.kind == V::kFloat || b.kind == V::kFloat) {
        double x = floatOf(a), y = floatOf(b), r = 0.0;
        switch (op) {
            case OX_OP_PLUS: r = x + y; break;
            case OX_OP_MINUS: r = x - y; break;
            case OX_OP_MULTIPLY: r = x * y; break;
            case OX_OP_DIVIDE:
            case OX_OP_MODULO:
                // The test also matches -0.0, so dividing by either zero is UNDEFINED rather than
                // infinite or NaN.
                if (y == 0.0) {
                    out = V{};
                    return;
                }
                r = op == OX_OP_DIVIDE ? x / y : std::fmod(x, y);
                break;
            default: out = V{}; return;
        }
        out.set_float(r);
        return;
    }
    // Both integer widths are computed in 64 bits and narrowed afterwards, so 2147483647 + 1 gives
    // 2147483648 here instead of overflowing.
    int64_t x = a.i, y = b.i, r = 0;
    bool ok = true;
    switch (op) {
        case OX_OP_PLUS: ok = !__builtin_add_overflow(x, y, &r); break;
        case OX_OP_MINUS: ok = !__builtin_sub_overflow(x, y, &r); break;
        case OX_OP_MULTIPLY: ok = !__builtin_mul_overflow(x, y, &r); break;
        case OX_OP_DIVIDE:
            // The check precedes the division because a zero divisor, or a quotient of 2^63, which
            // int64 cannot hold, is undefined behaviour in C++.
            ok = y != 0 && !(x == INT64_MIN && y == -1);
            if (ok) r = x / y;
            break;
        case OX_OP_MODULO:
            // INT64_MIN % -1 overflows in the quotient just as INT64_MIN / -1 does; both are UNDEFINED.
            ok = y != 0 && !(x == INT64_MIN && y == -1);
            // A remainder by -1 is 0 for every integer, so that divisor skips the machine
            // division. Otherwise the sign follows the left operand: -7 % 2 is -1.
            if (ok) r = y == -1 ? 0 : x % y;
            break;
        default: ok = false; break;
    }
    // The result is 32 bits wide when both operands were and it fits. One 64-bit operand keeps it
    // 64-bit, so an int64 5 plus 1 is an int64 6.
    if (!ok) {
        out = V{};
    } else if (a.kind == V::kInteger && b.kind == V::kInteger && r >= INT32_MIN && r <= INT32_MAX) {
        out.set_integer(static_cast<int>(r));
    } else {
        out.set_int64(r);
    }
}

// out = a op b for the comparisons, OX_OP_AND and OX_OP_OR.
void logical(const V& a, const V& b, int op, V& out) {
    if (op == OX_OP_AND || op == OX_OP_OR) {
        // Either side can settle the result. FALSE && UNDEFINED has x = 0, which is the decider of
        // AND, and gives FALSE; TRUE && UNDEFINED has no decider and y = -1, and gives UNDEFINED.
        // UNDEFINED || TRUE is TRUE in the same way.
        int x = truthOf(a), y = truthOf(b);
        int decider = op == OX_OP_AND ? 0 : 1;
        if (x == decider || y == decider)
            setResult(out, decider == 1);
        else if (x < 0 || y < 0)
            out = V{};
        else
            setResult(out, op == OX_OP_AND ? (x && y) : (x || y));
        return;
    }
    int order = 0;
    bool ordered = false;
    if (isNumber(a) && isNumber(b)) {
        if (a.kind == V::kFloat || b.kind == V::kFloat) {
            double x = floatOf(a), y = floatOf(b);
            // A NaN leaves the pair unordered. It then also fails the equality branch below, so
            // even != with a NaN answers UNDEFINED.
            ordered = !std::isnan(x) && !std::isnan(y);
            order = x < y ? -1 : (x > y ? 1 : 0);
        } else {
            ordered = true;
            // Comparing instead of subtracting avoids overflow for operands far apart.
            order = a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
        }
    } else if (a.kind == V::kString && b.kind == V::kString) {
        const string& x = *a.s;
        const string& y = *b.s;
        // Texts of different length cannot be equal, so == and != are settled without looking at
        // the bytes.
        if ((op == OX_OP_EQ || op == OX_OP_NE) && x.size() != y.size()) {
            setResult(out, op == OX_OP_NE);
            return;
        }
        size_t n = std::min(x.size(), y.size());
        // Bytes compare as unsigned values over the common length, and memcmp is not called for an
        // empty text. When one text is a prefix of the other, the shorter sorts first: "ab" <
        // "abc".
        int c = n ? std::memcmp(x.data(), y.data(), n) : 0;
        if (c == 0) c = x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
        ordered = true;
        order = c;
    }
    if (ordered) {
        switch (op) {
            case OX_OP_LT: setResult(out, order < 0); return;
            case OX_OP_LE: setResult(out, order <= 0); return;
            case OX_OP_GT: setResult(out, order > 0); return;
            case OX_OP_GE: setResult(out, order >= 0); return;
            case OX_OP_EQ: setResult(out, order == 0); return;
            case OX_OP_NE: setResult(out, order != 0); return;
            default: out = V{}; return;
        }
    }
    // Equality that does not order: logicals, and a text against a text list (membership).
    if (op == OX_OP_EQ || op == OX_OP_NE) {
        bool equal = false, known = false;
        if (a.kind == V::kLogical && b.kind == V::kLogical) {
            equal = a.i == b.i;
            known = true;
        } else {
            // The list may stand on either side, and the address comparison picks the other
            // operand as the item. Two lists leave an item that is not a string, so the result is
            // UNDEFINED.
            const V& list = isList(a) ? a : b;
            const V& item = &list == &a ? b : a;
            if (isList(list) && item.kind == V::kString) {
                equal = listContains(list, *item.s);
                known = true;
            }
        }
        if (known) {
            // Against a list, != means "not a member": "a" != a list holding "a" and "b" is FALSE,
            // although "a" differs from "b".
            setResult(out, op == OX_OP_EQ ? equal : !equal);
            return;
        }
    }
    out = V{};
}

void unary(EXPR::OpCode code, const V& a, V& out) {
    switch (code) {
        // Integers and logicals can be negated to a logical; a float or a text gives UNDEFINED.
        case EXPR::kNot:
            if (isInteger(a) || a.kind == V::kLogical)
                setResult(out, a.i == 0);
            else
                out = V{};
            return;
        case EXPR::kUnaryMinus:
            // The type is kept where the negated value fits. -2147483648 becomes the int64
            // 2147483648, and INT64_MIN has no positive counterpart in 64 bits, so it is
            // UNDEFINED.
            if (a.kind == V::kFloat)
                out.set_float(-a.f);
            else if (a.kind == V::kInteger && a.i == INT32_MIN)
                out.set_int64(-a.i);  // -INT_MIN needs 64 bits
            else if (a.kind == V::kInteger)
                out.set_integer(static_cast<int>(-a.i));
            else if (a.kind == V::kInt64 && a.i != INT64_MIN)
                out.set_int64(-a.i);
            else
                out = V{};
            return;
        // Unary plus lands here and passes numbers through unchanged. Numbers own no element, so
        // the plain copy creates no second owner.
        default:
            if (isNumber(a))
                out = V{a};
            else
                out = V{};
            return;
    }
}

// ---- operands kept as elements ----

// The operand as an element for the element operations: the element a value comes from, borrowed, or a new
// one that the caller releases (owned).
struct Operand {
    Element* e;
    bool owned;
    // Copies would share the pointer and the flag, so an Operand with owned set must not be
    // duplicated or its element would be released twice.
    ~Operand() {
        if (owned) e->deallocate();
    }
};

// The texts are copied, so the array does not depend on the list it came from. The caller releases
// it.
ArrayElement* arrayOf(const Vector<string>& items) {
    ArrayElement* a = Element::allocate_array(OX_STRING);
    for (const string& t : items) a->append(t);
    return a;
}

Operand operandOf(const V& v) {
    switch (v.kind) {
        case V::kUndefined: return {&undefinedElement(), false};
        case V::kInteger: return {new IntegerElement(static_cast<int>(v.i)), true};
        case V::kInt64: return {new Int64Element(v.i), true};
        case V::kFloat: return {new FloatElement(v.f), true};
        case V::kLogical: return {new LogicalElement(v.i != 0), true};
        case V::kString:
            // A text that came from an element is passed as that element even when the value does
            // not own it; a bare text needs a new element around it.
            if (v.owner) return {v.owner, false};
            return {new StringElement(*v.s), true};
        case V::kStringList: return {arrayOf(*v.strings), true};
        case V::kStringArray: return {v.owner, false};
        case V::kElement: return {v.e, false};
    }
    return {&undefinedElement(), false};
}

// Computes the result first and releases both sides afterwards, since the operands may borrow the
// very elements that the slots own. The result then replaces the left slot, and a null result
// makes it UNDEFINED.
void binaryElements(V& lhs, V& rhs, int op) {
    Element* r = nullptr;
    {
        Operand a = operandOf(lhs), b = operandOf(rhs);
        if (op > OX_OP_MODULO)
            r = a.e->logical(b.e, op);
        else
            r = a.e->arithmetic(b.e, op);
    }
    release(rhs);
    release(lhs);
    lhs.set_element(r, true);
}

void unaryElement(EXPR::OpCode code, V& top) {
    Element* r = code == EXPR::kNot          ? top.e->unary_not()
                 : code == EXPR::kUnaryMinus ? top.e->unary_minus()
                                             : top.e->unary_plus();
    // set_element overwrites the slot without releasing what it held, so the old value has to go
    // first, and after the operation that read it.
    release(top);
    top.set_element(r, true);
}

// The left side of && or ||, when it alone decides, becomes the result: true then.
bool decides(V& top, int op) {
    if (top.kind == V::kElement) {
        // With an undefined right side, the element answers a result just when it decides alone.
        // Null leaves the slot untouched as the left operand of the later kBinary.
        Element* r = top.e->logical(&undefinedElement(), op);
        if (!r) return false;
        release(top);
        top.set_element(r, true);
        return true;
    }
    int decider = op == OX_OP_AND ? 0 : 1;
    // An operand without a truth value yields -1, which matches neither decider, so the right side
    // is evaluated. A deciding integer is turned into a logical: 0 && x leaves FALSE.
    if (truthOf(top) != decider) return false;
    release(top);
    top.set_logical(decider == 1);
    return true;
}

// Runs the postfix operations; the result is the caller's to release.
V run(const EXPR& expr, const ExprContextList& contexts) {
    // These operations have their skip targets already translated by finish, so pc and op.arg
    // count in the same list.
    const std::vector<EXPR::Op>& ops = expr.eval_ops();
    // Slots are written before they are read: the inline ones are left uninitialised.
    alignas(V) unsigned char inlineSlots[sizeof(V) * kInlineSlots];
    std::vector<V> heapSlots;
    V* stack = reinterpret_cast<V*>(inlineSlots);
    // max_stack must cover the deepest point of the statement, because the pushes below do not
    // check a bound.
    if (expr.max_stack() > kInlineSlots) {
        heapSlots.resize(static_cast<size_t>(expr.max_stack()));
        stack = heapSlots.data();
    }
    // n counts the values in use; the top is stack[n - 1], and slots from n upwards hold nothing
    // that still needs releasing.
    int n = 0;
    size_t pc = 0;
    while (pc < ops.size()) {
        const EXPR::Op& op = ops[pc++];
        switch (op.code) {
            case EXPR::kLiteral:
                stack[n++] = expr.literal_value(op.arg);
                break;
            case EXPR::kVariable:
                lookup(expr, op.arg, contexts, stack[n++]);
                break;
            case EXPR::kBinary: {
                // The right side was pushed last, so it is popped first. The left slot stays in
                // place and receives the result.
                V& rhs = stack[--n];
                V& lhs = stack[n - 1];
                if (lhs.kind == V::kElement || rhs.kind == V::kElement) {
                    binaryElements(lhs, rhs, op.arg);
                    break;
                }
                // The result goes to a separate value because the operands may be texts whose
                // elements must stay alive until the comparison is done. It is a scalar or
                // UNDEFINED, so it keeps no pointer into them.
                V r;
                if (op.arg > OX_OP_MODULO)
                    logical(lhs, rhs, op.arg, r);
                else
                    arithmetic(lhs, rhs, op.arg, r);
                release(rhs);
                release(lhs);
                lhs = r;
                break;
            }
            case EXPR::kUnaryMinus:
            case EXPR::kUnaryPlus:
            case EXPR::kNot: {
                V& top = stack[n - 1];
                if (top.kind == V::kElement) {
                    unaryElement(op.code, top);
                    break;
                }
                V r;
                unary(op.code, top, r);
                release(top);
                top = r;
                break;
            }
            // A deciding left side stays on the stack as the result and pc jumps to the target, so
            // the operations in between do not run. Otherwise evaluation simply continues with the
            // right side.
            case EXPR::kAndSkip:
            case EXPR::kOrSkip:
                // Against UNDEFINED, && and || answer only when the left side alone decides.
                if (decides(stack[n - 1], op.code == EXPR::kAndSkip ? OX_OP_AND : OX_OP_OR))
                    pc = static_cast<size_t>(op.arg);
                break;
            // finish leaves groups out of this list; the case completes the switch.
            case EXPR::kGroup:
                break;
        }
    }
    // Without exactly one value there is no result. What is left is released here because the
    // caller receives just the returned value.
    if (n != 1) {
        for (int i = 0; i < n; ++i) release(stack[i]);
        return V{};
    }
    return stack[0];
}

// The value as a new element for the caller (null for UNDEFINED); the value is used up.
Element* elementOf(V& v) {
    // Scalars become new elements, and UNDEFINED becomes null.
    switch (v.kind) {
        case V::kUndefined: return nullptr;
        case V::kInteger: return new IntegerElement(static_cast<int>(v.i));
        case V::kInt64: return new Int64Element(v.i);
        case V::kFloat: return new FloatElement(v.f);
        case V::kLogical: return new LogicalElement(v.i != 0);
        case V::kStringList: return arrayOf(*v.strings);
        case V::kString:
        case V::kStringArray:
        case V::kElement:
            // Ownership passes to the caller. Clearing owns keeps the release that follows in
            // evaluate from deallocating the element just handed out.
            if (v.owns) {
                v.owns = false;
                return v.owner;
            }
            // A borrowed value, such as a literal of the expression, is copied so that the
            // caller's deallocate cannot destroy the original. For contexts, copy may answer the
            // element itself.
            if (v.kind == V::kString) return new StringElement(*v.s);
            return v.kind == V::kElement ? v.e->copy() : v.owner->copy();
    }
    return nullptr;
}

template <typename Convert>
int evaluateAs(const EXPR* expr, const ExprContextList& contexts, Convert convert) {
    // Separates three failures: no statement, an UNDEFINED value, and a value the converter
    // refuses. The converter returns false before it stores anything, so the caller's output keeps
    // its old content on failure.
    if (!expr) return kExprNoStatement;
    V v = run(*expr, contexts);
    int rc = v.kind == V::kUndefined ? kExprUndefined : (convert(v) ? 0 : kExprWrongType);
    // The release comes after the conversion, which may still read through the value.
    release(v);
    return rc;
}

const char* operatorText(int op) {
    // The texts are indexed by operator code and must stay in the order of OX_Operator, from
    // OX_OP_PLUS to OX_OP_OR.
    static const char* const kText[] = {"+", "-", "*", "/", "%", "<", "<=", ">", ">=", "==", "!=", "&&", "||"};
    return op >= 0 && op <= OX_OP_OR ? kText[op] : "?";
}

char unaryText(EXPR::OpCode code) { return code == EXPR::kNot ? '!' : (code == EXPR::kUnaryMinus ? '-' : '+'); }

bool isUnary(EXPR::OpCode code) {
    return code == EXPR::kNot || code == EXPR::kUnaryMinus || code == EXPR::kUnaryPlus;
}

std::string literalText(const Element* e) {
    string text;
    // Texts are written quoted; other literals use their print form, which for floats keeps a
    // point or exponent, so 2.0 does not turn into an integer.
    if (e->type() == OX_STRING)
        text = quote_expr_string(static_cast<const StringElement*>(e)->value().c_str());
    else
        e->to_string(text);
    return std::string(text.view());
}

}  // namespace

ExprContextList::ExprContextList(std::initializer_list<ExprContext*> contexts) {
    if (contexts.size() > kMaxContexts)
        OXEXCEPT("lib/job/Expr", "%zu expression contexts given, at most %zu are searched.", contexts.size(),
                 kMaxContexts);
    // Null contexts are kept as given and skipped by lookup.
    for (ExprContext* c : contexts) items_[count_++] = c;
}

EXPR::~EXPR() {
    // The expression owns its literals. literal_values_ merely borrows them, so a value taken from
    // a literal must not outlive the expression.
    for (Element* e : literals_) delete e;
}

// Prepares the parsed operations for evaluation. It needs the complete operations, literals and
// variables, and runs once, since it appends to eval_ops_.
void EXPR::finish() {
    // Groups only shape the text; a skip aimed at one lands on the operation after it.
    std::vector<int> evalIndex(ops_.size() + 1);
    int n = 0;
    for (size_t i = 0; i < ops_.size(); ++i) {
        // Each position gets the index its operation has once groups are dropped. For a && (b),
        // with the operations a, skip to 5, b, group, &&, the indexes are 0 1 2 3 3 and the end is
        // 4, so the skip target 5 becomes 4.
        evalIndex[i] = n;
        if (ops_[i].code != kGroup) ++n;
    }
    // The extra entry serves a skip whose target is the end of the statement.
    evalIndex[ops_.size()] = n;
    eval_ops_.reserve(static_cast<size_t>(n));
    for (const Op& op : ops_) {
        if (op.code == kGroup) continue;
        // Just the skips carry a position in arg; for the other operations it selects a literal,
        // variable or operator and is copied as it is.
        bool skip = op.code == kAndSkip || op.code == kOrSkip;
        eval_ops_.push_back({op.code, skip ? evalIndex[static_cast<size_t>(op.arg)] : op.arg});
    }
    literal_values_.resize(literals_.size());
    // Literals are unpacked once here, so evaluation copies a ready value. They are marked as not
    // owned because literals_ releases them.
    for (size_t i = 0; i < literals_.size(); ++i) literal_values_[i].set_element(literals_[i], false);
    bindings_ = std::make_unique<Bindings[]>(variables_.size());
}

// Finds how a class answers variable i, using a small lock-free cache per variable. A way goes
// from null to claimed to a class address and then stays, so a class must remain at its address
// while the expression is in use.
ExprBinding EXPR::binding(int i, const ExprClass& cls) const {
    const char* name = variables_[static_cast<size_t>(i)].c_str();
    for (BoundClass& way : bindings_[static_cast<size_t>(i)].ways) {
        // The acquire pairs with the release store below: a thread that sees the class address
        // also sees the finished binding.
        const ExprClass* seen = way.cls.load(std::memory_order_acquire);
        if (seen == &cls) return way.binding;
        if (seen != nullptr) continue;  // another class, or one being bound
        ExprBinding bound = cls.bind(name);
        // One thread wins the free way. A loser returns the binding it worked out itself, so
        // nobody waits; at worst the same class is bound twice or takes two ways.
        if (way.cls.compare_exchange_strong(seen, claimedWay(), std::memory_order_acquire)) {
            way.binding = bound;
            // The class address is published after the binding is written; the other order would
            // let readers use a half-written binding.
            way.cls.store(&cls, std::memory_order_release);
        }
        return bound;
    }
    // With all ways taken by other classes or still being filled, the name is bound afresh on each
    // call, which is slower but gives the same answer.
    return cls.bind(name);
}

// Scalars are copied out of the element, while texts, arrays and records keep pointing into it.
// The earlier content is overwritten without being released, so the caller releases it first.
void ExprValue::set_element(Element* element, bool owned) {
    kind = kUndefined;
    owns = false;
    owner = nullptr;
    i = 0;
    if (!element) return;
    switch (element->type()) {
        case OX_INTEGER:
        case OX_INT64:
        case OX_LOGICAL: {
            int64_t v = 0;
            element->to_int64(v);
            kind = element->type() == OX_INTEGER ? kInteger : (element->type() == OX_INT64 ? kInt64 : kLogical);
            i = kind == kLogical ? (v != 0) : v;
            break;
        }
        case OX_FLOAT:
            kind = kFloat;
            element->to_float(f);
            break;
        case OX_NULL: break;
        case OX_STRING:
            kind = kString;
            // The text is not copied: s points inside the element, which therefore has to live as
            // long as this value.
            s = &static_cast<StringElement*>(element)->value();
            owner = element;
            owns = owned;
            return;
        default:
            if (element->type() == OX_ARRAY && static_cast<ArrayElement*>(element)->item_type() == OX_STRING) {
                kind = kStringArray;
                array = static_cast<ArrayElement*>(element);
            } else {
                kind = kElement;
                e = element;
            }
            owner = element;
            owns = owned;
            return;
    }
    // Reached for scalars and the null element, which need nothing more from the element. The
    // kinds that keep pointing at it have returned above.
    if (owned) element->deallocate();
}

void free_expr(EXPR* expr) { delete expr; }

// Null stands for both a missing statement and an UNDEFINED result. A non-null element is the
// caller's to release.
Element* evaluate(const EXPR* expr, const ExprContextList& contexts) {
    if (!expr) return nullptr;
    V v = run(*expr, contexts);
    Element* e = elementOf(v);
    // Does nothing when elementOf handed the owned element over.
    release(v);
    return e;
}

// Elements left as elements by the operations are records and number arrays: no conversion takes them.
int evaluate_bool(const EXPR* expr, int& result, const ExprContextList& contexts) {
    return evaluateAs(expr, contexts, [&](const V& v) {
        // Floats and texts are refused, so a statement such as 1.5 reports kExprWrongType rather
        // than counting as true.
        if (v.kind != V::kLogical && !isInteger(v)) return false;
        result = v.i != 0 ? 1 : 0;
        return true;
    });
}

int evaluate_int(const EXPR* expr, int& result, const ExprContextList& contexts) {
    return evaluateAs(expr, contexts, [&](const V& v) {
        if (isInteger(v)) {
            // A 64-bit integer outside the 32-bit range is refused, not cut off.
            if (v.i < INT32_MIN || v.i > INT32_MAX) return false;
            result = static_cast<int>(v.i);
            return true;
        }
        // A NaN would pass both range comparisons below, since each is false for it, and
        // converting it to int is undefined.
        if (v.kind != V::kFloat || !std::isfinite(v.f)) return false;
        // The range is tested after truncation, so 2147483647.9 is accepted as 2147483647, and
        // -2.7 gives -2.
        double t = std::trunc(v.f);
        if (t < static_cast<double>(INT32_MIN) || t > static_cast<double>(INT32_MAX)) return false;
        result = static_cast<int>(t);
        return true;
    });
}

int evaluate_float(const EXPR* expr, double& result, const ExprContextList& contexts) {
    return evaluateAs(expr, contexts, [&](const V& v) {
        // Logicals are refused here although evaluate_bool accepts integers.
        if (!isNumber(v)) return false;
        result = floatOf(v);
        return true;
    });
}

string FormatExpression2(const EXPR* expr) {
    if (!expr) return string();
    // Uses the full list with its groups, not eval_ops, because the groups are what restores the
    // parentheses.
    const std::vector<EXPR::Op>& ops = expr->ops();
    std::vector<std::string> parts;
    for (size_t i = 0; i < ops.size(); ++i) {
        const EXPR::Op& op = ops[i];
        switch (op.code) {
            case EXPR::kLiteral: parts.push_back(literalText(expr->literal(op.arg))); break;
            case EXPR::kVariable: parts.emplace_back(expr->variable(op.arg).view()); break;
            case EXPR::kBinary: {
                // The operations are postfix, so the top text is the right side. The joined text
                // replaces the left one, just as run does with values.
                std::string rhs = std::move(parts.back());
                parts.pop_back();
                std::string& lhs = parts.back();
                lhs += ' ';
                lhs += operatorText(op.arg);
                lhs += ' ';
                lhs += rhs;
                break;
            }
            case EXPR::kUnaryMinus:
            case EXPR::kUnaryPlus:
            case EXPR::kNot: {
                // A run of prefix operators, innermost first, is written once in front of its operand.
                size_t j = i;
                while (j < ops.size() && isUnary(ops[j].code)) ++j;
                std::string prefix;
                // The last operation of the run is outermost and goes first: a, minus, not gives
                // "!-a".
                for (size_t k = j; k > i; --k) prefix += unaryText(ops[k - 1].code);
                parts.back().insert(0, prefix);
                // The loop's own increment then moves to the first operation after the run.
                i = j - 1;
                break;
            }
            case EXPR::kGroup: parts.back() = "(" + parts.back() + ")"; break;
            case EXPR::kAndSkip:
            case EXPR::kOrSkip: break;
        }
    }
    // An operation list that does not reduce to one text gives the empty text.
    return parts.size() == 1 ? string(parts.front()) : string();
}

// ---- statement sets ----

StatementContext::~StatementContext() {
    for (Entry& e : entries_) free_expr(e.statement);
}

// Takes ownership of the statement. One with the same name is freed and replaced in its position,
// so names stay unique within the set.
void StatementContext::store(EXPR* statement) {
    if (!statement) return;
    for (Entry& e : entries_) {
        if (strcasecmpx(e.statement->name().c_str(), statement->name().c_str()) == 0) {
            free_expr(e.statement);
            e.statement = statement;
            return;
        }
    }
    entries_.push_back({statement, false});
}

Element* StatementContext::fetch(const char* name) {
    if (!name) return nullptr;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (strcasecmpx(entries_[i].statement->name().c_str(), name) != 0) continue;
        // Known here, so UNDEFINED rather than unknown when it cannot be evaluated.
        if (entries_[i].evaluating || depth_ >= kMaxStatementChain) return new NullElement();
        // The flag and the depth are set before evaluating because nested references come back
        // into this method through lookup.
        entries_[i].evaluating = true;
        ++depth_;
        // Names resolve within this set alone, and nothing is cached: each reference evaluates the
        // statement again.
        Element* value = evaluate(entries_[i].statement, {this});
        --depth_;
        entries_[i].evaluating = false;
        // Null would tell lookup that the name is unknown and send it on to the next context.
        return value ? value : new NullElement();
    }
    return nullptr;
}

StatementContext* create_context() { return new StatementContext(); }

void free_context(StatementContext* context) { delete context; }

int store_stmt_c(EXPR* statement, StatementContext* context) {
    if (!statement || !context) {
        // The statement is consumed on failure too, so the caller must not free it after either
        // answer.
        free_expr(statement);
        return -1;
    }
    context->store(statement);
    return 0;
}

Element* eval_c(const char* name, StatementContext* context) {
    if (!context) return nullptr;
    Element* value = context->fetch(name);
    // Turns the null element of fetch into a plain null, so callers see the same answer for an
    // unknown name and an UNDEFINED value.
    if (value && value->is_null()) {
        value->deallocate();
        return nullptr;
    }
    return value;
}
