// The real Oxbar_schedd on a spool that runs out of space (a small tmpfs), with the real central manager: it
// starts on the full spool with every job it holds, reports them, refuses new jobs with the reason, and
// takes jobs again once space is back, without a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "commands/CommandRun.h"
#include "fakes/SmallTmpfs.h"
#include "integration/PeersFixture.h"
#include "job/JobQueue.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRefusal =
    "The schedd cannot store jobs: its spool cannot be written (No space left on device).";

class ScheddFullSpoolTest : public PeersTest {
protected:
    void TearDown() override {
        PeersTest::TearDown();
        // The daemons go before the mount they write in.
        schedd_.reset();
        cm_.reset();
        tmpfs_.reset();
    }
    std::string spool(const std::string& name = "") const {
        return cluster_.localFolder() + "/spool" + (name.empty() ? "" : "/" + name);
    }
    std::unique_ptr<CommandRun> command(const char* program, std::vector<std::string> words,
                                        const std::string& input = "") {
        return cluster_.command(program, std::move(words), input);
    }
    // Held, so that the job stays in the queue.
    std::unique_ptr<CommandRun> submit() {
        return command("oxsubmit", {"-"}, "#!/bin/sh\n#OX class = small\n#OX hold = user\necho held\n");
    }
    std::string writableAgain() const { return "The spool " + spool() + " can be written again.\n"; }
    std::string filed(int number) const {
        return "Job " + host_name() + "." + std::to_string(number) + " is to be put in jobpath Btree";
    }
    // The jobs oxq -x lists from the schedd (by their first step's line).
    int listed(const std::vector<int>& numbers, std::string* out) {
        auto run = command("oxq", {"-x"});
        if (run->run() != 0) {
            *out = run->out() + run->err();
            return -1;
        }
        *out = run->out();
        int n = 0;
        for (int number : numbers)
            n += out->find(host_name() + "." + std::to_string(number) + ".0 ") != std::string::npos;
        return n;
    }
    void startSchedd() {
        schedd_ = cluster_.schedd();
        schedd_->start();
        ASSERT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from ", ++schedd_starts_, 60000))
            << schedd_->log();
    }

    // The central manager and the schedd on a spool of its own small file system, two jobs submitted, the
    // schedd killed (kill -9) and started again on the spool filled to the last byte. The mount is made in
    // the test's private folder; false (the test skipped) when it cannot be made.
    bool startOnFullSpool(const std::string& reportInterval) {
        cluster_.holdPeerPorts();
        cluster_.setFor("", "MACHINE_UPDATE_INTERVAL", reportInterval);
        fs::create_directories(spool());
        tmpfs_ = std::make_unique<SmallTmpfs>(spool(), size_t{16} << 20);
        if (!tmpfs_->mounted()) {
            skip_ = tmpfs_->mountError();
            return false;
        }
        cluster_.writeCentralManager();
        cm_ = cluster_.negotiator();
        cm_->start();
        collector_port_ = cm_->boundPort("Oxbar_negotiator_collector");
        stream_port_ = cm_->boundPort("Oxbar_negotiator");
        EXPECT_GT(collector_port_, 0);
        EXPECT_GT(stream_port_, 0);
        cluster_.setCentralManagerPorts(collector_port_, stream_port_);
        cluster_.writePeers();
        startSchedd();
        for (int number : {1, 2}) {
            auto run = submit();
            EXPECT_EQ(run->run(), 0) << run->out() << run->err();
            EXPECT_TRUE(cm_->waitFor(filed(number))) << cm_->log();
        }
        schedd_->signal(SIGKILL);
        schedd_->waitExit();
        EXPECT_TRUE(tmpfs_->fill());
        startSchedd();
        return true;
    }
    // While the spool is full: both jobs are read and reported (to the central manager's SendAllJobs and to
    // oxq -x), and a submission is refused with the reason and takes no number.
    void expectJobsKeptAndSubmissionsRefused() {
        EXPECT_TRUE(schedd_->waitFor("Read 2 jobs from the spool")) << schedd_->log();
        EXPECT_TRUE(schedd_->waitFor("SendAllJobs: sent 2 jobs to")) << schedd_->log();
        std::string out;
        EXPECT_EQ(listed({1, 2}, &out), 2) << out;
        auto refused = submit();
        EXPECT_NE(refused->run(), 0);
        EXPECT_NE((refused->out() + refused->err()).find(kRefusal), std::string::npos)
            << refused->out() << refused->err();
        EXPECT_TRUE(schedd_->running());
    }
    // Once space is back: a submission is taken (the number the refused one did not take), sent and filed,
    // the spool holds it and its counter, and every job is listed.
    void expectEverythingBack() {
        auto run = submit();
        ASSERT_EQ(run->run(), 0) << run->out() << run->err() << schedd_->log();
        EXPECT_NE(run->out().find("\"" + host_name() + ".3\""), std::string::npos) << run->out();
        EXPECT_TRUE(cm_->waitFor(filed(3))) << cm_->log();
        const std::string job3 = spool(std::string(JobQueue::fileName("job.", 3).view()));
        EXPECT_TRUE(DaemonProcess::wait_until([&] { return fs::exists(job3); }, 20000));
        EXPECT_TRUE(fs::exists(spool("next_job_number")));
        std::string out;
        EXPECT_TRUE(DaemonProcess::wait_until([&] { return listed({1, 2, 3}, &out) == 3; }, 20000)) << out;
        EXPECT_EQ(schedd_->count(writableAgain()), 1) << schedd_->log();
    }

    std::unique_ptr<SmallTmpfs> tmpfs_;
    std::string skip_;
    int schedd_starts_ = 0;
};

// A long report interval: the submission itself tries the spool again.
TEST_F(ScheddFullSpoolTest, AScheddStartedOnAFullSpoolKeepsItsJobsAndTakesJobsOnceSpaceIsBack) {
    if (!startOnFullSpool("600")) GTEST_SKIP() << skip_;
    expectJobsKeptAndSubmissionsRefused();
    tmpfs_->unfill();
    expectEverythingBack();
}

// Without a submission, the spool timer tries the spool again and finds it writable.
TEST_F(ScheddFullSpoolTest, TheScheddTriesAFullSpoolAgainOnItsTimer) {
    if (!startOnFullSpool("2")) GTEST_SKIP() << skip_;
    expectJobsKeptAndSubmissionsRefused();
    tmpfs_->unfill();
    EXPECT_TRUE(schedd_->waitFor(writableAgain(), 1, 30000)) << schedd_->log();
    expectEverythingBack();
}

}  // namespace
