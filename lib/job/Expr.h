// The expression language of START, MACHPRIO, SYSPRIO, REQUIREMENTS, PREFERENCES and DEPENDENCY statements:
// parsing "NAME = expression", evaluation against contexts, formatting, and the statement store of commands.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "job/Element.h"
#include "job/ExprContext.h"
#include "job/ExprValue.h"
#include "util/String.h"

// Statements longer than this are refused by scan (the working buffers of the daemon's callers are this size).
constexpr size_t kMaxStatementLength = 24832;
// Parentheses nested deeper than this are refused (parsing and evaluation keep their stacks on the heap).
constexpr int kMaxExprDepth = 128;

// Completion codes that DEPENDENCY expressions name as CC_NOTRUN and CC_REMOVED: a step that will never run
// and a step that was removed. They lie above every exit status, so they never collide with one.
constexpr int kCcNotRun = 258;
constexpr int kCcRemoved = 259;

// Answers of the evaluate functions below 0 (0 means the result was stored).
constexpr int kExprUndefined = -1;   // the value is UNDEFINED (a variable nobody answers, 1/0, ...)
constexpr int kExprWrongType = -2;   // a value of a type the caller cannot use, or out of its range
constexpr int kExprNoStatement = -3;  // no expression was given

// One parsed statement: its name and the right-hand side compiled into postfix operations. Immutable after
// scan but for the bindings of its variables, which fill on first use without locks, so one EXPR may be
// evaluated by several threads at once.
class EXPR {
public:
    enum OpCode : uint8_t {
        kLiteral,    // push literals_[arg]
        kVariable,   // push the value of names_[arg]
        kBinary,     // pop two, push the result of OX_Operator arg
        kUnaryMinus,
        kUnaryPlus,
        kNot,
        kAndSkip,    // the left side of && is FALSE: it is the result, jump to arg
        kOrSkip,     // the left side of || is TRUE: it is the result, jump to arg
        kGroup,      // parentheses as written; kept for formatting only
    };
    struct Op {
        OpCode code;
        int arg;
    };

    EXPR() = default;
    ~EXPR();
    EXPR(const EXPR&) = delete;
    EXPR& operator=(const EXPR&) = delete;

    // The statement's name as written.
    const string& name() const { return name_; }
    const std::vector<Op>& ops() const { return ops_; }
    // The operations that evaluation runs: ops() without the groups, skips aimed accordingly.
    const std::vector<Op>& eval_ops() const { return eval_ops_; }
    const Element* literal(int i) const { return literals_[static_cast<size_t>(i)]; }
    // The literal as an operand (its text borrowed from the literal).
    const ExprValue& literal_value(int i) const { return literal_values_[static_cast<size_t>(i)]; }
    const string& variable(int i) const { return variables_[static_cast<size_t>(i)]; }
    // How contexts of the class answer variable i: asked of the class on first use and kept for the first
    // kBoundClasses classes seen, asked again each time for any further class.
    ExprBinding binding(int i, const ExprClass& cls) const;
    // Depth of the value stack that evaluation needs.
    int max_stack() const { return max_stack_; }

    static constexpr int kBoundClasses = 4;

private:
    friend class ExprParser;

    struct BoundClass {
        std::atomic<const ExprClass*> cls{nullptr};  // published after binding is written
        ExprBinding binding;
    };
    struct Bindings {
        BoundClass ways[kBoundClasses];
    };

    // Makes the operands of the literals and the binding caches of the variables, once parsed.
    void finish();

    string name_;
    std::vector<Op> ops_;
    std::vector<Op> eval_ops_;
    std::vector<Element*> literals_;  // owned
    std::vector<ExprValue> literal_values_;
    std::vector<string> variables_;  // names as written
    std::unique_ptr<Bindings[]> bindings_;  // one per variable
    int max_stack_ = 0;
};

// Parses "NAME = expression". Answers a new EXPR (release it with free_expr) or null when the statement is
// malformed, nested too deeply or longer than kMaxStatementLength; then error, when given, says why.
EXPR* scan(const char* statement, string* error = nullptr);
void free_expr(EXPR* expr);

// The right-hand side as text, parenthesised as written and with single blanks around binary operators; it
// parses back to the same expression. Empty for a null expression.
string FormatExpression2(const EXPR* expr);

// The value of the expression with its variables looked up in the contexts in order: a new element that the
// caller releases with deallocate(), or null when the value is UNDEFINED.
Element* evaluate(const EXPR* expr, const ExprContextList& contexts);

// Evaluate and convert. Each answers 0 with the result stored, or a negative kExpr* code leaving result as it
// was. evaluate_bool takes logicals and integers (not 0 is true); evaluate_int integers that fit in 32 bits
// and finite floats (truncated) in range; evaluate_float any number.
int evaluate_bool(const EXPR* expr, int& result, const ExprContextList& contexts);
int evaluate_int(const EXPR* expr, int& result, const ExprContextList& contexts);
int evaluate_float(const EXPR* expr, double& result, const ExprContextList& contexts);

// Text as a string literal of the language: in double quotes, with " and \ escaped. Any text filling a
// literal of a built statement goes through this, so it cannot end the literal early.
string quote_expr_string(const char* text);
// The statement NAME = "text" with the text quoted; empty (which scan refuses) when name is not a name.
string string_statement(const char* name, const char* text);

// A set of named statements, for commands that check expressions: each statement's variables are looked up
// among the statements of the same set. A statement that refers to itself, directly or through others, is
// UNDEFINED there. Not for use by several threads at once.
class StatementContext final : public ExprContext {
public:
    StatementContext() = default;
    ~StatementContext();
    StatementContext(const StatementContext&) = delete;
    StatementContext& operator=(const StatementContext&) = delete;

    // Takes ownership of the statement; one of the same name (without regard to case) is replaced.
    void store(EXPR* statement);
    // The value of the statement of that name; null when there is none or it is UNDEFINED.
    Element* fetch(const char* name) override;

private:
    struct Entry {
        EXPR* statement;
        bool evaluating;
    };
    std::vector<Entry> entries_;
    int depth_ = 0;  // statements being evaluated through one another
};

// A new empty statement set (release it with free_context).
StatementContext* create_context();
void free_context(StatementContext* context);
// Stores a statement from scan into the set, which takes ownership. Answers 0, or -1 when either is null (a
// given statement is freed then).
int store_stmt_c(EXPR* statement, StatementContext* context);
// The value of the named statement of the set (release it with deallocate()); null when there is none, the
// set is null or the value is UNDEFINED.
Element* eval_c(const char* name, StatementContext* context);
