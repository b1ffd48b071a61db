// The master's daemon objects without running them: the checks of their settings, their argument vectors,
// and which daemons belong on a machine.
#include "master/DaemonProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "master/MasterTestUtil.h"

namespace {

std::vector<std::string> plain(const std::vector<string>& v) {
    std::vector<std::string> out;
    for (const string& s : v) out.emplace_back(s.c_str());
    return out;
}

TEST(DaemonProcessTest, EachIndexHasItsClassAndName) {
    TestHost host;
    const char* names[] = {"Oxbar_negotiator", "Oxbar_schedd", "Oxbar_startd", "Oxbar_kbdd", "Oxbar_regmgr", "Oxbar_resd"};
    for (int i = 0; i < DaemonProcess::kDaemonCount; ++i) {
        std::unique_ptr<DaemonProcess> d(DaemonProcess::allocateDaemonProcess(i, host));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->index(), i);
        EXPECT_STREQ(d->daemonName().c_str(), names[i]);
        EXPECT_EQ(d->display_ref(), 0);
        EXPECT_EQ(d->pid(), -1);
    }
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(6, host), nullptr);
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(-1, host), nullptr);
}

struct ValidateCase {
    const char* name;
    int index;
    std::string drop;     // configuration line to leave out (its keyword)
    std::string replace;  // a line put in instead ("" none)
    int expected;
    const char* errorLog;  // the error-log text expected, "" for none
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, ProgramAndLogMustBeUsable) {
    const ValidateCase& c = GetParam();
    MasterDir dir;
    write_cluster(dir, "");
    std::string config = read_file(dir.file("config"));
    std::string kept;
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);)
        if (c.drop.empty() || line.rfind(c.drop + " =", 0) != 0) kept += line + "\n";
    write_file(dir.file("config"), kept + c.replace);
    TestHost host;
    host.comm_ = dir.file("comm");
    ASSERT_TRUE(host.read(dir.path()));
    std::unique_ptr<DaemonProcess> d(DaemonProcess::allocateDaemonProcess(c.index, host));
    EXPECT_EQ(d->validate(), c.expected);
    std::vector<std::string> logged = host.errorLogLines();
    if (*c.errorLog) {
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], c.errorLog);
    } else {
        EXPECT_TRUE(logged.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    ::testing::Values(ValidateCase{"Usable", DaemonProcess::kSchedd, "", "", 1, ""},
                      ValidateCase{"NoProgram", DaemonProcess::kSchedd, "SCHEDD", "", -1,
                                   "Oxbar_schedd not specified in config file."},
                      ValidateCase{"NotExecutable", DaemonProcess::kSchedd, "SCHEDD", "SCHEDD = /etc/passwd\n", -1,
                                   "Oxbar_schedd=/etc/passwd: cannot execute."},
                      ValidateCase{"NoLog", DaemonProcess::kSchedd, "SCHEDD_LOG", "", -1,
                                   "Oxbar_schedd log not specified in config file."},
                      ValidateCase{"StartdUsable", DaemonProcess::kStartd, "", "", 1, ""},
                      // The startd goes only with a usable starter.
                      ValidateCase{"StartdWithoutStarter", DaemonProcess::kStartd, "STARTER", "", -1,
                                   "Oxbar_starter not specified in config file."},
                      ValidateCase{"CentralManagerNoLog", DaemonProcess::kCentralManager, "CM_LOG", "", -1,
                                   "Oxbar_negotiator log not specified in config file."}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArgsCase {
    const char* name;
    int index;
    std::string configDir;
    bool debug;
    std::vector<std::string> expected;
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class Arguments : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(Arguments, OrderOfThePairs) {
    const ArgsCase& c = GetParam();
    MasterDir dir;
    write_cluster(dir, "");
    TestHost host;
    host.comm_ = "/comm";
    host.configDir_ = c.configDir;
    host.startdDebug_ = c.debug;
    ASSERT_TRUE(host.read(dir.path()));
    std::unique_ptr<DaemonProcess> d(DaemonProcess::allocateDaemonProcess(c.index, host));
    d->configParms();
    EXPECT_EQ(plain(d->arguments()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Arguments,
    ::testing::Values(
        ArgsCase{"ScheddWithDirectory", DaemonProcess::kSchedd, "/cfg", false,
                 {"Oxbar_schedd", "-f", "-c", "/comm", "-C", "/cfg"}},
        ArgsCase{"ScheddWithoutDirectory", DaemonProcess::kSchedd, "", false, {"Oxbar_schedd", "-f", "-c", "/comm"}},
        ArgsCase{"StartdDebugWithDirectory", DaemonProcess::kStartd, "/cfg", true,
                 {"Oxbar_startd", "-f", "-d", "-C", "/cfg", "-c", "/comm"}},
        ArgsCase{"StartdWithoutDirectory", DaemonProcess::kStartd, "", false, {"Oxbar_startd", "-f", "-c", "/comm"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RunnableCase {
    const char* name;
    std::string config;  // extra configuration lines
    std::string machine;  // the machine stanza's keys
    std::string more;     // more stanzas of the administration file
    std::vector<int> expected;
};

void PrintTo(const RunnableCase& c, std::ostream* os) { *os << c.name; }

class Runnable : public ::testing::TestWithParam<RunnableCase> {};

TEST_P(Runnable, WhatBelongsOnThisMachine) {
    const RunnableCase& c = GetParam();
    MasterDir dir;
    write_cluster(dir, c.config, c.machine);
    write_file(dir.file("admin"), read_file(dir.file("admin")) + c.more);
    TestHost host;
    ASSERT_TRUE(host.read(dir.path()));
    DaemonSet set(host);
    DaemonSet::Runnable r;
    set.runnableDaemons(r);
    EXPECT_EQ(r, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Runnable,
    ::testing::Values(
        RunnableCase{"ScheddAndStartd", "", "schedd_host = true\n", "", {0, 1, 1, 0, 0, 0}},
        RunnableCase{"StartdOff", "", "startd = false\n", "", {0, 0, 0, 0, 0, 0}},
        RunnableCase{"PrimaryCentralManager", "CENTRAL_MANAGER_LIST = NODE1 node2\n", "", "", {1, 0, 1, 0, 0, 0}},
        // An alternate starts its manager only through fail-over.
        RunnableCase{"AlternateCentralManager", "CENTRAL_MANAGER_LIST = node2 node1\n", "", "", {0, 0, 1, 0, 0, 0}},
        RunnableCase{"ResourceManager", "RESOURCE_MANAGER_LIST = node1\n", "startd = false\n", "", {0, 0, 0, 0, 0, 1}},
        // The kbdd runs where the cluster's setting says so.
        RunnableCase{"Kbdd", "KBDD_RUNS_HERE = true\n", "", "", {0, 0, 1, 1, 0, 0}},
        RunnableCase{"RegionManager", "", "region = east\n", "east: type = region\nregion_mgr_list = node1 node3\n",
                     {0, 0, 1, 0, 1, 0}},
        RunnableCase{"RegionOfAnotherManager", "", "region = east\n",
                     "east: type = region\nregion_mgr_list = nowhere node1\n", {0, 0, 1, 0, 0, 0}},
        RunnableCase{"UnknownRegion", "", "region = west\n", "", {0, 0, 1, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateRunnableTest, OneUnusableDaemonMakesTheResultNegative) {
    MasterDir dir;
    write_cluster(dir, "STARTER =\n");
    TestHost host;
    host.comm_ = dir.file("comm");
    ASSERT_TRUE(host.read(dir.path()));
    DaemonSet set(host);
    DaemonSet::Runnable r;
    EXPECT_EQ(set.validateRunnableDaemons(r), -1);
    EXPECT_EQ(r, (DaemonSet::Runnable{0, 1, 1, 0, 0, 0}));
    // Nothing was started.
    EXPECT_EQ(set.daemon(DaemonProcess::kSchedd, "test"), nullptr);
    write_cluster(dir, "");
    ASSERT_TRUE(host.read(dir.path()));
    EXPECT_EQ(set.validateRunnableDaemons(r), 1);
}

}  // namespace
