// Step: state changes, holds, locks and messages, references, ids and the step's field table.
#include "job/Step.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "job/ContextFactory.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/NodeMachineUsage.h"
#include "job/OxResourceReq.h"
#include "job/Task.h"
#include "job/TaskVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"

namespace {

// Carries a step through its life: it names and changes states, accounts for holds, guards the
// step and its messages with two separate locks, and keeps the id, the accounting key and the
// machine list. A state change runs through state(int), which stamps the time and tells the
// observer. Message text and the two scheduling times are read and written under the messages
// lock, also when the step is routed. Decoding creates steps through the allocation hook and
// verifies the content once the fields are in.
constexpr uint64_t kLockFlag = D_LOCKS;

// Names in the daemon's messages.
constexpr const char* kStateNames[Step::kStateCount] = {
    "IDLE",           "PENDING",        "starting",   "RUNNING",         "COMPLETE_PENDING", "REJECT_PENDING",
    "REMOVE_PENDING", "vacate pending", "COMPLETED",  "REJECTED",        "REMOVED",          "VACATED",
    "CANCELED",       "NOTRUN",         "TERMINATED", "SCHEDD_IDLE",     "SUBMISSION_ERR",   "HOLD",
    "DEFERRED",       "NOTQUEUED",      "PREEMPTED",  "PREEMPT_PENDING", "resume pending",
};

// Names the query commands show.
constexpr const char* kStateQueryNames[Step::kStateCount] = {
    "Idle",         "Pending",        "Starting",   "Running",    "Complete Pending", "Reject Pending",
    "Remove Pending", "Vacate Pending", "Completed", "Rejected",   "Removed",          "Vacated",
    "Canceled",     "Not Run",        "Terminated", "Idle",       "Submission Error", "Hold",
    "Deferred",     "Not Queued",     "Preempted",  "Preempt Pending", "Resume Pending",
};

// Process-wide, and atomic so that steps keyed at the same time on different threads draw
// different numbers.
std::atomic<uint32_t> g_acct_sequence{0};

// The value only feeds the trace lines; no locking decision rests on it.
int lock_value(const Semaphore& lock) { return lock.reader_count(); }

// Steps are built through the hook, so a daemon's subclass is what decoding makes.
const bool kRegisterStep =
    (Step::field_table(),
     ContextFactory::setAllocator(kTypeStep, [](int) -> Element* { return Step::allocate(); }), true);

// Decoding a step builds its nodes, their tasks, task variables, resource requirements and machine usages:
// wherever steps are linked, those records' registrations must be too (a static library drops an object
// file nothing refers to, and its registration with it).
const bool kStepPartsLinked = (Node::field_table(), NodeMachineUsage::field_table(), Task::field_table(),
                               TaskVars::field_table(), OxResourceReq::field_table(), true);

}  // namespace

Step* (*Step::_allocFcn)() = nullptr;

// The hook is read at each call, so one installed after the static registration above still
// decides what later decoding builds.
Step* Step::allocate() { return _allocFcn ? _allocFcn() : new Step(); }

const FieldTable& Step::field_table() {
    using S = Step;
    // Messages, estimated start and considered time use accessors because the messages lock guards
    // them; plain fields are routed without taking a lock here. The casts on the queue positions
    // pick the getter and the setter out of overloads with the same name.
    static const FieldTable table(
        "Step", &JobStep::field_table(),
        {
            field<&S::dispatch_time_>(kSpecStepDispatchTime, "DispatchTime"),
            field<&S::id_>(kSpecStepId, "StepId"),
            field<&S::state_>(kSpecStepState, "State"),
            field<&S::previous_state_>(kSpecStepPreviousState, "PreviousState"),
            field<&S::state_change_time_>(kSpecStepStateChangeTime, "StateChangeTime"),
            field<&S::query_state_>(kSpecStepQueryState, "QueryState"),
            field<&S::flags_>(kSpecStepFlags, "StepFlags"),
            field<&S::user_hold_start_>(kSpecStepUserHoldStart, "UserHoldStart"),
            field<&S::user_hold_time_>(kSpecStepUserHoldTime, "UserHoldTime"),
            field<&S::system_hold_start_>(kSpecStepSystemHoldStart, "SystemHoldStart"),
            accessor<&S::routedMessages, &S::setRoutedMessages>(kSpecStepMessages, "Messages"),
            accessor<&S::routedEstimatedStart, &S::setRoutedEstimatedStart>(kSpecStepEstimatedStartTime,
                                                                            "EstimatedStartTime"),
            accessor<&S::routedConsideredAt, &S::setRoutedConsideredAt>(kSpecStepConsideredAt,
                                                                        "ConsideredAt"),
            field<&S::sysprio_>(kSpecStepSysprio, "Sysprio"),
            field<&S::previous_sysprio_>(kSpecStepPreviousSysprio, "PreviousSysprio"),
            field<&S::last_sysprio_>(kSpecStepLastSysprio, "LastSysprio"),
            field<&S::class_sysprio_>(kSpecStepClassSysprio, "ClassSysprio"),
            field<&S::group_sysprio_>(kSpecStepGroupSysprio, "GroupSysprio"),
            field<&S::user_sysprio_>(kSpecStepUserSysprio, "UserSysprio"),
            field<&S::job_type_>(kSpecStepJobType, "JobType"),
            field<&S::eligibility_time_>(kSpecStepEligibilityTime, "EligibilityTime"),
            field<&S::job_key_>(kSpecStepJobKey, "JobKey"),
            field<&S::job_key_text_>(kSpecStepJobKeyText, "JobKeyText"),
            field<&S::acct_key_>(kSpecStepAcctKey, "AcctKey"),
            field<&S::nodes_>(kSpecStepNodes, "Nodes"),
            field<&S::task_geometry_>(kSpecStepTaskGeometry, "TaskGeometry"),
            field<&S::dependency_>(kSpecStepDependency, "Dependency"),
            field<&S::dependency_count_>(kSpecStepDependencyCount, "DependencyCount"),
            field<&S::machines_>(kSpecStepMachines, "Machines"),
            field<&S::suspend_time_>(kSpecStepSuspendTime, "SuspendTime"),
            field<&S::wall_clock_used_>(kSpecStepWallClockUsed, "WallClockUsed"),
            field<&S::clock_mode_>(kSpecStepClockMode, "ClockMode"),
            field<&S::clock_stamp_>(kSpecStepClockStamp, "ClockStamp"),
            field<&S::top_dog_>(kSpecStepTopDog, "TopDog"),
            field<&S::completion_code_>(kSpecStepCompletionCode, "CompletionCode"),
            field<&S::completion_date_>(kSpecStepCompletionDate, "CompletionDate"),
            field<&S::reservation_id_>(kSpecStepReservationId, "ReservationId"),
            field<&S::reservation_binding_>(kSpecStepReservationBinding, "ReservationBinding"),
            field<&S::mpl_id_>(kSpecStepMplId, "MplId"),
            field<&S::starter_rusage_>(kSpecStepStarterRusage, "StarterRusage"),
            field<&S::step_rusage_>(kSpecStepStepRusage, "StepRusage"),
            field<&S::exec_size_>(kSpecStepExecSize, "ExecSize"),
            field<&S::oldest_machine_version_>(kSpecStepOldestMachineVersion, "OldestMachineVersion"),
            accessor<static_cast<int (S::*)() const>(&S::queuePosition),
                     static_cast<void (S::*)(int)>(&S::queuePosition)>(kSpecStepQueuePositionFirst,
                                                                       "QueuePosition"),
            accessor<static_cast<int (S::*)() const>(&S::classQueuePosition),
                     static_cast<void (S::*)(int)>(&S::classQueuePosition)>(kSpecStepQueuePositionSecond,
                                                                            "ClassQueuePosition"),
            field<&S::victim_wait_list_>(kSpecStepVictimWaitList, "VictimWaitList"),
            field<&S::preemption_history_>(kSpecStepPreemptHistory, "PreemptHistory"),
            field<&S::preempting_step_id_>(kSpecStepPreemptedBy, "PreemptedBy"),
            field<&S::requested_reservation_id_>(kSpecStepRequestedReservationId, "RequestedReservationId"),
            field<&S::recurring_step_>(kSpecStepRecurring, "RecurringStep"),
            field<&S::tl_size_>(kSpecStepTlSize, "TlSize"),
            field<&S::tl_shape_x_>(kSpecStepTlShapeX, "TlShapeX"),
            field<&S::tl_shape_y_>(kSpecStepTlShapeY, "TlShapeY"),
            field<&S::tl_shape_z_>(kSpecStepTlShapeZ, "TlShapeZ"),
            field<&S::tl_connection_>(kSpecStepTlConnection, "TlConnection"),
            field<&S::tl_job_state_>(kSpecStepTlJobState, "TlJobState"),
            field<&S::tl_job_id_>(kSpecStepTlJobId, "TlJobId"),
            field<&S::tl_partition_id_>(kSpecStepTlPartitionId, "TlPartitionId"),
            field<&S::tl_partition_count_>(kSpecStepTlPartitionCount, "TlPartitionCount"),
            field<&S::tl_partition_state_>(kSpecStepTlPartitionState, "TlPartitionState"),
            field<&S::tl_partition_type_>(kSpecStepTlPartitionType, "TlPartitionType"),
            field<&S::tl_bps_>(kSpecStepTlBPs, "TlBPs"),
            field<&S::tl_ionodes_>(kSpecStepTlIONodes, "TlIONodes"),
            field<&S::tl_error_text_>(kSpecStepTlErrorText, "TlErrorText"),
            field<&S::scale_across_clusters_>(kSpecStepClusterList, "ClusterList"),
            field<&S::scale_across_host_counts_>(kSpecStepClusterHostCounts, "ClusterHostCounts"),
            field<&S::scale_across_machines_>(kSpecStepClusterMachines, "ClusterMachines"),
        });
    return table;
}

Step::Step() : JobStep("Step", kRankStep) { step_vars_due_ = true; }

Step::~Step() {
    // The second argument is true for a step that is going away and false for a state change. The
    // call comes first, while the members can still be read.
    if (state_observer) state_observer(this, true);
    // The lock is created on first use, so the pointer may still be null here, which delete
    // accepts.
    delete messages_lock_.load(std::memory_order_acquire);
}

int Step::route(OxStream& s) {
    int rc = JobStep::route(s);
    // Only a decode that succeeded is verified; a failed one keeps its own result, and encoding
    // has nothing new to check.
    if (rc && s.decoding()) rc = verify_content();
    return rc;
}

int Step::routeFastPath(OxStream& s) {
    int rc = JobStep::routeFastPath(s);
    // The fast path ends in the same check as route, so decoded content is verified whichever way
    // it came.
    if (rc && s.decoding()) rc = verify_content();
    return rc;
}

void Step::setJob(Job* job) {
    JobStep::setJob(job);
    // The id is built from job_, so this has to follow the base call that takes the job.
    createId();
}

void Step::createId() {
    // Without a job, or before the job has its own id, the step keeps the id it has.
    if (!job_ || job_->id().empty()) return;
    // In place: a step read from a stream gets its id twice (when read and when its job adopts it).
    id_ = job_->id();
    id_ += '.';
    id_ += number_;
}

// ---- state ----

const char* Step::stateName(int state) {
    // A state code can come from a stream, so its range is checked before it indexes the table.
    return state >= 0 && state < kStateCount ? kStateNames[state] : "UNKNOWN";
}

const char* Step::stateQueryName(int state) {
    // Codes 0 and 15 both read "Idle" here, so this text cannot be turned back into a code;
    // stateName keeps them apart.
    return state >= 0 && state < kStateCount ? kStateQueryNames[state] : "Unknown";
}

void Step::state(int s) {
    // Setting the current state again leaves the previous state and the change time alone and does
    // not call the observer.
    if (s == state_) return;
    // The line is logged before the members move because it shows all three states. A step that
    // went from IDLE to PENDING and now starts logs IDLE, PENDING, starting, and afterwards has
    // PENDING as its previous state.
    dprintfx(1, "OX: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id_.c_str(),
             stateName(previous_state_), stateName(state_), stateName(s));
    previous_state_ = state_;
    state_ = s;
    state_change_time_ = Clock::get().now();
    // A real change also replaces whatever stateForQuery had set.
    query_state_ = s;
    // The observer is called last, so it finds the new state, the previous one and the time
    // already in place.
    if (state_observer) state_observer(this, false);
}

void Step::stateForQuery(int s) {
    // Only the state shown to queries changes; state_, the change time and the observer are left
    // alone.
    query_state_ = s;
    dprintfx(1, "OX: Step %s: %s from Schedd\n", id_.c_str(), stateName(s));
}

int Step::isRunningLike() const {
    // Preempted and resuming steps count as running, and so do those completing or being vacated.
    // REJECT_PENDING and REMOVE_PENDING do not.
    switch (state_) {
        case PENDING:
        case STARTING:
        case RUNNING:
        case COMPLETE_PENDING:
        case VACATE_PENDING:
        case PREEMPTED:
        case PREEMPT_PENDING:
        case RESUME_PENDING: return 1;
        default: return 0;
    }
}

void Step::setUserHold(int n) {
    // One clock reading serves the whole call. A hold set at 100 and released at 160 adds 60 to
    // the total; a second one from 200 to 230 brings it to 90.
    const int64_t now = Clock::get().now();
    if (n == 1) {
        flags_ |= kFlagUserHold;
        user_hold_start_ = now;
        return;
    }
    if (n == 0) {
        // Only a hold that was on has a length to add.
        if ((flags_ & kFlagUserHold) && user_hold_start_ > 0 && now > user_hold_start_)
            user_hold_time_ += now - user_hold_start_;
        // Clearing the flag keeps a second release from adding the same hold again, since the
        // start time stays as it was.
        flags_ &= ~kFlagUserHold;
        return;
    }
    // Any value other than 0 and 1 drops the hold without adding its length and restarts the start
    // time.
    flags_ &= ~kFlagUserHold;
    user_hold_start_ = now;
}

int64_t Step::userHoldTimeAt(int64_t now) const {
    // Includes a hold still running without storing anything: with 60 s stored and a hold since
    // 200, the answer at 230 is 90. The tests match those of a release, so both agree on the
    // total.
    if ((flags_ & kFlagUserHold) && user_hold_start_ > 0 && now > user_hold_start_)
        return user_hold_time_ + (now - user_hold_start_);
    return user_hold_time_;
}

int Step::scaleAcross() const {
    StepVars* v = stepVars();
    // A step without step variables answers 0, as it also does in isDstgStep.
    return v && (v->flags_ & StepVars::kScaleAcross) ? 1 : 0;
}

int Step::isDstgStep() const {
    StepVars* v = stepVars();
    return v && (v->flags_ & (StepVars::kDstgInbound | StepVars::kDstgOutbound)) ? 1 : 0;
}

void Step::noTlShape() {
    // This clears the shape requested in the step variables; the step's own shape members are
    // cleared by resetTlStepData.
    if (StepVars* v = stepVars()) v->tl_shape_x_ = v->tl_shape_y_ = v->tl_shape_z_ = 0;
}

void Step::noTlPartition() {
    if (StepVars* v = stepVars()) v->tl_partition_.clear();
}

void Step::noTlRequirements() {
    if (StepVars* v = stepVars()) v->tl_requirements_.clear();
}

void Step::resetTlStepData() {
    tl_size_ = 0;
    tl_shape_x_ = tl_shape_y_ = tl_shape_z_ = 0;
    // The connection goes back to -1, not to 0 like the other numbers. The requests in the step
    // variables are not touched by this reset.
    tl_connection_ = -1;
    tl_partition_id_.clear();
    tl_partition_count_ = 0;
    tl_partition_state_ = 0;
    tl_partition_type_ = 0;
    tl_bps_.clear();
    tl_ionodes_.clear();
    tl_error_text_.clear();
}

// ---- the step lock ----

void Step::contextLock(OxStream* s) {
    // When the stream says its caller already holds the lock, nothing is taken. contextReadLock
    // and contextUnLock make the same test, so the flag must not change between a lock and its
    // unlock, or the two would no longer balance.
    if (s && s->routeFlag() == kRouteCallerHoldsLock) return;
    static const char* kWho = "virtual void Step::contextLock(OxStream*)";
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s-%d: Attempting to lock Step %s for write, value = %d\n", kWho, __LINE__,
                 id_.c_str(), lock_value(context_lock_));
    context_lock_->p();
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s: Got Step write lock, value = %d\n", kWho, lock_value(context_lock_));
}

void Step::contextReadLock(OxStream* s) {
    if (s && s->routeFlag() == kRouteCallerHoldsLock) return;
    static const char* kWho = "virtual void Step::contextReadLock(OxStream*)";
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s-%d: Attempting to lock Step %s for read, value = %d\n", kWho, __LINE__,
                 id_.c_str(), lock_value(context_lock_));
    // Readers use pr and writers p; contextUnLock releases either with v.
    context_lock_->pr();
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s: Got Step read lock, value = %d\n", kWho, lock_value(context_lock_));
}

void Step::contextUnLock(OxStream* s) {
    if (s && s->routeFlag() == kRouteCallerHoldsLock) return;
    static const char* kWho = "virtual void Step::contextUnLock(OxStream*)";
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s-%d: Releasing lock on Step %s , value = %d\n", kWho, __LINE__, id_.c_str(),
                 lock_value(context_lock_));
    context_lock_->v();
}

// ---- messages ----

Semaphore& Step::messagesLock() const { return lazy_semaphore(messages_lock_, "messages", kRankLeaf); }

// Takes the lock for writing. It covers messages_, shared_parts_, estimated_start_time_ and
// considered_at_; who names the calling method in the trace. Each call needs one messagesUnlock
// with no early return in between.
void Step::messagesWriteLock(const char* who) {
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s: Attempting to get messages lock, value = %d\n", who,
                 lock_value(messagesLock()));
    messagesLock().p();
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s: Got messages lock, value = %d\n", who, lock_value(messagesLock()));
}

void Step::messagesReadLock(const char* who) {
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s: Getting read lock of messages lock, value = %d\n", who,
                 lock_value(messagesLock()));
    // A shared hold is enough for callers that only copy the guarded values out.
    messagesLock().pr();
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s: Got messages lock for read, value = %d\n", who, lock_value(messagesLock()));
}

void Step::messagesUnlock(const char* who) {
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s: Releasing messages lock, value = %d\n", who, lock_value(messagesLock()));
    messagesLock().v();
}

void Step::setMessages(const string& text) {
    static const char* kWho = "void Step::setMessages(const String&)";
    messagesWriteLock(kWho);
    messages_ = text;
    // Shared parts are placed by offsets into the old text, so they have to go when the text is
    // replaced.
    shared_parts_.clear();
    messagesUnlock(kWho);
}

void Step::messages(const string& text) {
    static const char* kWho = "void Step::messages(const String&)";
    messagesWriteLock(kWho);
    // Appending at the end leaves the offsets of earlier shared parts valid.
    messages_ += text;
    messagesUnlock(kWho);
}

void Step::messages(std::shared_ptr<const SharedMessage> piece, const string& stepId) {
    static const char* kWho = "void Step::messages(const SharedMessage&, const String&)";
    // Refusing a null piece here lets messagesText_ use every stored piece without a test.
    if (!piece) return;
    messagesWriteLock(kWho);
    // The current length marks where the piece belongs. With "ab" stored, a piece P and then "cd",
    // the part has offset 2 and the full text reads abPcd. The piece itself is shared, not copied,
    // and the step id is kept with it for when the text is put together.
    shared_parts_.push_back(SharedPart{messages_.size(), std::move(piece), stepId});
    messagesUnlock(kWho);
}

string Step::messagesText_() const {
    // Takes no lock itself, so the caller must hold the messages lock for reading or writing.
    // Without shared parts the stored text is already complete.
    if (shared_parts_.empty()) return messages_;
    string out;
    size_t from = 0;
    for (const SharedPart& p : shared_parts_) {
        // Copies the plain text between the previous part and this one. Offsets never decrease,
        // because the text only grows until it and the parts are cleared together, so the length
        // cannot fall below 0. Two parts at the same offset copy nothing between them and keep
        // their order.
        out.append(messages_.data() + from, p.at - from);
        p.piece->appendTo(out, p.stepId);
        from = p.at;
    }
    // The plain text added after the last part.
    out.append(messages_.data() + from, messages_.size() - from);
    return out;
}

void Step::clearMessages() {
    static const char* kWho = "void Step::clearMessages()";
    messagesWriteLock(kWho);
    // Text and parts are cleared under one hold of the lock, so no reader sees offsets into text
    // that is gone.
    messages_.clear();
    shared_parts_.clear();
    messagesUnlock(kWho);
}

const string& Step::getMessages(string& out) {
    static const char* kWho = "const String& Step::getMessages(String&)";
    messagesReadLock(kWho);
    // The caller gets a copy in its own string, so nothing returned refers to text that another
    // thread may change after the unlock.
    out = messagesText_();
    messagesUnlock(kWho);
    return out;
}

time_t Step::estimatedStartTime() {
    static const char* kWho = "time_t Step::estimatedStartTime()";
    messagesReadLock(kWho);
    // The value is copied to a local under the lock and returned after the release; consideredAt
    // works the same way.
    const time_t t = static_cast<time_t>(estimated_start_time_);
    messagesUnlock(kWho);
    return t;
}

void Step::estimatedStartTime(time_t t) {
    static const char* kWho = "void Step::estimatedStartTime(time_t)";
    messagesWriteLock(kWho);
    estimated_start_time_ = t;
    messagesUnlock(kWho);
}

time_t Step::consideredAt() {
    static const char* kWho = "time_t Step::consideredAt()";
    messagesReadLock(kWho);
    const time_t t = static_cast<time_t>(considered_at_);
    messagesUnlock(kWho);
    return t;
}

void Step::consideredAt(time_t t) {
    static const char* kWho = "void Step::consideredAt(time_t)";
    messagesWriteLock(kWho);
    considered_at_ = t;
    messagesUnlock(kWho);
}

string Step::routedMessages() const {
    // The routed accessors take the same lock as the methods above but write no trace lines.
    messagesLock().pr();
    // Shared pieces are expanded into the text, so a peer receives one plain string.
    string text = messagesText_();
    messagesLock().v();
    return text;
}

void Step::setRoutedMessages(const string& text) {
    messagesLock().p();
    messages_ = text;
    // Decoded text already contains its pieces; parts kept from before would insert theirs again.
    shared_parts_.clear();
    messagesLock().v();
}

int64_t Step::routedEstimatedStart() const {
    messagesLock().pr();
    // Routed as 64 bits whatever the width of time_t on the platform.
    const int64_t t = estimated_start_time_;
    messagesLock().v();
    return t;
}

void Step::setRoutedEstimatedStart(int64_t t) {
    messagesLock().p();
    estimated_start_time_ = t;
    messagesLock().v();
}

int64_t Step::routedConsideredAt() const {
    messagesLock().pr();
    const int64_t t = considered_at_;
    messagesLock().v();
    return t;
}

void Step::setRoutedConsideredAt(int64_t t) {
    messagesLock().p();
    considered_at_ = t;
    messagesLock().v();
}

// ---- keys ----

void Step::restoreStepToIdle(int) {
    if (state_ != IDLE) state(IDLE);
    dispatch_time_ = 0;
    // The step's own list and the list of each node both name machines, so both are emptied;
    // otherwise refreshMachineList would bring back the machines from the nodes.
    machines_.clearList();
    UiList<Node>::cursor_t cur = nullptr;
    for (Node* n = nodes_.list().next(cur); n; n = nodes_.list().next(cur)) n->machines().clearList();
    suspend_time_ = 0;
    wall_clock_used_ = 0;
}

void Step::refreshMachineList() {
    // The machines are handled as the lists hold them (contexts): this layer knows no machine class.
    std::vector<Context*> used;
    UiList<Node>::cursor_t cur = nullptr;
    // Collects each machine once, compared by address, in the order the nodes name them. If the
    // nodes use A, B and B, C and the step lists A, D, then used becomes A, B, C.
    for (Node* n = nodes_.list().next(cur); n; n = nodes_.list().next(cur)) {
        AttributedListBase::cursor_t mc = nullptr;
        for (AttributedAssociation* a = n->machines().list().next(mc); a; a = n->machines().list().next(mc))
            if (std::find(used.begin(), used.end(), a->object()) == used.end()) used.push_back(a->object());
    }
    // Machines to drop are gathered first and removed after the walk, so the list does not change
    // under its cursor. In the example this is D.
    std::vector<Context*> gone;
    machine_cursor_t mc = nullptr;
    for (AttributedAssociation* a = machines_.list().next(mc); a; a = machines_.list().next(mc))
        if (std::find(used.begin(), used.end(), a->object()) == used.end()) gone.push_back(a->object());
    for (Context* m : gone) machines_.remove(m);
    for (Context* m : used) {
        // A machine already listed keeps its entry, and with it the status attached there; only B
        // and C are appended in the example.
        if (machines_.find(m)) continue;
        AttributedListBase::cursor_t last = nullptr;
        machines_.AttributedListBase::insert_last(m, last);
    }
}

void Step::setExitCodeForDstgSteps() {
    // Stand-in: data staging is not built; a data-staging step keeps the exit status it has.
}

void Step::createAcctKey() {
    // A key is given once; a step that already has one, for instance from decoding, keeps it.
    if (acct_key_ != 0) return;
    // Seconds in the high bits, a process-wide sequence in the low ones: unique within a schedd's run
    // and never 0.
    const uint32_t seq = g_acct_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    // The low 24 bits hold the sequence, which wraps after 16777216 keys. At second 1 with
    // sequence 1 the key is 16777216 + 1 = 16777217.
    acct_key_ = (static_cast<int64_t>(Clock::get().now()) << 24) | (seq & 0xffffff);
    // 0 stands for "no key yet" in the test at the top, so it must not be handed out.
    if (acct_key_ == 0) acct_key_ = 1;
}
