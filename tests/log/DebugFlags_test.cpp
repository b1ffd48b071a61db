// Parsing D_DEBUG values into the debug mask.
#include "log/DebugFlags.h"

#include <gtest/gtest.h>

#include "util/String.h"

namespace {

// Feeds a table of texts to parse_debug_flags and compares both results, the returned mask and the
// words it could not read, then walks the table of names to check that name and bit lead back to
// each other. The expected masks all have bit 0 set, because the parser adds D_ALWAYS whatever the
// text holds.
struct Case {
    const char* text;
    uint64_t mask;
    const char* bad;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseDebugFlagsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseDebugFlagsTest, NamesAndHexNumbers) {
    // The old content must be replaced even when no word is rejected, so the cases with an empty
    // third field fail if the parser only appends.
    string bad = "stale";
    EXPECT_EQ(parse_debug_flags(GetParam().text, &bad), GetParam().mask) << GetParam().text;
    EXPECT_EQ(bad, GetParam().bad);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseDebugFlagsTest,
    ::testing::Values(Case{"", 1, ""},
                      Case{"locks", 0x21, ""},
                      Case{"D_LOCKS Negotiate", 0x100021, ""},
                      Case{"locks,refs\tfairshare", 0x2200000021, ""},
                      Case{"0x100000", 0x100001, ""},
                      Case{"20000 0X40", 0x20041, ""},              // hexadecimal without "0x" too
                      Case{"handlers usage", 0x60000000001, ""},
                      Case{"0x80", 1, ""},                          // bit 7 is never a switch
                      Case{"0xffffffffffffffff", ~0x80ULL, ""},
                      Case{"0x1ffffffffffffffff", 1, "0x1ffffffffffffffff"},
                      Case{"locks bogus 0xzz d_", 0x21, "bogus 0xzz d_"},
                      Case{"  , ,", 1, ""}));

TEST(DebugFlagsTest, EveryNamedBitRoundTrips) {
    // The count is pinned, so adding or removing a name means changing this number too.
    EXPECT_EQ(kDebugFlagNameCount, 17);
    for (int i = 0; i < kDebugFlagNameCount; ++i) {
        const DebugFlagName& f = kDebugFlagNames[i];
        EXPECT_STREQ(debug_flag_name(f.bit), f.name);
        EXPECT_EQ(parse_debug_flags(f.name), f.bit | D_ALWAYS) << f.name;
    }
    EXPECT_EQ(debug_flag_name(D_ALWAYS), nullptr);
    // A null text counts as an empty one.
    EXPECT_EQ(parse_debug_flags(nullptr), D_ALWAYS);
}

}  // namespace
