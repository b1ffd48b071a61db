// Machines joining the central manager end to end: what Oxbar_negotiator makes of the peers' reports.
#include "fakes/OtherUser.h"
#include "integration/PeersFixture.h"

namespace {

// Runs one real central manager, schedd and two startds per test and judges them by the text they
// log. A test first completes its configuration, then calls startAll, which writes the files and
// launches the daemons, and after that sends signals or waits for lines. Waits can be met by older
// text in the same log, so tests that expect an event again count its earlier lines first.
class PeersJoinTest : public PeersTest {
protected:
    // These settings have to be made before startAll, which writes the configuration and starts
    // the daemons.
    void SetUp() override {
        PeersTest::SetUp();
        // node2 is faster: MACHPRIO puts it ahead of this host on the server list.
        cluster_.set("MACHPRIO", "(Speed)")
            .set("CM_DEBUG", "handlers 0x20000 0x10000 0x8000 0x100000 negotiate heartbeat dumps")
            .admin("          speed = 2.0\n");
    }
    // The closing newline keeps one machine name from matching a longer one that begins with it.
    std::string available(const std::string& machine) const {
        return "Marking startd available in machine object for " + machine + "\n";
    }
};

TEST_F(PeersJoinTest, ScheddGetsTheThreeOrdersOfAResetAndIsUp) {
    startAll();
    const std::string host = host_name();
    EXPECT_TRUE(cm_->waitFor("Schedd on machine " + host + " is up\n"));
    EXPECT_TRUE(schedd_->waitFor("Got SendAllReservations order from " + host));
    EXPECT_TRUE(schedd_->waitFor("Got SendAllJobs order from " + host));
    EXPECT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from " + host));
    const std::string log = schedd_->log();
    // The waits above pass in whatever order the lines came, so the order is compared here by
    // position. They also have to come first: a missing EnableNegotiatorQueue line would give
    // npos, the largest value, and pass this comparison.
    EXPECT_LT(log.find("Got SendAllJobs order"), log.find("Got EnableNegotiatorQueue order"));
}

TEST_F(PeersJoinTest, StoppedStartdGoesDownAndComesBackAfterContinue) {
    startAll();
    const std::string node2 = PeerCluster::kSecondMachine;
    ASSERT_TRUE(cm_->waitFor(available(node2)));
    ASSERT_EQ(cm_->count("cm_machine " + node2 + " down\n"), 0);
    // Exactly one such line now means that the second one awaited below can only follow the stop.
    ASSERT_EQ(cm_->count(available(node2)), 1);
    // SIGSTOP freezes the process without ending it, so unlike SIGTERM it lets no shutdown report
    // out; the central manager has to notice the silence.
    node2_->signal(SIGSTOP);
    EXPECT_TRUE(cm_->waitFor("cm_machine " + node2 + " down\n", 1, 60000));
    node2_->signal(SIGCONT);
    EXPECT_TRUE(cm_->waitFor(available(node2), 2, 60000));
}

TEST_F(PeersJoinTest, ShutdownReportsTakeTheScheddAndAStartdDown) {
    startAll();
    const std::string host = host_name();
    const std::string node2 = PeerCluster::kSecondMachine;
    // On the server list first: a shutdown that overtakes the join only cancels it, and nothing is deleted.
    ASSERT_TRUE(cm_->waitFor("Adding machine " + node2 + " to server list"));
    // The schedd has to be up before it is stopped, so that the down line below marks a real
    // change.
    ASSERT_TRUE(cm_->waitFor("Schedd on machine " + host + " is up\n"));
    node2_->signal(SIGTERM);
    EXPECT_EQ(node2_->waitExit(), 0);
    EXPECT_TRUE(cm_->waitFor("@@@ StartdShutdown machine " + node2 + "\n"));
    // The blank before the newline is part of the logged text.
    EXPECT_TRUE(cm_->waitFor("Deleting machine " + node2 + " from server list \n"));
    schedd_->signal(SIGTERM);
    EXPECT_EQ(schedd_->waitExit(), 0);
    EXPECT_TRUE(cm_->waitFor("Schedd on machine " + host + " is down\n"));
}

TEST_F(PeersJoinTest, RestartedCentralManagerKnowsBothMachinesWithinOneUpdateInterval) {
    startAll();
    const std::string host = host_name();
    const std::string node2 = PeerCluster::kSecondMachine;
    // All three joins have to be logged before the counts are taken; a late line of the first
    // daemon would otherwise pass for one of the second.
    ASSERT_TRUE(cm_->waitFor(available(node2)));
    ASSERT_TRUE(cm_->waitFor(available(host)));
    ASSERT_TRUE(cm_->waitFor("Schedd on machine " + host + " is up\n"));
    const pid_t peers[] = {schedd_->pid(), startd_->pid(), node2_->pid()};
    // The restarted daemon writes on in the same log: what it learns comes after what the first one did.
    const int host_before = cm_->count(available(host));
    const int node2_before = cm_->count(available(node2));
    const int schedd_before = cm_->count("Schedd on machine " + host + " is up\n");
    restartCentralManager();
    // One start-up line per daemon: the second belongs to the restarted one.
    ASSERT_TRUE(cm_->waitFor("OXBAR_NEGOTIATOR STARTING UP", 2));
    // One update interval is two seconds; the bound allows a loaded machine its start-up on top.
    EXPECT_TRUE(cm_->waitFor(available(host), host_before + 1, 20000));
    EXPECT_TRUE(cm_->waitFor(available(node2), node2_before + 1, 20000));
    EXPECT_TRUE(cm_->waitFor("Schedd on machine " + host + " is up\n", schedd_before + 1, 20000));
    // The same process ids, still running, show that the peers reported again on their own.
    EXPECT_EQ(schedd_->pid(), peers[0]);
    EXPECT_EQ(startd_->pid(), peers[1]);
    EXPECT_EQ(node2_->pid(), peers[2]);
    EXPECT_TRUE(schedd_->running() && startd_->running() && node2_->running());
}

TEST_F(PeersJoinTest, StartdOfAnotherUserIsRefusedAndTheDaemonKeepsServing) {
    passwd* nobody = ::getpwnam("nobody");
    // Only root can start a daemon under another user id. The skip comes before anything is
    // started.
    if (::getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    cluster_.admin("node3: type = machine\n");
    cluster_.machineFolder("node3");
    startAll();
    // The folder changes hands after startAll has written the peers' files and before the daemon
    // starts as its new owner.
    cluster_.giveFolder("node3", nobody->pw_uid, nobody->pw_gid);
    auto other = cluster_.startdOf("node3");
    other->runAs(nobody->pw_uid, nobody->pw_gid, program_for_others("peers/Oxbar_startd"));
    other->start();
    // Its credential says who runs it, whatever its header claims.
    EXPECT_TRUE(cm_->waitFor("Oxbar_negotiator: StartdInfo (20) from node3, user nobody.\n", 2));
    EXPECT_EQ(cm_->count("from node3, user " + CmTestConfig::user()), 0);
    // One refusal line per report, and node3 never joins.
    EXPECT_TRUE(DaemonProcess::wait_until(
        [&] {
            const std::string log = cm_->log();
            // Looks at each "refused" in turn, since an earlier one may concern something else.
            for (size_t at = log.find("refused"); at != std::string::npos; at = log.find("refused", at + 1)) {
                const size_t line = log.rfind('\n', at);
                // With line breaks at 99 and 150 this takes 50 characters from 100. On the first
                // line rfind gives npos, and npos + 1 wraps to 0, so the text starts at the
                // beginning of the log.
                const std::string text = log.substr(line + 1, log.find('\n', at) - line - 1);
                if (text.find("StartdInfo") != std::string::npos || text.find("node3") != std::string::npos)
                    return true;
            }
            return false;
        },
        20000))
        << cm_->log();
    EXPECT_EQ(cm_->count(available("node3")), 0);
    // Reports from the accepted second machine keep being served beside the refused ones.
    EXPECT_TRUE(cm_->waitFor(arrived("StartdInfo", 20, PeerCluster::kSecondMachine), 3));
    EXPECT_TRUE(other->running());
    other->kill();
}

TEST_F(PeersJoinTest, BothMachinesAreAvailableWithTheirClassesInMachprioOrder) {
    startAll();
    const std::string host = host_name();
    const std::string node2 = PeerCluster::kSecondMachine;
    EXPECT_TRUE(cm_->waitFor(available(host)));
    EXPECT_TRUE(cm_->waitFor(available(node2)));
    EXPECT_TRUE(cm_->waitFor("Updating initiators for " + host + "\n"));
    EXPECT_TRUE(cm_->waitFor("Updating initiators for " + node2 + "\n"));
    EXPECT_TRUE(cm_->waitFor("Count of available servers is 2\n"));
    // The last order of the server list: node2 (priority 2) ahead of this host (priority 1).
    ASSERT_TRUE(cm_->waitFor("Server list reordered\n"));
    const std::string log = cm_->log();
    // The list can be reordered as machines join, so only the last listing is sure to be the final
    // one; both searches start there.
    const size_t last = log.rfind("Server list reordered\n");
    const size_t first_machine = log.find("\t\tmachine " + node2 + "   priority=2", last);
    const size_t second_machine = log.find("\t\tmachine " + host + "   priority=1", last);
    // Both positions have to be real before they are compared: a missing second machine would give
    // npos and pass as the later one.
    ASSERT_NE(first_machine, std::string::npos) << log.substr(last);
    ASSERT_NE(second_machine, std::string::npos) << log.substr(last);
    EXPECT_LT(first_machine, second_machine);
}

}  // namespace
