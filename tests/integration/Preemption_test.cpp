// Preemption end to end on the real daemons: a high step suspends a low one, which resumes on its machine
// after it; an urgent step vacates a low one, which reruns; oxpreempt suspends and resumes by hand and
// refuses other users; a suspended step cancelled leaves no process; a preempted-job report from an ordinary
// user changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/ApiProcess.h"
#include "client/OxJobCommands.h"
#include "integration/StepRunFixture.h"
#include "net/AllCommands.h"
#include "net/CmdParms.h"

namespace {

std::string command(const std::string& name) {
    return std::string(OX_BINARY_DIR) + "/commands/" + name;
}

// The one-letter state of a process from /proc/<pid>/stat ('T' stopped); 0 when it is gone.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// DaemonInfo: an administrator asks the central manager to write its preemption state to its log.
class DaemonInfoRequest : public OxCmRequest {
  public:
    DaemonInfoRequest() : OxCmRequest("oxbar_test") {}
    int ask() {
        CmdParms parms(0);
        parms.data_type_flags_ = 0x80;
        return send(DAEMON_INFO, parms, OX_CM);
    }
};

class PreemptionTest : public StepRunTest {
  protected:
    void TearDown() override {
        ::unsetenv("OXBAR_CFG");
        ApiProcess::destroy();
        StepRunTest::TearDown();
    }
    // Asks for the DaemonInfo dumps and waits until the central manager has written them: their log text.
    std::string daemonInfo() {
        ::setenv("OXBAR_CFG", (cluster_.localFolder() + "/Oxbar.cfg").c_str(), 1);
        ApiProcess::destroy();
        const size_t before = cm_->log().size();
        DaemonInfoRequest().ask();
        const std::string end = "BF PR: inventory, virtual space = V";
        EXPECT_TRUE(waitSince(*cm_, before, end)) << cm_->log().substr(before);
        const std::string log = cm_->log();
        return log.size() > before ? log.substr(before) : log;
    }
    void SetUp() override {
        StepRunTest::SetUp();
        // Two machines of one starter each, both open to the three classes.
        cluster_.replaceAdmin(host_name() +
                              ": type = machine\n"
                              "          schedd_host = true\n"
                              "          class = low(1) high(1) urgent(1)\n"
                              "          max_starters = 1\n" +
                              std::string(kOther) +
                              ": type = machine\n"
                              "          class = low(1) high(1) urgent(1)\n"
                              "          max_starters = 1\n"
                              "low: type = class\n"
                              "high: type = class\n"
                              "urgent: type = class\n");
        cluster_.set("SCHEDULER_TYPE", "BACKFILL")
            .set("PREEMPTION_SUPPORT", "FULL")
            .set("PREEMPT_CLASS[high]", "ENOUGH:low")
            .set("PREEMPT_CLASS[urgent]", "ALL:low/vc");
    }

    std::unique_ptr<CommandRun> run(const std::string& name, std::vector<std::string> words,
                                    const passwd* as = nullptr) {
        std::string binary = command(name);
        if (as) run_as_other(*as, &binary, &words);
        auto r = std::make_unique<CommandRun>(work(), binary, std::move(words));
        r->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name(name);
        return r;
    }
    // A task that writes the time every second to tick.<step> until its gate file exists; a SIGTERM writes
    // "term" to that file first.
    std::string tickTask() {
        const std::string path = work("tick.sh");
        if (!exists(path))
            writeFile(path,
                      "#!/bin/sh\n"
                      "out=\"$1.$OX_STEP_ID\"; gate=\"$2\"\n"
                      "trap 'echo term >> \"$out\"; exit 143' TERM\n"
                      "echo $$ > \"$out.pid\"\n"
                      "tr -d '\\n' < \"$OX_HOSTFILE\" > \"$out.host\"\n"
                      "echo \"start $(date +%s)\" >> \"$out\"\n"
                      "n=0\n"
                      "while [ ! -e \"$gate\" ] && [ $n -lt 600 ]; do date +%s >> \"$out\"; sleep 1; "
                      "n=$((n+1)); done\n"
                      "echo end >> \"$out\"\n",
                      0755);
        return path;
    }
    std::string submitTicker(const std::string& name, const std::string& cls, const std::string& extra = "") {
        const std::string job =
            submit(name + ".cmd", "#OX class = " + cls + "\n#OX executable = " + tickTask() +
                                      "\n#OX arguments = " + work("tick") + " " + work(name + ".go") +
                                      "\n#OX initialdir = " + work() + "\n#OX wall_clock_limit = 00:10:00\n" +
                                      extra + "#OX end_step\n");
        return job.empty() ? job : job + ".0";
    }
    // Waits until the central manager has run n more backfill cycles.
    bool moreBackfillCycles(int n) const {
        const int from = cm_->count("OX: Do_hard_dispatching_time = ");
        return DaemonProcess::wait_until(
            [&] { return cm_->count("OX: Do_hard_dispatching_time = ") >= from + n; }, 60000);
    }
    // True when the central manager has moved the step to state.
    bool wasPreempted(const std::string& step, const std::string& state = "PREEMPTED") const {
        const std::vector<std::string> states = newStates(step);
        return std::find(states.begin(), states.end(), state) != states.end();
    }
    // True when the ticker's TERM trap ran and it started again afterwards.
    bool ranAgainAfterTerm(const std::string& step) const {
        return DaemonProcess::wait_until(
            [&] {
                const std::string t = ticks(step);
                const size_t term = t.find("term");
                return term != std::string::npos && t.find("start", term) != std::string::npos;
            },
            60000);
    }
    // Two low tickers running on the two machines, then a ticker of class cls running: their step ids.
    struct Three {
        std::string low1, low2, preemptor;
    };
    Three twoLowsThen(const std::string& name, const std::string& cls) {
        Three t{submitTicker("low1", "low"), submitTicker("low2", "low"), ""};
        EXPECT_TRUE(reaches(t.low1, "RUNNING")) << cm_->log();
        EXPECT_TRUE(reaches(t.low2, "RUNNING")) << cm_->log();
        t.preemptor = submitTicker(name, cls);
        EXPECT_TRUE(reaches(t.preemptor, "RUNNING")) << cm_->log();
        return t;
    }
    void endLows(const Three& t) {
        open("low1.go");
        open("low2.go");
        EXPECT_TRUE(reaches(t.low1, "COMPLETED")) << cm_->log();
        EXPECT_TRUE(reaches(t.low2, "COMPLETED")) << cm_->log();
    }
    std::string last_oxq_;  // what oxqState last read
    std::string ticks(const std::string& step) const { return readFile(work("tick." + step)); }
    // The machine the ticker runs on.
    std::string tickerHost(const std::string& step) const { return readFile(work("tick." + step + ".host")); }
    pid_t tickerPid(const std::string& step) const {
        const std::string text = readFile(work("tick." + step + ".pid"));
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
    // The longest gap, in seconds, between two successive time lines of a ticker's file.
    long longestGap(const std::string& step) const {
        std::istringstream in(ticks(step));
        long last = 0, gap = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
            const long t = std::stol(line);
            if (last) gap = std::max(gap, t - last);
            last = t;
        }
        return gap;
    }
    bool stopped(pid_t pid, int timeoutMs = 60000) const {
        return DaemonProcess::wait_until([&] { return processState(pid) == 'T'; }, timeoutMs);
    }
    bool running(pid_t pid, int timeoutMs = 60000) const {
        return DaemonProcess::wait_until(
            [&] {
                const char s = processState(pid);
                return s && s != 'T';
            },
            timeoutMs);
    }
    // Waits for the oxq standard listing of the step to show the short state (a whole column word).
    bool oxqState(const std::string& step, const std::string& state) {
        return DaemonProcess::wait_until(
            [&] {
                auto r = run("oxq", {step});
                last_oxq_ = r->run() == 0 ? r->out() : r->out() + r->err();
                if (last_oxq_.empty() || r->out().empty()) return false;
                std::istringstream in(r->out());
                for (std::string line; std::getline(in, line);) {
                    std::istringstream w(line);
                    std::vector<std::string> words;
                    for (std::string x; w >> x;) words.push_back(x);
                    if (std::find(words.begin(), words.end(), state) != words.end() &&
                        line.find(step.substr(step.find('.') + 1)) != std::string::npos)
                        return true;
                }
                return false;
            },
            60000);
    }
};

// (a) A high step suspends one low step and starts on its machine; the low step shows EP and then E, its
// processes stopped, its preemption history names the high step; after the high step it resumes there and
// completes, its output paused for as long as the high step ran.
TEST_F(PreemptionTest, AHighStepSuspendsALowOneWhichResumesAfterIt) {
    startCluster();
    const Three t = twoLowsThen("high", "high");
    ASSERT_FALSE(HasFailure());
    const std::string &low1 = t.low1, &low2 = t.low2, &high = t.preemptor;

    // Exactly one low step was preempted: the other still ticks.
    const std::string victim = wasPreempted(low1) ? low1 : low2;
    const std::string other = victim == low1 ? low2 : low1;
    EXPECT_TRUE(inOrder(newStates(victim), {"RUNNING", "PREEMPT_PENDING", "PREEMPTED"})) << cm_->log();
    EXPECT_FALSE(wasPreempted(other)) << cm_->log();
    ASSERT_GT(tickerPid(victim), 0);
    EXPECT_TRUE(stopped(tickerPid(victim)));
    EXPECT_TRUE(oxqState(victim, "E"));
    {
        auto p = run("oxq", {"-p", victim});
        ASSERT_EQ(p->run(), 0) << p->err();
        EXPECT_NE(p->out().find(high), std::string::npos) << p->out();
    }

    // The books agree with the steps while the victim is suspended.
    {
        const std::string dump = daemonInfo();
        EXPECT_NE(dump.find("BF PR: Analysis for machine "), std::string::npos) << dump;
        EXPECT_EQ(dump.find("ERROR!!!"), std::string::npos) << dump;
        EXPECT_NE(dump.find("BF PR:   - " + victim + "(r) PREEMPTED"), std::string::npos) << dump;
    }

    // The resumption's states come after this point of the log.
    const size_t before = cm_->log().size();
    open("high.go");
    ASSERT_TRUE(reaches(high, "COMPLETED")) << cm_->log();
    ASSERT_TRUE(reaches(victim, "RUNNING", 60000, before)) << cm_->log();
    EXPECT_TRUE(running(tickerPid(victim)));
    endLows(t);

    // The victim's ticks stopped while the high step ran (its own ticks give how long that was).
    std::istringstream in(ticks(high));
    std::vector<long> times;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            times.push_back(std::stol(line));
    ASSERT_FALSE(times.empty());
    EXPECT_GE(longestGap(victim), times.back() - times.front()) << ticks(victim);
    EXPECT_LE(longestGap(other), 3) << ticks(other);
}

// (b) An urgent step vacates a low one (ALL, vacate): its TERM trap runs, it goes back to Idle and runs
// again from its start.
TEST_F(PreemptionTest, AnUrgentStepVacatesALowOneWhichRunsAgain) {
    cluster_.set("PREEMPT_CLASS[urgent]", "ALL:low/vc");
    startCluster();
    const Three t = twoLowsThen("urgent", "urgent");
    ASSERT_FALSE(HasFailure());
    const std::string victim = ticks(t.low1).find("term") != std::string::npos ? t.low1 : t.low2;
    EXPECT_NE(ticks(victim).find("term"), std::string::npos) << ticks(t.low1) << ticks(t.low2);
    open("urgent.go");
    ASSERT_TRUE(reaches(t.preemptor, "COMPLETED")) << cm_->log();
    // It ran again from its start: a second start line after the term line.
    ASSERT_TRUE(ranAgainAfterTerm(victim)) << ticks(victim) << cm_->log();
    endLows(t);
}

// (b) With /uh the vacated step waits in User Hold until oxhold -r.
TEST_F(PreemptionTest, AVacateWithUserHoldWaitsForTheRelease) {
    cluster_.set("PREEMPT_CLASS[urgent]", "ALL:low/uh");
    startCluster();
    const Three t = twoLowsThen("urgent", "urgent");
    ASSERT_FALSE(HasFailure());
    const std::string victim = ticks(t.low1).find("term") != std::string::npos ? t.low1 : t.low2;
    EXPECT_TRUE(oxqState(victim, "H"));
    open("urgent.go");
    ASSERT_TRUE(reaches(t.preemptor, "COMPLETED")) << cm_->log();
    ASSERT_TRUE(moreBackfillCycles(3));
    EXPECT_TRUE(oxqState(victim, "H"));
    auto release = run("oxhold", {"-r", victim});
    ASSERT_EQ(release->run(), 0) << release->out() << release->err();
    ASSERT_TRUE(ranAgainAfterTerm(victim)) << ticks(victim) << cm_->log();
    endLows(t);
}

// (c) oxpreempt by an administrator keeps a step suspended beside a free machine until oxpreempt -r; -m vc
// requeues it; another user is refused and nothing changes; bad words print the usage.
TEST_F(PreemptionTest, OxpreemptSuspendsAndResumesByHand) {
    startCluster();
    const std::string low = submitTicker("low1", "low");
    ASSERT_TRUE(reaches(low, "RUNNING")) << cm_->log();

    if (const passwd* other = nobody()) {
        auto refused = run("oxpreempt", {low}, other);
        EXPECT_EQ(refused->run(), 255) << refused->out() << refused->err();
        ASSERT_TRUE(moreBackfillCycles(2));
        EXPECT_FALSE(wasPreempted(low, "PREEMPT_PENDING")) << cm_->log();
    }
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"-q"}, {"-m", "xx", low}}) {
        auto bad = run("oxpreempt", words);
        EXPECT_EQ(bad->run(), 255) << bad->out();
        EXPECT_NE((bad->out() + bad->err()).find("Usage: oxpreempt"), std::string::npos) << bad->out();
    }

    auto suspend = run("oxpreempt", {low});
    ASSERT_EQ(suspend->run(), 0) << suspend->out() << suspend->err();
    ASSERT_TRUE(reaches(low, "PREEMPTED")) << cm_->log();
    EXPECT_TRUE(stopped(tickerPid(low)));
    // A free machine beside it does not bring it back.
    ASSERT_TRUE(moreBackfillCycles(3));
    EXPECT_TRUE(oxqState(low, "E"));
    {
        auto p = run("oxq", {"-p", low});
        ASSERT_EQ(p->run(), 0) << p->err();
        EXPECT_NE(p->out().find("user"), std::string::npos) << p->out();
    }
    const size_t before = cm_->log().size();
    auto resume = run("oxpreempt", {"-r", low});
    ASSERT_EQ(resume->run(), 0) << resume->out() << resume->err();
    ASSERT_TRUE(reaches(low, "RUNNING", 60000, before)) << cm_->log();
    EXPECT_TRUE(running(tickerPid(low)));

    auto vacate = run("oxpreempt", {"-m", "vc", low});
    ASSERT_EQ(vacate->run(), 0) << vacate->out() << vacate->err();
    ASSERT_TRUE(ranAgainAfterTerm(low)) << ticks(low) << cm_->log();
    open("low1.go");
    EXPECT_TRUE(reaches(low, "COMPLETED")) << cm_->log();
}

// (d) A suspended step cancelled leaves no process behind.
TEST_F(PreemptionTest, CancelOfASuspendedStepLeavesNoProcess) {
    startCluster();
    const std::string low = submitTicker("low1", "low");
    ASSERT_TRUE(reaches(low, "RUNNING")) << cm_->log();
    auto suspend = run("oxpreempt", {low});
    ASSERT_EQ(suspend->run(), 0) << suspend->out() << suspend->err();
    ASSERT_TRUE(reaches(low, "PREEMPTED")) << cm_->log();
    const pid_t pid = tickerPid(low);
    ASSERT_TRUE(stopped(pid));
    auto cancel = run("oxcancel", {low});
    ASSERT_EQ(cancel->run(), 0) << cancel->out() << cancel->err();
    EXPECT_TRUE(
        DaemonProcess::wait_until([&] { return processGone(pid) || processState(pid) == 'Z'; }, 60000));
    EXPECT_TRUE(reaches(low, "REMOVED")) << cm_->log();
}

// (e) A kill -9 and restart of the central manager, the schedd or the victim's startd while a step is
// suspended keeps it Preempted and stopped; it resumes after its preemptor.
class PreemptionRestartTest : public PreemptionTest, public testing::WithParamInterface<std::string> {
  protected:
    void restart(const std::string& daemon, const std::string& victim) {
        if (daemon == "negotiator") {
            killHard(cm_);
            cluster_.writeCentralManager(collector_port_, stream_port_);
            cm_ = cluster_.negotiator();
            cm_->start();
            ASSERT_EQ(cm_->boundPort("Oxbar_negotiator_collector"), collector_port_);
            ASSERT_TRUE(cm_->waitFor(available(host_name()), 1, 60000));
        } else if (daemon == "schedd") {
            const size_t before = schedd_->log().size();
            killHard(schedd_);
            schedd_ = cluster_.schedd();
            schedd_->start();
            ASSERT_TRUE(waitSince(*schedd_, before, "Got EnableNegotiatorQueue order from "))
                << schedd_->log();
        } else {
            const std::string machine = tickerHost(victim);
            ASSERT_FALSE(machine.empty());
            const bool here = machine == host_name();
            std::unique_ptr<DaemonProcess>& startd = here ? startd_ : node2_;
            const size_t before = startd->log().size();
            killHard(startd);
            startd = here ? cluster_.startd() : cluster_.startdOf(machine);
            startd->start();
            // The victim and its preemptor, both found again.
            ASSERT_TRUE(waitSince(*startd, before, "Startd: the running table holds 2 steps"))
                << startd->log();
        }
    }
};

TEST_P(PreemptionRestartTest, ASuspendedStepOutlivesARestart) {
    startCluster();
    const Three t = twoLowsThen("high", "high");
    ASSERT_FALSE(HasFailure());
    const std::string victim = wasPreempted(t.low1) ? t.low1 : t.low2;
    ASSERT_TRUE(stopped(tickerPid(victim)));

    restart(GetParam(), victim);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(moreBackfillCycles(3));
    EXPECT_EQ(processState(tickerPid(victim)), 'T');
    ASSERT_TRUE(oxqState(victim, "E")) << last_oxq_;

    open("high.go");
    ASSERT_TRUE(reaches(t.preemptor, "COMPLETED")) << cm_->log();
    EXPECT_TRUE(running(tickerPid(victim))) << cm_->log();
    endLows(t);
}

INSTANTIATE_TEST_SUITE_P(Daemons, PreemptionRestartTest, testing::Values("negotiator", "schedd", "startd"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
