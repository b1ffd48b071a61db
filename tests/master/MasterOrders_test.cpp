// The master's switches and notices that act on the master itself: ControlSavelog keeps the cluster's
// log-saving switch; DisableSavelog mails the administrators once until the next reconfiguration.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/OxConfig.h"
#include "machine/Machine.h"
#include "machine/OxCluster.h"
#include "master/Master.h"
#include "master/MasterHousekeeping.h"
#include "master/MasterProcess.h"
#include "master/MasterTestUtil.h"
#include "net/CommandDriver.h"
#include "net/ConfigHold.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

namespace {

// Polls cond for up to 20 s.
bool waitUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::poll(nullptr, 0, 10);
    }
    return true;
}

class MasterOrdersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("OX_FAKE_MAIL_DIR", mail_.path().c_str(), 1);
        cfg_.set("LOG", dir_.path()).set("MAIL_PROGRAM", fake_mail_program());
        cfg_.write();
        std::vector<std::string> args{"Oxbar_master", "-f", "-n", "-C", dir_.path()};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        m_.allocateConfig();
        m_.initialize(static_cast<int>(argv.size()), argv.data());
        string err;
        ASSERT_EQ(m_.readConfiguration(&err), 0) << err.c_str();
        m_.config();
    }
    void TearDown() override { ::unsetenv("OX_FAKE_MAIL_DIR"); }

    // DisableSavelog 121 from a daemon of this machine, as its connection hands it to the driver.
    void disableSavelog() {
        OxMemoryStream w;
        ASSERT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        PeerIdentity id;
        id.authenticated = true;
        id.userName = "root";
        id.uid = 0;
        r.setPeerIdentity(id);
        Machine* here = Machine::get_machine(MasterTestConfig::host().c_str());
        r.setMachineWriter(here->name());
        CommandDriver<DisableSavelogCommandIn>::run(r, here, nullptr);
        here->rel_ref();
    }
    int savelogMails() {
        int n = 0;
        for (const FakeMail& f : fake_mails(mail_, ""))
            if (f.text.find("2512-434 There is an error attempting to write to the SAVELOG directory") !=
                std::string::npos)
                ++n;
        return n;
    }
    bool waitForMails(int n) {
        return MasterProcess::waitFor([this] { return std::to_string(savelogMails()) + ";"; },
                                      std::to_string(n) + ";");
    }

    CmTestDir dir_;
    MasterDir mail_;
    MasterTestConfig cfg_{dir_};
    Master m_;
};

TEST_F(MasterOrdersTest, ControlSavelogSwitchesTheClustersLogSaving) {
    OxCluster* cluster = OxConfig::this_cluster();
    ASSERT_NE(cluster, nullptr);
    EXPECT_TRUE(cluster->saveLogs());
    m_.enableSavelogs(0);
    EXPECT_FALSE(cluster->saveLogs());
    m_.enableSavelogs(0);
    EXPECT_FALSE(cluster->saveLogs());
    m_.enableSavelogs(1);
    EXPECT_TRUE(cluster->saveLogs());
}

TEST_F(MasterOrdersTest, DisableSavelogMailsOncePerConfiguration) {
    disableSavelog();
    ASSERT_TRUE(waitForMails(1));
    EXPECT_EQ(0, m_.savelogMailPending);
    disableSavelog();
    EXPECT_EQ(1, savelogMails());
    // A reconfiguration arms the mail again.
    m_.configLock().pr_config("test");
    m_.reconfigCmd();
    m_.configLock().v_config("test");
    EXPECT_EQ(1, m_.savelogMailPending);
    disableSavelog();
    EXPECT_TRUE(waitForMails(2));
}

// RECONFIG arrives on a connection whose handler holds the configuration for read and the control lock.
// Another handler that took the configuration first and now waits for the control lock must not hold the
// reconfiguration up for good. 0 when both handlers end.
int reconfigureBesideAHandlerWaitingForControl(Master& m) {
    std::atomic<int> other{0};
    std::atomic<bool> control_taken{false};
    std::atomic<bool> reconfigured{false};
    std::thread second([&] {
        ConfigWorkHold hold;
        hold.take();
        other = 1;
        waitUntil([&] { return control_taken.load(); });
        Thread::gainControl();
        Thread::loseControl();
        hold.release();
        other = 2;
    });
    waitUntil([&] { return other.load() == 1; });
    std::thread reconfig([&] {
        ConfigWorkHold hold;
        hold.take();
        Thread::gainControl();
        control_taken = true;
        m.reconfigCmd();
        Thread::loseControl();
        hold.release();
        reconfigured = true;
    });
    // A deadlock leaves both threads stuck: the child that runs this ends without them.
    if (!waitUntil([&] { return reconfigured.load() && other.load() == 2; })) ::_exit(1);
    second.join();
    reconfig.join();
    return 0;
}

// Run in a child: a deadlock there ends the child, not the test program.
TEST_F(MasterOrdersTest, AReconfigurationGoesOnWhileAnotherHandlerWaitsForControl) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(reconfigureBesideAHandlerWaitingForControl(m_)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
