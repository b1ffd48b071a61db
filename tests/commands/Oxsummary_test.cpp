// oxsummary over history files, and the account validation exit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/OxSummary.h"
#include "cm/CmTestConfig.h"
#include "commands/CommandRun.h"
#include "integration/Golden.h"

namespace {

// Runs the built oxsummary and oxacctval programs and checks their exit status and what they
// print. The oxsummary fixture writes a small history file into its own test directory, and some
// tests append records to it before the command reads it. Whole reports are compared with golden
// files, while refusals and extreme figures are checked by searching the joined output for a
// phrase. The date test calls get_start_date and time_cvt directly: the first prepares the buffer
// that the second turns into seconds.
std::string bin(const char* name) { return std::string(OX_BINARY_DIR) + "/commands/" + name; }

// One history line as the schedd writes it.
std::string line(const std::string& job, const std::string& name, int step, const std::string& owner,
                 const std::string& unixGroup, const std::string& group, const std::string& cls,
                 const std::string& account, long queued, long dispatched, long ended, int code,
                 const std::string& hosts, long cpu, long wall, const std::string& detail = "") {
    // A plain record has seventeen tab-separated fields and an empty eighteenth, left by the
    // trailing tab. The third field joins job and step, so job node1.1 with step 1 gives
    // node1.1.1.
    std::string l = job + "\t" + name + "\t" + job + "." + std::to_string(step) + "\t" + std::to_string(step) + "\t" +
                    owner + "\t" + unixGroup + "\t" + group + "\t" + cls + "\t" + account + "\tnode1\t" +
                    std::to_string(queued) + "\t" + std::to_string(dispatched) + "\t" + std::to_string(ended) +
                    "\t" + std::to_string(code) + "\t" + hosts + "\t" + std::to_string(cpu) + "\t" +
                    std::to_string(wall) + "\t";
    // Detail figures start after one more tab, as field nineteen. The caller passes them as one
    // text with its own tabs; the first record of cluster_history carries nine of them.
    if (!detail.empty()) l += "\t" + detail;
    return l + "\n";
}

// Three jobs of two users in two classes; the third was removed before it ran. 1688169600 is 07/01/2023
// 00:00:00 UTC.
constexpr long kJuly1 = 1688169600;
std::string cluster_history() {
    return "#oxbar-history 1\n" +
           line("node1.1", "sim", 0, "alice", "staff", "g1", "small", "a100", kJuly1 + 3600, kJuly1 + 3610,
                kJuly1 + 3670, 0, "node1", 40, 60, "38.500000\t1.250000\t2048\t100\t2\t8\t16\t5\t1") +
           line("node1.1", "sim", 1, "alice", "staff", "g1", "large", "a100", kJuly1 + 3600, kJuly1 + 3700,
                kJuly1 + 3900, 0, "node1 node2", 350, 200) +
           line("node1.2", "post", 0, "bob", "users", "g2", "large", "a200", kJuly1 + 86400 * 3, kJuly1 + 86400 * 3 + 30,
                kJuly1 + 86400 * 3 + 90, 1, "node2", 50, 60) +
           line("node1.3", "idle", 0, "bob", "users", "g2", "small", "", kJuly1 + 86400 * 40, 0,
                kJuly1 + 86400 * 40 + 600, 0, "", 0, 0);
}

class OxsummaryTest : public testing::Test {
  protected:
    void SetUp() override {
        // The temporary stream closes at the end of its statement, so the file is complete before
        // a command opens it. Tests that add records open it with std::ios::app, since a plain
        // open would truncate these five lines.
        history_ = dir_.file("history");
        std::ofstream(history_) << cluster_history();
    }
    // Runs oxsummary (UTC dates) with the words.
    std::pair<int, std::string> run(std::vector<std::string> words) {
        CommandRun r(dir_.path(), bin("oxsummary"), std::move(words));
        // Date rows depend on the zone: 1688169600 is 07/01 in UTC but still 06/30 anywhere west
        // of it.
        r.env("TZ", "UTC");
        const int status = r.run();
        return {status, r.out() + r.err()};
    }
    CmTestDir dir_;
    std::string history_;
};

// The name serves twice, as the golden file's base name and as the suffix of the test's name, so
// it must be unique and hold only letters, digits and underscores.
struct GoldenCase {
    const char* name;
    std::vector<std::string> words;  // before the history file
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoldenCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class OxsummaryGoldenTest : public OxsummaryTest, public testing::WithParamInterface<GoldenCase> {};

TEST_P(OxsummaryGoldenTest, PrintsTheReportOfTheSelection) {
    std::vector<std::string> words = GetParam().words;
    words.push_back(history_);
    auto [status, out] = run(words);
    // The history path belongs to this test's directory, so it is replaced by a fixed mark before
    // the comparison; a golden file must not contain the real path.
    EXPECT_TRUE(golden::matches(std::string("oxsummary/") + GetParam().name + ".out", out, status,
                                {golden::literal(history_, "<HISTORY>", false)}));
}

// The cases mix spellings on purpose of coverage: a four-digit and a two-digit year in one range,
// a report name in capitals, a range left open with "all", and repeated -d and -r options.
INSTANTIATE_TEST_SUITE_P(
    Reports, OxsummaryGoldenTest,
    testing::Values(GoldenCase{"default", {}}, GoldenCase{"throughput", {"-r", "throughput"}},
                    GoldenCase{"class_numeric", {"-d", "class", "-r", "resource", "-r", "NUMERIC"}},
                    GoldenCase{"start_range", {"-s", "07/01/2023", "to", "07/02/23", "-d", "jobid"}},
                    GoldenCase{"end_open_range", {"-e", "07/04/2023", "to", "all", "-d", "user"}},
                    GoldenCase{"dates", {"-d", "day", "-d", "week", "-d", "month"}},
                    GoldenCase{"long_detail", {"-l", "-x", "-u", "alice"}},
                    GoldenCase{"allocated", {"-a", "node2", "-d", "allocated"}}),
    [](const testing::TestParamInfo<GoldenCase>& i) { return std::string(i.param.name); });

TEST_F(OxsummaryTest, ADamagedLineIsReportedOnceAndSkipped) {
    std::ofstream(history_, std::ios::app) << "not a history line\nnode1.9\tx\n";
    auto [status, out] = run({"-d", "user", history_});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("2 lines of " + history_ + " cannot be read and were skipped (the first is line 6)."),
              std::string::npos)
        << out;
    // Still 3 jobs and 4 steps, so the damaged lines added nothing. The column spacing is part of
    // the match.
    EXPECT_NE(out.find("           TOTAL      3      4"), std::string::npos) << out;
}

// Figures past the 64-bit range: a number that does not fit is a damaged line, and sums, differences and
// averages of the ones that fit stop at the bounds.
TEST_F(OxsummaryTest, FiguresOutOfRangeNeitherOverflowNorWrap) {
    // This is 807 below the largest 64-bit value, so each figure can be read, but the CPU times of
    // two such records already add up to about twice the limit. From -kNearMax to kNearMax the
    // waiting time is out of range as well.
    constexpr long kNearMax = 9223372036854775000;
    std::ofstream(history_, std::ios::app)
        << line("node1.7", "big", 0, "carol", "staff", "g1", "small", "", -kNearMax, kNearMax, kNearMax, 0,
                "node1", kNearMax, kNearMax)
        << line("node1.8", "big", 0, "carol", "staff", "g1", "small", "", kJuly1, kJuly1 + 10, kJuly1 + 20, 0,
                "node1", kNearMax, kNearMax)
        << "node1.9\tx\tnode1.9.0\t0\tcarol\tstaff\tg1\tsmall\t\tnode1\t99999999999999999999\t1\t2\t0\tnode1"
           "\t1\t1\t\n";
    auto [status, out] =
        run({"-r", "numeric", "-r", "resource", "-r", "avgthroughput", "-d", "user", "-d", "day", history_});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("1 lines of " + history_ + " cannot be read and were skipped (the first is line 8)."),
              std::string::npos)
        << out;
    // The largest 64-bit value itself appears in no record, so finding it shows that a result
    // stopped at the bound.
    EXPECT_NE(out.find("9223372036854775807"), std::string::npos) << out;
}

// Completion dates at the ends of the range: the last second the C library can express (a year past the
// range of an int once 1900 is added) and the first second of the 64-bit range.
TEST_F(OxsummaryTest, FarDatesGetTheirDateRows) {
    // The C library keeps the year as an int counted from 1900: 2147483647 + 1900 = 2147485547,
    // which an int cannot hold.
    constexpr long kLastSecond = 67768036191676799;  // 12/31/2147485547 23:59:59 UTC
    std::ofstream(history_, std::ios::app)
        << line("node1.7", "far", 0, "carol", "staff", "g1", "small", "", kJuly1, kJuly1 + 10, kLastSecond, 0,
                "node1", 1, 1)
        << line("node1.8", "early", 0, "carol", "staff", "g1", "small", "", kJuly1, kJuly1 + 10, INT64_MIN, 0,
                "node1", 1, 1);
    auto [status, out] = run({"-d", "day", "-d", "week", "-d", "month", history_});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("12/31/2147485547"), std::string::npos) << out;
    EXPECT_NE(out.find("12/2147485547"), std::string::npos) << out;
    // Both extreme records are counted: 3 + 2 jobs and 4 + 2 steps.
    EXPECT_NE(out.find("TOTAL      5      6"), std::string::npos) << out;
}

TEST_F(OxsummaryTest, AnUnreadableFileEndsTheCommandBeforeTheNext) {
    auto [status, out] = run({dir_.file("missing"), history_});
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Cannot open the history file " + dir_.file("missing")), std::string::npos) << out;
    EXPECT_EQ(out.find("TOTAL"), std::string::npos) << "the second file was read:\n" << out;
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> words;
    int status;
    const char* text;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class OxsummaryRefusalTest : public OxsummaryTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(OxsummaryRefusalTest, RefusesTheLine) {
    auto [status, out] = run(GetParam().words);
    EXPECT_EQ(status, GetParam().status) << out;
    EXPECT_NE(out.find(GetParam().text), std::string::npos) << out;
}

// In QuestionAnywhere the bad section name comes first, yet -? wins: usage is printed and the
// status is 0. UnknownOption also prints usage, but with status 1.
INSTANTIATE_TEST_SUITE_P(
    Lines, OxsummaryRefusalTest,
    testing::Values(
        RefusalCase{"ReversedRange", {"-s", "07/31/2011", "to", "07/01/2011"}, 1, "2512-313"},
        RefusalCase{"MissingSecondDate", {"-e", "07/01/2011", "to"}, 1, "2512-312"},
        RefusalCase{"NoDate", {"-s", "13/01/2011"}, 1, "is not a date"},
        RefusalCase{"BadReport", {"-r", "fast"}, 1, "2512-311 fast is not a valid option for the -r flag."},
        RefusalCase{"BadSection", {"-d", "hosts"}, 1, "2512-318 hosts is not a valid option for the -d flag."},
        RefusalCase{"QuestionAnywhere", {"-d", "hosts", "-?"}, 0, "Usage: oxsummary"},
        RefusalCase{"UnknownOption", {"-z"}, 1, "Usage: oxsummary"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// The date texts of -s and -e, read in UTC.
TEST(SummaryDates, TextsTurnIntoTheirDaysBounds) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The buffer goes in with a default time of day in its last six digits: 000000 gives the first
    // second of the day, 235959 the last. Thus 07/31/2011 with 235959 becomes 1312156799, one
    // second before August.
    struct Case {
        const char* text;
        const char* buffer;
        time_t seconds;  // -2: get_start_date refuses it
    } cases[] = {
        {"07/01/2011", "000000000000", 1309478400},
        {"07/31/2011", "000000235959", 1312156799},
        {"07/01/11", "000000000000", 1309478400},
        {"12/31/69", "000000000000", -2},  // 1969: before the clock
        {"02/29/2024", "000000000000", 1709164800},
        {"02/29/2023", "000000000000", -2},
        {"1309478400", "000000235959", 1309478400},  // seconds are exact
        {"7-1-2011", "000000000000", -2},
    };
    for (const Case& c : cases) {
        std::string buffer = c.buffer;
        const int rc = get_start_date(c.text, c.text, "date", &buffer, "test");
        // A refused text leaves nothing to convert, so time_cvt is skipped. No expected time in
        // the table is negative, so -2 cannot be mistaken for one.
        if (c.seconds == -2) {
            EXPECT_NE(rc, 0) << c.text;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.text;
        EXPECT_EQ(time_cvt(buffer, "date", "test"), c.seconds) << c.text << " " << buffer;
    }
}

struct AcctvalCase {
    const char* name;
    std::vector<std::string> words;
    int status;
};
void PrintTo(const AcctvalCase& c, std::ostream* os) { *os << c.name; }

class OxacctvalTest : public testing::TestWithParam<AcctvalCase> {
  protected:
    CmTestDir dir_;
};

TEST_P(OxacctvalTest, AnswersByItsStatusAlone) {
    CommandRun r(dir_.path(), bin("oxacctval"), GetParam().words);
    EXPECT_EQ(r.run(), GetParam().status);
    EXPECT_EQ(r.out(), "");
    EXPECT_EQ(r.err(), "");
}

// The words are user, group, the account asked for, then the accounts allowed. In Allowed, A1 is
// looked for among A2 and A1 and gives 0; with an empty list or a different letter case the answer
// is 255.
INSTANTIATE_TEST_SUITE_P(
    Accounts, OxacctvalTest,
    testing::Values(AcctvalCase{"Allowed", {"u", "g", "A1", "A2", "A1"}, 0},
                    AcctvalCase{"NotAllowed", {"u", "g", "A3", "A1", "A2"}, 255},
                    AcctvalCase{"NoAccountsAllowed", {"u", "g", "A1"}, 255},
                    AcctvalCase{"CaseCounts", {"u", "g", "a1", "A1"}, 255},
                    // An account that begins with -v is data like any other.
                    AcctvalCase{"VersionLikeAccountRefused", {"u", "g", "-vx", "A1"}, 255},
                    AcctvalCase{"VersionLikeAccountAllowed", {"u", "g", "-vx", "-vx"}, 0},
                    AcctvalCase{"VersionInAnotherPosition", {"u", "-v", "A1", "A2"}, 255}),
    [](const testing::TestParamInfo<AcctvalCase>& i) { return std::string(i.param.name); });

TEST(OxacctvalVersion, TheSoleArgumentMinusVPrintsTheVersionLine) {
    CmTestDir dir;
    CommandRun r(dir.path(), bin("oxacctval"), {"-v"});
    EXPECT_EQ(r.run(), 0);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix and
    // leaves the version text after it open.
    EXPECT_EQ(r.out().rfind("oxacctval        ", 0), 0u) << r.out();
}

}  // namespace
