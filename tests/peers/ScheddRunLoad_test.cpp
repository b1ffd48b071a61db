// ScheddRun::load: the schedd's run file read into a table of its own.
#include <gtest/gtest.h>

#include "peers/ScheddRun.h"

namespace {

// Gives run file texts to ScheddRun::load, each on a fresh table, and checks its answer together
// with the runs and unsent reports the table then holds. The text is passed directly and the table
// is not opened first.
const std::string kHead = "#oxbar-schedd-running 1\n";

// A false ok does not mean an empty table, so the counts matter for refused texts too. In
// ReportInTheTopHalf the first report is dropped, but 4611686018427387903, which is 2^62 - 1, is
// the highest number accepted, so one report remains. A counter of 2^62 is refused.
struct LoadCase {
    const char* name;
    std::string text;
    bool ok;
    int runs, reports;
};
// Prints the name alone, which keeps the tabs and lines of the text out of the output.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class ScheddRunLoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(ScheddRunLoadTest, ReadsWhatItUnderstands) {
    const LoadCase& c = GetParam();
    ScheddRun run;
    EXPECT_EQ(run.load(c.text), c.ok);
    EXPECT_EQ(run.runs(), c.runs);
    EXPECT_EQ(run.unsentReports(), c.reports);
}

// A report number in the top half of the 64-bit range is refused: the counter raised past it would overflow.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScheddRunLoadTest,
    testing::Values(
        LoadCase{
            "Whole",
            kHead + "seq\t4\nstep\tn.1.0\t1700000100\t0\t-1\t0\t\t1\n"
                    "machine\tn.1.0\tnode2\t1\t2\t0\t0\t0\t0\t0\t0\nreport\t3\t114\tn.1.0\t1700000100\t0\t\n",
            true, 1, 1},
        LoadCase{"NoHead", "seq\t4\n", false, 0, 0},
        LoadCase{"ReportAtTheEndOfTheRange", kHead + "report\t9223372036854775807\t114\tn.1.0\t1\t0\t\n",
                 false, 0, 0},
        LoadCase{"ReportInTheTopHalf",
                 kHead + "report\t9223372036854775806\t114\tn.1.0\t1\t0\t\n"
                         "report\t4611686018427387903\t114\tn.1.0\t1\t0\t\n",
                 false, 0, 1},
        LoadCase{"CounterAtTheEndOfTheRange", kHead + "seq\t9223372036854775807\n", false, 0, 0},
        LoadCase{"CounterInTheTopHalf", kHead + "seq\t4611686018427387904\n", false, 0, 0},
        LoadCase{"MachineWithoutItsRun", kHead + "machine\tn.9.0\tnode2\t1\t2\t0\t0\t0\t0\t0\t0\n", false, 0,
                 0}),
    [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

}  // namespace
