// Typed capture of printf arguments and positional formatting of catalogue texts.
#include "log/FormatArgs.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>

namespace {

// Captures by the default text and formats the catalogue text; "<refused>" when the text does not fit, and
// "<no capture>" when the default itself cannot be typed. No format attribute: some texts here are wrong on
// purpose.
std::string run(const char* dflt, const char* text, ...) {
    va_list ap;
    va_start(ap, text);
    FormatArgs args;
    bool captured = args.capture(dflt, ap);
    va_end(ap);
    if (!captured) return "<no capture>";
    std::string out;
    if (!args.format(text, &out)) return "<refused>";
    return out;
}

TEST(FormatArgsTest, ReordersAndReusesArguments) {
    EXPECT_EQ(run("%1$s has %2$d", "%2$d for %1$s, again %1$s", "x", 5), "5 for x, again x");
    EXPECT_EQ(run("%s has %d", "%2$d/%1$s", "x", 5), "5/x");  // sequential default, positional text
    EXPECT_EQ(run("%1$s %2$s %3$s", "%3$s", "a", "b", "c"), "c");  // arguments left out
    EXPECT_EQ(run("%1$s: %2$s", "no arguments at all %%", "a", "b"), "no arguments at all %");
}

struct Case {
    const char* text;
    const char* expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// Default "%1$s %2$d %3$lld %4$f %5$c %6$p" with ("str", -42, 1<<40, 1.25, 'q', nullptr).
class FormatArgsKindTest : public ::testing::TestWithParam<Case> {};

TEST_P(FormatArgsKindTest, TextMustUseEachArgumentAsItsType) {
    EXPECT_EQ(run("%1$s %2$d %3$lld %4$f %5$c %6$p", GetParam().text, "str", -42, 1LL << 40, 1.25, 'q',
                  static_cast<void*>(nullptr)),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FormatArgsKindTest,
    ::testing::Values(Case{"%1$-6s|%2$5d|%3$ld|%4$.1f|%5$c", "str   |  -42|1099511627776|1.2|q"},
                      Case{"%2$x %2$u %2$o", "ffffffd6 4294967254 37777777726"},
                      Case{"%3$lx %3$zu %3$jd", "10000000000 1099511627776 1099511627776"},
                      Case{"%4$e %4$g %4$a", "1.250000e+00 1.25 0x1.4p+0"},
                      Case{"%1$.2s", "st"},
                      Case{"%1$d", "<refused>"},     // a text as a number
                      Case{"%2$s", "<refused>"},     // a number as a text
                      Case{"%2$ld", "<refused>"},    // 32 against 64 bits
                      Case{"%3$d", "<refused>"},
                      Case{"%4$d", "<refused>"},
                      Case{"%4$Lf", "<refused>"},
                      Case{"%7$s", "<refused>"},     // never passed
                      Case{"%1$n", "<refused>"},
                      Case{"%n", "<refused>"},
                      Case{"%1$5000s", "<refused>"},  // width past the limit
                      Case{"%1$", "<refused>"},       // malformed
                      Case{"%1$y", "<refused>"},
                      Case{"tail %", "<refused>"}));

TEST(FormatArgsTest, StarWidthAndPrecisionAreArguments) {
    EXPECT_EQ(run("%*d|%.*s", "%*d|%.*s", 5, 42, 2, "abc"), "   42|ab");
    EXPECT_EQ(run("%1$*2$d|", "%1$*2$d|", 42, 6), "    42|");
    EXPECT_EQ(run("%1$*2$d|", "%2$d", 42, 6), "6");
    EXPECT_EQ(run("%.*s", "%.*s", -1, "abc"), "abc");  // a negative precision means none
    // A text may take a number as a width, but not one that would blow the message up.
    EXPECT_EQ(run("%1$d %2$s", "%2$*1$s|", 5, "x"), "    x|");
    EXPECT_EQ(run("%1$d %2$s", "%2$*1$s|", 100000, "x"), "<refused>");
    EXPECT_EQ(run("%1$d %2$s", "%2$.*1$s|", 100000, "x"), "<refused>");
}

TEST(FormatArgsTest, NullTextsAndOtherLengths) {
    EXPECT_EQ(run("%s|%ls", "%s|%ls", static_cast<const char*>(nullptr), L"wide"), "(null)|wide");
    EXPECT_EQ(run("%hhd %hd %Lf", "%hhd %hd %.1Lf", 321, 70000, 2.5L), "65 4464 2.5");
    EXPECT_EQ(run("%zu %td %jd", "%zu %td %jd", static_cast<size_t>(7), static_cast<ptrdiff_t>(-3),
                  static_cast<intmax_t>(LLONG_MIN)),
              "7 -3 -9223372036854775808");
}

TEST(FormatArgsTest, DefaultsThatCannotBeTypedAreNotCaptured) {
    EXPECT_EQ(run("%n", "x", static_cast<int*>(nullptr)), "<no capture>");
    EXPECT_EQ(run("%1$s %1$d", "x", "a"), "<no capture>");  // one argument, two types
    EXPECT_EQ(run("%99$s", "x", "a"), "<no capture>");     // past the argument limit
    EXPECT_EQ(run("%", "x"), "<no capture>");
}

TEST(FormatArgsTest, LongOutputIsNotCut) {
    std::string big(3000, 'y');
    EXPECT_EQ(run("%s", "[%1$s]", big.c_str()), "[" + big + "]");
}

}  // namespace
