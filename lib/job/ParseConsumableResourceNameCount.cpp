// ParseConsumableResourceNameCount: the parser of resource statements.
#include "job/ParseConsumableResourceNameCount.h"

#include <strings.h>

#include <cstring>

namespace {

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
    for (const Unit& u : kUnits)
        if (std::strlen(u.name) == n && ::strncasecmp(u.name, unit, n) == 0) return u.scale;
    return 0;
}

int fail(string& error, const char* what, const char* statement, size_t at) {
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
    if (!statement) statement = "";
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
        while (i < len && is_blank(statement[i])) ++i;
        if (i == len || !is_digit(statement[i])) return fail(error, "amount expected", statement, i);
        int64_t amount = 0;
        while (i < len && is_digit(statement[i])) {
            const int d = statement[i] - '0';
            if (amount > (INT64_MAX - d) / 10) return fail(error, "amount too large", statement, i);
            amount = amount * 10 + d;
            ++i;
        }
        while (i < len && is_blank(statement[i])) ++i;
        const size_t unitAt = i;
        while (i < len &&
               ((statement[i] >= 'a' && statement[i] <= 'z') || (statement[i] >= 'A' && statement[i] <= 'Z')))
            ++i;
        int64_t scale = 1;
        if (i > unitAt) {
            scale = unit_scale(statement + unitAt, i - unitAt);
            if (scale == 0) return fail(error, "unknown unit", statement, unitAt);
        } else if (isMemoryResource(name.c_str())) {
            scale = int64_t{1} << 20;
        }
        if (amount > INT64_MAX / scale) return fail(error, "amount too large", statement, unitAt);
        amount *= scale;
        while (i < len && is_blank(statement[i])) ++i;
        if (i == len || statement[i] != ')') return fail(error, "')' expected", statement, i);
        ++i;
        if (i < len && !is_blank(statement[i])) return fail(error, "blank expected after ')'", statement, i);

        for (const ConsumableResourceCount& c : items)
            if (::strcasecmp(c.name.c_str(), name.c_str()) == 0)
                return fail(error, "resource given twice", statement, nameAt);
        items.push_back({name, amount});
    }
    out = std::move(items);
    return 0;
}
