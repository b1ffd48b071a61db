// The user job commands end to end: oxhold, oxcancel, oxprio, oxfavorjob and oxfavoruser against the real
// central manager, schedd and startds, with steps that wait and steps that run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "client/OxJobCommands.h"

#include "client/ApiProcess.h"
#include "client/OxQuery.h"
#include "integration/StepRunFixture.h"

namespace {

class UserJobCommandsTest : public StepRunTest {
  protected:
    // Runs one of the commands (as another user when as is given); its exit status, out holding its output.
    int command(const std::string& name, std::vector<std::string> words, std::string* out = nullptr,
                const passwd* as = nullptr) {
        std::string binary = std::string(OX_BINARY_DIR) + "/commands/" + name;
        if (as) run_as_other(*as, &binary, &words);
        CommandRun run(work(), binary, std::move(words));
        run.env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").env("TMPDIR", work());
        const int rc = run.run();
        if (out) *out = run.out() + run.err();
        return rc;
    }
    // A step that waits in user hold from its submission (class small).
    std::string heldJob(const std::string& name) {
        return submit(name + ".cmd",
                      "#OX class = small\n#OX hold = user\n#OX executable = /bin/true\n#OX initialdir = " +
                          work() + "\n");
    }
    // The central manager's user priority of a step as it logs it after a change of +0.
    bool cmPriorityIs(const std::string& step, int prio) {
        const std::string line = "Changed priority of step " + step + " to " + std::to_string(prio) + "\n";
        const int before = cm_->count(line);
        std::string out;
        if (command("oxprio", {"+0", step}, &out) != 0) {
            ADD_FAILURE() << out;
            return false;
        }
        return cm_->waitFor(line, before + 1);
    }
    // What a job query of the central manager answers of a step (-1 where it answers nothing).
    struct Queried {
        int prio = -1, userHold = -1, systemHold = -1, favored = -1;
    };
    Queried queried(const std::string& stepId) {
        ::setenv("OXBAR_CFG", (cluster_.localFolder() + "/Oxbar.cfg").c_str(), 1);
        ApiProcess::destroy();
        Queried r;
        OxQueryBase* q = ox_query(OX_QUERY_JOBS);
        if (!q) return r;
        std::string id = stepId;
        char* steps[] = {id.data(), nullptr};
        int count = 0, status = 1;
        OX_element* step = nullptr;
        if (ox_set_request(q, QUERY_STEPID, steps, OX_ALL_DATA) == 0) {
            OX_element* job = ox_get_objs(q, OX_CM, nullptr, &count, &status);
            if (job && ox_get_data(job, OX_JobGetFirstStep, &step) == 0 && step) {
                ox_get_data(step, OX_StepUserPriority, &r.prio);
                ox_get_data(step, OX_StepUserHold, &r.userHold);
                ox_get_data(step, OX_StepSystemHold, &r.systemHold);
                ox_get_data(step, OX_StepFavored, &r.favored);
            }
            if (job) ox_free_objs(q);
        }
        ox_deallocate(q);
        return r;
    }
    void restartSchedd() {
        schedd_->signal(SIGTERM);
        ASSERT_EQ(schedd_->waitExit(), 0);
        const int enabled = schedd_->count("Got EnableNegotiatorQueue order from ");
        schedd_ = cluster_.schedd();
        schedd_->start();
        ASSERT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from ", 1, 60000)) << enabled;
    }
};

TEST_F(UserJobCommandsTest, HoldSystemHoldAndReleaseReachTheScheddAndTheStepRunsOnceFree) {
    startCluster(false);
    const std::string job = heldJob("held");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "HOLD")) << cm_->log();

    // A system hold by an administrator (the test's user is one: root or the Oxbar user).
    std::string out;
    ASSERT_EQ(command("oxhold", {"-s", step}, &out), 0) << out;
    EXPECT_EQ(out, "oxhold: Hold command has been sent to the central manager.\n");
    EXPECT_TRUE(
        schedd_->waitFor("Got JOB_FLAGS order from " + host_name() + ": step " + step + " flags 0x18.\n"))
        << schedd_->log();
    // Asked again: refused step by step, logged; nothing changes.
    ASSERT_EQ(command("oxhold", {"-s", step}, &out), 0) << out;
    EXPECT_TRUE(cm_->waitFor("Step " + step + " already on system hold\n"));

    // An administrator's release of a step held both ways removes the system hold only; the second removes
    // the user hold, and the step runs.
    ASSERT_EQ(command("oxhold", {"-r", step}, &out), 0) << out;
    EXPECT_TRUE(
        schedd_->waitFor("Got JOB_FLAGS order from " + host_name() + ": step " + step + " flags 0x10.\n"))
        << schedd_->log();
    EXPECT_EQ(newStates(step).back(), "HOLD");
    ASSERT_EQ(command("oxhold", {"-r", step}, &out), 0) << out;
    EXPECT_TRUE(reaches(step, "COMPLETED")) << cm_->log();

    // A type the setter would refuse, put in the record by hand: answered -1 like every refusal.
    ::setenv("OXBAR_CFG", (cluster_.localFolder() + "/Oxbar.cfg").c_str(), 1);
    ApiProcess::destroy();
    OxHoldCommand hold("oxhold");
    OxHoldParms p;
    std::string id = step;
    char* steps[] = {id.data(), nullptr};
    ASSERT_EQ(setOxHoldParms(p, 0, nullptr, nullptr, steps, nullptr), 0);
    p.hold_type_ = 7;
    EXPECT_EQ(hold.sendTransaction(p, OX_CM, nullptr), OxCmRequest::kRefused) << hold.why().c_str();
    EXPECT_TRUE(cm_->waitFor("Unknown hold command type\n"));

    // Nothing to select: the request is refused with -1.
    EXPECT_EQ(command("oxhold", {"-q", job + ".7"}, &out), 1) << out;
}

TEST_F(UserJobCommandsTest, AHoldOnARunningStepWaitsForItsNextIdleAndACancelEndsItsProcesses) {
    startCluster(false);
    const std::string job = submit("run.cmd", gatedStep("small", "run.go"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "RUNNING")) << cm_->log();
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return taskPid(step) > 0; }, 60000));
    const pid_t pid = taskPid(step);

    std::string out;
    ASSERT_EQ(command("oxhold", {step}, &out), 0) << out;
    EXPECT_TRUE(cm_->waitFor("Step " + step + " will be held when next idle\n"));
    EXPECT_TRUE(
        schedd_->waitFor("Got JOB_FLAGS order from " + host_name() + ": step " + step + " flags 0x10.\n"));
    EXPECT_FALSE(processGone(pid)) << "a hold does not stop a running step";

    ASSERT_EQ(command("oxcancel", {job}, &out), 0) << out;
    EXPECT_EQ(out, "oxcancel: Cancel command has been sent to the central manager.\n");
    EXPECT_TRUE(reaches(step, "REMOVED")) << cm_->log();
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return processGone(pid); }, 30000)) << "the task still runs";
    EXPECT_EQ(markCount("end", step), 0) << "the task was ended, it did not finish";
}

TEST_F(UserJobCommandsTest,
       AbsoluteAndRelativePrioritiesAndHoldsSurviveRestartsOfTheScheddAndTheCentralManager) {
    startCluster(false);
    const std::string job = heldJob("prio");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "HOLD")) << cm_->log();

    // Absolute, then relative with clamping at both ends.
    std::string out;
    ASSERT_EQ(command("oxprio", {"-p", "90", job}, &out), 0) << out;
    EXPECT_EQ(out, "oxprio: Priority command has been sent to the central manager.\n");
    EXPECT_TRUE(cm_->waitFor("Changed priority of step " + step + " to 90\n"));
    ASSERT_EQ(command("oxprio", {"+30", step}, &out), 0) << out;
    EXPECT_TRUE(cm_->waitFor("Changed priority of step " + step + " to 100\n"));
    ASSERT_EQ(command("oxprio", {"-135", step}, &out), 0) << out;
    EXPECT_TRUE(cm_->waitFor("Changed priority of step " + step + " to 0\n"));
    ASSERT_EQ(command("oxprio", {"+65", step}, &out), 0) << out;
    ASSERT_TRUE(
        schedd_->waitFor("Got JOB_PRIO order from " + host_name() + ": step " + step + " priority 65.\n"));
    ASSERT_EQ(command("oxhold", {"-s", step}, &out), 0) << out;
    ASSERT_TRUE(
        schedd_->waitFor("Got JOB_FLAGS order from " + host_name() + ": step " + step + " flags 0x18.\n"));

    Queried seen = queried(step);
    EXPECT_EQ(seen.prio, 65);
    EXPECT_EQ(seen.userHold, 1);
    EXPECT_EQ(seen.systemHold, 1);

    // The schedd restarted, then the central manager restarted: both come back from the schedd's spool.
    restartSchedd();
    EXPECT_TRUE(cmPriorityIs(step, 65));
    const size_t before = cm_->log().size();
    restartCentralManager();
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            const std::string log = cm_->log();
            return (log.size() >= before ? log.substr(before) : log)
                       .find("Step " + step + " enqueued HOLD\n") != std::string::npos;
        },
        60000))
        << cm_->log();
    EXPECT_TRUE(cmPriorityIs(step, 65));
    seen = queried(step);
    EXPECT_EQ(seen.prio, 65);
    EXPECT_EQ(seen.systemHold, 1);
    ASSERT_EQ(command("oxhold", {"-s", step}, &out), 0) << out;
    EXPECT_TRUE(cm_->waitFor("Step " + step + " already on system hold\n")) << cm_->log();
    ASSERT_EQ(command("oxhold", {step}, &out), 0) << out;
    EXPECT_TRUE(cm_->waitFor("Step " + step + " already on user hold\n")) << cm_->log();

    // Bad words end the command before anything is sent.
    EXPECT_EQ(command("oxprio", {"+", "5", step}, &out), 1);
    EXPECT_NE(out.find("2512-244"), std::string::npos) << out;
    EXPECT_EQ(command("oxprio", {"+5", "-p", "3", step}, &out), 1);
    EXPECT_EQ(command("oxprio", {step}, &out), 1);
}

TEST_F(UserJobCommandsTest, AnotherUsersCancelAndSystemHoldAreRefusedAndTheStepKeepsRunning) {
    const passwd* other = nobody();
    if (!other) GTEST_SKIP() << "needs root and the user nobody";
    startCluster(false);
    const std::string job = submit("mine.cmd", gatedStep("small", "mine.go"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "RUNNING")) << cm_->log();
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return taskPid(step) > 0; }, 60000));

    std::string out;
    EXPECT_EQ(command("oxcancel", {job}, &out, other), 1);
    EXPECT_NE(
        out.find("oxcancel: You are not authorized to issue this command. Only the owner of the job or the "
                 "Oxbarrow administrator may issue the oxcancel command.\n"),
        std::string::npos)
        << out;
    EXPECT_TRUE(cm_->waitFor("User nobody cannot remove step " + step + "\n")) << cm_->log();
    EXPECT_EQ(command("oxprio", {"-p", "1", job}, &out, other), 1);
    EXPECT_NE(out.find("You are not authorized"), std::string::npos) << out;
    EXPECT_EQ(command("oxhold", {"-s", job}, &out, other), 1);
    EXPECT_EQ(out,
              "oxhold: 2512-229 Only a Oxbarrow administrator is permitted to use the -s option of this "
              "command.\n");
    EXPECT_EQ(command("oxfavorjob", {job}, &out, other), 1);
    EXPECT_NE(out.find("2512-025"), std::string::npos) << out;

    EXPECT_FALSE(processGone(taskPid(step)));
    for (const std::string& s : newStates(step)) EXPECT_NE(s, "REMOVE_PENDING");
    open("mine.go");
    EXPECT_TRUE(reaches(step, "COMPLETED")) << cm_->log();
}

// A user hold of another user's step is refused by the central manager and the step waits on unheld; an
// administrator's oxcancel -f takes the machine named down and tells the schedd of the step that ran there,
// while anyone else is refused under the program name "oxcancel -f" before anything is sent.
TEST_F(UserJobCommandsTest, AnotherUsersHoldAndFlushAreRefusedAndAnAdministratorsFlushTakesTheMachineDown) {
    const passwd* other = nobody();
    if (!other) GTEST_SKIP() << "needs root and the user nobody";
    startCluster();
    // The step runs on the other machine, so that the schedd's own machine stays up to be told.
    const std::string job = submit(
        "flush.cmd", gatedStep("small", "flush.go") + "#OX requirements = (Machine == \"" + kOther + "\")\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "RUNNING")) << cm_->log();

    std::string out;
    EXPECT_EQ(command("oxhold", {step}, &out, other), 1);
    EXPECT_EQ(
        out,
        "oxhold: You are not authorized to issue this command. Only the owner of the job or the Oxbarrow "
        "administrator may issue the oxhold command.\n"
        "oxhold: 2512-231 Hold command has not been sent to the central manager.\n");
    EXPECT_TRUE(cm_->waitFor("User nobody cannot hold or release step " + step + "\n")) << cm_->log();
    EXPECT_EQ(queried(step).userHold, 0);

    EXPECT_EQ(command("oxcancel", {"-f", kOther}, &out, other), 1);
    EXPECT_EQ(out,
              "oxcancel -f: 2512-025 Only the Oxbarrow administrator is permitted to issue this command.\n");
    EXPECT_EQ(cm_->count("Got CleanMach command\n"), 0);

    ASSERT_EQ(command("oxcancel", {"-f", kOther}, &out), 0) << out;
    EXPECT_EQ(out, "oxcancel -f: Cancel command has been sent to the central manager.\n");
    EXPECT_TRUE(cm_->waitFor(std::string("CleanMachCommand: checking machine =") + kOther +
                             " with 1 steps running\n"))
        << cm_->log();
    EXPECT_TRUE(schedd_->waitFor("Got MachineDown order from " + host_name() + " for step " + step +
                                 " (1 machines).\n"))
        << schedd_->log();
    open("flush.go");
}

// A user who names a job of their own and one of another user changes neither: cancel and priority are all
// or nothing, whatever the order of the names. A record that claims the rights of a forwarding daemon (its
// command type 2) changes nothing either: the rights come from the connection.
TEST_F(UserJobCommandsTest, CancelAndPriorityAreAllOrNothingAndNoRecordSkipsTheRightsTest) {
    const passwd* other = nobody();
    if (!other) GTEST_SKIP() << "needs root and the user nobody";
    startCluster(false);
    const std::string mine = submit("mine.cmd",
                                    "#OX class = small\n#OX hold = user\n#OX executable = /bin/true\n"
                                    "#OX initialdir = " +
                                        work() + "\n",
                                    other);
    const std::string theirs = heldJob("theirs");
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(theirs.empty());
    ASSERT_TRUE(reaches(theirs + ".0", "HOLD")) << cm_->log();
    ASSERT_TRUE(reaches(mine + ".0", "HOLD")) << cm_->log();

    std::string out;
    for (const auto& words :
         {std::vector<std::string>{mine, theirs}, std::vector<std::string>{theirs, mine}}) {
        EXPECT_EQ(command("oxcancel", words, &out, other), 1) << out;
        std::vector<std::string> prio{"-p", "7"};
        prio.insert(prio.end(), words.begin(), words.end());
        EXPECT_EQ(command("oxprio", prio, &out, other), 1) << out;
    }
    EXPECT_EQ(cm_->count("Changed priority of step "), 0) << cm_->log();
    for (const std::string& s : newStates(mine + ".0")) EXPECT_NE(s, "REMOVE_PENDING");
    for (const std::string& s : newStates(theirs + ".0")) EXPECT_NE(s, "REMOVE_PENDING");

    // The forged record, sent by the other user with the library.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(other->pw_gid) != 0 || ::setuid(other->pw_uid) != 0) ::_exit(100);
        ::setenv("OXBAR_CFG", (cluster_.localFolder() + "/Oxbar.cfg").c_str(), 1);
        ApiProcess::destroy();
        OxHoldCommand hold("oxhold");
        OxHoldParms p;
        std::string id = theirs + ".0";
        char* steps[] = {id.data(), nullptr};
        setOxHoldParms(p, 2, nullptr, nullptr, steps, nullptr);
        p.command_type_ = 2;
        ::_exit(hold.sendTransaction(p, OX_CM, nullptr) == OxCmRequest::kRefused ? 0 : 101);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(cm_->waitFor("User nobody cannot hold or release step " + theirs + ".0\n")) << cm_->log();
    EXPECT_EQ(queried(theirs + ".0").userHold, 1);

    // Their own job alone: cancelled.
    EXPECT_EQ(command("oxcancel", {mine}, &out, other), 0) << out;
    EXPECT_TRUE(reaches(mine + ".0", "REMOVE_PENDING")) << cm_->log();
}

// What the central manager refuses is told as what it tested, never as sent. The commands read a
// configuration that names nobody an administrator, the central manager's does not (as after an edit that
// the central manager has not read yet).
TEST_F(UserJobCommandsTest, RefusalsOfTheCentralManagerSayWhatItTested) {
    const passwd* other = nobody();
    if (!other) GTEST_SKIP() << "needs root and the user nobody";
    cluster_.setFor("", "OXBAR_ADMIN", "nobody");
    startCluster(false);
    const std::string job = submit("theirs.cmd",
                                   "#OX class = small\n#OX hold = user\n#OX executable = /bin/true\n"
                                   "#OX initialdir = " +
                                       work() + "\n",
                                   other);
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reaches(step, "HOLD")) << cm_->log();
    std::string out;
    ASSERT_EQ(command("oxhold", {"-s", step}, &out), 0) << out;
    ASSERT_TRUE(
        schedd_->waitFor("Got JOB_FLAGS order from " + host_name() + ": step " + step + " flags 0x18.\n"));

    // The owner releases the user hold; the system hold is an administrator's to release.
    ASSERT_EQ(command("oxhold", {"-r", step}, &out, other), 0) << out;
    EXPECT_EQ(out, "oxhold: Hold command has been sent to the central manager.\n");
    ASSERT_TRUE(
        schedd_->waitFor("Got JOB_FLAGS order from " + host_name() + ": step " + step + " flags 0x8.\n"));
    const std::string releaseRefused =
        "oxhold: The central manager refused the release: no step named exists that you may release. Only "
        "the "
        "owner of a job or an Oxbarrow administrator may release it from user hold, and only an Oxbarrow "
        "administrator from system hold.\n";
    EXPECT_EQ(command("oxhold", {"-r", step}, &out, other), 1);
    EXPECT_EQ(out,
              releaseRefused + "oxhold: 2512-231 Hold command has not been sent to the central manager.\n");
    EXPECT_TRUE(cm_->waitFor("User nobody cannot release step " + step + " from system hold\n"))
        << cm_->log();
    EXPECT_EQ(command("oxhold", {"-q", "-r", step}, &out, other), 1);
    EXPECT_EQ(out, releaseRefused);

    // Favour: the command's own test passes, the central manager's administrator list does not.
    const std::string notAdmin =
        ": 2512-025 Only the Oxbarrow administrator is permitted to issue this command.\n";
    EXPECT_EQ(command("oxfavorjob", {job}, &out, other), 1);
    EXPECT_EQ(out, "oxfavorjob" + notAdmin +
                       "oxfavorjob: 2512-220 Favorjob command has not been sent to the central manager.\n");
    EXPECT_TRUE(cm_->waitFor("Oxbarrow administrator must issue ORDER_JOB command\n")) << cm_->log();
    EXPECT_EQ(command("oxfavoruser", {"-q", "nobody"}, &out, other), 1);
    EXPECT_EQ(out, "oxfavoruser" + notAdmin);
    EXPECT_TRUE(cm_->waitFor("Oxbarrow administrator must issue ORDER_USER command\n")) << cm_->log();

    const Queried seen = queried(step);
    EXPECT_EQ(seen.systemHold, 1);
    EXPECT_EQ(seen.userHold, 0);
    EXPECT_EQ(seen.favored, 0);
}

TEST_F(UserJobCommandsTest, AFavouredJobAndAFavouredUserStartFirstOnAOneStarterMachine) {
    const passwd* other = nobody();
    startCluster(false);
    // class large has one starter on this host: one step at a time.
    const std::string first = submit("a.cmd", gatedStep("large", "a.go"));
    ASSERT_TRUE(reaches(first + ".0", "RUNNING")) << cm_->log();
    const std::string b = submit("b.cmd", gatedStep("large", "b.go"));
    const std::string c = submit("c.cmd", gatedStep("large", "c.go"));
    ASSERT_TRUE(cm_->waitFor("Job " + c + " is to be put in jobpath Btree")) << cm_->log();
    std::string out;
    ASSERT_EQ(command("oxfavorjob", {c}, &out), 0) << out;
    EXPECT_EQ(out, "oxfavorjob: Favorjob command has been sent to the central manager.\n");
    EXPECT_TRUE(cm_->waitFor("Ordered step " + c + ".0\n"));
    EXPECT_EQ(queried(c + ".0").favored, 1);
    ASSERT_EQ(command("oxfavorjob", {c}, &out), 0) << out;
    EXPECT_TRUE(cm_->waitFor("Step " + c + ".0 already ordered\n"));
    open("a.go");
    ASSERT_TRUE(reaches(c + ".0", "RUNNING")) << cm_->log();
    EXPECT_FALSE(reaches(b + ".0", "RUNNING", 1)) << "the favoured job goes first";
    open("c.go");
    ASSERT_TRUE(reaches(b + ".0", "RUNNING")) << cm_->log();

    // A favoured user: nobody's step goes ahead of the steps of this user queued before it.
    if (!other) return;
    const std::string d = submit("d.cmd", gatedStep("large", "d.go"));
    const std::string e = submit("e.cmd", gatedStep("large", "e.go"), other);
    ASSERT_TRUE(cm_->waitFor("Job " + e + " is to be put in jobpath Btree")) << cm_->log();
    ASSERT_EQ(command("oxfavoruser", {"nobody"}, &out), 0) << out;
    EXPECT_TRUE(cm_->waitFor("Ordered user nobody\n")) << cm_->log();
    open("b.go");
    ASSERT_TRUE(reaches(e + ".0", "RUNNING")) << cm_->log();
    EXPECT_FALSE(reaches(d + ".0", "RUNNING", 1)) << "the favoured user goes first";
    open("e.go");
    open("d.go");
    EXPECT_TRUE(reaches(d + ".0", "COMPLETED")) << cm_->log();
}

}  // namespace
