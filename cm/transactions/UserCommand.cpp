// The user command base: its lists, the step scans, the routing of answers and the ending integer.
#include "cm/transactions/UserCommand.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include "cm/orders/StepMachineHold.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/Element.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

namespace {

constexpr char kScanUserFn[] = "void UserCommand::scan_userlist(Vector<cmStep*>*)";
constexpr char kScanStepFn[] = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
constexpr char kScanClassFn[] = "void UserCommand::scan_classlist(Vector<cmStep*>*)";
constexpr char kScanGroupFn[] = "void UserCommand::scan_grouplist(Vector<cmStep*>*)";
constexpr char kReleaseFn[] = "void UserCommand::release_refs(Vector<cmStep*>*)";
constexpr char kEndOfRecordFn[] = "bool_t NetStream::endofrecord(bool_t)";

// The route-flag word of a job routed in a query's answer.
constexpr unsigned kQueryJobsRoute = 0x3100001fu;

// Every step of the global step index, first to last, each with a reference (tag who), copied under the
// index's read lock (traced as who); the checks then run on the copy without the lock.
const string& job_host(cmStep* step) {
    static const string kNone;
    cmJob* job = step->cmjob();
    return job ? job->schedd_host_ : kNone;
}

}  // namespace

int route_answer_job(OxStream& s, Job* job) {
    int type = OX_CONTEXT;
    int sub = static_cast<int>(job->sub_type());
    return s.route(type) && s.route(sub) && job->routeFastPath(s);
}

namespace {

// A step carries its machines' records: it is sent with its registered machines held for read
// (StepMachineHold, which takes them under "Update Queues" for read before the step). A machine that joins a
// step found on none is left out of that answer. Detached records in a step's lists belong to the step and go
// under its lock alone.
class StepMachineHolds {
  public:
    StepMachineHolds() = default;
    StepMachineHolds(const StepMachineHolds&) = delete;
    StepMachineHolds& operator=(const StepMachineHolds&) = delete;
    ~StepMachineHolds() {
        while (!frames_.empty()) leave(frames_.back().step);
    }

    void enter(cmStep* step) {
        Frame f;
        f.step = step;
        step->lock().pr();
        const bool any = StepMachineHold::anyRegistered(step);
        step->lock().v();
        // A step on no machine (most waiting steps) is sent without "Update Queues". The hold takes the
        // step's lock too, so the routing's own read of the step then never waits.
        if (any) f.hold = std::make_unique<StepMachineHold>(step, StepMachineHold::Mode::kRead);
        frames_.push_back(std::move(f));
    }

    void leave(cmStep* step) {
        if (frames_.empty() || frames_.back().step != step) return;
        frames_.pop_back();
    }

    // Whether the record may be sent: anything but a registered machine, or one the step being sent holds.
    bool sends(const Element& record) const {
        if (record.sub_type() != OX_Type(kTypeOxMachine)) return true;
        const auto* m = dynamic_cast<const cmMachine*>(&record);
        if (!m || !m->registered()) return true;
        return !frames_.empty() && frames_.back().hold && frames_.back().hold->holds(m);
    }

  private:
    struct Frame {
        cmStep* step = nullptr;
        std::unique_ptr<StepMachineHold> hold;  // none for a step on no registered machine
    };

    std::vector<Frame> frames_;
};

// The filter of a job in an answer: the steps' machines held while each step is sent, and the steps'
// environments withheld from a requester who may not see them.
class AnswerFilter : public OxStream::RouteFilter {
  public:
    explicit AnswerFilter(bool withholdEnvironment) : withhold_(withholdEnvironment) {}
    bool sends(const Element& record) const override { return holds_.sends(record); }
    bool withholds(int code) const override { return withhold_ && code == kSpecStepVarsEnvironment; }
    void enter(Element& record) const override {
        if (auto* step = as_step(record)) holds_.enter(step);
    }
    void leave(Element& record) const override {
        if (auto* step = as_step(record)) holds_.leave(step);
    }

  private:
    static cmStep* as_step(Element& record) {
        return record.sub_type() == OX_Type(kTypeStep) ? dynamic_cast<cmStep*>(&record) : nullptr;
    }

    bool withhold_;
    mutable StepMachineHolds holds_;
};

// Sets the filter on the stream for its extent.
class FilterScope {
  public:
    FilterScope(OxStream& s, const OxStream::RouteFilter* filter) : s_(s), before_(s.routeFilter()) {
        s.setRouteFilter(filter);
    }
    ~FilterScope() { s_.setRouteFilter(before_); }
    FilterScope(const FilterScope&) = delete;
    FilterScope& operator=(const FilterScope&) = delete;

  private:
    OxStream& s_;
    const OxStream::RouteFilter* before_;
};

}  // namespace

UserCommand::JobRouteHold::JobRouteHold() {
    cmQueues* queues = cmQueues::the();
    if (queues && !queues->updateQueuesLock().held_by_me()) {
        lock_ = &queues->updateQueuesLock();
        lock_->pr();
    }
}

UserCommand::JobRouteHold::~JobRouteHold() {
    if (lock_) lock_->v();
}

int UserCommand::route_job_to_requester(OxStream& s, Job* job) {
    const bool entitled = administratorEndingValue(requesterName_) == 1 || requesterName_ == job->owner();
    const AnswerFilter filter(!entitled);
    FilterScope scope(s, &filter);
    JobRouteHold hold;
    return route_answer_job(s, job);
}

UserCommand::UserCommand(OxStream& stream, Machine* machine) : OxUserCommand(stream, machine) {
    for (Vector<string>& l : lists_) l = Vector<string>(0, 5);
}

UserCommand::~UserCommand() {
    elementList_.clear();
    intList_.clear();
    for (int i = kListCount - 1; i >= 0; --i) lists_[i].clear();
}

void UserCommand::take_requester() {
    requesterName_ = requesterName();
}

int UserCommand::passes_host_filter(cmStep* step) {
    if (hostFilter_ != 1) return 1;
    const string& host = job_host(step);
    Vector<string>& hosts = hostList();
    for (int i = 0; i < hosts.size() && !hosts[i].empty(); ++i)
        if (hosts[i] == host) return 1;
    return 0;
}

std::vector<Ref<cmStep, kRunTimeTag>> UserCommand::copy_global_steps(const char* who) {
    std::vector<Ref<cmStep, kRunTimeTag>> steps;
    cmQueues* queues = cmQueues::the();
    if (!queues) return steps;
    BTreeManager<cmStep, cmStep>& index = queues->global_steppath;
    index.lock().pr_traced(who);
    steps.reserve(index.count());
    BT_Path::Stack stack;
    for (void* p = index.path().BT_Path::locate_first(stack); p; p = index.path().BT_Path::locate_next(stack))
        steps.emplace_back(static_cast<cmStep*>(p), who);
    stack.clear();
    index.lock().v_traced(who);
    return steps;
}

void UserCommand::scan_userlist(Vector<cmStep*>* result) {
    Vector<string>& users = userList();
    if (users.size() < 1) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return;
    }
    for (const auto& held : copy_global_steps(kScanUserFn)) {
        cmStep* step = held.get();
        cmJob* job = step->cmjob();
        for (int i = 0; i < users.size(); ++i) {
            if (job && job->owner() == users[i] && check_step(step)) {
                step->get_ref(kScanUserFn);  // the result's entry holds one of its own
                result->insert(step);
            }
        }
    }
}

void UserCommand::scan_hostlist(Vector<cmStep*>* result) {
    Vector<string>& hosts = hostList();
    if (hosts.size() < 1 || hosts[0].empty()) {
        dprintfx(D_ALWAYS, "No hosts in the hostlist\n");
        return;
    }
    for (int i = 0; i < hosts.size() && !hosts[i].empty(); ++i) {
        auto m = Ref<Machine, nullptr>::adopt(Machine::find_machine(hosts[i].c_str()));
        if (auto* cmm = dynamic_cast<cmMachine*>(m.get())) cmQueues::the()->scan_steps(result, cmm, this);
    }
}

void UserCommand::scan_cmdjoblist(Vector<cmStep*>* result) {
    Vector<string>& jobs = jobList();
    if (jobs.size() < 1) {
        dprintfx(D_ALWAYS, "No jobs in the joblist\n");
        return;
    }
    for (int i = 0; i < jobs.size(); ++i) {
        stepFound_ = 0;
        cmQueues::the()->scan_steps(result, jobs[i], this);
        if (!stepFound_) dprintfx(D_ALWAYS, "Job %s does not exist\n", jobs[i].c_str());
    }
}

void UserCommand::scan_cmdsteplist(Vector<cmStep*>* result) {
    Vector<string>& steps = stepList();
    if (steps.size() < 1) {
        dprintfx(D_ALWAYS, "No steps in the steplist\n");
        return;
    }
    for (int i = 0; i < steps.size(); ++i) {
        dprintfx(D_LOCKS, "%s: Attempting to acquire read lock for global_steppath", kScanStepFn);
        auto step =
            Ref<cmStep, nullptr>::adopt(find_step_by_id(cmQueues::the()->global_steppath, steps[i].c_str()));
        dprintfx(D_LOCKS, "%s: Acquired, and released read lock for global_steppath", kScanStepFn);
        if (!step) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", steps[i].c_str());
            continue;
        }
        if (check_step(step.get()))
            result->insert(step.release());  // the lookup's reference stays with the entry
    }
}

void UserCommand::scan_joblist(Vector<cmStep*>* result) {
    cmQueues* queues = cmQueues::the();
    dprintfx(D_LOCKS, " LOCK: Requested read lock for global_steppath in UserCommand::scan_joblist\n");
    queues->global_steppath.lock().pr();
    dprintfx(D_LOCKS, " LOCK: Acquired read lock for global_steppath in UserCommand::scan_joblist\n");
    dprintfx(D_LOCKS, " LOCK: Requested read lock for jobpath in UserCommand::scan_joblist\n");
    queues->jobpath.lock().pr();
    dprintfx(D_LOCKS, " LOCK: Acquired read lock for jobpath in UserCommand::scan_joblist\n");
    BT_Path::Stack stack;
    for (void* p = queues->jobpath.path().BT_Path::locate_first(stack); p;
         p = queues->jobpath.path().BT_Path::locate_next(stack)) {
        auto* job = static_cast<cmJob*>(p);
        JobStep::step_cursor_t cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
            result->insert(static_cast<cmStep*>(s));
    }
    stack.clear();
    queues->jobpath.lock().v();
    dprintfx(D_LOCKS, " LOCK: Released read lock for jobpath in UserCommand::scan_joblist\n");
    queues->global_steppath.lock().v();
    dprintfx(D_LOCKS, " LOCK: Released read lock for global_steppath in UserCommand::scan_joblist\n\n");
}

namespace {

// The class and group scans: every step whose step-variables name (class or group) is on the list, once
// per equal name, with a reference; no check.
void scan_by_vars_name(Vector<string>& names, Vector<cmStep*>* result, const char* who,
                       const string& (*name_of)(StepVars&)) {
    for (const auto& held : UserCommand::copy_global_steps(who)) {
        cmStep* step = held.get();
        StepVars* vars = step->stepVars();
        if (vars) {
            const string& mine = name_of(*vars);
            for (int i = 0; i < names.size() && !names[i].empty(); ++i) {
                if (names[i] == mine) {
                    step->get_ref(who);  // the result's entry holds one of its own
                    result->insert(step);
                }
            }
        }
    }
}

}  // namespace

void UserCommand::scan_classlist(Vector<cmStep*>* result) {
    Vector<string>& classes = classList();
    if (classes.size() < 1 || classes[0].empty()) {
        dprintfx(D_ALWAYS, "No classes in the classlist\n");
        return;
    }
    scan_by_vars_name(classes, result, kScanClassFn,
                      [](StepVars& v) -> const string& { return v.class_name_; });
}

void UserCommand::scan_grouplist(Vector<cmStep*>* result) {
    Vector<string>& groups = groupList();
    if (groups.size() < 1 || groups[0].empty()) {
        dprintfx(D_ALWAYS, "No groups in the grouplist\n");
        return;
    }
    scan_by_vars_name(groups, result, kScanGroupFn,
                      [](StepVars& v) -> const string& { return v.group_name_; });
}

int UserCommand::route_steplist(Vector<cmStep*>* list) {
    OxStream& s = *stream_;
    for (int i = 0; i < list->size(); ++i) {
        cmStep* step = (*list)[i];
        cmJob* job = step->cmjob();
        s.setRouteFlag(0);
        // The job's routing takes each step's lock around that step, and its machines' before it.
        const AnswerFilter filter(false);
        FilterScope scope(s, &filter);
        JobRouteHold hold;
        if (!job || !s.route(*static_cast<Element*>(job))) {
            dprintfx(D_ALWAYS, "Cannot send step %s\n", step->id().c_str());
            return 0;
        }
    }
    return 1;
}

int UserCommand::route_joblist(Vector<cmStep*>* list) {
    OxStream& s = *stream_;
    Vector<string>& ids = lists_[kRoutedStepIds];
    std::vector<cmJob*> jobs;
    std::unordered_set<cmJob*> seen;
    for (int i = 0; i < list->size(); ++i) {
        cmStep* step = (*list)[i];
        ids.insert(step->id());
        routed_ids_.insert(std::string(step->id().view()));
        cmJob* job = step->cmjob();
        if (job && seen.insert(job).second) jobs.push_back(job);
    }
    for (cmJob* job : jobs) {
        s.setRouteFlag(kQueryJobsRoute);
        Thread::origin_thread->set_transaction(this);
        // Each object of an answer is a record of its own, so no record grows with the answer.
        int ok = route_job_to_requester(s, job) && s.endofrecord(FALSE);
        Thread::origin_thread->set_transaction(nullptr);
        s.setRouteFlag(0);
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", job->name().c_str());
            ids.clear();
            routed_ids_.clear();
            return 0;
        }
    }
    ids.clear();
    routed_ids_.clear();
    return 1;
}

bool UserCommand::is_routed_step(const string& id) const {
    return routed_ids_.count(std::string(id.view())) != 0;
}

void UserCommand::release_refs(Vector<cmStep*>* list) {
    for (int i = 0; i < list->size(); ++i) (*list)[i]->rel_ref(kReleaseFn);
}

void UserCommand::send_ending_integer() {
    OxStream& s = *stream_;
    s.encode();
    Element* e = Element::allocate_int(administratorEndingValue(requesterName_));
    if (!s.route(*e)) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    const int ok = s.endofrecord(TRUE);
    dprintfx(D_XDR, "%s, fd = %d.\n", kEndOfRecordFn, s.get_fd());
    if (!ok) dprintfx(D_ALWAYS, "Cannot send end of record\n");
    e->deallocate();
}
