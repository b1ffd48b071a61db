// The replay of the spool's write-ahead journal: the input is journal.1 of an otherwise empty spool, which
// JobQueue::open replays and checkpoints and readJobs reads back, as the schedd does at start. A damaged
// record ends the replay of its journal; whatever the journal held, the spool opens, its jobs carry the
// numbers of their files, and a second open finds the same jobs.
#include <cstring>

#include "FuzzFiles.h"
#include "FuzzTarget.h"
#include "fakes/SampleJob.h"
#include "job/JobQueue.h"
#include "util/Checksum.h"

namespace {

// The journal record's frame as JobQueue writes it: magic, kind, flags, number, job and command file
// lengths, then the sum of those and of both payloads.
constexpr uint32_t kMagic = 0x4f584a52;
constexpr size_t kHeaderSize = 20;
constexpr size_t kFrameSize = kHeaderSize + 8;

// Settings byte: bit 0 gives every record that fits in the input its magic and a right sum, so that the
// fuzzer reaches the records' contents and not only the frame's checks.
constexpr uint8_t kReframe = 1;

void reframe(std::string& b) {
    size_t at = 0;
    while (b.size() - at >= kFrameSize) {
        uint32_t lens[2];
        std::memcpy(lens, b.data() + at + 12, sizeof lens);
        const size_t rest = b.size() - at - kFrameSize;
        if (lens[0] > rest || lens[1] > rest - lens[0]) break;
        std::memcpy(b.data() + at, &kMagic, sizeof kMagic);
        uint64_t sum = fnv1a64(b.data() + at, kHeaderSize);
        sum = fnv1a64(b.data() + at + kFrameSize, size_t{lens[0]} + lens[1], sum);
        std::memcpy(b.data() + at + kHeaderSize, &sum, sizeof sum);
        at += kFrameSize + lens[0] + lens[1];
    }
}

// The numbers of the spool's jobs, in order; each job's number is its file's.
std::vector<int> read_numbers(JobQueue& q) {
    std::vector<int> numbers;
    std::vector<Job*> jobs = q.readJobs();
    for (Job* job : jobs) {
        FUZZ_CHECK(job->number_ > 0);
        FUZZ_CHECK(numbers.empty() || numbers.back() < job->number_);
        numbers.push_back(job->number_);
        string jcf;
        q.readCommandFile(job->number_, jcf);
        job->rel_ref("JobQueue");
    }
    return numbers;
}

}  // namespace

// Settings: the reframe flag; then the journal's bytes.
void fuzz_one(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    const uint8_t flags = in.byte();
    std::string journal(reinterpret_cast<const char*>(in.rest()), in.restSize());
    if (flags & kReframe) reframe(journal);
    // The spool is the private folder, emptied before and after each input.
    const std::string& dir = fuzz_dir();
    fuzz_clear_dir();
    fuzz_write_file(fuzz_path("journal.1"), journal);
    std::vector<int> first;
    {
        std::unique_ptr<JobQueue> q = JobQueue::open(string(dir));
        FUZZ_CHECK(q != nullptr);
        first = read_numbers(*q);
        // Every number the journal named is behind the next one handed out.
        const int next = q->reserveJobNumber();
        FUZZ_CHECK(first.empty() || next == -1 || next > first.back());
    }
    {
        std::unique_ptr<JobQueue> q = JobQueue::open(string(dir));
        FUZZ_CHECK(q != nullptr);
        FUZZ_CHECK(read_numbers(*q) == first);
    }
    fuzz_clear_dir();
}

namespace {

// The records of the spool's active journal, without the zeros written ahead of them but the first.
std::string active_journal(JobQueue& q) {
    std::string bytes =
        fuzz_read_file(std::string(q.folder().c_str()) + "/journal." + std::to_string(q.journalSeq()));
    const size_t end = bytes.find_last_not_of('\0');
    bytes.resize(end == std::string::npos ? 0 : std::min(bytes.size(), end + 2));
    return bytes;
}

}  // namespace

// Journals written by JobQueue itself: a submission with its command file, a second one, then a job stored
// again after a change and a removal.
std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> seeds;
    const std::string& dir = fuzz_dir();
    auto add = [&](JobQueue& q) {
        const std::string journal = active_journal(q);
        seeds.push_back(with_settings({0}, journal));
        seeds.push_back(with_settings({kReframe}, journal));
    };
    fuzz_clear_dir();
    {
        std::unique_ptr<JobQueue> q = JobQueue::open(string(dir));
        FUZZ_CHECK(q != nullptr);
        Job* job = sample_job(q->reserveJobNumber(), 2, "seed");
        JobQueue::Prepared p;
        FUZZ_CHECK(q->prepare(job, "#OX job_name = nightly\n#OX queue\n", p));
        FUZZ_CHECK(q->commit({&p}));
        add(*q);
        Job* other = sample_job(q->reserveJobNumber(), 1, "seed");
        JobQueue::Prepared p2;
        FUZZ_CHECK(q->prepare(other, "#OX class = small\n#OX queue\n", p2));
        FUZZ_CHECK(q->commit({&p2}));
        add(*q);
        JobStep::step_cursor_t cur = nullptr;
        job->getFirstJobStep(cur)->state_ = Step::IDLE;
        FUZZ_CHECK(q->storeJob(job));
        FUZZ_CHECK(q->removeJob(other->number_));
        add(*q);
        job->rel_ref("seed");
        other->rel_ref("seed");
    }
    fuzz_clear_dir();
    return seeds;
}

std::vector<std::string> fuzz_dictionary() {
    return {std::string("RJXO", 4), std::string("\x01\x00\x01\x00", 4), std::string("\x02\x00\x00\x00", 4)};
}
