// A real Oxbar_schedd taking submissions over its port: the job it fills and stores, its refusals, JobNew to
// a central manager the test plays, SendAllJobs, the step orders, and restarts (clean and kill -9) that lose
// and duplicate no job.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>

#include "commands/CommandRun.h"
#include "integration/FakeJobIntake.h"
#include "job/JobQueue.h"
#include "integration/PeerCluster.h"

namespace {

namespace fs = std::filesystem;

class ScheddSubmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set";
        ASSERT_TRUE(collector_.listening() && intake_.listening());
        cluster_.setCentralManagerPorts(collector_.port(), intake_.port());
        cluster_.writeCentralManager();
        cluster_.writePeers();
    }
    void TearDown() override {
        if (HasFailure() && schedd_) std::cerr << "---- log ----\n" << schedd_->log() << schedd_->output() << "----\n";
    }
    // Starts the schedd, waits for its reset and enables its queue towards the central manager.
    void startSchedd(int resets = 1) {
        schedd_ = cluster_.schedd();
        schedd_->start();
        const std::string tail = " (Oxbar_schedd).\n";
        ASSERT_TRUE(schedd_->waitFor(tail, resets));
        port_ = schedd_->newestBoundPort("Oxbar_schedd");
        ASSERT_GT(port_, 0);
        ASSERT_TRUE(collector_.waitFor(SCHEDD_RESET, resets));
        ASSERT_EQ(order_with_ack(port_, ENABLE_NEGOTIATOR_QUEUE), 1);
    }
    // A folder of the spool, or the file of that name; a job's files ("job.<n>", "jcf.<n>") in its shard.
    std::string spool(const std::string& name = "") const {
        std::string rel = name;
        if (name.size() > 4 && (name.rfind("job.", 0) == 0 || name.rfind("jcf.", 0) == 0))
            rel = std::string(JobQueue::fileName(name.substr(0, 4).c_str(), std::stoi(name.substr(4))).view());
        return cluster_.localFolder() + "/spool" + (rel.empty() ? "" : "/" + rel);
    }
    std::string id(int number) const { return host_name() + "." + std::to_string(number); }

    PeerCluster cluster_;
    FakeCollector collector_;
    FakeJobIntake intake_;
    std::unique_ptr<DaemonProcess> schedd_;
    int port_ = -1;
};

TEST_F(ScheddSubmitTest, SubmissionIsFilledByTheScheddStoredAndSent) {
    startSchedd();
    Job* job = make_test_job(2, "small", {"", "(s0 == 0)"});
    // What the record claims of owner, hosts, number and state is the schedd's to set.
    job->credential()->owner_ = "root-pretender";
    job->credential()->uid_ = 4242;
    job->submit_host_ = "elsewhere";
    job->queue_date_ = 7;
    JobStep::step_cursor_t cur = nullptr;
    job->getFirstJobStep(cur)->state_ = Step::RUNNING;
    const std::string jcf = "#!/bin/sh\n#OX class = small\n#OX end_step\n#OX dependency = (s0 == 0)\n#OX end_step\n";
    SubmitAnswer a;
    submit_job(port_, job, jcf, a, "/usr/bin/notify", "host:1");
    job->rel_ref("test");
    ASSERT_TRUE(a.answered);
    ASSERT_EQ(a.code, 0) << a.message;
    ASSERT_NE(a.job, nullptr);
    EXPECT_EQ(a.job->id().c_str(), id(1));
    EXPECT_EQ(a.job->schedd_host_.c_str(), host_name());
    EXPECT_EQ(a.job->submit_host_.c_str(), host_name());  // a loopback connection comes from this host
    EXPECT_GT(a.job->queue_date_, 7);
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(a.job->owner(), me->pw_name);
    EXPECT_EQ(a.job->credential()->uid_, static_cast<int>(::getuid()));
    EXPECT_EQ(a.job->monitor_program_, "/usr/bin/notify");
    EXPECT_EQ(a.job->jcf_lines_.size(), 0);  // the submitter sent them
    cur = nullptr;
    Step* first = a.job->getFirstJobStep(cur);
    Step* second = a.job->getNextJobStep(cur);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->state(), Step::IDLE);
    EXPECT_EQ(second->id().c_str(), id(1) + ".1");
    EXPECT_EQ(second->dependency_count_, 1);
    EXPECT_EQ(first->stepVars()->group_name_, "No_Group");

    // The spool holds the job and its command file as sent (written just after the answer; the journal
    // holds them from before it).
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return fs::exists(spool("job.1")); }, 10000));
    EXPECT_EQ(DaemonProcess::read_file(spool("jcf.1")), jcf);
    ASSERT_TRUE(intake_.waitForJobs(1));
    EXPECT_EQ(intake_.taken(), std::vector<std::string>{id(1)});
    // The schedd's record counts the two idle steps.
    EXPECT_TRUE(DaemonProcess::wait_until(
        [&] {
            auto infos = collector_.reports(SCHEDD_INFO);
            if (infos.empty()) return false;
            std::vector<Element*> elems = decode_record(infos.back().record);
            auto* m = elems.empty() ? nullptr : dynamic_cast<OxMachine*>(elems[0]);
            const bool two = m && m->get_total_jobs() == 2 && m->get_idle_jobs() == 2;
            for (Element* e : elems) Element::discard(e);
            return two;
        },
        20000));
}

struct RefusalCase {
    const char* what;
    int steps;
    const char* cls;
    std::vector<std::string> dependencies;
    int code;
    const char* message;
};

TEST_F(ScheddSubmitTest, RefusalsNameTheirReasonAndStoreNothing) {
    const RefusalCase cases[] = {
        {"unknown class", 1, "huge", {}, -4, "Class \"huge\" of step 0 is not a configured class."},
        {"no steps", 0, "small", {}, -3, "The job has no steps."},
        {"later step", 2, "small", {"(s1 == 0)"}, -6, "names s1, which is not an earlier step of the job"},
        {"bad expression", 2, "small", {"", "(s0 =="}, -6, "is not valid"},
    };
    startSchedd();
    for (const RefusalCase& c : cases) {
        Job* job = make_test_job(c.steps, c.cls, c.dependencies);
        SubmitAnswer a;
        submit_job(port_, job, "#OX class = x\n", a);
        job->rel_ref("test");
        ASSERT_TRUE(a.answered) << c.what;
        EXPECT_EQ(a.code, c.code) << c.what;
        EXPECT_NE(a.message.find(c.message), std::string::npos) << c.what << ": " << a.message;
    }
    // A class a machine runs (large) passes; the refused ones took no number.
    Job* job = make_test_job(1, "large");
    SubmitAnswer ok;
    submit_job(port_, job, "#OX class = large\n", ok);
    job->rel_ref("test");
    ASSERT_EQ(ok.code, 0) << ok.message;
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return fs::exists(spool("job.1")); }, 10000));
    EXPECT_FALSE(fs::exists(spool("job.2")));
    EXPECT_TRUE(schedd_->waitFor("SubmitJob from user"));
    EXPECT_TRUE(schedd_->running());
}

TEST_F(ScheddSubmitTest, JobsRefusedByTheCentralManagerWaitForSendAllJobs) {
    intake_.answer(0);
    startSchedd();
    for (int k = 0; k < 2; ++k) {
        Job* job = make_test_job(1);
        SubmitAnswer a;
        submit_job(port_, job, "#OX class = small\n", a);
        job->rel_ref("test");
        ASSERT_EQ(a.code, 0) << a.message;
    }
    ASSERT_TRUE(intake_.waitForLists(1));
    EXPECT_TRUE(schedd_->waitFor("they wait for SendAllJobs"));
    std::vector<std::string> ids;
    ASSERT_TRUE(send_all_jobs(port_, ids));
    EXPECT_EQ(ids, (std::vector<std::string>{id(1), id(2)}));
    EXPECT_TRUE(intake_.taken().empty());
}

// Three jobs of some 23 MB each: together past the 64 MiB a record may hold, though few. Both lists (JobNew
// and SendAllJobs) are split by the jobs' encoded size, so a central manager, which reads no larger record,
// gets them all. The first JobNew (one small job) is held while the three are submitted: the next JobNew
// carries all three.
TEST_F(ScheddSubmitTest, AFewHugeJobsReachTheCentralManagerInRecordsItCanRead) {
    intake_.holdNext();
    startSchedd();
    auto submit = [&](int steps, const std::string& comment) {
        Job* job = make_test_job(steps);
        JobStep::step_cursor_t cur = nullptr;
        for (Step* step = job->getFirstJobStep(cur); step; step = job->getNextJobStep(cur))
            step->stepVars()->comment_ = comment.c_str();
        SubmitAnswer a;
        submit_job(port_, job, "#OX class = small\n", a);
        job->rel_ref("test");
        return a.code;
    };
    ASSERT_EQ(submit(1, ""), 0);
    ASSERT_TRUE(intake_.waitHeld());
    const std::string comment(1000000, 'c');
    for (int k = 0; k < 3; ++k) ASSERT_EQ(submit(23, comment), 0);
    intake_.release();
    ASSERT_TRUE(intake_.waitForJobs(4, 60000));
    EXPECT_EQ(intake_.taken(), (std::vector<std::string>{id(1), id(2), id(3), id(4)}));
    std::vector<std::string> ids;
    ASSERT_TRUE(send_all_jobs(port_, ids));
    EXPECT_EQ(ids, (std::vector<std::string>{id(1), id(2), id(3), id(4)}));
}

TEST_F(ScheddSubmitTest, NotRunStepsEndTheirJobInHistoryAndEligibleTimesAreKept) {
    startSchedd();
    Job* job = make_test_job(2);
    SubmitAnswer a;
    submit_job(port_, job, "#OX class = small\n", a);
    job->rel_ref("test");
    ASSERT_EQ(a.code, 0) << a.message;
    {
        OrderClient c(port_, JOB_ELIGIBLE_TIME, host_name());
        string step = (id(1) + ".1").c_str();
        int when = 2000000000;
        ASSERT_TRUE(c.ok() && c.stream().route(step) && c.stream().route(when) && c.sendEmpty());
    }
    ASSERT_TRUE(schedd_->waitFor("step " + id(1) + ".1 is eligible at 2000000000."));
    auto not_run = [&](const std::string& step) {
        OrderClient c(port_, JOB_NOTRUN, host_name());
        string s = step.c_str(), messages = "not runnable";
        if (!c.ok() || !c.stream().route(s) || !c.stream().route(messages) || !c.endRecord()) return -1;
        c.stream().decode();
        int ack = -1;
        return c.stream().route(ack) ? ack : -1;
    };
    EXPECT_EQ(not_run(id(1) + ".0"), 1);
    EXPECT_EQ(not_run(id(7) + ".0"), 1);  // a step it does not have: logged, answered
    EXPECT_TRUE(schedd_->waitFor("for step " + id(7) + ".0, which this schedd does not have"));
    // One step left: the job stays, with the first step Not Run and the eligibility time of the second.
    std::vector<std::string> ids;
    std::vector<Job*> jobs;
    ASSERT_TRUE(send_all_jobs(port_, ids, &jobs));
    ASSERT_EQ(jobs.size(), 1u);
    JobStep::step_cursor_t cur = nullptr;
    Step* first = jobs[0]->getFirstJobStep(cur);
    Step* second = jobs[0]->getNextJobStep(cur);
    EXPECT_EQ(first->state(), Step::NOTRUN);
    EXPECT_EQ(second->eligibility_time_, 2000000000);
    for (Job* j : jobs) j->rel_ref("test");

    EXPECT_EQ(not_run(id(1) + ".1"), 1);
    ASSERT_TRUE(schedd_->waitFor("Job " + id(1) + " moved to history."));
    EXPECT_FALSE(fs::exists(spool("job.1")));
    EXPECT_FALSE(fs::exists(spool("jcf.1")));
    // The journal's removal record keeps number 1 from coming back until a checkpoint stores the counter.
    EXPECT_FALSE(DaemonProcess::read_file(spool("journal.1")).empty());
    const std::string history = DaemonProcess::read_file(spool("history"));
    EXPECT_EQ(history.rfind("#oxbar-history 1\n", 0), 0u);
    EXPECT_EQ(DaemonProcess::count_in(history, "\n" + id(1) + "\tintake\t"), 2);
    // Its steps are gone with it.
    EXPECT_EQ(not_run(id(1) + ".1"), 1);
    EXPECT_TRUE(schedd_->waitFor("for step " + id(1) + ".1, which this schedd does not have"));
    ids.clear();
    ASSERT_TRUE(send_all_jobs(port_, ids));
    EXPECT_TRUE(ids.empty());
}

TEST_F(ScheddSubmitTest, RestartReadsTheSpoolAndSendsEachJobOnce) {
    startSchedd();
    for (int k = 0; k < 3; ++k) {
        Job* job = make_test_job(1 + k % 2);
        SubmitAnswer a;
        submit_job(port_, job, "#OX class = small\n", a);
        job->rel_ref("test");
        ASSERT_EQ(a.code, 0) << a.message;
    }
    ASSERT_TRUE(intake_.waitForJobs(3));
    schedd_->signal(SIGTERM);
    ASSERT_EQ(schedd_->waitExit(), 0);
    startSchedd(2);
    EXPECT_TRUE(schedd_->waitFor("Read 3 jobs from the spool"));
    // The restarted schedd sends its jobs when asked, and no JobNew for them.
    std::vector<std::string> ids;
    ASSERT_TRUE(send_all_jobs(port_, ids));
    EXPECT_EQ(ids, (std::vector<std::string>{id(1), id(2), id(3)}));
    Job* job = make_test_job(1);
    SubmitAnswer a;
    submit_job(port_, job, "#OX class = small\n", a);
    job->rel_ref("test");
    ASSERT_EQ(a.code, 0) << a.message;
    EXPECT_EQ(a.job->id().c_str(), id(4));
    ASSERT_TRUE(intake_.waitForJobs(4));
    EXPECT_EQ(intake_.taken(), (std::vector<std::string>{id(1), id(2), id(3), id(4)}));
}

// oxsubmit, the real command and library call, against the real schedd on its local socket.
TEST_F(ScheddSubmitTest, OxsubmitFilesAJobCommandFileThroughTheSchedd) {
    startSchedd();
    const std::string folder = cluster_.localFolder();
    auto oxsubmit = [&](std::vector<std::string> words, const std::string& input = "") {
        auto run = std::make_unique<CommandRun>(folder, std::string(OX_BINARY_DIR) + "/commands/oxsubmit",
                                                std::move(words));
        run->env("OXBAR_CFG", folder + "/Oxbar.cfg").env("TMPDIR", folder);
        run->input(input);
        return run;
    };
    const std::string twoSteps =
        "#!/bin/sh\n#OX job_name = nightly\n#OX class = small\n#OX step_name = prep\n#OX end_step\n"
        "#OX step_name = run\n#OX dependency = (prep == 0)\n#OX end_step\necho run\n";
    std::ofstream(folder + "/two.cmd") << twoSteps;
    auto run = oxsubmit({"-P", folder + "/two.cmd"});
    ASSERT_EQ(run->run(), 0) << run->err();
    const std::string out = run->out();
    EXPECT_NE(out.find("Credential::uid           :" + std::to_string(::getuid()) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("oxsubmit: The job \"" + id(1) + "\" with 2 job steps has been submitted.\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return fs::exists(spool("job.1")); }, 10000));
    EXPECT_EQ(DaemonProcess::read_file(spool("jcf.1")), twoSteps);

    auto fromStdin = oxsubmit({"-"}, "#!/bin/sh\n#OX class = large\necho one\n");
    ASSERT_EQ(fromStdin->run(), 0) << fromStdin->err();
    EXPECT_EQ(fromStdin->out(), "oxsubmit: The job \"" + id(2) + "\" has been submitted.\n");

    auto refused = oxsubmit({"-"}, "#!/bin/sh\n#OX class = huge\necho one\n");
    EXPECT_NE(refused->run(), 0);
    EXPECT_NE(refused->err().find("Class \"huge\" of step 0 is not a configured class."), std::string::npos)
        << refused->err();
    EXPECT_NE(refused->err().find("2512-051 This job has not been submitted"), std::string::npos);
    ASSERT_TRUE(intake_.waitForJobs(2));
    EXPECT_EQ(intake_.taken(), (std::vector<std::string>{id(1), id(2)}));
}

TEST_F(ScheddSubmitTest, KillDuringABurstLosesAndDuplicatesNoJob) {
    startSchedd();
    constexpr int kSubmitters = 8;
    std::mutex m;
    std::set<std::string> accepted;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                Job* job = make_test_job(1);
                SubmitAnswer a;
                submit_job(port_, job, "#OX class = small\n", a);
                job->rel_ref("test");
                if (!a.answered) break;  // the schedd is gone
                if (a.code == 0) {
                    std::lock_guard<std::mutex> l(m);
                    accepted.insert(a.job->id().c_str());
                }
                ++answered;
            }
        });
    }
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return answered >= 60; }, 60000));
    schedd_->kill();
    stop = true;
    for (auto& t : threads) t.join();
    ASSERT_GE(accepted.size(), 60u);

    startSchedd(2);
    std::vector<std::string> ids;
    ASSERT_TRUE(send_all_jobs(port_, ids));
    const std::set<std::string> after(ids.begin(), ids.end());
    EXPECT_EQ(after.size(), ids.size()) << "a job was sent twice";
    for (const std::string& job : accepted) EXPECT_TRUE(after.count(job)) << job << " was lost";
    // A job the kill cut short before its answer may be there or not; none has a number handed out again.
    int highest = 0;
    for (const std::string& job : ids) highest = std::max(highest, std::stoi(job.substr(job.rfind('.') + 1)));
    Job* job = make_test_job(1);
    SubmitAnswer a;
    submit_job(port_, job, "#OX class = small\n", a);
    job->rel_ref("test");
    ASSERT_EQ(a.code, 0) << a.message;
    EXPECT_GT(a.job->number_, highest);
    // Its files are written just after its answer.
    const std::string last = "job." + std::to_string(a.job->number_);
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return fs::exists(spool(last)); }, 10000));
    for (const auto& e : fs::recursive_directory_iterator(spool())) {
        const std::string name = e.path().filename().string();
        EXPECT_NE(name.rfind(".tmp.", 0), 0u) << "left over: " << name;
        if (name.rfind("jcf.", 0) == 0) {
            EXPECT_TRUE(fs::exists(spool("job." + name.substr(4)))) << name;
        }
    }
}

// Jobs that grow as the schedd fills them: every step takes the user's default class, whose name is long. A
// job whose record still fits one record of a stream is filed, answered whole and read back after a restart;
// a larger one is refused before it is filed. Neither is filed while its submitter hears of a failure.
class ScheddLargeJobTest : public ScheddSubmitTest {
  protected:
    static constexpr int kSteps = 100;

    void SetUp() override {
        // The class name brings the filled job's record to half a MiB below the bound of a record.
        Job* bare = make_test_job(kSteps, "");
        const size_t room = NetStream::kMaxRecordBytes - (size_t{512} << 10) - record_size(bare);
        bare->rel_ref("test");
        class_ = std::string(room / kSteps & ~size_t{3}, 'c');
        cluster_.admin(CmTestConfig::user() + ": type = user\n          default_class = " + class_ + "\n" +
                       class_ + ": type = class\n");
        ScheddSubmitTest::SetUp();
    }
    static size_t record_size(Job* job) {
        OxMemoryStream w;
        Element* e = job;
        Element* const& ref = e;
        EXPECT_TRUE(w.route(ref) && w.endofrecord(TRUE));
        return w.bytes().size();
    }
    // A job of steps without a class, sent with a command file of some 900 KiB of directive lines: these
    // travel in the request only.
    void submit(int steps, SubmitAnswer& a) {
        std::string text = "#!/bin/sh\n";
        for (int k = 0; k < 900; ++k) text += "#OX comment = " + std::string(1000, 'x') + "\n";
        Job* job = make_test_job(steps, "");
        job->jcf_lines_ = Job::directiveLines(text);
        submit_job(port_, job, text, a);
        job->rel_ref("test");
    }
    std::string class_;
};

TEST_F(ScheddLargeJobTest, IsFiledAndAnsweredWholeOrRefusedUnfiled) {
    startSchedd();
    SubmitAnswer tooLarge;
    submit(kSteps + 2, tooLarge);
    ASSERT_TRUE(tooLarge.answered);
    EXPECT_EQ(tooLarge.code, -3);
    EXPECT_NE(tooLarge.message.find("The job is too large: its record of "), std::string::npos)
        << tooLarge.message;

    SubmitAnswer fits;
    submit(kSteps, fits);
    ASSERT_TRUE(fits.answered);
    ASSERT_EQ(fits.code, 0) << fits.message;
    EXPECT_EQ(fits.job->id().c_str(), id(2));
    ASSERT_EQ(fits.job->stepList().size(), kSteps);
    JobStep::step_cursor_t cur = nullptr;
    EXPECT_EQ(fits.job->getFirstJobStep(cur)->stepVars()->class_name_.c_str(), class_);
    ASSERT_TRUE(intake_.waitForJobs(1));

    schedd_->signal(SIGTERM);
    ASSERT_EQ(schedd_->waitExit(), 0);
    startSchedd(2);
    EXPECT_TRUE(schedd_->waitFor("Read 1 jobs from the spool"));
    std::vector<std::string> ids;
    ASSERT_TRUE(send_all_jobs(port_, ids));
    EXPECT_EQ(ids, std::vector<std::string>{id(2)});
    EXPECT_EQ(intake_.taken(), std::vector<std::string>{id(2)});
}

// The lists of a class at submission, as a class change reads them: include_users, exclude_users,
// include_groups and exclude_groups, for the submitting Unix user and the step's group.
class ScheddClassListsTest : public ScheddSubmitTest {
protected:
    void SetUp() override {
        const passwd* me = ::getpwuid(::getuid());
        ASSERT_NE(me, nullptr);
        me_ = me->pw_name;
        cluster_.admin("small: type = class\n          include_users = " + me_ +
                       "\nlarge: type = class\n          exclude_groups = physics\n"
                       "tiny: type = class\n          include_groups = physics\n          exclude_users = " +
                       me_ + "\nphysics: type = group\n");
        ScheddSubmitTest::SetUp();
    }
    std::string me_;
};

TEST_F(ScheddClassListsTest, AUserOrGroupOutsideTheClassListsIsRefused) {
    const passwd* other = ::getuid() == 0 ? ::getpwnam("nobody") : nullptr;
    if (!other) GTEST_SKIP() << "needs root and the user nobody";
    struct Case {
        bool plain;  // submitted by nobody, else by the test's user
        const char* cls;
        const char* group;
        const char* refusal;  // the answer's message, or null when the job is taken
    };
    const Case cases[] = {
        {true, "small", "", "Class \"small\" is not valid for user \"nobody\"."},
        {false, "small", "", nullptr},
        {true, "large", "physics", "Class \"large\" is not valid for group \"physics\"."},
        {true, "large", "", nullptr},
        {true, "tiny", "", "Class \"tiny\" is not valid for group \"No_Group\"."},
        {true, "tiny", "physics", nullptr},
        {false, "tiny", "physics", "Class \"tiny\" is not valid for user \"ROOT\"."},
    };
    startSchedd();
    size_t taken = 0;
    for (const Case& c : cases) {
        const std::string what = std::string(c.plain ? "nobody" : me_) + " in " + c.cls + "/" + c.group;
        Job* job = make_test_job(1, c.cls);
        JobStep::step_cursor_t cur = nullptr;
        job->getFirstJobStep(cur)->stepVars()->group_name_ = c.group;
        SubmitAnswer a;
        submit_job(port_, job, std::string("#OX class = ") + c.cls + "\n", a, "", "",
                   c.plain ? other->pw_uid : ::getuid());
        job->rel_ref("test");
        ASSERT_TRUE(a.answered) << what;
        if (!c.refusal) {
            EXPECT_EQ(a.code, 0) << what << ": " << a.message;
            ++taken;
            continue;
        }
        std::string refusal = c.refusal;
        if (const size_t at = refusal.find("ROOT"); at != std::string::npos) refusal.replace(at, 4, me_);
        EXPECT_EQ(a.code, -4) << what;
        EXPECT_EQ(a.message, refusal) << what;
    }
    // The central manager hears of the jobs taken only.
    ASSERT_TRUE(intake_.waitForJobs(taken));
    EXPECT_EQ(intake_.taken().size(), taken);
}

// The central manager's orders, each from a daemon of another configured machine (node2) and then from the
// central manager's: only the central manager's are obeyed, until the master names another one.
TEST_F(ScheddSubmitTest, OrdersComeFromTheCentralManagersMachineOnly) {
    startSchedd();
    Job* job = make_test_job(1);
    SubmitAnswer a;
    submit_job(port_, job, "#OX class = small\n", a);
    job->rel_ref("test");
    ASSERT_EQ(a.code, 0) << a.message;
    JobStep::step_cursor_t cur = nullptr;
    Step* step = a.job->getFirstJobStep(cur);
    string stepId = step->id();
    // One order from host: its fields, then its answer (one int), -1 when none came.
    auto order = [&](int code, const std::string& host, const std::function<bool(OxStream&)>& fields) {
        OrderClient c(port_, code, host);
        if (!c.ok() || !fields(c.stream()) || !c.endRecord()) return -100;
        c.stream().decode();
        int ack = -1;
        return c.stream().route(ack) ? ack : -1;
    };
    auto prio = [&](OxStream& s) {
        int value = 99;
        return s.route(stepId) && s.route(value);
    };
    auto favour = [&](OxStream& s) {
        int flags = Step::kFlagFavored;
        int64_t zero = 0;
        return s.route(stepId) && s.route(flags) && s.route32(zero) && s.route32(zero) && s.route32(zero);
    };
    auto notRun = [&](OxStream& s) {
        string messages = "not runnable";
        return s.route(stepId) && s.route(messages);
    };
    auto start = [&](OxStream& s) {
        step->dispatch_time_ = 1700000000;
        s.setRouteFlag(0x32000000u + JOB_START);
        Element* const e = step;
        return s.route(stepId) && s.route(e);
    };
    const std::string other = PeerCluster::kSecondMachine;
    EXPECT_EQ(order(JOB_PRIO, other, prio), -1);
    EXPECT_EQ(order(JOB_FLAGS, other, favour), -1);
    EXPECT_EQ(order(JOB_NOTRUN, other, notRun), -1);
    EXPECT_EQ(order(JOB_START, other, start), -1);
    {
        OrderClient all(port_, SEND_ALL_JOBS, other);
        ASSERT_TRUE(all.ok() && all.endRecord());
        all.stream().decode();
        Element* e = nullptr;
        EXPECT_FALSE(Element::route_decode(all.stream(), e) && e) << "the job list went to " << other;
        if (e) Element::discard(e);
    }
    for (const char* name : {"JOB_PRIO", "JOB_FLAGS", "JOB_NOTRUN", "JobStart", "SendAllJobs"})
        EXPECT_TRUE(schedd_->waitFor(std::string(name) + " from " + other +
                                     " refused: only the central manager (" + host_name() + ") gives it.\n"))
            << name;
    // The step is as submitted; the central manager's own order is obeyed.
    auto kept = [&](int* priority, int* flags, int* state) {
        std::vector<std::string> ids;
        std::vector<Job*> jobs;
        if (!send_all_jobs(port_, ids, &jobs) || jobs.size() != 1) return false;
        JobStep::step_cursor_t c = nullptr;
        Step* st = jobs[0]->getFirstJobStep(c);
        *priority = st->stepVars()->user_priority_;
        *flags = st->flags_;
        *state = st->state();
        for (Job* j : jobs) j->rel_ref("test");
        return true;
    };
    int priority = 0, flags = 0, state = 0;
    ASSERT_TRUE(kept(&priority, &flags, &state));
    EXPECT_EQ(priority, 50);
    EXPECT_EQ(flags & Step::kFlagFavored, 0);
    EXPECT_EQ(state, Step::IDLE);
    EXPECT_EQ(order(JOB_PRIO, host_name(), prio), 1);
    ASSERT_TRUE(kept(&priority, &flags, &state));
    EXPECT_EQ(priority, 99);

    // After a fail-over the master names the alternate: its orders are obeyed, the former manager's not.
    {
        OrderClient notice(port_, CM_NOTIFY, host_name());
        string name = other.c_str();
        ASSERT_TRUE(notice.ok() && notice.stream().route(name) && notice.sendEmpty());
    }
    ASSERT_TRUE(schedd_->waitFor("The master names " + other + " as the central manager."));
    EXPECT_EQ(order(JOB_FLAGS, other, favour), 1);
    EXPECT_EQ(order(JOB_PRIO, host_name(), prio), -1);
    EXPECT_TRUE(schedd_->waitFor("JOB_PRIO from " + host_name() + " refused: only the central manager (" +
                                 other + ") gives it.\n"));
    EXPECT_TRUE(schedd_->running());
}

// State changes with no submission after them keep the journal within its bound: the checkpoint they make
// due runs without waiting for the next submission (a large job that only runs would fill the disk).
TEST_F(ScheddSubmitTest, StateChangesAloneCheckpointTheJournal) {
    // No timer of the schedd comes round during the test: the changes themselves hand the checkpoint on.
    cluster_.set("MACHINE_UPDATE_INTERVAL", "600");
    cluster_.writePeers();
    startSchedd();
    Job* job = make_test_job(1);
    job->name_ = string(std::string(size_t{900} << 10, 'n').c_str());  // each record of the job near 1 MiB
    SubmitAnswer a;
    submit_job(port_, job, "#OX class = small\n", a);
    job->rel_ref("test");
    ASSERT_EQ(a.code, 0) << a.message;
    const std::string step = id(1) + ".0";
    // Over the journal's 32 MiB in priority changes.
    for (int prio = 1; prio <= 40; ++prio) {
        OrderClient c(port_, JOB_PRIO, host_name());
        string s = step.c_str();
        ASSERT_TRUE(c.ok() && c.stream().route(s) && c.stream().route(prio) && c.endRecord());
        c.stream().decode();
        int ack = -1;
        ASSERT_TRUE(c.stream().route(ack));
        ASSERT_EQ(ack, 1);
    }
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return !fs::exists(spool("journal.1")); }, 30000))
        << fs::file_size(spool("journal.1")) << " bytes in the first journal";
    EXPECT_TRUE(fs::exists(spool("journal.2")));
}

// The submitter's umask is kept as sent, for the startd; one no process can have is refused.
TEST_F(ScheddSubmitTest, TheSubmittersUmaskIsKeptWithinWhatAProcessCanHave) {
    startSchedd();
    const struct {
        int umask;
        int code;
    } cases[] = {{077, 0}, {0, 0}, {-1, -3}, {01000, -3}};
    for (const auto& c : cases) {
        Job* job = make_test_job(1, "small");
        JobStep::step_cursor_t cur = nullptr;
        job->getFirstJobStep(cur)->stepVars()->umask_ = c.umask;
        SubmitAnswer a;
        submit_job(port_, job, "#OX class = small\n", a);
        job->rel_ref("test");
        ASSERT_TRUE(a.answered) << c.umask;
        EXPECT_EQ(a.code, c.code) << c.umask << ": " << a.message;
        if (c.code != 0) {
            EXPECT_EQ(a.message,
                      "Step 0: umask = " + std::to_string(c.umask) + " is out of range (0 to 511).");
            continue;
        }
        ASSERT_NE(a.job, nullptr);
        cur = nullptr;
        EXPECT_EQ(a.job->getFirstJobStep(cur)->stepVars()->umask_, c.umask);
    }
}

}  // namespace
