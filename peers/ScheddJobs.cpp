// The schedd's jobs: table, spool, group commit, step orders and history.
#include "peers/ScheddJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "job/Element.h"
#include "job/FieldCodes.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/Event.h"
#include "util/FileWrite.h"

namespace {

enum CommitCode : int { kCommitFailed = 0, kCommitted = 1, kLead = 2 };

void post(Event& e, int code) {
    e.lock().p();
    e.do_post(code);
    e.lock().v();
}

}  // namespace

struct ScheddJobs::Pending {
    Job* job = nullptr;
    JobQueue::Prepared files;
    Event done{"spool commit wait"};
};

ScheddJobs::ScheddJobs() : jobs_lock_("schedd jobs", kRankJobpath), commit_lock_("spool commit", kRankLeaf) {}

ScheddJobs::~ScheddJobs() {
    for (auto& [number, job] : jobs_) job->rel_ref("ScheddJobs");
}

void ScheddJobs::setOnFiled(void (*fn)(const std::vector<Job*>& jobs)) { on_filed_ = fn; }

bool ScheddJobs::ended_state(int state) {
    switch (state) {
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
        case Step::TERMINATED: return true;
        default: return false;
    }
}

bool ScheddJobs::jobDone(Job* job) {
    JobStep::step_cursor_t cur = nullptr;
    int steps = 0;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur), ++steps)
        if (!ended_state(s->state())) return false;
    return steps > 0;
}

bool ScheddJobs::open(const string& spool, const string& historyFile) {
    queue_ = JobQueue::open(spool);
    if (!queue_) return false;
    history_ = historyFile;
    std::vector<Job*> read = queue_->readJobs();
    jobs_lock_.p();
    int done = 0;
    for (Job* job : read) {
        job->get_ref("ScheddJobs");
        job->rel_ref("JobQueue");
        keep_locked(job);
        if (jobDone(job)) {
            // The move to history was cut short: it is finished now.
            toHistory_locked(job);
            ++done;
        }
    }
    const int kept = static_cast<int>(jobs_.size());
    jobs_lock_.v();
    dprintfx(D_ALWAYS, "Read %d jobs from the spool %s%s.\n", kept, spool.c_str(),
             done ? string::format(" (%d finished jobs moved to history)", done).c_str() : "");
    if (!queue_->writable())
        dprintfx(D_ALWAYS, "The spool %s cannot be written (%s): its jobs are kept, and new jobs are refused until "
                 "it can be written again.\n", spool.c_str(), std::strerror(queue_->writeError()));
    return true;
}

bool ScheddJobs::retrySpool() { return queue_ && queue_->retryWrites(); }

void ScheddJobs::maintainSpool() {
    if (!queue_) return;
    if (!queue_->writable()) queue_->retryWrites();
    queue_->checkpointIfDue();
}

void ScheddJobs::setOnCheckpointDue(void (*fn)()) { on_checkpoint_due_ = fn; }

void ScheddJobs::checkpointWhenDue() {
    // Without it only the next submission would run the checkpoint: a large job that runs and nothing
    // submitted after it grows one journal until the disk is full.
    if (on_checkpoint_due_ && queue_ && queue_->checkpointDue()) on_checkpoint_due_();
}

string ScheddJobs::spoolRefusal() const {
    const int err = queue_ ? queue_->writeError() : 0;
    if (err == 0) return "The job cannot be stored in the spool.";
    return string::format("The schedd cannot store jobs: its spool cannot be written (%s).", std::strerror(err));
}

int ScheddJobs::file(Job* job, const string& host, const string& jcfText, string* why) {
    return fileJob(job, host, jcfText, false, why);
}

int ScheddJobs::fileCopy(Job* job, const string& host, const string& jcfText, string* why) {
    return fileJob(job, host, jcfText, true, why);
}

int ScheddJobs::fileJob(Job* job, const string& host, const string& jcfText, bool copy, string* why) {
    const auto refuse = [&](int code) {
        if (code == kSpoolFailed) *why = spoolRefusal();
        return code;
    };
    // Nothing is numbered while the spool's earlier writes still fail: the job could not be made durable.
    if (!retrySpool()) return refuse(kSpoolFailed);
    jobs_lock_.p();
    const int number = queue_ ? queue_->reserveJobNumber() : -1;
    jobs_lock_.v();
    if (number < 0) return refuse(kSpoolFailed);
    if (copy) {
        // The copy keeps the id the job has in every cluster; the number only keys it in this spool.
        job->schedd_host_ = host;
        job->number_ = number;
    } else {
        job->setId(host, number);
    }
    Pending p;
    p.job = job;
    if (!queue_->prepare(job, jcfText, p.files)) return refuse(kSpoolFailed);
    // Filed, a larger job would be lost to the next start and never reach the central manager.
    if (p.files.job.size() > kMaxJobRecordBytes) {
        *why = string::format(
            "The job is too large: its record of %zu bytes is more than the %zu bytes a record may hold.",
            p.files.job.size(), kMaxJobRecordBytes);
        return kBadJob;
    }
    return commitGroup(p) ? kAccepted : refuse(kSpoolFailed);
}

bool ScheddJobs::commitGroup(Pending& me) {
    commit_lock_.p();
    pending_.push_back(&me);
    const bool lead = !committing_;
    committing_ = true;
    commit_lock_.v();
    if (!lead) {
        const int code = me.done.wait();
        if (code != kLead) return code == kCommitted;
    }
    // Leading: commit everyone waiting now (this submitter among them).
    std::deque<Pending*> batch;
    commit_lock_.p();
    batch.swap(pending_);
    commit_lock_.v();
    std::vector<const JobQueue::Prepared*> records;
    std::vector<JobQueue::Prepared*> files;
    records.reserve(batch.size());
    files.reserve(batch.size());
    for (Pending* p : batch) {
        records.push_back(&p->files);
        files.push_back(&p->files);
    }
    const bool journaled = queue_->commitJournal(records);
    // The lead passes on once this batch is durable: the next batch journals while this one is answered.
    commit_lock_.p();
    Pending* next = pending_.empty() ? nullptr : pending_.front();
    if (!next) committing_ = false;
    commit_lock_.v();
    if (next) post(next->done, kLead);
    // Durable now: the files are written after the answers (afterAnswer), read from memory until then.
    const bool ok = queue_->commitDeferred(files, journaled);
    std::vector<Job*> filed;
    if (ok) {
        filed.reserve(batch.size());
        jobs_lock_.p();
        for (Pending* p : batch) {
            p->job->get_ref("ScheddJobs");
            keep_locked(p->job);
            unsent_.insert(p->job->number_);
            filed.push_back(p->job);
        }
        jobs_lock_.v();
        dprintfx(D_HANDLERS, "Filed %d jobs in one spool commit.\n", static_cast<int>(filed.size()));
        if (on_filed_) on_filed_(filed);
    } else {
        // Their submitters hear of a failure: files that made it must not bring the jobs back at a restart.
        jobs_lock_.p();
        for (Pending* p : batch) queue_->removeJob(p->job->number_);
        jobs_lock_.v();
    }
    // me is answered by the return; the others are woken (each Pending lives until its owner wakes).
    for (Pending* p : batch)
        if (p != &me) post(p->done, ok ? kCommitted : kCommitFailed);
    return ok;
}

void ScheddJobs::afterAnswer() {
    if (!queue_) return;
    // Under no lock and after the submitter has its answer: the next batches commit meanwhile.
    queue_->writeUnwritten();
    queue_->checkpointIfDue();
}

std::vector<Job*> ScheddJobs::all(const char* tag) {
    std::vector<Job*> out;
    jobs_lock_.p();
    out.reserve(jobs_.size());
    for (auto& [number, job] : jobs_) {
        job->get_ref(tag);
        out.push_back(job);
    }
    jobs_lock_.v();
    return out;
}

std::vector<Job*> ScheddJobs::takeUnsent(const char* tag) {
    std::vector<Job*> out;
    jobs_lock_.p();
    for (int number : unsent_) {
        auto it = jobs_.find(number);
        if (it == jobs_.end()) continue;
        it->second->get_ref(tag);
        out.push_back(it->second);
    }
    unsent_.clear();
    jobs_lock_.v();
    return out;
}

bool ScheddJobs::hasUnsent() {
    jobs_lock_.p();
    const bool any = !unsent_.empty();
    jobs_lock_.v();
    return any;
}

void ScheddJobs::markSent(const std::vector<int>& numbers) {
    jobs_lock_.p();
    for (int n : numbers) unsent_.erase(n);
    jobs_lock_.v();
}

void ScheddJobs::stepCounts(int& total, int& idle, int* starting, int* running) {
    total = idle = 0;
    int start = 0, run = 0;
    jobs_lock_.p();
    for (auto& [number, job] : jobs_) {
        JobStep::step_cursor_t cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
            ++total;
            const int state = s->state();
            idle += state == Step::IDLE;
            start += state == Step::STARTING || state == Step::PENDING;
            run += state == Step::RUNNING;
        }
    }
    if (starting) *starting = start;
    if (running) *running = run;
    jobs_lock_.v();
}

Step* ScheddJobs::findStep_locked(const string& stepId, Job** jobOut) {
    auto it = steps_.find(stepId);
    if (it == steps_.end()) return nullptr;
    *jobOut = it->second.first;
    return it->second.second;
}

void ScheddJobs::keep_locked(Job* job) {
    jobs_[job->number_] = job;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
        steps_.try_emplace(s->id(), job, s);
}

bool ScheddJobs::stepNotRun(const string& stepId, const string& messages, string* monitorArgument) {
    jobs_lock_.p();
    Job* job = nullptr;
    Step* step = findStep_locked(stepId, &job);
    if (!step) {
        jobs_lock_.v();
        return false;
    }
    step->stepLock().p();
    if (monitorArgument && !job->monitor_program_.empty() && !ended_state(step->state()))
        *monitorArgument = job->monitor_argument_;
    step->state(Step::NOTRUN);
    step->completion_date_ = Clock::get().now();
    step->stepLock().v();
    step->setMessages(messages);
    if (jobDone(job)) {
        toHistory_locked(job);
    } else if (!queue_->storeJob(job)) {
        dprintfx(D_ALWAYS, "The Not Run state of step %s is not in the spool yet.\n", stepId.c_str());
    }
    jobs_lock_.v();
    checkpointWhenDue();
    return true;
}

bool ScheddJobs::stepEligibleTime(const string& stepId, int64_t when) {
    jobs_lock_.p();
    Job* job = nullptr;
    Step* step = findStep_locked(stepId, &job);
    if (step) {
        // Kept in memory only: it reaches the spool with the job's next write, and the central manager
        // sends it again whenever it files the step anew. A spool write per order would make a burst of
        // orders wait on the disk and hold the connection threads that submissions need.
        step->stepLock().p();
        step->eligibility_time_ = when;
        step->stepLock().v();
    }
    jobs_lock_.v();
    return step != nullptr;
}

void ScheddJobs::toHistory_locked(Job* job) {
    const int number = job->number_;
    // The history line goes first: a crash before the removal moves the job again at the next start.
    if (!history_.empty()) append_history(history_, job, history_detail_);
    if (queue_->removeJob(number)) dprintfx(D_ALWAYS, "Job %s moved to history.\n", job->id().c_str());
    unsent_.erase(number);
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        auto it = steps_.find(s->id());
        if (it != steps_.end() && it->second.second == s) steps_.erase(it);
    }
    jobs_.erase(number);
    job->rel_ref("ScheddJobs");
}

bool ScheddJobs::changeStep(const string& stepId, const std::function<void(Job&, Step&)>& fn, bool* stored) {
    jobs_lock_.p();
    Job* job = nullptr;
    Step* step = findStep_locked(stepId, &job);
    if (!step) {
        jobs_lock_.v();
        if (stored) *stored = false;
        return false;
    }
    fn(*job, *step);
    bool ok = true;
    if (jobDone(job)) {
        toHistory_locked(job);
    } else if (!queue_->storeJob(job)) {
        ok = false;
        dprintfx(D_ALWAYS, "The state of step %s is not in the spool yet.\n", stepId.c_str());
    }
    if (stored) *stored = ok;
    jobs_lock_.v();
    checkpointWhenDue();
    return true;
}

Job* ScheddJobs::jobOfStep(const string& stepId, const char* tag) {
    jobs_lock_.p();
    Job* job = nullptr;
    if (findStep_locked(stepId, &job)) job->get_ref(tag);
    jobs_lock_.v();
    return job;
}

bool ScheddJobs::scriptOfStep(const string& stepId, string& text) {
    text = string();
    jobs_lock_.p();
    Job* job = nullptr;
    Step* step = findStep_locked(stepId, &job);
    const bool runs_file = step && step->stepVars() && step->stepVars()->runs_command_file_;
    const bool ok = !runs_file || queue_->readCommandFile(job->number_, text);
    jobs_lock_.v();
    if (!ok) dprintfx(D_ALWAYS, "The command file of step %s cannot be read from the spool.\n", stepId.c_str());
    return ok;
}

// ---- job lists ----

namespace {

int route_list_mark(OxStream& s, int value) {
    Element* e = Element::allocate_int(value);
    Element* const& ref = e;
    const int rc = s.route(ref);
    Element::discard(e);
    return rc;
}

// The bytes the job takes in a record of s: encoded as s encodes it (route flag, peer version), with its
// record mark.
size_t encoded_size(Job* job, const OxStream& s) {
    OxMemoryStream w;
    w.setRouteFlag(s.routeFlag());
    w.setPeerVersion(s.peerVersion());
    Element* e = job;
    Element* const& ref = e;
    if (!w.route(ref) || !w.endofrecord(TRUE)) return 0;
    return w.bytes().size();
}

}  // namespace

int JobListWriter::add(Job* job) {
    static const datum kNone;
    return write(job, false, kNone, kNone);
}

int JobListWriter::addWithMaps(Job* job, const datum& jobMap, const datum& credMap) {
    return write(job, true, jobMap, credMap);
}

int JobListWriter::write(Job* job, bool withMaps, const datum& jobMap, const datum& credMap) {
    size_t bytes = encoded_size(job, s_);
    // Each map: its id, its count and its bytes rounded up to whole words.
    if (withMaps) bytes += 24 + static_cast<size_t>(jobMap.dsize) + static_cast<size_t>(credMap.dsize);
    if (in_record_ > 0 && in_record_ + bytes > budget_) {
        if (!route_list_mark(s_, kJobListContinues) || !s_.endofrecord(TRUE)) return 0;
        in_record_ = 0;
    }
    Element* e = job;
    Element* const& ref = e;
    if (!s_.route(ref)) return 0;
    if (withMaps) {
        const std::pair<int, const datum*> maps[] = {{kSpecJobMap, &jobMap}, {kSpecJobCredentialMap, &credMap}};
        for (const auto& [id, map] : maps) {
            int spec = map->dsize > 0 ? id : 0;
            if (!s_.route(spec)) return 0;
            if (spec) {
                datum copy = *map;
                if (!s_.route(copy)) return 0;
            }
        }
    }
    in_record_ += bytes;
    return 1;
}

int JobListWriter::end() {
    return route_list_mark(s_, 0) && s_.endofrecord(TRUE);
}
