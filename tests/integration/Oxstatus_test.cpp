// oxstatus against a running cluster (the real central manager, schedd and two startds, one running and one
// idle step), its output and exit status compared with the golden files of tests/golden/oxstatus; a machine
// gone down; the central manager stopped; and the answers oxstatus gives before it asks anyone.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "integration/Golden.h"
#include "integration/StepRunFixture.h"

namespace {

std::string oxstatus_binary() {
    return std::string(OX_BINARY_DIR) + "/commands/oxstatus";
}

// What varies between runs and machines: this host's name, the numbers the startds measure (load, idle time,
// memory, disk, cpus, the processor topology) and the build's version.
std::vector<golden::Mask> masks() {
    const std::string host = host_name();
    std::vector<golden::Mask> m;
    // The whole name first; then the cut forms: in the -R and -M columns at 29 characters and '-', in the
    // Name columns at 25.
    m.push_back(golden::literal(host, "HOST"));
    if (host.size() >= 31) m.push_back(golden::literal(host.substr(0, 29) + "-", "HOST"));
    if (host.size() > 25) m.push_back(golden::literal(host.substr(0, 25), "HOST"));
    // The processor modules; the library's words on a central manager it cannot reach.
    m.push_back({R"(( +MCM\d+: Cpus [-0-9,]* \(\d+\)\n)+)", "             MCMS\n"});
    m.push_back({R"(\S+  \S+  \S+  \S+  (?=\d+\n))", "RELEASE  BUILD  DATE  PLATFORM  "});
    m.push_back({R"(/\S*/comm/)", "COMM/"});
    m.push_back({R"(port \d+)", "port PORT"});
    return m;
}

// The consumable amounts of the -R rows (the cpus and memory of this host); the rows lose their padding.
std::string mask_amounts(const std::string& line) {
    static const std::regex amounts(R"(\(\d+(?: mb)?,\d+(?: mb)?\))");
    if (!std::regex_search(line, amounts)) return line;
    std::string out = std::regex_replace(line, amounts, "(N,N)");
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The standard table's LdAvg and Idle cells (columns 53 to 62 of the rows, whose Schedd cell holds a
// state word) hold what the startds measure.
std::string mask_measured(std::string text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        static const char* const kStates[] = {"Avail ", "Down  ", "Drned ", "Drning", "Flush ", "(\?\?\?) "};
        const bool row =
            line.size() >= 63 && std::any_of(std::begin(kStates), std::end(kStates),
                                             [&](const char* s) { return line.compare(26, 6, s) == 0; });
        if (row) line.replace(53, 10, "LOAD  IDLE");
        out += mask_amounts(line) + "\n";
    }
    return out;
}

class OxstatusTest : public StepRunTest {
  protected:
    std::unique_ptr<CommandRun> oxstatus(std::vector<std::string> words) {
        auto run = std::make_unique<CommandRun>(work(), oxstatus_binary(), std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name("oxstatus");
        return run;
    }
    void expectGolden(const std::string& name, std::vector<std::string> words) {
        auto run = oxstatus(std::move(words));
        const int status = run->run();
        EXPECT_TRUE(golden::matches("oxstatus/" + name + ".out", mask_measured(run->out()), status, masks()))
            << run->err();
    }
    // Waits until oxstatus -r with the categories prints the line.
    ::testing::AssertionResult showsRaw(const std::vector<std::string>& categories, const std::string& line) {
        std::string last;
        const bool shown = DaemonProcess::wait_until(
            [&] {
                std::vector<std::string> words = {"-r"};
                words.insert(words.end(), categories.begin(), categories.end());
                auto run = oxstatus(words);
                const int status = run->run();
                last = run->out() + run->err() + "## exit " + std::to_string(status) + "\n";
                return status == 0 && ("\n" + run->out()).find("\n" + line + "\n") != std::string::npos;
            },
            60000);
        if (shown) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no line " << line << " in:\n" << last;
    }
};

TEST_F(OxstatusTest, ListingsOfARunningClusterAMachineGoneDownAndTheManagerStopped) {
    startCluster();
    // Class large has one slot on this host: the first step runs, the second waits idle.
    const std::string running = submit("run.cmd", gatedStep("large", "gate"));
    ASSERT_FALSE(running.empty());
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", running + ".0") == 1; }, 60000));
    const std::string idle = submit("idle.cmd", gatedStep("large", "gate"));
    ASSERT_FALSE(idle.empty());
    // The machines' reports carry the running task and the two queued jobs.
    ASSERT_TRUE(showsRaw({"%n", "%inq", "%sts", "%r"}, host_name() + "!2!Running!1"));

    const std::vector<std::string> categories = {"%n",   "%sca", "%sta", "%scs", "%sts",
                                                 "%inq", "%act", "%r",   "%mt"};
    std::vector<std::string> f = {"-f"}, r = {"-r"};
    f.insert(f.end(), categories.begin(), categories.end());
    r.insert(r.end(), categories.begin(), categories.end());
    expectGolden("summary", {});
    expectGolden("category", f);
    expectGolden("raw", r);
    expectGolden("resources", {"-R"});
    expectGolden("mcm", {"-M"});
    expectGolden("hosts", {"-h", kOther});
    expectGolden("hosts-plain", {kOther, "-W"});
    expectGolden("hosts-unknown", {"-h", "no-such-machine"});
    // -M after -R is accepted: the MCM listing (of the whole machine data).
    expectGolden("mcm", {"-R", "-M"});
    // A cluster without Torusline support says so and the status stays 0.
    expectGolden("torusline-not-enabled", {"-b", "-l"});

    // The second startd says it goes down; the central manager keeps its machine, down.
    node2_->signal(SIGTERM);
    ASSERT_EQ(node2_->waitExit(), 0);
    ASSERT_TRUE(showsRaw({"%n", "%sts"}, std::string(kOther) + "!Down"));
    expectGolden("machine-down", {});
    expectGolden("machine-down-resources", {"-R"});

    open("gate");
    cm_->signal(SIGTERM);
    ASSERT_EQ(cm_->waitExit(), 0);
    expectGolden("cm-stopped", {});
    expectGolden("torusline-cm-stopped", {"-P", "all"});
}

// The values of the long listing that the machines measure or the clock gives.
std::string mask_long(std::string text) {
    static const std::regex measured(
        R"(((?:VirtualMemory|Disk|KeyboardIdle|Tmp|LoadAvg|Total Memory|Memory|FreeRealMemory|LargePageSize|)"
        R"(LargePageMemory|FreeLargePageMemory|PagesFreed|PagesScanned|PagesPagedIn|PagesPagedOut|)"
        R"(ConsumableResources|ConfigTimeStamp|Cpus|Speed|EnteredCurrentState|TimeStamp|Arch|OpSys) *= )[^\n]*)");
    static const std::regex mcms(R"(Mcms                = [^\n]*(\n {22}[^\n]*)*)");
    text = std::regex_replace(text, mcms, "Mcms                = MCMS");
    return std::regex_replace(text, measured, "$1VALUE");
}

// The long, adapter and cluster listings of a multicluster with two cluster stanzas and two floating
// resources, one of them scheduled; this host runs a schedd only (its startd never reports).
TEST_F(OxstatusTest, LongAdapterClusterAndFloatingListingsWithAScheddOnlyMachine) {
    cluster_.set("MULTICLUSTER", "true")
        .set("FLOATING_RESOURCES", "licenses(4) tokens(10)")
        .set("SCHEDULE_BY_RESOURCES", "licenses");
    cluster_.admin("alpha: type = cluster\n"
                   "          local = true\n"
                   "beta: type = cluster\n"
                   "          inbound_hosts = gw1.beta gw2.beta\n"
                   "          inbound_schedd_port = 9700\n"
                   "          include_classes = small\n"
                   "          exclude_users = nobody\n"
                   "          allow_scale_across_jobs = true\n");
    cluster_.holdPeerPorts();
    startCentralManager();
    ASSERT_FALSE(HasFatalFailure());
    ::mkdir(work().c_str(), 0777);
    schedd_ = cluster_.schedd();
    schedd_->start();
    ASSERT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from ", 1, 60000));
    startOther();
    // Both machines are in the answer once the schedd's report has come.
    ASSERT_TRUE(showsRaw({"%n", "%sca", "%sta"}, host_name() + "!1!0"));

    auto long_golden = [&](const std::string& name, std::vector<std::string> words) {
        auto run = oxstatus(std::move(words));
        const int status = run->run();
        EXPECT_TRUE(golden::matches("oxstatus/" + name + ".out", mask_long(run->out()), status, masks()))
            << run->err();
    };
    // The hosts named, so that the answer's order does not hang on this host's name.
    long_golden("long", {"-l", "-h", host_name(), kOther});
    long_golden("adapters", {"-a", host_name(), kOther});
    expectGolden("clusters", {"-C"});
    expectGolden("floating", {"-F"});
    expectGolden("floating-with-hosts", {"-F", kOther});
}

struct AloneCase {
    const char* name;
    std::vector<std::string> words;
};

void PrintTo(const AloneCase& c, std::ostream* os) {
    *os << c.name;
}

// Answers that need no cluster: the configuration alone.
class OxstatusAlone : public testing::TestWithParam<AloneCase> {
  protected:
    CmTestDir dir_;
};

TEST_P(OxstatusAlone, AnswersBeforeAskingTheCentralManager) {
    const AloneCase& c = GetParam();
    CmTestConfig(dir_).set("CENTRAL_MANAGER_LIST", "cm.example.com").write();
    CommandRun run(dir_.path(), oxstatus_binary(), c.words);
    run.env("OXBAR_CFG", dir_.file("Oxbar.cfg")).name("oxstatus");
    const int status = run.run();
    EXPECT_TRUE(golden::matches(std::string("oxstatus/") + c.name + ".out", run.out(), status, masks()))
        << run.err();
}

const AloneCase kAlone[] = {
    {"version", {"-R", "-v", "-H"}},
    {"non-ascii", {"-h", "n\xc3\xb6"}},
    {"usage", {"-?"}},
    {"help", {"-l", "-H", "-v"}},
    {"unknown-option", {"-Z"}},
    {"clusters-none", {"-C"}},
    {"long-after-resources", {"-R", "-l"}},
    {"resources-after-mcm", {"-M", "-R"}},
    {"category-after-raw", {"-r", "%n", "-f", "%n"}},
    {"category-duplicate", {"-f", "%n", "%n"}},
    {"category-unknown", {"-f", "%N"}},
    {"category-none", {"-f"}},
    {"two-host-runs", {"a", "-W", "b"}},
    {"multicluster", {"-X", "all"}},
};

INSTANTIATE_TEST_SUITE_P(Words, OxstatusAlone, testing::ValuesIn(kAlone), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (ch == '-') ch = '_';
    return n;
});

// The -X loop of a multicluster whose central managers cannot be reached: each cluster prints its failure
// and the next is still asked; -C -X for a cluster whose stanza names no inbound schedd.
TEST(OxstatusClusters, AFailedClusterStoresStatusOneAndTheNextIsAsked) {
    CmTestDir dir;
    CmTestConfig(dir)
        .set("CENTRAL_MANAGER_LIST", "127.0.0.1")
        .set("MUNGE_SOCKET", munge_socket())
        .set("MULTICLUSTER", "true")
        .admin("alpha: type = cluster\n"
               "          local = true\n"
               "beta: type = cluster\n")
        .write();
    for (const auto& [name, words] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"two-clusters-failed", {"-X", "alpha", "beta"}}, {"clusters-remote-without-schedds", {"-C", "-X", "beta"}}}) {
        CommandRun run(dir.path(), oxstatus_binary(), words);
        run.env("OXBAR_CFG", dir.file("Oxbar.cfg")).name("oxstatus");
        const int status = run.run();
        EXPECT_TRUE(golden::matches("oxstatus/" + name + ".out", run.out(), status, masks())) << run.err();
    }
}

}  // namespace
