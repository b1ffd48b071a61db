// Steps run end to end: oxsubmit to the real schedd, the central manager's hold-and-defer pass starts the
// step, the schedd hands its tasks to the startds of its machines, which run them under their owner, and the
// reports carry the step through its states to the end, and into the schedd's history.
#include <sys/stat.h>

#include "integration/StepRunFixture.h"

namespace {


TEST_F(StepRunTest, AOneStepJobRunsUnderItsOwnerThroughItsStatesIntoTheHistory) {
    startCluster();
    // The submitter is another user when the test runs as root, so that the owner is not the daemons'.
    const passwd* owner = nobody();
    const uid_t uid = owner ? owner->pw_uid : ::getuid();
    const std::string job = submit("env.cmd",
                                   "#OX class = small\n#OX executable = /usr/bin/env\n#OX output = " + work("env.out") +
                                       "\n#OX error = " + work("env.err") + "\n#OX initialdir = " + work() + "\n",
                                   owner);
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "COMPLETED")) << cm_->log();
    EXPECT_TRUE(inOrder(newStates(step), {"PENDING", "starting", "RUNNING", "COMPLETED"}))
        << ::testing::PrintToString(newStates(step));

    ASSERT_TRUE(exists(work("env.out")));
    struct stat st{};
    ASSERT_EQ(::stat(work("env.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << "the output file is opened as the owner";
    const std::string env = readFile(work("env.out"));
    EXPECT_NE(env.find("OX_JOB_ID=" + job + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("OX_STEP_ID=" + step + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("OX_HOSTFILE="), std::string::npos) << env;

    // One history line for the step, with its completion code (exit 0: wait status 0).
    ASSERT_TRUE(inHistory(step)) << history();
    EXPECT_EQ(history().rfind("#oxbar-history 1\n", 0), 0u) << history();
    const auto lines = historyOf(step);
    ASSERT_EQ(lines.size(), 1u) << history();
    EXPECT_EQ(lines[0][kCompletionCode], "0") << history();
}

// A script read from standard input runs although oxsubmit's temporary copy of it is gone, also when the
// spool folders exist with mode 0700 (as the machine's schedd makes the one it shares with the startd when
// it starts first): the startd's copy of the script must reach its owner.
TEST_F(StepRunTest, AScriptFromStandardInputRunsUnderItsOwner) {
    for (const std::string& folder : {cluster_.localFolder(), cluster_.machineFolder(kOther)}) {
        ::mkdir(folder.c_str(), 0755);
        ASSERT_EQ(::mkdir((folder + "/spool").c_str(), 0700), 0) << folder;
    }
    startCluster();
    const passwd* owner = nobody();
    const uid_t uid = owner ? owner->pw_uid : ::getuid();
    auto run = oxsubmit({"-"}, owner);
    run->input("#!/bin/sh\n#OX class = small\n#OX output = " + work("stdin.out") + "\n#OX initialdir = " + work() +
               "\nid -u\necho from stdin\n");
    ASSERT_EQ(run->run(), 0) << run->out() << run->err();
    const std::string job = jobIdOf(run->out());
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(reaches(job + ".0", "COMPLETED")) << cm_->log();
    EXPECT_EQ(readFile(work("stdin.out")), std::to_string(uid) + "\nfrom stdin\n");
    ASSERT_EQ(historyOf(job + ".0").size(), 1u) << history();
    EXPECT_EQ(historyOf(job + ".0")[0][kCompletionCode], "0") << history();
}

// A task creates its files with the umask its submitter had, not a fixed one: with 077 others get nothing.
TEST_F(StepRunTest, ATaskCreatesItsFilesWithItsSubmittersUmask) {
    startCluster();
    const passwd* owner = nobody();
    const uid_t uid = owner ? owner->pw_uid : ::getuid();
    struct Case {
        mode_t umask;
        mode_t mode;
        std::string name;
        std::string job;
    } cases[] = {{077, 0600, "umask077", ""}, {022, 0644, "umask022", ""}};
    for (Case& c : cases) {
        // oxsubmit inherits the test's umask, as it would the user's shell's.
        const mode_t before = ::umask(c.umask);
        c.job = submit(c.name + ".cmd",
                       "#OX class = small\n#OX executable = /bin/true\n#OX output = " + work(c.name + ".out") +
                           "\n#OX error = " + work(c.name + ".err") + "\n#OX initialdir = " + work() + "\n",
                       owner);
        ::umask(before);
        ASSERT_FALSE(c.job.empty());
    }
    for (const Case& c : cases) {
        ASSERT_TRUE(reaches(c.job + ".0", "COMPLETED")) << cm_->log();
        for (const std::string& file : {work(c.name + ".out"), work(c.name + ".err")}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 07777, c.mode) << file;
            EXPECT_EQ(st.st_uid, uid) << file;
        }
    }
}

TEST_F(StepRunTest, ASecondStepRunsAfterTheFirstWhenItsDependencyHoldsElseItIsNotRun) {
    startCluster();
    // prep ends with 3: the step that wants prep == 0 is Not Run, the one that wants prep != 0 runs after it.
    const std::string step = "#OX step_name = prep\n" + gatedStep("small", "prep.go", 3) + "#OX end_step\n";
    const std::string ok = submit("ok.cmd", "#OX step_name = prep\n" + gatedStep("small", "okprep.go") +
                                                "#OX end_step\n#OX step_name = after\n#OX dependency = (prep == 0)\n" +
                                                gatedStep("small", "okafter.go") + "#OX end_step\n");
    const std::string no = submit("no.cmd", step + "#OX step_name = after\n#OX dependency = (prep == 0)\n" +
                                                gatedStep("small", "noafter.go") + "#OX end_step\n");
    const std::string other = submit("ne.cmd", "#OX step_name = prep\n" + gatedStep("small", "neprep.go", 3) +
                                                   "#OX end_step\n#OX step_name = after\n#OX dependency = (prep != 0)\n" +
                                                   gatedStep("small", "neafter.go") + "#OX end_step\n");
    ASSERT_FALSE(ok.empty());
    ASSERT_FALSE(no.empty());
    ASSERT_FALSE(other.empty());

    // While the first steps run, the second ones wait.
    for (const std::string& job : {ok, no, other}) ASSERT_TRUE(reaches(job + ".0", "RUNNING")) << cm_->log();
    ASSERT_TRUE(moreCycles(2));
    for (const std::string& job : {ok, no, other}) EXPECT_EQ(markCount("start", job + ".1"), 0);

    open("okprep.go");
    open("prep.go");
    open("neprep.go");
    open("okafter.go");
    open("neafter.go");
    open("noafter.go");
    ASSERT_TRUE(reaches(ok + ".1", "COMPLETED")) << cm_->log();
    ASSERT_TRUE(reaches(other + ".1", "COMPLETED")) << cm_->log();
    ASSERT_TRUE(reaches(no + ".1", "NOTRUN")) << cm_->log();
    EXPECT_EQ(markCount("start", no + ".1"), 0);
    // Each second step started only after its first step had ended.
    for (const std::string& job : {ok, other}) {
        const auto all = marks();
        auto first_end = std::find(all.begin(), all.end(), std::vector<std::string>{"end", job + ".0"});
        auto second_start = std::find_if(all.begin(), all.end(), [&](const std::vector<std::string>& m) {
            return m.size() >= 2 && m[0] == "start" && m[1] == job + ".1";
        });
        ASSERT_NE(second_start, all.end());
        EXPECT_LT(first_end, second_start) << job;
    }
    // The job of a step that was not run goes to the history too, its first step with its exit code 3.
    ASSERT_TRUE(inHistory(no + ".1")) << history();
    const auto prep = historyOf(no + ".0");
    ASSERT_EQ(prep.size(), 1u) << history();
    EXPECT_EQ(prep[0][kCompletionCode], std::to_string(3 << 8)) << history();
}

TEST_F(StepRunTest, ATwoNodeStepWaitsForTheSecondMachineThenRunsOnBothWithBothInItsHostFile) {
    startCluster(false);
    const std::string job =
        submit("two.cmd", "#OX node = 2\n#OX job_type = parallel\n" + gatedStep("small", "two.go") + "#OX end_step\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(cm_->waitFor("Job " + job + " is to be put in jobpath Btree"));
    // One machine is not enough: a few passes later the step is still idle.
    ASSERT_TRUE(moreCycles(3));
    for (const std::string& state : newStates(step)) EXPECT_NE(state, "PENDING");

    startOther();
    ASSERT_TRUE(reaches(step, "RUNNING")) << cm_->log();
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return markCount("start", step) == 2; }, 60000)) << readFile(work("marks"));
    for (const auto& m : marks()) {
        if (m[0] != "start") continue;
        const std::set<std::string> machines(m.begin() + 2, m.end());
        EXPECT_EQ(machines, (std::set<std::string>{host_name(), kOther}));
    }
    open("two.go");
    EXPECT_TRUE(reaches(step, "COMPLETED")) << cm_->log();
}

TEST_F(StepRunTest, AHardWallClockLimitEndsTheStepAndLeavesNoProcess) {
    startCluster();
    // The gate never opens: only the limit ends the task.
    const std::string job =
        submit("limit.cmd", "#OX wall_clock_limit = 00:00:05\n" + gatedStep("large", "never.go") + "#OX end_step\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "RUNNING")) << cm_->log();
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return taskPid(step) > 0; }, 60000));
    const pid_t pid = taskPid(step);
    EXPECT_TRUE(cm_->waitFor("Step " + step + " exceeded the hard wallclock limit\n", 1, 60000)) << cm_->log();
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            const std::vector<std::string> states = newStates(step);
            return !states.empty() && states.back() != "RUNNING" && states.back() != "starting" &&
                   states.back() != "PENDING";
        },
        60000))
        << cm_->log();
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return processGone(pid); }, 30000)) << "task " << pid << " still runs";
    EXPECT_EQ(markCount("end", step), 0) << "the task was ended, it did not end by itself";
}

TEST_F(StepRunTest, SubmitWithSReturnsOnlyAfterEveryStepOfItsJobEnded) {
    startCluster();
    writeFile(work("s.cmd"), "#!/bin/sh\n#OX step_name = a\n" + gatedStep("small", "sa.go") +
                                 "#OX end_step\n#OX step_name = b\n#OX dependency = (a == 0)\n" +
                                 gatedStep("small", "sb.go") + "#OX end_step\n");
    auto run = oxsubmit({"-s", work("s.cmd")});
    run->start();
    const std::string job = host_name() + ".1";
    ASSERT_TRUE(reaches(job + ".0", "RUNNING")) << cm_->log();
    EXPECT_TRUE(run->running());
    open("sa.go");
    ASSERT_TRUE(reaches(job + ".1", "RUNNING")) << cm_->log();
    ASSERT_TRUE(moreCycles(1));
    EXPECT_TRUE(run->running()) << "the second step still runs";
    open("sb.go");
    ASSERT_EQ(run->wait(60000), 0) << run->out() << run->err();
    // Both steps had ended when the command returned.
    EXPECT_EQ(markCount("end", job + ".0"), 1);
    EXPECT_EQ(markCount("end", job + ".1"), 1);
    EXPECT_TRUE(inHistory(job + ".0")) << history();
    EXPECT_TRUE(inHistory(job + ".1")) << history();
}

TEST_F(StepRunTest, AStartdThatRefusesAForeignUsersStepKeepsItOffThatMachineForTheRejectDeferInterval) {
    const passwd* other = nobody();
    if (!other) GTEST_SKIP() << "needs root and the user nobody";
    const group* grp = ::getgrgid(other->pw_gid);
    ASSERT_NE(grp, nullptr);
    // The other machine's startd runs as the Oxbar user (nobody) and not as root: it runs only nobody's
    // steps. The other daemons run as root. The step's requirements name that machine alone.
    constexpr int kDefer = 8;
    cluster_.setOxbarUser(other->pw_name, grp->gr_name);
    cluster_.set("NEGOTIATOR_REJECT_DEFER", std::to_string(kDefer));
    const std::string machine = kOther;
    cluster_.giveFolder(machine, other->pw_uid, other->pw_gid);
    cluster_.setFor(machine, "EXECUTE", cluster_.machineFolder(machine));
    startCluster(false);
    node2_ = cluster_.startdOf(machine);
    node2_->runAs(other->pw_uid, other->pw_gid, program_for_others("peers/Oxbar_startd"));
    node2_->start();
    ASSERT_TRUE(cm_->waitFor(available(machine), 1, 60000)) << cm_->log();

    const std::string job = submit("far.cmd", gatedStep("small", "far.go") + "#OX requirements = (Machine == \"" +
                                                  machine + "\")\n#OX end_step\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    const std::string rejected = "Adding rejected_step_mach to rejectqueue for step " + step + " on machine " + machine;
    ASSERT_TRUE(cm_->waitFor(rejected, 1, 60000)) << cm_->log();
    // Back to idle, the step is not placed on that machine while the record is in the reject queue; then it is tried
    // again (and refused again), no sooner than the interval after the first refusal.
    ASSERT_TRUE(reaches(step, "IDLE")) << cm_->log();
    const std::string released = "Removing rejected_step_mach from rejectqueue for Step " + step +
                                 " rejected by machine " + machine;
    ASSERT_TRUE(cm_->waitFor(released, 1, 60000)) << cm_->log();
    ASSERT_TRUE(cm_->waitFor(rejected, 2, 60000)) << cm_->log();
    const std::string log = cm_->log();
    const size_t first = log.find(rejected), release = log.find(released), second = log.find(rejected, first + 1);
    EXPECT_LT(release, second);
    // Between the first refusal and its release no start was sent for the step.
    const std::vector<std::string> between = statesIn(log.substr(first, release - first), step);
    EXPECT_EQ(std::count(between.begin(), between.end(), "PENDING"), 0) << ::testing::PrintToString(between);
    EXPECT_EQ(markCount("start", step), 0) << "a foreign user's task never runs";
    // The log's time stamps ("MM/DD HH:MM:SS ") of the two refusals are the interval apart at least.
    auto stamp = [&](size_t at) {
        const size_t line = log.rfind('\n', at) + 1;
        const std::string t = log.substr(line + 6, 8);
        return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stoi(t.substr(6, 2));
    };
    EXPECT_GE((stamp(second) - stamp(first) + 86400) % 86400, kDefer - 1);
}

}  // namespace
