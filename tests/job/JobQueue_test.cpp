// JobQueue: the schedd's spool of jobs in a private folder of real files.
#include "job/JobQueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/LogTestUtil.h"

namespace {

namespace fs = std::filesystem;

class JobQueueTest : public ::testing::Test {
protected:
    std::unique_ptr<JobQueue> open() { return JobQueue::open(string(dir_.dir())); }

    // A job of two steps in different states, numbered as the queue handed it out.
    static Job* make_job(int number) {
        Job* job = Job::allocate();
        job->get_ref("test");
        job->name_ = "nightly";
        job->setId("node1.example.org", number);
        job->queue_date_ = 1700000000;
        job->credential()->owner_ = "alice";
        job->credential()->uid_ = 1001;
        for (int k = 0; k < 2; ++k) {
            Step* s = Step::allocate();
            s->number_ = k;
            s->name_ = k == 0 ? "prep" : "run";
            s->state_ = k == 0 ? Step::COMPLETED : Step::IDLE;
            s->dependency_ = "(prep == 0)";
            s->stepVars()->class_name_ = "small";
            job->stepList().addStep(s);
        }
        return job;
    }

    static void release(std::vector<Job*>& jobs) {
        for (Job* j : jobs) j->rel_ref("JobQueue");
        jobs.clear();
    }

    void write_raw(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_.path(name), std::ios::binary) << bytes;
    }

    TempDir dir_;
};

TEST_F(JobQueueTest, JobWithTwoStepsAndCommandFileRoundTrip) {
    auto q = open();
    ASSERT_TRUE(q);
    Job* job = make_job(q->allocateJobNumber());
    ASSERT_TRUE(q->storeJob(job));
    ASSERT_TRUE(q->storeCommandFile(job->number_, "#OX job_name = nightly\n#OX queue\n"));
    struct stat st {};
    ASSERT_EQ(::stat(dir_.path("job.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto again = open();
    ASSERT_TRUE(again);
    std::vector<Job*> jobs = again->readJobs();
    ASSERT_EQ(jobs.size(), 1u);
    Job* back = jobs[0];
    EXPECT_EQ(back->number_, 1);
    EXPECT_EQ(back->id(), "node1.example.org.1");
    EXPECT_EQ(back->owner(), "alice");
    EXPECT_EQ(back->queue_date_, 1700000000);
    ASSERT_EQ(back->stepList().size(), 2);
    JobStep::step_cursor_t cur = nullptr;
    Step* first = back->getFirstJobStep(cur);
    Step* second = back->getNextJobStep(cur);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->state(), Step::COMPLETED);
    EXPECT_EQ(second->state(), Step::IDLE);
    EXPECT_EQ(second->name_, "run");
    EXPECT_EQ(second->stepVars()->class_name_, "small");
    string jcf;
    ASSERT_TRUE(again->readCommandFile(1, jcf));
    EXPECT_EQ(jcf, "#OX job_name = nightly\n#OX queue\n");
    release(jobs);
    job->rel_ref("test");
}

TEST_F(JobQueueTest, NumbersStartAtOneAndSurviveReopen) {
    {
        auto q = open();
        ASSERT_TRUE(q);
        EXPECT_EQ(q->allocateJobNumber(), 1);
        EXPECT_EQ(q->allocateJobNumber(), 2);
    }
    auto q = open();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->allocateJobNumber(), 3);
    // A job file on disk beyond the counter (a counter restored from an old copy) is never renumbered over.
    write_raw("next_job_number", "2\n");
    write_raw("job.7", "x");
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->allocateJobNumber(), 8);
}

TEST_F(JobQueueTest, RemovalTakesBothFiles) {
    auto q = open();
    ASSERT_TRUE(q);
    std::vector<Job*> mine = {make_job(q->allocateJobNumber()), make_job(q->allocateJobNumber())};
    ASSERT_TRUE(q->storeJobs(mine));
    ASSERT_TRUE(q->storeCommandFile(1, "a"));
    ASSERT_TRUE(q->storeCommandFile(2, "b"));
    ASSERT_TRUE(q->removeJob(1));
    EXPECT_FALSE(fs::exists(dir_.path("job.1")));
    EXPECT_FALSE(fs::exists(dir_.path("jcf.1")));
    string jcf;
    EXPECT_FALSE(q->readCommandFile(1, jcf));
    std::vector<Job*> jobs = q->readJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->number_, 2);
    release(jobs);
    EXPECT_TRUE(q->removeJob(5));  // nothing to remove is no error
    for (Job* j : mine) j->rel_ref("test");
}

TEST_F(JobQueueTest, DamagedFilesAreSkippedWithTheirNamesAndTempFilesRemoved) {
    auto q = open();
    ASSERT_TRUE(q);
    Job* one = make_job(q->allocateJobNumber());
    Job* two = make_job(q->allocateJobNumber());
    Job* three = make_job(q->allocateJobNumber());
    ASSERT_TRUE(q->storeJobs({one, two, three}));
    // job.2 cut short as a crash without the rename would never leave it; job.3 holds job 1's record.
    std::string whole = read_file(dir_.path("job.2"));
    fs::resize_file(dir_.path("job.2"), whole.size() / 2);
    fs::copy_file(dir_.path("job.1"), dir_.path("job.3"), fs::copy_options::overwrite_existing);
    write_raw(std::string(JobQueue::kTempPrefix) + "job.4.abc123", "half");
    write_raw("job.5", "");

    ScopedCapture capture;
    std::vector<Job*> jobs = q->readJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->number_, 1);
    const std::string log = capture.sink().all();
    for (const char* name : {"/job.2 ", "/job.3 ", "/job.5 "}) EXPECT_NE(log.find(name), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir_.path(std::string(JobQueue::kTempPrefix) + "job.4.abc123")));
    release(jobs);
    for (Job* j : {one, two, three}) j->rel_ref("test");
}

TEST_F(JobQueueTest, RefusesWhatIsNotAWritableFolder) {
    write_raw("plain", "x");
    fs::create_directory(dir_.path("locked"));
    fs::permissions(dir_.path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    ScopedCapture capture;
    EXPECT_FALSE(JobQueue::open(string(dir_.path("plain"))));
    EXPECT_FALSE(JobQueue::open(string(dir_.path("missing"))));
    if (::geteuid() != 0) {
        EXPECT_FALSE(JobQueue::open(string(dir_.path("locked"))));
    } else {
        // Root can write anywhere: a folder another user owns is refused all the same.
        fs::permissions(dir_.path("locked"), fs::perms::owner_all);
        ASSERT_EQ(::chown(dir_.path("locked").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(JobQueue::open(string(dir_.path("locked"))));
    }
    fs::permissions(dir_.path("locked"), fs::perms::owner_all);
    // A damaged counter refuses the spool rather than hand out numbers again.
    write_raw("next_job_number", "many\n");
    EXPECT_FALSE(open());
    EXPECT_NE(capture.sink().all().find("plain"), std::string::npos);
}

}  // namespace

namespace {

// Two-phase submission: numbers in memory, files prepared apart, one commit that installs them; a prepared
// job that is discarded leaves nothing, and its number is not handed out again.
TEST_F(JobQueueTest, PreparedJobsAppearOnlyWithTheirCommit) {
    auto q = open();
    ASSERT_TRUE(q);
    std::vector<Job*> made;
    std::vector<JobQueue::Prepared> prepared(3);
    for (int k = 0; k < 3; ++k) {
        Job* job = make_job(q->reserveJobNumber());
        job->jcf_lines_[0] = "#OX class = small";
        made.push_back(job);
        ASSERT_TRUE(q->prepare(job, "#OX class = small\n", prepared[k]));
    }
    EXPECT_EQ(prepared[2].number, 3);
    // Nothing is a job before the commit; a restart now reads none and removes the temporary files.
    EXPECT_FALSE(fs::exists(dir_.path("job.1")));
    q->discard(prepared[1]);
    ASSERT_TRUE(q->commit({&prepared[0], &prepared[2]}));
    EXPECT_TRUE(fs::exists(dir_.path("jcf.1")));
    EXPECT_FALSE(fs::exists(dir_.path("job.2")));
    EXPECT_TRUE(fs::exists(dir_.path("job.3")));
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_.dir())) files += e.is_regular_file();
    EXPECT_EQ(files, 4u);  // two jobs and their command files: their numbers are counted from the files

    // A crash between a command file's rename and its job's leaves a command file alone: it goes at start.
    write_raw("jcf.9", "#OX class = small\n");
    auto again = open();
    ASSERT_TRUE(again);
    std::vector<Job*> jobs = again->readJobs();
    EXPECT_FALSE(fs::exists(dir_.path("jcf.9")));
    EXPECT_TRUE(fs::exists(dir_.path("jcf.3")));
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1]->number_, 3);
    ASSERT_EQ(jobs[1]->jcf_lines_.size(), 1);  // the spool keeps the directive lines
    EXPECT_EQ(jobs[1]->jcf_lines_[0], "#OX class = small");
    release(jobs);
    // The counter goes to disk before a job file goes: removing the jobs does not bring their numbers back.
    ASSERT_TRUE(again->removeJob(1));
    ASSERT_TRUE(again->removeJob(3));
    EXPECT_EQ(open()->reserveJobNumber(), 4);
    for (Job* j : made) j->rel_ref("test");
}

}  // namespace

namespace {

// A commit whose rename fails says so; the command file it renamed first is gone at the next start.
TEST_F(JobQueueTest, FailedCommitLeavesNoJobBehind) {
    auto q = open();
    ASSERT_TRUE(q);
    Job* job = make_job(q->reserveJobNumber());
    JobQueue::Prepared p;
    ASSERT_TRUE(q->prepare(job, "#OX class = small\n", p));
    ::unlink(p.job_tmp.c_str());
    {
        ScopedCapture capture;
        EXPECT_FALSE(q->commit({&p}));
        EXPECT_NE(capture.sink().all().find("cannot be renamed"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(dir_.path("jcf.1")));
    auto again = open();
    std::vector<Job*> jobs = again->readJobs();
    EXPECT_TRUE(jobs.empty());
    EXPECT_FALSE(fs::exists(dir_.path("jcf.1")));
    job->rel_ref("test");
}

}  // namespace
