// string: inner buffer, growth, comparisons and self-referencing edits.
#include "util/String.h"

#include <gtest/gtest.h>

TEST(StringTest, ShortAndLongTexts) {
    string s("abc");
    EXPECT_EQ(s.length(), 3);
    string longer("0123456789012345678901234567890");
    EXPECT_EQ(longer.length(), 31);
    s = longer;
    EXPECT_EQ(s, longer);
    s += s;  // appends a copy of itself
    EXPECT_EQ(s.length(), 62);
    EXPECT_EQ(s.substr(31, 5), "01234");
}

TEST(StringTest, NumbersAndFormat) {
    EXPECT_EQ(string(-42), "-42");
    EXPECT_EQ(string(int64_t{1} << 40), "1099511627776");
    EXPECT_EQ(string::format("%s-%03d", "x", 7), "x-007");
    EXPECT_EQ(string::margin(3), "   ");
}

TEST(StringTest, OrderIsByBytesThenLength) {
    EXPECT_LT(string("ab"), string("abc"));
    EXPECT_LT(string("abc"), string("abd"));
    EXPECT_EQ(compare(string("a"), string("a")), 0);
    EXPECT_EQ(string("ABc").to_lower(), "abc");
}

TEST(StringTest, MoveKeepsTextAndEmptiesSource) {
    string a("a long text that lives on the heap for sure");
    string b(std::move(a));
    EXPECT_EQ(b, "a long text that lives on the heap for sure");
    EXPECT_EQ(a.length(), 0);  // NOLINT(bugprone-use-after-move)
    a = "short";
    b = std::move(a);
    EXPECT_EQ(b, "short");
}
