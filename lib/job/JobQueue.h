// The schedd's durable store of jobs: one file per job and per job command file in the spool folder.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "util/String.h"

class Job;

// Keeps in the spool folder "job.<number>" (the job record with each step's state), "jcf.<number>" (the job
// command file text) and "next_job_number". Every file is written under a temporary name (O_EXCL, mode 0600),
// fsynced, renamed over the real name and the folder fsynced, so a crash leaves either the old or the new file
// whole. Not thread-safe: the caller serialises its calls (the schedd under its job lock), except as the
// two-phase submission below says.
class JobQueue {
public:
    // The queue of the folder, or null with a log line when the path is not a folder this process owns and
    // can write, or its next job number cannot be read.
    static std::unique_ptr<JobQueue> open(const string& folder);

    const string& folder() const { return folder_; }

    // The next job number (1 for a new spool), persisted before it is handed out so that a restart never
    // hands it out again; -1 with a log line when it cannot be written.
    int allocateJobNumber();

    // Writes the jobs' files under their job numbers and fsyncs the folder once for all of them (a group
    // commit); false with a log line when one cannot be written (the files already renamed stay). The caller
    // keeps its references.
    bool storeJobs(const std::vector<Job*>& jobs);
    bool storeJob(Job* job) { return storeJobs({job}); }
    bool storeCommandFile(int number, const string& text);

    // A submission in two phases, so that many submissions share one folder fsync: each submitter hands out
    // a number (reserveJobNumber), writes its files under temporary names (prepare, on its own thread), and
    // one commit renames the files of many and persists the counter with a single folder fsync.
    struct Prepared {
        int number = 0;
        string job_tmp;
        string jcf_tmp;
    };
    // The next job number, counted in memory only: the commit that files the job persists the counter.
    // -1 with a log line when no number is left. A number whose job is never committed is not reused
    // while the process runs.
    int reserveJobNumber();
    // Writes the job (in the job-command-file form, so its directive lines are kept) and its command file
    // text to synced temporary files. Touches no state of the queue: safe on several threads at once. False
    // with a log line (nothing left behind).
    bool prepare(Job* job, const string& jcfText, Prepared& out) const;
    // Removes the temporary files of a prepared job that will not be committed.
    void discard(const Prepared& p) const;
    // Installs the prepared jobs (each command file before its job file) and syncs the folder once. False
    // with a log line when a rename failed; files already renamed stay and are read at the next start. A
    // batch's temporary files are gone either way. The counter is not written here: a committed job's
    // file keeps its number from being handed out again, and removeJob writes next_job_number before it
    // takes a file away.
    bool commit(const std::vector<const Prepared*>& batch) { return installPrepared(batch) && syncFolder(); }
    // The two halves of commit, for a caller that lets the next batch rename while this one syncs: the
    // renames (false with a log line when one failed), then the folder's fsync. Neither touches the queue's
    // state: batches may run them on several threads at once.
    bool installPrepared(const std::vector<const Prepared*>& batch) const;
    bool syncFolder() const;
    // Writes next_job_number when the counter moved since it was last written; false with a log line.
    bool storeNextNumber();

    // Removes the job's file and its command file; false with a log line when one exists and cannot go.
    bool removeJob(int number);

    // Every job of the folder, in job number order, each with one reference the caller owns (tag
    // "JobQueue"). A damaged or truncated file is reported with its name and skipped; leftover temporary
    // files and command files without their job are removed.
    std::vector<Job*> readJobs();
    // The command file text of the job; false when there is none or it cannot be read.
    bool readCommandFile(int number, string& text) const;

    static constexpr const char* kTempPrefix = ".tmp.";

private:
    explicit JobQueue(const string& folder) : folder_(folder) {}
    string path(const string& name) const;
    // Writes the temporary file of name with the bytes and fsyncs it; its path in tmp, or false.
    bool writeTemp(const string& name, const char* bytes, size_t n, string& tmp) const;
    bool install(const string& tmp, const string& name) const;
    bool writeFile(const string& name, const char* bytes, size_t n);

    string folder_;
    // reserveJobNumber and commit may run on two threads at once (each serialised with itself).
    std::atomic<int> next_number_{1};
    // The counter next_job_number holds on disk.
    int stored_next_ = 1;
};
