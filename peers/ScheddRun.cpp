// The schedd's start road: run table, reports to the central manager, orders to the startds.
#include "peers/ScheddRun.h"
#include "peers/ScheddDistribute.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "job/Element.h"
#include "job/Job.h"
#include "job/JobQueue.h"
#include "job/Node.h"
#include "job/Rusage.h"
#include "job/Status.h"
#include "job/Step.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxMachine.h"
#include "net/MachineEndpoints.h"
#include "net/NetMachineQueue.h"
#include "peers/Schedd.h"
#include "peers/ScheddHistory.h"
#include "peers/ScheddJobs.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "util/FileWrite.h"
#include "util/Vector.h"
#include "stream/VectorRoute.h"

namespace {

constexpr const char* kRunFile = "schedd_running";
constexpr const char* kRunFileHead = "#oxbar-schedd-running 1";
// Answers of StartStep the startd does not send: the schedd's own, for a startd it could not reach.
constexpr int kStartUnreachable = -5;
// Machines a step may have; a larger assignment is refused.
constexpr int kMaxStepMachines = 100000;

// What a caller waiting for a write of the run file hears: its version is on disk, the write that was to
// hold it failed, or it writes next.
enum WriteCode : int { kWriteFailed = 0, kWritten = 1, kWriteLead = 2 };

bool ended_state(int state) { return ScheddJobs::ended_state(state); }

std::string unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex = text.substr(i + 1, 2);
            char* end = nullptr;
            const long v = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        out.push_back(unescape(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from)));
        if (tab == std::string::npos) break;
        from = tab + 1;
    }
    return out;
}

bool to_i64(const std::string& text, int64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

bool to_int(const std::string& text, int& out) {
    int64_t v = 0;
    if (!to_i64(text, v) || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

void add_field(std::string& line, const std::string& text) {
    line += '\t';
    line += history_escape(text);
}

void add_field(std::string& line, int64_t v) { add_field(line, std::to_string(v)); }

// Copies the central manager's machine assignment into the kept step: the machines with their statuses,
// each node's machines with their usages, the job key. REQUIRES: the kept step's lock held for write.
void take_assignment(Step& kept, Step& decoded) {
    kept.machines().clearList();
    Step::machine_cursor_t from = nullptr;
    for (OxMachine* m = decoded.machines().first(from); m; m = decoded.machines().next(from)) {
        Step::machine_cursor_t to = nullptr;
        kept.machines().insert_last(m, to);
        Status* theirs = AttributedList<OxMachine, Status>::attribute_at(from);
        Status* ours = AttributedList<OxMachine, Status>::attribute_at(to);
        if (theirs && ours) {
            ours->state_ = theirs->state_;
            ours->task_count_ = theirs->task_count_;
            ours->dispatch_time_ = theirs->dispatch_time_;
            ours->machine_index_ = theirs->machine_index_;
        }
    }
    UiList<Node>::cursor_t dcur = nullptr;
    for (Node* dn = decoded.nodes().list().next(dcur); dn; dn = decoded.nodes().list().next(dcur)) {
        UiList<Node>::cursor_t kcur = nullptr;
        Node* kn = kept.nodes().list().next(kcur);
        while (kn && kn->number_ != dn->number_) kn = kept.nodes().list().next(kcur);
        if (!kn) continue;
        kn->machines().clearList();
        AttributedList<OxMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        for (OxMachine* m = dn->machines().first(mc); m; m = dn->machines().next(mc)) {
            AttributedList<OxMachine, NodeMachineUsage>::cursor_t to = nullptr;
            kn->machines().insert_last(m, to);
            NodeMachineUsage* theirs = AttributedList<OxMachine, NodeMachineUsage>::attribute_at(mc);
            NodeMachineUsage* ours = AttributedList<OxMachine, NodeMachineUsage>::attribute_at(to);
            if (theirs && ours) {
                ours->count_ = theirs->count_;
                ours->vip_ = theirs->vip_;
                ours->assignAffinityUsages(theirs->cpus());
            }
        }
    }
    kept.job_key_ = decoded.job_key_;
    kept.job_key_text_ = decoded.job_key_text_;
    // A Torusline step runs on the partition the central manager booted for it.
    kept.tl_partition_id_ = decoded.tl_partition_id_;
    kept.tl_partition_state_ = decoded.tl_partition_state_;
}

// The machines of a decoded step with their task instances: each node's machines with its initiators per
// machine; a machine of the step list that no node names runs one task.
std::vector<RunMachine> assigned_machines(Step& decoded) {
    std::vector<RunMachine> out;
    auto find = [&](const std::string& name) -> RunMachine* {
        for (RunMachine& m : out)
            if (m.name == name) return &m;
        return nullptr;
    };
    std::map<std::string, int64_t> tasks;
    UiList<Node>::cursor_t ncur = nullptr;
    for (Node* n = decoded.nodes().list().next(ncur); n; n = decoded.nodes().list().next(ncur)) {
        AttributedList<OxMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        for (OxMachine* m = n->machines().first(mc); m; m = n->machines().next(mc)) {
            NodeMachineUsage* u = AttributedList<OxMachine, NodeMachineUsage>::attribute_at(mc);
            const int count = u ? n->initiatorCount(*u) : 0;
            tasks[m->name().c_str()] += count > 0 ? count : 0;
            if (!find(m->name().c_str())) out.push_back(RunMachine{m->name().c_str()});
        }
    }
    Step::machine_cursor_t cur = nullptr;
    for (OxMachine* m = decoded.getFirstMachine(cur); m; m = decoded.getNextMachine(cur))
        if (!find(m->name().c_str())) out.push_back(RunMachine{m->name().c_str()});
    for (RunMachine& m : out) {
        const int64_t n = tasks[m.name];
        m.tasks = n > 0 ? static_cast<int>(std::min<int64_t>(n, INT_MAX)) : 1;
    }
    return out;
}

Schedd* the_schedd() { return dynamic_cast<Schedd*>(PeerProcess::thePeer); }

// A step that runs runs on each of its machines: their statuses (what the extended long listing shows per
// machine) follow. REQUIRES: the step's lock held.
void mark_running(Step& s) {
    if (s.state() == Step::STARTING || s.state() == Step::PENDING) s.state(Step::RUNNING);
    if (s.state() != Step::RUNNING) return;
    Step::machine_cursor_t cur = nullptr;
    for (OxMachine* m = s.machines().first(cur); m; m = s.machines().next(cur))
        if (Status* status = AttributedList<OxMachine, Status>::attribute_at(cur)) status->state_ = Step::RUNNING;
}

// The job record's state follows a suspension: Preempted while suspended, Running again once resumed.
// REQUIRES: the step's lock held.
void mark_preempted(Step& s, bool preempted) {
    if (preempted && s.isRunningLike()) s.state(Step::PREEMPTED);
    if (!preempted && s.state() == Step::PREEMPTED) s.state(Step::RUNNING);
}

}  // namespace

void ScheddRun::sendPreempt_locked(RunStep& r, bool stop, Actions& after) {
    for (RunMachine& m : r.machines) {
        m.preempt_answered = false;
        if (m.phase == RunMachine::kEnded) continue;
        StreamMachineQueue* q = startdQueue_locked(m.name);
        auto* order = new KillStepOrder(*this, r.step_id, m.name,
                                        stop ? KillStepOrder::kSuspend : KillStepOrder::kResume);
        after.push_back([q, order] { q->enqueue(order); });
    }
}

void ScheddRun::preemptFailed_locked(RunStep& r, const std::string& machine, Actions& after) {
    const bool stop = r.preempt == RunStep::kSuspending;
    dprintfx(D_ALWAYS, "Step %s cannot be %s on %s: the step is vacated.\n", r.step_id.c_str(),
             stop ? "suspended" : "resumed", machine.c_str());
    r.preempt = RunStep::kNotPreempted;
    r.resume_wanted = false;
    if (r.terminate_mode < 0) r.terminate_mode = 1;
    sendKill_locked(r, 1, after);
    settle_locked(r, after);
    changed_locked();
}

void ScheddRun::preemptSettle_locked(RunStep& r, Actions& after) {
    if (r.outcome != RunStep::kRunning || r.terminate_mode >= 0) return;
    if (r.preempt != RunStep::kSuspending && r.preempt != RunStep::kResuming) return;
    for (const RunMachine& m : r.machines)
        if (m.phase != RunMachine::kEnded && !m.preempt_answered) return;
    const bool stopped = r.preempt == RunStep::kSuspending;
    if (stopped && r.resume_wanted) {
        // Resumed before the suspension was complete: the central manager waits for the resumption only.
        r.resume_wanted = false;
        r.preempt = RunStep::kResuming;
        sendPreempt_locked(r, false, after);
        changed_locked();
        return;
    }
    r.preempt = stopped ? RunStep::kSuspended : RunStep::kNotPreempted;
    dprintfx(D_ALWAYS, "Step %s is %s on every machine.\n", r.step_id.c_str(),
             stopped ? "suspended" : "resumed");
    queueReport_locked(stopped ? PREEMPTED_JOB : RESUMED_JOB, r);
    // The job record keeps who preempted the step, so that a restarted central manager that gets it
    // back knows a system's preemption from a user's.
    jobs_->changeStep(r.step_id.c_str(), [stopped, by = r.preempted_by](Job&, Step& s) {
        s.stepLock().p();
        mark_preempted(s, stopped);
        s.preempting_step_id_ = stopped ? string(by.c_str()) : string();
        s.stepLock().v();
    });
    changed_locked();
}

void ScheddRun::preempt(const string& stepId, const string& preemptedBy) {
    Actions after;
    lock_.p();
    dropEnded_locked();
    auto it = runs_.find(stepId.c_str());
    if (it == runs_.end() || it->second.outcome != RunStep::kRunning || it->second.terminate_mode >= 0) {
        dprintfx(D_ALWAYS, "PreemptJob for step %s: the step does not run here; nothing is done.\n",
                 stepId.c_str());
    } else if (it->second.preempt != RunStep::kNotPreempted) {
        dprintfx(D_ALWAYS, "PreemptJob for step %s: the step is suspended or being suspended already.\n",
                 stepId.c_str());
        it->second.resume_wanted = false;
    } else {
        RunStep& r = it->second;
        r.preempted_by = preemptedBy.c_str();
        dprintfx(D_ALWAYS, "Step %s: suspend asked (preempted by \"%s\").\n", stepId.c_str(),
                 preemptedBy.c_str());
        if (r.allIn(RunMachine::kStarted)) {
            r.preempt = RunStep::kSuspending;
            sendPreempt_locked(r, true, after);
        } else {
            // Stopped once it runs everywhere: a task stopped before its start would keep it from starting.
            r.preempt = RunStep::kSuspendWanted;
        }
        changed_locked();
    }
    const int64_t want = version_;
    lock_.v();
    // The orders go once the file holds the suspension: a restart sends them again.
    persist(want);
    run(after);
}

void ScheddRun::resume(const string& stepId) {
    Actions after;
    lock_.p();
    dropEnded_locked();
    auto it = runs_.find(stepId.c_str());
    if (it == runs_.end() || it->second.outcome != RunStep::kRunning || it->second.terminate_mode >= 0) {
        dprintfx(D_ALWAYS, "ResumeJob for step %s: the step does not run here; nothing is done.\n",
                 stepId.c_str());
    } else {
        RunStep& r = it->second;
        switch (r.preempt) {
            case RunStep::kSuspended:
                dprintfx(D_ALWAYS, "Step %s: resume asked.\n", stepId.c_str());
                r.preempt = RunStep::kResuming;
                sendPreempt_locked(r, false, after);
                break;
            case RunStep::kSuspending:
                r.resume_wanted = true;
                break;
            case RunStep::kResuming:
                break;
            default:
                // Nothing of it is stopped: the central manager learns that it runs.
                dprintfx(D_ALWAYS, "ResumeJob for step %s: the step is not suspended; it runs.\n",
                         stepId.c_str());
                r.preempt = RunStep::kNotPreempted;
                queueReport_locked(RESUMED_JOB, r);
                break;
        }
        changed_locked();
    }
    sendAndRelease(after);
}

void ScheddRun::preemptDone(const std::string& stepId, const std::string& machine, bool stop, bool done) {
    Actions after;
    lock_.p();
    dropEnded_locked();
    auto it = runs_.find(stepId);
    RunMachine* m = it != runs_.end() ? it->second.machine(machine) : nullptr;
    RunStep* r = m ? &it->second : nullptr;
    const int wanted = stop ? RunStep::kSuspending : RunStep::kResuming;
    // An answer to an order of an earlier suspension or resumption is no longer of use.
    if (r && r->outcome == RunStep::kRunning && r->terminate_mode < 0 && r->preempt == wanted &&
        m->phase != RunMachine::kEnded) {
        if (!done) {
            preemptFailed_locked(*r, machine, after);
        } else {
            m->preempt_answered = true;
            preemptSettle_locked(*r, after);
        }
    }
    sendAndRelease(after);
}

// ---- RunStep ----

RunMachine* RunStep::machine(const std::string& name) {
    for (RunMachine& m : machines)
        if (m.name == name) return &m;
    return nullptr;
}

bool RunStep::allIn(int phase) const {
    for (const RunMachine& m : machines)
        if (m.phase < phase) return false;
    return !machines.empty();
}

std::vector<std::string> RunStep::hostFile() const {
    std::vector<std::string> out;
    for (const RunMachine& m : machines)
        for (int i = 0; i < m.tasks; ++i) out.push_back(m.name);
    return out;
}

// ---- ScheddRun ----

struct ScheddRun::WriteWait {
    int64_t want = 0;
    Event done{"schedd run write"};
};

ScheddRun::ScheddRun() : lock_("schedd run", kRankScheddRun) {}

ScheddRun::~ScheddRun() { stop(); }

const char* ScheddRun::outcomeName(int outcome) {
    switch (outcome) {
        case RunStep::kRunning: return "running";
        case RunStep::kCompleted: return "completed";
        case RunStep::kRejected: return "rejected";
        case RunStep::kRemoved: return "removed";
        case RunStep::kVacated: return "vacated";
        default: return "unknown";
    }
}

void ScheddRun::run(Actions& after) {
    for (auto& fn : after) fn();
    after.clear();
}

void ScheddRun::stop() {
    std::map<std::string, std::unique_ptr<StreamMachineQueue>> queues;
    lock_.p();
    stopped_ = true;
    queues.swap(startd_queues_);
    lock_.v();
    // Stopping a queue purges its orders, whose callbacks take the lock.
    queues.clear();
}

bool ScheddRun::open(Schedd* schedd, ScheddJobs* jobs, const string& spool, const string& host,
                     const string& oxbarUser, const string& stepNotify) {
    schedd_ = schedd;
    jobs_ = jobs;
    path_ = std::string(spool.c_str()) + "/" + kRunFile;
    host_ = host.c_str();
    oxbar_user_ = oxbarUser;
    step_notify_ = stepNotify;
    if (step_notify_.empty()) {
        // Unset: the oxstepnotify installed beside the schedd.
        char self[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string dir(self, static_cast<size_t>(n));
            dir = dir.substr(0, dir.rfind('/'));
            if (::access((dir + "/oxstepnotify").c_str(), X_OK) == 0) step_notify_ = (dir + "/oxstepnotify").c_str();
        }
    }
    std::string text;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        ::close(fd);
    } else if (errno != ENOENT) {
        dprintfx(D_ALWAYS, "The run file %s cannot be read: %s.\n", path_.c_str(), std::strerror(errno));
        return false;
    }
    Actions after;
    lock_.p();
    if (!text.empty() && !load(text)) dprintfx(D_ALWAYS, "The run file %s is damaged; what it held is lost.\n",
                                               path_.c_str());
    // A run whose outcome was decided is applied again (the job record may predate it); a started step
    // without a run never had its start answered: it waits for the central manager to start it again.
    std::set<std::string> active;
    for (auto& [id, r] : runs_) {
        active.insert(id);
        if (r.outcome != RunStep::kRunning) applyOutcome_locked(r, after);
    }
    for (Job* job : jobs_->all("ScheddRun::open")) {
        JobStep::step_cursor_t cur = nullptr;
        std::vector<std::string> stale;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
            if (s->isRunningLike() && !active.count(s->id().c_str())) stale.push_back(s->id().c_str());
        for (const std::string& id : stale) {
            dprintfx(D_ALWAYS, "Step %s was started but its start was never answered; it is idle again.\n",
                     id.c_str());
            jobs_->changeStep(id.c_str(), [](Job&, Step& s) {
                s.stepLock().p();
                s.restoreStepToIdle(0);
                s.stepLock().v();
            });
        }
        job->rel_ref("ScheddRun::open");
    }
    // Written again at once: what could not be read is gone from the file too.
    const int64_t want = changed_locked();
    dprintfx(D_ALWAYS, "Run table: %d started steps, %d unsent reports.\n", static_cast<int>(runs_.size()),
             static_cast<int>(outbox_.size()));
    lock_.v();
    persist(want);
    run(after);
    return true;
}

bool ScheddRun::load(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kRunFileHead) return false;
    // Report numbers count up by one a report. One in the top half of the range comes from a damaged file,
    // and the counter raised past it would overflow; the half below is more reports than a schedd ever sends.
    constexpr int64_t kMaxSeq = INT64_MAX / 2;
    bool ok = true;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f = split_fields(line);
        const std::string& kind = f[0];
        if (kind == "seq" && f.size() >= 2) {
            int64_t seq = 0;
            if (!to_i64(f[1], seq) || seq > kMaxSeq) {
                ok = false;
                continue;
            }
            next_seq_ = seq;
        } else if (kind == "step" && f.size() >= 8) {
            RunStep r;
            r.step_id = f[1];
            if (!to_i64(f[2], r.dispatch_time) || !to_int(f[3], r.outcome) || !to_int(f[4], r.terminate_mode) ||
                !to_int(f[5], r.completion_code) || !to_int(f[7], r.started_reported)) {
                ok = false;
                continue;
            }
            r.rejected_by = f[6];
            // A file written before suspensions were kept has no preempt fields: nothing is suspended.
            if (f.size() >= 10) {
                if (!to_int(f[8], r.preempt) || r.preempt < RunStep::kNotPreempted ||
                    r.preempt > RunStep::kResuming) {
                    ok = false;
                    continue;
                }
                r.preempted_by = f[9];
            }
            runs_[r.step_id] = std::move(r);
        } else if (kind == "machine" && f.size() >= 11) {
            auto it = runs_.find(f[1]);
            RunMachine m;
            m.name = f[2];
            if (it == runs_.end() || !to_int(f[3], m.tasks) || !to_int(f[4], m.phase) ||
                !to_int(f[5], m.wait_status) || !to_int(f[6], m.killed) || !to_i64(f[7], m.user_seconds) ||
                !to_i64(f[8], m.user_microseconds) || !to_i64(f[9], m.system_seconds) ||
                !to_i64(f[10], m.system_microseconds)) {
                ok = false;
                continue;
            }
            it->second.machines.push_back(std::move(m));
        } else if (kind == "report" && f.size() >= 7) {
            StepReport r;
            if (!to_i64(f[1], r.seq) || r.seq > kMaxSeq || !to_int(f[2], r.code) ||
                !to_i64(f[4], r.dispatch_time) || !to_int(f[5], r.value)) {
                ok = false;
                continue;
            }
            r.step_id = f[3];
            r.text = f[6];
            outbox_.push_back(std::move(r));
        } else {
            ok = false;
        }
    }
    for (const StepReport& r : outbox_)
        if (r.seq >= next_seq_) next_seq_ = r.seq + 1;
    return ok;
}

void ScheddRun::dropEnded_locked() {
    for (auto it = runs_.begin(); it != runs_.end();) {
        // Stays while machines still answer for it: their late reports are then recognised as repeats.
        if (it->second.outcome != RunStep::kRunning && it->second.applied && it->second.allIn(RunMachine::kEnded)) {
            it = runs_.erase(it);
            changed_locked();
        } else {
            ++it;
        }
    }
}

std::string ScheddRun::fileText_locked() const {
    std::string text = std::string(kRunFileHead) + "\n";
    std::string line = "seq";
    add_field(line, next_seq_);
    text += line + "\n";
    for (const auto& [id, r] : runs_) {
        line = "step";
        add_field(line, r.step_id);
        add_field(line, r.dispatch_time);
        add_field(line, r.outcome);
        add_field(line, r.terminate_mode);
        add_field(line, r.completion_code);
        add_field(line, r.rejected_by);
        add_field(line, r.started_reported);
        add_field(line, r.preempt);
        add_field(line, r.preempted_by);
        text += line + "\n";
        for (const RunMachine& m : r.machines) {
            line = "machine";
            add_field(line, r.step_id);
            add_field(line, m.name);
            add_field(line, m.tasks);
            add_field(line, m.phase);
            add_field(line, m.wait_status);
            add_field(line, m.killed);
            add_field(line, m.user_seconds);
            add_field(line, m.user_microseconds);
            add_field(line, m.system_seconds);
            add_field(line, m.system_microseconds);
            text += line + "\n";
        }
    }
    for (const StepReport& r : outbox_) {
        line = "report";
        add_field(line, r.seq);
        add_field(line, r.code);
        add_field(line, r.step_id);
        add_field(line, r.dispatch_time);
        add_field(line, r.value);
        add_field(line, r.text);
        text += line + "\n";
    }
    return text;
}

bool ScheddRun::writeFile(const std::string& text) {
    if (path_.empty()) return false;
    // The spool's temporary-file prefix: a file a crash leaves behind is removed when the spool opens.
    std::string tmp = path_.substr(0, path_.rfind('/') + 1) + JobQueue::kTempPrefix + kRunFile + ".XXXXXX";
    if (replace_synced(path_, tmp, text.data(), text.size(), 0600) != 0) {
        dprintfx(D_ALWAYS, "The run file %s cannot be written: %s.\n", path_.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool ScheddRun::persist(int64_t want) {
    lock_.p();
    if (written_ >= want) {
        lock_.v();
        return true;
    }
    if (writing_) {
        WriteWait me;
        me.want = want;
        write_waits_.push_back(&me);
        lock_.v();
        const int code = me.done.wait();
        if (code != kWriteLead) return code == kWritten;
        lock_.p();
    }
    // Writing: the text is taken under the lock, written without it.
    writing_ = true;
    const int64_t version = version_;
    const std::string text = fileText_locked();
    lock_.v();
    const bool ok = writeFile(text);
    lock_.p();
    if (ok && version > written_) written_ = version;
    // The waiters whose change the text held are answered; the first of the others writes next.
    std::vector<WriteWait*> covered;
    for (auto it = write_waits_.begin(); it != write_waits_.end();) {
        if ((*it)->want <= version) {
            covered.push_back(*it);
            it = write_waits_.erase(it);
        } else {
            ++it;
        }
    }
    WriteWait* lead = nullptr;
    if (write_waits_.empty()) {
        writing_ = false;
    } else {
        lead = write_waits_.front();
        write_waits_.pop_front();
    }
    lock_.v();
    // Each waiter lives until it is woken.
    auto post = [](WriteWait* w, int code) {
        w->done.lock().p();
        w->done.do_post(code);
        w->done.lock().v();
    };
    for (WriteWait* w : covered) post(w, ok ? kWritten : kWriteFailed);
    if (lead) post(lead, kWriteLead);
    return ok;
}

void ScheddRun::setStartdMachines(std::set<std::string> machines, const string& commDir) {
    std::vector<std::unique_ptr<StreamMachineQueue>> gone;
    lock_.p();
    machines_ = std::move(machines);
    machines_known_ = true;
    comm_dir_ = commDir.c_str();
    for (auto it = startd_queues_.begin(); it != startd_queues_.end();) {
        auto was = addresses_.find(it->first);
        if (was != addresses_.end() && was->second == startdAddress_locked(it->first)) {
            ++it;
        } else {
            gone.push_back(std::move(it->second));
            addresses_.erase(it->first);
            it = startd_queues_.erase(it);
        }
    }
    lock_.v();
    gone.clear();
}

StartdAddress ScheddRun::startdAddress_locked(const std::string& machine) const {
    const DaemonEndpoint ep = machine_endpoint(machine.c_str(), EndpointDaemon::kStartd);
    StartdAddress a;
    // A startd_port of this host's own stanza means another startd simulated here, not the one in COMM.
    a.local = machine == host_ && !comm_dir_.empty() && !ep.stanzaPort;
    if (!a.local) {
        a.host = ep.address.c_str();
        a.port = ep.port;
    }
    return a;
}

StreamMachineQueue* ScheddRun::startdQueue_locked(const std::string& machine) {
    auto it = startd_queues_.find(machine);
    if (it != startd_queues_.end()) return it->second.get();
    Machine* target = Machine::get_machine(machine.c_str());
    std::unique_ptr<StreamMachineQueue> q;
    const std::string name = "startd queue of " + machine;
    const StartdAddress a = startdAddress_locked(machine);
    if (a.local)
        q = std::make_unique<StreamMachineQueue>(name.c_str(), target,
                                                 (comm_dir_ + "/" + kStartdUnixStreamFileName).c_str());
    else
        q = std::make_unique<StreamMachineQueue>(name.c_str(), target, a.host.c_str(), a.port);
    if (target) target->rel_ref(nullptr);  // the registry keeps the record for the queue
    StreamMachineQueue* out = q.get();
    startd_queues_[machine] = std::move(q);
    addresses_[machine] = a;
    return out;
}

void ScheddRun::queueReport_locked(int code, const RunStep& run, int value, const std::string& text) {
    StepReport r;
    r.seq = next_seq_++;
    r.code = code;
    r.step_id = run.step_id;
    r.dispatch_time = run.dispatch_time;
    r.value = value;
    r.text = text;
    dprintfx(D_ALWAYS, "Step %s: %s report queued for the central manager.\n", run.step_id.c_str(),
             transaction_name(code));
    outbox_.push_back(std::move(r));
}

void ScheddRun::queueStepReport(int code, const string& stepId, int64_t dispatched, int value) {
    Actions after;
    lock_.p();
    RunStep r;
    r.step_id = stepId.c_str();
    r.dispatch_time = dispatched;
    queueReport_locked(code, r, value);
    changed_locked();
    sendAndRelease(after);
}

void ScheddRun::sendAndRelease(Actions& after) {
    sendReport_locked(after);
    const int64_t want = version_;
    lock_.v();
    persist(want);
    run(after);
}

void ScheddRun::sendReport_locked(Actions& after) {
    if (stopped_ || report_in_flight_ || outbox_.empty() || !schedd_) return;
    // Until the central manager has taken this schedd's job list (SendAllJobs, then EnableNegotiatorQueue)
    // it may not know the step yet, or may still re-file it from an older list.
    if (!schedd_->negotiatorQueueEnabled()) return;
    report_in_flight_ = true;
    StepReport r = outbox_.front();
    after.push_back([this, r] { schedd_->queueNegotiator(new ScheddStepReport(*this, r)); });
}

void ScheddRun::reportAnswered(int64_t seq, bool delivered) {
    Actions after;
    lock_.p();
    dropEnded_locked();
    report_in_flight_ = false;
    if (delivered && !outbox_.empty() && outbox_.front().seq == seq) {
        outbox_.pop_front();
        changed_locked();
        sendReport_locked(after);
    }
    const int64_t want = version_;
    lock_.v();
    persist(want);
    run(after);
}

void ScheddRun::kick() {
    Actions after;
    lock_.p();
    dropEnded_locked();
    const int64_t now = Clock::get().now_ms();
    const int64_t grace = schedd_ ? 2 * int64_t{schedd_->reportIntervalMs()} : 2000;
    bool changed = false;
    // Before the queue is enabled the startds' ends are not taken, so a missing end is not yet lost.
    const bool enabled = schedd_ && schedd_->negotiatorQueueEnabled();
    for (auto& [id, r] : runs_) {
        if (r.outcome != RunStep::kRunning || !enabled) continue;
        bool lost = false;
        for (RunMachine& m : r.machines) {
            if (m.phase == RunMachine::kEnded || !m.lost_since_ms || now - m.lost_since_ms < grace) continue;
            dprintfx(D_ALWAYS, "Step %s no longer runs on %s and its end never came: it is vacated there.\n",
                     id.c_str(), m.name.c_str());
            m.phase = RunMachine::kEnded;
            m.killed = 1;
            lost = true;
        }
        if (!lost) continue;
        changed = true;
        if (r.terminate_mode < 0) r.terminate_mode = 1;
        // The other machines give the step up too.
        sendKill_locked(r, 1, after);
        settle_locked(r, after);
    }
    if (changed) changed_locked();
    sendAndRelease(after);
}

void ScheddRun::queueEnabled() {
    lock_.p();
    // The grace for an end that never came starts now: the ends refused meanwhile come again.
    for (auto& [id, r] : runs_)
        for (RunMachine& m : r.machines) m.lost_since_ms = 0;
    lock_.v();
    askStartds();
    kick();
}

int ScheddRun::runs() {
    lock_.p();
    const int n = static_cast<int>(runs_.size());
    lock_.v();
    return n;
}

int ScheddRun::unsentReports() {
    lock_.p();
    const int n = static_cast<int>(outbox_.size());
    lock_.v();
    return n;
}

int ScheddRun::startStep(const string& stepId, Step& decoded) {
    const std::string id = stepId.c_str();
    std::vector<RunMachine> machines = assigned_machines(decoded);
    if (machines.empty() || machines.size() > static_cast<size_t>(kMaxStepMachines)) {
        dprintfx(D_ALWAYS, "JobStart for step %s refused: the step has %d machines.\n", id.c_str(),
                 static_cast<int>(machines.size()));
        return 0;
    }
    Actions after;
    lock_.p();
    dropEnded_locked();
    if (stopped_) {
        lock_.v();
        return 0;
    }
    // Each machine gets a queue of its own: only machines of the administration file are reached.
    for (const RunMachine& m : machines) {
        if (machines_known_ && !machines_.count(m.name)) {
            lock_.v();
            dprintfx(D_ALWAYS, "JobStart for step %s refused: machine %s is not in the administration file.\n",
                     id.c_str(), m.name.c_str());
            return 0;
        }
    }
    auto it = runs_.find(id);
    if (it != runs_.end()) {
        if (it->second.outcome == RunStep::kRunning) {
            const bool same = it->second.dispatch_time == decoded.dispatch_time_;
            const int64_t want = version_;
            lock_.v();
            if (same) {
                dprintfx(D_ALWAYS, "JobStart for step %s again: it is started already.\n", id.c_str());
                // Answered as the first one is: once the run is on disk.
                return persist(want) ? 1 : 0;
            }
            dprintfx(D_ALWAYS, "JobStart for step %s refused: it runs under another dispatch time.\n", id.c_str());
            return 0;
        }
        // The reports of the startds carry no dispatch time: a new run waits until the last one has ended on
        // every machine, so that a late end is never taken for the new run's.
        if (!it->second.allIn(RunMachine::kEnded)) {
            lock_.v();
            dprintfx(D_ALWAYS, "JobStart for step %s refused: its last run is still ending on its machines.\n",
                     id.c_str());
            return 0;
        }
        runs_.erase(it);
    }
    bool taken = false;
    jobs_->changeStep(stepId, [&](Job&, Step& s) {
        s.stepLock().p();
        if (!ended_state(s.state())) {
            take_assignment(s, decoded);
            s.dispatch_time_ = decoded.dispatch_time_;
            s.completion_code_ = 0;
            s.completion_date_ = 0;
            if (s.state() != Step::STARTING) s.state(Step::STARTING);
            taken = true;
        }
        s.stepLock().v();
    });
    if (!taken) {
        lock_.v();
        dprintfx(D_ALWAYS, "JobStart for step %s refused: this schedd has no such step waiting.\n", id.c_str());
        return 0;
    }
    const int64_t dispatched = decoded.dispatch_time_;
    RunStep& r = runs_[id];
    r.step_id = id;
    r.dispatch_time = dispatched;
    r.machines = std::move(machines);
    queueReport_locked(STARTING_JOB, r);
    const int64_t seq = outbox_.back().seq;
    const int64_t want = changed_locked();
    lock_.v();
    bool stored = persist(want);
    lock_.p();
    // A later write may have taken the run to disk after this one failed.
    stored = stored || written_ >= want;
    it = runs_.find(id);
    if (it == runs_.end() || it->second.dispatch_time != dispatched) {
        // Taken back meanwhile by a failed write of the same start: nothing to send.
        lock_.v();
        return stored ? 1 : 0;
    }
    if (!stored) {
        // Without the run file the step could not be accounted for after a restart: it does not start.
        runs_.erase(it);
        for (auto rep = outbox_.begin(); rep != outbox_.end(); ++rep) {
            if (rep->seq != seq) continue;
            outbox_.erase(rep);
            break;
        }
        const int64_t gone = changed_locked();
        lock_.v();
        persist(gone);
        jobs_->changeStep(stepId, [](Job&, Step& s) {
            s.stepLock().p();
            s.restoreStepToIdle(0);
            s.stepLock().v();
        });
        return 0;
    }
    RunStep& started = it->second;
    Job* job = jobs_->jobOfStep(stepId, "StartStep");
    const std::vector<std::string> hosts = started.hostFile();
    // Without its spool copy the step is still sent: it then runs the file it names, or ends as one that
    // could not start.
    auto script = std::make_shared<string>();
    jobs_->scriptOfStep(stepId, *script);
    for (const RunMachine& m : started.machines) {
        StreamMachineQueue* q = startdQueue_locked(m.name);
        if (job) job->get_ref("StartStep");
        auto* order = new StartStepOrder(*this, job, id, m.name, m.tasks, hosts, script);
        after.push_back([q, order] { q->enqueue(order); });
    }
    if (job) job->rel_ref("StartStep");
    sendReport_locked(after);
    std::string names;
    for (const RunMachine& m : started.machines) names += " " + m.name + "(" + std::to_string(m.tasks) + ")";
    dprintfx(D_ALWAYS, "Step %s starts on%s.\n", id.c_str(), names.c_str());
    // The report sent may be one another caller queued meanwhile, still on its way to the disk.
    const int64_t sent = version_;
    lock_.v();
    persist(sent);
    run(after);
    return 1;
}

void ScheddRun::startAnswered(const std::string& stepId, const std::string& machine, int answer) {
    Actions after;
    lock_.p();
    dropEnded_locked();
    auto it = runs_.find(stepId);
    RunMachine* m = it != runs_.end() ? it->second.machine(machine) : nullptr;
    if (!m) {
        lock_.v();
        return;
    }
    RunStep& r = it->second;
    if (answer == 1) {
        if (m->phase == RunMachine::kSent) m->phase = RunMachine::kAccepted;
        // A run that ended meanwhile (another machine refused, a removal) does not want the tasks.
        if (r.outcome != RunStep::kRunning || r.terminate_mode >= 0) {
            StreamMachineQueue* q = startdQueue_locked(machine);
            auto* order = new KillStepOrder(*this, stepId, machine, r.terminate_mode == 0 ? 0 : 1);
            after.push_back([q, order] { q->enqueue(order); });
        }
        changed_locked();
    } else if (m->phase < RunMachine::kEnded) {
        dprintfx(D_ALWAYS, "Startd on %s refused step %s (%d).\n", machine.c_str(), stepId.c_str(), answer);
        m->phase = RunMachine::kEnded;
        if (r.outcome == RunStep::kRunning && r.terminate_mode < 0) {
            r.rejected_by = machine;
            endRun_locked(r, RunStep::kRejected, after);
            sendKill_locked(r, 0, after);
        } else {
            settle_locked(r, after);
        }
        changed_locked();
    }
    sendAndRelease(after);
}

bool ScheddRun::isForeignMachine(const string& stepId, const string& machine) {
    lock_.p();
    auto it = runs_.find(stepId.c_str());
    const bool yes = it != runs_.end() && !it->second.machine(machine.c_str());
    lock_.v();
    return yes;
}

std::vector<std::string> ScheddRun::stepsOn(const std::vector<std::string>& machines) {
    std::vector<std::string> out;
    lock_.p();
    for (auto& [id, r] : runs_) {
        if (r.outcome != RunStep::kRunning) continue;
        bool on = false;
        for (const std::string& m : machines) on = on || r.machine(m) != nullptr;
        if (on) out.push_back(id);
    }
    lock_.v();
    return out;
}

ScheddRun::Taken ScheddRun::stepStarted(const string& stepId, const string& machine, int tasks) {
    Actions after;
    lock_.p();
    dropEnded_locked();
    auto it = runs_.find(stepId.c_str());
    RunMachine* m = it != runs_.end() ? it->second.machine(machine.c_str()) : nullptr;
    if (!m) {
        // Its end may have left the table while the file still has the run: the file is brought up to date
        // before the repeat is answered.
        const int64_t want = version_;
        lock_.v();
        return persist(want) ? kNoRun : kNotStored;
    }
    RunStep& r = it->second;
    if (m->phase < RunMachine::kStarted) {
        m->phase = RunMachine::kStarted;
        dprintfx(D_ALWAYS, "Step %s: %d tasks started on %s.\n", stepId.c_str(), tasks, machine.c_str());
        if (r.outcome == RunStep::kRunning && r.terminate_mode < 0 && !r.started_reported &&
            r.allIn(RunMachine::kStarted)) {
            r.started_reported = 1;
            queueReport_locked(JOB_STARTED, r);
            jobs_->changeStep(stepId, [](Job&, Step& s) {
                s.stepLock().p();
                mark_running(s);
                s.stepLock().v();
            });
            // A share of another cluster's scale-across step: its home schedd hears of the start.
            after.push_back([this, id = r.step_id] { if (schedd_) report_share(*schedd_, string(id.c_str()), ShareState::kStarted); });
        }
        // Preempted while it started: it is suspended now that it runs everywhere.
        if (r.outcome == RunStep::kRunning && r.terminate_mode < 0 && r.preempt == RunStep::kSuspendWanted &&
            r.allIn(RunMachine::kStarted)) {
            r.preempt = RunStep::kSuspending;
            sendPreempt_locked(r, true, after);
        }
        changed_locked();
    }
    sendReport_locked(after);
    // A repeat waits too: what it repeats may still be on its way to the disk.
    const int64_t want = version_;
    lock_.v();
    const bool stored = persist(want);
    run(after);
    return stored ? kStored : kNotStored;
}

ScheddRun::Taken ScheddRun::stepEnded(const string& stepId, const string& machine, int waitStatus,
                                      const int64_t rusage[4], int killed, bool* fresh) {
    if (fresh) *fresh = false;
    Actions after;
    lock_.p();
    dropEnded_locked();
    auto it = runs_.find(stepId.c_str());
    RunMachine* m = it != runs_.end() ? it->second.machine(machine.c_str()) : nullptr;
    if (!m) {
        // Its end may have left the table while the file still has the run: the file is brought up to date
        // before the repeat is answered.
        const int64_t want = version_;
        lock_.v();
        return persist(want) ? kNoRun : kNotStored;
    }
    RunStep& r = it->second;
    if (m->phase < RunMachine::kEnded) {
        if (fresh) *fresh = true;
        m->phase = RunMachine::kEnded;
        m->wait_status = waitStatus;
        m->killed = killed ? 1 : 0;
        m->user_seconds = rusage[0];
        m->user_microseconds = rusage[1];
        m->system_seconds = rusage[2];
        m->system_microseconds = rusage[3];
        m->lost_since_ms = 0;
        dprintfx(D_ALWAYS, "Step %s ended on %s with status %d%s.\n", stepId.c_str(), machine.c_str(), waitStatus,
                 killed ? " (killed)" : "");
        if (r.outcome == RunStep::kRunning) settle_locked(r, after);
        if (r.outcome == RunStep::kRunning) preemptSettle_locked(r, after);
        changed_locked();
    }
    sendReport_locked(after);
    const int64_t want = version_;
    lock_.v();
    const bool stored = persist(want);
    run(after);
    return stored ? kStored : kNotStored;
}

void ScheddRun::settle_locked(RunStep& r, Actions& after) {
    if (r.outcome != RunStep::kRunning || !r.allIn(RunMachine::kEnded)) return;
    bool lost = false;
    int code = 0;
    // The first known failure; an unknown status only where no machine's is known to have failed.
    for (const RunMachine& m : r.machines) {
        if (m.killed && r.terminate_mode < 0) lost = true;
        if ((!code || code == Step::kWaitStatusUnknown) && m.wait_status) code = m.wait_status;
    }
    if (r.terminate_mode == 0) {
        endRun_locked(r, RunStep::kRemoved, after);
    } else if (r.terminate_mode > 0 || lost) {
        endRun_locked(r, RunStep::kVacated, after);
    } else {
        r.completion_code = code;
        endRun_locked(r, RunStep::kCompleted, after);
    }
}

void ScheddRun::endRun_locked(RunStep& r, int outcome, Actions& after) {
    r.outcome = outcome;
    switch (outcome) {
        case RunStep::kCompleted: queueReport_locked(JOB_COMPLETED, r, r.completion_code); break;
        case RunStep::kRejected: queueReport_locked(JOB_REJECTED, r, 0, r.rejected_by); break;
        case RunStep::kRemoved: queueReport_locked(JOB_REMOVED, r); break;
        case RunStep::kVacated: queueReport_locked(JOB_VACATED, r, r.terminate_mode >= 2 ? 1 : 0); break;
    }
    dprintfx(D_ALWAYS, "Step %s is %s.\n", r.step_id.c_str(), outcomeName(outcome));
    changed_locked();
    // The report is on disk before the job's record changes (the actions run after the write): a restart
    // applies the outcome again. A share's end is told to its home first: once the outcome is applied the
    // job may be in the history, where its home cluster is no longer looked up.
    after.push_back([this, id = r.step_id] { if (schedd_) report_share(*schedd_, string(id.c_str()), ShareState::kEnded); });
    after.push_back([this, id = r.step_id, dispatched = r.dispatch_time] { applyOutcome(id, dispatched); });
}

void ScheddRun::applyOutcome(const std::string& stepId, int64_t dispatched) {
    Actions after;
    lock_.p();
    auto it = runs_.find(stepId);
    if (it != runs_.end() && it->second.dispatch_time == dispatched && it->second.outcome != RunStep::kRunning &&
        !it->second.applied)
        applyOutcome_locked(it->second, after);
    lock_.v();
    run(after);
}

void ScheddRun::applyOutcome_locked(RunStep& r, Actions& after) {
    r.applied = true;
    const int outcome = r.outcome;
    const int code = r.completion_code;
    Rusage used;
    for (const RunMachine& m : r.machines) {
        used.user_seconds_ += m.user_seconds;
        used.user_microseconds_ += m.user_microseconds;
        used.system_seconds_ += m.system_seconds;
        used.system_microseconds_ += m.system_microseconds;
    }
    used.user_seconds_ += used.user_microseconds_ / 1000000;
    used.user_microseconds_ %= 1000000;
    used.system_seconds_ += used.system_microseconds_ / 1000000;
    used.system_microseconds_ %= 1000000;
    string monitor, argument;
    const int64_t now = Clock::get().now();
    const int64_t dispatched = r.dispatch_time;
    jobs_->changeStep(r.step_id.c_str(), [&](Job& job, Step& s) {
        s.stepLock().p();
        // Applied again after a restart: a step already ended or idle again keeps what it has (and is not
        // notified twice).
        if (!ended_state(s.state()) && (s.dispatch_time_ == dispatched || s.isRunningLike())) {
            switch (outcome) {
                case RunStep::kCompleted:
                    s.state(Step::COMPLETED);
                    s.completion_code_ = code;
                    s.completion_date_ = now;
                    s.step_rusage_.user_seconds_ = used.user_seconds_;
                    s.step_rusage_.user_microseconds_ = used.user_microseconds_;
                    s.step_rusage_.system_seconds_ = used.system_seconds_;
                    s.step_rusage_.system_microseconds_ = used.system_microseconds_;
                    s.wall_clock_used_ = static_cast<int>(std::clamp<int64_t>(now - dispatched, 0, INT_MAX));
                    monitor = job.monitor_program_;
                    argument = job.monitor_argument_;
                    break;
                case RunStep::kRemoved:
                    s.state(Step::REMOVED);
                    s.completion_date_ = now;
                    monitor = job.monitor_program_;
                    argument = job.monitor_argument_;
                    break;
                default: s.restoreStepToIdle(0); break;
            }
        }
        s.stepLock().v();
    });
    if (!monitor.empty()) {
        const string id = r.step_id.c_str();
        const int status = outcome == RunStep::kCompleted ? notify_exit_status(code) : kNotifyNotCompleted;
        after.push_back([this, argument, id, status] { notifyStepEnded(argument, id, status); });
    }
}

void ScheddRun::notifyStepEnded(const string& argument, const string& stepId, int exitStatus) {
    if (step_notify_.empty()) {
        dprintfx(D_ALWAYS, "Step %s asked for notification, but there is no STEP_NOTIFY program.\n", stepId.c_str());
        return;
    }
    run_step_notify(step_notify_, argument, stepId, exitStatus, oxbar_user_);
}

void ScheddRun::sendKill_locked(RunStep& r, int mode, Actions& after) {
    for (RunMachine& m : r.machines) {
        if (m.phase == RunMachine::kEnded) continue;
        StreamMachineQueue* q = startdQueue_locked(m.name);
        auto* order = new KillStepOrder(*this, r.step_id, m.name, mode);
        after.push_back([q, order] { q->enqueue(order); });
    }
}

void ScheddRun::killDone(const std::string& stepId, const std::string& machine, bool delivered) {
    if (delivered) return;
    Actions after;
    lock_.p();
    dropEnded_locked();
    auto it = runs_.find(stepId);
    RunMachine* m = it != runs_.end() ? it->second.machine(machine) : nullptr;
    if (m && m->phase < RunMachine::kEnded) {
        // A startd that cannot be told to end the step does not keep the step from ending.
        dprintfx(D_ALWAYS, "Startd on %s cannot be reached to end step %s: the step is given up there.\n",
                 machine.c_str(), stepId.c_str());
        m->phase = RunMachine::kEnded;
        m->killed = 1;
        settle_locked(it->second, after);
        changed_locked();
    }
    sendAndRelease(after);
}

void ScheddRun::terminate(const string& stepId, int mode, const string& who) {
    Actions after;
    lock_.p();
    dropEnded_locked();
    auto it = runs_.find(stepId.c_str());
    if (it != runs_.end() && it->second.outcome == RunStep::kRunning) {
        RunStep& r = it->second;
        dprintfx(D_ALWAYS, "Step %s: %s asked by %s.\n", stepId.c_str(), mode ? "JOB_VACATE" : "JOB_REMOVE",
                 who.c_str());
        if (r.terminate_mode < 0 || mode == 0) r.terminate_mode = mode;
        sendKill_locked(r, mode ? 1 : 0, after);
        settle_locked(r, after);
        changed_locked();
    } else if (it == runs_.end() && mode == 0) {
        // Not started here: the removal ends it at once.
        RunStep gone;
        gone.step_id = stepId.c_str();
        bool removed = false;
        string monitor, argument;
        jobs_->changeStep(stepId, [&](Job& job, Step& s) {
            s.stepLock().p();
            if (!ended_state(s.state())) {
                gone.dispatch_time = s.dispatch_time_;
                s.state(Step::REMOVED);
                s.completion_date_ = Clock::get().now();
                removed = true;
                monitor = job.monitor_program_;
                argument = job.monitor_argument_;
            }
            s.stepLock().v();
        });
        if (removed) {
            queueReport_locked(JOB_REMOVED, gone);
            changed_locked();
            if (!monitor.empty())
                after.push_back([this, argument, stepId] { notifyStepEnded(argument, stepId, kNotifyNotCompleted); });
        }
    }
    sendAndRelease(after);
}

void ScheddRun::machinesDown(const string& stepId, const std::vector<std::string>& machines) {
    Actions after;
    lock_.p();
    auto it = runs_.find(stepId.c_str());
    if (it != runs_.end() && it->second.outcome == RunStep::kRunning) {
        for (const std::string& name : machines) {
            RunMachine* m = it->second.machine(name);
            if (!m || m->phase == RunMachine::kEnded) continue;
            StreamMachineQueue* q = startdQueue_locked(name);
            auto* order = new StepStatusOrder(*this, name, {it->second.step_id});
            after.push_back([q, order] { q->enqueue(order); });
        }
    }
    lock_.v();
    run(after);
}

void ScheddRun::askStartds() {
    Actions after;
    lock_.p();
    std::map<std::string, std::vector<std::string>> byMachine;
    for (const auto& [id, r] : runs_) {
        if (r.outcome != RunStep::kRunning) continue;
        for (const RunMachine& m : r.machines)
            if (m.phase != RunMachine::kEnded) byMachine[m.name].push_back(id);
    }
    for (auto& [machine, ids] : byMachine) {
        StreamMachineQueue* q = startdQueue_locked(machine);
        auto* order = new StepStatusOrder(*this, machine, ids);
        after.push_back([q, order] { q->enqueue(order); });
    }
    // A suspension or resumption under way when the schedd went is asked again (the startds do it once).
    for (auto& [id, r] : runs_)
        if (r.outcome == RunStep::kRunning && r.terminate_mode < 0 &&
            (r.preempt == RunStep::kSuspending || r.preempt == RunStep::kResuming))
            sendPreempt_locked(r, r.preempt == RunStep::kSuspending, after);
    lock_.v();
    if (!byMachine.empty())
        dprintfx(D_ALWAYS, "Asking %d startds which of their steps still run.\n", static_cast<int>(byMachine.size()));
    run(after);
}

void ScheddRun::statusAnswered(const std::string& machine, const std::vector<std::string>& asked,
                               const std::vector<std::string>* running) {
    Actions after;
    lock_.p();
    dropEnded_locked();
    const int64_t now = Clock::get().now_ms();
    bool changed = false;
    for (const std::string& id : asked) {
        auto it = runs_.find(id);
        RunMachine* m = it != runs_.end() ? it->second.machine(machine) : nullptr;
        if (!m || m->phase == RunMachine::kEnded || it->second.outcome != RunStep::kRunning) continue;
        RunStep& r = it->second;
        if (!running) {
            // Unreachable: its steps are vacated at once.
            dprintfx(D_ALWAYS, "Startd on %s cannot be reached: step %s is vacated there.\n", machine.c_str(),
                     id.c_str());
            m->phase = RunMachine::kEnded;
            m->killed = 1;
            if (r.terminate_mode < 0) r.terminate_mode = 1;
            sendKill_locked(r, 1, after);
            settle_locked(r, after);
            changed = true;
            continue;
        }
        bool runs = false;
        for (const std::string& s : *running) runs = runs || s == id;
        if (runs) {
            m->lost_since_ms = 0;
            if (m->phase < RunMachine::kStarted) {
                m->phase = RunMachine::kStarted;
                changed = true;
                if (r.terminate_mode < 0 && !r.started_reported && r.allIn(RunMachine::kStarted)) {
                    r.started_reported = 1;
                    queueReport_locked(JOB_STARTED, r);
                    jobs_->changeStep(id.c_str(), [](Job&, Step& s) {
                        s.stepLock().p();
                        mark_running(s);
                        s.stepLock().v();
                    });
                }
            }
            dprintfx(D_ALWAYS, "Step %s still runs on %s.\n", id.c_str(), machine.c_str());
        } else if (!m->lost_since_ms) {
            // Its end may be on its way (a startd resends the ends not answered): it is given a grace period.
            m->lost_since_ms = now;
            dprintfx(D_ALWAYS, "Step %s does not run on %s; waiting for its end.\n", id.c_str(), machine.c_str());
        }
    }
    if (changed) changed_locked();
    sendAndRelease(after);
}

// ---- inbound transactions ----

void ScheddJobStart::set_thread_control() { Thread::loseControl(); }
void ScheddJobTerminate::set_thread_control() { Thread::loseControl(); }
void ScheddMachineDown::set_thread_control() { Thread::loseControl(); }
void ScheddPreemptJob::set_thread_control() {
    Thread::loseControl();
}
void ScheddResumeJob::set_thread_control() {
    Thread::loseControl();
}
void ScheddStepStarted::set_thread_control() { Thread::loseControl(); }
void ScheddStepEnded::set_thread_control() { Thread::loseControl(); }

namespace {

// The owner of a kept step's job and the step's group (empty when the schedd does not keep the step).
void step_owner_and_group(Schedd& schedd, const string& stepId, string* owner, string* group) {
    static constexpr const char* kTag = "step_owner_and_group";
    Job* job = schedd.jobs().jobOfStep(stepId, kTag);
    if (!job) return;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
        if (st->id() == stepId && st->stepVars()) *group = st->stepVars()->group_name_;
    *owner = job->owner();
    job->rel_ref(kTag);
}

// A finished step's CPU time on one machine (user and system, all its tasks there) counts for its owner and
// group.
void account_fair_share(Schedd& schedd, const string& owner, const string& group, const int64_t usage[4]) {
    const double seconds = static_cast<double>(usage[0]) + static_cast<double>(usage[1]) / 1e6 +
                           static_cast<double>(usage[2]) + static_cast<double>(usage[3]) / 1e6;
    schedd.fairShare().addUsage(owner, group, seconds);
}

const char* from_of(const InboundTransAction& t, OxStream& s) {
    return t.machine() ? t.machine()->name().c_str() : s.userName().c_str();
}

// The startds' reports come from root or the Oxbar user only.
bool daemon_peer(InboundTransAction& t, OxStream& s, const char* what) {
    if (t.peerIsDaemon()) return true;
    dprintfx(D_ALWAYS, "%s refused: user %s may not send it.\n", what, s.userName().c_str());
    return false;
}

}  // namespace

void ScheddJobStart::do_command() {
    OxStream& s = *stream();
    Schedd* schedd = the_schedd();
    if (!schedd || !schedd->fromCentralManager(*this, "JobStart")) return;
    s.decode();
    string stepId;
    Element* e = nullptr;
    if (!(status_ = s.route(stepId))) {
        dprintfx(D_ALWAYS, "JobStart from %s: cannot read the step id.\n", from_of(*this, s));
        return;
    }
    // A scale-across start: 109 (the cluster and the dispatch time) runs this cluster's share like a local
    // step; 110 (the run clusters) makes this the step's home, whose tasks run on those clusters. The
    // MAIN's step names its central manager's machine as the main node: no task runs there.
    const int code = static_cast<int>(routeFlag() & 0xffffff);
    if (code == JOB_START_LOCAL_CLUSTER) {
        string cluster;
        int64_t dispatched = 0;
        status_ = s.route(cluster) && s.route32(dispatched);
    }
    Vector<string> clusters(0, 5);
    if (code == JOB_START_MAIN_CLUSTER) status_ = clusters.route(s);
    if (status_) status_ = s.route(e);
    Step* step = status_ ? dynamic_cast<Step*>(e) : nullptr;
    if (status_ && step) status_ = s.skiprecord();
    if (!status_ || !step) {
        dprintfx(D_ALWAYS, "JobStart from %s: cannot read step %s.\n", from_of(*this, s), stepId.c_str());
        if (e) Element::discard(e);
        status_ = 0;
        return;
    }
    dprintfx(D_ALWAYS, "Got JobStart order from %s for step %s.\n", from_of(*this, s), stepId.c_str());
    int ack = step->id() == stepId ? 1 : 0;
    if (ack && code == JOB_START_MAIN_CLUSTER && clusters.size() > 0) {
        std::vector<string> names;
        for (int i = 0; i < clusters.size(); ++i) names.push_back(clusters[i]);
        ack = schedd->startShares(stepId, *step, names);
    } else if (ack) {
        // The run is durable before it is acknowledged; the startds get their orders afterwards.
        ack = schedd->run().startStep(stepId, *step);
    } else {
        dprintfx(D_ALWAYS, "JobStart for step %s carries step %s: refused.\n", stepId.c_str(), step->id().c_str());
    }
    Element::discard(e);
    status_ = send_ack(ack);
    if (!status_) dprintfx(D_ALWAYS, "JobStart: cannot answer %s.\n", from_of(*this, s));
}

void ScheddJobTerminate::do_command() {
    OxStream& s = *stream();
    Schedd* schedd = the_schedd();
    if (!schedd || !schedd->fromCentralManager(*this, "JOB_REMOVE/JOB_VACATE")) return;
    s.decode();
    string stepId, who;
    int mode = 0;
    if (!(status_ = s.route(stepId) && s.route(who) && s.route(mode) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "JOB_REMOVE/JOB_VACATE from %s: cannot read the order.\n", from_of(*this, s));
        return;
    }
    dprintfx(D_ALWAYS, "Got %s order from %s for step %s (mode %d).\n", mode ? "JOB_VACATE" : "JOB_REMOVE",
             from_of(*this, s), stepId.c_str(), mode);
    // A mode that no central manager sends is not guessed at: neither a vacate nor a removal.
    if (mode < 0 || mode > 3) {
        dprintfx(D_ALWAYS, "JOB_VACATE for step %s refused: mode %d is not known.\n", stepId.c_str(), mode);
        status_ = send_ack(0);
        return;
    }
    status_ = send_ack(1);
    schedd->run().terminate(stepId, mode, who);
}

void ScheddPreemptJob::do_command() {
    OxStream& s = *stream();
    Schedd* schedd = the_schedd();
    if (!schedd || !schedd->fromCentralManager(*this, "PreemptJob")) return;
    s.decode();
    string stepId, preemptedBy;
    int order = 0;
    if (!(status_ = s.route(stepId) && s.route(preemptedBy) && s.route(order) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "PreemptJob from %s: cannot read the order.\n", from_of(*this, s));
        return;
    }
    dprintfx(D_ALWAYS, "Got PreemptJob order from %s for step %s (preempted by \"%s\", order %d).\n",
             from_of(*this, s), stepId.c_str(), preemptedBy.c_str(), order);
    status_ = send_ack(1);
    schedd->run().preempt(stepId, preemptedBy);
}

void ScheddResumeJob::do_command() {
    OxStream& s = *stream();
    Schedd* schedd = the_schedd();
    if (!schedd || !schedd->fromCentralManager(*this, "ResumeJob")) return;
    s.decode();
    string stepId;
    if (!(status_ = s.route(stepId) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "ResumeJob from %s: cannot read the order.\n", from_of(*this, s));
        return;
    }
    dprintfx(D_ALWAYS, "Got ResumeJob order from %s for step %s.\n", from_of(*this, s), stepId.c_str());
    status_ = send_ack(1);
    schedd->run().resume(stepId);
}

void ScheddMachineDown::do_command() {
    OxStream& s = *stream();
    Schedd* schedd = the_schedd();
    if (!schedd || !schedd->fromCentralManager(*this, "MachineDown")) return;
    s.decode();
    Element* id = nullptr;
    Element* list = nullptr;
    status_ = s.route(id) && s.route(list) && s.skiprecord();
    auto* names = dynamic_cast<ArrayElement*>(list);
    const bool ok = status_ && id && id->type() == OX_STRING && names && names->item_type() == OX_STRING;
    string stepId;
    std::vector<std::string> machines;
    if (ok) {
        stepId = static_cast<StringElement*>(id)->value();
        for (const string& n : names->texts()) machines.push_back(n.c_str());
    }
    if (id) Element::discard(id);
    if (list) Element::discard(list);
    if (!ok) {
        dprintfx(D_ALWAYS, "MachineDown from %s: cannot read the order.\n", from_of(*this, s));
        status_ = 0;
        return;
    }
    dprintfx(D_ALWAYS, "Got MachineDown order from %s for step %s (%d machines).\n", from_of(*this, s),
             stepId.c_str(), static_cast<int>(machines.size()));
    status_ = send_ack(1);
    schedd->run().machinesDown(stepId, machines);
}

void ScheddStepStarted::do_command() {
    OxStream& s = *stream();
    Schedd* schedd = the_schedd();
    if (!schedd || !daemon_peer(*this, s, "StepStarted")) return;
    s.decode();
    string stepId, machineName;
    int tasks = 0;
    if (!(status_ = s.route(stepId) && s.route(machineName) && s.route(tasks) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "StepStarted from %s: cannot read the report.\n", from_of(*this, s));
        return;
    }
    // Only a machine of the step speaks for itself.
    const char* sender = machine() ? machine()->name().c_str() : "";
    if (machineName != sender || schedd->run().isForeignMachine(stepId, machineName)) {
        dprintfx(D_ALWAYS, "StepStarted for step %s on %s refused: sent by %s, not a machine of the step.\n",
                 stepId.c_str(), machineName.c_str(), *sender ? sender : "an unverified machine");
        return;
    }
    // A start whose run has left the table (its end came first, or was taken before) is a repeat: answered, so
    // that the startd stops sending it and the reports queued behind it go.
    const ScheddRun::Taken taken = schedd->run().stepStarted(stepId, machineName, tasks);
    if (taken == ScheddRun::kNoRun)
        dprintfx(D_ALWAYS, "StepStarted for step %s on %s: no run of it here; taken as a repeat.\n", stepId.c_str(),
                 machineName.c_str());
    // The startd stops sending what is answered 1: only what is on disk is.
    status_ = send_ack(taken == ScheddRun::kNotStored ? 0 : 1);
}

void ScheddStepEnded::do_command() {
    OxStream& s = *stream();
    Schedd* schedd = the_schedd();
    if (!schedd || !daemon_peer(*this, s, "StepEnded")) return;
    s.decode();
    string stepId, machineName;
    int waitStatus = 0, killed = 0;
    Element* e = nullptr;
    status_ = s.route(stepId) && s.route(machineName) && s.route(waitStatus) && s.route(e);
    auto* ru = dynamic_cast<Rusage*>(e);
    if (status_ && ru) status_ = s.route(killed) && s.skiprecord();
    int64_t usage[4] = {0, 0, 0, 0};
    if (ru) {
        usage[0] = ru->user_seconds_;
        usage[1] = ru->user_microseconds_;
        usage[2] = ru->system_seconds_;
        usage[3] = ru->system_microseconds_;
    }
    if (e) Element::discard(e);
    if (!status_ || !ru) {
        dprintfx(D_ALWAYS, "StepEnded from %s: cannot read the report.\n", from_of(*this, s));
        status_ = 0;
        return;
    }
    const char* sender = machine() ? machine()->name().c_str() : "";
    if (machineName != sender) {
        dprintfx(D_ALWAYS, "StepEnded for step %s on %s refused: sent by %s.\n", stepId.c_str(),
                 machineName.c_str(), *sender ? sender : "an unverified machine");
        return;
    }
    // An end applied before the central manager has this schedd's job list would move the job to the history
    // before the list is sent, and the central manager would end the step unseen: the startd sends it again.
    if (!schedd->negotiatorQueueEnabled()) {
        dprintfx(D_ALWAYS, "StepEnded for step %s on %s waits until the central manager enables the queue.\n",
                 stepId.c_str(), machineName.c_str());
        status_ = send_ack(0);
        return;
    }
    // A step this schedd no longer runs (its end applied before) is a repeat: answered, so that the startd
    // stops sending it.
    // The owner and group are taken first: the step's end may move its job to the history.
    string owner, group;
    step_owner_and_group(*schedd, stepId, &owner, &group);
    bool fresh = false;
    const ScheddRun::Taken taken = schedd->run().stepEnded(stepId, machineName, waitStatus, usage, killed, &fresh);
    if (taken == ScheddRun::kNoRun)
        dprintfx(D_ALWAYS, "StepEnded for step %s on %s: no run of it here; taken as a repeat.\n", stepId.c_str(),
                 machineName.c_str());
    else if (fresh)
        account_fair_share(*schedd, owner, group, usage);
    // The startd forgets an end answered 1: one that is not on disk is answered 0 and comes again.
    status_ = send_ack(taken == ScheddRun::kNotStored ? 0 : 1);
}

// ---- outbound orders ----

StartStepOrder::StartStepOrder(ScheddRun& run, Job* job, std::string stepId, std::string machine, int tasks,
                               std::vector<std::string> hostFile, std::shared_ptr<const string> script)
    : OutboundTransAction(START_STEP, 1),
      run_(run),
      job_(job),
      step_id_(std::move(stepId)),
      machine_(std::move(machine)),
      tasks_(tasks),
      host_file_(std::move(hostFile)),
      script_(std::move(script)) {}

StartStepOrder::~StartStepOrder() {
    if (job_) job_->rel_ref("StartStep");
}

void StartStepOrder::do_command() {
    OxStream& s = *stream();
    if (!job_) {
        status_ = 0;
        return;
    }
    string id = step_id_.c_str();
    string name = machine_.c_str();
    int tasks = tasks_;
    Vector<string> hosts(0, 5);
    for (size_t i = 0; i < host_file_.size(); ++i) hosts[static_cast<int>(i)] = host_file_[i].c_str();
    Element* e = job_;
    Element* const& ref = e;
    string script = script_ ? *script_ : string();
    status_ = s.route(id) && s.route(ref) && s.route(name) && s.route(tasks) && hosts.route(s) &&
              s.route(script) && s.endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "StartStep: cannot send step %s to the startd on %s.\n", step_id_.c_str(),
                 machine_.c_str());
        return;
    }
    int answer = 0;
    if (!(status_ = receive_ack(answer))) {
        dprintfx(D_ALWAYS, "StartStep: no answer from the startd on %s for step %s.\n", machine_.c_str(),
                 step_id_.c_str());
        return;
    }
    answer_ = answer;
    answered_ = true;
}

int StartStepOrder::reInit(int failures) { return failures < kTries ? 1 : 0; }

void StartStepOrder::dequeued() {
    run_.startAnswered(step_id_, machine_, answered_ ? answer_ : kStartUnreachable);
    OutboundTransAction::dequeued();
}

KillStepOrder::KillStepOrder(ScheddRun& run, std::string stepId, std::string machine, int mode)
    : OutboundTransAction(KILL_STEP, 1), run_(run), step_id_(std::move(stepId)), machine_(std::move(machine)),
      mode_(mode) {}

void KillStepOrder::do_command() {
    OxStream& s = *stream();
    string id = step_id_.c_str();
    int mode = mode_;
    int answer = 0;
    status_ = s.route(id) && s.route(mode) && s.endofrecord(TRUE) && receive_ack(answer);
    if (!status_) {
        dprintfx(D_ALWAYS, "KillStep: cannot tell the startd on %s to %s step %s.\n", machine_.c_str(),
                 mode_ == kSuspend  ? "suspend"
                 : mode_ == kResume ? "resume"
                                    : "end",
                 step_id_.c_str());
        return;
    }
    delivered_ = true;
    answer_ = answer;
}

int KillStepOrder::reInit(int failures) { return failures < kTries ? 1 : 0; }

void KillStepOrder::dequeued() {
    if (mode_ == kSuspend || mode_ == kResume)
        run_.preemptDone(step_id_, machine_, mode_ == kSuspend, delivered_ && answer_ == 1);
    else
        run_.killDone(step_id_, machine_, delivered_);
    OutboundTransAction::dequeued();
}

StepStatusOrder::StepStatusOrder(ScheddRun& run, std::string machine, std::vector<std::string> stepIds)
    : OutboundTransAction(STEP_STATUS, 1), run_(run), machine_(std::move(machine)), asked_(std::move(stepIds)) {}

void StepStatusOrder::do_command() {
    OxStream& s = *stream();
    Vector<string> ids(0, 5);
    for (size_t i = 0; i < asked_.size(); ++i) ids[static_cast<int>(i)] = asked_[i].c_str();
    if (!(status_ = ids.route(s) && s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "StepStatus: cannot ask the startd on %s.\n", machine_.c_str());
        return;
    }
    s.decode();
    Vector<string> running(0, 5);
    if (!(status_ = running.route(s) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "StepStatus: no answer from the startd on %s.\n", machine_.c_str());
        return;
    }
    running_.clear();
    for (int i = 0; i < running.size(); ++i) running_.push_back(running[i].c_str());
    answered_ = true;
}

int StepStatusOrder::reInit(int failures) { return failures < kTries ? 1 : 0; }

void StepStatusOrder::dequeued() {
    run_.statusAnswered(machine_, asked_, answered_ ? &running_ : nullptr);
    OutboundTransAction::dequeued();
}

ScheddStepReport::ScheddStepReport(ScheddRun& run, StepReport report)
    : OutboundTransAction(report.code, 1), run_(run), report_(std::move(report)) {}

void ScheddStepReport::do_command() {
    OxStream& s = *stream();
    const char* name = transaction_name(report_.code);
    string id = report_.step_id.c_str();
    status_ = s.route(id);
    if (status_ && report_.code != STARTING_JOB && report_.code != PREEMPTED_JOB &&
        report_.code != RESUMED_JOB) {
        int64_t dispatched = report_.dispatch_time;
        status_ = s.route32(dispatched);
    }
    if (status_ && (report_.code == JOB_COMPLETED || report_.code == JOB_VACATED)) {
        int value = report_.value;
        status_ = s.route(value);
    }
    if (status_ && report_.code == JOB_REJECTED) {
        string machine = report_.text.c_str();
        status_ = s.route(machine);
    }
    if (status_) status_ = s.endofrecord(TRUE);
    int ack = 0;
    if (status_) status_ = receive_ack(ack);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s for step %s not delivered to the central manager; it is sent again later.\n", name,
                 report_.step_id.c_str());
        return;
    }
    delivered_ = true;
    dprintfx(D_HANDLERS, "%s for step %s delivered (answer %d).\n", name, report_.step_id.c_str(), ack);
}

void ScheddStepReport::dequeued() {
    run_.reportAnswered(report_.seq, delivered_);
    OutboundTransAction::dequeued();
}
