// The verdicts of the fault tests (Ledger.h) on run files and history written by hand: a verdict that never
// fires would let every fault test pass.
#include "cluster/Ledger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <ostream>
#include <string>

namespace oxcluster {
namespace {

struct LedgerCase {
    const char* name;
    const char* runs;     // the job's run file
    int historyLines;     // of its step
    int lost, duplicated, twiceAtOnce;
};
void PrintTo(const LedgerCase& c, std::ostream* os) { *os << c.name; }

class LedgerTest : public ::testing::TestWithParam<LedgerCase> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ox-ledger-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        ::unlink((dir_ + "/runs").c_str());
        ::unlink((dir_ + "/history").c_str());
        ::rmdir(dir_.c_str());
    }
    std::string dir_;
};

const LedgerCase kCases[] = {
    {"OneRunThatEnded", "start h3 10 1000\ntick h3 10 2000\nend h3 10 2500\n", 1, 0, 0, 0},
    // Killed with its host, run again elsewhere after the kill: fine.
    {"KilledThenRunElsewhere", "start h5 10 1000\ntick h5 10 2000\nstart h4 20 9000\nend h4 20 12000\n", 1, 0, 0, 0},
    {"NeverEnded", "start h5 10 1000\ntick h5 10 2000\n", 1, 1, 0, 0},
    {"EndedWithoutHistory", "start h3 10 1000\nend h3 10 2000\n", 0, 1, 0, 0},
    {"NeverRan", "", 0, 1, 0, 0},
    {"TwoRunsEnded", "start h3 10 1000\nend h3 10 2000\nstart h4 20 5000\nend h4 20 6000\n", 1, 0, 1, 0},
    {"TwoHistoryLines", "start h3 10 1000\nend h3 10 2000\n", 2, 0, 1, 0},
    // The first run still ticked after the second began.
    {"TwoRunsAtOnce", "start h5 10 1000\nstart h4 20 3000\ntick h5 10 4000\nend h4 20 6000\n", 1, 0, 0, 1},
    // A line cut by the kill is skipped.
    {"CutLineIgnored", "start h3 10 1000\nend h3 10 2000\ntick h5 1\n", 1, 0, 0, 0},
};

TEST_P(LedgerTest, Verdict) {
    const LedgerCase& c = GetParam();
    std::ofstream(dir_ + "/runs") << c.runs;
    std::ofstream history(dir_ + "/history");
    history << "#oxbar-history 1\n";
    for (int i = 0; i < c.historyLines; ++i) history << "h3.1\th3.1\th3.1.0\t0\troot\n";
    history << "h3.2\th3.2\th3.2.0\t0\troot\n";  // another job's line counts for nothing here
    history.close();
    const LedgerCounts v = tally({{"h3.1", dir_ + "/runs"}}, dir_ + "/history");
    EXPECT_EQ(v.submitted, 1);
    EXPECT_EQ(v.lost, c.lost);
    EXPECT_EQ(v.completed, 1 - c.lost);
    EXPECT_EQ(v.duplicated, c.duplicated);
    EXPECT_EQ(v.twiceAtOnce, c.twiceAtOnce);
    EXPECT_EQ(v.notes.size(), static_cast<size_t>(c.lost + c.duplicated + c.twiceAtOnce));
}

INSTANTIATE_TEST_SUITE_P(Runs, LedgerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LedgerCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace oxcluster
