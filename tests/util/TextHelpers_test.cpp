// Text helpers: strict integer conversions, saturation, comparisons, host names, character-set check.
#include "util/TextHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

#include "util/String.h"

namespace {

struct IntCase {
    const char* text;
    int64_t value;  // expected result
    int error;      // expected error flag
};

void PrintTo(const IntCase& c, std::ostream* os) {
    if (!c.text) {
        *os << "null";
        return;
    }
    *os << '[';
    for (const char* p = c.text; *p; ++p) *os << (*p == '\t' ? '~' : *p);
    *os << ']';
}

class Atoi32xTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(Atoi32xTest, ConvertsOrReportsError) {
    const IntCase& c = GetParam();
    int error = -7;
    EXPECT_EQ(atoi32x(c.text, &error), c.value);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(isint(c.text), c.error == 0 ? 1 : 0);
    EXPECT_EQ(atoix(c.text), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Atoi32xTest,
    ::testing::Values(IntCase{"0", 0, 0}, IntCase{"42", 42, 0}, IntCase{"+5", 5, 0}, IntCase{"-5", -5, 0},
                      IntCase{"  \t-17", -17, 0}, IntCase{"007", 7, 0}, IntCase{"2147483647", 2147483647, 0},
                      IntCase{"-2147483648", std::numeric_limits<int32_t>::min(), 0},
                      IntCase{"2147483648", 0, 1}, IntCase{"-2147483649", 0, 1},
                      IntCase{"99999999999999999999999", 0, 1}, IntCase{"", 0, 1}, IntCase{"   ", 0, 1},
                      IntCase{"+", 0, 1}, IntCase{"-", 0, 1}, IntCase{"12abc", 0, 1}, IntCase{"1 ", 0, 1},
                      IntCase{"--1", 0, 1}, IntCase{"0x10", 0, 1}, IntCase{"1.5", 0, 1}, IntCase{nullptr, 0, 1}));

class Atoi64Test : public ::testing::TestWithParam<IntCase> {};

TEST_P(Atoi64Test, ConvertsOrReportsError) {
    const IntCase& c = GetParam();
    int error = -7;
    EXPECT_EQ(atoi64(c.text, &error), c.value);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(atoi64(c.text), c.value);  // the report is optional
}

INSTANTIATE_TEST_SUITE_P(
    Table, Atoi64Test,
    ::testing::Values(IntCase{"2147483648", 2147483648LL, 0}, IntCase{"-1", -1, 0},
                      IntCase{"9223372036854775807", std::numeric_limits<int64_t>::max(), 0},
                      IntCase{"-9223372036854775808", std::numeric_limits<int64_t>::min(), 0},
                      IntCase{"9223372036854775808", 0, 1}, IntCase{"-9223372036854775809", 0, 1},
                      IntCase{"18446744073709551616", 0, 1}, IntCase{"8589934592 kb", 0, 1},
                      IntCase{"", 0, 1}));

TEST(IsStringOfDigits, OnlyDigits) {
    struct Case {
        const char* text;
        int expected;
    };
    for (Case c : {Case{"0", 1}, Case{"0123456789", 1}, Case{"", 0}, Case{nullptr, 0}, Case{"-1", 0},
                   Case{"+1", 0}, Case{" 1", 0}, Case{"1a", 0}, Case{"\xd9\xa3", 0}}) {
        EXPECT_EQ(IsStringOfDigits(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(I64toi32, SaturatesKeepingNone) {
    struct Case {
        int64_t in;
        int out;
    };
    for (Case c : {Case{-1, -1}, Case{0, 0}, Case{2147483647, 2147483647}, Case{2147483648LL, 2147483647},
                   Case{std::numeric_limits<int64_t>::max(), 2147483647}, Case{-2147483648LL, -2147483647 - 1},
                   Case{std::numeric_limits<int64_t>::min(), -2147483647 - 1}, Case{123456, 123456}}) {
        EXPECT_EQ(i64toi32(c.in), c.out) << c.in;
    }
}

TEST(Strcmpx, NullIsEmptyAndOrderIsByUnsignedBytes) {
    EXPECT_EQ(strcmpx(nullptr, nullptr), 0);
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
    EXPECT_LT(strcmpx(nullptr, "a"), 0);
    EXPECT_GT(strcmpx("a", nullptr), 0);
    EXPECT_LT(strcmpx("abc", "abd"), 0);
    EXPECT_EQ(strcmpx("abc", "abc"), 0);
    EXPECT_LT(strcmpx("a", "\xe9"), 0);
}

TEST(Strcasecmpx, CaseFreeForAsciiOnly) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    for (Case c : {Case{"Scale_Across", "scale_across", 0}, Case{"ABC", "abd", -1}, Case{"b", "A", 1},
                   Case{"", nullptr, 0}, Case{"ab", "AB c", -1}, Case{"[", "a", -1},  // '[' sits between cases
                   Case{"\xc9", "\xe9", -1}}) {
        int r = strcasecmpx(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a;
    }
}

TEST(Strdupx, CopiesOrGivesNull) {
    EXPECT_EQ(strdupx(nullptr), nullptr);
    const char* text = "a text";
    char* copy = strdupx(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    std::free(copy);
}

TEST(TrimDomain, CutsNamesKeepsAddresses) {
    struct Case {
        const char* host;
        int keep;
        const char* expected;
    };
    for (Case c : {Case{"node7.lab.example.com", 0, "node7"}, Case{"node7.lab.example.com", 1, "node7.lab"},
                   Case{"node7.lab.example.com", 3, "node7.lab.example.com"}, Case{"node7", 0, "node7"},
                   Case{"node7.", 0, "node7"}, Case{"node7.lab", -2, "node7"}, Case{"", 0, ""},
                   Case{"10.0.0.7", 0, "10.0.0.7"}, Case{"fe80::1", 0, "fe80::1"},
                   Case{"10.0.0.7a.lab", 0, "10"}}) {
        string host(c.host);
        EXPECT_EQ(trim_domain(host, c.keep), c.expected) << c.host << " keep " << c.keep;
    }
}

TEST(NlsVerifyString, RefusesBytesOutsideAscii) {
    EXPECT_EQ(nls_verify_string("oxq", "-u"), 0);
    EXPECT_EQ(nls_verify_string("oxq", "\x7f\x01 plain"), 0);
    EXPECT_EQ(nls_verify_string("oxq", ""), 0);
    EXPECT_EQ(nls_verify_string("oxq", nullptr), 0);
    EXPECT_NE(nls_verify_string("oxq", "caf\xc3\xa9"), 0);
    EXPECT_NE(nls_verify_string("oxq", "\x80"), 0);
}

TEST(StringDecimal, UnsignedSixtyFourBits) {
    EXPECT_EQ(string(uint64_t{18446744073709551615ULL}), "18446744073709551615");
    EXPECT_EQ(string(size_t{3246913403U}), "3246913403");
}

// A text quoted in a message: whole up to the limit, else its start and "...", never half a character.
TEST(TextHelpers, ExcerptCutsLongTextsAtACharacter) {
    const struct {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd..."},
        {"ab\xc3\xa9z", 3, "ab..."},  // the limit falls inside the two bytes of an e acute
        {"ab\xc3\xa9z", 4, "ab\xc3\xa9..."},
        {std::string(100000, 'x'), kExcerptBytes, std::string(kExcerptBytes, 'x') + "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(excerpt(c.text, c.max).view()), c.expected)
            << c.text.substr(0, 20) << " " << c.max;
}

}  // namespace
