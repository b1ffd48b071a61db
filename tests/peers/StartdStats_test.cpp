// The startd's figures of a step, read from /proc over the processes of the step's sessions.
#include "peers/StartdStats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/RgmStat.h"
#include "cm/CmTestConfig.h"

namespace {

TEST(StartdStats, TheTestsOwnSessionHasFigures) {
    RgmStat stat;
    ASSERT_GE(read_session_figures({::getsid(0)}, stat), 1);
    EXPECT_GT(stat.real_snapshot_, 0);
    EXPECT_GE(stat.real_high_water_, stat.real_snapshot_);
    EXPECT_GT(stat.virtual_snapshot_, 0);
    EXPECT_GE(stat.virtual_high_water_, stat.virtual_snapshot_);
    EXPECT_GE(stat.cpu_total_, stat.cpu_snapshot_);
    EXPECT_GE(stat.large_page_snapshot_, 0);
}

// A hand-made /proc: the processes of the asked sessions are summed, the others, a command name with blanks
// and parentheses, and entries that are not processes are handled.
TEST(StartdStats, OnlyTheStepsSessionsAreSummed) {
    CmTestDir dir;
    auto proc = [&](const std::string& pid, const std::string& stat, const std::string& status) {
        std::filesystem::create_directories(dir.file("proc/" + pid));
        std::ofstream(dir.file("proc/" + pid + "/stat")) << stat;
        std::ofstream(dir.file("proc/" + pid + "/status")) << status;
    };
    const long hz = ::sysconf(_SC_CLK_TCK);
    const std::string ticks = std::to_string(hz);  // one second of user time
    proc("100", "100 (task) S 1 100 100 0 -1 0 0 0 0 0 " + ticks + " 0 " + ticks + " 0 20 0 1 0",
         "VmPeak:\t  2000 kB\nVmSize:\t  1500 kB\nVmHWM:\t   800 kB\nVmRSS:\t   600 kB\nHugetlbPages:\t 2048 kB\n");
    proc("101", "101 (a (weird) name) R 100 100 100 0 -1 0 0 0 0 0 0 " + ticks + " 0 0 20 0 1 0",
         "VmPeak:\t  1000 kB\nVmSize:\t   500 kB\nVmHWM:\t   200 kB\nVmRSS:\t   100 kB\n");
    proc("200", "200 (other) S 1 200 200 0 -1 0 0 0 0 0 99999 0 0 0 20 0 1 0", "VmRSS:\t 99999 kB\n");
    std::filesystem::create_directories(dir.file("proc/self-not-a-pid"));
    RgmStat stat;
    EXPECT_EQ(read_session_figures({100}, stat, dir.file("proc")), 2);
    EXPECT_EQ(stat.cpu_snapshot_, 2000);
    EXPECT_EQ(stat.cpu_total_, 3000);
    EXPECT_EQ(stat.real_snapshot_, 700);
    EXPECT_EQ(stat.real_high_water_, 1000);
    EXPECT_EQ(stat.virtual_snapshot_, 2000);
    EXPECT_EQ(stat.virtual_high_water_, 3000);
    EXPECT_EQ(stat.large_page_snapshot_, 2048);
    // Without the leader (a step's starter): its process only.
    RgmStat task;
    EXPECT_EQ(read_session_figures({100}, task, dir.file("proc"), false), 1);
    EXPECT_EQ(task.real_snapshot_, 100);
    RgmStat none;
    EXPECT_EQ(read_session_figures({300}, none, dir.file("proc")), 0);
    EXPECT_EQ(none.real_snapshot_, 0);
}

}  // namespace
