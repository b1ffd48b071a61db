// Torusline steps run end to end: the real central manager under BACKFILL with TORUSLINE and the simulated
// bridge, the schedd and one front-end startd on this host, jobs submitted with oxsubmit. The partition is
// defined and booted at the start, its id reaches the task, and it is freed at the end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "integration/Golden.h"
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
    std::string partitions() { return listing("-P"); }
    std::string listing(const char* option) {
        auto run = cluster_.command("oxstatus", {option, "all"});
        run->run();
        return run->out();
    }
    // The parts the central manager's "assign new partition" line names for the step ("" when none yet).
    std::string usesOf(const std::string& step) const {
        const std::string log = cm_->log();
        const std::string head = "OX: TL: Step " + step + ": assign new partition ";
        const size_t at = log.rfind(head);
        if (at == std::string::npos) return "";
        const size_t uses = log.find(" which uses ", at);
        return log.substr(uses + 12, log.find('\n', uses) - uses - 12);
    }
    // One serial step of class small that runs the gated task.
    std::string submitSerial(const std::string& name, const std::string& gate) {
        const std::string job =
            submit(name + ".cmd", "#OX wall_clock_limit = 00:10:00\n" + gatedStep("small", gate) + "#OX end_step\n");
        return job.empty() ? job : job + ".0";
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

TEST_F(TlRunTest, WithReuseOnAnEndedStepsPartitionStaysBootedAndTheNextStepOfItsSizeTakesIt) {
    cluster_.set("TL_PARTITION_REUSE", "true");
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string first = submitTl("first", "#OX tl_size = 1024\n", "gate1");
    ASSERT_TRUE(ran(first)) << cm_->log();
    const std::string id = partitionOf(first);
    // Bound again by a refresh: the partition is read back booted.
    ASSERT_TRUE(cm_->waitFor("TL: step " + first + " assigned to partition " + id + "\n")) << cm_->log();
    open("gate1");
    ASSERT_TRUE(reaches(first, "COMPLETED"));
    EXPECT_TRUE(cm_->waitFor("TL: PT: Partition " + id + " is kept booted for reuse.\n")) << cm_->log();
    const std::string next = submitTl("next", "#OX tl_size = 1024\n", "gate2");
    ASSERT_TRUE(ran(next)) << cm_->log();
    EXPECT_EQ(partitionOf(next), id);
    EXPECT_EQ(cm_->count("TL: PT: Creating partition "), 1) << "booted once";
    open("gate2");
    ASSERT_TRUE(reaches(next, "COMPLETED"));
}

TEST_F(TlRunTest, AWholeMachineStepFreesAnIdleReusablePartitionInItsWayAndRuns) {
    cluster_.set("TL_PARTITION_REUSE", "true");
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string first = submitTl("first", "#OX tl_size = 1024\n", "gate1");
    ASSERT_TRUE(ran(first)) << cm_->log();
    const std::string id = partitionOf(first);
    ASSERT_TRUE(cm_->waitFor("TL: step " + first + " assigned to partition " + id + "\n")) << cm_->log();
    open("gate1");
    ASSERT_TRUE(cm_->waitFor("TL: PT: Partition " + id + " is kept booted for reuse.\n")) << cm_->log();
    const std::string whole = submitTl("whole", "#OX tl_size = 4096\n", "gate2");
    ASSERT_TRUE(ran(whole)) << cm_->log();
    EXPECT_NE(partitionOf(whole), id);
    EXPECT_TRUE(cm_->waitFor("TL: PT: Partition " + id + " has been destroyed.\n")) << cm_->log();
    open("gate2");
    ASSERT_TRUE(reaches(whole, "COMPLETED"));
}

TEST_F(TlRunTest, TwoHalfMachineStepsRunAndAThirdWaits) {
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string a = submitTl("a", "#OX tl_size = 2048\n", "gate");
    const std::string b = submitTl("b", "#OX tl_size = 2048\n", "gate");
    ASSERT_TRUE(ran(a) && ran(b)) << cm_->log();
    EXPECT_NE(partitionOf(a), partitionOf(b));
    const std::string c = submitTl("c", "#OX tl_size = 2048\n", "gate");
    ASSERT_TRUE(cm_->waitFor("TL: not enough torusline resources for step " + c + "\n")) << cm_->log();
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

TEST_F(TlRunTest, ASmallStepTakesOneNodeCard) {
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string step = submitTl("small", "#OX tl_size = 32\n", "gate");
    ASSERT_TRUE(ran(step)) << cm_->log();
    const std::string uses = usesOf(step);
    EXPECT_EQ(DaemonProcess::count_in(uses, " N"), 1) << uses;
    const std::string listing = partitions();
    const size_t at = listing.find("Partition Id: " + partitionOf(step));
    ASSERT_NE(at, std::string::npos) << listing;
    EXPECT_NE(listing.find("Size: 32", at), std::string::npos) << listing;
    open("gate");
    ASSERT_TRUE(reaches(step, "COMPLETED"));
}

TEST_F(TlRunTest, ANamedPartitionRunsOnlyForTheUsersItNames) {
    writeModel("partition P1 bps=R000 state=ready owner=oxbar users=nobody_else\n"
               "partition P2 bps=R111 state=ready owner=oxbar users=" + CmTestConfig::user() + "\n");
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string p1 = submitTl("p1", "#OX tl_partition = P1\n", "gate");
    const std::string p2 = submitTl("p2", "#OX tl_partition = P2\n", "gate");
    ASSERT_TRUE(ran(p2)) << cm_->log();
    EXPECT_EQ(partitionOf(p2), "P2");
    EXPECT_TRUE(cm_->waitFor("User \"" + CmTestConfig::user() + "\" is not allowed to use requested partition \"P1\".\n"))
        << cm_->log();
    EXPECT_TRUE(partitionOf(p1).empty());
    open("gate");
    ASSERT_TRUE(reaches(p2, "COMPLETED"));
}

// The four listings of a machine with two booted partitions, one of whose users lists the submitter, against
// their golden files. Only the submitter's and this host's names vary between runs.
TEST_F(TlRunTest, TheStatusListingsOfAMachineWithTwoBootedPartitionsMatchTheirGoldens) {
    const std::string user = CmTestConfig::user();
    writeModel("partition P1 bps=R000 state=ready owner=tladmin users=nobody_else\n"
               "partition P2 bps=R111 state=ready owner=tladmin users=" + user + "\n");
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    // The partition table and the BPs' partition fields are both read back before the listings are taken.
    ASSERT_TRUE(DaemonProcess::wait_until([&] {
        const std::string p = partitions(), b = listing("-B");
        return p.find("Partition Id: P1") != std::string::npos && p.find("Partition Id: P2") != std::string::npos &&
               b.find("Partition=P1\n") != std::string::npos && b.find("Partition=P2\n") != std::string::npos;
    }, 60000)) << partitions() << listing("-B");
    const std::vector<golden::Mask> masks = {golden::literal(user, "USER", false),
                                             golden::literal(host_name(), "HOST", false)};
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"torusline-machine", {"-b"}},
        {"torusline-machine-long", {"-b", "-l"}},
        {"torusline-bps", {"-B", "all"}},
        {"torusline-partitions", {"-P", "all"}},
    };
    for (const auto& [name, words] : cases) {
        auto run = cluster_.command("oxstatus", words);
        const int status = run->run();
        EXPECT_TRUE(golden::matches("oxstatus/" + name + ".out", run->out(), status, masks)) << run->err();
    }
}

TEST_F(TlRunTest, ABPDownMidRunKeepsAWholeMachineStepWaitingWhileAOneBPStepRuns) {
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string first = submitTl("first", "#OX tl_size = 512\n", "gate");
    ASSERT_TRUE(ran(first)) << cm_->log();
    writeModel("bp R111 state=down\n");
    ASSERT_TRUE(DaemonProcess::wait_until([&] {
        const std::string b = listing("-B");
        const size_t at = b.find("Base Partition Id: R111");
        return at != std::string::npos && b.find("DOWN", at) < b.find("Base Partition Id:", at + 1);
    }, 60000)) << listing("-B");
    const std::string whole = submitTl("whole", "#OX tl_size = 4096\n", "gate");
    const std::string one = submitTl("one", "#OX tl_size = 512\n", "gate");
    ASSERT_TRUE(ran(one)) << cm_->log();
    EXPECT_EQ(usesOf(one).find("R111"), std::string::npos) << usesOf(one);
    ASSERT_TRUE(cm_->waitFor("TL: not enough torusline resources for step " + whole + "\n")) << cm_->log();
    EXPECT_TRUE(partitionOf(whole).empty());
    open("gate");
    ASSERT_TRUE(reaches(one, "COMPLETED"));
}

TEST_F(TlRunTest, ADrainedBPIsShownAndGetsNoStep) {
    writeFile(cluster_.file("drain"), "R000\n");
    ::setenv("OX_BP_DRAIN_FILE", cluster_.file("drain").c_str(), 1);
    startCluster(false);
    ::unsetenv("OX_BP_DRAIN_FILE");
    ASSERT_FALSE(HasFatalFailure());
    const std::string step = submitTl("one", "#OX tl_size = 512\n", "gate");
    ASSERT_TRUE(ran(step)) << cm_->log();
    EXPECT_EQ(usesOf(step).find("R000"), std::string::npos) << usesOf(step);
    const std::string b = listing("-B");
    const size_t at = b.find("Base Partition Id: R000");
    ASSERT_NE(at, std::string::npos) << b;
    EXPECT_NE(b.substr(at, b.find('\n', b.find("Base Partition State:", at)) - at).find("(drained)"),
              std::string::npos)
        << b;
    open("gate");
    ASSERT_TRUE(reaches(step, "COMPLETED"));
}

TEST_F(TlRunTest, ACentralManagerRestartedDuringARunBindsTheStepAgainAndFreesItsPartitionAtTheEnd) {
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string step = submitTl("run", "#OX tl_size = 1024\n", "gate");
    ASSERT_TRUE(ran(step)) << cm_->log();
    const std::string id = partitionOf(step);
    // The control system keeps the partition across the restart; the simulated one, which lives in the
    // central manager, learns it from its model.
    std::string bps;
    std::istringstream words(usesOf(step));
    for (std::string w; words >> w;)
        if (w[0] == 'R' && w.find('_') == std::string::npos) bps += (bps.empty() ? "" : ",") + w;
    writeModel("partition " + id + " bps=" + bps + " state=ready owner=" + CmTestConfig::user() +
               " users=" + CmTestConfig::user() + " description=\"Oxbarrow Partition\"\n");
    // The log goes on across the restart: the new manager's binding is the line after the first one's. The
    // step ends only then, or its end would reach a manager that does not know it yet.
    const std::string assigned = "TL: step " + step + " assigned to partition " + id + "\n";
    const int before = cm_->count(assigned);
    restartCentralManager();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(cm_->waitFor(assigned, before + 1, 60000)) << cm_->log();
    open("gate");
    ASSERT_TRUE(reaches(step, "COMPLETED"));
    EXPECT_TRUE(cm_->waitFor("TL: PT: Partition " + id + " has been destroyed.\n")) << cm_->log();
}

// An active Torusline reservation outlives a kill -9 of the central manager: the restarted one adopts it again
// from the schedd with its partition's parts, lists its BP as before, and a whole-machine step waits for the
// reserved BP.
TEST_F(TlRunTest, AnActiveReservationAdoptedAfterAKilledCentralManagerKeepsAWholeMachineStepOffItsBP) {
    cluster_.admin("default: type = user\n          max_reservations = 5\n");
    cluster_.set("RESERVATION_SETUP_TIME", "5");
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    // The first minute boundary that leaves room for the request and the setup.
    const time_t now = ::time(nullptr);
    time_t start = (now / 60 + 1) * 60;
    if (start - now < 25) start += 60;
    struct tm tm {};
    ::localtime_r(&start, &tm);
    char day[16], clock[8];
    std::strftime(day, sizeof day, "%m/%d/%Y", &tm);
    std::strftime(clock, sizeof clock, "%H:%M", &tm);
    auto make = cluster_.command("oxmkres", {"-t", day, clock, "-d", "30", "-c", "512"});
    ASSERT_EQ(make->run(), 0) << make->out() << make->err();
    const std::string out = make->out();
    const size_t at = out.find("The reservation ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string id = out.substr(at + 16, out.find(' ', at + 16) - at - 16);
    // The state letter of the standard listing and the BPs of the long one ("" while it is not listed).
    const auto stateOf = [&] {
        auto run = cluster_.command("oxqres", {"-R", id});
        run->run();
        std::istringstream lines(run->out());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string x; words >> x;) w.push_back(x);
            if (w.size() > 2 && w[0] == id) return w[2];
        }
        return std::string();
    };
    const auto bpsOf = [&] {
        auto run = cluster_.command("oxqres", {"-l", "-R", id});
        run->run();
        const std::string text = run->out();
        const size_t from = text.find("TL BPs: "), to = text.find("TL Partition:");
        if (from == std::string::npos || to == std::string::npos || to < from) return std::string();
        const size_t list = text.find('\n', from) + 1;
        std::string bps;
        std::istringstream words(text.substr(list, to - list));
        for (std::string w; words >> w;) bps += bps.empty() ? w : " " + w;
        return bps;
    };
    // Each asking runs a command: at most every half second.
    const auto eventually = [](const std::function<bool()>& ok, int timeoutMs) {
        auto next = std::chrono::steady_clock::now();
        return DaemonProcess::wait_until(
            [&] {
                if (std::chrono::steady_clock::now() < next) return false;
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                return ok();
            },
            timeoutMs);
    };
    const std::string bps = bpsOf();
    ASSERT_EQ(bps.size(), 4u) << "one BP: " << bps;
    ASSERT_TRUE(eventually([&] { return stateOf() == "A"; }, 150000)) << stateOf() << cm_->log();

    killHard(cm_);
    cluster_.writeCentralManager(collector_port_, stream_port_);
    cm_ = cluster_.negotiator();
    cm_->start();
    ASSERT_EQ(cm_->boundPort("Oxbar_negotiator_collector"), collector_port_);
    // Listed again once the schedd's exchange has given it back.
    ASSERT_TRUE(eventually([&] { return stateOf() == "A" && bpsOf() == bps; }, 60000)) << cm_->log();

    const std::string whole = submitTl("whole", "#OX tl_size = 4096\n", "gate");
    const std::string reason = "BP \"" + bps + "\" is set aside for advance reservation.";
    std::string diagnosis;
    EXPECT_TRUE(eventually(
        [&] {
            auto run = cluster_.command("oxq", {"-s", whole});
            run->run();
            diagnosis = run->out();
            return diagnosis.find(reason) != std::string::npos;
        },
        60000))
        << diagnosis << cm_->log();
    EXPECT_TRUE(partitionOf(whole).empty()) << "the reserved BP is not to be had";
}

// A bridge library that is missing, or that others may write, is not loaded: Torusline steps wait with the
// reason and the daemon serves on.
TEST_F(TlRunTest, ABridgeLibraryThatIsNotLoadedLeavesToruslineStepsWaitingAndTheDaemonServesOn) {
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing" : "group-writable");
        const std::string copy = cluster_.file(missing ? "none.so" : "writable.so");
        if (!missing) {
            std::filesystem::copy_file(OX_TLSIM_LIBRARY, copy, std::filesystem::copy_options::overwrite_existing);
            ::chmod(copy.c_str(), 0664);
        }
        cluster_.set("TL_BRIDGE_LIBRARY", copy);
        if (missing) {
            startCluster(false);
        } else {
            restartCentralManager();
        }
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(cm_->waitFor("TL: ERROR in ", missing ? 1 : 2)) << cm_->log();
        const std::string tl = submitTl(missing ? "tl1" : "tl2", "#OX tl_size = 512\n", missing ? "g1" : "g2");
        ASSERT_TRUE(cm_->waitFor("TL: schedule_torusline(" + tl +
                                 ") - No resource available. Torusline is configured but not active.\n"))
            << cm_->log();
        const std::string serial = submitSerial(missing ? "s1" : "s2", missing ? "g1" : "g2");
        ASSERT_TRUE(reaches(serial, "RUNNING")) << cm_->log();
        EXPECT_TRUE(partitionOf(tl).empty());
        open(missing ? "g1" : "g2");
        ASSERT_TRUE(reaches(serial, "COMPLETED"));
    }
}

}  // namespace
