// Column records: widths, widening, separators, caps and the -f/-r category lists of oxq.
#include "commands/DisplayRecord.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "commands/OxqDisplay.h"

namespace {

// One call of print_with_width. A positive width is exact, a negative one is a minimum (-11 pads
// "ab" to eleven but keeps a longer text whole), and 0 takes the text as it comes.
struct WidthCase {
    const char* name;
    int width;
    const char* text;
    int right;
    const char* expected;
};

// GoogleTest finds this overload by the type's namespace and prints the case name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << c.name;
}

class PrintWithWidth : public testing::TestWithParam<WidthCase> {};

TEST_P(PrintWithWidth, CutsPadsOrLeavesTheText) {
    const WidthCase& c = GetParam();
    DISPLAY_RECORD r;
    set_disp_rec(&r, "H", 14, 1, c.width);
    // The field starts out filled, so a print_with_width that appended instead of replacing would
    // leave "old" in the result.
    string field("old");
    print_with_width(field, &r, c.text, c.right);
    EXPECT_EQ(std::string(field.view()), c.expected);
}

// Alignment decides only where the padding goes. Right-aligned "x" in 5 gets four spaces before
// it, while "abcdef" in 3 still loses its tail and gives "abc", not "def".
const WidthCase kWidthCases[] = {
    {"FixedWidthCuts", 2, "Running", 0, "Ru"},
    {"FixedWidthPads", 10, "alice", 0, "alice     "},
    {"AtLeastWidthKeepsLongText", -11, "node7.example", 0, "node7.example"},
    {"AtLeastWidthPads", -11, "ab", 0, "ab         "},
    {"ZeroWidthAsItComes", 0, "anything at all", 0, "anything at all"},
    {"RightAligned", 5, "x", 1, "    x"},
    {"RightAlignedCutsToo", 3, "abcdef", 1, "abc"},
    {"NullTextIsEmpty", 3, nullptr, 0, "   "},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrintWithWidth, testing::ValuesIn(kWidthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the magnitude grows, to the text's length: nine characters turn -6 into -9, ten leave 24
// alone, and a width of 0 becomes 3 for "abc".
TEST(DisplayRecord, ResizeWidensKeepingTheSign) {
    DISPLAY_RECORD r;
    set_disp_rec(&r, "Size", 14, 769, -6);
    resize_disp_rec(&r, "123456789");
    EXPECT_EQ(r.width, -9);
    set_disp_rec(&r, "Id", 14, 757, 24);
    resize_disp_rec(&r, "0123456789");
    EXPECT_EQ(r.width, 24);
    set_disp_rec(&r, "Free", 14, 1, 0);
    resize_disp_rec(&r, "abc");
    EXPECT_EQ(r.width, 3);
}

// The width counts repeats of the unit, not characters, so "=_" at width 2 is four characters
// long. Its sign is ignored, and 0 still prints one unit.
TEST(DisplayRecord, SeparatorRepeatsTheUnitAtLeastOnce) {
    DISPLAY_RECORD r;
    string line;
    for (const auto& [width, count] : std::vector<std::pair<int, int>>{{-16, 16}, {0, 1}, {1, 1}, {-1, 1}, {3, 3}}) {
        set_disp_rec(&r, "H", 14, 1, width);
        print_separator(line, &r, "-");
        EXPECT_EQ(std::string(line.view()), std::string(count, '-')) << width;
    }
    set_disp_rec(&r, "H", 14, 1, 2);
    print_separator(line, &r, "=_");
    EXPECT_EQ(std::string(line.view()), "=_=_");
}

TEST(DisplayRecord, TruncStringCopiesOnlyWhenItMustCut) {
    const char* text = "abcdefghijkl";  // 12 characters
    // On plain char pointers EXPECT_EQ compares addresses, so these two lines prove that the
    // caller's own text comes back. A limit equal to the length, 12 here, already makes a copy.
    EXPECT_EQ(trunc_string(text, 20), text);
    EXPECT_EQ(trunc_string(text, -1), text);
    const char* whole = trunc_string(text, 12);
    EXPECT_NE(whole, text);
    EXPECT_STREQ(whole, text);
    EXPECT_STREQ(trunc_string(text, 4), "abcd");
    const std::string huge(5000, 'x');
    // The copy has a ceiling of its own: a limit of 4500 on 5000 characters yields 4095.
    EXPECT_EQ(std::string(trunc_string(huge.c_str(), 4500)), std::string(4095, 'x'));
}

TEST(DisplayRecord, CapsDifferInTheirNegativeAnswer) {
    EXPECT_EQ(p_imax(-5, 10), 0);
    EXPECT_EQ(z_imax(-5, 10), -1);
    EXPECT_EQ(z_imax(12000, 9999), 9999);
    EXPECT_EQ(p_imax(7, 10), 7);
    EXPECT_EQ(p_dmax(-0.5, 100.0), 0.0);
    EXPECT_EQ(p_dmax(250.0, 100.0), 100.0);
    // NaN compares unequal to everything, itself included, so it passes through the cap and has to
    // be checked with isnan.
    EXPECT_TRUE(std::isnan(p_dmax(std::nan(""), 100.0)));
}

TEST(OxqDisplay, RecordsAreRefilledWithTheirDefaults) {
    oxq::init_default_disp_recs();
    EXPECT_STREQ(oxq::dispRecs[0].header, "Id");
    EXPECT_EQ(oxq::dispRecs[6].width, -11);
    EXPECT_EQ(oxq::dispRecs[59].width, -6);
    EXPECT_EQ(oxq::dispRecs[35].header, nullptr);
    EXPECT_EQ(oxq::dispRecs[35].width, 0);
    // The records are global and widened in place. This 17-character owner would leave its width
    // behind for later listings if the refill did not put 10 back.
    resize_disp_rec(&oxq::dispRecs[1], "a-very-long-owner");
    oxq::init_default_disp_recs();
    EXPECT_EQ(oxq::dispRecs[1].width, 10);
    // Every category code names a record that has a header: the bit 128 is never produced.
    for (int i = 0; i < oxq::kCategoryCodes; ++i) {
        // A category bit is turned into a record number by its position: 0x1 gives offset 0,
        // 0x800000 gives offset 23.
        const int record = oxq::kCategoryRecords + std::countr_zero(oxq::category_bit(i));
        EXPECT_NE(record, 35);
        EXPECT_NE(oxq::dispRecs[record].header, nullptr) << oxq::kCategoryCode[i];
    }
    // Because 128 is skipped, the codes after it sit one position higher than their index: index
    // 30 lands on bit 31.
    EXPECT_EQ(oxq::category_bit(30), 0x80000000u);
}

// Runs GetUserFormatList over words; the answer, the bits stored, and where the cursor stopped.
struct FormatList {
    int rc = 0;
    std::vector<int> bits;
    std::string stoppedAt;
};
// The words are taken by value because argv needs writable characters; they must outlive the call,
// as argv only points into them.
FormatList read_format_list(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char** cursor = argv.data();
    int bits[32] = {};
    // GetUserFormatList has to store the count on failure too, since the bits up to it are copied
    // whatever the answer is.
    int count = -1;
    FormatList out;
    out.rc = GetUserFormatList(&cursor, bits, &count, oxq::CheckUserFormat);
    out.bits.assign(bits, bits + count);
    out.stoppedAt = *cursor ? *cursor : "";
    return out;
}

TEST(OxqDisplay, CategoryListsAreReadUpToTheFirstOtherWord) {
    testing::internal::CaptureStderr();  // no printer installed: messages go to standard error
    FormatList ok = read_format_list({"%jn", "%Xs", "%X", "%TS", "-l"});
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.bits, (std::vector<int>{0x1, 0x800000, 0x400000, static_cast<int>(0x80000000u)}));
    EXPECT_EQ(ok.stoppedAt, "-l");

    FormatList twice = read_format_list({"%jn", "%jn", "%st"});
    EXPECT_EQ(twice.rc, -1);
    // The repeated category is still stored and the reading goes on to "%st"; only the answer
    // turns into -1.
    EXPECT_EQ(twice.bits.size(), 3u);

    FormatList upper = read_format_list({"%JN"});
    EXPECT_EQ(upper.rc, -1);
    // Codes are case-sensitive, and an unknown one takes up a place in the array as -1.
    EXPECT_EQ(upper.bits, std::vector<int>{-1});

    FormatList none = read_format_list({"jn"});
    EXPECT_EQ(none.rc, -1);
    EXPECT_TRUE(none.bits.empty());
    EXPECT_EQ(none.stoppedAt, "jn");

    // Forty words meet an array of 32 places, so the reading must stop storing at 32.
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back(std::string("%").append(oxq::kCategoryCode[i % oxq::kCategoryCodes]));
    FormatList tooMany = read_format_list(many);
    EXPECT_EQ(tooMany.rc, -1);
    EXPECT_EQ(tooMany.bits.size(), 32u);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("2512-293 A duplicate category"), std::string::npos);
    EXPECT_NE(out.find("2512-296 An invalid category"), std::string::npos);
}

}  // namespace
