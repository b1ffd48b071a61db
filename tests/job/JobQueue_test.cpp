// JobQueue: the schedd's spool of jobs in a private folder of real files.
#include "job/JobQueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "fakes/SampleJob.h"
#include "fakes/SmallTmpfs.h"
#include "log/LogTestUtil.h"

namespace {

namespace fs = std::filesystem;

class JobQueueTest : public ::testing::Test {
protected:
    std::unique_ptr<JobQueue> open() { return JobQueue::open(string(dir_.dir())); }

    // A job of two steps in different states, numbered as the queue handed it out.
    static Job* make_job(int number) { return sample_job(number, 2, "test"); }

    static void release(std::vector<Job*>& jobs) {
        for (Job* j : jobs) j->rel_ref("JobQueue");
        jobs.clear();
    }

    // Where the queue keeps a job's file ("job." or "jcf.").
    std::string spool(const char* prefix, int number) const {
        return dir_.path(std::string(JobQueue::fileName(prefix, number).view()));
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
    ASSERT_EQ(::stat(spool("job.", 1).c_str(), &st), 0);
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
    EXPECT_FALSE(fs::exists(spool("job.", 1)));
    EXPECT_FALSE(fs::exists(spool("jcf.", 1)));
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
    // job.2 cut short with no journal record to mend it (a damaged disk); job.3 holds job 1's record.
    std::string whole = read_file(spool("job.", 2));
    fs::resize_file(spool("job.", 2), whole.size() / 2);
    fs::copy_file(spool("job.", 1), spool("job.", 3), fs::copy_options::overwrite_existing);
    write_raw(std::string(JobQueue::kTempPrefix) + "job.4.abc123", "half");
    write_raw("jobs.0/" + std::string(JobQueue::kTempPrefix) + "job.6.abc123", "half");
    write_raw("job.5", "");

    ScopedCapture capture;
    std::vector<Job*> jobs = q->readJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->number_, 1);
    const std::string log = capture.sink().all();
    for (const char* name : {"/job.2 ", "/job.3 ", "/job.5 "}) EXPECT_NE(log.find(name), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir_.path(std::string(JobQueue::kTempPrefix) + "job.4.abc123")));
    EXPECT_FALSE(fs::exists(dir_.path("jobs.0/" + std::string(JobQueue::kTempPrefix) + "job.6.abc123")));
    release(jobs);
    for (Job* j : {one, two, three}) j->rel_ref("test");
}

// Jobs live in shard folders of a thousand numbers; a spool of the flat layout (every file in the folder
// itself, as older builds left it, even with a move cut short) is moved into them at start and loses no job.
TEST_F(JobQueueTest, FlatSpoolMovesIntoShardsAndKeepsEveryJob) {
    const std::vector<int> wanted = {1, 999, 1000, 1001};
    {
        auto q = open();
        ASSERT_TRUE(q);
        std::vector<JobQueue::Prepared> prepared(wanted.size());
        std::vector<Job*> made;
        for (int n = 1, k = 0; n <= wanted.back(); ++n) {
            ASSERT_EQ(q->reserveJobNumber(), n);
            if (n != wanted[k]) continue;
            Job* job = make_job(n);
            ASSERT_TRUE(q->prepare(job, string::format("#OX job %d\n", n), prepared[k++]));
            made.push_back(job);
        }
        std::vector<const JobQueue::Prepared*> batch;
        for (auto& p : prepared) batch.push_back(&p);
        ASSERT_TRUE(q->commit(batch));
        for (Job* j : made) j->rel_ref("test");
    }
    EXPECT_NE(JobQueue::fileName("job.", 999), JobQueue::fileName("job.", 1000));
    // The old layout after its last checkpoint: flat files, no journal, a counter behind the files.
    for (const auto& e : fs::directory_iterator(dir_.dir()))
        if (e.path().filename().string().rfind(JobQueue::kJournalPrefix, 0) == 0) fs::remove(e.path());
    write_raw("next_job_number", "2\n");
    for (int n : wanted)
        for (const char* prefix : {"job.", "jcf."}) {
            if (n == 1001 && std::string(prefix) == "jcf.") continue;  // moved already when a crash cut the start
            fs::rename(spool(prefix, n), dir_.path(prefix + std::to_string(n)));
        }
    fs::remove(dir_.path("jobs.0"));

    auto again = open();
    ASSERT_TRUE(again);
    std::vector<Job*> jobs = again->readJobs();
    std::vector<int> numbers;
    for (Job* j : jobs) numbers.push_back(j->number_);
    EXPECT_EQ(numbers, wanted);
    release(jobs);
    for (int n : wanted) {
        string jcf;
        ASSERT_TRUE(again->readCommandFile(n, jcf)) << n;
        EXPECT_EQ(jcf, string::format("#OX job %d\n", n));
        EXPECT_FALSE(fs::exists(dir_.path("job." + std::to_string(n))));
        EXPECT_FALSE(fs::exists(dir_.path("jcf." + std::to_string(n))));
    }
    EXPECT_EQ(again->reserveJobNumber(), 1002);
    // A removal empties a shard; the next start drops the empty folder.
    ASSERT_TRUE(again->removeJob(1));
    ASSERT_TRUE(again->removeJob(999));
    again.reset();
    ASSERT_TRUE(open());
    EXPECT_FALSE(fs::exists(dir_.path("jobs.0")));
    EXPECT_TRUE(fs::exists(dir_.path("jobs.1")));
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

// Two-phase submission: numbers in memory, jobs encoded apart, one commit that journals and files them; a
// reserved number that is never committed is not handed out again.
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
    EXPECT_FALSE(fs::exists(spool("job.", 1)));
    ASSERT_TRUE(q->commit({&prepared[0], &prepared[2]}));
    EXPECT_TRUE(fs::exists(spool("jcf.", 1)));
    EXPECT_FALSE(fs::exists(spool("job.", 2)));
    EXPECT_TRUE(fs::exists(spool("job.", 3)));

    // A command file without its job (a removal cut short) goes at start.
    write_raw("jcf.9", "#OX class = small\n");
    auto again = open();
    ASSERT_TRUE(again);
    std::vector<Job*> jobs = again->readJobs();
    EXPECT_FALSE(fs::exists(spool("jcf.", 9)));
    EXPECT_TRUE(fs::exists(spool("jcf.", 3)));
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1]->number_, 3);
    ASSERT_EQ(jobs[1]->jcf_lines_.size(), 1);  // the spool keeps the directive lines
    EXPECT_EQ(jobs[1]->jcf_lines_[0], "#OX class = small");
    // Once: the command file holds them, the job file does not.
    EXPECT_EQ(read_file(spool("job.", 3)).find("#OX class"), std::string::npos);
    release(jobs);
    ASSERT_TRUE(again->removeJob(1));
    ASSERT_TRUE(again->removeJob(3));
    EXPECT_EQ(open()->reserveJobNumber(), 4);
    for (Job* j : made) j->rel_ref("test");
}

}  // namespace

namespace {

// Directive lines that are not those of the command file text are kept in the job file itself.
TEST_F(JobQueueTest, DirectiveLinesUnlikeTheCommandFileAreKeptWithTheJob) {
    auto q = open();
    ASSERT_TRUE(q);
    Job* job = make_job(q->reserveJobNumber());
    job->jcf_lines_.insert(string("#OX class = large"));
    JobQueue::Prepared p;
    ASSERT_TRUE(q->prepare(job, "#!/bin/sh\n#OX class = small\n#OXtra not a directive\necho\n", p));
    ASSERT_TRUE(q->commit({&p}));
    std::vector<Job*> jobs = open()->readJobs();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0]->jcf_lines_.size(), 1);
    EXPECT_EQ(jobs[0]->jcf_lines_[0], "#OX class = large");
    release(jobs);
    job->rel_ref("test");
    const Vector<string> lines = Job::directiveLines("#OX a\n#OXb\n x\n#OX\n#OX\tc");
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "#OX a");
    EXPECT_EQ(lines[1], "#OX");
    EXPECT_EQ(lines[2], "#OX\tc");
}

// A commit whose file cannot be written says so; the caller's removal keeps the journalled job from coming
// back at the next start.
TEST_F(JobQueueTest, FailedCommitLeavesNoJobBehind) {
    auto q = open();
    ASSERT_TRUE(q);
    Job* job = make_job(q->reserveJobNumber());
    JobQueue::Prepared p;
    ASSERT_TRUE(q->prepare(job, "#OX class = small\n", p));
    fs::create_directories(spool("job.", 1));
    {
        ScopedCapture capture;
        EXPECT_FALSE(q->commit({&p}));
        EXPECT_NE(capture.sink().all().find("cannot be written"), std::string::npos);
    }
    fs::remove(spool("job.", 1));
    ASSERT_TRUE(q->removeJob(1));
    auto again = open();
    std::vector<Job*> jobs = again->readJobs();
    EXPECT_TRUE(jobs.empty());
    EXPECT_FALSE(fs::exists(spool("jcf.", 1)));
    job->rel_ref("test");
}

// The write-ahead journal: what a commit synced survives the loss of the job files it covers.
class JournalTest : public JobQueueTest {
protected:
    // Commits one job per number with its command file; each commit is one record.
    void commit_jobs(JobQueue& q, int count) {
        for (int k = 0; k < count; ++k) {
            Job* job = make_job(q.reserveJobNumber());
            JobQueue::Prepared p;
            ASSERT_TRUE(q.prepare(job, string::format("#OX job %d\n", job->number_), p));
            ASSERT_TRUE(q.commit({&p}));
            job->rel_ref("test");
        }
    }
    std::vector<std::string> journals() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.dir()))
            if (e.path().filename().string().rfind(JobQueue::kJournalPrefix, 0) == 0)
                out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<int> numbers(JobQueue& q) {
        std::vector<Job*> jobs = q.readJobs();
        std::vector<int> out;
        for (Job* j : jobs) out.push_back(j->number_);
        release(jobs);
        return out;
    }
};

TEST_F(JournalTest, ReplayBringsBackLostFilesAndHonoursRemovals) {
    auto q = open();
    ASSERT_TRUE(q);
    commit_jobs(*q, 4);
    const std::string removed = read_file(spool("job.", 4));
    ASSERT_TRUE(q->removeJob(4));
    // The page cache lost what was never synced: one file gone, one cut short, a command file gone, and a
    // removed job's file back.
    fs::remove(spool("job.", 1));
    fs::resize_file(spool("job.", 2), fs::file_size(spool("job.", 2)) / 2);
    fs::remove(spool("jcf.", 3));
    write_raw("job.4", removed);

    ScopedCapture capture;
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(numbers(*again), (std::vector<int>{1, 2, 3}));
    // The zeros written ahead of the records end the replay quietly.
    EXPECT_NE(capture.sink().all().find("Replayed 5 records of the spool journal"), std::string::npos);
    EXPECT_EQ(capture.sink().all().find("torn or damaged record"), std::string::npos);
    string jcf;
    ASSERT_TRUE(again->readCommandFile(3, jcf));
    EXPECT_EQ(jcf, "#OX job 3\n");
    EXPECT_FALSE(fs::exists(spool("jcf.", 4)));
    // The replayed journal is checkpointed away at start; the new one takes the next sequence.
    EXPECT_EQ(journals(), std::vector<std::string>{"journal.2"});
    EXPECT_EQ(read_file(dir_.path("next_job_number")), "5\n");
    EXPECT_EQ(again->reserveJobNumber(), 5);
}

// A record larger than the zeros written ahead, and the records after it, are journalled and replayed whole.
TEST_F(JournalTest, RecordsPastTheZerosWrittenAheadAreReplayed) {
    auto q = open();
    ASSERT_TRUE(q);
    const std::string big(size_t{5} << 20, 'x');
    for (const std::string& text : {big, std::string("#OX small\n"), big}) {
        Job* job = make_job(q->reserveJobNumber());
        JobQueue::Prepared p;
        ASSERT_TRUE(q->prepare(job, string(text), p));
        ASSERT_TRUE(q->commit({&p}));
        job->rel_ref("test");
    }
    for (int n = 1; n <= 3; ++n) fs::remove(spool("jcf.", n));
    auto again = open();
    ASSERT_TRUE(again);
    string jcf;
    ASSERT_TRUE(again->readCommandFile(2, jcf));
    EXPECT_EQ(jcf, "#OX small\n");
    ASSERT_TRUE(again->readCommandFile(3, jcf));
    EXPECT_EQ(jcf.size(), big.size());
}

TEST_F(JournalTest, ATornOrDamagedRecordEndsTheReplay) {
    // Where the journal goes bad: cut into the last record, or a payload byte of the second record changed.
    enum Fault { kCut, kFlip };
    for (Fault fault : {kCut, kFlip}) {
        SCOPED_TRACE(fault == kCut ? "cut" : "flip");
        TempDir dir;
        auto q = JobQueue::open(string(dir.dir()));
        ASSERT_TRUE(q);
        std::vector<size_t> ends;
        for (int k = 0; k < 3; ++k) {
            Job* job = make_job(q->reserveJobNumber());
            JobQueue::Prepared p;
            ASSERT_TRUE(q->prepare(job, "#OX queue\n", p));
            ASSERT_TRUE(q->commit({&p}));
            job->rel_ref("test");
        }
        // Where each record ends: its header gives the lengths of the job and command file after the frame.
        const std::string bytes = read_file(dir.path("journal.1"));
        for (size_t at = 0; ends.size() < 3;) {
            uint32_t lens[2];
            ASSERT_LE(at + 28, bytes.size());
            std::memcpy(lens, bytes.data() + at + 12, sizeof lens);
            at += 28 + lens[0] + lens[1];
            ends.push_back(at);
        }
        for (int n = 1; n <= 3; ++n) fs::remove(dir.path(std::string(JobQueue::fileName("job.", n).view())));
        if (fault == kCut) {
            fs::resize_file(dir.path("journal.1"), ends[2] - 3);
        } else {
            std::fstream f(dir.path("journal.1"), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(ends[1] - 2));
            f.put('\x7f');
        }
        ScopedCapture capture;
        auto again = JobQueue::open(string(dir.dir()));
        ASSERT_TRUE(again);
        std::vector<Job*> jobs = again->readJobs();
        ASSERT_EQ(jobs.size(), fault == kCut ? 2u : 1u);
        EXPECT_EQ(jobs[0]->number_, 1);
        release(jobs);
        EXPECT_NE(capture.sink().all().find("torn or damaged record"), std::string::npos);
    }
}

TEST_F(JournalTest, RotationCheckpointsAndDropsTheOldJournal) {
    auto q = open();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->journalSeq(), 1);
    commit_jobs(*q, 2);
    EXPECT_TRUE(q->checkpointIfDue());
    EXPECT_EQ(q->journalSeq(), 1);  // not due yet
    q->setJournalLimit(1);
    commit_jobs(*q, 1);
    ASSERT_TRUE(q->checkpointIfDue());
    EXPECT_EQ(q->journalSeq(), 2);
    EXPECT_EQ(journals(), std::vector<std::string>{"journal.2"});
    EXPECT_EQ(read_file(dir_.path("next_job_number")), "4\n");
    // A state update after the checkpoint lands in the new journal and is replayed from there.
    std::vector<Job*> jobs = q->readJobs();
    ASSERT_EQ(jobs.size(), 3u);
    JobStep::step_cursor_t cur = nullptr;
    jobs[1]->getFirstJobStep(cur);
    jobs[1]->getNextJobStep(cur)->state_ = Step::NOTRUN;
    ASSERT_TRUE(q->storeJob(jobs[1]));
    release(jobs);
    fs::remove(spool("job.", 2));
    auto again = open();
    ASSERT_TRUE(again);
    jobs = again->readJobs();
    ASSERT_EQ(jobs.size(), 3u);
    cur = nullptr;
    jobs[1]->getFirstJobStep(cur);
    EXPECT_EQ(jobs[1]->getNextJobStep(cur)->state(), Step::NOTRUN);
    release(jobs);
}

TEST_F(JournalTest, NumbersAreNeverHandedOutTwice) {
    {
        auto q = open();
        ASSERT_TRUE(q);
        commit_jobs(*q, 3);
        // Only the journal knows number 3 once its files are gone.
        ASSERT_TRUE(q->removeJob(3));
        ASSERT_TRUE(q->removeJob(2));
        EXPECT_EQ(q->reserveJobNumber(), 4);  // reserved, never committed
    }
    {
        auto q = open();
        ASSERT_TRUE(q);
        EXPECT_EQ(q->reserveJobNumber(), 4);
        ASSERT_TRUE(q->removeJob(1));
    }
    // After the checkpoint no journal and no job file holds a number: the counter does.
    for (const auto& e : fs::directory_iterator(dir_.dir()))
        EXPECT_NE(e.path().filename().string().rfind("job.", 0), 0u) << e.path();
    EXPECT_EQ(open()->reserveJobNumber(), 4);
}

}  // namespace

namespace {

// Commits on several threads while checkpoints rotate the journal under them: every committed job is there
// after a restart that finds no job file, once, under its own number.
TEST_F(JournalTest, CommitsRacingCheckpointsLoseNothing) {
    constexpr int kThreads = 6, kEach = 40;
    auto q = open();
    ASSERT_TRUE(q);
    q->setJournalLimit(4096);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < kEach; ++k) {
                Job* job = make_job(q->reserveJobNumber());
                JobQueue::Prepared p;
                if (!q->prepare(job, "#OX queue\n", p) || !q->commit({&p}) || !q->checkpointIfDue()) ++failed;
                job->rel_ref("test");
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(q->journalSeq(), 2);
    // Only what the remaining journals replay and the checkpointed files are left to rebuild from.
    std::vector<int> expected;
    for (int n = 1; n <= kThreads * kEach; ++n) expected.push_back(n);
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(numbers(*again), expected);
    EXPECT_EQ(again->reserveJobNumber(), kThreads * kEach + 1);
}

}  // namespace

namespace {

// Files a commit leaves for later: read, rewritten and removed in memory until they are written, and brought
// back by the journal when the process ends before writing them (a kill -9 after the answer).
TEST_F(JobQueueTest, DeferredFilesAreHeldInMemoryUntilWrittenAndSurviveAnEndBeforeThat) {
    std::vector<Job*> made;
    {
        auto q = open();
        ASSERT_TRUE(q);
        std::vector<JobQueue::Prepared> prepared(3);
        std::vector<JobQueue::Prepared*> batch;
        std::vector<const JobQueue::Prepared*> records;
        for (int k = 0; k < 3; ++k) {
            Job* job = make_job(q->reserveJobNumber());
            made.push_back(job);
            ASSERT_TRUE(q->prepare(job, string::format("#OX class = small\necho %d\n", k), prepared[k]));
            batch.push_back(&prepared[k]);
            records.push_back(&prepared[k]);
        }
        ASSERT_TRUE(q->commitDeferred(batch, q->commitJournal(records)));
        EXPECT_EQ(q->unwrittenCount(), 3u);
        EXPECT_FALSE(fs::exists(spool("jcf.", 1)));
        string jcf;
        ASSERT_TRUE(q->readCommandFile(2, jcf));
        EXPECT_EQ(jcf, "#OX class = small\necho 1\n");
        // A state change and a removal before the files are written.
        JobStep::step_cursor_t cur = nullptr;
        made[0]->getFirstJobStep(cur);
        Step* second = made[0]->getNextJobStep(cur);
        ASSERT_TRUE(second);
        second->state_ = Step::HOLD;
        ASSERT_TRUE(q->storeJob(made[0]));
        EXPECT_FALSE(fs::exists(spool("job.", 1)));
        ASSERT_TRUE(q->removeJob(3));
        EXPECT_EQ(q->unwrittenCount(), 2u);
        // Dropped here without writing them: only the journal has the jobs.
    }
    {
        auto q = open();
        ASSERT_TRUE(q);
        std::vector<Job*> jobs = q->readJobs();
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_EQ(jobs[0]->number_, 1);
        EXPECT_EQ(jobs[1]->number_, 2);
        JobStep::step_cursor_t cur = nullptr;
        jobs[0]->getFirstJobStep(cur);
        EXPECT_EQ(jobs[0]->getNextJobStep(cur)->state(), Step::HOLD);
        release(jobs);
        string jcf;
        ASSERT_TRUE(q->readCommandFile(2, jcf));
        EXPECT_EQ(jcf, "#OX class = small\necho 1\n");
        EXPECT_FALSE(fs::exists(spool("job.", 3)));
        EXPECT_EQ(q->reserveJobNumber(), 4);
    }
    for (Job* j : made) j->rel_ref("test");
}

TEST_F(JobQueueTest, UnwrittenFilesAreWrittenLaterAndByEveryCheckpoint) {
    auto q = open();
    ASSERT_TRUE(q);
    q->setJournalLimit(1);  // every commit makes a checkpoint due
    std::vector<Job*> made;
    for (int round = 0; round < 2; ++round) {
        Job* job = make_job(q->reserveJobNumber());
        made.push_back(job);
        JobQueue::Prepared p;
        ASSERT_TRUE(q->prepare(job, "#OX class = small\n", p));
        const int number = p.number;
        ASSERT_TRUE(q->commitDeferred({&p}, q->commitJournal({&p})));
        EXPECT_FALSE(fs::exists(spool("job.", number)));
        if (round == 0) {
            ASSERT_TRUE(q->writeUnwritten());
        } else {
            const int seq = q->journalSeq();
            ASSERT_TRUE(q->checkpointIfDue());
            EXPECT_GT(q->journalSeq(), seq);
        }
        EXPECT_EQ(q->unwrittenCount(), 0u);
        EXPECT_TRUE(fs::exists(spool("jcf.", number)));
        EXPECT_TRUE(fs::exists(spool("job.", number)));
    }
    // Both were written before any journal that held them went.
    auto again = open();
    ASSERT_TRUE(again);
    std::vector<Job*> jobs = again->readJobs();
    EXPECT_EQ(jobs.size(), 2u);
    release(jobs);
    for (Job* j : made) j->rel_ref("test");
}

}  // namespace

namespace {

// A spool on a small file system that runs out of space: what cannot be written is kept (and read) in
// memory with its journal, each failure is logged once, and the spool takes writes again without a reopen
// once the space is back.
class FullSpoolTest : public JournalTest {
protected:
    void SetUp() override {
        tmpfs_ = std::make_unique<SmallTmpfs>(dir_.dir(), size_t{16} << 20);
        if (!tmpfs_->mounted()) GTEST_SKIP() << "no small file system to fill: " << tmpfs_->mountError();
    }
    // Commits a job of the next number whose files are left for later, as the schedd's submissions do.
    int commit_deferred(JobQueue& q, const std::string& jcf) {
        Job* job = make_job(q.reserveJobNumber());
        const int number = job->number_;
        JobQueue::Prepared p;
        EXPECT_TRUE(q.prepare(job, string(jcf.c_str()), p));
        EXPECT_TRUE(q.commitDeferred({&p}, q.commitJournal({&p})));
        job->rel_ref("test");
        return number;
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::unique_ptr<SmallTmpfs> tmpfs_;
};

TEST_F(FullSpoolTest, AFileThatCannotBeWrittenIsLoggedOnceAndItsReturnOnce) {
    auto q = open();
    ASSERT_TRUE(q);
    // The first record writes the journal's zeros ahead: the later ones fit in them on a full disk.
    commit_deferred(*q, "#OX class = small\n");
    ASSERT_TRUE(q->writeUnwritten());
    ASSERT_TRUE(tmpfs_->fill());
    ScopedCapture capture;
    EXPECT_EQ(commit_deferred(*q, "#OX class = small\necho 2\n"), 2);
    EXPECT_EQ(commit_deferred(*q, "#OX class = small\necho 3\n"), 3);
    // Every submission's writer tries the files again.
    for (int k = 0; k < 4; ++k) EXPECT_FALSE(q->writeUnwritten());
    EXPECT_FALSE(q->writable());
    EXPECT_EQ(q->writeError(), ENOSPC);
    const std::string logged = capture.sink().all();
    for (int number : {2, 3})
        EXPECT_EQ(count(logged, spool("jcf.", number) + " cannot be written"), 1) << logged;
    string jcf;
    ASSERT_TRUE(q->readCommandFile(3, jcf));
    EXPECT_EQ(jcf, "#OX class = small\necho 3\n");

    tmpfs_->unfill();
    EXPECT_TRUE(q->writeUnwritten());
    EXPECT_TRUE(q->writable());
    EXPECT_EQ(q->unwrittenCount(), 0u);
    EXPECT_EQ(read_file(spool("jcf.", 3)), "#OX class = small\necho 3\n");
    EXPECT_EQ(count(capture.sink().all(), "can be written again"), 1);
}

TEST_F(FullSpoolTest, ASpoolFullAtOpenKeepsEveryJobAndRecoversWithoutAReopen) {
    {
        auto q = open();
        ASSERT_TRUE(q);
        commit_jobs(*q, 1);
        // Acknowledged and then the process ends before its files are written (a kill -9).
        commit_deferred(*q, "#OX class = small\necho 2\n");
    }
    ASSERT_TRUE(tmpfs_->fill());
    ScopedCapture capture;
    for (int start = 0; start < 2; ++start) {
        // Opened on the full spool twice: the first open drops nothing that the second needs.
        auto q = open();
        ASSERT_TRUE(q) << capture.sink().all();
        EXPECT_FALSE(q->writable());
        EXPECT_EQ(numbers(*q), (std::vector<int>{1, 2}));
        string jcf;
        ASSERT_TRUE(q->readCommandFile(2, jcf));
        EXPECT_EQ(jcf, "#OX class = small\necho 2\n");
        EXPECT_FALSE(q->retryWrites());
        EXPECT_FALSE(q->writable());
    }
    auto q = open();
    ASSERT_TRUE(q);
    tmpfs_->unfill();
    EXPECT_TRUE(q->retryWrites());
    EXPECT_TRUE(q->writable());
    EXPECT_EQ(count(capture.sink().all(), "can be written again"), 1);
    // Everything is on disk: the files, the counter, and only the active journal is left.
    EXPECT_TRUE(fs::exists(spool("job.", 2)));
    EXPECT_EQ(read_file(dir_.path("next_job_number")), "3\n");
    EXPECT_EQ(journals(), std::vector<std::string>{"journal." + std::to_string(q->journalSeq())});
    EXPECT_EQ(q->reserveJobNumber(), 3);
    q.reset();
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->writable());
    EXPECT_EQ(numbers(*again), (std::vector<int>{1, 2}));
}

TEST_F(FullSpoolTest, AStateChangeWhoseFileCannotBeWrittenOutlivesTheCheckpoint) {
    auto q = open();
    ASSERT_TRUE(q);
    commit_jobs(*q, 1);
    q->setJournalLimit(1);  // the next record makes a checkpoint due
    std::vector<Job*> jobs = q->readJobs();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(tmpfs_->fill());
    // Larger than the file it replaces: the rewrite in place runs out of space and tears the file.
    jobs[0]->name_ = string(std::string(64 << 10, 'n').c_str());
    EXPECT_FALSE(q->storeJob(jobs[0]));
    release(jobs);
    jobs = q->readJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->name_.length(), 64 << 10);
    release(jobs);
    tmpfs_->unfill();
    // The checkpoint writes the kept file before the journal that holds its record goes.
    ASSERT_TRUE(q->checkpointIfDue());
    EXPECT_TRUE(q->writable());
    q.reset();
    auto again = open();
    ASSERT_TRUE(again);
    jobs = again->readJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->name_.length(), 64 << 10);
    release(jobs);
}

}  // namespace
