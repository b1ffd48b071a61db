// ParseConsumableResourceNameCount: the parser of resource statements.
#include "job/ParseConsumableResourceNameCount.h"

#include <strings.h>

#include <cstring>

namespace {

// Parses statements of the form "name(amount) name(amount)" in two ways that share read_amount()
// and fail(). ParseConsumableResourceNameCount() stops at the first fault of any kind and returns
// -1. ParseConsumableResourceEntries() returns 1 for broken syntax only, and keeps an entry with a
// bad name or value, marked by flags. Both collect into a local vector and move it to the caller's
// at the end, so a failed parse leaves out as it was.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes per unit, 0 for a text that names none.
int64_t unit_scale(const char* unit, size_t n) {
    struct Unit {
        const char* name;
        int64_t scale;
    };
    static constexpr Unit kUnits[] = {
        {"b", 1},
        {"kb", int64_t{1} << 10},
        {"mb", int64_t{1} << 20},
        {"gb", int64_t{1} << 30},
        {"tb", int64_t{1} << 40},
        {"pb", int64_t{1} << 50},
    };
    // The length is compared first because unit is a slice of the statement without its own
    // terminator. It also keeps "k" from matching "kb".
    for (const Unit& u : kUnits)
        if (std::strlen(u.name) == n && ::strncasecmp(u.name, unit, n) == 0) return u.scale;
    return 0;
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool valid_name(const char* name, size_t n) {
    if (n == 0 || n > static_cast<size_t>(kMaxResourceNameLength) || !is_name_start(name[0])) return false;
    for (size_t k = 1; k < n; ++k)
        if (!is_name_char(name[k])) return false;
    return true;
}

enum class Amount { kOk, kNone, kBadUnit, kTooLarge };

// Reads an amount from text[i..len): blanks, decimal digits, blanks, an optional unit, blanks. The amount is
// in the resource's units (a memory resource without a unit counts megabytes). kNone and kBadUnit leave i
// where the fault is; kTooLarge leaves INT64_MAX in amount and i past the unit.
Amount read_amount(const char* text, size_t len, size_t& i, bool memory, int64_t& amount) {
    while (i < len && is_blank(text[i])) ++i;
    if (i == len || !is_digit(text[i])) return Amount::kNone;
    bool over = false;
    amount = 0;
    for (; i < len && is_digit(text[i]); ++i) {
        const int d = text[i] - '0';
        // Tested before multiplying, so the sum never overflows: after 922337203685477580 a digit
        // 7 still fits and an 8 does not. The remaining digits are still consumed, so that i ends
        // up past the number.
        if (amount > (INT64_MAX - d) / 10) over = true;
        if (!over) amount = amount * 10 + d;
    }
    while (i < len && is_blank(text[i])) ++i;
    const size_t unitAt = i;
    while (i < len && is_letter(text[i])) ++i;
    // A written unit replaces this default for any resource: ConsumableMemory(2) gives 2097152,
    // while ConsumableMemory(2 kb) gives 2048.
    int64_t scale = memory ? int64_t{1} << 20 : 1;
    if (i > unitAt) {
        scale = unit_scale(text + unitAt, i - unitAt);
        if (scale == 0) {
            // Back to the unit's first letter, so the caller's message points there.
            i = unitAt;
            return Amount::kBadUnit;
        }
    }
    while (i < len && is_blank(text[i])) ++i;
    // Dividing the limit avoids overflow in the test itself: with pb the quotient is 8191, so 8191
    // pb fits and 8192 pb is too large.
    if (over || amount > INT64_MAX / scale) {
        amount = INT64_MAX;
        return Amount::kTooLarge;
    }
    amount *= scale;
    return Amount::kOk;
}

int fail(string& error, const char* what, const char* statement, size_t at) {
    // at counts from 0 and the message from 1. At most 80 characters of the statement are quoted.
    error = string::format("%s at position %zu of resource statement \"%.*s\"", what, at + 1, 80, statement);
    return -1;
}

}  // namespace

bool isMemoryResource(const char* name) {
    return name && (::strcasecmp(name, "ConsumableMemory") == 0 ||
                    ::strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
                    ::strcasecmp(name, "ConsumableLargePageMemory") == 0);
}

int ParseConsumableResourceNameCount(const char* statement, std::vector<ConsumableResourceCount>& out,
                                     string& error) {
    // Null reads as an empty statement, which succeeds and leaves out empty.
    if (!statement) statement = "";
    // The scan stops one character past the limit, enough to tell a statement of exactly the
    // allowed length from a longer one.
    const size_t len = ::strnlen(statement, kMaxResourceStatementLength + 1);
    if (len > static_cast<size_t>(kMaxResourceStatementLength)) {
        error = string::format("resource statement longer than %d characters", kMaxResourceStatementLength);
        return -1;
    }
    std::vector<ConsumableResourceCount> items;
    size_t i = 0;
    for (;;) {
        while (i < len && is_blank(statement[i])) ++i;
        if (i == len) break;

        const size_t nameAt = i;
        if (!is_name_start(statement[i])) return fail(error, "resource name expected", statement, i);
        while (i < len && is_name_char(statement[i])) ++i;
        const size_t nameLen = i - nameAt;
        if (nameLen > static_cast<size_t>(kMaxResourceNameLength))
            return fail(error, "resource name too long", statement, nameAt);
        string name(statement + nameAt, nameLen);

        while (i < len && is_blank(statement[i])) ++i;
        if (i == len || statement[i] != '(') return fail(error, "'(' expected", statement, i);
        ++i;
        // Kept because read_amount() has moved i past the unit when it reports kTooLarge, and the
        // message should point at the amount.
        const size_t amountAt = i;
        int64_t amount = 0;
        switch (read_amount(statement, len, i, isMemoryResource(name.c_str()), amount)) {
            case Amount::kNone:
                return fail(error, "amount expected", statement, i);
            case Amount::kBadUnit:
                return fail(error, "unknown unit", statement, i);
            case Amount::kTooLarge:
                return fail(error, "amount too large", statement, amountAt);
            case Amount::kOk:
                break;
        }
        if (i == len || statement[i] != ')') return fail(error, "')' expected", statement, i);
        ++i;
        // Entries need a blank between them: "a(1) b(2)" parses, "a(1)b(2)" does not.
        if (i < len && !is_blank(statement[i])) return fail(error, "blank expected after ')'", statement, i);

        // Names are compared without regard to case, so "Foo(1) foo(2)" is refused, with the
        // position of the second name.
        for (const ConsumableResourceCount& c : items)
            if (::strcasecmp(c.name.c_str(), name.c_str()) == 0)
                return fail(error, "resource given twice", statement, nameAt);
        items.push_back({name, amount});
    }
    out = std::move(items);
    return 0;
}

int ParseConsumableResourceEntries(const char* statement, std::vector<ConsumableResourceEntry>& out,
                                   string& error) {
    if (!statement) statement = "";
    const size_t len = ::strnlen(statement, kMaxResourceStatementLength + 1);
    if (len > static_cast<size_t>(kMaxResourceStatementLength)) {
        error = string::format("resource statement longer than %d characters", kMaxResourceStatementLength);
        return 1;
    }
    auto syntax = [&](const char* what, size_t at) {
        fail(error, what, statement, at);
        return 1;
    };
    std::vector<ConsumableResourceEntry> entries;
    size_t i = 0;
    for (;;) {
        while (i < len && is_blank(statement[i])) ++i;
        if (i == len) break;
        // The name is whatever stands before a blank or a parenthesis. Thus "9x(1)" is not a
        // syntax fault here but an entry flagged kNameInvalid.
        const size_t nameAt = i;
        while (i < len && !is_blank(statement[i]) && statement[i] != '(' && statement[i] != ')') ++i;
        const size_t nameLen = i - nameAt;
        while (i < len && is_blank(statement[i])) ++i;
        if (nameLen == 0) return syntax("resource name expected", nameAt);
        if (i == len || statement[i] != '(') return syntax("'(' expected", i);
        const size_t valueAt = ++i;
        while (i < len && statement[i] != '(' && statement[i] != ')') ++i;
        // A second '(' inside the value ends the scan too, so "a(1(2)" fails at that parenthesis.
        if (i == len || statement[i] != ')') return syntax("')' expected", i);
        const size_t valueLen = i - valueAt;
        ++i;
        if (i < len && !is_blank(statement[i])) return syntax("blank expected after ')'", i);

        ConsumableResourceEntry e;
        e.name = string(statement + nameAt, nameLen);
        if (!valid_name(statement + nameAt, nameLen)) e.nameFlags |= ConsumableResourceEntry::kNameInvalid;
        // Only the later entry is flagged. The first one of that name stays unmarked, and both are
        // kept.
        for (const ConsumableResourceEntry& earlier : entries)
            if (::strcasecmp(earlier.name.c_str(), e.name.c_str()) == 0)
                e.nameFlags |= ConsumableResourceEntry::kNameRepeated;
        // An index into the value alone, not the statement. The value is good only if reading ends
        // exactly at its end: "5 kb x" stops at 5 of 6 characters and becomes an invalid value
        // with amount 0.
        size_t at = 0;
        const Amount a =
            read_amount(statement + valueAt, valueLen, at, isMemoryResource(e.name.c_str()), e.amount);
        if (at != valueLen || a == Amount::kNone || a == Amount::kBadUnit) {
            e.amount = 0;
            e.valueFlags |= ConsumableResourceEntry::kValueInvalid;
        } else if (a == Amount::kTooLarge) {
            // The amount stays at the INT64_MAX that read_amount() left. Text after a too large
            // amount makes the value invalid instead, since that test comes first.
            e.valueFlags |= ConsumableResourceEntry::kValueCut;
        }
        entries.push_back(std::move(e));
    }
    out = std::move(entries);
    return 0;
}
