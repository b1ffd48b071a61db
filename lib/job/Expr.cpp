// Evaluation of parsed statements over the element operations, their text form, and statement sets.
#include "job/Expr.h"

#include <string>

#include "log/OxExcept.h"
#include "util/TextHelpers.h"

namespace {

// Statements of one set that may be evaluated through one another (A uses B uses C ...).
constexpr int kMaxStatementChain = 32;
// Value-stack slots kept on the C++ stack; deeper expressions use the heap.
constexpr int kInlineSlots = 16;

// The UNDEFINED operand. Shared and never changed: operations only read their operands.
NullElement& undefinedValue() {
    static NullElement undefined;
    return undefined;
}

IntegerElement& notRunCode() {
    static IntegerElement code(kCcNotRun);
    return code;
}

IntegerElement& removedCode() {
    static IntegerElement code(kCcRemoved);
    return code;
}

// An operand on the value stack: literals and constants are borrowed from the EXPR, everything else (fetched
// values, results) is released when it is used up.
struct Slot {
    Element* e;
    bool owned;
};

void release(Slot& s) {
    if (s.owned) s.e->deallocate();
}

Slot undefinedSlot() { return {&undefinedValue(), false}; }
Slot resultSlot(Element* e) { return e ? Slot{e, true} : undefinedSlot(); }

// The first context that knows the name answers it; an answer of the null element is UNDEFINED.
Slot lookup(const string& name, const ExprContextList& contexts) {
    for (ExprContext* context : contexts) {
        if (!context) continue;
        if (Element* e = context->fetch(name.c_str())) return {e, true};
    }
    if (strcasecmpx(name.c_str(), "CC_NOTRUN") == 0) return {&notRunCode(), false};
    if (strcasecmpx(name.c_str(), "CC_REMOVED") == 0) return {&removedCode(), false};
    return undefinedSlot();
}

bool isInteger(const Element* e) { return e->type() == OX_INTEGER || e->type() == OX_INT64; }

// INT64_MIN % -1 overflows in the quotient just as INT64_MIN / -1 does; both are UNDEFINED.
bool moduloOverflows(const Element* lhs, const Element* rhs) {
    int64_t a = 0, b = 0;
    return isInteger(lhs) && isInteger(rhs) && lhs->to_int64(a) && rhs->to_int64(b) && a == INT64_MIN && b == -1;
}

Element* binary(const Element* lhs, const Element* rhs, int op) {
    if (op > OX_OP_MODULO) return lhs->logical(rhs, op);
    if (op == OX_OP_MODULO && moduloOverflows(lhs, rhs)) return nullptr;
    return lhs->arithmetic(rhs, op);
}

// Runs the postfix operations; the result slot is the caller's to release.
Slot run(const EXPR& expr, const ExprContextList& contexts) {
    const std::vector<EXPR::Op>& ops = expr.ops();
    Slot inlineSlots[kInlineSlots];
    std::vector<Slot> heapSlots;
    Slot* stack = inlineSlots;
    if (expr.max_stack() > kInlineSlots) {
        heapSlots.resize(static_cast<size_t>(expr.max_stack()));
        stack = heapSlots.data();
    }
    int n = 0;
    size_t pc = 0;
    while (pc < ops.size()) {
        const EXPR::Op& op = ops[pc++];
        switch (op.code) {
            case EXPR::kLiteral:
                stack[n++] = {const_cast<Element*>(expr.literal(op.arg)), false};
                break;
            case EXPR::kVariable:
                stack[n++] = lookup(expr.variable(op.arg), contexts);
                break;
            case EXPR::kBinary: {
                Slot rhs = stack[--n];
                Slot& lhs = stack[n - 1];
                Element* r = binary(lhs.e, rhs.e, op.arg);
                release(rhs);
                release(lhs);
                lhs = resultSlot(r);
                break;
            }
            case EXPR::kUnaryMinus:
            case EXPR::kUnaryPlus:
            case EXPR::kNot: {
                Slot& top = stack[n - 1];
                Element* r = op.code == EXPR::kNot         ? top.e->unary_not()
                             : op.code == EXPR::kUnaryMinus ? top.e->unary_minus()
                                                            : top.e->unary_plus();
                release(top);
                top = resultSlot(r);
                break;
            }
            case EXPR::kAndSkip:
            case EXPR::kOrSkip: {
                // Against UNDEFINED, && and || answer only when the left side alone decides.
                Slot& top = stack[n - 1];
                Element* r = top.e->logical(&undefinedValue(), op.code == EXPR::kAndSkip ? OX_OP_AND : OX_OP_OR);
                if (r) {
                    release(top);
                    top = {r, true};
                    pc = static_cast<size_t>(op.arg);
                }
                break;
            }
            case EXPR::kGroup:
                break;
        }
    }
    if (n != 1) {
        for (int i = 0; i < n; ++i) release(stack[i]);
        return undefinedSlot();
    }
    return stack[0];
}

template <typename Convert>
int evaluateAs(const EXPR* expr, const ExprContextList& contexts, Convert convert) {
    if (!expr) return kExprNoStatement;
    Slot s = run(*expr, contexts);
    int rc = s.e->is_null() ? kExprUndefined : (convert(*s.e) ? 0 : kExprWrongType);
    release(s);
    return rc;
}

const char* operatorText(int op) {
    static const char* const kText[] = {"+", "-", "*", "/", "%", "<", "<=", ">", ">=", "==", "!=", "&&", "||"};
    return op >= 0 && op <= OX_OP_OR ? kText[op] : "?";
}

char unaryText(EXPR::OpCode code) { return code == EXPR::kNot ? '!' : (code == EXPR::kUnaryMinus ? '-' : '+'); }

bool isUnary(EXPR::OpCode code) {
    return code == EXPR::kNot || code == EXPR::kUnaryMinus || code == EXPR::kUnaryPlus;
}

std::string literalText(const Element* e) {
    string text;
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
    for (ExprContext* c : contexts) items_[count_++] = c;
}

EXPR::~EXPR() {
    for (Element* e : literals_) delete e;
}

void free_expr(EXPR* expr) { delete expr; }

Element* evaluate(const EXPR* expr, const ExprContextList& contexts) {
    if (!expr) return nullptr;
    Slot s = run(*expr, contexts);
    if (s.e->is_null()) {
        release(s);
        return nullptr;
    }
    return s.owned ? s.e : s.e->copy();
}

int evaluate_bool(const EXPR* expr, int& result, const ExprContextList& contexts) {
    return evaluateAs(expr, contexts, [&](const Element& v) {
        int64_t x = 0;
        if (v.type() != OX_LOGICAL && !isInteger(&v)) return false;
        v.to_int64(x);
        result = x != 0 ? 1 : 0;
        return true;
    });
}

int evaluate_int(const EXPR* expr, int& result, const ExprContextList& contexts) {
    return evaluateAs(expr, contexts, [&](const Element& v) {
        int x = 0;
        if ((!isInteger(&v) && v.type() != OX_FLOAT) || !v.to_int(x)) return false;
        result = x;
        return true;
    });
}

int evaluate_float(const EXPR* expr, double& result, const ExprContextList& contexts) {
    return evaluateAs(expr, contexts, [&](const Element& v) {
        double x = 0.0;
        if (!v.is_number() || !v.to_float(x)) return false;
        result = x;
        return true;
    });
}

string FormatExpression2(const EXPR* expr) {
    if (!expr) return string();
    const std::vector<EXPR::Op>& ops = expr->ops();
    std::vector<std::string> parts;
    for (size_t i = 0; i < ops.size(); ++i) {
        const EXPR::Op& op = ops[i];
        switch (op.code) {
            case EXPR::kLiteral: parts.push_back(literalText(expr->literal(op.arg))); break;
            case EXPR::kVariable: parts.emplace_back(expr->variable(op.arg).view()); break;
            case EXPR::kBinary: {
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
                for (size_t k = j; k > i; --k) prefix += unaryText(ops[k - 1].code);
                parts.back().insert(0, prefix);
                i = j - 1;
                break;
            }
            case EXPR::kGroup: parts.back() = "(" + parts.back() + ")"; break;
            case EXPR::kAndSkip:
            case EXPR::kOrSkip: break;
        }
    }
    return parts.size() == 1 ? string(parts.front()) : string();
}

// ---- statement sets ----

StatementContext::~StatementContext() {
    for (Entry& e : entries_) free_expr(e.statement);
}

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
        entries_[i].evaluating = true;
        ++depth_;
        Element* value = evaluate(entries_[i].statement, {this});
        --depth_;
        entries_[i].evaluating = false;
        return value ? value : new NullElement();
    }
    return nullptr;
}

StatementContext* create_context() { return new StatementContext(); }

void free_context(StatementContext* context) { delete context; }

int store_stmt_c(EXPR* statement, StatementContext* context) {
    if (!statement || !context) {
        free_expr(statement);
        return -1;
    }
    context->store(statement);
    return 0;
}

Element* eval_c(const char* name, StatementContext* context) {
    if (!context) return nullptr;
    Element* value = context->fetch(name);
    if (value && value->is_null()) {
        value->deallocate();
        return nullptr;
    }
    return value;
}
