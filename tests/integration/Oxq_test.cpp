// oxq against a running cluster (the real central manager, schedd and startd, one running and one idle
// step), its output and exit status compared with the golden files of tests/golden/oxq; and the answers
// oxq gives before it asks anyone (refused arguments and options, -v).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/Golden.h"
#include "integration/StepRunFixture.h"

namespace {

std::string oxq_binary() {
    return std::string(OX_BINARY_DIR) + "/commands/oxq";
}

// What varies between runs and machines: this host's and the user's names, dates, the build's version.
std::vector<golden::Mask> masks() {
    std::string host = host_name();
    if (const size_t dot = host.find('.'); dot != std::string::npos) host.resize(dot);
    std::vector<golden::Mask> m;
    // A long host name is cut in the Id column: its first 17 characters and '-'.
    if (host.size() > 18) m.push_back(golden::literal(host.substr(0, 17) + "-", "HOST-"));
    m.push_back(golden::literal(host, "HOST"));
    m.push_back(golden::literal(CmTestConfig::user(), "USER"));
    m.push_back({R"([A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})", "DATE"});
    m.push_back({R"([ 0-9][0-9]/[0-9][ 0-9] [0-9]{2}:[0-9]{2})", "MM/DD hh:mm"});
    // The owner's group and shell follow the user the tests run as.
    m.push_back({R"((         Unix Group: ).*\n)", "$1GROUP\n"});
    m.push_back({R"((              Shell: ).*\n)", "$1SHELL\n"});
    // The usage figures of the extended long listing.
    m.push_back({R"(((Starter|Step) (User Time|System Time|Total Time|maxrss|ixrss|idrss|isrss|minflt|majflt|nswap|)"
                 R"(inblock|oublock|msgsnd|msgrcv|nsignals|nvcsw|nivcsw): ).*\n)",
                 "$1N\n"});
    m.push_back({R"(\S+  \S+  \S+  \S+  (\d+)\n)", "RELEASE  BUILD  DATE  PLATFORM  $1\n"});
    return m;
}

class OxqTest : public StepRunTest {
protected:
    // The masks, with the work folder's path (the jobs' files) as WORK. A raw listing is one word per line:
    // its host names are masked each, with no column to keep.
    std::vector<golden::Mask> all_masks(bool raw = false) const {
        std::vector<golden::Mask> m{golden::literal(work(), "WORK", false)};
        if (raw) {
            std::string host = host_name();
            m.push_back(golden::literal(host, "HOST", false));
            if (const size_t dot = host.find('.'); dot != std::string::npos)
                m.push_back(golden::literal(host.substr(0, dot), "HOST", false));
        }
        for (golden::Mask& more : masks()) m.push_back(std::move(more));
        return m;
    }
    // oxq with the words, run with the local peers' configuration.
    std::unique_ptr<CommandRun> oxq(std::vector<std::string> words) {
        auto run = std::make_unique<CommandRun>(work(), oxq_binary(), std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name("oxq");
        return run;
    }
    // Runs oxq and compares its output and status with tests/golden/oxq/<name>.out.
    void expectGolden(const std::string& name, std::vector<std::string> words, bool raw = false) {
        auto run = oxq(std::move(words));
        const int status = run->run();
        EXPECT_TRUE(golden::matches("oxq/" + name + ".out", run->out(), status, all_masks(raw)))
            << run->err();
    }
};

TEST_F(OxqTest, ListingsOfARunningAndAnIdleStep) {
    startCluster(false);
    expectGolden("empty", {});

    // Class large has one slot on this host: the first step runs, the second waits idle.
    const std::string running = submit("run.cmd", gatedStep("large", "gate"));
    ASSERT_FALSE(running.empty());
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", running + ".0") == 1; }, 60000));
    const std::string idle = submit("idle.cmd", gatedStep("large", "gate"));
    ASSERT_FALSE(idle.empty());
    ASSERT_TRUE(cm_->waitFor("Job " + idle + " is to be put in jobpath Btree"));
    // The running step's state has reached the central manager once oxq shows it running.
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            auto run = oxq({});
            return run->run() == 0 && run->out().find(" 1 running") != std::string::npos;
        },
        60000));

    expectGolden("standard", {});
    expectGolden("preemption", {"-p", running});
    expectGolden("user", {"-u", CmTestConfig::user()});
    expectGolden("user-unknown", {"-u", "no-such-user"});
    expectGolden("host", {"-h", host_name()});
    expectGolden("class", {"-c", "large"});
    expectGolden("class-other", {"-c", "small"});
    expectGolden("joblist", {idle});
    expectGolden("steplist", {"-j", running + ".0", idle + ".0"});
    expectGolden("wide", {"-W"});

    open("gate");
    cm_->signal(SIGTERM);
    ASSERT_EQ(cm_->waitExit(), 0);
    expectGolden("cm-stopped", {});
}

TEST_F(OxqTest, LongAndCategoryListingsOfSerialParallelAndCompletedSteps) {
    // A node's machines are listed in the order they were chosen, that of the server list: by default by
    // load average, which the two startds report as it comes. The faster localhost goes first every time.
    cluster_.set("MACHPRIO", "(Speed)").admin("          speed = 2.0\n");
    startCluster();
    // A serial step on this host (class large), a two-node parallel step on both machines, and a job whose
    // first step has completed while its second, which depends on it, runs.
    const std::string serial = submit("serial.cmd", "#OX environment = LISTING=long\n" + gatedStep("large", "gate"));
    ASSERT_FALSE(serial.empty());
    const std::string parallel = submit(
        "two.cmd", "#OX node = 2\n#OX job_type = parallel\n" + gatedStep("small", "gate") + "#OX end_step\n");
    ASSERT_FALSE(parallel.empty());
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] { return markCount("start", serial + ".0") == 1 && markCount("start", parallel + ".0") == 2; },
        60000))
        << readFile(work("marks"));
    open("first.go");
    const std::string done =
        submit("done.cmd", "#OX job_name = done!50%-and-a-longer-name\n#OX step_name = first\n" +
                               gatedStep("small", "first.go") +
                               "#OX end_step\n#OX step_name = second\n"
                               "#OX dependency = (first == 0)\n" +
                               gatedStep("small", "gate") + "#OX end_step\n");
    ASSERT_FALSE(done.empty());
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", done + ".1") == 1; }, 60000))
        << readFile(work("marks"));
    // Every state has reached the central manager once oxq shows the three running steps.
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            auto run = oxq({});
            return run->run() == 0 && run->out().find(" 3 running") != std::string::npos;
        },
        60000));

    expectGolden("long-serial", {"-l", serial + ".0"});
    expectGolden("long-parallel", {"-l", parallel + ".0"});
    expectGolden("long-completed", {"-l", done + ".0"});
    // From the schedd: the priorities without values, the job queue key, the machine state and the usage
    // detail of the running step.
    expectGolden("long-extended", {"-l", "-x", serial + ".0"});
    expectGolden("long-extended-parallel", {"-l", "-x", parallel + ".0"});
    expectGolden("category", {"-f", "%o", "%st", "%id", "%jn", "%cc", "%p"});
    expectGolden("category-wide", {"-W", "-f", "%o", "%st", "%id", "%jn", "%cc", "%p"});
    expectGolden("raw", {"-r", "%o", "%st", "%id", "%jn", "%cc", "%p"}, true);
    open("gate");
}

// The user hold time of a step held since its submission (no hold start recorded) and of one held by
// oxhold a moment ago: both a few seconds at most, never the time since the epoch.
TEST_F(OxqTest, TheUserHoldTimeOfAFreshHoldIsShort) {
    startCluster(false);
    const std::string held =
        submit("held.cmd", "#OX class = small\n#OX hold = user\n" + gatedStep("small", "gate"));
    const std::string later =
        submit("later.cmd", "#OX class = small\n#OX hold = system\n" + gatedStep("small", "gate"));
    ASSERT_FALSE(held.empty());
    ASSERT_FALSE(later.empty());
    ASSERT_TRUE(reaches(held + ".0", "HOLD")) << cm_->log();
    ASSERT_TRUE(reaches(later + ".0", "HOLD")) << cm_->log();
    std::string out;
    {
        auto hold = std::make_unique<CommandRun>(work(), std::string(OX_BINARY_DIR) + "/commands/oxhold",
                                                 std::vector<std::string>{later + ".0"});
        hold->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg");
        ASSERT_EQ(hold->run(), 0) << hold->out() << hold->err();
        ASSERT_TRUE(schedd_->waitFor("Got JOB_FLAGS order from " + host_name() + ": step " + later +
                                     ".0 flags 0x18.\n"));
    }
    for (const std::string& step : {held + ".0", later + ".0"}) {
        auto run = oxq({"-l", step});
        ASSERT_EQ(run->run(), 0) << run->out() << run->err();
        const std::string text = run->out();
        const size_t at = text.find("User Hold Time: ");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string value = text.substr(at + 16, text.find('\n', at) - at - 16);
        EXPECT_EQ(value.substr(0, 4), "00:0") << step << ": " << value;
    }
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> words;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// Answers that need no cluster: the configuration alone.
class OxqAlone : public testing::TestWithParam<RefusalCase> {
protected:
    CmTestDir dir_;
};

TEST_P(OxqAlone, AnswersBeforeAskingTheCentralManager) {
    const RefusalCase& c = GetParam();
    CmTestConfig(dir_).write();
    CommandRun run(dir_.path(), oxq_binary(), c.words);
    run.env("OXBAR_CFG", dir_.file("Oxbar.cfg")).name("oxq");
    const int status = run.run();
    EXPECT_TRUE(golden::matches(std::string("oxq/") + c.name + ".out", run.out(), status, masks())) << run.err();
}

const RefusalCase kAlone[] = {
    {"version", {"-v", "-l"}},
    {"non-ascii", {"-u", "caf\xc3\xa9"}},
    {"usage", {"-?"}},
    {"unknown-option", {"-Z"}},
    {"diagnosis-without-jobs", {"-s"}},
    {"category-duplicate", {"-f", "%jn", "%jn"}},
    {"long-and-family", {"-l", "-b"}},
    {"family-and-long", {"-b", "-l"}},
    {"jcf-without-schedd", {"-d"}},
    {"preempt-without-jobs", {"-p"}},
    {"user-after-jobs", {"vm.1", "-u", "alice"}},
    {"class-after-jobs", {"vm.1", "-c", "small"}},
    {"two-job-lists", {"vm.1", "-j", "vm.2"}},
    {"multicluster", {"-X", "all"}},
};

INSTANTIATE_TEST_SUITE_P(Words, OxqAlone, testing::ValuesIn(kAlone), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (ch == '-') ch = '_';
    return n;
});

// The -X loop of a multicluster whose central managers cannot be reached: each pass prints the library's
// error and then its own, 2512-301 for this cluster and 2512-304 for another; the next cluster is still
// asked and the status is 1.
TEST(OxqClusters, AFailedClusterStoresStatusOneAndTheNextIsAsked) {
    CmTestDir dir;
    CmTestConfig(dir)
        .set("CENTRAL_MANAGER_LIST", "127.0.0.1")
        .set("MUNGE_SOCKET", munge_socket())
        .set("MULTICLUSTER", "true")
        .admin(
            "alpha: type = cluster\n"
            "          local = true\n"
            "beta: type = cluster\n")
        .write();
    CommandRun run(dir.path(), oxq_binary(), {"-X", "alpha", "beta"});
    run.env("OXBAR_CFG", dir.file("Oxbar.cfg")).name("oxq");
    const int status = run.run();
    std::vector<golden::Mask> m = masks();
    m.push_back({R"(port [0-9]+)", "port PORT"});
    EXPECT_TRUE(golden::matches("oxq/two-clusters-failed.out", run.out(), status, m)) << run.err();
}

}  // namespace
