// The daemon set with real children: the fake daemon program is started, killed, restarted within its
// budget, mourned by mail, reconfigured and stopped.
#include "master/DaemonSet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "master/MasterTestUtil.h"
#include "thread/Clock.h"
#include "thread/Thread.h"

namespace {

class DaemonSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("OX_FAKE_MAIL_DIR", dir_.file("mail").c_str(), 1);
        host_.comm_ = dir_.file("comm");
        host_.configDir_ = dir_.path();
        host_.masterLog_ = dir_.file("MasterLog");
        threads_ = Thread::active_thread_list.count();
    }
    // Nothing may outlive the fixture: the stopper, the daemons and their threads.
    void TearDown() override {
        host_.joinStopper();
        if (set_) set_->terminateDaemons();
        wait_until([&] { return Thread::active_thread_list.count() <= threads_; });
    }

    // Writes and reads the cluster, and makes the set.
    void start_cluster(const std::string& extra, const std::string& machine = "schedd_host = true\n") {
        write_cluster(dir_, extra, machine);
        ASSERT_TRUE(host_.read(dir_.path()));
        set_ = std::make_unique<DaemonSet>(host_);
        host_.set_ = set_.get();
    }

    std::string log_of(const char* name) { return read_file(dir_.file(std::string("comm/") + name + ".log")); }

    // The pid of the daemon's current child once it has written its start line (the n-th start), else -1.
    pid_t started(int index, const char* name, int n) {
        pid_t pid = -1;
        wait_until([&] {
            DaemonProcess* d = set_->daemon(index, "test");
            if (!d) return false;
            pid = d->pid();
            d->rel_ref("test");
            return pid > 0 && count_lines_with(log_of(name), "started pid=" + std::to_string(pid) + " ") == 1 &&
                   count_lines_with(log_of(name), "started pid=") == n;
        });
        return pid;
    }

    std::vector<FakeMail> mails() { return fake_mails(dir_, "mail"); }

    MasterDir dir_;
    TestHost host_;
    std::unique_ptr<DaemonSet> set_;
    int threads_ = 0;
};

TEST_F(DaemonSetTest, AbortRestartsWithAnObituaryAndKillRestartsWithoutOne) {
    start_cluster("RESTARTS_PER_HOUR = 5\n");
    DaemonSet::Runnable r;
    ASSERT_EQ(set_->validateRunnableDaemons(r), 1);
    std::vector<DaemonProcess*> stopped;
    ASSERT_EQ(set_->startStopReconfig(r, stopped), 1);
    EXPECT_TRUE(stopped.empty());
    const pid_t first = started(DaemonProcess::kSchedd, "Oxbar_schedd", 1);
    ASSERT_GT(first, 0);
    ASSERT_GT(started(DaemonProcess::kStartd, "Oxbar_startd", 1), 0);
    // The schedd got its argument vector.
    EXPECT_NE(log_of("Oxbar_schedd").find("args=Oxbar_schedd|-f|-c|" + dir_.file("comm") + "|-C|" + dir_.path()),
              std::string::npos)
        << log_of("Oxbar_schedd");

    ASSERT_EQ(kill(first, SIGABRT), 0);
    const pid_t second = started(DaemonProcess::kSchedd, "Oxbar_schedd", 2);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    // The obituary was sent before the restart.
    std::vector<FakeMail> m = mails();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].args, "admin1\nadmin2\n");
    EXPECT_NE(m[0].text.find("Subject: Oxbarrow Problem\n"), std::string::npos) << m[0].text;
    EXPECT_NE(m[0].text.find("\"Oxbar_schedd\" on \"node1\" died due to signal 6\n"), std::string::npos) << m[0].text;
    EXPECT_NE(m[0].text.find("The last 5 lines of the \"Oxbar_schedd\" logfile follow"), std::string::npos);
    EXPECT_NE(m[0].text.find("started pid=" + std::to_string(first)), std::string::npos) << m[0].text;

    // A death by SIGKILL restarts the daemon without mail.
    ASSERT_EQ(kill(second, SIGKILL), 0);
    const pid_t third = started(DaemonProcess::kSchedd, "Oxbar_schedd", 3);
    ASSERT_GT(third, 0);
    EXPECT_EQ(mails().size(), 1u);
    DaemonProcess* d = set_->daemon(DaemonProcess::kSchedd, "test");
    EXPECT_EQ(d->restartCount(), 2);
    d->rel_ref("test");

    // Stopped on purpose: SIGTERM, no restart, no mail, no shutdown.
    set_->terminateDaemons();
    EXPECT_EQ(count_lines_with(log_of("Oxbar_schedd"), "terminated pid=" + std::to_string(third)), 1);
    EXPECT_EQ(count_lines_with(log_of("Oxbar_startd"), "terminated pid="), 1);
    EXPECT_EQ(count_lines_with(log_of("Oxbar_schedd"), "started pid="), 3);
    EXPECT_EQ(mails().size(), 1u);
    EXPECT_TRUE(host_.failures().empty());
    EXPECT_EQ(set_->daemon(DaemonProcess::kSchedd, "test"), nullptr);
}

TEST_F(DaemonSetTest, RestartLimitMailsStopsEveryDaemonAndEndsWithStatusOne) {
    start_cluster("RESTARTS_PER_HOUR = 1\n");
    DaemonSet::Runnable r;
    ASSERT_EQ(set_->validateRunnableDaemons(r), 1);
    std::vector<DaemonProcess*> stopped;
    ASSERT_EQ(set_->startStopReconfig(r, stopped), 1);
    ASSERT_GT(started(DaemonProcess::kSchedd, "Oxbar_schedd", 1), 0);
    const pid_t first = started(DaemonProcess::kStartd, "Oxbar_startd", 1);
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGABRT), 0);
    const pid_t second = started(DaemonProcess::kStartd, "Oxbar_startd", 2);
    ASSERT_GT(second, 0);
    ASSERT_EQ(kill(second, SIGABRT), 0);
    ASSERT_TRUE(wait_until([&] { return host_.exitStatus() == 1; }));
    EXPECT_EQ(host_.failures(), (std::vector<int>{kDaemonRestartLimit}));
    // Not restarted a third time, and the schedd was stopped with it.
    EXPECT_EQ(count_lines_with(log_of("Oxbar_startd"), "started pid="), 2);
    EXPECT_EQ(count_lines_with(log_of("Oxbar_schedd"), "terminated pid="), 1);
    EXPECT_EQ(set_->daemon(DaemonProcess::kSchedd, "test"), nullptr);
    // The obituary of the first death, then the limit.
    std::vector<FakeMail> m = mails();
    ASSERT_EQ(m.size(), 2u);
    int limit = 0;
    for (const FakeMail& one : m)
        if (one.text.find("HELP!\n\nThe Oxbar_master Daemon on [node1] has exceeded 1 restarts/hour for "
                          "[Oxbar_startd]\nOxbarrow will be terminated.\n") != std::string::npos)
            ++limit;
    EXPECT_EQ(limit, 1);
}

// The restart budget: RESTARTS_PER_HOUR n allows n restarts; the timer gives one back every 3600000/n ms.
struct BudgetCase {
    const char* name;
    int perHour;
    std::vector<int64_t> advanceBefore;  // fake-clock time moved before each death
    int restartsExpected;                // restarts before the run ended (or deaths, when it did not end)
    bool limitReached;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class RestartBudget : public DaemonSetTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(RestartBudget, DeathsWithinTheHour) {
    const BudgetCase& c = GetParam();
    FakeClock clock;
    start_cluster("RESTARTS_PER_HOUR = " + std::to_string(c.perHour) + "\n", "startd = false\nschedd_host = true\n");
    set_->setRestartInterval(c.perHour > 0 ? 3600000 / c.perHour : 0);
    DaemonSet::Runnable r;
    std::vector<DaemonProcess*> stopped;
    ASSERT_EQ(set_->validateRunnableDaemons(r), 1);
    ASSERT_EQ(set_->startStopReconfig(r, stopped), 1);
    int starts = 1;
    for (int64_t advance : c.advanceBefore) {
        const pid_t pid = started(DaemonProcess::kSchedd, "Oxbar_schedd", starts);
        ASSERT_GT(pid, 0);
        clock.advance(advance);
        ASSERT_EQ(kill(pid, SIGKILL), 0);  // no mail: the budget alone is tested
        if (host_.failures().empty() && starts <= c.restartsExpected) {
            // Restarted, or ended: wait for either.
            wait_until([&] {
                return count_lines_with(log_of("Oxbar_schedd"), "started pid=") == starts + 1 || host_.exitStatus() == 1;
            });
        }
        if (host_.exitStatus() == 1) break;
        ++starts;
    }
    if (c.limitReached) {
        ASSERT_TRUE(wait_until([&] { return host_.exitStatus() == 1; }));
        EXPECT_EQ(host_.failures(), (std::vector<int>{kDaemonRestartLimit}));
    } else {
        ASSERT_GT(started(DaemonProcess::kSchedd, "Oxbar_schedd", starts), 0);
        EXPECT_TRUE(host_.failures().empty());
    }
    EXPECT_EQ(count_lines_with(log_of("Oxbar_schedd"), "started pid="), c.restartsExpected + 1);
    set_->setRestartInterval(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartBudget,
    ::testing::Values(BudgetCase{"ZeroEndsAtTheFirstDeath", 0, {0}, 0, true},
                      BudgetCase{"TwoAllowTwoRestarts", 2, {0, 0}, 2, false},
                      BudgetCase{"TwoEndAtTheThirdDeath", 2, {0, 0, 0}, 2, true},
                      // An interval of 30 minutes gives one restart back.
                      BudgetCase{"OneGivenBackByTheTimer", 2, {0, 0, 1800000}, 3, false},
                      BudgetCase{"TimerNeverGoesBelowZero", 1, {7200000, 0}, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonSetTest, ReconfigurationStartsReconfiguresAndStops) {
    start_cluster("", "startd = false\nschedd_host = true\n");
    DaemonSet::Runnable r;
    std::vector<DaemonProcess*> stopped;
    ASSERT_EQ(set_->validateRunnableDaemons(r), 1);
    ASSERT_EQ(set_->startStopReconfig(r, stopped), 1);
    const pid_t schedd = started(DaemonProcess::kSchedd, "Oxbar_schedd", 1);
    ASSERT_GT(schedd, 0);

    // Now the startd belongs here too: it is started, the running schedd gets SIGHUP.
    write_cluster(dir_, "", "schedd_host = true\n");
    ASSERT_TRUE(host_.read(dir_.path()));
    set_->runnableDaemons(r);
    ASSERT_EQ(set_->startStopReconfig(r, stopped), 1);
    EXPECT_TRUE(stopped.empty());
    ASSERT_GT(started(DaemonProcess::kStartd, "Oxbar_startd", 1), 0);
    ASSERT_TRUE(wait_until([&] { return count_lines_with(log_of("Oxbar_schedd"), "reconfig pid=") == 1; }));

    // The schedd's program is no longer configured: -1, no SIGHUP, the daemon keeps running.
    write_cluster(dir_, "SCHEDD =\n", "schedd_host = true\n");
    ASSERT_TRUE(host_.read(dir_.path()));
    set_->runnableDaemons(r);
    EXPECT_EQ(set_->startStopReconfig(r, stopped), -1);
    ASSERT_TRUE(wait_until([&] { return count_lines_with(log_of("Oxbar_startd"), "reconfig pid=") == 1; }));
    EXPECT_EQ(count_lines_with(log_of("Oxbar_schedd"), "reconfig pid="), 1);

    // Nothing belongs here any more: both are stopped and handed over, the slots empty.
    DaemonSet::Runnable none(DaemonProcess::kDaemonCount, 0);
    EXPECT_EQ(set_->startStopReconfig(none, stopped), 1);
    ASSERT_EQ(stopped.size(), 2u);
    DaemonSet::waitAndRelease(stopped);
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(count_lines_with(log_of("Oxbar_schedd"), "terminated pid=" + std::to_string(schedd)), 1);
    EXPECT_EQ(count_lines_with(log_of("Oxbar_startd"), "terminated pid="), 1);
    for (int i = 0; i < DaemonProcess::kDaemonCount; ++i) EXPECT_EQ(set_->daemon(i, "test"), nullptr);
    EXPECT_TRUE(mails().empty());
}

TEST_F(DaemonSetTest, NoDaemonsOptionKeepsTheObjectWithoutAChild) {
    host_.noDaemons_ = true;
    start_cluster("");
    DaemonSet::Runnable r;
    std::vector<DaemonProcess*> stopped;
    ASSERT_EQ(set_->validateRunnableDaemons(r), 1);
    ASSERT_EQ(set_->startStopReconfig(r, stopped), 1);
    DaemonProcess* d = set_->daemon(DaemonProcess::kSchedd, "test");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->pid(), -1);
    EXPECT_EQ(d->display_ref(), 2);  // the slot's and ours: no thread holds one
    d->rel_ref("test");
    set_->terminateDaemons();  // returns at once: nothing runs
    EXPECT_EQ(log_of("Oxbar_schedd"), "");
}

TEST_F(DaemonSetTest, ExitStatusIsReportedWithTheProgram) {
    // A "daemon" that ends by itself with status 3: the obituary's exit form, then restarts until the limit.
    write_file(dir_.file("exit3"), "#!/bin/sh\nexit 3\n");
    chmod(dir_.file("exit3").c_str(), 0755);
    start_cluster("RESTARTS_PER_HOUR = 1\nSCHEDD = " + dir_.file("exit3") + "\n", "startd = false\nschedd_host = true\n");
    DaemonSet::Runnable r;
    std::vector<DaemonProcess*> stopped;
    ASSERT_EQ(set_->validateRunnableDaemons(r), 1);
    ASSERT_EQ(set_->startStopReconfig(r, stopped), 1);
    ASSERT_TRUE(wait_until([&] { return host_.exitStatus() == 1; }));
    std::vector<FakeMail> m = mails();
    ASSERT_EQ(m.size(), 2u);
    int exitForm = 0;
    for (const FakeMail& one : m)
        if (one.text.find("\"Oxbar_schedd (configured as " + dir_.file("exit3") + ")\" on \"node1\" exited with status 3.\n") !=
            std::string::npos)
            ++exitForm;
    EXPECT_EQ(exitForm, 1);
}

}  // namespace

// The fail-over's slot operations on the manager daemons, with the dummy program as the resource and region
// managers: a start runs it once, a second start sends SIGHUP, a stop ends it and empties the slot; a manager
// that does not validate is not started.
TEST_F(DaemonSetTest, ManagerSlotsStartOnceReconfigureAndStop) {
    const std::string d = fake_daemon_program();
    start_cluster("RESOURCE_MGR = " + d + "\nRESOURCE_MGR_LOG = " + dir_.file("comm/Oxbar_resd.log") + "\n");
    set_->startSlot(DaemonProcess::kResourceManager);
    const pid_t pid = started(DaemonProcess::kResourceManager, "Oxbar_resd", 1);
    ASSERT_GT(pid, 0);
    set_->startSlot(DaemonProcess::kResourceManager);
    EXPECT_TRUE(wait_until([&] { return count_lines_with(log_of("Oxbar_resd"), "reconfig pid=") == 1; }));
    EXPECT_EQ(count_lines_with(log_of("Oxbar_resd"), "started pid="), 1);

    // No REGION_MGR: nothing starts.
    set_->startSlot(DaemonProcess::kRegionManager);
    EXPECT_EQ(set_->daemon(DaemonProcess::kRegionManager, "test"), nullptr);

    DaemonProcess* stopped = set_->stopSlot(DaemonProcess::kResourceManager);
    ASSERT_NE(stopped, nullptr);
    std::vector<DaemonProcess*> list{stopped};
    DaemonSet::waitAndRelease(list);
    EXPECT_EQ(set_->daemon(DaemonProcess::kResourceManager, "test"), nullptr);
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
    EXPECT_EQ(set_->stopSlot(DaemonProcess::kResourceManager), nullptr);
}
