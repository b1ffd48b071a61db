// Line structure: comments, continuations, keyword lines and stanza lines.
#include "config/ConfigFile.h"

#include <gtest/gtest.h>

namespace {

// Feeds literal text to the two layers that read configuration files. split_config_lines comes
// first and turns raw text into logical lines that remember where they began; parse_keyword_line
// and parse_admin_line then take one logical line apart. The name handed to the splitter appears
// in its messages, and no file is opened. Failure shows as -1 or false, with the reason in a
// string.
TEST(ConfigFileTest, LogicalLinesDropCommentsAndJoinContinuations) {
    const char* text =
        "# header\r\n"
        "A = 1   # trailing comment\n"
        "\n"
        "B = x#y \"quoted # kept\"\n"
        "C = one \\\n"
        "    # a comment line inside the continuation ends it\n"
        "D = two \\\n"
        "      three\\\n"
        "four\n";
    std::vector<ConfigLine> lines;
    string err;
    ASSERT_EQ(split_config_lines(text, "f", &lines, &err), 0) << err;
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].line, 2);
    EXPECT_EQ(lines[0].text, "A = 1");
    // The first # touches the text before it and the second stands inside quotes, so neither
    // starts a comment.
    EXPECT_EQ(lines[1].text, "B = x#y \"quoted # kept\"");
    EXPECT_EQ(lines[2].line, 5);
    EXPECT_EQ(lines[2].text, "C = one");
    EXPECT_EQ(lines[3].line, 7);
    EXPECT_EQ(lines[3].text, "D = two three four");
}

TEST(ConfigFileTest, ContinuationAtEndOfFileNamesItsLine) {
    std::vector<ConfigLine> lines;
    string err;
    EXPECT_EQ(split_config_lines("A = 1\nB = 2 \\\n", "cfg", &lines, &err), -1);
    EXPECT_EQ(err, "cfg, line 2: the line continues past the end of the file");
}

TEST(ConfigFileTest, KeywordLines) {
    KeywordLine kl;
    string why;
    ASSERT_TRUE(parse_keyword_line("start_class[Small] = (a < 2)", &kl, &why));
    // The keyword is folded to upper case while the index keeps its spelling.
    EXPECT_EQ(kl.keyword, "START_CLASS");
    EXPECT_EQ(kl.index, "Small");
    EXPECT_EQ(kl.value, "(a < 2)");
    ASSERT_TRUE(parse_keyword_line("LOCAL_CONFIG =", &kl, &why));
    EXPECT_EQ(kl.value, "");
    // In turn: no equals sign, a leading digit, a blank inside the name, an empty index, an
    // unclosed index.
    for (const char* bad : {"NO VALUE", "1X = 2", "A B = 2", "X[] = 1", "X[a = 1"})
        EXPECT_FALSE(parse_keyword_line(bad, &kl, &why)) << bad;
}

TEST(ConfigFileTest, StanzaLinesSplitPairsAtKnownKeysOutsideParentheses) {
    struct Case {
        const char* text;
        const char* label;  // null: no label
        // Names are expected in lower case, so MAX_TOTAL_TASKS becomes max_total_tasks.
        std::vector<std::pair<std::string, std::string>> pairs;
    } const cases[] = {
        {"node1: type = machine", "node1", {{"type", "machine"}}},
        {"node1-eth0:type=adapter", "node1-eth0", {{"type", "adapter"}}},
        {"large: type = class  MAX_TOTAL_TASKS = 64", "large", {{"type", "class"}, {"max_total_tasks", "64"}}},
        {"start = (Memory >= 8) && (Arch == x)", nullptr, {{"start", "(Memory >= 8) && (Arch == x)"}}},
        {"user_limits = alice(maxjobs=1,maxidle=2) default(maxqueued=4)",
         nullptr,
         {{"user_limits", "alice(maxjobs=1,maxidle=2) default(maxqueued=4)"}}},
        {"wall_clock_limit = 1:00:00,50:00", nullptr, {{"wall_clock_limit", "1:00:00,50:00"}}},
        {"colour = deep blue priority = 3", nullptr, {{"colour", "deep blue"}, {"priority", "3"}}},
        {"alone:", "alone", {}},
    };
    for (const Case& c : cases) {
        AdminLine al;
        string why;
        ASSERT_TRUE(parse_admin_line(c.text, &al, &why)) << c.text << ": " << why;
        EXPECT_EQ(al.has_label, c.label != nullptr) << c.text;
        if (c.label) {
            EXPECT_EQ(al.label, c.label);
        }
        ASSERT_EQ(al.pairs.size(), c.pairs.size()) << c.text;
        for (size_t i = 0; i < c.pairs.size(); ++i) {
            EXPECT_EQ(al.pairs[i].name, c.pairs[i].first.c_str()) << c.text;
            EXPECT_EQ(al.pairs[i].value, c.pairs[i].second.c_str()) << c.text;
        }
    }
    AdminLine al;
    string why;
    EXPECT_FALSE(parse_admin_line("just some words", &al, &why));
    EXPECT_EQ(why, "expected key = value, found \"just some words\"");
}

}  // namespace
