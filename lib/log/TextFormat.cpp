// Text forms of times, durations, limits and byte amounts.
#include "log/TextFormat.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "util/String.h"

// Turns times, durations, limits and byte amounts into display text. The limit formatters ask
// limit_is_unlimited first and format a number only when it says no, while FormatDuration and
// AbbreviatedByteFormat2 take a negative value as a real amount. Those functions replace the
// caller's string and return it; NLS_Time_r fills the caller's buffer instead and leaves an empty
// text there when the conversion fails.
char* NLS_Time_r(char* buffer, time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm) || std::strftime(buffer, kNlsTimeSize, "%a %b %d %H:%M:%S %Y", &tm) == 0)
        buffer[0] = '\0';
    return buffer;
}

bool limit_is_unlimited(int64_t value) { return value < 0 || value == INT64_MAX || value == INT32_MAX; }

string& FormatTimeLimit(string& out, int64_t seconds) {
    if (limit_is_unlimited(seconds)) {
        out = "unlimited";
        return out;
    }
    // Only minutes and seconds are reduced modulo 60, so 90061 seconds give 25:01:01.
    out = string::format("%02" PRId64 ":%02" PRId64 ":%02" PRId64, seconds / 3600, seconds / 60 % 60,
                         seconds % 60);
    return out;
}

string& FormatDuration(string& out, int64_t seconds) {
    const char* sign = "";
    uint64_t s = static_cast<uint64_t>(seconds);
    if (seconds < 0) {
        sign = "-";
        // Negating the unsigned copy stays defined even for INT64_MIN; -90061 becomes 90061 and
        // prints as -1+01:01:01.
        s = 0 - s;
    }
    out = string::format("%s%" PRIu64 "+%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, sign, s / 86400, s / 3600 % 24,
                         s / 60 % 60, s % 60);
    return out;
}

string& AbbreviatedByteFormat2(string& out, int64_t bytes) {
    static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb"};
    if (bytes < 0) {
        out = string::format("%" PRId64 " b", bytes);
        return out;
    }
    int unit = 0;
    uint64_t scale = 1;
    while (unit < 5 && static_cast<uint64_t>(bytes) >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    // Exact multiples stay in integer arithmetic and get no decimals: 2048 gives "2 kb".
    if (static_cast<uint64_t>(bytes) % scale == 0) {
        out = string::format("%" PRIu64 " %s", static_cast<uint64_t>(bytes) / scale, kUnits[unit]);
        return out;
    }
    char num[64];
    std::snprintf(num, sizeof num, "%.3f", static_cast<double>(bytes) / static_cast<double>(scale));
    // The format puts a point in num, so the stripping of zeros stops there at the latest: 1536
    // bytes give 1.500, then 1.5.
    char* end = num + std::strlen(num);
    while (end > num && end[-1] == '0') --end;
    // 1048577 bytes print as 1.000, lose the three zeros and then the point, and end as "1 mb".
    if (end > num && end[-1] == '.') --end;
    *end = '\0';
    out = string::format("%s %s", num, kUnits[unit]);
    return out;
}

string& FormatByteLimit(string& out, int64_t bytes) {
    if (limit_is_unlimited(bytes)) {
        out = "unlimited";
        return out;
    }
    return AbbreviatedByteFormat2(out, bytes);
}

string& FormatUnitLimit(string& out, int64_t units) {
    if (limit_is_unlimited(units)) out = "unlimited";
    else out = string::format("%" PRId64, units);
    return out;
}
