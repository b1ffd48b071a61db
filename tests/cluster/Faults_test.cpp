// Faults on a real cluster of hosts in network namespaces: the active central manager's host killed, the
// schedd killed and restarted, a startd host killed, a startd host cut off and healed, a delayed link. Each
// test fails when a job is lost, run twice or run twice at once (Ledger.h says how that is read).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "cluster/FaultsFixture.h"

namespace oxcluster {
namespace {

int count_of(const std::string& all, const std::string& text) { return Cluster::countIn(all, text); }

class FaultsTest : public FaultsFixture {};

// The active central manager's whole host dies mid-run: the alternate takes over, the steps running on the
// startd hosts go on to their ends in the runs they had, every job completes once, and new work is placed.
TEST_F(FaultsTest, ActiveCentralManagerHostKilledAlternateTakesOver) {
    ASSERT_NO_FATAL_FAILURE(up(options()));
    Host& primary = cluster().primaryCentralManager();
    Host& alternate = cluster().alternateCentralManager();
    const std::vector<std::string> ids = submitJobs("cm", 6, 20);
    ASSERT_TRUE(Cluster::waitUntil([&] { return startedRuns() >= 4; }, 90000)) << tails();
    std::map<std::string, JobRun> running;
    for (Host* h : cluster().startdHosts())
        for (const auto& [id, run] : runningOn(*h)) running[id] = run;
    ASSERT_GE(running.size(), 4u);

    const std::string up = "will become an active central manager";
    // A machine loaded enough to hold heartbeats up past the time-out gets a take-over of the live primary
    // and the hand-back at its next heartbeat: the kill waits for the alternate to be in stand-by.
    const std::string back = "will return to stand-by state";
    ASSERT_TRUE(Cluster::waitUntil(
        [&] { return count_of(alternate.masterLog(), up) == count_of(alternate.masterLog(), back); }, 60000))
        << alternate.masterLog();
    const int before = count_of(alternate.masterLog(), up);
    if (before > 0) std::printf("%d take-over(s) of the live primary on this loaded machine\n", before);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(faults().killHost(primary));
    ASSERT_TRUE(Cluster::waitUntil([&] { return count_of(alternate.masterLog(), up) > before; }, 60000))
        << alternate.masterLog();
    const int64_t took = msSince(killed);
    const int heartbeat = cluster().options().heartbeat;
    std::printf("take-over logged %lld ms after the kill of %s (goal: two heartbeat intervals, %d ms)\n",
                static_cast<long long>(took), primary.name().c_str(), 2 * heartbeat * 1000);

    // The steps that ran keep running: each such job completes in the run it had at the kill.
    ASSERT_TRUE(allInHistory(240000)) << tails();
    for (const auto& [id, run] : running) {
        const std::vector<JobRun> runs = runsOf(id);
        ASSERT_EQ(runs.size(), 1u) << id << " ran again after the take-over";
        EXPECT_EQ(runs[0].pid, run.pid) << id;
        EXPECT_TRUE(runs[0].ended) << id;
    }
    // The new central manager places new work.
    ASSERT_FALSE(submitJob("after", 1).empty());
    EXPECT_TRUE(allInHistory(120000)) << tails();
    expectEveryJobOnce();
}

// kill -9 of the schedd while steps run and others wait: its master starts it again from its spool, and
// every job is there once, runs once and completes once.
TEST_F(FaultsTest, ScheddKilledAndRestartedKeepsEveryJobOnce) {
    ASSERT_NO_FATAL_FAILURE(up(options()));
    Host& s = schedd();
    // 6 starters: 6 jobs run, 4 wait.
    submitJobs("sd", 10, 8);
    ASSERT_TRUE(Cluster::waitUntil([&] { return startedRuns() >= 3; }, 90000)) << tails();
    const std::string restarted = "Oxbar_schedd started, pid = ";
    const std::string enabled = "Got EnableNegotiatorQueue order from";
    const int starts = count_of(s.masterLog(), restarted);
    const int enables = count_of(s.scheddLog(), enabled);
    const pid_t old = faults().killDaemon(s, "Oxbar_schedd");
    ASSERT_GT(old, 0) << s.masterLog();
    ASSERT_TRUE(Cluster::waitUntil([&] { return count_of(s.masterLog(), restarted) > starts; }, 60000))
        << s.masterLog();
    // Once the restarted schedd has its queue enabled again, the central manager lists each step at most
    // once (the step id heads its line, "h3.1.0").
    EXPECT_TRUE(Cluster::waitUntil([&] { return count_of(s.scheddLog(), enabled) > enables; }, 60000)) << tails();
    const RunResult q = cluster().command(s, "commands/oxq", {});
    for (const auto& [id, file] : jobs_) EXPECT_LE(count_of(q.out, "\n" + id + ".0 "), 1) << q.out;

    ASSERT_TRUE(allInHistory(240000)) << tails();
    expectEveryJobOnce();
}

// A startd host dies with its steps: the central manager takes it down, the schedd vacates its steps, and
// they run again on the other hosts, never two runs of one job at once.
TEST_F(FaultsTest, StartdHostKilledStepsRunAgainElsewhere) {
    ASSERT_NO_FATAL_FAILURE(up(options()));
    Host& victim = cluster().host(5);
    submitJobs("st", 6, 15);
    ASSERT_TRUE(Cluster::waitUntil([&] { return !runningOn(victim).empty(); }, 90000)) << tails();
    const std::map<std::string, JobRun> lost = runningOn(victim);
    ASSERT_TRUE(faults().killHost(victim));
    Host& cm = cluster().primaryCentralManager();
    EXPECT_TRUE(Cluster::waitUntil([&] { return count_of(cm.cmLog(), "cm_machine " + victim.name() + " down\n") > 0; },
                                   60000))
        << tails();
    ASSERT_TRUE(allInHistory(240000)) << tails();
    for (const auto& [id, run] : lost) {
        const std::vector<JobRun> runs = runsOf(id);
        ASSERT_GE(runs.size(), 2u) << id << " did not run again";
        EXPECT_FALSE(runs.front().ended) << id;
        EXPECT_NE(runs.back().host, victim.name()) << id;
        EXPECT_TRUE(runs.back().ended) << id;
    }
    expectEveryJobOnce();
}

// A startd host cut off from the network: after the monitor interval the central manager takes it down and
// tells the schedd; the schedd, unable to reach it, vacates its steps there and they run elsewhere. When the
// network heals the host's own startd (the same process) reports again and is used again. A step the cut-off
// host ran on to its end in isolation was run twice (the schedd cannot tell an unreachable host's step from a
// lost one): that is the only second run allowed, and the schedd's record still holds each step once.
TEST_F(FaultsTest, PartitionedStartdGoesDownAndRejoinsWithoutRestart) {
    ASSERT_NO_FATAL_FAILURE(up(options()));
    Host& victim = cluster().host(5);
    Host& cm = cluster().primaryCentralManager();
    submitJobs("pt", 6, 10);
    ASSERT_TRUE(Cluster::waitUntil([&] { return !runningOn(victim).empty(); }, 90000)) << tails();
    const pid_t startd = faults().daemonPid(victim, "Oxbar_startd");
    const pid_t master = victim.masterPid();
    ASSERT_GT(startd, 0);

    const std::string down = "cm_machine " + victim.name() + " down\n";
    const std::string available = "Marking startd available in machine object for " + victim.name();
    const int availableBefore = count_of(cm.cmLog(), available);
    const auto at = std::chrono::steady_clock::now();
    std::string why;
    ASSERT_TRUE(faults().cutOff(victim, &why)) << why;
    // What runs there now (a start the file system saw before the cut) is what the cut catches.
    const std::map<std::string, JobRun> cut = runningOn(victim);
    ASSERT_TRUE(Cluster::waitUntil([&] { return count_of(cm.cmLog(), down) > 0; }, 60000)) << tails();
    std::printf("%s marked down %lld ms after the cut (machine update interval 2 s)\n", victim.name().c_str(),
                static_cast<long long>(msSince(at)));
    // Still down at the next pass: its steps are reported to their schedd as maybe lost.
    EXPECT_TRUE(Cluster::waitUntil(
        [&] { return count_of(cm.cmLog(), "cm_machine " + victim.name() + " down count is now ") > 0; }, 60000))
        << tails();
    for (const auto& [id, run] : cut) {
        const std::string told = "Got MachineDown order from " + cm.name() + " for step " + id + ".0";
        EXPECT_TRUE(Cluster::waitUntil([&] { return count_of(schedd().scheddLog(), told) > 0; }, 60000)) << tails();
    }
    // The schedd's status question times out on the silent host (its connects, each a TCP time-out) before
    // it gives the step up there.
    for (const auto& [id, run] : cut) {
        const std::string vacated = "Startd on " + victim.name() + " cannot be reached: step " + id + ".0 is vacated";
        EXPECT_TRUE(Cluster::waitUntil([&] { return count_of(schedd().scheddLog(), vacated) > 0; }, 240000))
            << tails();
    }
    std::printf("%zu step(s) of %s vacated %lld ms after the cut\n", cut.size(), victim.name().c_str(),
                static_cast<long long>(msSince(at)));

    ASSERT_TRUE(faults().rejoin(victim, &why)) << why;
    ASSERT_TRUE(Cluster::waitUntil([&] { return count_of(cm.cmLog(), available) > availableBefore; }, 90000))
        << tails();
    EXPECT_EQ(faults().daemonPid(victim, "Oxbar_startd"), startd) << "the startd was restarted";
    EXPECT_EQ(victim.masterPid(), master);
    ASSERT_TRUE(allInHistory(240000)) << tails();
    // The host is used again.
    const std::vector<std::string> more = submitJobs("again", 8, 3);
    EXPECT_TRUE(allInHistory(180000)) << tails();
    bool used = false;
    for (const std::string& id : more)
        for (const JobRun& r : runsOf(id)) used = used || r.host == victim.name();
    EXPECT_TRUE(used) << victim.name() << " ran nothing after it rejoined";

    const std::map<std::string, int> history = history_steps(historyPath());
    int isolated = 0;
    for (const auto& [id, file] : jobs_) {
        const std::vector<JobRun> runs = read_runs(file);
        EXPECT_EQ(history.count(id + ".0") ? history.at(id + ".0") : 0, 1) << id;
        EXPECT_GE(ended_runs(runs), 1) << id << " lost";
        if (cut.count(id)) {
            // The isolated run and the one elsewhere: at most those two, and the later one not on the host.
            EXPECT_LE(ended_runs(runs), 2) << id;
            EXPECT_NE(runs.back().host, victim.name()) << id;
            if (ended_runs(runs) == 2) ++isolated;
        } else {
            std::string which;
            EXPECT_EQ(ended_runs(runs), 1) << id << " run twice";
            EXPECT_FALSE(overlap(runs, &which)) << id << ": " << which;
        }
    }
    std::printf("%d step(s) ran to their end on the cut-off host as well\n", isolated);
}

// A slow link (netem) to a startd host: the cluster goes on serving and completes every job once.
TEST_F(FaultsTest, DelayedLinkStillCompletesEveryJob) {
    ASSERT_NO_FATAL_FAILURE(up(options(4)));
    std::string why;
    if (!faults().delay(cluster().host(4), 200, &why)) GTEST_SKIP() << why;
    submitJobs("dl", 4, 2);
    ASSERT_TRUE(allInHistory(180000)) << tails();
    expectEveryJobOnce();
}

}  // namespace
}  // namespace oxcluster
