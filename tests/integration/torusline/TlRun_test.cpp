// Torusline steps run end to end: the real central manager under BACKFILL with TORUSLINE and the simulated
// bridge, the schedd and one front-end startd on this host, jobs submitted with oxsubmit. The partition is
// defined and booted at the start, its id reaches the task, and it is freed at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "integration/StepRunFixture.h"

namespace {

const char kMachine[] = "machine name=tl1 size=2x2x2 bp=8x8x8\n";

class TlRunTest : public StepRunTest {
  protected:
    void SetUp() override {
        StepRunTest::SetUp();
        oneStarterEach();
        cluster_.editAdmin("class = small(1)\n          max_starters = 1\n",
                           "class = small(4)\n          max_starters = 4\n");
        cluster_.set("SCHEDULER_TYPE", "BACKFILL")
            .set("TORUSLINE", "true")
            .set("TL_BRIDGE_LIBRARY", OX_TLSIM_LIBRARY)
            .set("TL_BRIDGE_MODEL", cluster_.file("model"))
            .set("CM_DEBUG", "handlers 0x20000 0x100000");
        writeModel("");
    }
    // The model with extra lines; a new file each time, so that the bridge sees the change.
    void writeModel(const std::string& extra) {
        writeFile(cluster_.file("model.new"), std::string(kMachine) + extra);
        std::filesystem::rename(cluster_.file("model.new"), cluster_.file("model"));
    }

    // A task that notes "tl <step> <partition>" in the marks file and waits for its gate.
    std::string tlTask() {
        const std::string path = work("tl.sh");
        if (!exists(path))
            writeFile(path,
                      "#!/bin/sh\n"
                      "echo \"tl $OX_STEP_ID ${OX_TL_PARTITION:-none}\" >> \"$1\"\n"
                      "n=0\n"
                      "while [ ! -e \"$2\" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
                      "echo \"end $OX_STEP_ID\" >> \"$1\"\n",
                      0755);
        return path;
    }
    // One Torusline step with the request lines given; its step id.
    std::string submitTl(const std::string& name, const std::string& request, const std::string& gate) {
        const std::string text = "#OX job_type = torusline\n#OX wall_clock_limit = 00:10:00\n" + request +
                                 "#OX class = small\n#OX executable = " +
                                 tlTask() + "\n#OX arguments = " + work("marks") + " " + work(gate) +
                                 "\n#OX initialdir = " + work() + "\n#OX end_step\n";
        const std::string job = submit(name + ".cmd", text);
        return job.empty() ? job : job + ".0";
    }
    // The partition the step's task was given ("" before it ran).
    std::string partitionOf(const std::string& step) const {
        for (const auto& m : marks())
            if (m.size() >= 3 && m[0] == "tl" && m[1] == step) return m[2];
        return "";
    }
    bool ran(const std::string& step, int timeoutMs = 90000) const {
        return DaemonProcess::wait_until([&] { return !partitionOf(step).empty(); }, timeoutMs);
    }
    std::string partitions() {
        auto run = cluster_.command("oxstatus", {"-P", "all"});
        run->run();
        return run->out();
    }
};

TEST_F(TlRunTest, AStepRunsOnANewBootedPartitionThatIsFreedAtItsEnd) {
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string first = submitTl("first", "#OX tl_size = 1024\n", "gate1");
    ASSERT_TRUE(ran(first)) << cm_->log();
    const std::string id = partitionOf(first);
    EXPECT_EQ(id.rfind("OX", 0), 0u) << id;
    EXPECT_NE(cm_->log().find("OX: TL: Step " + first + ": assigned partition " + id), std::string::npos);
    const std::string listing = partitions();
    const size_t at = listing.find("Partition Id: " + id);
    ASSERT_NE(at, std::string::npos) << listing;
    const std::string entry = listing.substr(at, listing.find("Partition Id:", at + 1) - at);
    EXPECT_NE(entry.find("Description: Oxbarrow Partition"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Owner: " + CmTestConfig::user()), std::string::npos) << entry;
    EXPECT_NE(entry.find("Size: 1024"), std::string::npos) << entry;

    open("gate1");
    ASSERT_TRUE(reaches(first, "COMPLETED"));
    EXPECT_TRUE(cm_->waitFor("TL: PT: Partition " + id + " has been destroyed.\n")) << cm_->log();
    const std::string next = submitTl("next", "#OX tl_size = 1024\n", "gate2");
    ASSERT_TRUE(ran(next)) << cm_->log();
    open("gate2");
    ASSERT_TRUE(reaches(next, "COMPLETED"));
}

TEST_F(TlRunTest, TwoHalfMachineStepsRunAndAThirdWaits) {
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string a = submitTl("a", "#OX tl_size = 2048\n", "gate");
    const std::string b = submitTl("b", "#OX tl_size = 2048\n", "gate");
    ASSERT_TRUE(ran(a) && ran(b)) << cm_->log();
    EXPECT_NE(partitionOf(a), partitionOf(b));
    const std::string c = submitTl("c", "#OX tl_size = 2048\n", "gate");
    ASSERT_TRUE(moreCycles(3));
    EXPECT_TRUE(partitionOf(c).empty()) << "the machine is taken";
    open("gate");
    ASSERT_TRUE(ran(c)) << cm_->log();
    ASSERT_TRUE(reaches(c, "COMPLETED"));
}

TEST_F(TlRunTest, AFailedBootSendsTheStepBackToIdleWithoutADefinitionAndItRunsNextCycle) {
    writeModel("fail pm_create_partition * -1 count=1\n");
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string step = submitTl("boot", "#OX tl_size = 512\n", "gate");
    ASSERT_TRUE(cm_->waitFor("TL: ERROR booting partition or adding user. Step returned back to idle queue\n"))
        << cm_->log();
    ASSERT_TRUE(ran(step)) << cm_->log();
    // Only the partition it runs on is defined now.
    const std::string listing = partitions();
    EXPECT_EQ(DaemonProcess::count_in(listing, "Description: Oxbarrow Partition"), 1) << listing;
    open("gate");
    ASSERT_TRUE(reaches(step, "COMPLETED"));
}

}  // namespace
