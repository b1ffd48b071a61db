// The central manager's job: its step counts, its coscheduled steps, its map form and the step context.
#include "cm/records/cmJob.h"

#include <csignal>
#include <new>

#include "cm/records/ClassRec.h"
#include "cm/records/RecordHost.h"
#include "cm/records/cmStep.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "net/AllCommands.h"
#include "stream/NetStream.h"
#include "stream/OxStream.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

namespace {

constexpr uint64_t kLockFlag = 0x20;
constexpr uint64_t kJobFlag = 0x20000;

void lock_job(cmJob* job, const char* where) {
    dprintfx(kLockFlag, " LOCK: Requested lock for cmJob for job %s in %s\n", job->name().c_str(), where);
    job->jobLock().p();
    dprintfx(kLockFlag, " LOCK: Acquired lock for cmJob for job %s in %s\n", job->name().c_str(), where);
}

void unlock_job(cmJob* job, const char* where) {
    job->jobLock().v();
    dprintfx(kLockFlag, " LOCK: Released lock for cmJob for job %s in %s\n\n", job->name().c_str(), where);
}

bool finished(int state) {
    return state == Step::COMPLETED || state == Step::REMOVED || state == Step::CANCELED || state == Step::NOTRUN;
}

bool coscheduled(Step* step) {
    StepVars* vars = step->stepVars();
    return vars && (vars->flags_ & StepVars::kCoschedule);
}

}  // namespace


cmJob::cmJob() = default;

cmJob::~cmJob() {
    for (auto& a : attributes_) a.second->deallocate();
}

void cmJob::addAttribute(const string& name, Element* value) {
    if (!value) return;
    for (auto& a : attributes_) {
        if (strcasecmpx(a.first.c_str(), name.c_str()) == 0) {
            a.second->deallocate();
            a.second = value;
            return;
        }
    }
    attributes_.emplace_back(name, value);
}

Element* cmJob::fetch(const char* name) {
    if (name) {
        for (auto& a : attributes_)
            if (strcasecmpx(a.first.c_str(), name) == 0) return a.second->copy();
    }
    return Job::fetch(name);
}

namespace {

// The platform job's variables where it has one; every other name is asked of each job.
class JobExprClass final : public ExprClass {
public:
    ExprBinding bind(const char* name) const override {
        ExprBinding b = Job::field_table().variables().bind(name);
        if (b.kind == ExprBinding::kUnknown) b.kind = ExprBinding::kAsk;
        return b;
    }
};

const JobExprClass kJobExprClass;

}  // namespace

const ExprClass* cmJob::expr_class() const { return &kJobExprClass; }

void cmJob::job_new() {
    RecordHost::the()->dequeueInactive(this);
    lock_job(this, "cmJob::job_new");
    ++terminating_count_;
    ++active_count_;
    int min_instances = 0;
    int tasks = 0;
    JobStep::step_cursor_t cur = nullptr;
    if (Step* first = getFirstJobStep(cur)) {
        UiList<Node>::cursor_t ncur = nullptr;
        if (Node* node = first->nodes().list().next(ncur)) {
            min_instances = node->min_instances_;
            tasks = node->initiatorCount(0);
        }
    }
    dprintfx(kJobFlag, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", name().c_str(), active_count_,
             min_instances, tasks);
    unlock_job(this, "cmJob::job_new");
}

int cmJob::job_completed() {
    lock_job(this, "cmJob::job_completed");
    int active = --active_count_;
    dprintfx(kJobFlag, "Job %s has %d active steps\n", name().c_str(), active);
    if (active < 0) OXEXCEPT("cm/cmJob", "Invalid active job count of %d for Job %s.", active, name().c_str());
    if (active == 0) {
        if (!RecordHost::the()->enqueueInactive(this))
            OXEXCEPT("cm/cmJob", "Job %s already in inactive queue.", name().c_str());
        dprintfx(kJobFlag, "Job %s enqueued inactive\n", name().c_str());
    }
    unlock_job(this, "cmJob::job_completed");
    return active;
}

void cmJob::job_terminated() {
    lock_job(this, "cmJob::job_terminated");
    bool last = --terminating_count_ == 0;
    unlock_job(this, "cmJob::job_terminated");
    if (!last) return;
    // jobpath ranks below the job's lock, so the job leaves the tree after its lock is given back; no
    // step of the job is left to count it up again.
    RecordHost* daemon = RecordHost::the();
    daemon->dequeueInactive(this);
    daemon->jobTree().lock().p();
    // The tree's reference goes with the removal; the step that told us still holds its own.
    int removed = daemon->jobTree().do_dequeue(this);
    if (removed) daemon->endedJobs().jobEnded(id().c_str());
    daemon->jobTree().lock().v();
    if (!removed) {
        dprintfx(0x1, "Job %s, at location %x, not in jobpath queue.", name().c_str(),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
        raise(SIGBUS);
        return;
    }
    dprintfx(kJobFlag, "Job %s terminated\n", name().c_str());
    // Each step holds the job and the job's list holds each step: the list lets its steps go now, so
    // that the last holder of each step frees it and, with the last step, the job. Whoever ends a step
    // holds a reference on it, so no step goes while it is worked on.
    lock_job(this, "cmJob::job_terminated");
    JobStep::step_cursor_t cur = nullptr;
    while (Step* s = getFirstJobStep(cur)) {
        stepList().removeStep(s);
        cur = nullptr;
    }
    unlock_job(this, "cmJob::job_terminated");
}

Step* cmJob::getFirstCoscheduleStep(JobStep::step_cursor_t& cur) {
    for (Step* s = getFirstJobStep(cur); s; s = getNextJobStep(cur))
        if (coscheduled(s) && !finished(s->state())) return s;
    return nullptr;
}

Step* cmJob::getNextCoscheduleStep(JobStep::step_cursor_t& cur) {
    for (Step* s = getNextJobStep(cur); s; s = getNextJobStep(cur))
        if (coscheduled(s) && !finished(s->state())) return s;
    return nullptr;
}

datum* cmJob::prepareMap(unsigned routeFlag) {
    static constexpr const char* kWhere = "datum* cmJob::prepareMap(RouteFlag_t)";
    const char* what = transaction_name(static_cast<int>(routeFlag & 0xffffff));
    datum* out = new (std::nothrow) datum;
    if (!out) {
        dprintfx(0x1, "%s: SA: Unable to allocate a buffer to route %s data to for job %s.\n", kWhere, what,
                 name().c_str());
        return nullptr;
    }
    OxMemoryStream stream;
    stream.encode();
    stream.setRouteFlag(routeFlag);
    stream.setPeerVersion(212);
    // The map is a record of the job's own fields, without its steps: a step routes its machines' records,
    // whose locks rank before the job's.
    Job* map = Job::allocate();
    map->get_ref(kWhere);
    dprintfx(kLockFlag, "%s: Attempting to lock Job %s for read, value = %d\n", kWhere, name().c_str(),
             jobLock().reader_count());
    jobLock().pr();
    dprintfx(kLockFlag, "%s: Got Job read lock, value = %d\n", kWhere, jobLock().reader_count());
    map->id_ = id_;
    map->number_ = number_;
    map->schedd_host_ = schedd_host_;
    if (routeFlag == kCredentialMapRoute) {
        if (credential_) map->credential_.reset(credential_.get());
    } else {
        map->name_ = name_;
        if (cluster_info_) map->cluster_info_.reset(cluster_info_.get());
    }
    Element* e = map;
    Element* const& ref = e;
    const int ok = stream.route(ref) && stream.endofrecord(TRUE);
    dprintfx(kLockFlag, "%s: Releasing lock on Job %s , value = %d\n", kWhere, name().c_str(),
             jobLock().reader_count());
    jobLock().v();
    map->rel_ref(kWhere);
    if (!ok) {
        dprintfx(0x1, "%s: SA: Routing of %s data to buffer failed for job %s.\n", kWhere, what, name().c_str());
        delete out;
        return nullptr;
    }
    stream.takeBytes(*out);
    return out;
}

int job_id_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const cmJob*>(key)->id().c_str(), static_cast<const cmJob*>(element)->id().c_str());
}

namespace {

constexpr char kStanzaTag[] = "void build_step_context(cmStep*)";

// The priority of the stanza of a type named name, else of the type's "default" stanza. A configuration
// without either gives the built-in priority 0 (logged): outside input never stops the daemon.
int stanza_priority(const string& name, int type, const char* missing) {
    OxConfig* cfg = OxConfig::current();
    auto st = Ref<Stanza, kStanzaTag>::adopt(cfg ? cfg->get_stanza(name, type, kStanzaTag) : nullptr);
    if (!st) {
        dprintfx(0x1, "%s", missing);
        return 0;
    }
    int prio = st->get_int(SKey::priority);
    return prio;
}

}  // namespace

void build_step_context(cmStep* step) {
    step->setExecutableSize(step->execSize());
    string none;
    const string& user = step->userRec() ? step->userRec()->name() : none;
    const string& group = step->groupRec() ? step->groupRec()->name() : none;
    const string& cls = step->classRec() ? step->classRec()->name() : none;
    step->user_sysprio_ = stanza_priority(user, kStanzaUser, "cmStep::build_step_context: User stanza is NULL.\n");
    step->group_sysprio_ =
        stanza_priority(group, kStanzaGroup, "cmStep::build_step_context: Group stanza is NULL.\n");
    dprintfx(kJobFlag, "Step %s group prio is %d\n", step->id().c_str(), step->group_sysprio_);
    step->class_sysprio_ = stanza_priority(cls, kStanzaClass, "cmStep::build_step_context: Class stanza is NULL.\n");
    int64_t qdate = int64_t(step->jobQueueDate()) - (RecordHost::the() ? RecordHost::the()->baseTime() : 0);
    step->setSysprioVar(cmStep::kQDate, i64toi32(qdate));
}
