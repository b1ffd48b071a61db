// The schedd's durable store of jobs: one file per job and per job command file in the spool folder.
#pragma once

#include <memory>
#include <vector>

#include "util/String.h"

class Job;

// Keeps in the spool folder "job.<number>" (the job record with each step's state), "jcf.<number>" (the job
// command file text) and "next_job_number". Every file is written under a temporary name (O_EXCL, mode 0600),
// fsynced, renamed over the real name and the folder fsynced, so a crash leaves either the old or the new file
// whole. Not thread-safe: the caller serialises its calls (the schedd under its job lock).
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

    // Removes the job's file and its command file; false with a log line when one exists and cannot go.
    bool removeJob(int number);

    // Every job of the folder, in job number order, each with one reference the caller owns (tag
    // "JobQueue"). A damaged or truncated file is reported with its name and skipped; leftover temporary
    // files are removed.
    std::vector<Job*> readJobs();
    // The command file text of the job; false when there is none or it cannot be read.
    bool readCommandFile(int number, string& text) const;

    static constexpr const char* kTempPrefix = ".tmp.";

private:
    explicit JobQueue(const string& folder) : folder_(folder) {}
    string path(const string& name) const;
    // Writes the temporary file of name with the bytes and fsyncs it; its path in tmp, or false.
    bool writeTemp(const string& name, const char* bytes, size_t n, string& tmp);
    bool install(const string& tmp, const string& name);
    bool syncFolder();
    bool writeFile(const string& name, const char* bytes, size_t n);

    string folder_;
    int next_number_ = 1;
};
