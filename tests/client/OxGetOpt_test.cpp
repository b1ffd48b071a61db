/*
 * Runs made-up command lines through the option scanner and checks the letters and values it
 * returns, then checks which option strings it accepts. Each row of kCases gives the words and the
 * expected result; the parameterised test turns the words into an argv, calls next() until it
 * stops answering 0, and joins each letter with its values for comparison.
 */
#include "client/OxGetOpt.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct ScanCase {
    const char* name;
    std::vector<std::string> words;  // after the program name
    // Each option as "<letter>" followed by " value" per value.
    std::vector<std::string> options;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class OxGetOptTest : public testing::TestWithParam<ScanCase> {};

TEST_P(OxGetOptTest, ScansLettersValuesAndBareWords) {
    const ScanCase& c = GetParam();
    std::vector<std::string> words = {"oxq"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, so words must be complete before this loop
    // and must not grow while the scanner is in use.
    for (std::string& w : words) argv.push_back(w.data());
    // A letter alone is a flag, ^ takes a list up to the next option, : takes one value, !% takes
    // words that start with %, and # is a list whose first value may start with + or -.
    OxGetOpt scan(static_cast<int>(argv.size()), argv.data(), "dlj^o:r!%U#");
    std::vector<std::string> got;
    char letter = 0;
    while (scan.next(&letter) == 0) {
        std::string one(1, letter);
        char** list = scan.list();
        EXPECT_EQ(list == nullptr, scan.listsize() == 0);
        for (char** p = list; p && *p; ++p) one += std::string(" ") + *p;
        EXPECT_EQ(scan.value(), scan.listsize() > 0 ? std::string(list[0]) : std::string());
        // The caller frees the list that list() returned; freelist also sets the pointer to null.
        OxGetOpt::freelist(&list);
        EXPECT_EQ(list, nullptr);
        got.push_back(one);
    }
    EXPECT_EQ(got, c.options);
    EXPECT_EQ(scan.next(&letter), -1);
}

// Bare words come back under the letter @. A : option takes the next word even if it starts with a
// dash, so -o -x gives "o -x". An unlisted letter is returned without a value and the rest of its
// word is dropped: -bob gives only b.
const ScanCase kCases[] = {
    {"Flags", {"-d", "-l"}, {"d", "l"}},
    {"ListUpToTheNextOption", {"-j", "a.1", "b.2", "-l"}, {"j a.1 b.2", "l"}},
    {"ListAttached", {"-ja.1", "b.2"}, {"j a.1 b.2"}},
    {"EmptyList", {"-j", "-d"}, {"j", "d"}},
    {"OneValueTakesTheNextWord", {"-o", "-x", "word"}, {"o -x", "@ word"}},
    {"OneValueAttached", {"-ofoo", "bar"}, {"o foo", "@ bar"}},
    {"OneValueMissing", {"-o"}, {"o"}},
    {"ListOfWordsWithTheirCharacter", {"-r", "%a", "%b", "c"}, {"r %a %b", "@ c"}},
    {"SignedFirstValue", {"-U", "-alice", "bob", "-d"}, {"U -alice bob", "d"}},
    {"SignedFirstValueOnlyFirst", {"-U", "+alice", "-bob"}, {"U +alice", "b"}},
    {"BareWords", {"job.1", "-d", "job.2"}, {"@ job.1", "d", "@ job.2"}},
    {"LoneDashIsBare", {"-"}, {"@ -"}},
    {"UnlistedLetterIsReported", {"-z", "x"}, {"z", "@ x"}},
};

INSTANTIATE_TEST_SUITE_P(Words, OxGetOptTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

TEST(OxGetOpt, OptionStringsAreChecked) {
    for (const char* good : {"", "?Hv", "dlj^o:", "r!%f!%", "U#G#", "X^j^h^"})
        EXPECT_TRUE(OxGetOpt::check_valid_optlist(good)) << good;
    // In order: a marker with no letter before it, a doubled marker, a repeated letter, ! without
    // its character, a doubled colon and a blank.
    for (const char* bad : {"^a", "a^^", "aa", "a!", "a:b::", "a b"})
        EXPECT_FALSE(OxGetOpt::check_valid_optlist(bad)) << bad;
}

}  // namespace
