#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "commands/Submit_cmd.h"

namespace {

struct ScanCase {
    const char* name;
    std::vector<std::string> words;  // after the program name
    SubmitScan result;
    // For kSubmit: the file ("" for standard input), the clusters, and the flags "q-PsS" as set.
    const char* file = "";
    std::vector<std::string> clusters = {};
    const char* flags = "";
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

std::string flags_of(const SubmitArgs& a) {
    std::string f;
    if (a.quiet) f += 'q';
    if (a.fromStdin) f += '-';
    if (a.dump) f += 'P';
    if (a.wait) f += 's';
    if (a.scaleAcross) f += 'S';
    return f;
}

class SubmitScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(SubmitScanTest, ScansTheCommandLine) {
    const ScanCase& c = GetParam();
    std::vector<std::string> words = {"oxsubmit"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    SubmitArgs args;
    ASSERT_EQ(scan_submit_args(static_cast<int>(argv.size()), argv.data(), &args), c.result);
    if (c.result != SubmitScan::kSubmit) return;
    EXPECT_EQ(std::string(args.file.view()), c.file);
    std::vector<std::string> clusters;
    for (const string& s : args.clusters) clusters.emplace_back(s.view());
    EXPECT_EQ(clusters, c.clusters);
    EXPECT_EQ(args.clustersGiven, !c.clusters.empty());
    EXPECT_EQ(flags_of(args), c.flags);
}

const ScanCase kCases[] = {
    {"FileAlone", {"job.cmd"}, SubmitScan::kSubmit, "job.cmd"},
    {"ClustersThenFile", {"-X", "c1", "c2", "job.cmd"}, SubmitScan::kSubmit, "job.cmd", {"c1", "c2"}},
    {"ClusterThenStdin", {"-X", "c1", "-"}, SubmitScan::kSubmit, "", {"c1"}, "-"},
    {"TwoClustersThenStdin", {"-X", "c1", "c2", "-"}, SubmitScan::kSubmit, "", {"c1", "c2"}, "-"},
    {"ClusterAloneNamesNoFile", {"-X", "c1"}, SubmitScan::kUsageError},
    {"QuietBeforeX", {"-q", "-X", "c1", "job.cmd"}, SubmitScan::kSubmit, "job.cmd", {"c1"}, "q"},
    {"QuietAfterX", {"-X", "c1", "job.cmd", "-q"}, SubmitScan::kSubmit, "job.cmd", {"c1"}, "q"},
    {"DumpEndsTheScan",
     {"-X", "c1", "job.cmd", "-P", "-z", "more"},
     SubmitScan::kSubmit,
     "job.cmd",
     {"c1"},
     "P"},
    {"OtherOptionAfterXNames", {"-X", "c1", "job.cmd", "-s"}, SubmitScan::kUsageError},
    {"FileBeforeX", {"job.cmd", "-X", "c1"}, SubmitScan::kUsageError},
    {"XAsTheOnlyWord", {"-X"}, SubmitScan::kUsage},
    {"XAsTheLastWord", {"-q", "-X"}, SubmitScan::kUsage},
    {"OptionRightAfterXNamesNoCluster", {"-X", "-q", "job.cmd"}, SubmitScan::kUsageError},
    {"NoWords", {}, SubmitScan::kUsageError},
    {"TenWords", {"-q", "-q", "-q", "-q", "-q", "-q", "-q", "-q", "-q", "job.cmd"}, SubmitScan::kUsageError},
    {"NineWords",
     {"-q", "-q", "-q", "-q", "-q", "-q", "-q", "-q", "job.cmd"},
     SubmitScan::kSubmit,
     "job.cmd",
     {},
     "q"},
    {"TenWordsWithVersion",
     {"-v", "-q", "-q", "-q", "-q", "-q", "-q", "-q", "-q", "-q"},
     SubmitScan::kVersion},
    {"VersionAfterQuiet", {"-q", "-v"}, SubmitScan::kVersion},
    {"FirstOfHelpAndVersionWins", {"-H", "-v"}, SubmitScan::kExtendedUsage},
    {"UsageBeforeVersion", {"-?", "-v"}, SubmitScan::kUsage},
    {"VersionAfterTheFile", {"job.cmd", "-vx"}, SubmitScan::kVersion},
    {"SecondCharacterAlone", {"-qx", "-Pfoo", "job.cmd"}, SubmitScan::kSubmit, "job.cmd", {}, "qP"},
    {"Flags", {"-P", "-s", "-S", "job.cmd"}, SubmitScan::kSubmit, "job.cmd", {}, "PsS"},
    {"UnknownOption", {"-z", "job.cmd"}, SubmitScan::kUsageError},
    {"TwoFiles", {"a.cmd", "b.cmd"}, SubmitScan::kUsageError},
    {"StdinIgnoresTheFile", {"job.cmd", "-"}, SubmitScan::kSubmit, "", {}, "-"},
    {"DashAndBlankIsStdin", {"- "}, SubmitScan::kSubmit, "", {}, "-"},
    {"DashAndNewlineIsStdin", {"-\n"}, SubmitScan::kSubmit, "", {}, "-"},
    {"OnlyFlags", {"-q", "-s"}, SubmitScan::kUsageError},
};

INSTANTIATE_TEST_SUITE_P(Words, SubmitScanTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

TEST(SubmitScan, ClusterListTextEndsEachNameWithABlank) {
    SubmitArgs a;
    a.clusters = {string("c1"), string("c2")};
    EXPECT_EQ(std::string(a.clusterListText().view()), "OX_CLUSTER_LIST=c1 c2 ");
}

struct NoticeCase {
    const char* name;
    std::string bytes;
    const char* step;  // "" when the notice does not count
};

void PrintTo(const NoticeCase& c, std::ostream* os) {
    *os << c.name;
}

class SubmitNoticeTest : public testing::TestWithParam<NoticeCase> {};

TEST_P(SubmitNoticeTest, CountsOnlyANoticeThatNamesAStepAndItsExit) {
    const NoticeCase& c = GetParam();
    EXPECT_EQ(std::string(notice_step_id(c.bytes.data(), static_cast<int>(c.bytes.size())).view()), c.step);
}

const NoticeCase kNotices[] = {
    {"StepAndExit", "FOOBAR host.4.0 0", "host.4.0"},
    {"WithNewline", "FOOBAR host.4.1 256\n", "host.4.1"},
    {"NegativeExit", "FOOBAR host.4.1 -1", "host.4.1"},
    {"TrailingZeros", std::string("FOOBAR host.4.0 0\0\0\0", 21), "host.4.0"},
    {"MarkerAlone", "FOOBAR", ""},
    {"NoBlankAfterMarker", "FOOBARhost.4.0 0", ""},
    {"NoExit", "FOOBAR host.4.0", ""},
    {"ExitNotANumber", "FOOBAR host.4.0 done", ""},
    {"ExtraField", "FOOBAR host.4.0 0 more", ""},
    {"OtherText", "HELLO host.4.0 0", ""},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Notices, SubmitNoticeTest, testing::ValuesIn(kNotices),
                         [](const testing::TestParamInfo<NoticeCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
