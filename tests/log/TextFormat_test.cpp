// Text forms of times, durations, limits and byte amounts.
#include "log/TextFormat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>

#include "util/String.h"

namespace {

// The expected texts hold only in UTC, so TZ is set and tzset makes the C library read it before
// the first conversion. Worked value: 1700000000 is 19675 whole days plus 80000 seconds, and 80000
// is 22 hours, 13 minutes and 20 seconds.
TEST(TextFormatTest, NlsTimeIsTheLocalDateAndTime) {
    setenv("TZ", "UTC0", 1);
    tzset();
    char buf[kNlsTimeSize];
    EXPECT_STREQ(NLS_Time_r(buf, 0), "Thu Jan 01 00:00:00 1970");
    EXPECT_STREQ(NLS_Time_r(buf, 1700000000), "Tue Nov 14 22:13:20 2023");
}

// The formatters share one signature, so a plain function pointer lets a single test body run
// every row.
struct Case {
    string& (*format)(string&, int64_t);
    int64_t value;
    const char* expected;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Case; without it a
// failing row would print as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.value << " -> \"" << c.expected << '"'; }

class FormatterTest : public ::testing::TestWithParam<Case> {};

TEST_P(FormatterTest, Formats) {
    // Old content shows that a formatter replaces the string: one that appended would give "old0
    // b". The returned reference and the argument are then checked separately.
    string out = "old";
    EXPECT_EQ(GetParam().format(out, GetParam().value), GetParam().expected);
    EXPECT_EQ(out, GetParam().expected);
}

// 90061 is 25 * 3600 + 61, which a limit shows as 25 hours and a duration as 1 day and 1 hour.
// INT64_MIN has no positive counterpart in int64_t, so its row guards the sign handling.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatterTest,
    ::testing::Values(Case{FormatTimeLimit, 0, "00:00:00"},
                      Case{FormatTimeLimit, 3661, "01:01:01"},
                      Case{FormatTimeLimit, 90061, "25:01:01"},  // hours do not wrap
                      Case{FormatTimeLimit, -1, "unlimited"},
                      Case{FormatTimeLimit, INT64_MAX, "unlimited"},
                      Case{FormatTimeLimit, INT32_MAX, "unlimited"},
                      Case{FormatDuration, 0, "0+00:00:00"},
                      Case{FormatDuration, 90061, "1+01:01:01"},
                      Case{FormatDuration, 86399, "0+23:59:59"},
                      Case{FormatDuration, -61, "-0+00:01:01"},
                      Case{FormatDuration, INT64_MIN, "-106751991167300+15:30:08"},
                      Case{AbbreviatedByteFormat2, 0, "0 b"},
                      Case{AbbreviatedByteFormat2, 1023, "1023 b"},
                      Case{AbbreviatedByteFormat2, 1024, "1 kb"},
                      Case{AbbreviatedByteFormat2, 1536, "1.5 kb"},
                      Case{AbbreviatedByteFormat2, 1000000, "976.562 kb"},
                      Case{AbbreviatedByteFormat2, 3LL << 30, "3 gb"},
                      Case{AbbreviatedByteFormat2, 1LL << 50, "1 pb"},
                      Case{AbbreviatedByteFormat2, 1LL << 60, "1024 pb"},
                      Case{FormatByteLimit, 512LL << 20, "512 mb"},
                      Case{FormatByteLimit, -1, "unlimited"},
                      Case{FormatUnitLimit, 5, "5"},
                      Case{FormatUnitLimit, 0, "0"},
                      Case{FormatUnitLimit, -1, "unlimited"}));

}  // namespace
