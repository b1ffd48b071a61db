// Value parsing: times, sizes, limits, key = value pairs, name(value) lists and the table defaults.
#include "config/ConfigParse.h"

#include <gtest/gtest.h>

namespace {

// Drives the value parsers from tables that pair a text with the expected verdict and number. The
// time, size and limit parsers return a bool and fill out parameters, with -1 standing for
// unlimited, while get_keyword_value_pair returns 0 or -1. Later tests leave loose text behind and
// go through the keyword and stanza key tables, where parse_value applies the rules of one entry
// and the defaults must parse as well.
struct NumberCase {
    const char* text;
    bool ok;
    int64_t value;
};

TEST(ConfigParseTest, TimeValues) {
    const NumberCase cases[] = {
        {"45", true, 45},        {"2:30", true, 150},    {"1:00:00", true, 3600}, {" 10:00:05 ", true, 36005},
        {"100:00", true, 6000},  {"unlimited", true, -1}, {"-1", true, -1},       {"1:60", false, 0},
        {"1:2:60", false, 0},    {"1::2", false, 0},      {"", false, 0},         {"1:2:3:4", false, 0},
        {"-5", false, 0},        {"ten", false, 0},       {"99999999999999999999", false, 0},
    };
    for (const NumberCase& c : cases) {
        // Fields are weighted by 60 from the right, and the leading one may exceed 59: 100:00 is
        // 100 * 60 = 6000, while 1:60 is refused for its seconds.
        int64_t v = 0;
        string why;
        EXPECT_EQ(parse_time_value(c.text, &v, &why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
        // A refused text must also leave a reason; its value column is just a filler and is not
        // compared.
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

TEST(ConfigParseTest, SizeValues) {
    struct Case {
        const char* text;
        // The unit for a bare number. With mb, "8" becomes 8 * 1048576, but "3 b" names its own
        // unit and stays 3.
        const char* unit;
        bool ok;
        int64_t value;
    } const cases[] = {
        {"512", "b", true, 512},           {"16 gb", "b", true, 16LL << 30}, {"16GB", "b", true, 16LL << 30},
        {"1kb", "b", true, 1024},          {"2 tb", "b", true, 2LL << 40},   {"8", "mb", true, 8LL << 20},
        {"3 b", "mb", true, 3},            {"12 parsecs", "b", false, 0},    {"gb", "b", false, 0},
        {"", "b", false, 0},               {"-3", "b", false, 0},            {"99999999999 tb", "b", false, 0},
        {"unlimited", "b", false, 0},
    };
    for (const Case& c : cases) {
        int64_t v = 0;
        string why;
        // The false argument makes "unlimited" an error here. The row with 99999999999 tb must
        // fail because the product does not fit into 64 bits.
        EXPECT_EQ(parse_size_value(c.text, c.unit, false, &v, &why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    int64_t v = 0;
    string why;
    EXPECT_TRUE(parse_size_value("unlimited", "b", true, &v, &why));
    EXPECT_EQ(v, -1);
}

TEST(ConfigParseTest, HardAndSoftLimits) {
    struct Case {
        const char* text;
        KeywordKind kind;
        bool ok;
        // One number sets both limits, so "10" gives 10 and 10. Unlimited is stored as -1 but
        // ranks above any number, which is why "5,unlimited" fails and "unlimited,5" passes.
        int64_t hard, soft;
    } const cases[] = {
        {"1:00:00,50:00", KeywordKind::kTimeLimit, true, 3600, 3000},
        {"10", KeywordKind::kTimeLimit, true, 10, 10},
        {"unlimited,5", KeywordKind::kTimeLimit, true, -1, 5},
        {"2gb,1gb", KeywordKind::kSizeLimit, true, 2LL << 30, 1LL << 30},
        {"100, 50", KeywordKind::kCountLimit, true, 100, 50},
        {"5,unlimited", KeywordKind::kTimeLimit, false, 0, 0},  // soft above hard
        {"1,2", KeywordKind::kCountLimit, false, 0, 0},
        {"1,2,3", KeywordKind::kCountLimit, false, 0, 0},
        {"1:00,x", KeywordKind::kTimeLimit, false, 0, 0},
    };
    for (const Case& c : cases) {
        int64_t hard = 0, soft = 0;
        string why;
        EXPECT_EQ(parse_limit(c.text, c.kind, "b", &hard, &soft, &why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(hard, c.hard) << c.text;
            EXPECT_EQ(soft, c.soft) << c.text;
        }
    }
}

TEST(ConfigParseTest, KeywordValuePairs) {
    string key, value;
    // The split is at the first equals sign, so the == inside the expression stays in the value.
    ASSERT_EQ(get_keyword_value_pair("  START = (a == b) ", &key, &value), 0);
    EXPECT_EQ(key, "START");
    EXPECT_EQ(value, "(a == b)");
    ASSERT_EQ(get_keyword_value_pair("a=", &key, &value), 0);
    EXPECT_EQ(value, "");
    // An empty value is accepted, an empty key is not.
    EXPECT_EQ(get_keyword_value_pair(" = x", &key, &value), -1);
    EXPECT_EQ(get_keyword_value_pair("two words = x", &key, &value), -1);
    EXPECT_EQ(get_keyword_value_pair("no equals", &key, &value), -1);
}

TEST(ConfigParseTest, NameValueLists) {
    std::vector<NameValue> items;
    string why;
    // Blanks separate the items only outside parentheses; the commas inside belong to the value.
    ASSERT_TRUE(parse_name_value_list("alice(maxjobs=1,maxidle=2) default(maxqueued=4)", &items, &why));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "alice");
    EXPECT_EQ(items[0].value, "maxjobs=1,maxidle=2");
    EXPECT_EQ(items[1].value, "maxqueued=4");
    // The same vector is used again, and its first item is now the new one: a call replaces
    // earlier contents instead of appending.
    ASSERT_TRUE(parse_name_value_list("ConsumableMemory( 16 gb ) plain", &items, &why));
    EXPECT_EQ(items[0].value, "16 gb");
    EXPECT_EQ(items[1].name, "plain");
    EXPECT_EQ(items[1].value, "");
    for (const char* bad : {"a(b", "a)b", "(x)"}) EXPECT_FALSE(parse_name_value_list(bad, &items, &why)) << bad;
}

TEST(ConfigParseTest, ChoicesAreCanonicalAndCoded) {
    const KeywordSpec& spec = keyword_spec(Kw::PREEMPTION_SUPPORT);
    ConfigValue v;
    string why;
    ASSERT_TRUE(parse_value(spec, "full", &v, &why));
    EXPECT_EQ(v.text, "FULL");
    // num holds the code of the choice and text its canonical spelling, whatever case was typed.
    EXPECT_EQ(v.num, 2);
    ASSERT_TRUE(parse_value(keyword_spec(Kw::DSTG_TIME), "jit", &v, &why));
    EXPECT_EQ(v.num, 0);
}

TEST(ConfigParseTest, EveryTableDefaultParses) {
    // Casting the counter reaches every entry as long as the enumerators run from 0 to kCount
    // without gaps.
    for (int i = 0; i < static_cast<int>(Kw::kCount); ++i) keyword_default(static_cast<Kw>(i));
    for (int i = 0; i < static_cast<int>(SKey::kCount); ++i) stanza_key_default(static_cast<SKey>(i));
    EXPECT_EQ(keyword_default(Kw::MAX_CM_LOG).num, 64LL << 20);
    EXPECT_EQ(stanza_key_default(SKey::wall_clock_limit).num, -1);
}

}  // namespace
