// printf arguments captured by type, so that a catalogue text may use them in any order (%2$s %1$d).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Appends fmt formatted with ap (vsnprintf, any length).
void vappend_printf(std::string* out, const char* fmt, va_list ap);

// The argument list of one catalogue call, read from the va_list with the types that the default text gives
// (the compiler checks the default text against the call). A catalogue text is then formatted from the
// captured values and accepted only when each argument it refers to has the same type class; so a faulty or
// foreign catalogue can change the words of a message but can never read past the arguments or misread one.
class FormatArgs {
public:
    enum class Kind : uint8_t { kNone, kInt, kInt64, kDouble, kLongDouble, kString, kPointer, kWideString };

    static constexpr int kMaxArgs = 64;

    // Reads the arguments that fmt refers to. False (and nothing read) when fmt is malformed, uses %n or
    // refers to more than kMaxArgs arguments.
    bool capture(const char* fmt, va_list ap);

    // Appends fmt formatted from the captured values. False, with out unchanged, when fmt is malformed, uses
    // %n, refers to an argument that was not captured or to one of another type class.
    bool format(const char* fmt, std::string* out) const;

    int count() const { return static_cast<int>(values_.size()); }

private:
    struct Value {
        Kind kind = Kind::kNone;
        union {
            int i;
            long long ll;
            double d;
            long double ld;
            const char* s;
            const void* p;
            const wchar_t* ws;
        };
        Value() : ll(0) {}
    };
    std::vector<Value> values_;
};
