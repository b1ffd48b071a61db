// The central manager's command table: codes, names, shared handlers and the handlers' control lock.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cm/cm.h"
#include "cm/orders/StandInCommand.h"
#include "log/LogTestUtil.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/Thread.h"

namespace {

class CommandTableTest : public ::testing::Test {
protected:
    CommandTableTest() {
        char prog[] = "Oxbar_negotiator";
        char* argv[] = {prog, nullptr};
        daemon_.initialize(1, argv);
        table_ = daemon_.commandTable();
    }
    const CommandTableEntry* entry(int code) { return table_->entry(code); }
    std::string name(int code) { return entry(code)->name.c_str(); }

    cm daemon_;
    CommandTable* table_ = nullptr;
};

TEST_F(CommandTableTest, SixtySixCodesAreServedBesidesTheMastersSwitches) {
    int served = 0;
    for (int code = 0; code < table_->count(); ++code)
        if (entry(code)->run && code != 111 && code != 112) ++served;
    EXPECT_EQ(served, 66);
    EXPECT_EQ(name(111), "ControlLogging");
    EXPECT_EQ(name(112), "ControlSavelog");
    EXPECT_EQ(name(7), "JobNew");
    EXPECT_EQ(name(153), "sendFairShareData");
    EXPECT_EQ(name(206), "SendHeartbeatStatus");
    EXPECT_EQ(name(21), "CleanMachCmd");
    // The master announcement is an order the central manager sends, not one it serves.
    EXPECT_EQ(entry(67)->run, nullptr);
}

TEST_F(CommandTableTest, SharedHandlers) {
    EXPECT_EQ(entry(147)->run, entry(31)->run);
    EXPECT_EQ(name(147), "QueryJobSchedd");
    EXPECT_EQ(name(31), "QueryJobs");
    const std::map<int, std::pair<int, const char*>> twins = {
        {174, {11, "RemoteJobRejected"}}, {175, {9, "RemoteJobStarted"}},   {176, {8, "RemoteJobRemoved"}},
        {177, {12, "RemoteJobVacated"}},  {178, {10, "RemoteJobCompleted"}}, {179, {114, "RemoteStartingJob"}},
        {180, {22, "RemoteScheddReset"}},
    };
    for (const auto& [remote, local] : twins) {
        EXPECT_EQ(entry(remote)->run, entry(local.first)->run) << remote;
        EXPECT_EQ(name(remote), local.second);
    }
    // One name, two handlers.
    EXPECT_EQ(name(19), "ScheddInfo");
    EXPECT_EQ(name(23), "ScheddInfo");
    EXPECT_NE(entry(19)->run, entry(23)->run);
}

struct RunCase {
    int code;
    const char* line;
    bool held;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << "code " << c.code; }

class StandInRun : public CommandTableTest, public ::testing::WithParamInterface<RunCase> {};

// Every handler of the table is built; the frame stays for the next one, run here under MoveJob's code.
OX_STAND_IN_COMMAND(StandInProbe, kHeld);

// A handler that is not built yet logs its "@@@" line with the command's own name, runs with the control
// lock as its class will, and leaves the connection to be closed.
TEST_P(StandInRun, LogsItsNameWithItsControl) {
    const RunCase& c = GetParam();
    ScopedCapture capture(1 | (1ULL << 41));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        OxStream stream(std::make_unique<FdDescriptor>(fds[0], false), XDR_DECODE);
        stream.setRouteFlag(c.code);
        EXPECT_EQ(CommandDriver<StandInProbe>::run(stream, nullptr, nullptr), 1);
    }
    EXPECT_EQ(cmStandInCommand::lastRunHadControl(), c.held);
    EXPECT_FALSE(Thread::hasControl());
    EXPECT_NE(capture.sink().all().find(c.line), std::string::npos) << capture.sink().all();
    ::close(fds[0]);
    ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, StandInRun,
                         ::testing::Values(RunCase{143, "@@@ MoveJob\n", true}),
                         [](const auto& info) { return std::string("Code") += std::to_string(info.param.code); });

}  // namespace
