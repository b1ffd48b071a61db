// Arrival of jobs and steps: a schedd's job list decoded, the new-jobs list, the filing of jobs and steps
// into the trees and queues, and the refusal of steps the policy cannot run.
#include <algorithm>
#include <set>
#include <vector>

#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/queues/Distribution.h"
#include "net/AllCommands.h"
#include "cm/records/RecordHost.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/Job.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "net/NetProcess.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {

constexpr const char* kSource = "cm/Queues";
constexpr uint64_t kLockFlag = D_LOCKS;
constexpr uint64_t kTraceFlag = D_PRIO;       // 0x20000: step, job and settings trace
constexpr uint64_t kFilingFlag = 1ULL << 15;  // 0x8000: filing lines
constexpr uint64_t kJobTraceFlags = 0x28000;  // the received-job dump
constexpr int kTypeContext = 17;
constexpr int kTypeListEnd = 29;

constexpr char kReceiveTag[] = "int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)";
constexpr char kFileTag[] = "void cm::process_received_steps(Vector<cmJob*>*)";
constexpr char kCheckTag[] = "void cm::check_new_steps(UiList<string>*)";
constexpr char kBindTag[] = "bind_registered_machines";
constexpr char kScheddConfiguredTag[] = "cm::scheddConfigured";
constexpr char kClassConfiguredTag[] = "cm::classConfigured";
constexpr char kClassMarksTag[] = "cm::receive_steps";

// The daemon's name, which the refusal messages begin with.
const char* daemon_name() {
    return NetProcess::theNetProcess ? NetProcess::theNetProcess->myName() : "";
}

int scheduler_policy() {
    QueueHost* host = QueueHost::the();
    const int policy = host ? host->policy() : -1;
    return policy < 0 ? 0 : policy;
}

int step_vars_flags(Step* s) {
    StepVars* v = s ? s->stepVars() : nullptr;
    return v ? v->flags_ : 0;
}

// A step of a job the main cluster distributed to this one: its schedd is on the other cluster.
bool distributed_copy(cmJob* job) {
    JobStep::step_cursor_t cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    const int f = step_vars_flags(first);
    return (f & StepVars::kScaleAcross) && (f & StepVars::kDistributed);
}

void lock_machine(cmMachine* m, const char* fn) {
    dprintfx(kLockFlag, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
    m->lock().p();
    dprintfx(kLockFlag, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
}

void unlock_machine(cmMachine* m, const char* fn) {
    m->lock().v();
    dprintfx(kLockFlag, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
}

// The state change of a filed step as the arrival makes it (terminated or not run), with its log line.
// REQUIRES: "Update Queues" and the step's lock held for writing.
void change_state(cmStep* step, int state) {
    cmQueues::dequeue_step(step);
    if (step->state() != state) {
        dprintfx(D_ALWAYS, "OX: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
                 Step::stateName(step->previousState()), Step::stateName(step->state()),
                 Step::stateName(state));
        step->previous_state_ = step->state_;
        step->state_ = state;
        step->state_change_time_ = Clock::get().now();
        step->query_state_ = state;
    }
    cmQueues::enqueue_step(step);
}

void bind_registered_machines(cmStep* step);

bool is_recurring(cmStep* step) {
    return step->recurring_step_ != 0;
}

// A job whose first step carries the recurring mark.
bool recurring_job(cmJob* job) {
    JobStep::step_cursor_t cur = nullptr;
    auto* first = static_cast<cmStep*>(job->getFirstJobStep(cur));
    return first && is_recurring(first);
}

// Ends the filed steps of a recurring job's completed occurrence. REQUIRES: "Update Queues" held.
void terminate_steps(cmQueues& daemon, cmJob* job) {
    static constexpr const char* kFn = kFileTag;
    // The ids first: a step that ends leaves its job's step list (and may be freed with it).
    std::vector<string> ids;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) ids.push_back(s->id());
    for (const string& id : ids) {
        dprintfx(kLockFlag, "%s: Attempting to acquire read lock for global_steppath\n", kFn);
        cmStep key(id.c_str());
        auto held = Ref<cmStep, kFileTag>::adopt(daemon.global_steppath.find(&key));
        cmStep* step = held.get();
        dprintfx(kLockFlag, "%s: Acquired, and released read lock for global_steppath\n", kFn);
        if (!step) {
            dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.\n",
                     id.c_str());
            continue;
        }
        step->lock().p();
        change_state(step, Step::TERMINATED);
        step->lock().v();
    }
}

// Tells the step's schedd that the step will not run, with the step's messages.
void send_not_run(cmStep* step) {
    cmMachine* schedd = step->scheddMachine();
    if (!schedd) return;
    QueueHost* host = QueueHost::the();
    if (host && !host->queueNotRun(schedd, step))
        OXEXCEPT(kSource, "No storage for the JOB_NOTRUN order of step %s.", step->id().c_str());
    dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
             schedd->name().c_str(), step->id().c_str());
}

// The class stanza's fast-path and provisioning settings of a step (false without a configuration).
struct ClassMarks {
    bool fastPath = false;
    bool provisioning = false;
};

ClassMarks class_marks(const string& cls);

// Under the backfill policy, marks the new job's steps of fast-path and provisioning classes; a fast-path
// arrival is told to the dispatch, which may be interrupted for it. A scale-across step and the steps of a
// job with data staging take no fast path. A step whose class is unknown is refused when it is filed
// (check_new_steps), never fatal here.
void mark_class_steps(cmJob* job) {
    bool staging = false;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s && !staging; s = job->getNextJobStep(cur))
        staging = (step_vars_flags(s) &
                   (StepVars::kDstgDependent | StepVars::kDstgInbound | StepVars::kDstgOutbound)) != 0;
    cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        auto* step = static_cast<cmStep*>(s);
        StepVars* vars = step->stepVars();
        const string cls = vars ? vars->class_name_ : string();
        const ClassMarks marks = class_marks(cls);
        if (marks.fastPath && !(step_vars_flags(step) & StepVars::kScaleAcross) && !staging) {
            dprintfx(D_ALWAYS, "Step %s belongs to fastpath class %s.\n", step->id().c_str(), cls.c_str());
            step->setFastPath(true);
            if (QueueHost* host = QueueHost::the()) host->setFastPathArrived();
        }
        if (marks.provisioning) {
            dprintfx(D_ALWAYS, "Step %s belongs to provision job class %s.\n", step->id().c_str(),
                     cls.c_str());
            step->setProvisioning(true);
        }
    }
}

}  // namespace

// ---- decoding a schedd's job list ----

int cmQueues::receive_steps(OxStream& stream, Vector<cmJob*>& jobs, int code) {
    stream.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e) || !e) {
            dprintfx(D_ALWAYS, "Cannot receive Job from schedd\n");
            return 0;
        }
        if (e->type() != kTypeContext || static_cast<int>(e->sub_type()) != kTypeJob) {
            const bool end = e->type() == kTypeListEnd;
            const auto* mark = end ? dynamic_cast<const IntegerElement*>(e) : nullptr;
            const bool continues = mark && mark->value() == kJobListContinues;
            Element::discard(e);
            if (continues) {
                // A list larger than one record: the rest comes in the next, read whole before it is decoded
                // (with the handler's locks given up: it holds no other here).
                if (!stream.skiprecord() || stream.awaitRecord() < 0) {
                    dprintfx(D_ALWAYS, "Cannot receive Job from schedd\n");
                    return 0;
                }
                continue;
            }
            if (end) return 1;
            dprintfx(D_ALWAYS,
                     "Encountered unrecognized element type attempting to receive Job from schedd\n");
            return 0;
        }
        auto* job = dynamic_cast<cmJob*>(e);
        if (!job) {
            // Only the daemon's factory builds jobs; another kind is not a job of this daemon.
            Element::discard(e);
            dprintfx(D_ALWAYS, "Cannot receive Job from schedd\n");
            return 0;
        }
        if (QueueHost* host = QueueHost::the()) host->wantCycle();
        // Only a registered machine: a name from the stream never creates a machine record.
        auto schedd = Ref<cmMachine, kReceiveTag>::adopt(
            static_cast<cmMachine*>(Machine::find_machine(job->schedd_host_.c_str())));
        if (!schedd) {
            dprintfx(D_ALWAYS,
                     "Job %s discarded because get_machine returned NULL for the job's schedd host, %s.\n",
                     job->id().c_str(), job->schedd_host_.c_str());
            Element::discard(job);
            return 0;
        }
        // A remote send-all (181) carries the job maps after each job.
        if (code == REMOTE_SEND_ALL_JOBS && !distribution::receiveJobMaps(stream, job)) {
            Element::discard(job);
            return 0;
        }

        jobs[jobs.size()] = job;
        job->get_ref(kReceiveTag);
        dprintfx(D_HANDLERS, "@@@ JobNew jobid %s\n", job->id().c_str());
        if (dprintf_flag_is_set(kJobTraceFlags)) {
            dprintfx(kJobTraceFlags, "Received Job %s from schedd, step count is %d \n", job->id().c_str(),
                     job->stepList().size());
            JobStep::step_cursor_t cur = nullptr;
            for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
                if (s->flags_ != 0)
                    dprintfx(kJobTraceFlags, "Step %s has _flags of %x \n", s->id().c_str(), s->flags_);
        }

        dprintfx(kLockFlag, " LOCK: Requested lock for jobpath in cm::receive_steps\n");
        jobpath.lock().p();
        dprintfx(kLockFlag, " LOCK: Acquired lock for jobpath in cm::receive_steps\n");
        auto filed = Ref<cmJob, kReceiveTag>::adopt(jobpath.do_find(job));
        if (!filed) {
            dprintfx(D_ALWAYS, "Job %s is to be put in jobpath Btree\n", job->id().c_str());
            job->jobFlags &= ~cmJob::kKnown;
            jobpath.lock().v();
            dprintfx(kLockFlag, " LOCK: Released lock for jobpath in cm::receive_steps\n\n");
            // The class settings are read after jobpath is given up: the configuration lock ranks before it.
            if (scheduler_policy() == 1) mark_class_steps(job);
        } else {
            // Stand-in: a remote duplicate (scale-across) is told to its schedd; without a multicluster
            // record no job is remote.
            jobpath.lock().v();
            dprintfx(kLockFlag, " LOCK: Released lock for jobpath in cm::receive_steps\n\n");
            if (code != 171) {
                dprintfx(kTraceFlag, "Job %s already in jobpath Btree\n", job->id().c_str());
                job->jobFlags |= cmJob::kKnown;
            }
        }
    }
}

// ---- the new-jobs list ----

void cmQueues::appendNewJob(cmJob* job) {
    static constexpr const char* kTag = "void cm::appendNewJob(cmJob*)";
    new_jobs_list_lock_.p_traced(kTag);
    new_jobs_[new_jobs_.size()] = job;
    new_jobs_list_lock_.v_traced(kTag);
}

void cmQueues::takeNewJobs(Vector<cmJob*>& out) {
    static constexpr const char* kTag = "void cm::takeNewJobs(Vector<cmJob*>&)";
    new_jobs_list_lock_.p_traced(kTag);
    for (int i = 0; i < new_jobs_.size(); ++i) out[out.size()] = new_jobs_[i];
    new_jobs_.clear();
    new_jobs_list_lock_.v_traced(kTag);
}

void cmQueues::fileNewJobs(const char* tag) {
    updateQueuesLock().assert_held(HeldFor::kWrite);
    Vector<cmJob*> jobs(0, 5);
    takeNewJobs(jobs);
    if (jobs.size() == 0) return;
    process_received_steps(jobs);
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(tag);
    jobs.clear();
}

// ---- filing ----

void cmQueues::process_received_steps(Vector<cmJob*>& jobs, const EndedJobs::Mark* sendAll) {
    static constexpr const char* kFn = kFileTag;
    updateQueuesLock().assert_held(HeldFor::kWrite);
    std::set<cmStep*> filed_steps;
    std::vector<Ref<cmStep, kFileTag>> filed_refs;  // one working reference per filed step
    for (int j = 0; j < jobs.size(); ++j) {
        cmJob* job = jobs[j];

        // 1. Its schedd machine, which every step of the job is bound to; the schedd must be up, or the job
        // waits for the schedd's next send-all.
        auto schedd = Ref<cmMachine, kFileTag>::adopt(
            static_cast<cmMachine*>(Machine::find_machine(job->schedd_host_.c_str())));
        if (!schedd) {
            dprintfx(D_ALWAYS, "%s: Job %s is dropped: its schedd machine %s is not known.\n", kFn,
                     job->id().c_str(), job->schedd_host_.c_str());
            continue;
        }
        if (!distributed_copy(job)) {
            cmMachine* m = schedd.get();
            lock_machine(m, kFn);
            const bool up = m->hasStatus(cmMachine::kScheddUp);
            if (!up)
                dprintfx(D_ALWAYS, "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n", kFn,
                         m->name().c_str(), job->id().c_str());
            unlock_machine(m, kFn);
            if (!up) continue;
        }

        // 2. The steps in the order of their numbers, each held by the working vector. Steps of one job and
        // one priority are in that order in the user's own order (step_uprio_compare), so each step filed
        // takes an arrival number after those of the steps the user ranks before it, and no key is moved
        // (follow_user_order). In the order of the id text (0, 1, 10, 100, 1000, ..., 2) each step was moved
        // past every step of a higher number filed before it: 4.5 million moves for a job of 10,000 steps,
        // with "Update Queues" held for tens of seconds.
        std::vector<Ref<cmStep, kFileTag>> steps;
        {
            JobStep::step_cursor_t cur = nullptr;
            for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
                steps.emplace_back(static_cast<cmStep*>(s));
        }
        std::sort(steps.begin(), steps.end(),
                  [](const auto& a, const auto& b) { return a->number_ < b->number_; });
        std::vector<string> ids;
        ids.reserve(steps.size());
        for (const auto& s : steps) ids.push_back(s->id());
        auto release_steps = [&] {
            steps.clear();
            ids.clear();
        };

        // 3-5. A recurring job's completed occurrence gives way to the new one.
        auto known = Ref<cmJob, kFileTag>::adopt(jobpath.find(job));
        if (known && recurring_job(job)) {
            if (InactiveQueue.dequeue(known.get())) {
                dprintfx(kTraceFlag, "Terminating job %s\n", known->id().c_str());
                terminate_steps(*this, known.get());
            } else {
                job->jobFlags |= cmJob::kKnown;
            }
        }
        known.reset();

        // 6. A duplicate updates the steps already filed and goes.
        if (job->jobFlags & cmJob::kKnown) {
            for (const auto& held : steps) {
                cmStep* s = held.get();
                dprintfx(kLockFlag,
                         " LOCK: Requested read lock for global_steppath in cm::process_received_steps "
                         "(duplicate) \n");
                dprintfx(kLockFlag,
                         " LOCK: Acquired read lock for global_steppath in cm::process_received_steps "
                         "(duplicate)\n");
                auto old = Ref<cmStep, kFileTag>::adopt(global_steppath.find(s));
                dprintfx(kLockFlag,
                         " LOCK: Released read lock for global_steppath in cm::process_received_steps "
                         "(duplicate) \n\n");
                if (!old) continue;
                update_step_queue(old.get(), s);
                if (job->jobFlags & cmJob::kFromSendAll) processDuplicateScaleAcrossStep(old.get(), s);
            }
            dprintfx(D_ALWAYS,
                     " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     job->id().c_str());
            release_steps();
            continue;
        }

        // 7. A new job.
        jobpath.lock().p();
        if (auto again = Ref<cmJob, kFileTag>::adopt(jobpath.do_find(job))) {
            again.reset();
            jobpath.lock().v();
            dprintfx(
                D_ALWAYS,
                "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job ignored.\n",
                job->id().c_str());
            dprintfx(D_ALWAYS, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     job->id().c_str());
            release_steps();
            continue;
        }
        // A send-all answer composed before the job ended here would bring it back as a live job.
        if (sendAll && !recurring_job(job) && ended_jobs.endedSince(job->id().c_str(), *sendAll)) {
            jobpath.lock().v();
            dprintfx(D_ALWAYS, "Job %s ended after SendAllJobs was sent: its copy in the answer is not filed.\n",
                     job->id().c_str());
            release_steps();
            continue;
        }
        jobpath.do_enqueue(job, job);
        jobpath.lock().v();
        dprintfx(kFilingFlag, "Job %s added to jobpath.\n", job->id().c_str());

        // 8. Its steps.
        for (const auto& s : steps) bind_registered_machines(s.get());
        std::vector<string> filed_ids;
        for (const auto& held : steps) {
            cmStep* s = held.get();
            global_steppath.lock().p();
            if (auto there = Ref<cmStep, kFileTag>::adopt(global_steppath.do_find(s))) {
                // A new job's step is in the step tree only when the list named one step twice: outside
                // input, so the copy leaves the job (the working reference keeps it until the end) rather
                // than the daemon ending.
                there.reset();
                global_steppath.lock().v();
                dprintfx(
                    D_ALWAYS,
                    "Step %s already in step queue, but its job object is not found. The copy is dropped.\n",
                    s->id().c_str());
                job->stepList().removeStep(s);
                continue;
            }
            global_steppath.lock().v();
            // The step's schedd is the job's schedd host, known to be a machine of the daemon.
            s->setScheddMachine(schedd.get());
            s->initialize();
            global_steppath.lock().p();
            global_steppath.do_enqueue(s, s);
            global_steppath.lock().v();
            dprintfx(kFilingFlag, "Step %s added to global_steppath.\n", s->id().c_str());
            s->recordJobKey();
            add_step_queue(s);
            processNewScaleAcrossStep(s);
            if (QueueHost* host = QueueHost::the()) host->wantCycle();
            filed_ids.push_back(s->id());
        }

        // 9. Steps the policy cannot run are refused.
        check_new_steps(filed_ids);

        // 10. Each filed step keeps one working reference until every job is filed.
        for (auto& s : steps)
            if (filed_steps.insert(s.get()).second) filed_refs.push_back(std::move(s));
        steps.clear();
    }

    // Stand-in: a running step reported again after a restart gets its adapter windows back through the
    // adapter-window books, a later piece of work; only the working references are given back here.
    filed_refs.clear();
}

// ---- policy checks ----

namespace {

struct Refusal {
    const char* reason;
    int number;
    const char* message;
};

constexpr Refusal kNoMachineArray{"Cannot allocate storage for array of machines.\n", 1,
                                  "%s: 2544-850 Cannot allocate storage for array of machines.\n"};
constexpr Refusal kNoWallClock{
    "Wall_clock_limit not specified, but is required when using Backfill scheduler.\n", 2,
    "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n"};
constexpr Refusal kMultipleTasks{
    "The default scheduler does not support multiple tasks per node.\n", 3,
    "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n"};
constexpr Refusal kMultipleAdapters{
    "The default scheduler does not support multiple adapter requirements.\n", 4,
    "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n"};
constexpr Refusal kTaskGeometry{
    "The default scheduler does not support task geometry function.\n", 21,
    "%s: 2544-871 The default scheduler does not support task geometry function.\n"};
constexpr Refusal kInteractive{"The default scheduler does not support interactive jobsteps.\n", 5,
                               "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n"};
constexpr Refusal kBlocking{"The default scheduler does not support the blocking function.\n", 22,
                            "%s: 2544-872 The default scheduler does not support the blocking function.\n"};
constexpr Refusal kAdapterInstances{
    "The default scheduler does not support adapter requests for more than one instance.\n", 28,
    "%s: 2544-878 The default scheduler does not support adapter requests for more than one instance.\n"};
constexpr Refusal kRestartSameNode{
    "The default scheduler does not support the restart on same node option.\n", 26,
    "%s: 2544-876 The default scheduler does not support the restart on same node option.\n"};

// The refusals of one step, in the order of the checks: an unknown class first (no policy can run a
// step of a class the administration file does not give), then the policy's own table.
int refusals_of(cmStep* step, int policy, const char* daemonName, string& reasons, string& messages) {
    int refused = 0;
    auto add = [&](const Refusal& r) {
        ++refused;
        reasons += r.reason;
        messages += string::format(r.message, daemonName);
    };
    StepVars* vars = step->stepVars();
    const string cls = vars ? vars->class_name_ : string();
    if (!cmQueues::classConfigured(cls)) {
        reasons += string::format("Class %s is not configured.\n", cls.c_str());
        messages += string::format("%s: The class \"%s\" of step %s is not a configured class.\n", daemonName,
                                   cls.c_str(), step->id().c_str());
        return 1;
    }
    if (policy == 2) return refused;
    if (step->runMachinesMissing()) add(kNoMachineArray);
    if (policy == 1) {
        if (vars && vars->wallClockLimit().hard_ == -1) add(kNoWallClock);
        return refused;
    }
    // The hold-and-defer checks.
    const std::vector<cmStep::AdapterReq>& adapters = step->adapterReqs();
    if (step->nodes().count() > 1) {
        add(kMultipleTasks);
    } else if (UiLink<Node>* at = nullptr; Node* first = step->nodes().list().next(at)) {
        UiLink<Task>* cur = nullptr;
        for (Task* t = first->tasks().list().next(cur); t; t = first->tasks().list().next(cur)) {
            if (t->master_ != 1 && t->instances_ >= 2) {
                add(kMultipleTasks);
                break;
            }
        }
    }
    if (adapters.size() > 1) add(kMultipleAdapters);
    if (!step->task_geometry_.empty()) add(kTaskGeometry);
    // An interactive step is one of the immediate kind.
    if (step->flags_ & cmStep::kFlagImmediate) add(kInteractive);
    if (vars && vars->blocking_ != 0) add(kBlocking);
    // One requirement of mode 1 (user space, as the step's set-up reads the network statement) asking for
    // more than one instance.
    if (adapters.size() == 1 && adapters[0].mode == 1 && adapters[0].instances > 1) add(kAdapterInstances);
    if (vars && vars->restart_same_nodes_ != 0) add(kRestartSameNode);
    return refused;
}

}  // namespace

void cmQueues::check_new_steps(const std::vector<string>& ids) {
    // The external scheduler decides itself what it can run; only a class that is not configured is
    // refused under every policy.
    const int policy = scheduler_policy();
    dprintfx(kLockFlag, " LOCK: Requested read lock for global_steppath in cm::check_new_steps \n");
    global_steppath.lock().pr();
    dprintfx(kLockFlag, " LOCK: Acquired read lock for global_steppath in cm::check_new_steps \n");
    for (const string& id : ids) {
        cmStep key(id.c_str());
        auto held = Ref<cmStep, kCheckTag>::adopt(global_steppath.do_find(&key));
        cmStep* step = held.get();
        if (!step) continue;
        const int state = step->state();
        if (state != Step::IDLE && state != Step::HOLD) continue;
        dprintfx(kTraceFlag, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n",
                 step->id().c_str());
        string reasons, messages;
        step->clearMessages();
        if (refusals_of(step, policy, daemon_name(), reasons, messages) > 0) {
            dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n",
                     step->id().c_str(), reasons.c_str());
            step->messages(messages);
            step->lock().p();
            send_not_run(step);
            change_state(step, Step::NOTRUN);
            step->lock().v();
        } else if (step->flags_ & 0x10000) {
            bool listed = false;
            for (int i = 0; i < immediate_steps_list.size() && !listed; ++i)
                listed = immediate_steps_list[i] == step;
            if (!listed) {
                immediate_steps_list[immediate_steps_list.size()] = step;
                dprintfx(kTraceFlag, "Added Step %s to immediate_steps_list\n", step->id().c_str());
            }
        }
    }
    global_steppath.lock().v();
    dprintfx(kLockFlag, " LOCK: Released read lock for global_steppath in cm::check_new_steps \n\n");
}

// ---- configuration questions of the arrival ----

namespace {

// The current configuration under its lock for read, unless the calling thread holds it already.
template <class Fn>
bool with_config(Fn fn) {
    SemaphoreConfig& lock = OxConfig::config_lock();
    const bool take = lock.held_here() == 0;
    if (take) lock.pr();
    OxConfig* cfg = OxConfig::current();
    const bool answer = cfg && fn(*cfg);
    if (take) lock.v();
    return answer;
}

// A machine of the administration file, asked only where the calling thread holds the configuration
// (the configuration lock ranks before "Update Queues").
bool machine_configured(const string& name) {
    if (name.empty() || name == "default" || OxConfig::config_lock().held_here() == 0) return false;
    return with_config([&](OxConfig& cfg) {
        return bool(Ref<Stanza, kBindTag>::adopt(cfg.find_stanza(name, kStanzaMachine, kBindTag)));
    });
}

// A step the schedd reports with its machines may come before those machines' startds have reported to
// this daemon: its machine list then holds detached records that no pass or startd report ever sees, and
// the charges of the step would go to them. Each is replaced by the registered record of its name, made
// for a machine of the administration file (a daemon's first connection would make the same record).
void bind_registered(AttributedListBase& list) {
    AttributedListBase::cursor_t mc = nullptr;
    for (AttributedAssociation* a = list.list().next(mc); a; a = list.list().next(mc)) {
        auto* sent = dynamic_cast<Machine*>(a->object());
        if (!sent || sent->registered()) continue;
        auto known = Ref<Machine, kBindTag>::adopt(Machine::find_machine(sent->name().c_str()));
        if (!known && machine_configured(sent->name()))
            known = Ref<Machine, kBindTag>::adopt(Machine::get_machine(sent->name().c_str()));
        if (known && dynamic_cast<cmMachine*>(known.get())) a->setObject(known.get());
    }
}

void bind_registered_machines(cmStep* step) {
    bind_registered(step->machines());
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = step->nodes().list().next(nc); node; node = step->nodes().list().next(nc))
        bind_registered(node->machines());
}

}  // namespace

bool cmQueues::scheddConfigured(const string& host) {
    if (host.empty() || host == "default") return false;
    return with_config([&](OxConfig& cfg) {
        auto st = Ref<Stanza, kScheddConfiguredTag>::adopt(
            cfg.find_stanza(host, kStanzaMachine, kScheddConfiguredTag));
        return st && st->get_bool(SKey::schedd_host);
    });
}

namespace {

ClassMarks class_marks(const string& cls) {
    ClassMarks out;
    if (!cmQueues::classConfigured(cls)) return out;
    with_config([&](OxConfig& cfg) {
        auto st = Ref<Stanza, kClassMarksTag>::adopt(cfg.get_stanza(cls, kStanzaClass, kClassMarksTag));
        if (st) {
            out.fastPath = st->get_bool(SKey::fast_path);
            out.provisioning = st->get_bool(SKey::provisioning);
        }
        return true;
    });
    return out;
}

}  // namespace

bool cmQueues::classConfigured(const string& name) {
    if (name.empty() || name == "default") return false;
    // The names are gathered once per configuration: a filing asks for every step.
    static Semaphore cache_lock("configured classes", kRankLeaf);
    static std::set<string> names;
    static const OxConfig* cached_for = nullptr;
    static int cached_count = -1;
    return with_config([&](OxConfig& cfg) {
        cache_lock.p();
        if (cached_for != &cfg || cached_count != cfg.config_count()) {
            names.clear();
            for (const string& cls : cfg.stanza_names(kStanzaClass))
                if (cls != "default") names.insert(cls);
            // A class that a machine stanza offers is configured too, with the default class settings.
            for (const string& host : cfg.stanza_names(kStanzaMachine)) {
                auto st = Ref<Stanza, kClassConfiguredTag>::adopt(
                    cfg.find_stanza(host, kStanzaMachine, kClassConfiguredTag));
                if (!st) continue;
                for (const auto& item : st->get_items(SKey::class_)) names.insert(item.name);
            }
            cached_for = &cfg;
            cached_count = cfg.config_count();
        }
        const bool known = names.count(name) > 0;
        cache_lock.v();
        return known;
    });
}
