// Typed capture and positional formatting of printf arguments.
#include "log/FormatArgs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

using Kind = FormatArgs::Kind;

// Widths and precisions written in a format; larger ones are refused so that no text can blow a message up.
constexpr int kMaxWidth = 4096;

// One conversion of a format: its pieces and the argument indexes (0-based) of its value, width and precision.
struct Conversion {
    std::string flags;
    int width = -1;        // literal width, -1 none
    int width_arg = -1;    // index of a '*' width, -1 none
    int precision = -2;    // literal precision, -2 none ("." alone is 0)
    int precision_arg = -1;
    std::string length;    // as written: "", "hh", "h", "l", "ll", "L", "q", "j", "z", "Z", "t"
    char conv = 0;
    int arg = -1;          // -1 for %% and %m
    Kind kind = Kind::kNone;
};

struct Piece {
    std::string literal;   // text before the conversion
    bool has_conversion = false;
    Conversion c;
};

// Advances p past the digits it accepts. On a number that is too large it stops among the digits,
// so a caller that goes on after a failure needs its own copy of the pointer.
bool read_number(const char*& p, int* value) {
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        // Stopping here keeps v far from overflow, however many digits follow.
        if (v > 1000000) return false;
        ++p;
    }
    *value = static_cast<int>(v);
    return true;
}

// "N$" at p: stores N-1 and advances; leaves p alone otherwise.
bool read_position(const char*& p, int* index) {
    // Works on a copy because digits may turn out to be a width. In "%5d" no '$' follows the 5, so
    // p stays on it and parse() reads it again as the width; "2$" gives index 1.
    const char* q = p;
    int n = 0;
    if (read_number(q, &n) && *q == '$' && n >= 1) {
        *index = n - 1;
        p = q + 1;
        return true;
    }
    return false;
}

// Names the type that va_arg must fetch for a conversion. kNone means the conversion is not
// supported, and parse() then refuses the whole format.
Kind kind_of(char conv, const std::string& length) {
    switch (conv) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
            // Short and char arguments are promoted to int in a variable argument list, so they
            // are fetched as int.
            if (length.empty() || length == "h" || length == "hh") return Kind::kInt;
            if (length == "L") return Kind::kInt64;  // glibc reads L with integers as long long
            return Kind::kInt64;                      // l, ll, q, j, z, Z, t: 64 bits here
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            return length == "L" ? Kind::kLongDouble : Kind::kDouble;
        case 'c':
            return Kind::kInt;  // %lc takes a wint_t, which is promoted like an int
        case 'C':
            return Kind::kInt;
        case 's':
            return length == "l" ? Kind::kWideString : Kind::kString;
        case 'S':
            return Kind::kWideString;
        case 'p':
            return Kind::kPointer;
        default:
            return Kind::kNone;
    }
}

// Splits fmt into pieces; false for a malformed format or %n.
bool parse(const char* fmt, std::vector<Piece>* pieces) {
    // Counts only arguments taken without a position. A '*' takes its number before the value
    // does, as printf requires: "%*.*f" uses index 0 for the width, 1 for the precision and 2 for
    // the value.
    int next = 0;  // next sequential argument
    Piece cur;
    const char* p = fmt;
    while (*p) {
        if (*p != '%') {
            cur.literal += *p++;
            continue;
        }
        ++p;
        if (*p == '%') {
            // "%%" becomes plain text here, so format() can append literals without looking at
            // them again.
            cur.literal += '%';
            ++p;
            continue;
        }
        Conversion c;
        int pos = -1;
        // The position must be tried before flags and width, since "2$" begins with a digit just
        // as a width does.
        bool positional = read_position(p, &pos);
        while (*p && std::strchr("-+ #0'I", *p)) c.flags += *p++;
        if (*p == '*') {
            ++p;
            int wi;
            if (read_position(p, &wi)) c.width_arg = wi;
            else c.width_arg = next++;
        } else if (*p >= '0' && *p <= '9') {
            if (!read_number(p, &c.width)) return false;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                int pi;
                if (read_position(p, &pi)) c.precision_arg = pi;
                else c.precision_arg = next++;
            } else if (*p >= '0' && *p <= '9') {
                if (!read_number(p, &c.precision)) return false;
            } else {
                c.precision = 0;
            }
        }
        if (*p == 'h' || *p == 'l') {
            c.length += *p++;
            // Only a repeat of the same letter is taken, which gives "hh" or "ll" but not "hl".
            if (*p == c.length[0]) c.length += *p++;
        } else if (*p && std::strchr("LqjzZt", *p)) {
            c.length += *p++;
        }
        // Covers widths and precisions written as digits; those from '*' are known only after
        // capture and are checked in format().
        if (c.width > kMaxWidth || c.precision > kMaxWidth) return false;
        c.conv = *p;
        if (c.conv == '\0') return false;
        ++p;
        // %n would write through a pointer argument instead of printing.
        if (c.conv == 'n') return false;
        // %m prints the errno text and takes no argument, so arg stays -1 and next does not move.
        if (c.conv == 'm') {
            c.kind = Kind::kNone;
        } else {
            c.kind = kind_of(c.conv, c.length);
            if (c.kind == Kind::kNone) return false;
            c.arg = positional ? pos : next++;
        }
        cur.has_conversion = true;
        cur.c = std::move(c);
        pieces->push_back(std::move(cur));
        // The moved-from piece must be replaced, or has_conversion would still be true for the
        // text that follows.
        cur = Piece();
    }
    if (!cur.literal.empty()) pieces->push_back(std::move(cur));
    return true;
}

// The argument kinds that pieces need, by index; false when one index is wanted with two kinds.
bool kinds_of(const std::vector<Piece>& pieces, std::vector<Kind>* kinds) {
    // Records one use of an argument. A negative index means the conversion has no such argument
    // and is accepted. Growing the list fills gaps with kNone, which marks arguments that the
    // format never mentions.
    auto want = [kinds](int index, Kind k) {
        if (index < 0) return true;
        if (index >= FormatArgs::kMaxArgs) return false;
        if (static_cast<int>(kinds->size()) <= index) kinds->resize(static_cast<size_t>(index) + 1, Kind::kNone);
        Kind& have = (*kinds)[static_cast<size_t>(index)];
        // One argument may be printed twice only as the same kind: "%1$d %1$x" is accepted, "%1$d
        // %1$s" is not.
        if (have != Kind::kNone && have != k) return false;
        have = k;
        return true;
    };
    for (const Piece& piece : pieces) {
        if (!piece.has_conversion) continue;
        const Conversion& c = piece.c;
        if (!want(c.width_arg, Kind::kInt) || !want(c.precision_arg, Kind::kInt) || !want(c.arg, c.kind))
            return false;
    }
    return true;
}

void append_printf(std::string* out, const char* spec, ...) __attribute__((format(printf, 2, 3)));
void append_printf(std::string* out, const char* spec, ...) {
    va_list ap;
    va_start(ap, spec);
    vappend_printf(out, spec, ap);
    va_end(ap);
}

}  // namespace

// Formats into a stack buffer first; when the text is too long, the returned length sizes the
// string for a second pass. On a formatting error out is left unchanged.
void vappend_printf(std::string* out, const char* fmt, va_list ap) {
    char buf[512];
    va_list aq;
    // vsnprintf uses up the list it is given, so each pass needs a fresh copy of ap.
    va_copy(aq, ap);
    int n = std::vsnprintf(buf, sizeof buf, fmt, aq);
    va_end(aq);
    if (n < 0) return;
    // The terminator needs a byte too: 511 characters fit, 512 take the second pass.
    if (static_cast<size_t>(n) < sizeof buf) {
        out->append(buf, static_cast<size_t>(n));
        return;
    }
    size_t start = out->size();
    // The extra byte is for the terminator that vsnprintf writes; the last resize cuts it off
    // again.
    out->resize(start + static_cast<size_t>(n) + 1);
    va_copy(aq, ap);
    std::vsnprintf(out->data() + start, static_cast<size_t>(n) + 1, fmt, aq);
    va_end(aq);
    out->resize(start + static_cast<size_t>(n));
}

// Fetches the arguments that fmt describes, for a later format(). Old values are dropped first, so
// a refused format leaves none behind. For strings only the pointer is kept, so the text must
// still exist when format() runs.
bool FormatArgs::capture(const char* fmt, va_list ap) {
    values_.clear();
    std::vector<Piece> pieces;
    std::vector<Kind> kinds;
    if (!fmt || !parse(fmt, &pieces) || !kinds_of(pieces, &kinds)) return false;
    values_.resize(kinds.size());
    va_list aq;
    va_copy(aq, ap);
    // va_arg can only go forward, so values are read in argument order and not in text order:
    // "%2$s %1$d" fetches the int first, then the string.
    for (size_t i = 0; i < kinds.size(); ++i) {
        Value& v = values_[i];
        v.kind = kinds[i];
        switch (kinds[i]) {
            case Kind::kInt: v.i = va_arg(aq, int); break;
            case Kind::kInt64: v.ll = va_arg(aq, long long); break;
            case Kind::kDouble: v.d = va_arg(aq, double); break;
            case Kind::kLongDouble: v.ld = va_arg(aq, long double); break;
            case Kind::kString: v.s = va_arg(aq, const char*); break;
            case Kind::kPointer: v.p = va_arg(aq, const void*); break;
            case Kind::kWideString: v.ws = va_arg(aq, const wchar_t*); break;
            case Kind::kNone:
                // An argument the format skips: on this ABI every integer-class argument takes one slot.
                v.ll = va_arg(aq, long long);
                break;
        }
    }
    va_end(aq);
    return true;
}

// The format may differ from the captured one, for instance in word order. The text is built apart
// and appended at the end, so a refusal leaves out unchanged.
bool FormatArgs::format(const char* fmt, std::string* out) const {
    std::vector<Piece> pieces;
    std::vector<Kind> kinds;
    if (!fmt || !parse(fmt, &pieces) || !kinds_of(pieces, &kinds)) return false;
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == Kind::kNone) continue;
        // After capturing "%d %s", the format "%2$s: %1$d" passes and so does one that uses fewer
        // arguments, but "%1$s" is refused because it would read an int as a pointer. The later
        // indexing of values_ relies on this check.
        if (i >= values_.size() || values_[i].kind != kinds[i]) return false;
    }
    std::string text;
    for (const Piece& piece : pieces) {
        text += piece.literal;
        if (!piece.has_conversion) continue;
        const Conversion& c = piece.c;
        if (c.conv == 'm') {
            // errno is read while formatting, not at capture.
            text += std::strerror(errno);
            continue;
        }
        // Rebuild the conversion without positions, with '*' replaced by the captured value and the length
        // modifier that matches the stored type exactly.
        char num[16];
        std::string spec(1, '%');
        spec.append(c.flags);
        int width = c.width_arg >= 0 ? values_[static_cast<size_t>(c.width_arg)].i : c.width;
        // Both signs are checked because a negative '*' width is legal and means left-justified:
        // -5 makes the rebuilt conversion "%-5d".
        if (width > kMaxWidth || width < -kMaxWidth) return false;
        if (c.width_arg >= 0 || c.width >= 0) {
            std::snprintf(num, sizeof num, "%d", width);
            spec.append(num);
        }
        int precision = c.precision;
        if (c.precision_arg >= 0) {
            precision = values_[static_cast<size_t>(c.precision_arg)].i;
            if (precision < 0) precision = -2;  // a negative '*' precision means none
            if (precision > kMaxWidth) return false;
        }
        if (precision >= 0) {
            std::snprintf(num, sizeof num, ".%d", precision);
            spec.append(num);
        }
        const Value& v = values_[static_cast<size_t>(c.arg)];
        switch (c.kind) {
            case Kind::kInt:
                if (c.conv == 'C' || (c.conv == 'c' && c.length == "l")) {
                    spec += "lc";
                    append_printf(&text, spec.c_str(), static_cast<wint_t>(v.i));
                } else if (c.conv == 'c') {
                    spec += 'c';
                    append_printf(&text, spec.c_str(), v.i);
                } else {
                    // Keeping "h" or "hh" preserves the narrowing: "%hd" prints 70000 as 4464,
                    // where a plain "%d" would print it whole.
                    spec += (c.length == "h" || c.length == "hh") ? c.length : "";
                    spec += c.conv;
                    append_printf(&text, spec.c_str(), v.i);
                }
                break;
            case Kind::kInt64:
                // Every longer integer was stored as long long, so "%zu" is rebuilt as "%llu" to
                // match.
                spec += "ll";
                spec += c.conv;
                append_printf(&text, spec.c_str(), v.ll);
                break;
            case Kind::kDouble:
                spec += c.conv;
                append_printf(&text, spec.c_str(), v.d);
                break;
            case Kind::kLongDouble:
                spec += 'L';
                spec += c.conv;
                append_printf(&text, spec.c_str(), v.ld);
                break;
            case Kind::kString:
                spec += 's';
                // Passing a null pointer to %s is undefined, so a fixed text takes its place.
                append_printf(&text, spec.c_str(), v.s ? v.s : "(null)");
                break;
            case Kind::kPointer:
                spec += 'p';
                append_printf(&text, spec.c_str(), v.p);
                break;
            case Kind::kWideString:
                spec += "ls";
                append_printf(&text, spec.c_str(), v.ws ? v.ws : L"(null)");
                break;
            // Not reached in practice: only %m has this kind, and it was handled above.
            case Kind::kNone:
                break;
        }
    }
    out->append(text);
    return true;
}
