// The central manager's job step: construction, the set-up of an arrived step and destruction.
#include "cm/records/cmStep.h"

#include <new>

#include "cm/records/ClassRec.h"
#include "cm/records/RecordHost.h"
#include "cm/records/Solution.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "cm/torusline/cmTorusline.h"
#include "job/AdapterReq.h"
#include "job/FieldCodes.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

// Carries a job step through its life in the central manager. The constructor makes just the id
// and the locks, initialize() binds the arrived step to its machine, user, group, class and job,
// and the destructor lets go of the references. Decoding may call insert() before initialize(), so
// scale-across data can exist before the step has its id and is renamed later. Small setters
// exchange the references on machine, job and partitions. GlobalStepCnt is shared by all steps and
// numbers them by arrival.
int cmStep::GlobalStepCnt = 0;

namespace {

// Indexed by SysprioVar, as sysprio_vars_ is, so the order must match the enum. A shorter list
// would still compile and leave null names for fetch to compare against.
constexpr const char* kSysprioVarNames[cmStep::kSysprioVarCount] = {
    "GroupQueuedJobs", "GroupRunningJobs", "GroupTotalJobs", "GroupTotalShares", "GroupUsedShares",
    "GroupUsedTlShares", "UserQueuedJobs", "UserRunningJobs", "UserTotalJobs", "UserTotalShares",
    "UserUsedShares", "UserUsedTlShares", "JobIsTorusline", "QDate",
};

// The route code of a step sent on to the other clusters, and the transaction code of a schedd's job
// report whose state the queries show at once.
constexpr unsigned kRouteScaleAcrossSend = 0x3100001fu;
constexpr unsigned kScheddStateReport = 0x32000019u;
constexpr OX_Specification kSpecScaleAcrossTotalNodes = OX_Specification(40123);
constexpr OX_Specification kSpecScaleAcrossTotalTasks = OX_Specification(40124);

}  // namespace

const char* cmStep::sysprioVarName(int var) {
    return var >= 0 && var < kSysprioVarCount ? kSysprioVarNames[var] : "";
}

cmStep::cmStep(const char* id)
    : scale_across_lock_("_scale_across_lock", kRankScaleAcross),
      active_transactions_lock_("activeTransactions", kRankLeaf) {
    if (id) id_ = id;
}

// The step leaves the job's list before its reference on the job is given up, in case that
// reference keeps the job alive. dispatched(0) returns the job key to its pool.
cmStep::~cmStep() {
    dprintfx(0x28000, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this), id_.c_str());
    dispatched(0);
    run_machines_.clear();
    machine_maps_.clear();
    if (Job* j = job()) j->stepList().removeStep(this);
    setCmjob(nullptr);
    setScheddMachine(nullptr);
    tlPartition(nullptr);
    // This partition sits in a bare atomic pointer, not a Ref, so no member destructor would give
    // its reference back.
    setEndedTlPartition(nullptr);
    scale_across_data_.reset();
    acc_for_job_start_.reset();
    // The orders keep their own lives: the list gives back nothing (purgeTransActions did that).
}

namespace {

constexpr uint64_t kStepLockFlag = 0x20;
constexpr const char* kInitWhere = "void cmStep::initialize()";

// The state change of a state that schedds report but the daemon does not keep.
void normalise_state(cmStep* step, int to, int64_t now) {
    dprintfx(0x1, "OX: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
             Step::stateName(step->previous_state_), Step::stateName(step->state_), Step::stateName(to));
    // The old state is saved before it is overwritten. A step arriving as PENDING ends with
    // previous state PENDING and current state STARTING, and queries see STARTING too.
    step->previous_state_ = step->state_;
    step->state_ = to;
    step->state_change_time_ = now;
    step->query_state_ = to;
}

}  // namespace

void cmStep::bindRecords(const char* user, const char* group, const char* cls) {
    RecordHost* daemon = RecordHost::the();
    user_ = daemon->userRecord(user);
    group_ = daemon->groupRecord(group);
    daemon->classTree().lock().p();
    class_ = daemon->classTree().do_get(cls);
    daemon->classTree().lock().v();
    user_class_ = user_ && class_ ? user_->get_uclass(class_) : nullptr;
    group_class_ = group_ && class_ ? group_->get_gclass(class_) : nullptr;
}

void cmStep::initialize() {
    RecordHost* daemon = RecordHost::the();
    Semaphore& sl = lock();
    // The step is not yet reachable by others while it is set up, so its lock may come before jobpath.
    sl.set_rank_exempt(true);
    dprintfx(kStepLockFlag, "%s-%d: Attempting to lock Step %s for write, value = %d\n", kInitWhere, __LINE__,
             id_.c_str(), sl.reader_count());
    sl.p();
    dprintfx(kStepLockFlag, "%s: Got Step write lock, value = %d\n", kInitWhere, sl.reader_count());

    Job* j = job();
    StepVars* vars = stepVars();
    // Schedd machine, by the job's schedd host (the client's host is only what the user typed at); a
    // name from the stream never makes a machine record.
    if (j && !schedd_machine_) {
        // m owns the lookup's reference for this block only; setScheddMachine gives the step its
        // own. An unknown host, or a record that is no cmMachine, leaves the pointer null and is
        // reported further down.
        auto m = Ref<Machine, nullptr>::adopt(Machine::find_machine(j->schedd_host_.c_str()));
        if (auto* cmm = dynamic_cast<cmMachine*>(m.get())) setScheddMachine(cmm);
    }
    bindRecords(j ? j->owner().c_str() : "", vars ? vars->group_name_.c_str() : "",
                vars ? vars->class_name_.c_str() : "");
    // The adapter requirements of the step's network statement; mode 1 is user space, 2 IP.
    adapter_reqs_.clear();
    for (const ::AdapterReq& r : adapter_requirements(vars))
        adapter_reqs_.push_back({r.name, r.comm, r.sharing == ::AdapterReq::kNotShared ? 0 : 1, r.instances,
                                 r.subsystem == ::AdapterReq::kUserSpace ? 1 : 2});

    // Run-machine slots: one per machine instance the nodes may use.
    int64_t slots = 0;
    int node_count = nodes_.count();
    UiList<Node>::cursor_t ncur = nullptr;
    // Nodes with no positive limit add nothing: limits of 4, 0 and 2 give 6 slots. The 64-bit sum
    // keeps many large limits from overflowing.
    for (Node* n = nodes_.list().next(ncur); n; n = nodes_.list().next(ncur)) slots += n->max_instances_ > 0 ? n->max_instances_ : 0;
    // The room is first asked for without throwing: the allocators of the sanitizer builds end the process
    // on a throwing allocation they cannot serve, and the step is to go on without its array instead.
    const size_t bytes = static_cast<size_t>(slots) * sizeof(cmMachine*);
    void* room = slots > 0 ? ::operator new(bytes, std::nothrow) : nullptr;
    run_machines_missing_ = slots > 0 && !room;
    ::operator delete(room);
    if (!run_machines_missing_) {
        // The probe's room was given back, so the real allocation can still fail and is caught as
        // well. Either way the step goes on with an empty array and run_machines_missing_ set.
        try {
            run_machines_.assign(static_cast<size_t>(slots), nullptr);
        } catch (const std::bad_alloc&) {
            run_machines_missing_ = true;
        }
    }
    if (run_machines_missing_) {
        dprintfx(0x1, "Insufficient storage for run_mach array of %d nodes.\n", i64toi32(slots));
        run_machines_.clear();
    }
    // Emptying first makes every entry null again; resize alone would keep maps already built.
    machine_maps_.clear();
    machine_maps_.resize(static_cast<size_t>(node_count));

    job_queue_date_ = j ? i64toi32(j->queue_date_) : 0;
    queue_time_ = job_queue_date_;
    enqueue_state_ = -1;
    build_step_context(this);

    if (!schedd_machine_) OXEXCEPT("cm/cmStep", "get_machine returned NULL for step %s", id_.c_str());

    marks_ |= kMarkActive;
    first_machine_ = nullptr;
    queue_change_stamp_ = timeval{};
    assigned_stamp_ = timeval{};
    timeval now = Clock::get().time_of_day();
    // Microseconds since the daemon's base time: a base of 1000 s and a clock at 1002 s plus
    // 500000 us give 2500000. Multiplying as a double keeps a long uptime from overflowing an
    // integer.
    arrival_time_ = static_cast<double>(now.tv_sec - daemon->baseTime()) * 1000000.0 + static_cast<double>(now.tv_usec);

    dprintfx(kStepLockFlag, " LOCK: Requested lock for jobpath in cmStep::cmStep\n");
    // The lock spans the lookup and job_new(), so the job cannot leave the tree between being
    // found and being told of its new step.
    daemon->jobTree().lock().p();
    dprintfx(kStepLockFlag, " LOCK: Acquired lock for jobpath in cmStep::cmStep\n");
    cmJob* cj = dynamic_cast<cmJob*>(j);
    // do_find answers the filed record that matches this key, which need not be the object the
    // step came with. A job that is no cmJob counts as not found.
    cmJob* found = cj ? daemon->jobTree().do_find(cj) : nullptr;
    if (!found) OXEXCEPT("cm/cmStep", "Job %s is not in jobpath.", j ? j->id().c_str() : "");
    // The lookup's reference is the step's.
    cm_job_ = Ref<cmJob, kStepJobTag>::adopt(found);
    found->job_new();
    daemon->jobTree().lock().v();
    dprintfx(kStepLockFlag, " LOCK: Released lock for jobpath in cmStep::cmStep\n");

    if (user_) ++user_->total_steps;
    if (group_) ++group_->total_steps;
    // The first step gets 1. The counter is a plain int, kept consistent by the "Update Queues"
    // lock that initialize() requires.
    arrival_seq_ = ++GlobalStepCnt;

    int64_t t = Clock::get().now();
    // States the daemon does not keep are folded into ones it does, for example COMPLETE_PENDING
    // into RUNNING. REMOVE_PENDING goes through state() instead, and states not listed stay as
    // reported.
    switch (state_) {
    case SCHEDD_IDLE:
        normalise_state(this, IDLE, t);
        break;
    case PENDING:
        normalise_state(this, STARTING, t);
        break;
    case COMPLETE_PENDING:
    case REJECT_PENDING:
        normalise_state(this, RUNNING, t);
        break;
    case REMOVE_PENDING:
        state(REMOVED);
        break;
    default:
        break;
    }

    if (dependency_count_ > 0) {
        dprintfx(0x100000, "Step %s has dependency\n", id_.c_str());
        flags_ |= kFlagHasDependency;
    }

    if (!task_geometry_.empty()) {
        dprintfx(0x100000, "Step %s has task geometry %s\n", id_.c_str(), task_geometry_.c_str());
        std::vector<int> counts;
        ncur = nullptr;
        for (Node* n = nodes_.list().next(ncur); n; n = nodes_.list().next(ncur)) counts.push_back(n->initiatorCount(0));
        tg_order_.clear();
        // Selects node positions by descending initiator count. The strict comparison lets the
        // lower position win a tie: counts {2, 5, 5} give the order 1, 2, 0.
        for (size_t round = 0; round < counts.size(); ++round) {
            size_t best = 0;
            for (size_t i = 1; i < counts.size(); ++i)
                if (counts[i] > counts[best]) best = i;
            tg_order_.insert(static_cast<int>(best));
            // Below any real count, so a node already taken cannot win again while one with a
            // count of 0 still can.
            counts[best] = -1;
        }
        dprintfx(0x100000, "Ordering:\n");
        for (int i = 0; i < tg_order_.size(); ++i) dprintfx(0x100000, "%d ", tg_order_[i]);
        dprintfx(0x100000, "\n End ordering.\n");
    }

    if (daemon->backfillPolicy()) marks_ |= kMarkNewBackfill;
    rset_req_ = rset_request_of(*this);

    int prio = calculate_sysprio();
    last_sysprio_ = prio;
    // previous_sysprio_ moves only on a real change, so an equal result does not wipe out the
    // older value.
    if (prio != sysprio_) {
        previous_sysprio_ = sysprio_;
        sysprio_ = prio;
    }
    initializeScaleAcrossStepData();

    dprintfx(kStepLockFlag, "%s-%d: Releasing lock on Step %s , value = %d\n", kInitWhere, __LINE__, id_.c_str(),
             sl.reader_count());
    sl.v();
    // The exemption has to cover the whole time the lock is held, so it ends after the release.
    sl.set_rank_exempt(false);
}

int cmStep::encode(OxStream& stream) {
    int rc = Step::encode(stream);
    // A failed encoding is not reported as a success.
    if (!rc) return rc;
    if (stream.routeFlag() != kRouteScaleAcrossSend || !scale_across_main() || !scaleAcross()) return 1;
    // Stand-in: the distribution table does not record which clusters received the step yet, so no
    // cluster list follows.
    return 1;
}

int cmStep::enableRoute() {
    TransAction* t = Thread::origin_thread->transaction();
    return t ? t->enableRoute(this) : 1;
}

Element* cmStep::fetch(OX_Specification spec) {
    static constexpr const char* kWhere = "virtual Element* cmStep::fetch(OX_Specification)";
    Element* e = nullptr;
    switch (spec) {
    case kSpecStepDispatchTime:
        e = Element::allocate_int(static_cast<int>(routed_dispatch_time_));
        break;
    default:
        e = Step::fetch(spec);
        if (!e) log_fetch_unknown(kWhere, spec);
        break;
    }
    if (!e) log_fetch_null(kWhere, spec);
    return e;
}

// These names are tried before the platform's, so they hide a platform variable of the same name.
// The value is whatever sysprio_vars_ holds now; nothing is computed here.
Element* cmStep::fetch(const char* name) {
    if (name) {
        for (int i = 0; i < kSysprioVarCount; ++i)
            if (strcasecmpx(name, kSysprioVarNames[i]) == 0) return Element::allocate_int(sysprio_vars_[i]);
    }
    return JobStep::fetch(name);
}

int cmStep::insert(OX_Specification spec, Element* value) {
    if (spec == kSpecScaleAcrossTotalNodes || spec == kSpecScaleAcrossTotalTasks) {
        if (!scale_across_data_) scale_across_data_ = std::make_unique<ScaleAcrossStepData>(this);
        int v = 0;
        if (value) value->to_int(v);
        (spec == kSpecScaleAcrossTotalNodes ? scale_across_data_->_total_nodes
                                            : scale_across_data_->_total_tasks) = v;
        // Step::insert is not reached on this path, so the value has to be freed here. A null
        // value stores 0.
        if (value) value->deallocate();
        return 1;
    }
    if (spec == kSpecStepDispatchTime && value) {
        int v = 0;
        // A dispatch time of 0, or a value that does not convert, leaves the earlier time in
        // place. It is read before Step::insert gets the value.
        if (value->to_int(v) && v != 0) routed_dispatch_time_ = v;
    }
    Step::insert(spec, value);
    return 1;
}

int cmStep::verify_content() {
    int rc = Step::verify_content();
    Thread* self = Thread::origin_thread;
    TransAction* t = self ? self->transaction() : nullptr;
    if (t && static_cast<unsigned>(t->routeFlag()) == kScheddStateReport) {
        query_state_ = state_;
        dprintfx(0x1, "OX: Step %s: %s from Schedd\n", id_.c_str(), stateName(state_));
    }
    return rc;
}

void cmStep::initializeScaleAcrossStepData() {
    StepVars* vars = stepVars();
    // Data made earlier by insert() is kept with its totals; it is only renamed when its name
    // differs from the step's id.
    if (!scale_across_data_ && vars && (vars->flags_ & StepVars::kScaleAcross))
        scale_across_data_ = std::make_unique<ScaleAcrossStepData>(this);
    // Data made while the step was decoded may predate its id.
    else if (scale_across_data_ && scale_across_data_->_arrival_states.name() != id_)
        scale_across_data_->setName(id_);
}

void cmStep::getScaleAcrossActiveSynchronizedClusters(ScaleAcrossClusterList& out) {
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    if (!sync) return;
    // The daemon's table and the step's are never locked together: each is copied under its own lock.
    sync->lock().pr();
    ScaleAcrossClusterList cycle = sync->_dispatch_cycle_states.clustersIn(ScaleAcross::RECEIVED);
    sync->lock().v();
    // An empty cycle ends here, before getScaleAcross(), which raises an exception for a step
    // without the data.
    if (cycle.empty()) return;
    ScaleAcrossStepData* data = getScaleAcross();
    data->lock().pr();
    ScaleAcrossClusterList arrived = data->_arrival_states.clustersIn(ScaleAcross::RECEIVED);
    data->lock().v();
    // The outer loop sets the order: cycle {A, B, C} and arrivals {C, A} append A, then C.
    // Clusters match by object, not by name.
    for (auto& c : cycle)
        for (const auto& a : arrived)
            if (a.get() == c.get()) {
                out.push_back(std::move(c));
                break;
            }
}

ScaleAcrossStepData* cmStep::getScaleAcross() {
    if (!scale_across_data_) OXEXCEPT("cm/cmStep", "%s", "_scale_across_step_data != __null");
    return scale_across_data_.get();
}

void cmStep::setScheddMachine(cmMachine* m) {
    if (m != schedd_machine_.get()) schedd_machine_.reset(m);
}

void cmStep::setCmjob(cmJob* job) {
    if (job != cm_job_.get()) cm_job_.reset(job);
}

void cmStep::setEndedTlPartition(cmTlPartition* p) {
    static constexpr const char* kTag = "cmStep::setEndedTlPartition";
    // The reference is taken before the pointer is published, so a thread that picks it up through
    // takeEndedTlPartition() gets one already counted. The exchange hands the old pointer to one
    // caller, so it is given back once.
    if (p) p->get_ref(kTag);
    if (cmTlPartition* old = tl_ended_partition_.exchange(p)) old->rel_ref(kTag);
}

void cmStep::tlPartition(cmTlPartition* p) {
    tl_partition_.reset(p);
}

// Both arguments must be whole steps: a lookup needs a cmStep carrying the id, not a bare string.
int step_id_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const cmStep*>(key)->id().c_str(), static_cast<const cmStep*>(element)->id().c_str());
}


// Not a plain query: it rewrites each node's step_ on the way. The vector holds borrowed pointers,
// good while the nodes stay in the step's list.
std::vector<Node*> step_nodes(cmStep* step) {
    std::vector<Node*> out;
    ContextList<Node>::cursor_t cur = nullptr;
    for (Node* n = step->nodes().list().next(cur); n; n = step->nodes().list().next(cur)) {
        n->step_ = step;
        out.push_back(n);
    }
    return out;
}
