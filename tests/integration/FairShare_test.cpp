// Fair share end to end: the real central manager under SCHEDULER_TYPE BACKFILL, the schedd and one
// one-starter startd on this host. A finished step's CPU time reaches the central manager through the schedd;
// oxfs lists it, saves, resets and restores it; SYSPRIO = (0 - GroupUsedShares) starts the other group first.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "integration/StepRunFixture.h"

namespace {

class FairShareTest : public StepRunTest {
protected:
    void SetUp() override {
        StepRunTest::SetUp();
        cluster_.replaceAdmin(host_name() +
                              ": type = machine\n"
                              "          schedd_host = true\n"
                              "          class = small(1)\n"
                              "          max_starters = 1\n"
                              "g1: type = group\n"
                              "          fair_shares = 50\n"
                              "g2: type = group\n"
                              "          fair_shares = 30\n");
        // A share is a few hundredths of a CPU second on any machine, so 3 seconds make many.
        cluster_.set("SCHEDULER_TYPE", "BACKFILL")
            .set("FAIR_SHARE_TOTAL_SHARES", "10000000")
            .set("FAIR_SHARE_INTERVAL", "1")
            .set("FAIR_SHARE_DIR", cluster_.file("fairshare"))
            .set("SYSPRIO", "(0 - GroupUsedShares)")
            .set("CM_DEBUG", "handlers 0x20000 0x100000");
    }

    std::unique_ptr<CommandRun> oxfs(std::vector<std::string> words, const passwd* as = nullptr) {
        std::string binary = std::string(OX_BINARY_DIR) + "/commands/oxfs";
        if (as) run_as_other(*as, &binary, &words);
        auto run = std::make_unique<CommandRun>(work(), binary, std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg");
        return run;
    }
    // The used shares oxfs -g lists for a group; -1 when it lists none.
    // quiet: a failed run answers -2 without a test failure (the central manager may be starting).
    int usedShares(const std::string& group, bool quiet = false) {
        auto run = oxfs({"-g", group});
        const int rc = run->run();
        if (rc != 0 && quiet) return -2;
        EXPECT_EQ(rc, 0) << run->out() << run->err();
        std::istringstream in(run->out());
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string name, type;
            int allocated = 0, used = -1;
            if (w >> name >> type >> allocated >> used && name == group && type == "group") return used;
        }
        return -1;
    }
    // A g1 or g2 step that burns seconds of CPU, then ends.
    std::string submitBurn(const std::string& name, const std::string& group, int seconds) {
        const std::string script = work(name + ".sh");
        writeFile(script,
                  "#!/bin/sh\nend=$(( $(date +%s) + " + std::to_string(seconds) +
                      " ))\nwhile [ $(date +%s) -lt $end ]; do :; done\n",
                  0755);
        const std::string job = submit(name + ".cmd", "#OX class = small\n#OX wall_clock_limit = 00:05:00\n#OX group = " + group +
                                                          "\n#OX executable = " + script + "\n#OX initialdir = " +
                                                          work() + "\n#OX end_step\n");
        return job.empty() ? job : job + ".0";
    }
    std::string submitGated(const std::string& name, const std::string& group, const std::string& gate) {
        const std::string job =
            submit(name + ".cmd", "#OX wall_clock_limit = 00:05:00\n#OX group = " + group + "\n" +
                                      gatedStep("small", gate) + "#OX end_step\n");
        return job.empty() ? job : job + ".0";
    }
    size_t whenReached(const std::string& step, const std::string& state) const {
        const std::string log = cm_->log();
        const std::string head = "OX: Step " + step + ": state change ";
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.size() > state.size() + 5 && line.compare(line.rfind("->") + 2, state.size(), state) == 0)
                return at;
        }
        return std::string::npos;
    }
    bool usedSharesBecome(const std::string& group, bool positive) {
        return DaemonProcess::wait_until(
            [&] { return positive ? usedShares(group, true) > 0 : usedShares(group, true) == 0; }, 60000);
    }
    static std::vector<std::string> filesIn(const std::string& dir) {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }
};

TEST_F(FairShareTest, UsageReachesTheCentralManagerAndTheOrdersSaveResetAndRestoreIt) {
    startCluster(false);
    const std::string host = host_name();

    // A g1 step burns 3 seconds of CPU; the schedd sends its table.
    const std::string sent = "@@@ sendFairShareData machine " + host;
    const std::string burn = submitBurn("burn", "g1", 3);
    ASSERT_FALSE(burn.empty());
    ASSERT_TRUE(reaches(burn, "COMPLETED")) << cm_->log();
    const int sends = cm_->count(sent);
    ASSERT_TRUE(usedSharesBecome("g1", true)) << cm_->log();
    EXPECT_GE(sends, 1);
    EXPECT_EQ(usedShares("g2"), 0);
    auto both = oxfs({"-g", "g1", "g2"});
    ASSERT_EQ(both->run(), 0) << both->err();
    EXPECT_NE(both->out().find("FAIR_SHARE_TOTAL_SHARES = 10000000\n"), std::string::npos) << both->out();
    EXPECT_NE(both->out().find("FAIR_SHARE_INTERVAL = 1 hours\n"), std::string::npos);
    EXPECT_NE(both->out().find("Name                 Type  Allocated Shares Used Shares\n"), std::string::npos);
    char line[128];
    std::snprintf(line, sizeof line, "%-20s %-5s %16d %11d\n", "g2", "group", 30, 0);
    EXPECT_NE(both->out().find(line), std::string::npos) << both->out();

    // With the machine busy, a g1 step submitted before a g2 step starts after it.
    const std::string busy = submitGated("busy", "g1", "busy.go");
    ASSERT_TRUE(reaches(busy, "RUNNING")) << cm_->log();
    const std::string first = submitGated("first", "g1", "first.go");
    const std::string second = submitGated("second", "g2", "second.go");
    ASSERT_TRUE(cm_->waitFor("Job " + second.substr(0, second.size() - 2) + " is to be put in jobpath Btree"));
    open("busy.go");
    ASSERT_TRUE(reaches(second, "RUNNING")) << cm_->log();
    EXPECT_EQ(whenReached(first, "RUNNING"), std::string::npos) << cm_->log();
    open("second.go");
    ASSERT_TRUE(reaches(first, "RUNNING")) << cm_->log();
    open("first.go");
    ASSERT_TRUE(reaches(first, "COMPLETED")) << cm_->log();

    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);

    // Save: the library names the file, the central manager writes it in its folder.
    const std::string folder = cluster_.file("fairshare");
    auto save = oxfs({"-s", folder});
    ASSERT_EQ(save->run(), 0) << save->out() << save->err();
    const size_t at = save->out().find(folder + "/fair_share.");
    ASSERT_NE(at, std::string::npos) << save->out();
    const std::string saved = save->out().substr(at, save->out().find(' ', at) - at);
    EXPECT_TRUE(exists(saved)) << saved;
    const int before = usedShares("g1");

    // A save outside the folder is refused and writes nothing.
    const std::vector<std::string> tmp_before = filesIn("/tmp");
    auto outside = oxfs({"-s", "/tmp"});
    EXPECT_EQ(outside->run(), 1);
    EXPECT_NE((outside->out() + outside->err()).find("oxfs: Check the central manager log for more information.\n"),
              std::string::npos)
        << outside->out() << outside->err();
    for (const std::string& f : filesIn("/tmp"))
        EXPECT_NE(f.rfind("fair_share.", 0), 0u) << f;

    // Reset: g1 shows 0.
    auto reset = oxfs({"-r"});
    ASSERT_EQ(reset->run(), 0) << reset->out() << reset->err() << cm_->log();
    EXPECT_EQ(reset->out(), "oxfs: request has been sent to Oxbarrow.\n");
    EXPECT_EQ(usedShares("g1"), 0);

    // Restore: g1's usage comes back, less the decay.
    auto restore = oxfs({"-r", saved});
    ASSERT_EQ(restore->run(), 0) << restore->out() << restore->err() << cm_->log();
    const int restored = usedShares("g1");
    EXPECT_GT(restored, 0);
    EXPECT_LE(restored, before);

    // After a restart of the central manager the schedd's next send brings it back again.
    restartCentralManager();
    ASSERT_TRUE(cm_->waitFor("@@@ sendFairShareData machine " + host, 1, 60000)) << cm_->log();
    EXPECT_TRUE(usedSharesBecome("g1", true));

    // Only administrators.
    auto other = oxfs({"-g", "g1"}, nobody);
    EXPECT_EQ(other->run(), 1);
    EXPECT_EQ(other->out() + other->err(),
              "oxfs: 2512-025 Only the Oxbarrow administrator is permitted to issue this command.\n");
}

// The refusals of a cluster where fair share cannot work: no BACKFILL scheduler, or no total shares.
struct RefusalCase {
    const char* name;
    const char* scheduler;
    const char* shares;
    const char* expected;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FairShareRefusalTest : public FairShareTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FairShareRefusalTest, TheQueryIsRefusedWithItsMessage) {
    const RefusalCase& c = GetParam();
    cluster_.set("SCHEDULER_TYPE", c.scheduler).set("FAIR_SHARE_TOTAL_SHARES", c.shares);
    cluster_.writeCentralManager();
    cm_ = cluster_.negotiator();
    cm_->start();
    collector_port_ = cm_->boundPort("Oxbar_negotiator_collector");
    stream_port_ = cm_->boundPort("Oxbar_negotiator");
    ASSERT_GT(stream_port_, 0);
    cluster_.setCentralManagerPorts(collector_port_, stream_port_);
    cluster_.writePeers();
    ::mkdir(work().c_str(), 0777);
    auto run = oxfs({"-g", "g1"});
    EXPECT_EQ(run->run(), 1);
    EXPECT_EQ(run->out() + run->err(), c.expected) << cm_->log();
}

INSTANTIATE_TEST_SUITE_P(
    Clusters, FairShareRefusalTest,
    ::testing::Values(RefusalCase{"hold_and_defer", "HOLD_AND_DEFER", "100",
                                  "oxfs: The scheduler in use does not support this function. This function is only "
                                  "available under the \"BACKFILL\" scheduler.\n"},
                      RefusalCase{"no_total_shares", "BACKFILL", "0",
                                  "oxfs: 2512-710 Support for fair share scheduling is not enabled.\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

}  // namespace
