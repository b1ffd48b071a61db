// oxq -b and the Torusline categories against a running cluster: the real central manager under BACKFILL with
// TORUSLINE on the simulated bridge (a 2x2x2 machine of 512 c-node BPs), the schedd and one front-end startd.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/StepRunFixture.h"

namespace {

class OxqToruslineTest : public StepRunTest {
  protected:
    void SetUp() override {
        StepRunTest::SetUp();
        writeFile(cluster_.file("model"), "machine name=tl1 size=2x2x2 bp=8x8x8\n");
        cluster_.set("SCHEDULER_TYPE", "BACKFILL")
            .set("TORUSLINE", "true")
            .set("TL_BRIDGE_LIBRARY", OX_TLSIM_LIBRARY)
            .set("TL_BRIDGE_MODEL", cluster_.file("model"))
            .set("CM_DEBUG", "handlers 0x20000 0x100000");
    }
    std::unique_ptr<CommandRun> oxq(std::vector<std::string> words) {
        auto run = std::make_unique<CommandRun>(work(), std::string(OX_BINARY_DIR) + "/commands/oxq",
                                                std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name("oxq");
        return run;
    }
    // The output of oxq with the words once it exits 0 and the text is in it; empty when it never was.
    std::string oxqShows(std::vector<std::string> words, const std::string& text) {
        std::string out;
        const bool shown = DaemonProcess::wait_until(
            [&] {
                auto run = oxq(words);
                out = run->run() == 0 ? run->out() : run->out() + run->err();
                return out.find(text) != std::string::npos;
            },
            60000);
        return shown ? out : "never showed \"" + text + "\":\n" + out;
    }
    static std::string torusline(const std::string& more) {
        return "#OX job_type = torusline\n#OX tl_size = 1024\n#OX wall_clock_limit = 00:10:00\n" + more;
    }
};

// The Torusline step's -b row, -r fields and long block, beside a serial step that -b passes over and whose
// Torusline fields are empty. Once the central manager has weighed the step in two cycles it has either
// started it on a partition it holds for it (its row shows the allocation) or left it idle (its row shows
// none).
TEST_F(OxqToruslineTest, MachineFamilyRowsAndCategoriesOfATorusLineAndASerialStep) {
    startCluster(false);
    if (HasFatalFailure()) return;
    const std::string tl = submit("tl.cmd", torusline(gatedStep("large", "gate")));
    ASSERT_FALSE(tl.empty());
    const std::string serial =
        submit("serial.cmd", "#OX wall_clock_limit = 00:10:00\n" + gatedStep("small", "gate"));
    ASSERT_FALSE(serial.empty());
    // Weighed in two cycles, or started in the first.
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            const std::vector<std::string> states = newStates(tl + ".0");
            return cm_->count("BF PR: do_dispatching considering " + tl + ".0\n") >= 2 ||
                   std::find(states.begin(), states.end(), "RUNNING") != states.end();
        },
        60000))
        << cm_->log();

    const std::string family = oxqShows({"-b"}, "2 job step(s) in queue");
    const std::string header =
        "Id                       Owner      Submitted   OX TL PT Partition        Size  \n"
        "________________________ __________ ___________ __ __ __ ________________ ______\n";
    ASSERT_EQ(family.rfind(header, 0), 0u) << family;
    const std::string row = family.substr(header.size(), family.find('\n', header.size()) - header.size());
    EXPECT_EQ(row.rfind(tl + ".0 ", 0), 0u) << family;
    EXPECT_EQ(family.find(serial + ".0"), std::string::npos) << "-b lists Torusline steps only:\n" << family;
    ASSERT_EQ(row.size(), 80u) << row;
    const bool idle = row.substr(48, 2) == "I ";
    if (idle) {
        EXPECT_EQ(row.substr(50), std::string(30, ' ')) << row;
    } else {
        EXPECT_NE(row.substr(51, 2), "  ") << "the control-system job's state: " << row;
        EXPECT_NE(row.substr(54, 2), "  ") << "the partition's state: " << row;
        EXPECT_NE(row.substr(57, 2), "  ") << "the partition's name: " << row;
        EXPECT_EQ(row.substr(74), "1024  ") << row;
    }

    // -r: the serial step's four fields are empty; the Torusline step's are those of its -b row.
    const std::string raw = oxqShows({"-r", "%id", "%jt", "%TL", "%PT", "%TB", "%TS"}, serial);
    EXPECT_NE(raw.find(serial + ".0!Serial!!!!\n"), std::string::npos) << raw;
    const std::string fields = idle ? "!!!!!\n" : "!!" + row.substr(51, 2) + "!";
    EXPECT_NE(raw.find(tl + ".0" + fields), std::string::npos) << raw;

    // The long listing: the request, and the allocation as the row shows it.
    const std::string longForm = oxqShows({"-l", tl + ".0"}, "     Size Requested: 1024\n");
    EXPECT_NE(longForm.find("          Step Type: Torus Line\n"), std::string::npos) << longForm;
    EXPECT_NE(longForm.find("  TL Partition Type: HPC\n"), std::string::npos) << longForm;
    EXPECT_NE(longForm.find(idle ? "     Size Allocated: \n" : "     Size Allocated: 1024\n"),
              std::string::npos)
        << longForm;
    if (idle) {
        EXPECT_NE(longForm.find(" TL Partition State: \n"), std::string::npos) << longForm;
    }
    open("gate");
}

}  // namespace
