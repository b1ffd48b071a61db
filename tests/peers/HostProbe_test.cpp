// The startd's host probe over a folder laid out like /proc and /sys.
#include "peers/HostProbe.h"

#include <gtest/gtest.h>

#include <ostream>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cm/CmTestConfig.h"

namespace {

// Checks HostProbe in two ways: its cpu list parser against a table of strings, and its topology,
// memory and load readers against files that FakeHost writes under a private folder. A test puts
// the files it needs, takes a probe rooted at that folder, and compares the HostFacts the probe
// filled in; a file not put stands for a host that lacks it. The files have to be there before the
// read call. The last test uses a default probe on the machine that runs it, so it compares with
// sysconf instead of fixed numbers.
struct CpuListCase {
    const char* text;
    bool ok;
    std::vector<int> cpus;
};

// GoogleTest picks this up by argument lookup when it prints a case. PrintToString quotes the text
// and escapes its newline, so an empty list is still visible in the output.
void PrintTo(const CpuListCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class CpuListTest : public ::testing::TestWithParam<CpuListCase> {};

TEST_P(CpuListTest, ParsesRangesAndRefusesMalformedLists) {
    // The 99 is there to be removed: both an empty list and a refused one must leave the vector
    // empty, so a parser that appends or returns early without clearing fails.
    std::vector<int> got{99};
    EXPECT_EQ(HostProbe::parseCpuList(GetParam().text, &got), GetParam().ok);
    EXPECT_EQ(got, GetParam().cpus);
}

// The list "2,1,1-2" must come out as 1, 2, sorted and without duplicates. An empty text is a
// valid empty list, but an empty item as in "1,,2" is refused, and so is "0-70000", although its
// ends are in order.
INSTANTIATE_TEST_SUITE_P(Lists, CpuListTest,
                         ::testing::Values(CpuListCase{"0-3,8,10-11\n", true, {0, 1, 2, 3, 8, 10, 11}},
                                           CpuListCase{"", true, {}}, CpuListCase{"5", true, {5}},
                                           CpuListCase{"2,1,1-2", true, {1, 2}}, CpuListCase{"3-1", false, {}},
                                           CpuListCase{"a", false, {}}, CpuListCase{"1,,2", false, {}},
                                           CpuListCase{"-1", false, {}}, CpuListCase{"0-70000", false, {}},
                                           CpuListCase{"4-", false, {}}));

// A fake host: files written under a private folder.
class FakeHost {
public:
    void put(const std::string& path, const std::string& text) {
        const std::string full = dir_.path() + path;
        // An ofstream creates the file but not its folders, so these must exist first.
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full) << text;
    }
    // cpu's core and package.
    void cpu(int cpu, int core, int package) {
        // This does not put the cpu online; the online list is a separate file that a test writes
        // itself.
        const std::string topo = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        put(topo + "core_id", std::to_string(core) + "\n");
        put(topo + "physical_package_id", std::to_string(package) + "\n");
    }
    HostProbe probe() const { return HostProbe(dir_.path().c_str()); }

private:
    CmTestDir dir_;
};

TEST(HostProbeTest, ThreadsOfOneCoreShareItAndNumaNodesAreTheModules) {
    FakeHost h;
    h.put("/sys/devices/system/cpu/online", "0-3\n");
    h.cpu(0, 0, 0);
    h.cpu(1, 1, 0);
    h.cpu(2, 0, 0);
    h.cpu(3, 1, 0);
    h.put("/sys/devices/system/cpu/smt/control", "on\n");
    h.put("/sys/devices/system/node/online", "0-1\n");
    h.put("/sys/devices/system/node/node0/cpulist", "0-1\n");
    h.put("/sys/devices/system/node/node1/cpulist", "2-3,9\n");  // 9 is not online
    HostFacts f;
    h.probe().readTopology(&f);
    EXPECT_EQ(f.cpus, 4);
    // Across these tests smt is 1 for a switch that says on, 0 for off, and 2 where SMT is not
    // supported.
    EXPECT_EQ(f.smt, 1);
    // Sizes are asserted, not just expected, because the lines below index into the vector.
    ASSERT_EQ(f.cores.size(), 2u);
    EXPECT_EQ(f.cores[0].id, 0);
    EXPECT_EQ(f.cores[0].cpus, (std::vector<int>{0, 2}));
    EXPECT_EQ(f.cores[1].cpus, (std::vector<int>{1, 3}));
    // All four cpus are in package 0, so grouping by package would give one module; two show that
    // the nodes took precedence.
    ASSERT_EQ(f.modules.size(), 2u);
    EXPECT_EQ(f.modules[1].id, 1);
    EXPECT_EQ(f.modules[1].cpus, (std::vector<int>{2, 3}));
}

TEST(HostProbeTest, WithoutNumaNodesThePackagesAreTheModules) {
    FakeHost h;
    h.put("/sys/devices/system/cpu/online", "0-1,4\n");
    h.cpu(0, 0, 0);
    h.cpu(1, 1, 0);
    h.cpu(4, 0, 1);  // core 0 again, on another package: a core of its own
    HostFacts f;
    h.probe().readTopology(&f);
    // The online list has a gap, so the count is of listed cpus, 3, and not the highest number
    // plus one, 5.
    EXPECT_EQ(f.cpus, 3);
    EXPECT_EQ(f.smt, 2);  // one thread per core and no SMT switch: not supported
    ASSERT_EQ(f.cores.size(), 3u);
    EXPECT_EQ(f.cores[2].cpus, (std::vector<int>{4}));
    ASSERT_EQ(f.modules.size(), 2u);
    EXPECT_EQ(f.modules[0].cpus, (std::vector<int>{0, 1}));
    EXPECT_EQ(f.modules[1].cpus, (std::vector<int>{4}));
}

TEST(HostProbeTest, SmtSwitchedOffIsReportedOff) {
    FakeHost h;
    h.put("/sys/devices/system/cpu/online", "0\n");
    h.put("/sys/devices/system/cpu/smt/control", "off\n");
    HostFacts f;
    h.probe().readTopology(&f);
    EXPECT_EQ(f.smt, 0);
    ASSERT_EQ(f.cores.size(), 1u);  // without topology files a cpu is a core of its own
}

TEST(HostProbeTest, MemorySwapAndLoad) {
    FakeHost h;
    h.put("/proc/meminfo",
          "MemTotal:       16384000 kB\nMemFree:          100000 kB\nMemAvailable:    8192000 kB\n"
          "SwapTotal:       4000000 kB\nSwapFree:        3000000 kB\n");
    h.put("/proc/loadavg", "0.52 0.40 0.30 1/100 1234\n");
    HostFacts f;
    h.probe().readMemory(&f);
    h.probe().readLoad(&f);
    // The file's kB are divided by 1024: 16384000 gives 16000 and 8192000 gives 8000. Free memory
    // follows MemAvailable here, not the smaller MemFree. Swap stays in kB and is the free part,
    // not the total.
    EXPECT_EQ(f.memoryMb, 16000);
    EXPECT_EQ(f.freeMemoryMb, 8000);
    EXPECT_EQ(f.swapKb, 3000000);
    EXPECT_DOUBLE_EQ(f.load, 0.52);
}

TEST(HostProbeTest, OlderKernelWithoutMemAvailableReportsMemFree) {
    FakeHost h;
    h.put("/proc/meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n");
    HostFacts f;
    h.probe().readMemory(&f);
    EXPECT_EQ(f.memoryMb, 2);
    EXPECT_EQ(f.freeMemoryMb, 1);
}

TEST(HostProbeTest, AHostWithoutTopologyFilesStillHasItsCpus) {
    FakeHost h;
    HostFacts f = h.probe().probe("/tmp", "");
    EXPECT_EQ(f.cpus, 1);
    ASSERT_EQ(f.cores.size(), 1u);
    ASSERT_EQ(f.modules.size(), 1u);
    // The fake folder holds no /tmp, so this size comes from the real file system.
    EXPECT_GT(f.tmpKb, 0);
    EXPECT_FALSE(f.interfaceName.empty());
}

TEST(HostProbeTest, TheLiveHost) {
    HostFacts f = HostProbe().probe("/tmp", "");
    EXPECT_EQ(f.cpus, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
    // Adding up the cpus of the cores catches a cpu that is in no core or is listed in two.
    size_t in_cores = 0;
    for (const ProbedCore& c : f.cores) in_cores += c.cpus.size();
    EXPECT_EQ(in_cores, static_cast<size_t>(f.cpus));
    EXPECT_GT(f.memoryMb, 0);
    EXPECT_FALSE(f.arch.empty());
    EXPECT_EQ(f.opsys, string("Linux"));
}

}  // namespace
