// The schedd's durable store of jobs: a write-ahead journal and one file per job and per job command file in
// the spool folder.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "thread/Semaphore.h"
#include "util/String.h"

class Job;

// Keeps in the spool folder "next_job_number" and the write-ahead journal "journal.<seq>", and in its shard
// folder "jobs.<number / 1000>" each job's "job.<number>" (the job record with each step's state) and
// "jcf.<number>" (the job command file text). A spool of the older flat layout (the job files in the folder
// itself) is moved into shards when it is opened. A change is durable once
// its record is in the journal and the journal is synced (one fdatasync for a whole batch); the job files are
// then written in place without a sync (the replay of the journal mends what a crash tears). A checkpoint, when the journal passes its size bound
// and at every start after the journals are replayed, syncs the file system, writes next_job_number and drops
// the journals it covers. The calls that write share a journal lock; the caller still serialises its state
// updates (the schedd under its job lock).
//
// A spool that cannot be written (a full file system) loses nothing and hides nothing: a file that cannot be
// written is kept in memory, and read from there, until a later write or a checkpoint gets it to disk, and no
// journal goes before every file it covers is written. Each failure is logged once while the spool stays
// unwritable (the same error of the same file again is not), and its return is logged.
class JobQueue {
public:
    // The queue of the folder, or null with a log line when the path is not a folder this process owns and
    // can write, or its next job number cannot be read. Replays the journals left by the last run and
    // checkpoints them; a spool that cannot be written is opened all the same, not writable, with what the
    // replay could not write kept in memory and the journals kept.
    static std::unique_ptr<JobQueue> open(const string& folder);
    ~JobQueue();

    const string& folder() const { return folder_; }

    // The next job number (1 for a new spool), persisted before it is handed out so that a restart never
    // hands it out again; -1 with a log line when it cannot be written.
    int allocateJobNumber();

    // Journals the jobs' records with one sync (a group commit), then rewrites their files; false with a log
    // line when the journal or a file cannot be written (a journaled job whose file is not written is kept
    // in memory until it is). The caller keeps its references.
    bool storeJobs(const std::vector<Job*>& jobs);
    bool storeJob(Job* job) { return storeJobs({job}); }
    // Writes the command file alone, synced.
    bool storeCommandFile(int number, const string& text);

    // A submission in two phases, so that many submissions share one journal sync: each submitter hands out a
    // number (reserveJobNumber), encodes its job (prepare, on its own thread), and one commit makes many
    // durable.
    struct Prepared {
        int number = 0;
        std::string job;  // the job record as job.<number> holds it
        std::string jcf;  // the job command file text
    };
    // The next job number, counted in memory only: the journal records and the checkpoints persist it. -1
    // with a log line when no number is left. A number whose job is never committed is not reused while the
    // process runs.
    int reserveJobNumber();
    // Encodes the job (in the job-command-file form; its directive lines are left out when they are those of
    // the command file text, from which readJobs restores them) and its command file text. Touches no state
    // of the queue: safe on several threads at once. False with a log line.
    bool prepare(Job* job, const string& jcfText, Prepared& out) const;
    // Appends the batch's records to the journal in one write and syncs it once (the durability point), then
    // writes their files (each command file before its job file). False with a log line when the journal or
    // a file cannot be written.
    bool commit(const std::vector<const Prepared*>& batch) { return commitFiles(batch, commitJournal(batch)); }
    // The two halves of commit, on one thread, for a caller that lets the next batch journal while this one
    // writes its files: commitJournal (false with a log line when the journal cannot be written), then always
    // commitFiles with its answer (false when it was false or a file cannot be written).
    bool commitJournal(const std::vector<const Prepared*>& batch);
    bool commitFiles(const std::vector<const Prepared*>& batch, bool journaled);
    // The other second half, for a caller that answers its submitters at the durability point: the batch's
    // files are written later (writeUnwritten, else the next checkpoint) and meanwhile read from memory
    // (readCommandFile), rewritten in memory (storeJobs) and dropped by removeJob. Answers journaled. The
    // batch's bytes are moved from, so it must not be used after.
    bool commitDeferred(const std::vector<Prepared*>& batch, bool journaled);
    // Writes the files that commitDeferred left, outside the caller's answer: one thread at a time (another
    // caller returns at once, and the writer goes on until none is left). False when a file cannot be
    // written (it stays for the next attempt, and its journal is kept until it is written); its failure is
    // logged once while the spool stays unwritable.
    bool writeUnwritten();
    // The files commitDeferred left that are not written yet (tests).
    size_t unwrittenCount() const;
    // Whether the journal passed its size bound since the last checkpoint.
    bool checkpointDue() const { return checkpoint_due_; }
    // Runs a checkpoint when the journal passed its size bound and none is running; commits go on meanwhile.
    // False with a log line when it failed (the journals stay and are replayed at the next start).
    bool checkpointIfDue();
    // The journal size after which a checkpoint is due (32 MiB by default).
    void setJournalLimit(size_t bytes) { journal_limit_ = bytes; }
    // The sequence number of the journal that takes records now.
    int journalSeq() const { return journal_seq_; }

    // Whether the spool takes writes: false from a write that failed (the journal, a job file, a
    // checkpoint) until nothing that failed is left.
    bool writable() const { return writable_; }
    // The errno of the latest failure while the spool is not writable, 0 while it is.
    int writeError() const { return write_error_; }
    // Tries again what failed writes left: a journal that takes records, the files kept in memory, the
    // checkpoint whose journals stay. True when all of it is done (a submission may then try its own
    // write, which shows whether the journal takes records), at once when the spool is writable or another
    // caller is at it. False while a write still fails (logged once).
    bool retryWrites();

    // Journals the removal (synced) and removes the job's file and its command file; false with a log line
    // when the record cannot be written or a file exists and cannot go.
    bool removeJob(int number);

    // Every job of the folder, in job number order, each with one reference the caller owns (tag
    // "JobQueue"); a job whose file could not be written is read from memory. A damaged or truncated file
    // is reported with its name and skipped; leftover temporary files and command files without their job
    // are removed.
    std::vector<Job*> readJobs();
    // The command file text of the job; false when there is none or it cannot be read.
    bool readCommandFile(int number, string& text) const;

    static constexpr const char* kTempPrefix = ".tmp.";
    static constexpr const char* kJournalPrefix = "journal.";
    // The path of a job's file ("job." or "jcf." for prefix) relative to the spool folder.
    static string fileName(const char* prefix, int number);

private:
    explicit JobQueue(const string& folder);
    string path(const string& name) const;
    // Writes the temporary file of name with the bytes and fsyncs it; its path in tmp, or false.
    bool writeTemp(const string& name, const char* bytes, size_t n, string& tmp) const;
    bool install(const string& tmp, const string& name) const;
    bool writeFile(const string& name, const char* bytes, size_t n);
    // Writes the file in place without a sync (a synced journal record holds its bytes until a checkpoint
    // has synced it); 0, or the errno of the failure (the caller logs it).
    int writeCovered(const string& name, std::string_view bytes) const;
    // A write of the spool failed with err: the spool is not writable, and line is logged unless key (the
    // file's path) failed with the same error since the spool was last writable. errno is kept.
    void writeFailed(const string& key, int err, const string& line) const;
    // As writeFailed without the log: whether the caller is to log it. REQUIRES: unwritten_lock_ held.
    bool noteFailure_locked(const string& key, int err) const;
    // The spool is writable again (one log line) when it was not and nothing that failed is left: the
    // journal takes records, no checkpoint is owed, no kept file failed.
    void checkWritable();
    // Creates the shard folder of a file name (a name in the spool folder itself has none: false); true when
    // it exists. A new folder's name is synced.
    bool makeShard(const string& name) const;
    // Moves a file of the flat layout (name, in the spool folder) to its shard; false with a log line.
    bool moveToShard(const string& name, int number, const char* prefix) const;
    // Syncs the spool folder or, when sub names one, that folder in it; false with a log line.
    bool syncFolder(const string& sub = string()) const;
    // As syncFolder: 0, or the errno of the failure, not logged.
    int syncFolderError(const string& sub = string()) const;
    // A write of the journal that failed under the journal lock, logged (journalFailed) once it is let go.
    struct JournalError {
        int err = 0;
        int seq = 0;
        bool create = false;  // the journal could not be created (else written)
    };
    void journalFailed(const JournalError& e) const;
    // Appends under the journal lock (append_locked), then logs a failure or notes the success.
    bool append(const std::string& records);
    // Appends framed records in one write and fdatasyncs the journal. REQUIRES: journal_lock_ held.
    bool append_locked(const std::string& records, JournalError& e);
    // Whether the journal takes records again after a failure: the zeros ahead are extended and synced, as
    // the next append would. REQUIRES: journal_lock_ held, the journal open.
    bool probeJournal_locked(JournalError& e);
    // Extends the zeros written ahead of the records to cover end at least. The journal is filled ahead so
    // that a record's sync writes data in place and rarely the file's size. False with errno set. REQUIRES:
    // journal_lock_ held.
    bool fillAhead_locked(size_t end);
    // Opens journal.<seq> for appending and syncs the folder so that the file survives. REQUIRES:
    // journal_lock_ held.
    bool openJournal_locked(int seq, JournalError& e);
    // Applies the journals of the folder in sequence order (job records rewrite files, remove records delete
    // them) and counts their numbers; they are then to be dropped.
    void replay(const std::vector<int>& seqs);
    // Syncs everything written so far, stores the counter and drops the journals before the active one.
    bool checkpoint();
    // A checkpoint, after a switch to a new journal when one is due (the active journal then goes too); one
    // at a time: true at once while another runs.
    bool runCheckpoint();
    // Writes every unwritten file it can; false when one cannot be written. REQUIRES: files_lock_ held.
    bool writeUnwritten_locked();


    string folder_;
    // reserveJobNumber and commit may run on two threads at once.
    std::atomic<int> next_number_{1};
    // The counter next_job_number holds on disk.
    int stored_next_ = 1;

    // Held for reading from a record's append until its files are written, for writing by a checkpoint
    // before it syncs: the sync then covers the files of every journal it drops.
    Semaphore files_lock_;
    // Guards the journal's descriptor, size, sequence and the list below.
    Semaphore journal_lock_;
    int journal_fd_ = -1;
    std::atomic<int> journal_seq_{0};
    size_t journal_size_ = 0;    // the bytes of records
    size_t journal_filled_ = 0;  // the bytes of the file: the records, then zeros
    size_t journal_limit_ = size_t{32} << 20;
    std::vector<int> journals_to_drop_;
    std::atomic<bool> checkpoint_due_{false};
    std::atomic<bool> checkpointing_{false};
    // What keeps the spool unwritable (see checkWritable): the last append failed or no journal is open; a
    // checkpoint began and has not succeeded (its journals stay).
    std::atomic<bool> journal_failed_{false};
    std::atomic<bool> checkpoint_owed_{false};
    std::atomic<bool> retrying_{false};

    // A committed job whose files are not written yet; its journal record holds the same bytes.
    struct Unwritten {
        std::string job;
        std::string jcf;
        unsigned version = 0;  // raised by every change while a writer writes it
        bool writing = false;
        bool removed = false;  // removed while being written: its writer unlinks what it wrote
        bool with_jcf = true;  // false: the command file is on disk, only the job file is kept
        bool failed = false;   // its last write failed
    };
    // Guards unwritten_ and the state of failed writes below (a leaf; no file is touched under it).
    mutable Semaphore unwritten_lock_;
    std::map<int, Unwritten> unwritten_;
    // Set and cleared under unwritten_lock_; read without it.
    mutable std::atomic<bool> writable_{true};
    mutable std::atomic<int> write_error_{0};
    // The failures logged since the spool was last writable ("<errno> <path>").
    mutable std::set<std::string> failures_logged_;
    std::atomic<bool> writing_unwritten_{false};
};
