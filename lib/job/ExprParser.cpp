// Scanner and parser of "NAME = expression" statements into postfix operations; string-literal quoting.
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "job/Expr.h"
#include "util/TextHelpers.h"

namespace {

// kEnd is a token of its own, so running out of text goes through the same checks as a wrong
// token. kNot, kPlus and kMinus say nothing about unary or binary use; parseExpr decides that from
// whether an operand is due.
enum class Tok {
    kEnd,
    kName,
    kInteger,
    kFloat,
    kString,
    kLParen,
    kRParen,
    kAssign,
    kNot,
    kOr,
    kAnd,
    kEq,
    kNe,
    kLt,
    kLe,
    kGt,
    kGe,
    kPlus,
    kMinus,
    kTimes,
    kDivide,
    kModulo,
};

// For a string literal, begin and end span the quotes as well, and text holds the unescaped
// content. Names and numbers leave text empty and are cut from the statement by their offsets.
struct Token {
    Tok kind = Tok::kEnd;
    size_t begin = 0;  // offset in the statement
    size_t end = 0;
    std::string text;  // a string literal with its escapes resolved
};

// Binding strength of a binary operator token (0: not a binary operator) and its element operation.
int precedence(Tok t) {
    // Only the order of the levels matters, but all of them must stay above 0: parseExpr reads 0
    // as "no binary operator here", and reduce(0) relies on no operator binding less than 0.
    switch (t) {
        case Tok::kOr: return 1;
        case Tok::kAnd: return 2;
        case Tok::kEq:
        case Tok::kNe: return 3;
        case Tok::kLt:
        case Tok::kLe:
        case Tok::kGt:
        case Tok::kGe: return 4;
        case Tok::kPlus:
        case Tok::kMinus: return 5;
        case Tok::kTimes:
        case Tok::kDivide:
        case Tok::kModulo: return 6;
        default: return 0;
    }
}

OX_Operator elementOperator(Tok t) {
    switch (t) {
        case Tok::kOr: return OX_OP_OR;
        case Tok::kAnd: return OX_OP_AND;
        case Tok::kEq: return OX_OP_EQ;
        case Tok::kNe: return OX_OP_NE;
        case Tok::kLt: return OX_OP_LT;
        case Tok::kLe: return OX_OP_LE;
        case Tok::kGt: return OX_OP_GT;
        case Tok::kGe: return OX_OP_GE;
        case Tok::kPlus: return OX_OP_PLUS;
        case Tok::kMinus: return OX_OP_MINUS;
        case Tok::kTimes: return OX_OP_MULTIPLY;
        case Tok::kDivide: return OX_OP_DIVIDE;
        // Reached with kModulo alone, because emitPending passes on just those tokens for which
        // precedence() was above 0. A new binary token needs its own case here, or it would be
        // compiled as modulo.
        default: return OX_OP_MODULO;
    }
}

// Plain ASCII ranges keep names independent of the locale and accept a char of negative value
// without trouble; such a character ends up as "unexpected character" outside a string.
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Operator-precedence parser over a one-token lookahead, with its pending operators on an explicit stack, so
// that no input can make it recurse. Operands are pushed and operators emitted in postfix order; the depth of
// the value stack is tracked so that evaluation can size it once.
class ExprParser {
public:
    ExprParser(const char* text, size_t length, string* error) : text_(text), length_(length), error_(error) {}

    // Works once per parser object, since position, stacks and counters are not reset. The
    // unique_ptr releases the half-built expression on every early return; out_ merely borrows it.
    EXPR* parse() {
        auto expr = std::make_unique<EXPR>();
        out_ = expr.get();
        if (!next()) return nullptr;
        if (tok_.kind != Tok::kName) return fail("expected a name at the start of the statement");
        out_->name_ = string(text_ + tok_.begin, tok_.end - tok_.begin);
        if (!next()) return nullptr;
        // "A == 1" fails here, because next() reads "==" as one kEq token.
        if (tok_.kind != Tok::kAssign) return fail("expected '=' after the name");
        if (!next() || !parseExpr()) return nullptr;
        out_->max_stack_ = max_stack_;
        // Must follow parseExpr: finish() prepares the operands and binding caches from the
        // complete lists of literals and variables.
        out_->finish();
        return expr.release();
    }

private:
    // Returns null so that parse() can return the call itself; the bool functions ignore the
    // result and return false. The offset is the start of the current token, so an unterminated
    // string is reported at its opening quote.
    EXPR* fail(const char* what) {
        if (error_) *error_ = string::format("%s at offset %zu", what, tok_.begin);
        return nullptr;
    }

    // Reads the next token into tok_; false (with the error set) on text that is no token.
    bool next() {
        while (pos_ < length_ && isBlank(text_[pos_])) ++pos_;
        // Set before anything can fail, because fail() reports this offset.
        tok_.begin = pos_;
        tok_.text.clear();
        if (pos_ >= length_) {
            tok_.kind = Tok::kEnd;
            tok_.end = pos_;
            return true;
        }
        char c = text_[pos_];
        // Past the end the lookahead is '\0', which is neither a digit nor the second half of an
        // operator, so a last '<' or '.' needs no check of its own.
        char d = pos_ + 1 < length_ ? text_[pos_ + 1] : '\0';
        if (isNameStart(c)) {
            while (pos_ < length_ && isNameChar(text_[pos_])) ++pos_;
            tok_.kind = Tok::kName;
        } else if (isDigit(c) || (c == '.' && isDigit(d))) {
            if (!scanNumber()) return false;
        } else if (c == '"') {
            if (!scanString()) return false;
        } else {
            // Takes the longer operator when the second character fits: "<=" becomes one kLe,
            // while "< =" becomes kLt and then kAssign, which parseExpr refuses as an operand.
            auto two = [&](char second, Tok both, Tok one) {
                if (d == second) {
                    pos_ += 2;
                    tok_.kind = both;
                } else {
                    pos_ += 1;
                    tok_.kind = one;
                }
            };
            switch (c) {
                case '(': tok_.kind = Tok::kLParen, ++pos_; break;
                case ')': tok_.kind = Tok::kRParen, ++pos_; break;
                case '+': tok_.kind = Tok::kPlus, ++pos_; break;
                case '-': tok_.kind = Tok::kMinus, ++pos_; break;
                case '*': tok_.kind = Tok::kTimes, ++pos_; break;
                case '/': tok_.kind = Tok::kDivide, ++pos_; break;
                case '%': tok_.kind = Tok::kModulo, ++pos_; break;
                case '=': two('=', Tok::kEq, Tok::kAssign); break;
                case '!': two('=', Tok::kNe, Tok::kNot); break;
                case '<': two('=', Tok::kLe, Tok::kLt); break;
                case '>': two('=', Tok::kGe, Tok::kGt); break;
                case '&':
                case '|':
                    if (d != c) {
                        fail(c == '&' ? "expected '&&'" : "expected '||'");
                        return false;
                    }
                    pos_ += 2;
                    tok_.kind = c == '&' ? Tok::kAnd : Tok::kOr;
                    break;
                default:
                    fail("unexpected character");
                    return false;
            }
        }
        tok_.end = pos_;
        return true;
    }

    // digits [. digits] [e [+-] digits], or . digits [...]; a name character right after is malformed.
    bool scanNumber() {
        bool isFloat = false;
        while (pos_ < length_ && isDigit(text_[pos_])) ++pos_;
        if (pos_ < length_ && text_[pos_] == '.') {
            isFloat = true;
            ++pos_;
            while (pos_ < length_ && isDigit(text_[pos_])) ++pos_;
        }
        if (pos_ < length_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            // Looks ahead with p and moves pos_ only once a digit is found. "1e+5" is taken whole;
            // in "1e+" pos_ stays on the 'e', which the check below then refuses.
            size_t p = pos_ + 1;
            if (p < length_ && (text_[p] == '+' || text_[p] == '-')) ++p;
            if (p < length_ && isDigit(text_[p])) {
                isFloat = true;
                pos_ = p;
                while (pos_ < length_ && isDigit(text_[pos_])) ++pos_;
            }
        }
        // Refuses "12abc" and "1.2.3" as a whole instead of splitting them into two tokens, which
        // would give a less helpful error later.
        if (pos_ < length_ && (isNameChar(text_[pos_]) || text_[pos_] == '.')) {
            fail("malformed number");
            return false;
        }
        tok_.kind = isFloat ? Tok::kFloat : Tok::kInteger;
        return true;
    }

    // "..." where \" and \\ stand for " and \; any other backslash is kept as it is.
    bool scanString() {
        ++pos_;
        while (pos_ < length_ && text_[pos_] != '"') {
            char c = text_[pos_++];
            // The escaped character is consumed together with its backslash, so the loop condition
            // never sees an escaped quote as the closing one. For "a\"b\n" the text is a"b\n, with
            // the backslash before n kept.
            if (c == '\\' && pos_ < length_ && (text_[pos_] == '"' || text_[pos_] == '\\')) c = text_[pos_++];
            tok_.text += c;
        }
        if (pos_ >= length_) {
            fail("unterminated string");
            return false;
        }
        ++pos_;
        tok_.kind = Tok::kString;
        return true;
    }

    void emit(EXPR::OpCode code, int arg = 0) { out_->ops_.push_back({code, arg}); }

    // For operations that add a value. 1 + 2 * 3 pushes three literals before the first operator
    // is emitted, so max_stack_ becomes 3; (1 + 2) * 3 needs only 2.
    void push(EXPR::OpCode code, int arg) {
        emit(code, arg);
        if (++stack_ > max_stack_) max_stack_ = stack_;
    }

    void pushLiteral(Element* e) {
        out_->literals_.push_back(e);
        push(EXPR::kLiteral, static_cast<int>(out_->literals_.size() - 1));
    }

    // An operator waiting for its right side (binary), for its operand (unary), or an open parenthesis.
    struct Pending {
        enum Kind { kBinary, kUnary, kParen } kind;
        Tok tok;
        // An index and not a pointer, because ops_ may reallocate while the right side is emitted.
        // Without meaning for operators other than && and ||.
        size_t skip;  // the && or || skip operation to aim past this operator
    };

    void emitPending(const Pending& p) {
        if (p.kind == Pending::kUnary) {
            emit(p.tok == Tok::kNot ? EXPR::kNot : (p.tok == Tok::kMinus ? EXPR::kUnaryMinus : EXPR::kUnaryPlus));
            return;
        }
        emit(EXPR::kBinary, elementOperator(p.tok));
        // Two operands go and one result comes. Unary operators, groups and skips leave the depth
        // alone.
        --stack_;
        // Runs after the kBinary is emitted, so the target is the operation behind it. a && b
        // gives a, kAndSkip, b, kBinary at indexes 0 to 3 and the skip gets 4. In a && b && c that
        // target is the second kAndSkip, which jumps on in turn.
        if (p.tok == Tok::kAnd || p.tok == Tok::kOr) out_->ops_[p.skip].arg = static_cast<int>(out_->ops_.size());
    }

    // Emits the pending operators down to an open parenthesis (not included) or, with a binary operator of
    // precedence prec arriving, down to one that binds less (operators of one level group to the left).
    void reduce(int prec) {
        while (!pending_.empty()) {
            const Pending& p = pending_.back();
            // Unary operators have no precedence test and are always emitted, so they bind tighter
            // than any binary one. In 7 - 2 - 1 the second minus finds the first at the same
            // level, not below it, and emits it: (7 - 2) - 1.
            if (p.kind == Pending::kParen || (p.kind == Pending::kBinary && precedence(p.tok) < prec)) return;
            emitPending(p);
            pending_.pop_back();
        }
    }

    // Alternates between two states: an operand is due, or an operator is. Succeeds only at the
    // end of the text, so "A = 1 2" is refused. 2 * (3 + 4) comes out as 2, 3, 4, +, kGroup, *.
    bool parseExpr() {
        bool wantOperand = true;
        for (;;) {
            if (wantOperand) {
                switch (tok_.kind) {
                    case Tok::kNot:
                    case Tok::kMinus:
                    case Tok::kPlus:
                        pending_.push_back({Pending::kUnary, tok_.kind, 0});
                        break;
                    case Tok::kLParen:
                        // Counts open parentheses, not pairs in total: 128 may be open at once and
                        // the 129th is refused.
                        if (depth_ >= kMaxExprDepth) {
                            fail(string::format("parentheses nested deeper than %d levels", kMaxExprDepth).c_str());
                            return false;
                        }
                        ++depth_;
                        pending_.push_back({Pending::kParen, tok_.kind, 0});
                        break;
                    default:
                        if (!parseOperand()) return false;
                        wantOperand = false;
                        break;
                }
                if (!next()) return false;
                continue;
            }
            int prec = precedence(tok_.kind);
            if (prec > 0) {
                // The left side must be complete before the skip is emitted, since the skip tests
                // its value: a == b && c gives a, b, ==, kAndSkip, c, &&.
                reduce(prec);
                size_t skip = out_->ops_.size();
                if (tok_.kind == Tok::kAnd) emit(EXPR::kAndSkip);
                if (tok_.kind == Tok::kOr) emit(EXPR::kOrSkip);
                pending_.push_back({Pending::kBinary, tok_.kind, skip});
                wantOperand = true;
            } else if (tok_.kind == Tok::kRParen) {
                reduce(0);
                // reduce(0) stops at nothing but a parenthesis, so an empty stack means that none
                // was open. At the end of the text the same rule makes any remaining entry an
                // unclosed '('.
                if (pending_.empty()) {
                    fail("unbalanced ')'");
                    return false;
                }
                // Removes the parenthesis itself. A unary operator before it stays pending and is
                // emitted after the group, so -(3) gives 3, kGroup, kUnaryMinus. wantOperand stays
                // false, as the group counts as a finished operand.
                pending_.pop_back();
                --depth_;
                emit(EXPR::kGroup);
            } else if (tok_.kind == Tok::kEnd) {
                reduce(0);
                if (!pending_.empty()) {
                    fail("expected ')'");
                    return false;
                }
                return true;
            } else {
                fail("expected an operator");
                return false;
            }
            if (!next()) return false;
        }
    }

    // A literal or a name. A minus right before a number is part of it, so that INT64_MIN can be written;
    // not before an integer zero, whose sign would be lost and the text would no longer read back the same.
    bool parseOperand() {
        switch (tok_.kind) {
            case Tok::kInteger:
            case Tok::kFloat: {
                // Looks at the pending stack, so 3 - 5 keeps its binary minus and the literal 5,
                // while 3 - -5 gets the literal -5.
                bool negative = !pending_.empty() && pending_.back().kind == Pending::kUnary &&
                                pending_.back().tok == Tok::kMinus && !isIntegerZero();
                // The sign moves into the literal, so its operator must go or the number would be
                // negated twice.
                if (negative) pending_.pop_back();
                return parseNumber(negative);
            }
            case Tok::kString:
                pushLiteral(new StringElement(string(tok_.text)));
                return true;
            case Tok::kName: {
                string name(text_ + tok_.begin, tok_.end - tok_.begin);
                if (strcasecmpx(name.c_str(), "TRUE") == 0 || strcasecmpx(name.c_str(), "FALSE") == 0) {
                    pushLiteral(new LogicalElement(strcasecmpx(name.c_str(), "TRUE") == 0));
                } else {
                    // Each occurrence gets an entry of its own: a + a has variables 0 and 1, both
                    // named a.
                    out_->variables_.push_back(std::move(name));
                    push(EXPR::kVariable, static_cast<int>(out_->variables_.size() - 1));
                }
                return true;
            }
            default:
                fail("expected an operand");
                return false;
        }
    }

    bool isIntegerZero() const {
        if (tok_.kind != Tok::kInteger) return false;
        for (size_t i = tok_.begin; i < tok_.end; ++i)
            if (text_[i] != '0') return false;
        return true;
    }

    bool parseNumber(bool negative) {
        std::string digits;
        if (negative) digits = '-';
        digits.append(text_ + tok_.begin, tok_.end - tok_.begin);
        const char* first = digits.data();
        const char* last = first + digits.size();
        if (tok_.kind == Tok::kInteger) {
            int64_t v = 0;
            // The sign is in the text before conversion because 9223372036854775808 alone does not
            // fit in int64_t, while its negative does. Overflow is an error, with no fallback to a
            // float.
            auto [end, ec] = std::from_chars(first, last, v);
            if (ec != std::errc() || end != last) {
                fail("integer out of range");
                return false;
            }
            // The smallest fitting element is chosen: 2147483647 becomes an IntegerElement,
            // 2147483648 an Int64Element.
            if (v >= INT32_MIN && v <= INT32_MAX)
                pushLiteral(new IntegerElement(static_cast<int>(v)));
            else
                pushLiteral(new Int64Element(v));
            return true;
        }
        double v = 0.0;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec != std::errc() || end != last) {
            fail("number out of range");
            return false;
        }
        pushLiteral(new FloatElement(v));
        return true;
    }

    const char* text_;
    size_t length_;
    string* error_;
    size_t pos_ = 0;
    Token tok_;
    EXPR* out_ = nullptr;
    std::vector<Pending> pending_;
    int depth_ = 0;
    // Values on the evaluation stack after the operations emitted so far; 1 once a whole
    // expression is reduced.
    int stack_ = 0;
    int max_stack_ = 0;
};

EXPR* scan(const char* statement, string* error) {
    if (!statement) {
        if (error) *error = "no statement";
        return nullptr;
    }
    // Looks at one byte more than the limit, enough to tell 24832 bytes (accepted) from more
    // without walking the rest of a very long text.
    size_t length = strnlen(statement, kMaxStatementLength + 1);
    if (length > kMaxStatementLength) {
        if (error) *error = string::format("statement longer than %zu bytes", kMaxStatementLength);
        return nullptr;
    }
    return ExprParser(statement, length, error).parse();
}

string quote_expr_string(const char* text) {
    string out("\"");
    for (const char* p = text ? text : ""; *p; ++p) {
        // Escaping backslashes too makes scanString return the exact text: a final backslash would
        // otherwise escape the closing quote. Null text gives an empty literal.
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    out += '"';
    return out;
}

string string_statement(const char* name, const char* text) {
    // The name is not quoted, so its characters are checked instead; a blank or '=' in it could
    // otherwise start an expression of its own. An empty name fails on its terminating '\0'.
    if (!name || !isNameStart(*name)) return string();
    for (const char* p = name; *p; ++p)
        if (!isNameChar(*p)) return string();
    string out(name);
    out += " = ";
    out += quote_expr_string(text);
    return out;
}
