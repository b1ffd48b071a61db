// oxmodify: the checks of its values (-k keyword=value as a table), and the program's refusals before
// anything is sent.
#include "commands/Oxmodify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/OxModify.h"
#include "cm/CmTestConfig.h"
#include "commands/CommandRun.h"
#include "net/ModifyParms.h"

namespace {

// Checks oxmodify at two levels. The keyword table and the small checks call the parsing functions
// inside the test process, so a row can compare the return code and the parsed number directly.
// The words table starts the built program on a configuration written for the test and sees its
// exit status and printed text only. Parameterized tests take their rows from the tables, so a new
// case is normally a new row and no new code.
struct KeywordCase {
    const char* name;
    const char* argument;
    // As the rows use it: 0 for an accepted value, 1 for a word without an assignment ("class"), 2
    // for a keyword that is not recognized ("colour=blue"), 3 for a known keyword with a bad
    // value.
    int rc;  // read_keyword's answer
    int keyword;
    // Compared only when rc is 0 and the keyword is neither text nor MODIFY_STARTDATE; elsewhere
    // the value has no effect.
    int64_t number;
    const char* refusedName;  // the name a refusal prints ("" when rc is not 3)
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const KeywordCase& c, std::ostream* os) {
    *os << c.name;
}

class OxmodifyKeywordTest : public testing::TestWithParam<KeywordCase> {};

TEST_P(OxmodifyKeywordTest, ReadsOrRefuses) {
    const KeywordCase& c = GetParam();
    oxmodify::Request r;
    std::string name, value;
    // The blocks below branch on the row's expected code, not on the returned one, so a wrong code
    // can be followed by further mismatches from the same row.
    EXPECT_EQ(oxmodify::read_keyword(c.argument, 1700000000, &r, &name, &value), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(r.keyword, c.keyword);
        if (!modify_keyword_is_text(c.keyword) && c.keyword != MODIFY_STARTDATE) {
            // Looks at the first number alone: "1:00:00,50:00" must give 3600 (1 x 60 x 60), and
            // the part after the comma is not compared.
            EXPECT_EQ(r.numbers[0], c.number);
        }
    }
    if (c.rc == 3) {
        EXPECT_EQ(name, c.refusedName);
    }
}

// Letter case is part of the rules: CONSUMABLECPUS is accepted, while RESOURCES gives 2 because
// that keyword matches in lower case only. The memory row uses 8589934592, which is 2 to the power
// 33 and would be lost in a 32-bit number. The names become test names, so they must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, OxmodifyKeywordTest,
    testing::Values(
        KeywordCase{"CpusAnyCase", "CONSUMABLECPUS=8", 0, MODIFY_CONSUMABLE_CPUS, 8, ""},
        KeywordCase{"CpusNotDigits", "consumableCpus=-8", 3, 0, 0, "consumableCpus"},
        // Memory is read as 64 bits.
        KeywordCase{"Memory64", "consumableMemory=8589934592", 0, MODIFY_CONSUMABLE_MEMORY, 8589934592LL, ""},
        KeywordCase{"WclimitDigits", "wclimit_add=10", 0, MODIFY_WCLIMIT_ADD_MIN, 10, ""},
        KeywordCase{"WclimitNegative", "wclimit_add=-5", 3, 0, 0, "wclimit_add"},
        KeywordCase{"ResourcesExactOnly", "RESOURCES=ConsumableCpus(1)", 2, 0, 0, ""},
        KeywordCase{"Resources", "resources=ConsumableCpus(1)", 0, MODIFY_RESOURCES, 0, ""},
        KeywordCase{"NotAnAssignment", "class", 1, 0, 0, ""},
        KeywordCase{"Unlisted", "colour=blue", 2, 0, 0, ""},
        KeywordCase{"ConnectionTorus", "tl_connection=TORUS", 0, MODIFY_TL_CONNECTION, 1, ""},
        KeywordCase{"ConnectionPrefer", "tl_connection=prefer_torus", 0, MODIFY_TL_CONNECTION, 3, ""},
        KeywordCase{"RotateYes", "tl_rotate=yes", 3, 0, 0, "tl_rotate"},
        KeywordCase{"RotateTrue", "tl_rotate=True", 0, MODIFY_TL_ROTATE, 1, ""},
        KeywordCase{"PartitionType", "tl_partition_type=htc_vn", 0, MODIFY_TL_PARTITION_TYPE, 3, ""},
        KeywordCase{"ShapeTwo", "tl_shape=2x2", 3, 0, 0, "tl_shape"},
        KeywordCase{"Shape", "tl_shape=2x2x1", 0, MODIFY_TL_SHAPE, 0, ""},
        KeywordCase{"RequirementsWithoutMemory", "tl_requirements=(Disk > 5)", 3, 0, 0, "tl_requirements"},
        KeywordCase{"Requirements", "tl_requirements=(Memory >= 512)", 0, MODIFY_TL_REQUIREMENTS, 0, ""},
        KeywordCase{"RequirementsNotLogical", "tl_requirements=Memory + 1", 3, 0, 0, "tl_requirements"},
        KeywordCase{"SysprioPlus", "sysprio= +5", 0, MODIFY_SYSPRIO, 5, ""},
        KeywordCase{"SysprioLetters", "sysprio=5x", 3, 0, 0, "sysprio"},
        KeywordCase{"Preemptable", "preemptable=no", 0, MODIFY_PREEMPTABLE, 0, ""},
        KeywordCase{"StartDate", "startdate=12/31/2030 10:00", 0, MODIFY_STARTDATE, 0, ""},
        KeywordCase{"StartDateBad", "startdate=soon", 3, 0, 0, "startdate"},
        KeywordCase{"WallClock", "wall_clock_limit=1:00:00,50:00", 0, MODIFY_WALL_CLOCK_LIMIT, 3600, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The option form is stricter than the keyword form: "+5" is refused here, while "sysprio= +5" is
// accepted in the table above. 99999999999 does not fit a 32-bit integer. parseDimension returns
// how many numbers it read, and 0 when one is absent, as between the two x of "4xx1".
TEST(OxmodifyChecks, SysprioOptionAndDimensions) {
    EXPECT_TRUE(sysprio_option_valid("-5"));
    EXPECT_FALSE(sysprio_option_valid("+5"));
    EXPECT_FALSE(sysprio_option_valid("99999999999"));
    std::vector<int> dims;
    EXPECT_EQ(parseDimension("4x2x1", &dims), 3);
    EXPECT_EQ(dims, (std::vector<int>{4, 2, 1}));
    EXPECT_EQ(parseDimension("4xx1", &dims), 0);
}

struct WordsCase {
    const char* name;
    std::vector<std::string> words;
    int status;
    // Searched for as a part of the output, so a row may give only the telling words.
    const char* output;
};
void PrintTo(const WordsCase& c, std::ostream* os) {
    *os << c.name;
}

class OxmodifyWordsTest : public testing::TestWithParam<WordsCase> {
  protected:
    // The configuration names no central manager, so even well-formed words such as -C large 12.0
    // end with status 1.
    void SetUp() override { CmTestConfig(dir_).write(); }
    CmTestDir dir_;
};

TEST_P(OxmodifyWordsTest, AnswersAndExits) {
    const WordsCase& c = GetParam();
    CommandRun run(dir_.path(), std::string(OX_BINARY_DIR) + "/commands/oxmodify", c.words);
    run.env("OXBAR_CFG", dir_.file("Oxbar.cfg"));
    EXPECT_EQ(run.run(), c.status) << run.out() << run.err();
    // Joined so that a row need not say which stream carries its text.
    const std::string all = run.out() + run.err();
    EXPECT_NE(all.find(c.output), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OxmodifyWordsTest,
    testing::Values(
        WordsCase{"TwoModifications",
                  {"-c", "4", "-m", "512", "12.0"},
                  1,
                  "oxmodify: 2512-039 The -m option is not compatible with any of the following options: -x, "
                  "-c, -m, "
                  "-W, -C, -a, -s, -p.\n"},
        WordsCase{"NegativeMinutes",
                  {"-W", "-5", "12.0"},
                  1,
                  "oxmodify: 2512-040 Invalid input specified: \"-5\" is not valid for \"wclimit_add_min\".\n"
                  "oxmodify: request has not been sent to Oxbarrow.\n"},
        WordsCase{"NoModification", {"12.0"}, 1, "Usage: oxmodify"},
        WordsCase{"TwoSteps", {"-C", "large", "12.0", "12.1"}, 1, "Usage: oxmodify"},
        WordsCase{"SysprioPlus", {"-s", "+5", "12.0"}, 1, "is not valid for \"q_sysprio\""},
        WordsCase{"Preempt", {"-p", "maybe", "12.0"}, 1, "is not valid for \"Preemptable\""},
        WordsCase{"NotAnAssignment",
                  {"-k", "class", "12.0"},
                  1,
                  "oxmodify: class is not a valid keyword assignment.\n"},
        WordsCase{
            "NoMulticluster", {"-X", "c1", "-C", "large", "12.0"}, 1, "No multicluster environment found."},
        WordsCase{"NoCentralManager", {"-C", "large", "12.0"}, 1, "request has not been sent to Oxbarrow."},
        WordsCase{"Usage", {"-?"}, 0, "Usage: oxmodify"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
