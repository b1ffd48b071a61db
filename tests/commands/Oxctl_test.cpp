// oxctl before it reaches any master: the results of its administrator check, and the machine-list check of
// a start, which a fake remote shell records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cm/CmTestConfig.h"
#include "commands/CommandRun.h"

namespace {

std::string oxctl_binary() {
    return std::string(OX_BINARY_DIR) + "/commands/oxctl";
}

struct CheckCase {
    const char* name;
    std::map<std::string, std::string> keywords;
    const char* output;
};
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class OxctlCheckTest : public testing::TestWithParam<CheckCase> {
  protected:
    CmTestDir dir_;
};

// Each refusal of the check is told and ends the command with status 1, start included.
TEST_P(OxctlCheckTest, RefusesWithTheCheckMessage) {
    const CheckCase& c = GetParam();
    CmTestConfig config(dir_);
    for (const auto& [k, v] : c.keywords) config.set(k, v);
    config.write();
    for (const char* keyword : {"stop", "start"}) {
        CommandRun run(dir_.path(), oxctl_binary(), {keyword});
        run.env("OXBAR_CFG", dir_.file("Oxbar.cfg"));
        EXPECT_EQ(run.run(), 1) << keyword << ": " << run.out() << run.err();
        EXPECT_EQ(run.out(), c.output) << keyword;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OxctlCheckTest,
    testing::Values(
        CheckCase{"NoAdministrators",
                  {},
                  "oxctl: 2512-007 OXBAR_ADMIN not specified in configuration file!\n"
                  "No administrator commands are permitted.\n"},
        CheckCase{"Dce",
                  {{"OXBAR_ADMIN", "root"}, {"SEC_MECHANISM", "DCE"}, {"SEC_ADMIN_GROUP", "oxadm"}},
                  "oxctl: 2512-193 DCE is enabled for this Oxbarrow cluster. Only members of the DCE group "
                  "oxadm are permitted to issue this command.\n"},
        CheckCase{"MissingMungeSocket",
                  {{"OXBAR_ADMIN", "root"}, {"MUNGE_SOCKET", "/nonexistent/munge.socket"}},
                  "oxctl: 2512-034 File /nonexistent/munge.socket not found.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A start on a host without a machine stanza goes through the remote shell, unless the machine-list check
// (MACHINE_AUTHENTICATE) is on: then the host is skipped with two lines and nothing is counted as failed.
TEST(OxctlStart, OnlyTheMachineListCheckKeepsAnUnlistedHostFromStarting) {
    CmTestDir dir;
    const std::string rsh = dir.file("fake_rsh"), calls = dir.file("rsh.calls");
    std::ofstream(rsh) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >>" << calls << "\n";
    ::chmod(rsh.c_str(), 0755);
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check);
        std::remove(calls.c_str());
        CmTestConfig(dir)
            .set("OXBAR_ADMIN", "root")
            .set("BIN", "/opt/ox/bin")
            .set("OX_RSH_COMMAND", rsh)
            .set("MACHINE_AUTHENTICATE", check ? "true" : "false")
            .write();
        CommandRun run(dir.path(), oxctl_binary(), {"-h", "localhost", "start"});
        run.env("OXBAR_CFG", dir.file("Oxbar.cfg"));
        EXPECT_EQ(run.run(), 0) << run.out() << run.err();
        std::ifstream in(calls);
        const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (check) {
            EXPECT_EQ(run.out(),
                      "oxctl: Host name localhost not in machine list.\noxctl: Not starting Oxbarrow on "
                      "localhost.\n");
            EXPECT_EQ(recorded, "");
        } else {
            EXPECT_EQ(recorded, "localhost\n-n\n/opt/ox/bin/oxrctl\nstart\n");
        }
    }
}

}  // namespace
