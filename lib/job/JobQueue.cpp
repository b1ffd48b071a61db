// The schedd's spool of jobs: the write-ahead journal, the job files it covers and the reading back at start.
#include "job/JobQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <string>

#include "job/Job.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "thread/LockRanks.h"
#include "util/Checksum.h"
#include "util/FileWrite.h"

namespace {

constexpr const char* kNextNumberFile = "next_job_number";
constexpr const char* kJobPrefix = "job.";
constexpr const char* kJcfPrefix = "jcf.";
// A job's two files live in the shard folder "jobs.<number / kShardSize>": one flat folder of every job
// makes each create, rename and lookup search and lock a directory of tens of thousands of names.
constexpr const char* kShardPrefix = "jobs.";
constexpr int kShardSize = 1000;

// "<shard>/<prefix><number>", relative to the spool folder.
string job_file(const char* prefix, int number) {
    return string::format("%s%d/%s%d", kShardPrefix, number / kShardSize, prefix, number);
}

// The temporary file template of a file name relative to the spool: in the same folder, so that its rename
// stays within one directory.
std::string temp_template(const string& name) {
    std::string n(name.view());
    const size_t slash = n.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return n.substr(0, base) + JobQueue::kTempPrefix + n.substr(base) + ".XXXXXX";
}

// A journal record: this header, then the job record bytes, then the command file text. The sum covers the
// header before it and both payloads, so a torn or damaged record ends the replay of its journal.
constexpr uint32_t kRecordMagic = 0x4f584a52;  // "OXJR"
enum RecordKind : uint16_t { kJobRecord = 1, kRemoveRecord = 2 };
enum RecordFlags : uint16_t { kWithCommandFile = 1 };
struct RecordHeader {
    uint32_t magic;
    uint16_t kind;
    uint16_t flags;
    int32_t number;
    uint32_t job_len;
    uint32_t jcf_len;
};
static_assert(sizeof(RecordHeader) == 20);
constexpr size_t kFrameSize = sizeof(RecordHeader) + sizeof(uint64_t);
// Zeros written ahead of the records at a time; a header of zeros is the journal's end.
constexpr size_t kFillAhead = size_t{4} << 20;

void put_record(std::string& out, RecordKind kind, uint16_t flags, int number, std::string_view job,
                std::string_view jcf) {
    RecordHeader h{kRecordMagic, kind, flags, number, static_cast<uint32_t>(job.size()),
                   static_cast<uint32_t>(jcf.size())};
    uint64_t sum = fnv1a64(&h, sizeof h);
    sum = fnv1a64(job.data(), job.size(), sum);
    sum = fnv1a64(jcf.data(), jcf.size(), sum);
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    out.append(reinterpret_cast<const char*>(&sum), sizeof sum);
    out.append(job);
    out.append(jcf);
}

// The job record of the spool, or false with a log line. Without the directive lines when the job's command
// file in the spool holds them (readJobs takes them from there), so they are not stored twice.
bool encode_job(Job* job, std::string& out, bool withLines = true) {
    OxMemoryStream w;
    w.setRouteFlag(withLines ? Job::kRouteWithJobCommandFile : 0u);
    Element* e = job;
    if (!w.route(e) || !w.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Job %s cannot be encoded for the spool.\n", job->id().c_str());
        return false;
    }
    out.assign(w.bytes().data(), w.bytes().size());
    return true;
}

// The whole file, or false.
bool read_all(const string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return true;
}

// The number of a decimal text from 1 to INT_MAX with nothing after it but a newline, or -1.
int parse_number(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.size() > 10) return -1;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= INT_MAX ? static_cast<int>(v) : -1;
}

// The number of "<prefix><number>", or -1.
int number_of(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return -1;
    return parse_number(name.substr(prefix.size()));
}

// The number k of a shard folder "jobs.<k>", or -1.
int shard_number(std::string_view name) {
    if (name == std::string_view("jobs.0")) return 0;
    return number_of(name, kShardPrefix);
}

std::vector<std::string> folder_names(const string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

}  // namespace

std::unique_ptr<JobQueue> JobQueue::open(const string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        dprintfx(D_ALWAYS, "The spool %s cannot be opened: %s.\n", folder.c_str(), std::strerror(errno));
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        dprintfx(D_ALWAYS, "The spool %s is refused: it is not a folder this process owns and can write.\n",
                 folder.c_str());
        return nullptr;
    }
    std::unique_ptr<JobQueue> q(new JobQueue(folder));
    std::string text;
    if (read_all(q->path(kNextNumberFile), text)) {
        q->next_number_ = parse_number(text);
        if (q->next_number_ < 0) {
            dprintfx(D_ALWAYS, "The spool file %s is damaged.\n", q->path(kNextNumberFile).c_str());
            return nullptr;
        }
    } else if (errno != ENOENT) {
        dprintfx(D_ALWAYS, "The spool file %s cannot be read: %s.\n", q->path(kNextNumberFile).c_str(),
                 std::strerror(errno));
        return nullptr;
    }
    // What the file holds (1 without one), so that a counter raised by the job files below is written
    // before any of them goes.
    q->stored_next_ = q->next_number_;
    // A number whose job file reached the disk is never handed out again, whatever the counter says.
    std::vector<int> journals;
    std::vector<int> shards;
    bool moved = false;
    for (const std::string& name : folder_names(folder)) {
        if (int seq = number_of(name, kJournalPrefix); seq > 0) journals.push_back(seq);
        if (name.rfind(kShardPrefix, 0) == 0) {
            const int k = shard_number(name);
            if (k >= 0) shards.push_back(k);
            continue;
        }
        // A spool of the flat layout: its files move to their shards before the journals replay over them.
        for (const char* prefix : {kJcfPrefix, kJobPrefix}) {
            const int n = number_of(name, prefix);
            if (n <= 0) continue;
            if (!q->moveToShard(string(name), n, prefix)) return nullptr;
            moved = true;
            if (std::find(shards.begin(), shards.end(), n / kShardSize) == shards.end())
                shards.push_back(n / kShardSize);
        }
    }
    // The moves reach the disk before anything else is written over them.
    if (moved && !q->syncFolder()) return nullptr;
    for (int k : shards) {
        const string shard = string::format("%s%d", kShardPrefix, k);
        bool empty = true;
        for (const std::string& name : folder_names(q->path(shard))) {
            empty = false;
            const int n = number_of(name, kJobPrefix);
            if (n >= q->next_number_) q->next_number_ = n == INT_MAX ? n : n + 1;
        }
        // The removals left it empty: it is made again when a job needs it.
        if (empty) ::rmdir(q->path(shard).c_str());
    }
    std::sort(journals.begin(), journals.end());
    const int seq = journals.empty() ? 1 : journals.back() + 1;
    if (seq <= 0) {
        dprintfx(D_ALWAYS, "The spool %s has no journal number left.\n", folder.c_str());
        return nullptr;
    }
    q->replay(journals);
    // The next journal opened is seq, here or (when it cannot be created now) by a later write.
    q->journal_seq_ = seq - 1;
    JobQueue::JournalError e;
    q->journal_lock_.p();
    const bool opened = q->openJournal_locked(seq, e);
    q->journal_lock_.v();
    if (!opened) {
        q->journal_failed_ = true;
        q->journalFailed(e);
    }
    // What the journals hold is in the job files now (not yet synced), or kept in memory where a file could
    // not be written: the checkpoint makes it durable before the journals go. One that fails keeps them, and
    // the spool is read all the same: its jobs are reported while writes are tried again (retryWrites).
    q->checkpoint();
    return q;
}

JobQueue::JobQueue(const string& folder)
    : folder_(folder),
      files_lock_("spool files", kRankRecord),
      journal_lock_("spool journal", kRankLeaf),
      unwritten_lock_("spool unwritten files", kRankLeaf) {}

JobQueue::~JobQueue() {
    if (journal_fd_ >= 0) ::close(journal_fd_);
}

void JobQueue::replay(const std::vector<int>& seqs) {
    for (int seq : seqs) {
        const string p = path(string::format("%s%d", kJournalPrefix, seq));
        std::string bytes;
        if (!read_all(p, bytes)) {
            dprintfx(D_ALWAYS, "The spool journal %s cannot be read: %s; it is skipped.\n", p.c_str(),
                     std::strerror(errno));
            journals_to_drop_.push_back(seq);
            continue;
        }
        size_t at = 0;
        int records = 0;
        while (at < bytes.size()) {
            RecordHeader h{};
            uint64_t sum = 0;
            // The zeros written ahead of the records: the end (no record's magic starts with a zero byte).
            if (bytes[at] == 0) break;
            bool good = bytes.size() - at >= kFrameSize;
            if (good) {
                std::memcpy(&h, bytes.data() + at, sizeof h);
                std::memcpy(&sum, bytes.data() + at + sizeof h, sizeof sum);
                const size_t rest = bytes.size() - at - kFrameSize;
                good = h.magic == kRecordMagic && (h.kind == kJobRecord || h.kind == kRemoveRecord) &&
                       h.number > 0 && h.job_len <= rest && h.jcf_len <= rest - h.job_len;
            }
            std::string_view job, jcf;
            if (good) {
                job = std::string_view(bytes).substr(at + kFrameSize, h.job_len);
                jcf = std::string_view(bytes).substr(at + kFrameSize + h.job_len, h.jcf_len);
                uint64_t check = fnv1a64(&h, sizeof h);
                check = fnv1a64(job.data(), job.size(), check);
                good = fnv1a64(jcf.data(), jcf.size(), check) == sum;
            }
            if (!good) {
                // A crash cut the last append short (or the disk damaged it): nothing after it was answered.
                dprintfx(D_ALWAYS, "The spool journal %s ends in a torn or damaged record at byte %zu; the rest "
                         "is ignored.\n", p.c_str(), at);
                break;
            }
            at += kFrameSize + h.job_len + h.jcf_len;
            ++records;
            if (h.number >= next_number_) next_number_ = h.number == INT_MAX ? h.number : h.number + 1;
            const bool withJcf = h.flags & kWithCommandFile;
            if (h.kind == kRemoveRecord) {
                unwritten_.erase(h.number);
                for (const char* prefix : {kJobPrefix, kJcfPrefix}) ::unlink(path(job_file(prefix, h.number)).c_str());
                continue;
            }
            // A job whose file could not be written stays in memory from then on, so that its later records
            // (and readJobs) find it there; the checkpoint writes it before any journal goes.
            auto kept = unwritten_.find(h.number);
            if (kept == unwritten_.end()) {
                const string jcfName = job_file(kJcfPrefix, h.number);
                const string jobName = job_file(kJobPrefix, h.number);
                int err = withJcf ? writeCovered(jcfName, jcf) : 0;
                const string& failedName = err ? jcfName : jobName;
                if (err == 0) err = writeCovered(jobName, job);
                if (err == 0) continue;
                writeFailed(path(failedName), err,
                            string::format("The spool file %s cannot be written: %s; the job is kept in memory.\n",
                                           path(failedName).c_str(), std::strerror(err)));
                kept = unwritten_.emplace(h.number, Unwritten{}).first;
                kept->second.with_jcf = false;
                kept->second.failed = true;
            }
            Unwritten& u = kept->second;
            u.job.assign(job);
            if (withJcf) {
                u.jcf.assign(jcf);
                u.with_jcf = true;
            }
        }
        dprintfx(D_ALWAYS, "Replayed %d records of the spool journal %s.\n", records, p.c_str());
        journals_to_drop_.push_back(seq);
    }
}

bool JobQueue::openJournal_locked(int seq, JournalError& e) {
    const string p = path(string::format("%s%d", kJournalPrefix, seq));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A record synced into a file whose name is not yet on disk would vanish with it.
    const int err = fd < 0 ? errno : syncFolderError();
    if (err != 0) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(p.c_str());
        }
        e = JournalError{err, seq, true};
        return false;
    }
    if (journal_fd_ >= 0) {
        ::close(journal_fd_);
        journals_to_drop_.push_back(journal_seq_);
    }
    journal_fd_ = fd;
    journal_seq_ = seq;
    journal_size_ = 0;
    journal_filled_ = 0;
    return true;
}

void JobQueue::journalFailed(const JournalError& e) const {
    const string p = path(string::format("%s%d", kJournalPrefix, e.seq));
    writeFailed(p, e.err, string::format("The spool journal %s cannot be %s: %s.\n", p.c_str(),
                                         e.create ? "created" : "written", std::strerror(e.err)));
}

bool JobQueue::fillAhead_locked(size_t end) {
    static const char zeros[64 << 10] = {};
    const size_t target = std::max(journal_filled_ + kFillAhead, end);
    while (journal_filled_ < target) {
        const size_t n = std::min(sizeof zeros, target - journal_filled_);
        const ssize_t w = ::pwrite(journal_fd_, zeros, n, static_cast<off_t>(journal_filled_));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        journal_filled_ += static_cast<size_t>(w);
    }
    return true;
}

bool JobQueue::append(const std::string& records) {
    JournalError e;
    journal_lock_.p();
    const bool ok = append_locked(records, e);
    journal_lock_.v();
    if (ok)
        checkWritable();
    else
        journalFailed(e);
    return ok;
}

bool JobQueue::append_locked(const std::string& records, JournalError& e) {
    if (journal_fd_ < 0 && !openJournal_locked(journal_seq_ + 1, e)) {
        journal_failed_ = true;
        return false;
    }
    const size_t end = journal_size_ + records.size();
    // The records go in at their offset (the descriptor's offset stays there: only pwrite fills ahead); the
    // sync that follows covers the zeros written ahead too.
    if ((end <= journal_filled_ || fillAhead_locked(end)) && write_all(journal_fd_, records.data(), records.size()) &&
        ::fdatasync(journal_fd_) == 0) {
        journal_size_ += records.size();
        if (journal_size_ >= journal_limit_) checkpoint_due_ = true;
        journal_failed_ = false;
        return true;
    }
    e = JournalError{errno, journal_seq_, false};
    journal_failed_ = true;
    // Records appended after a torn one would never be replayed: cut it off, or go on in a new journal.
    if (::ftruncate(journal_fd_, static_cast<off_t>(journal_size_)) == 0 &&
        ::lseek(journal_fd_, static_cast<off_t>(journal_size_), SEEK_SET) >= 0) {
        journal_filled_ = journal_size_;
    } else {
        ::close(journal_fd_);
        journal_fd_ = -1;
        journals_to_drop_.push_back(journal_seq_);
        checkpoint_due_ = true;
    }
    return false;
}

bool JobQueue::probeJournal_locked(JournalError& e) {
    if (fillAhead_locked(journal_size_ + 1) && ::fdatasync(journal_fd_) == 0) return true;
    e = JournalError{errno, journal_seq_, false};
    // The zeros that did get in would hold space the other files of the spool need.
    if (::ftruncate(journal_fd_, static_cast<off_t>(journal_size_)) == 0) journal_filled_ = journal_size_;
    return false;
}

bool JobQueue::retryWrites() {
    if (writable_ || retrying_.exchange(true)) return true;
    JournalError e;
    journal_lock_.p();
    bool journal = journal_fd_ >= 0 || openJournal_locked(journal_seq_ + 1, e);
    if (journal && journal_failed_) journal = probeJournal_locked(e);
    if (journal) journal_failed_ = false;
    journal_lock_.v();
    if (!journal) journalFailed(e);
    files_lock_.pr();
    bool ok = writeUnwritten_locked();
    files_lock_.v();
    if (ok && (checkpoint_owed_ || checkpoint_due_)) ok = runCheckpoint();
    retrying_ = false;
    checkWritable();
    return journal && ok;
}

bool JobQueue::checkpointIfDue() { return !checkpoint_due_ || runCheckpoint(); }

bool JobQueue::runCheckpoint() {
    if (checkpointing_.exchange(true)) return true;
    bool ok = true;
    if (checkpoint_due_) {
        JournalError e;
        journal_lock_.p();
        ok = openJournal_locked(journal_seq_ + 1, e);
        journal_lock_.v();
        if (!ok) {
            // The active journal goes on taking records; the checkpoint is owed until a switch succeeds.
            checkpoint_owed_ = true;
            journalFailed(e);
        }
    }
    ok = ok && checkpoint();
    checkpointing_ = false;
    return ok;
}

bool JobQueue::checkpoint() {
    // Owed from here until it succeeds: the spool is not declared writable while its journals stay.
    checkpoint_owed_ = true;
    checkpoint_due_ = false;
    journal_lock_.p();
    std::vector<int> drop;
    drop.swap(journals_to_drop_);
    // Every number of the journals dropped is below it.
    const int next = next_number_.load();
    journal_lock_.v();
    // Waits out the writers of files that records of those journals cover, and writes what commits left
    // for later: the journals may only go once every file they cover is on disk.
    files_lock_.p();
    const bool written = writeUnwritten_locked();
    files_lock_.v();
    if (!written) {
        journal_lock_.p();
        journals_to_drop_.insert(journals_to_drop_.begin(), drop.begin(), drop.end());
        journal_lock_.v();
        return false;
    }
    // The files of the journals to drop were all written before the switch to the active journal.
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && ::syncfs(fd) == 0 && ::fsync(fd) == 0;
    if (!ok) {
        const int err = errno;
        writeFailed(folder_, err,
                    string::format("The spool %s cannot be synced: %s.\n", folder_.c_str(), std::strerror(err)));
    }
    if (fd >= 0) ::close(fd);
    if (ok && next != stored_next_) {
        string text = string::format("%d\n", next);
        ok = writeFile(kNextNumberFile, text.data(), text.size());
        if (ok) stored_next_ = next;
    }
    if (ok) {
        for (int seq : drop) ::unlink(path(string::format("%s%d", kJournalPrefix, seq)).c_str());
        checkpoint_owed_ = false;
        checkWritable();
    } else {
        journal_lock_.p();
        journals_to_drop_.insert(journals_to_drop_.begin(), drop.begin(), drop.end());
        journal_lock_.v();
    }
    return ok;
}

int JobQueue::writeCovered(const string& name, std::string_view bytes) const {
    // In place, without a temporary file and its rename (which cost a directory search and two entry changes
    // each): until a checkpoint has synced this file a synced journal record holds its bytes, so whatever a
    // crash leaves of it the replay writes again.
    const string p = path(name);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(p.c_str(), kFlags, 0600);
    if (fd < 0 && errno == ENOENT && makeShard(name)) fd = ::open(p.c_str(), kFlags, 0600);
    int err = 0;
    if (fd < 0 || !write_all(fd, bytes.data(), bytes.size())) err = errno;
    if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
    return err;
}

void JobQueue::writeFailed(const string& key, int err, const string& line) const {
    const int saved = errno;
    unwritten_lock_.p();
    const bool log = noteFailure_locked(key, err);
    unwritten_lock_.v();
    if (log) dprintfx(D_ALWAYS, "%s", line.c_str());
    errno = saved;
}

bool JobQueue::noteFailure_locked(const string& key, int err) const {
    writable_ = false;
    write_error_ = err;
    return failures_logged_.insert(string::format("%d %s", err, key.c_str()).c_str()).second;
}

void JobQueue::checkWritable() {
    if (writable_) return;
    bool back = false;
    unwritten_lock_.p();
    // The flags are set before a failure is noted under this lock: a failure that races this check either
    // shows here or marks the spool unwritable after it.
    if (!writable_ && !journal_failed_ && !checkpoint_owed_) {
        back = std::none_of(unwritten_.begin(), unwritten_.end(),
                            [](const auto& u) { return u.second.failed && !u.second.removed; });
        if (back) {
            writable_ = true;
            write_error_ = 0;
            failures_logged_.clear();
        }
    }
    unwritten_lock_.v();
    if (back) dprintfx(D_ALWAYS, "The spool %s can be written again.\n", folder_.c_str());
}

bool JobQueue::makeShard(const string& name) const {
    std::string n(name.view());
    const size_t slash = n.rfind('/');
    if (slash == std::string::npos) return false;
    const string shard = path(string(n.substr(0, slash)));
    if (::mkdir(shard.c_str(), 0700) != 0) {
        const int err = errno;
        if (err == EEXIST) return true;
        writeFailed(shard, err,
                    string::format("The spool folder %s cannot be created: %s.\n", shard.c_str(), std::strerror(err)));
        return false;
    }
    // Once per shard: a synced file inside it must not vanish with a folder whose name never reached the disk.
    return syncFolder();
}

bool JobQueue::moveToShard(const string& name, int number, const char* prefix) const {
    const string to = job_file(prefix, number);
    if (::rename(path(name).c_str(), path(to).c_str()) == 0) return true;
    if (errno == ENOENT && makeShard(to) && ::rename(path(name).c_str(), path(to).c_str()) == 0) return true;
    dprintfx(D_ALWAYS, "The spool file %s cannot be moved to %s: %s.\n", path(name).c_str(), to.c_str(),
             std::strerror(errno));
    return false;
}

string JobQueue::fileName(const char* prefix, int number) { return job_file(prefix, number); }

string JobQueue::path(const string& name) const { return string::format("%s/%s", folder_.c_str(), name.c_str()); }

int JobQueue::allocateJobNumber() {
    if (next_number_ == INT_MAX) {
        dprintfx(D_ALWAYS, "The spool %s has no job number left.\n", folder_.c_str());
        return -1;
    }
    int number = next_number_;
    string text = string::format("%d\n", number + 1);
    if (!writeFile(kNextNumberFile, text.data(), text.size())) return -1;
    next_number_ = number + 1;
    stored_next_ = next_number_;
    return number;
}

int JobQueue::reserveJobNumber() {
    if (next_number_ == INT_MAX) {
        dprintfx(D_ALWAYS, "The spool %s has no job number left.\n", folder_.c_str());
        return -1;
    }
    return next_number_.fetch_add(1);
}

bool JobQueue::prepare(Job* job, const string& jcfText, Prepared& out) const {
    out.number = job->number_;
    out.jcf.assign(jcfText.data(), jcfText.size());
    const Vector<string> lines = Job::directiveLines(jcfText.view());
    bool same = lines.size() == job->jcf_lines_.size();
    for (int k = 0; same && k < lines.size(); ++k) same = lines[k] == job->jcf_lines_[k];
    return encode_job(job, out.job, !same);
}

bool JobQueue::commitJournal(const std::vector<const Prepared*>& batch) {
    std::string records;
    for (const Prepared* p : batch) put_record(records, kJobRecord, kWithCommandFile, p->number, p->job, p->jcf);
    // Held until commitFiles: a checkpoint waits for the files of every record its journals hold.
    files_lock_.pr();
    return append(records);
}

bool JobQueue::commitFiles(const std::vector<const Prepared*>& batch, bool journaled) {
    bool ok = journaled;
    for (const Prepared* p : batch) {
        // A job file without its command file is never seen: the command file goes first.
        for (const auto& [prefix, bytes] : {std::pair{kJcfPrefix, &p->jcf}, std::pair{kJobPrefix, &p->job}}) {
            const string name = job_file(prefix, p->number);
            const int err = ok ? writeCovered(name, *bytes) : 0;
            if (err == 0) continue;
            ok = false;
            writeFailed(path(name), err, string::format("The spool file %s cannot be written: %s.\n",
                                                        path(name).c_str(), std::strerror(err)));
        }
    }
    files_lock_.v();
    return ok;
}

bool JobQueue::commitDeferred(const std::vector<Prepared*>& batch, bool journaled) {
    if (journaled) {
        unwritten_lock_.p();
        for (Prepared* p : batch) {
            Unwritten& u = unwritten_[p->number];
            u.job = std::move(p->job);
            u.jcf = std::move(p->jcf);
        }
        unwritten_lock_.v();
    }
    files_lock_.v();
    return journaled;
}

bool JobQueue::writeUnwritten() {
    for (;;) {
        if (writing_unwritten_.exchange(true)) return true;
        files_lock_.pr();
        const bool ok = writeUnwritten_locked();
        files_lock_.v();
        writing_unwritten_ = false;
        if (!ok) return false;
        checkWritable();
        // Kept while this pass ran behind them (a lower number committed late) or changed while written:
        // their own callers found this writer at work and left them to it.
        if (unwrittenCount() == 0) return true;
    }
}

bool JobQueue::writeUnwritten_locked() {
    bool ok = true;
    int after = 0;  // numbers up to it are written or failed in this pass
    bool last = false;
    while (!last) {
        int number = 0;
        unsigned version = 0;
        bool withJcf = true;
        std::string job, jcf;
        unwritten_lock_.p();
        auto it = unwritten_.upper_bound(after);
        while (it != unwritten_.end() && it->second.writing) ++it;
        if (it != unwritten_.end()) {
            number = it->first;
            it->second.writing = true;
            version = it->second.version;
            withJcf = it->second.with_jcf;
            job = it->second.job;
            if (withJcf) jcf = it->second.jcf;
        }
        unwritten_lock_.v();
        if (number == 0) return ok;
        if (number == INT_MAX) last = true;
        after = number;
        // A job file without its command file is never seen: the command file goes first.
        const string jcfName = job_file(kJcfPrefix, number);
        const string jobName = job_file(kJobPrefix, number);
        int err = withJcf ? writeCovered(jcfName, jcf) : 0;
        const string failed = path(err ? jcfName : jobName);
        if (err == 0) err = writeCovered(jobName, job);
        const bool wrote = err == 0;
        bool removed = false;
        bool log = false;
        unwritten_lock_.p();
        it = unwritten_.find(number);
        if (it != unwritten_.end()) {
            it->second.writing = false;
            it->second.failed = !wrote;
            removed = it->second.removed;
            // Changed while it was written: the newer bytes are written by the next pass.
            if (removed || (wrote && it->second.version == version)) unwritten_.erase(it);
            // Every later pass tries it again (each submission's, the schedd's timer): its failure is logged
            // once while the spool stays unwritable.
            else if (!wrote) log = noteFailure_locked(failed, err);
        }
        unwritten_lock_.v();
        if (log) dprintfx(D_ALWAYS, "The spool file %s cannot be written: %s.\n", failed.c_str(), std::strerror(err));
        if (removed) {
            // Removed while being written: what this pass wrote must not bring the job back at a start.
            ::unlink(path(job_file(kJobPrefix, number)).c_str());
            ::unlink(path(job_file(kJcfPrefix, number)).c_str());
        } else if (!wrote) {
            ok = false;
        }
    }
    return ok;
}

size_t JobQueue::unwrittenCount() const {
    unwritten_lock_.p();
    const size_t n = unwritten_.size();
    unwritten_lock_.v();
    return n;
}

bool JobQueue::writeTemp(const string& name, const char* bytes, size_t n, string& tmp) const {
    std::string p(path(string(temp_template(name))).view());
    int rc = write_synced_temp(p, bytes, n, 0600);
    if (rc != 0 && errno == ENOENT && makeShard(name)) {
        p.assign(path(string(temp_template(name))).view());
        rc = write_synced_temp(p, bytes, n, 0600);
    }
    if (rc != 0) {
        const int err = errno;
        // Keyed by the file it stands for: every try has a temporary name of its own.
        writeFailed(path(name), err,
                    string::format("The spool file %s cannot be written: %s.\n", p.c_str(), std::strerror(err)));
        return false;
    }
    tmp = string(p);
    return true;
}

bool JobQueue::install(const string& tmp, const string& name) const {
    if (::rename(tmp.c_str(), path(name).c_str()) == 0) return true;
    const int err = errno;
    writeFailed(path(name), err, string::format("The spool file %s cannot be renamed to %s: %s.\n", tmp.c_str(),
                                                name.c_str(), std::strerror(err)));
    ::unlink(tmp.c_str());
    return false;
}

bool JobQueue::syncFolder(const string& sub) const {
    const int err = syncFolderError(sub);
    if (err == 0) return true;
    const string folder = sub.empty() ? folder_ : path(sub);
    writeFailed(folder, err,
                string::format("The spool %s cannot be synced: %s.\n", folder.c_str(), std::strerror(err)));
    errno = err;
    return false;
}

int JobQueue::syncFolderError(const string& sub) const {
    const string folder = sub.empty() ? folder_ : path(sub);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = fd >= 0 && ::fsync(fd) == 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return err;
}

bool JobQueue::writeFile(const string& name, const char* bytes, size_t n) {
    string tmp;
    std::string rel(name.view());
    const size_t slash = rel.rfind('/');
    const string folder = slash == std::string::npos ? string() : string(rel.substr(0, slash));
    return writeTemp(name, bytes, n, tmp) && install(tmp, name) && syncFolder(folder);
}

bool JobQueue::storeJobs(const std::vector<Job*>& jobs) {
    std::string records;
    std::vector<std::string> bytes(jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k) {
        if (!encode_job(jobs[k], bytes[k])) return false;
        put_record(records, kJobRecord, 0, jobs[k]->number_, bytes[k], {});
    }
    files_lock_.pr();
    bool ok = append(records);
    for (size_t k = 0; ok && k < jobs.size(); ++k) {
        const int number = jobs[k]->number_;
        // A job whose files are still to be written gets its new record there.
        bool kept = false;
        unwritten_lock_.p();
        if (auto it = unwritten_.find(number); it != unwritten_.end() && !it->second.removed) {
            it->second.job = std::move(bytes[k]);
            ++it->second.version;
            kept = true;
        }
        unwritten_lock_.v();
        if (kept) continue;
        const string name = job_file(kJobPrefix, number);
        const int err = writeCovered(name, bytes[k]);
        if (err == 0) continue;
        // The journal holds the record, and the file may be torn: the bytes are kept (and read) in memory
        // until a write gets them to the file, and no checkpoint drops the journal before that.
        unwritten_lock_.p();
        Unwritten& u = unwritten_[number];
        u.job = std::move(bytes[k]);
        u.with_jcf = false;
        u.failed = true;
        const bool log = noteFailure_locked(path(name), err);
        unwritten_lock_.v();
        if (log) {
            dprintfx(D_ALWAYS, "The spool file %s cannot be written: %s; the job is kept in memory.\n",
                     path(name).c_str(), std::strerror(err));
        }
        ok = false;
    }
    files_lock_.v();
    return ok;
}

bool JobQueue::storeCommandFile(int number, const string& text) {
    return writeFile(job_file(kJcfPrefix, number), text.data(), text.size());
}

bool JobQueue::removeJob(int number) {
    std::string record;
    put_record(record, kRemoveRecord, 0, number, {}, {});
    files_lock_.pr();
    // The record also keeps the number from being handed out again until a checkpoint stores the counter.
    bool ok = append(record);
    if (ok) {
        unwritten_lock_.p();
        if (auto it = unwritten_.find(number); it != unwritten_.end()) {
            // Its writer, if one is at it now, unlinks what it writes.
            if (it->second.writing)
                it->second.removed = true;
            else
                unwritten_.erase(it);
        }
        unwritten_lock_.v();
    }
    for (const char* prefix : {kJobPrefix, kJcfPrefix}) {
        string p = path(job_file(prefix, number));
        if (ok && ::unlink(p.c_str()) != 0 && errno != ENOENT) {
            dprintfx(D_ALWAYS, "The spool file %s cannot be removed: %s.\n", p.c_str(), std::strerror(errno));
            ok = false;
        }
    }
    files_lock_.v();
    return ok;
}

std::vector<Job*> JobQueue::readJobs() {
    std::vector<std::pair<int, string>> files;  // number, path relative to the spool
    std::vector<std::pair<int, string>> commandFiles;
    // The top folder only holds a flat layout's files when a start could not move them (open refuses such a
    // spool), and leftover temporary files of both layouts.
    auto scan = [&](const string& sub) {
        for (const std::string& name : folder_names(sub.empty() ? folder_ : path(sub))) {
            const string rel = sub.empty() ? string(name) : string::format("%s/%s", sub.c_str(), name.c_str());
            if (name.rfind(kTempPrefix, 0) == 0) {
                // Left by a write that a crash interrupted before its rename.
                ::unlink(path(rel).c_str());
                continue;
            }
            if (sub.empty() && shard_number(name) >= 0) continue;
            if (int n = number_of(name, kJobPrefix); n > 0) files.emplace_back(n, rel);
            if (int c = number_of(name, kJcfPrefix); c > 0) commandFiles.emplace_back(c, rel);
        }
    };
    scan(string());
    for (const std::string& name : folder_names(folder_))
        if (shard_number(name) >= 0) scan(string(name));
    // The jobs whose files could not be written are read from memory (their files may be missing or torn).
    std::map<int, std::string> held;
    unwritten_lock_.p();
    for (const auto& [number, u] : unwritten_)
        if (!u.removed) held.emplace(number, u.job);
    unwritten_lock_.v();
    auto by_number = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Whether the first count of the sorted files have the number.
    auto has = [&files](int number, size_t count) {
        auto end = files.begin() + static_cast<std::ptrdiff_t>(count);
        auto at = std::lower_bound(files.begin(), end, number, [](const auto& f, int n) { return f.first < n; });
        return at != end && at->first == number;
    };
    std::sort(files.begin(), files.end(), by_number);
    const size_t onDisk = files.size();
    for (const auto& [number, bytes] : held)
        if (!has(number, onDisk)) files.emplace_back(number, job_file(kJobPrefix, number));
    if (files.size() != onDisk) std::sort(files.begin(), files.end(), by_number);
    // A command file without its job: a commit or a removal that a crash cut between the two files.
    for (auto& [c, rel] : commandFiles) {
        if (has(c, files.size())) continue;
        dprintfx(D_ALWAYS, "The spool file %s has no job; it is removed.\n", path(rel).c_str());
        ::unlink(path(rel).c_str());
    }
    std::vector<Job*> jobs;
    for (auto& [number, rel] : files) {
        string p = path(rel);
        std::string bytes;
        if (auto h = held.find(number); h != held.end()) {
            bytes = std::move(h->second);
        } else if (!read_all(p, bytes)) {
            dprintfx(D_ALWAYS, "The spool file %s cannot be read: %s; it is skipped.\n", p.c_str(),
                     std::strerror(errno));
            continue;
        }
        OxMemoryStream r(bytes.data(), bytes.size());
        Element* e = nullptr;
        Job* job = nullptr;
        if (Element::route_decode(r, e) && e) job = dynamic_cast<Job*>(e);
        if (!job || job->number_ != number) {
            dprintfx(D_ALWAYS, "The spool file %s is damaged; it is skipped.\n", p.c_str());
            if (e) Element::discard(e);
            continue;
        }
        // A record stored without its directive lines: its command file holds them.
        if (job->jcf_lines_.size() == 0) {
            string jcf;
            if (readCommandFile(number, jcf)) job->jcf_lines_ = Job::directiveLines(jcf.view());
        }
        job->get_ref("JobQueue");
        jobs.push_back(job);
    }
    return jobs;
}

bool JobQueue::readCommandFile(int number, string& text) const {
    unwritten_lock_.p();
    auto it = unwritten_.find(number);
    const bool held = it != unwritten_.end() && !it->second.removed && it->second.with_jcf;
    if (held) text = string(it->second.jcf);
    unwritten_lock_.v();
    if (held) return true;
    std::string bytes;
    if (!read_all(path(job_file(kJcfPrefix, number)), bytes)) return false;
    text = string(bytes);
    return true;
}
