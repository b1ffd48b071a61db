// The message catalogue: finding it, the catalogue gathered from the code at build time, and the gatherer.
#include "log/Catalogue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <regex>
#include <set>

#include "LogTestUtil.h"
#include "catalogue/sample_messages.h"
#include "log/Log.h"

namespace {

const std::string kBin = OX_LOG_TEST_BINARY_DIR;
const std::string kSrc = OX_LOG_TEST_SOURCE_DIR;
// A default that no catalogue text equals, so getting it back means the lookup found nothing.
const char* const kMissing = "<missing>";

// NLSPATH belongs to the whole process. Clearing it before and after each test keeps out the
// user's own setting and whatever an earlier test left.
class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("NLSPATH"); }
    void TearDown() override { unsetenv("NLSPATH"); }
};

TEST_F(CatalogueTest, NlspathIsSearchedFirstThenTheReleaseDirectory) {
    // catopen puts the catalogue's name in place of %N, so translated.cat is looked for directly
    // in the build directory.
    setenv("NLSPATH", (kBin + "/%N").c_str(), 1);
    nl_catd c = catalogue_open("translated.cat");
    ASSERT_NE(c, kNoCatalogue);
    EXPECT_STREQ(catalogue_text(c, 2, 1, kMissing), "CAT: set 2 number 1\n");
    // Not on NLSPATH: the release directory, where the build puts oxbar.cat.
    EXPECT_NE(catalogue_open(kCatalogueName), kNoCatalogue);
    // Without NLSPATH the same name is no longer found, which proves that the first open succeeded
    // through the variable and not through the release directory.
    unsetenv("NLSPATH");
    EXPECT_EQ(catalogue_open("translated.cat"), kNoCatalogue);
    EXPECT_NE(catalogue_open(kCatalogueName), kNoCatalogue);
    EXPECT_EQ(catalogue_open(""), kNoCatalogue);
    EXPECT_EQ(catalogue_open(nullptr), kNoCatalogue);
}

TEST_F(CatalogueTest, MissingCatalogueSetOrNumberGivesTheDefault) {
    EXPECT_STREQ(catalogue_text(kNoCatalogue, 1, 1, "dflt"), "dflt");
    // A name containing a slash is opened as a path, so this works with NLSPATH unset.
    nl_catd c = catalogue_open((kBin + "/translated.cat").c_str());
    ASSERT_NE(c, kNoCatalogue);
    EXPECT_STREQ(catalogue_text(c, 3, 1, "dflt"), "dflt");
    EXPECT_STREQ(catalogue_text(c, 1, 100, "dflt"), "dflt");
    EXPECT_STREQ(catalogue_text(c, 0, 1, "dflt"), "dflt");
    EXPECT_STREQ(catalogue_text(c, 1, -1, "dflt"), "dflt");
}

// Every sample text comes back from the gathered catalogue byte for byte.
TEST_F(CatalogueTest, GatheredCatalogueHoldsTheDefaultTextsExactly) {
    nl_catd c = catalogue_open((kBin + "/sample.cat").c_str());
    ASSERT_NE(c, kNoCatalogue);
    for (const SampleText& s : sample_texts())
        EXPECT_STREQ(catalogue_text(c, s.set, s.number, kMissing), s.text) << s.set << "/" << s.number;
    // These texts hold format directives, so here only their presence is checked; the printed
    // results are compared below.
    for (const SampleText& s : sample_formatted_pairs())
        EXPECT_STRNE(catalogue_text(c, s.set, s.number, kMissing), kMissing) << s.set << "/" << s.number;
    // The formatted calls print the same with and without the catalogue.
    std::vector<string> without = sample_formatted();
    {
        ScopedCapture capture;
        // The first run was made before this catalogue was attached, so equal results mean that
        // the catalogue's formats take the same arguments as the defaults in the code.
        capture.printer().catalog((kBin + "/sample.cat").c_str(), "test", 0);
        EXPECT_EQ(sample_formatted(), without);
    }
    EXPECT_EQ(without[0], "oxq: 3 of steps\n");
    EXPECT_EQ(without[1], "oxstatus: from a macro over lines\n");
    EXPECT_EQ(without[2], "x has 2 y");
}

TEST_F(CatalogueTest, SkippedCallsAndSharedPairsStayOut) {
    nl_catd c = catalogue_open((kBin + "/sample.cat").c_str());
    ASSERT_NE(c, kNoCatalogue);
    for (int number = 1; number <= 4; ++number) EXPECT_STREQ(catalogue_text(c, 5, number, kMissing), kMissing);
    EXPECT_STREQ(catalogue_text(c, 14, 184, kMissing), kMissing);
    // The two uses of one pair print different texts. A single catalogue entry would replace one
    // of them with the other, so the pair is left out and each call keeps its default.
    EXPECT_STRNE(sample_shared_pair(true), sample_shared_pair(false));
    std::string msg = read_file(kBin + "/sample.msg");
    // The line end matters here: a bare "$set 1" would also match "$set 14".
    EXPECT_NE(msg.find("$set 1\n"), std::string::npos);
    // A set whose messages are all left out gets no header either.
    EXPECT_EQ(msg.find("$set 14"), std::string::npos);
    EXPECT_EQ(msg.find("$set 5"), std::string::npos);
}

// The real catalogue: compiled from etc/oxbar.msg into the release directory, holding every gathered text.
TEST_F(CatalogueTest, RealCatalogueIsBuiltFromTheGatheredSource) {
    nl_catd c = catalogue_open(kCatalogueName);
    ASSERT_NE(c, kNoCatalogue);
    std::string msg = read_file(OX_BINARY_DIR "/etc/oxbar.msg");
    ASSERT_NE(msg.find("$quote \"\n"), std::string::npos);
    std::regex set_line(R"(^\$set (\d+)$)"), message_line(R"(^(\d+) ")");
    // A message line carries only its number, so the set from the last $set line is remembered
    // while reading.
    int set = 0;
    std::set<std::pair<int, int>> pairs;
    std::istringstream in(msg);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, set_line)) {
            set = std::stoi(m[1]);
        } else if (std::regex_search(line, m, message_line)) {
            pairs.insert({set, std::stoi(m[1])});
            // Each number in the source must also be found in the compiled catalogue, which
            // catches a release directory holding an outdated one.
            EXPECT_STRNE(catalogue_text(c, set, std::stoi(m[1]), kMissing), kMissing) << line;
        }
    }
    // The two pairs known to carry two texts each stay out.
    EXPECT_EQ(pairs.count({14, 184}), 0u);
    EXPECT_EQ(pairs.count({7, 39}), 0u);
    // Puts the number of messages into the test report without making any particular number a
    // condition.
    RecordProperty("messages", static_cast<int>(pairs.size()));
}

// ---- the gatherer ------------------------------------------------------------------------------------------

struct RunResult {
    int status;
    std::string output;
};

RunResult run_gatherer(const std::string& args) {
    // Sending the error output into the same pipe lets the tests search warnings and errors in one
    // string.
    std::string cmd = std::string(OX_GATHER_MESSAGES) + " " + args + " 2>&1";
    RunResult r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    // A status of -1 stands for a gatherer that could not be started or did not exit normally, and
    // so never equals one of its own exit codes.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(GatherMessagesTest, NewSharedPairFailsAndNamesBothPlaces) {
    TempDir dir;
    std::string out = dir.path("dup.msg");
    RunResult r = run_gatherer("--output " + out + " " + kSrc + "/catalogue-dup");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("set 9 number 9 is used with different texts"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("dup_messages.cpp:2: \"one text\\n\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("dup_messages.cpp:4: \"another text\\n\""), std::string::npos) << r.output;
    // A failed run must leave no output, or a later build step could take a partial source for a
    // finished one.
    EXPECT_FALSE(file_exists(out));
}

TEST(GatherMessagesTest, AllowedSharedPairIsLeftOut) {
    TempDir dir;
    std::string out = dir.path("dup.msg");
    RunResult r = run_gatherer("--output " + out + " --allow 9:9 " + kSrc + "/catalogue-dup");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string msg = read_file(out);
    // Number 10 follows the header of set 9 directly, so allowing 9:9 drops that pair but not its
    // neighbour in the same set.
    EXPECT_NE(msg.find("$set 9\n10 \"fine\\n\"\n"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("\n9 "), std::string::npos) << msg;
}

TEST(GatherMessagesTest, SourceIsSortedQuotedAndEscapedForGencat) {
    TempDir dir;
    std::string src = dir.path("a.cpp");
    {
        // The calls are written out of order, with set 20 before set 3. The doubled backslashes
        // put escapes such as \t into the file as two characters, as they would stand in real
        // source.
        std::FILE* f = std::fopen(src.c_str(), "w");
        std::fputs("void f() {\n"
                   "  dprintfx(0x83, 20, 2, \"b\");\n"
                   "  dprintfx(0x83, 3, 7, \"  lead\\t\\\"q\\\" \\\\ \\001\\n\");\n"
                   "  dprintfx(0x83, 3, 1, \"\\xff not utf-8\");\n"
                   "  dprintfx(0x83, 0, 1, \"set 0\");\n"
                   "}\n",
                   f);
        std::fclose(f);
    }
    // Neither the missing folder nor the two warnings make the run fail.
    RunResult r = run_gatherer("--output " + dir.path("a.msg") + " " + src + " " + dir.path("missing-folder"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("a.cpp:4: warning: text of set 3 number 1 is not UTF-8"), std::string::npos);
    EXPECT_NE(r.output.find("a.cpp:5: warning: catalogue set 0 number 1 is out of range"), std::string::npos);
    std::string msg = read_file(dir.path("a.msg"));
    // Sets are ordered as numbers; ordered as text, 20 would come before 3. Number 1 of set 3 is
    // absent because its text is not UTF-8, and the escapes come through as they were written.
    EXPECT_NE(msg.find("$set 3\n7 \"  lead\\t\\\"q\\\" \\\\ \\001\\n\"\n$set 20\n2 \"b\"\n"), std::string::npos)
        << msg;
    // Wrong usage exits with 2, which a build can tell from the 1 given for a shared pair.
    EXPECT_EQ(run_gatherer("").status, 2);
    EXPECT_EQ(run_gatherer("--output x --bogus").status, 2);
}

}  // namespace
