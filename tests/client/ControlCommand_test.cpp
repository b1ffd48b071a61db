// The keyword reading of the control command, its word check and its argument vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ControlCommand.h"
#include "net/CtlParms.h"

namespace {

// One command line and what reading it must give. Where rc is not 0 the test stops after the
// return code, so code, list and text in such a row are fillers that nothing compares.
struct KeywordCase {
    const char* name;
    std::vector<std::string> words;
    int rc;
    int code;
    std::vector<std::string> list;
    std::string text;
};

// googletest finds this by argument-dependent lookup and prints the case name on a failure in
// place of the bytes of the struct.
void PrintTo(const KeywordCase& c, std::ostream* os) {
    *os << c.name;
}

class KeywordTest : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(KeywordTest, ReadsCodeListAndText) {
    const KeywordCase& c = GetParam();
    // Two words stand in front, so the keyword sits at index 2, the number handed to setCtlParms.
    std::vector<std::string> all{"oxctl", "-q"};
    all.insert(all.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, so all must be complete before this loop; a later
    // insert could move them.
    for (auto& w : all) argv.push_back(w.data());
    CtlParms p;
    EXPECT_EQ(p.setCtlParms(static_cast<int>(argv.size()), argv.data(), 2), c.rc);
    if (c.rc != 0) return;
    EXPECT_EQ(p.command, c.code);
    // An ASSERT, since the loop below indexes p.classes by the length of c.list.
    ASSERT_EQ(p.classes.size(), c.list.size());
    for (size_t i = 0; i < c.list.size(); ++i) EXPECT_EQ(p.classes[i], c.list[i].c_str());
    EXPECT_EQ(p.text, c.text.c_str());
}

// The return codes tell the faults apart: -1 for purge without a word, -2 for an unknown or
// surplus word, -3 for capture without its text, -4 for a word after dumplogs. Words after "drain
// startd" turn DRAINSTARTD into DRAINCLASS and become the list; resume does the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeywordTest,
    ::testing::Values(
        KeywordCase{"start", {"start"}, 0, CtlParms::START, {}, ""},
        KeywordCase{"start_drained", {"start", "drained"}, 0, CtlParms::START_DRAINED, {}, ""},
        KeywordCase{"start_other", {"start", "now"}, -2, 0, {}, ""},
        KeywordCase{"stop", {"stop"}, 0, CtlParms::SHUTDOWN, {}, ""},
        KeywordCase{"recycle", {"recycle"}, 0, CtlParms::RECYCLE, {}, ""},
        KeywordCase{"reconfig_extra", {"reconfig", "x"}, -2, 0, {}, ""},
        KeywordCase{"drain", {"drain"}, 0, CtlParms::DRAIN, {}, ""},
        KeywordCase{"drain_schedd", {"drain", "schedd"}, 0, CtlParms::DRAINSCHEDD, {}, ""},
        KeywordCase{"drain_startd", {"drain", "startd"}, 0, CtlParms::DRAINSTARTD, {}, ""},
        KeywordCase{"drain_classes",
                    {"drain", "startd", "small", "large"},
                    0,
                    CtlParms::DRAINCLASS,
                    {"small", "large"},
                    ""},
        KeywordCase{
            "drain_all", {"drain", "startd", "avuzoduzes"}, 0, CtlParms::DRAINCLASS, {"avuzoduzes"}, ""},
        KeywordCase{"drain_bad", {"drain", "master"}, -2, 0, {}, ""},
        KeywordCase{"resume_classes", {"resume", "startd", "small"}, 0, CtlParms::RESUMECLASS, {"small"}, ""},
        KeywordCase{"resume_schedd", {"resume", "schedd"}, 0, CtlParms::RESUMESCHEDD, {}, ""},
        KeywordCase{"purge", {"purge", "node1", "node2"}, 0, CtlParms::PURGE, {"node1", "node2"}, ""},
        KeywordCase{"purge_none", {"purge"}, -1, 0, {}, ""},
        KeywordCase{"capture", {"capture", "ev1"}, 0, CtlParms::CAPTURE, {}, "ev1"},
        KeywordCase{"capture_none", {"capture"}, -3, 0, {}, ""},
        KeywordCase{"dumplogs", {"dumplogs"}, 0, CtlParms::DUMPLOGS, {}, ""},
        KeywordCase{"dumplogs_word", {"dumplogs", "all"}, -4, 0, {}, ""},
        KeywordCase{"version", {"version"}, 0, CtlParms::VERSION, {}, ""},
        KeywordCase{"ckconfig", {"ckconfig"}, 0, CtlParms::CKCONFIG, {}, ""},
        KeywordCase{"rmshm", {"rmshm"}, 0, CtlParms::RMSHM, {}, ""},
        KeywordCase{"unknown", {"explode"}, -2, 0, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlWordsTest, OnlyPlainWordsPass) {
    for (const char* ok : {"node2", "a.b-c_d", "X9"}) EXPECT_TRUE(safe_control_word(ok)) << ok;
    // The empty word is refused like blanks, newlines and shell characters. The slash fails here
    // and passes below only because the second argument admits it.
    for (const char* bad : {"", "a;b", "a b", "$(x)", "a/b", "a`b`", "a|b", "a\nb"})
        EXPECT_FALSE(safe_control_word(bad)) << bad;
    EXPECT_TRUE(safe_control_word("/usr/bin/x", "/"));
    EXPECT_TRUE(safe_control_word("en_US.UTF-8@euro", "@"));
}

TEST(ControlWordsTest, ArgListSplitsAtBlanksOnly) {
    ArgList a;
    EXPECT_EQ(a.make("  /bin/prog -u  reconfig\tx "), 4);
    EXPECT_EQ(a.words()[0], "/bin/prog");
    EXPECT_EQ(a.words()[3], "x");
    std::vector<char*> v = a.argv();
    // Four words and the closing null pointer that an exec-style argument vector needs.
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[4], nullptr);
    EXPECT_STREQ(v[1], "-u");
    // A second make replaces the words of the first. Quotes are ordinary characters: the quoted
    // word stays whole, quotes included, because it holds no blank.
    EXPECT_EQ(a.make("'a;b' c"), 2);
    EXPECT_EQ(a.words()[0], "'a;b'");
}

}  // namespace
