// The schedd's jobs: the table of the jobs it keeps, their spool with the group commit of submissions, the
// step orders that change them and their way to the central manager.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "job/JobQueue.h"
#include "peers/ScheddHistory.h"
#include "stream/NetStream.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Job;
class OxStream;
class Step;

// Lock order: "schedd jobs" (rank jobpath) guards the table, the unsent set and the calls of the spool that
// are not thread-safe; job and step locks are taken under it. "spool commit" (a leaf) guards only the list
// of submissions waiting for a commit. The spool's syncs run under neither, except the journal sync of a
// state update (under "schedd jobs").
class ScheddJobs {
public:
    // Refusal codes of a submission (the answer of SubmitJob).
    enum Refusal : int {
        kAccepted = 0,
        kNotAuthenticated = -2,  // no user behind the connection
        kBadJob = -3,            // no steps, or a step that cannot be filed as it is
        kBadClass = -4,
        kBadGroup = -5,
        kBadDependency = -6,
        kSpoolFailed = -7,       // the job could not be stored
        kDrained = -8,           // the schedd is drained: no submission until it is resumed
    };

    // The largest job record the schedd files: the spool reads a job back, and the central manager and the
    // submitter receive it, in one record each, beside at most a few marks (a list's end, the answer's code).
    static constexpr size_t kMaxJobRecordBytes = NetStream::kMaxRecordBytes - 64;

    ScheddJobs();
    ~ScheddJobs();

    // Opens the spool folder and reads its jobs; jobs whose steps have all ended go to history. False with
    // a log line when the spool cannot be opened. A spool that cannot be written is opened all the same: its
    // jobs are kept and reported, and submissions are refused until it can be written again.
    bool open(const string& spool, const string& historyFile);
    // History lines with the detail fields (ACCT = A_DETAIL).
    void setHistoryDetail(bool on) { history_detail_ = on; }
    bool isOpen() const { return queue_ != nullptr; }

    // Files a checked job: gives it its number and id (host.number), stores it with its command file text
    // and keeps it (the table's reference). Many callers at once share one journal sync. A spool that could
    // not be written is tried again first (retrySpool). kAccepted; kBadJob for a job whose record would not
    // fit one record of a stream (kMaxJobRecordBytes), before it is stored; or kSpoolFailed with a log line.
    // *why says why it was refused. The caller keeps its own reference either way.
    int file(Job* job, const string& host, const string& jcfText, string* why);
    // Files the copy of another cluster's job as file does, under a number of its own but with the job's id
    // and step ids as they came; host becomes its schedd host.
    int fileCopy(Job* job, const string& host, const string& jcfText, string* why);
    // Tries the spool's failed writes again while it cannot be written (a submission's, the spool timer's);
    // whether a submission may try to store its job.
    bool retrySpool();
    // The spool timer's work: the failed writes tried again while the spool cannot be written, and the
    // checkpoint that state updates made due (they run under their callers' locks, a checkpoint does not).
    void maintainSpool();
    // Called, from under the callers' locks, when a state update made a checkpoint due: the schedd wakes its
    // spool timer. Set before orders are served.
    void setOnCheckpointDue(void (*fn)());
    // Called by a submission's thread once its submitter is answered: writes the spool files that commits
    // left for later and runs a checkpoint when one is due.
    void afterAnswer();

    // Every job kept, in number order, each with a reference tagged tag for the caller.
    std::vector<Job*> all(const char* tag);
    // The jobs that have not reached the central manager yet (filed after the last complete send), with a
    // reference each; marks them sent.
    std::vector<Job*> takeUnsent(const char* tag);
    // Whether a kept job has not reached the central manager yet.
    bool hasUnsent();
    // The central manager has received these jobs (a complete SendAllJobs list).
    void markSent(const std::vector<int>& numbers);

    // JOB_NOTRUN: the step goes to Not Run with the messages; a job whose steps have all ended goes to
    // history. False when no kept job has that step. *monitorArgument (when given) is the job's monitor
    // argument when it was submitted with a monitor program and the step was not ended before, else empty.
    bool stepNotRun(const string& stepId, const string& messages, string* monitorArgument = nullptr);
    // JOB_ELIGIBLE_TIME: records the step's eligibility time (in memory). False when no kept job has that step.
    bool stepEligibleTime(const string& stepId, int64_t when);

    // Runs fn on the kept job and step of a step id under "schedd jobs" (fn takes the step lock around what
    // it changes); then the job is stored, or moves to history when every step has ended. False when no kept
    // job has the step (fn is not called). A store that fails is logged: the run table keeps what the step
    // needs until the next write.
    // stored (may be null) tells whether the job was written to the spool (or history) afterwards.
    bool changeStep(const string& stepId, const std::function<void(Job&, Step&)>& fn, bool* stored = nullptr);
    // The kept job of a step, with a reference tagged tag for the caller; null when no kept job has it.
    Job* jobOfStep(const string& stepId, const char* tag);
    // The script a step runs: the text of its job's command file from the spool when the step runs that file,
    // else empty. False with a log line when the step runs its command file and the spool copy cannot be read.
    bool scriptOfStep(const string& stepId, string& text);

    // The steps kept and, among them, the idle ones (the counts of the schedd's record).
    // With starting and running given, the Starting (Pending included) and Running steps too.
    void stepCounts(int& total, int& idle, int* starting = nullptr, int* running = nullptr);
    // Called with the jobs of each commit, after they are kept; the schedd sends them to the central
    // manager from here. Set before submissions start.
    void setOnFiled(void (*fn)(const std::vector<Job*>& jobs));

    // Whether every step of the job has ended (Completed, Removed, Canceled, Not Run or Terminated).
    static bool jobDone(Job* job);
    // Whether a step in this state has ended.
    static bool ended_state(int state);

private:
    struct Pending;
    int fileJob(Job* job, const string& host, const string& jcfText, bool copy, string* why);
    // The message of a submission refused with kSpoolFailed.
    string spoolRefusal() const;
    // Joins the next commit; answers whether it committed p. One waiting submitter leads each commit: it
    // journals the jobs of all those waiting with one sync, hands the lead on to the first that arrived
    // meanwhile, then keeps its batch (whose files are written after the answers, see afterAnswer).
    bool commitGroup(Pending& p);
    // The kept job and step of a step id "host.number.step". REQUIRES: "schedd jobs" held.
    Step* findStep_locked(const string& stepId, Job** job);
    // Keeps the job (taking over a reference) with its steps in the step index. REQUIRES: "schedd jobs" held.
    void keep_locked(Job* job);
    // Appends one history line per step and removes the job from the spool and the table.
    // REQUIRES: "schedd jobs" held.
    void toHistory_locked(Job* job);
    // After a state update, with "schedd jobs" let go: hands a checkpoint it made due to the spool timer.
    void checkpointWhenDue();

    Semaphore jobs_lock_;
    std::unique_ptr<JobQueue> queue_;
    std::map<int, Job*> jobs_;  // one reference each ("ScheddJobs")
    // The steps of the kept jobs by id: every order and report names a step, and a job may have thousands.
    // A kept job's steps and their ids do not change.
    std::unordered_map<string, std::pair<Job*, Step*>, StringHash> steps_;
    std::set<int> unsent_;
    string history_;
    bool history_detail_ = false;

    Semaphore commit_lock_;
    std::deque<Pending*> pending_;
    bool committing_ = false;
    void (*on_filed_)(const std::vector<Job*>& jobs) = nullptr;
    void (*on_checkpoint_due_)() = nullptr;
};

// A list of jobs on a stream to the central manager (SendAllJobs, JobNew), in records it can read: a job that
// would carry the record past the record bound goes into the next record, after the mark
// kJobListContinues. Each job alone fits (filing keeps it within kMaxJobRecordBytes).
class JobListWriter {
  public:
    static constexpr size_t kRecordBudget = NetStream::kMaxRecordBytes - 64;

    // budget: the bytes a record may take (tests use a smaller one).
    explicit JobListWriter(OxStream& s, size_t budget = kRecordBudget) : s_(s), budget_(budget) {}
    // Writes the job; 0 when the stream failed.
    int add(Job* job);
    // Writes the job followed by its two maps (a remote send-all's answer): for each an int, the map's id
    // (kSpecJobMap, kSpecJobCredentialMap) and its counted bytes, or 0 for a map that is empty.
    int addWithMaps(Job* job, const datum& jobMap, const datum& credMap);
    // The list's end (0) and the end of the record; 0 when the stream failed.
    int end();

  private:
    int write(Job* job, bool withMaps, const datum& jobMap, const datum& credMap);

    OxStream& s_;
    size_t budget_;
    size_t in_record_ = 0;
};
