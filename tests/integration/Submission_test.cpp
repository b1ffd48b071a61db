// Submission end to end: oxsubmit to the real Oxbar_schedd, which stores the job and sends it to the real
// Oxbar_negotiator, which files its steps in the queues of their states.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "commands/CommandRun.h"
#include "integration/FakeJobIntake.h"
#include "integration/PeersFixture.h"

namespace {

class SubmissionTest : public PeersTest {
protected:
    // Starts the cluster and waits until the schedd may send jobs (its reset is done).
    void startCluster() {
        startAll();
        ASSERT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from "));
    }
    std::unique_ptr<CommandRun> oxsubmit(std::vector<std::string> words, const std::string& input = "") {
        const std::string folder = cluster_.localFolder();
        auto run = std::make_unique<CommandRun>(folder, std::string(OX_BINARY_DIR) + "/commands/oxsubmit",
                                                std::move(words));
        run->env("OXBAR_CFG", folder + "/Oxbar.cfg").env("TMPDIR", folder);
        run->input(input);
        return run;
    }
    // Submits text from standard input; the job's id, or "" (with a test failure) when it was refused.
    std::string submit(const std::string& text) {
        auto run = oxsubmit({"-"}, text);
        EXPECT_EQ(run->run(), 0) << run->err();
        const std::string out = run->out();
        const size_t open = out.find('"');
        const size_t close = out.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) {
            ADD_FAILURE() << "no job id in: " << out;
            return "";
        }
        return out.substr(open + 1, close - open - 1);
    }
    std::string filed(const std::string& job) const { return "Job " + job + " is to be put in jobpath Btree"; }
    // The states the central manager moved the step to, in order ("OX: Step <id>: state change
    // A(old)->B(cur)->C(new)" gives C).
    std::vector<std::string> newStates(const std::string& step) const {
        const std::string head = "OX: Step " + step + ": state change ";
        const std::string log = cm_->log();
        std::vector<std::string> states;
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            const size_t arrow = line.rfind("->");
            if (arrow != std::string::npos && line.size() > arrow + 7)
                states.push_back(line.substr(arrow + 2, line.size() - arrow - 7));
        }
        return states;
    }
    // True when the step is moved to state within the bound; after, the state it was moved to before.
    bool reaches(const std::string& step, const std::string& state, int timeoutMs = 30000,
                 const std::string& after = "") const {
        return DaemonProcess::wait_until(
            [&] {
                const std::vector<std::string> states = newStates(step);
                auto from = states.begin();
                if (!after.empty()) from = std::find(states.begin(), states.end(), after);
                return from != states.end() && std::find(from, states.end(), state) != states.end();
            },
            timeoutMs);
    }
    // Occurrences of text in the central manager's log after offset (the whole log when it was started
    // afresh and is shorter).
    int countSince(size_t offset, const std::string& text) const {
        const std::string log = cm_->log();
        return DaemonProcess::count_in(log.size() >= offset ? log.substr(offset) : log, text);
    }
    static std::string user() {
        const passwd* pw = ::getpwuid(::getuid());
        return pw ? pw->pw_name : "";
    }
};

TEST_F(SubmissionTest, OneAndTwoStepJobsAreStoredSentAndFiledOnce) {
    startCluster();
    // Held, so that no step runs and ends (and leaves the queue) before the restarts.
    const std::string folder = cluster_.localFolder();
    std::ofstream(folder + "/one.cmd") << "#!/bin/sh\n#OX class = small\n#OX hold = user\necho one\n";
    auto one = oxsubmit({folder + "/one.cmd"});
    ASSERT_EQ(one->run(), 0) << one->err();
    const std::string first = host_name() + ".1";
    EXPECT_EQ(one->out(), "oxsubmit: The job \"" + first + "\" has been submitted.\n");

    auto two = oxsubmit({"-"}, "#!/bin/sh\n#OX class = small\n#OX hold = user\n#OX step_name = a\n#OX end_step\n"
                               "#OX step_name = b\n#OX dependency = (a == 0)\n#OX end_step\necho two\n");
    ASSERT_EQ(two->run(), 0) << two->err();
    const std::string second = host_name() + ".2";
    EXPECT_EQ(two->out(), "oxsubmit: The job \"" + second + "\" with 2 job steps has been submitted.\n");

    ASSERT_TRUE(cm_->waitFor(filed(first)));
    ASSERT_TRUE(cm_->waitFor(filed(second)));
    EXPECT_EQ(cm_->count(filed(first)), 1);
    EXPECT_EQ(cm_->count(filed(second)), 1);

    // A restarted schedd and then a restarted central manager: every job is filed exactly once more by the
    // new central manager and never twice.
    schedd_->signal(SIGTERM);
    ASSERT_EQ(schedd_->waitExit(), 0);
    schedd_ = cluster_.schedd();
    schedd_->start();
    ASSERT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from ", 2));
    ASSERT_EQ(cm_->count(filed(first)), 1) << "the restarted schedd's jobs are known already";
    const size_t before = cm_->log().size();
    restartCentralManager();
    ASSERT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from ", 3));
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return countSince(before, filed(second)) >= 1; }, 30000));
    EXPECT_EQ(countSince(before, filed(first)), 1);
    EXPECT_EQ(countSince(before, filed(second)), 1);
}

TEST_F(SubmissionTest, AStepThePolicyCannotRunEndsNotRunAtItsSchedd) {
    startCluster();
    const std::string job = submit("#!/bin/sh\n#OX class = small\n#OX job_type = parallel\n"
                                   "#OX task_geometry = {(0,1)}\necho geo\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    EXPECT_TRUE(cm_->waitFor("Step " + step + " cannot be scheduled because of the following reasons: "));
    EXPECT_TRUE(reaches(step, "NOTRUN"));
    EXPECT_TRUE(schedd_->waitFor("Got JOB_NOTRUN order from " + host_name() + ": step " + step + " is Not Run.\n"));
}

TEST_F(SubmissionTest, AUserOverMaxqueuedWaitsNotQueuedUntilTheLimitIsRaised) {
    const std::string stanza = user() + ": type = user\n          maxqueued = ";
    cluster_.admin(stanza + "1\n");
    startCluster();
    const std::string a = submit("#!/bin/sh\n#OX class = small\necho a\n");
    const std::string b = submit("#!/bin/sh\n#OX class = small\necho b\n");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    ASSERT_TRUE(cm_->waitFor(filed(b)));
    EXPECT_TRUE(reaches(b + ".0", "NOTQUEUED"));
    for (const std::string& state : newStates(a + ".0")) EXPECT_NE(state, "NOTQUEUED");

    // The administration file now allows two queued steps; SIGHUP makes the central manager reread it.
    std::string admin = DaemonProcess::read_file(cluster_.file("Oxbar_admin"));
    const size_t at = admin.find(stanza + "1\n");
    ASSERT_NE(at, std::string::npos);
    admin.replace(at, stanza.size() + 2, stanza + "2\n");
    std::ofstream(cluster_.file("Oxbar_admin"), std::ios::trunc) << admin;
    cm_->signal(SIGHUP);
    EXPECT_TRUE(reaches(b + ".0", "IDLE", 60000, "NOTQUEUED"));
}

TEST_F(SubmissionTest, AStartDateAheadIsDeferredThenIdle) {
    startCluster();
    const time_t at = ::time(nullptr) + 6;
    char when[32];
    tm local{};
    ::localtime_r(&at, &local);
    ::strftime(when, sizeof when, "%m/%d/%Y %H:%M:%S", &local);
    const std::string job = submit("#!/bin/sh\n#OX class = small\n#OX startdate = " + std::string(when) + "\necho d\n");
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(reaches(job + ".0", "DEFERRED"));
    EXPECT_TRUE(reaches(job + ".0", "IDLE", 60000, "DEFERRED"));
}

// A plain user's hand-built record through the submission call, claiming what oxfavorjob and oxmodify -s
// give administrators only: the schedd files the step with the defaults, and the central manager lists it
// so; a user priority outside the command file's 0 to 100 is refused.
TEST_F(SubmissionTest, AHandBuiltRecordOfAPlainUserGetsNoAdministratorsField) {
    const passwd* other = ::getuid() == 0 ? ::getpwnam("nobody") : nullptr;
    if (!other) GTEST_SKIP() << "needs root and the user nobody";
    startCluster();
    const int port = schedd_->boundPort("Oxbar_schedd");
    ASSERT_GT(port, 0);
    auto firstStep = [](Job* job) {
        JobStep::step_cursor_t cur = nullptr;
        return job->getFirstJobStep(cur);
    };
    for (int prio : {1000000, -2147483647}) {
        Job* job = make_test_job(1);
        firstStep(job)->stepVars()->user_priority_ = prio;
        SubmitAnswer a;
        submit_job(port, job, "#OX class = small\n", a, "", "", other->pw_uid);
        job->rel_ref("test");
        ASSERT_TRUE(a.answered) << prio;
        EXPECT_EQ(a.code, -3) << prio;
        EXPECT_NE(a.message.find("Step 0: user_priority = " + std::to_string(prio) +
                                 " is out of range (0 to 100)."),
                  std::string::npos)
            << a.message;
    }
    Job* job = make_test_job(1);
    Step* claimed = firstStep(job);
    // Held, so that the step waits in the queues while they are listed.
    claimed->flags_ |= Step::kFlagFavored | Step::kFlagSysprioFixed | Step::kFlagUserHold;
    claimed->sysprio_ = claimed->last_sysprio_ = 2147483647;
    claimed->stepVars()->user_priority_ = 60;
    SubmitAnswer a;
    submit_job(port, job, "#OX class = small\n#OX hold = user\n", a, "", "", other->pw_uid);
    job->rel_ref("test");
    ASSERT_TRUE(a.answered);
    ASSERT_EQ(a.code, 0) << a.message;
    const std::string id = a.job->id().c_str();
    EXPECT_EQ(a.job->owner(), "nobody");
    EXPECT_EQ(firstStep(a.job)->flags_, Step::kFlagUserHold);
    ASSERT_TRUE(cm_->waitFor(filed(id)));

    const std::string folder = cluster_.localFolder();
    CommandRun oxq(folder, std::string(OX_BINARY_DIR) + "/commands/oxq", {"-l", id + ".0"});
    oxq.env("OXBAR_CFG", folder + "/Oxbar.cfg").env("TMPDIR", folder);
    ASSERT_EQ(oxq.run(), 0) << oxq.err();
    const std::string out = oxq.out();
    EXPECT_NE(out.find("        Favored Job: No\n"), std::string::npos) << out;
    EXPECT_NE(out.find("      User Priority: 60\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("2147483647"), std::string::npos) << out;
}

}  // namespace
