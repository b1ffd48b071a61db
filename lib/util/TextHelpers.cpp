// Character-string helpers.
#include "util/TextHelpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/String.h"

namespace {

// Compares, copies, converts and shortens texts with ASCII rules written out here, so the results
// do not depend on the locale. The integer conversions share parse_integer and differ in the range
// they pass; atoix and isint go through atoi32x and keep only the value or only the verdict.
// trim_domain first asks is_numeric_address, because an address has dots but no domain to cut.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Parses an integer text (see the header) whose value lies in [min, max].
bool parse_integer(const char* s, int64_t min, int64_t max, int64_t* out) {
    if (!s) return false;
    while (*s == ' ' || *s == '\t') ++s;
    bool negative = false;
    // The sign is consumed whether it is + or -, and only one is taken: "+-5" fails at the digit
    // test below.
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    if (!is_digit(*s)) return false;
    // Magnitude limit, kept unsigned so that -2^63 is reachable without overflow.
    uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
    uint64_t magnitude = 0;
    for (; is_digit(*s); ++s) {
        auto digit = static_cast<uint64_t>(*s - '0');
        // Tests before multiplying, so magnitude cannot wrap. With limit 2147483647 and magnitude
        // 214748364, digit 7 gives 214748364 and passes, while digit 8 gives 214748363 and is
        // refused.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    if (*s != '\0') return false;
    *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool is_numeric_address(const string& host) {
    if (host.find(':') >= 0) return true;
    bool dot = false;
    for (char c : host.view()) {
        if (c == '.') {
            dot = true;
        } else if (!is_digit(c)) {
            return false;
        }
    }
    return dot;
}

}  // namespace

int strcmpx(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

int strcasecmpx(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a ? a : "");
    const auto* y = reinterpret_cast<const unsigned char*>(b ? b : "");
    for (;; ++x, ++y) {
        int cx = lower(*x);
        int cy = lower(*y);
        // Texts of different length differ at the shorter one's zero byte, so neither pointer runs
        // past its end.
        if (cx != cy || cx == 0) return cx - cy;
    }
}

char* strdupx(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

int atoi32x(const char* text, int* error) {
    int64_t value = 0;
    bool ok = parse_integer(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &value);
    if (error) *error = ok ? 0 : 1;
    return ok ? static_cast<int>(value) : 0;
}

int64_t atoi64(const char* text, int* error) {
    int64_t value = 0;
    bool ok = parse_integer(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &value);
    if (error) *error = ok ? 0 : 1;
    return ok ? value : 0;
}

// Returns 0 both for "0" and for a refused text; isint tells them apart.
int atoix(const char* text) { return atoi32x(text, nullptr); }

int isint(const char* text) {
    int error = 0;
    atoi32x(text, &error);
    return error == 0 ? 1 : 0;
}

// Not the same test as isint: "+5" passes only there, and "99999999999" passes only here because
// size does not matter.
int IsStringOfDigits(const char* text) {
    if (!text || !*text) return 0;
    for (; *text; ++text)
        if (!is_digit(*text)) return 0;
    return 1;
}

int i64toi32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int>(value);
}

string excerpt(std::string_view text, size_t max) {
    if (text.size() <= max) return string(text);
    // text[cut] exists because the text is longer than max. If it is a continuation byte, the cut
    // would split a character, so it moves back to that character's first byte and drops it whole.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return string(text.substr(0, cut)) + "...";
}

string& trim_domain(string& host, int keep) {
    if (is_numeric_address(host)) return host;
    int cut = -1;
    // Finds dot number keep + 1: for "node7.lab.example.com" and keep 1, cut goes from -1 to 5 to
    // 9, leaving "node7.lab". A name with fewer dots is returned unchanged.
    for (int dots = 0; dots <= std::max(keep, 0); ++dots) {
        cut = host.find('.', cut + 1);
        if (cut < 0) return host;
    }
    host = host.substr(0, cut);
    return host;
}

int nls_verify_string(const char* /*name*/, const char* word) {
    if (!word) return 0;
    for (; *word; ++word)
        if (static_cast<unsigned char>(*word) >= 0x80) return -1;
    return 0;
}
