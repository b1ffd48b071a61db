// The user job commands as programs: the words each refuses before anything is sent, the usage and
// version answers, and a request that finds no central manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/CmTestConfig.h"
#include "commands/CommandRun.h"

namespace {

// One command line and its answer. The text may be on either stream, and an empty one demands
// silence on both.
struct WordsCase {
    const char* name;
    const char* program;
    std::vector<std::string> words;
    int status;
    const char* output;  // a part of what it prints ("" : nothing at all)
};

// Shows a failing case by its name instead of by the bytes of the struct.
void PrintTo(const WordsCase& c, std::ostream* os) {
    *os << c.name;
}

class JobCommandWordsTest : public testing::TestWithParam<WordsCase> {
  protected:
    // Runs before each case, on a folder of its own, so that a refusal comes from the words and
    // not from a configuration that cannot be read.
    void SetUp() override { CmTestConfig(dir_).write(); }
    CmTestDir dir_;
};

TEST_P(JobCommandWordsTest, AnswersAndExits) {
    const WordsCase& c = GetParam();
    CommandRun run(dir_.path(), std::string(OX_BINARY_DIR) + "/commands/" + c.program, c.words);
    run.env("OXBAR_CFG", dir_.file("Oxbar.cfg"));
    // A wrong status does not end the test, so the text is compared too and one failure shows
    // both.
    EXPECT_EQ(run.run(), c.status) << run.out() << run.err();
    // The streams are joined because the rows do not say which one carries the message.
    const std::string all = run.out() + run.err();
    // Searching for an empty text would succeed in any output, so the silent rows need the exact
    // comparison in the other branch.
    if (*c.output)
        EXPECT_NE(all.find(c.output), std::string::npos) << all;
    else
        EXPECT_EQ(all, "");
}

// Well-formed words end with status 1 and the "has not been sent" message, as no central manager
// answers; with -q the status stays and the message goes. An option ends a list of names: in "-u
// bob -q 12.3" the last word is a job id, which may not stand beside users. For oxprio a lone "+"
// followed by "5" has a message of its own, while "+5a", a second change or no change at all gets
// the usage. Usage that was asked for with -? exits with 0, usage after wrong words with 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobCommandWordsTest,
    testing::Values(
        WordsCase{"HoldWithoutWords", "oxhold", {}, 1, "oxhold: Usage: oxhold { -? | -H | -v |"},
        WordsCase{
            "HoldJobsAfterUsers",
            "oxhold",
            {"-u", "bob", "-q", "12.3"},
            1,
            "oxhold: 2512-019 Job ids must not be specified when host or user names are also specified.\n"},
        WordsCase{"HoldReservedCluster",
                  "oxhold",
                  {"-X", "all", "12"},
                  1,
                  "oxhold: The reserved word \"all\" is not a valid value for -X for this command.\n"},
        WordsCase{"HoldClusterMissing", "oxhold", {"12", "-X"}, 1, "2512-284"},
        WordsCase{"HoldNothingToSelect",
                  "oxhold",
                  {"-r"},
                  1,
                  "oxhold: 2512-282 A userlist, hostlist or joblist must be specified.\n"},
        WordsCase{"HoldMalformedId", "oxhold", {"n1.12.x"}, 1, "2512-232"},
        WordsCase{"HoldOptionO", "oxhold", {"-o", "x", "12"}, 1, "oxhold: Usage:"},
        WordsCase{"HoldNoCentralManager",
                  "oxhold",
                  {"12.3"},
                  1,
                  "oxhold: 2512-231 Hold command has not been sent to the central manager.\n"},
        WordsCase{"HoldQuietNoCentralManager", "oxhold", {"-q", "12.3"}, 1, ""},
        WordsCase{
            "CancelReservedCluster", "oxcancel", {"-X", "any", "12"}, 1, "\"any\" is not a valid value"},
        WordsCase{"CancelJobsAfterFlush", "oxcancel", {"-f", "-q", "12"}, 1, "2512-019"},
        WordsCase{"CancelNoCentralManager",
                  "oxcancel",
                  {"12"},
                  1,
                  "oxcancel: 2512-283 Cancel command has not been sent to the central manager.\n"},
        WordsCase{"PrioSignAlone",
                  "oxprio",
                  {"+", "5", "12.3"},
                  1,
                  "oxprio: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                  "specification.\n"},
        WordsCase{"PrioTwoChanges", "oxprio", {"+5", "-p", "3", "12.3"}, 1, "oxprio: Usage:"},
        WordsCase{"PrioNoChange", "oxprio", {"12.3"}, 1, "oxprio: Usage:"},
        WordsCase{"PrioNotANumber", "oxprio", {"-p", "5x", "12.3"}, 1, "oxprio: Usage:"},
        WordsCase{"PrioSignThenLetters", "oxprio", {"+5a", "12.3"}, 1, "oxprio: Usage:"},
        WordsCase{"PrioNoCentralManager",
                  "oxprio",
                  {"-p", "50", "12.3"},
                  1,
                  "oxprio: 2512-243 Priority command has not been sent to the central manager.\n"},
        WordsCase{"PrioVersion", "oxprio", {"-v"}, 0, "oxprio "},
        WordsCase{"FavorjobUsage",
                  "oxfavorjob",
                  {"-?"},
                  0,
                  "oxfavorjob: Usage: oxfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"},
        WordsCase{"FavoruserNoCentralManager",
                  "oxfavoruser",
                  {"-u", "alice", "bob"},
                  1,
                  "oxfavoruser: 2512-225 Favoruser command has not been sent to the central manager.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
