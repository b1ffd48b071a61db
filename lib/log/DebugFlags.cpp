// Named debug bits and the D_DEBUG parser.
#include "log/DebugFlags.h"

#include <cctype>
#include <cstring>

#include "util/String.h"

// Names must be lower case here, because the comparison folds only the word from the text, not the
// name in the table.
const DebugFlagName kDebugFlagNames[] = {
    {"locks", D_LOCKS},         {"xdr", D_XDR},
    {"route", D_ROUTE},         {"start_expr", D_START_EXPR},
    {"prio", D_PRIO},           {"negotiate", D_NEGOTIATE},
    {"dumps", D_DUMPS},         {"database", D_DATABASE},
    {"heartbeat", D_HEARTBEAT},
    {"queues", D_QUEUES},       {"threads", D_THREADS},
    {"reservation", D_RESERVATION}, {"refs", D_REFS},
    {"scale_across", D_SCALE_ACROSS}, {"fairshare", D_FAIRSHARE},
    {"handlers", D_HANDLERS},   {"usage", D_USAGE},
};
const int kDebugFlagNameCount = static_cast<int>(sizeof kDebugFlagNames / sizeof kDebugFlagNames[0]);

namespace {

// The word a is a slice of a longer text with no terminator of its own, so its length n is
// compared first and bounds the loop.
bool equals_ignoring_case(const char* a, size_t n, const char* b) {
    if (std::strlen(b) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// A hexadecimal word of at most 16 digits, "0x" optional.
bool parse_hex(const char* w, size_t n, uint64_t* value) {
    // A bare "0x" keeps its prefix, and the 'x' then fails the digit test.
    if (n > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        w += 2;
        n -= 2;
    }
    // Sixteen digits fill the 64 bits exactly, so the shifts below lose nothing.
    if (n == 0 || n > 16) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        int c = static_cast<unsigned char>(w[i]);
        if (!std::isxdigit(c)) return false;
        // Each digit moves the earlier ones up by four bits: "2a" gives 2, then 2 * 16 + 10 = 42.
        v = v << 4 | static_cast<uint64_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    *value = v;
    return true;
}

bool parse_name(const char* w, size_t n, uint64_t* value) {
    // "D_LOCKS" is looked up as "LOCKS"; "D_" alone is left as it is and matches no name.
    if (n > 2 && (w[0] == 'D' || w[0] == 'd') && w[1] == '_') {
        w += 2;
        n -= 2;
    }
    for (const DebugFlagName& f : kDebugFlagNames) {
        if (equals_ignoring_case(w, n, f.name)) {
            *value = f.bit;
            return true;
        }
    }
    return false;
}

}  // namespace

const char* debug_flag_name(uint64_t bit) {
    for (const DebugFlagName& f : kDebugFlagNames)
        if (f.bit == bit) return f.name;
    return nullptr;
}

// For "locks,20 foo" both known words give bit 5, the result is 0x21 and bad holds "foo". Null
// text gives D_ALWAYS alone.
uint64_t parse_debug_flags(const char* text, string* bad) {
    uint64_t mask = D_ALWAYS;
    if (bad) bad->clear();
    const char* p = text ? text : "";
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\n' || *p == '\r') ++p;
        const char* w = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '\n' && *p != '\r') ++p;
        size_t n = static_cast<size_t>(p - w);
        // Separators at the end of the text leave an empty word, which must not be reported as
        // unknown.
        if (n == 0) continue;
        uint64_t v = 0;
        // Names first: none of them is a hexadecimal word, so the order only matters for clarity.
        if (parse_name(w, n, &v) || parse_hex(w, n, &v)) {
            mask |= v;
        } else if (bad) {
            if (!bad->empty()) *bad += ' ';
            bad->append(w, n);
        }
    }
    // A hexadecimal word can carry bit 7, so it is cleared last: "80" yields just D_ALWAYS.
    return (mask | D_ALWAYS) & ~D_CATALOG;
}
