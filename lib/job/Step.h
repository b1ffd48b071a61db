// Step: one job step as the platform keeps it (state, holds, messages, priorities, keys, nodes, machines).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "job/AttributedList.h"
#include "job/ContextList.h"
#include "job/JobStep.h"
#include "job/ModelTypes.h"
#include "job/Node.h"
#include "job/Rusage.h"
#include "job/Status.h"
#include "util/Vector.h"
#include "thread/Semaphore.h"

class OxMachine;

// A piece of message text that many steps hold at once (the reasons a scheduling pass found, kept once
// for the steps that got the same ones) and that is written out only when a step's messages are read.
class SharedMessage {
  public:
    virtual ~SharedMessage() = default;
    // Appends the text as it reads for the step whose id was given when the piece was made.
    virtual void appendTo(string& out, const string& stepId) const = 0;
};

// Routing takes the step lock through contextLock, except on streams whose route flag is
// kRouteCallerHoldsLock (their callers hold it). The messages lock (a leaf lock, made when first
// taken) guards the message text, the estimated start time and the considered-at time. The two queue
// positions have no lock of their own: the queues set them under "Update Queues", and readers load
// them as they are.
//
// An empty step is light: its variables (stepVars()) are made when first asked for, and its records
// (nodes, machines, usage blocks) make their locks only if someone takes them.
//
// A step's encoding always carries its machine assignment: the machine list with each machine's
// status, the nodes with their machine usages, the dispatch time and the job-key text.
class Step : public JobStep {
    OX_FIELDS(Step)

    enum state_code : int {
        IDLE = 0,
        PENDING = 1,
        STARTING = 2,
        RUNNING = 3,
        COMPLETE_PENDING = 4,
        REJECT_PENDING = 5,
        REMOVE_PENDING = 6,
        VACATE_PENDING = 7,
        COMPLETED = 8,
        REJECTED = 9,
        REMOVED = 10,
        VACATED = 11,
        CANCELED = 12,
        NOTRUN = 13,
        TERMINATED = 14,
        SCHEDD_IDLE = 15,  // an idle-like state that schedds report
        SUBMISSION_ERR = 16,
        HOLD = 17,
        DEFERRED = 18,
        NOTQUEUED = 19,
        PREEMPTED = 20,
        PREEMPT_PENDING = 21,
        RESUME_PENDING = 22,
    };
    static constexpr int kStateCount = 23;
    // The completion code of a step whose end no daemon saw and whose status nothing kept: unknown. No
    // wait(2) status has this form (its low byte would be signal 104 with a core), and it lies beside the
    // central manager's own 1001 (removed) and 1002 (not run), so peers carry it as any other code.
    static constexpr int kWaitStatusUnknown = 1000;

    // Bits of the flags word.
    enum : int {
        kFlagMoveHold = 0x2,
        kFlagFavored = 0x4,
        kFlagSystemHold = 0x8,
        kFlagUserHold = 0x10,
        kFlagNotQueuedUser = 0x20,
        kFlagNotQueuedGroup = 0x40,
        kFlagNotQueuedUserClass = 0x80,
        kFlagClassLimit = 0x100,  // the step's class was at its running-steps limit when last queried
        kFlagModifyHold = 0x8000,
        kFlagSysprioFixed = 0x200000,
        kFlagScheddDown = 0x2000000,
        kFlagHasDependency = 0x40000000,
        kHoldMask = 0x801a,
    };
    // Job types.
    enum : int { kJobSerial = 0, kJobParallel = 1, kJobPvm = 2, kJobTorusline = 4 };

    static constexpr unsigned kRouteCallerHoldsLock = 0x27000000u;
    static constexpr int kNoJobKey = -1;  // 0xffffffff

    // The factory hook: when set, every step the platform makes (and every step decoded) is built by
    // it, so a daemon gets its own subclass.
    static Step* (*_allocFcn)();
    // A new step (reference count 0) from the hook, else a plain Step.
    static Step* allocate();

    Step();
    ~Step() override;
    OX_Type sub_type() const override { return OX_Type(kTypeStep); }
    // Expression variables: the fields by name.
    const ExprClass* expr_class() const override { return &fields().variables(); }

    // The forms of Context; a decoded step is checked with verify_content.
    int route(OxStream& s) override;
    int routeFastPath(OxStream& s) override;

    // JobStep: a step is its own only step.
    Step* getFirstJobStep(step_cursor_t&) override { return this; }
    Step* getNextJobStep(step_cursor_t&) override { return nullptr; }
    int size() override { return 1; }
    void setJob(Job* job) override;
    // The id from the job's id and the step number ("host.number.step"); a step without a job keeps
    // the id it has.
    void createId();

    // References: as Context's, traced under debug flag 0x200000000 as "+REF(STEP): <step id>: ...".
    const char* ref_kind() const override { return "STEP"; }
    string ref_who() const override { return id_; }

    // State. state(s) changes the state (logged) and stamps it; stateForQuery(s) changes only the
    // state reported to queries (a schedd's report).
    int state() const { return state_; }
    void state(int s);
    // Told, on the changing thread, of every change state(s) makes and of a step's end (gone): for
    // indexes of steps by state kept by the layers above. Null when none is kept.
    static inline void (*state_observer)(Step* step, bool gone) = nullptr;
    void stateForQuery(int s);
    int previousState() const { return previous_state_; }
    int queryState() const { return query_state_; }
    int64_t stateChangeTime() const { return state_change_time_; }
    // The daemon's name of a state code ("IDLE", "starting", ...), and the name queries show ("Idle").
    static const char* stateName(int state);
    static const char* stateQueryName(int state);
    // Pending, starting, running and the other states in which the step holds machines.
    int isRunningLike() const;

    // n = 1 starts a user hold, n = 0 ends one (adding its length to the accumulated hold time), any
    // other n clears the hold flag and restarts the hold clock.
    void setUserHold(int n);
    int64_t userHoldTime() const { return user_hold_time_; }
    // The user hold time as of now: the accumulated time, plus the current hold's length when the step is
    // in user hold. A hold whose start is unset (0, as for a step held since its submission) or later than
    // now (another host's clock) adds nothing.
    int64_t userHoldTimeAt(int64_t now) const;

    int scaleAcross() const;
    int isDstgStep() const;
    void noTlShape();
    void noTlPartition();
    void noTlRequirements();
    // Forgets the Torusline allocation (when the step gives its partition back); the control-system job's
    // number and state stay as last recorded.
    void resetTlStepData();

    // The step lock around routing.
    void contextLock(OxStream* s) override;
    void contextReadLock(OxStream* s) override;
    void contextUnLock(OxStream* s) override;
    Semaphore& stepLock() { return context_lock_; }

    // Messages, estimated start time and considered-at time, each under the messages lock.
    void setMessages(const string& text);
    void messages(const string& text);
    // Appends a shared piece, written out for the given step id whenever the messages are read.
    void messages(std::shared_ptr<const SharedMessage> piece, const string& stepId);
    void clearMessages();
    const string& getMessages(string& out);
    time_t estimatedStartTime();
    void estimatedStartTime(time_t t);
    time_t consideredAt();
    void consideredAt(time_t t);

    // Queue positions: set by the queues (under "Update Queues"), read without a lock.
    int queuePosition() const { return queue_position_.load(std::memory_order_relaxed); }
    void queuePosition(int position) { queue_position_.store(position, std::memory_order_relaxed); }
    int classQueuePosition() const { return class_queue_position_.load(std::memory_order_relaxed); }
    void classQueuePosition(int position) {
        class_queue_position_.store(position, std::memory_order_relaxed);
    }

    int64_t execSize() const { return exec_size_; }
    // Gives the step an accounting key when it has none.
    void createAcctKey();
    // Back to IDLE for another placement: the state (logged), no dispatch time, no machines on the step
    // or its nodes, no suspension; how is kept for the callers that ask for a variant (0: the plain one).
    void restoreStepToIdle(int how);
    // After a removal or Not Run: the exit code of a data-staging step for the steps that wait on it.
    void setExitCodeForDstgSteps();
    // Recomputes the wall clock used; the platform's step keeps what it was told.
    virtual void updateWallClockUsed() {}
    // Makes the machine list the machines the nodes use, in node order: a machine no node uses leaves
    // it, one a node uses and the list lacks joins it with a new status; the others keep theirs.
    void refreshMachineList();

    ContextList<Node>& nodes() { return nodes_; }
    AttributedList<OxMachine, Status>& machines() { return machines_; }
    using machine_cursor_t = AttributedListBase::cursor_t;
    // The step's machines in assignment order (M is OxMachine: the caller includes its class).
    template <class M = OxMachine>
    M* getFirstMachine(machine_cursor_t& cur) {
        cur = nullptr;
        return getNextMachine<M>(cur);
    }
    template <class M = OxMachine>
    M* getNextMachine(machine_cursor_t& cur) {
        AttributedAssociation* a = machines_.list().next(cur);
        return a ? static_cast<M*>(a->object()) : nullptr;
    }

    // Routed members (the step variables are JobStep's).
    int64_t dispatch_time_ = 0;
    int state_ = IDLE;
    int previous_state_ = IDLE;
    int64_t state_change_time_ = 0;
    int query_state_ = IDLE;
    int flags_ = 0;
    int64_t user_hold_start_ = 0;
    int64_t user_hold_time_ = 0;
    int64_t system_hold_start_ = 0;
    int sysprio_ = 0;
    int previous_sysprio_ = 0;
    int last_sysprio_ = 0;
    int class_sysprio_ = 0;
    int group_sysprio_ = 0;
    int user_sysprio_ = 0;
    int job_type_ = kJobSerial;
    int64_t eligibility_time_ = 0;
    int job_key_ = kNoJobKey;
    string job_key_text_;
    int64_t acct_key_ = 0;
    ContextList<Node> nodes_{1, 0};
    string task_geometry_;
    string dependency_;
    int dependency_count_ = 0;
    AttributedList<OxMachine, Status> machines_;
    int suspend_time_ = 0;
    int wall_clock_used_ = 0;
    int clock_mode_ = 0;
    int64_t clock_stamp_ = 0;
    int top_dog_ = 0;
    int completion_code_ = 0;
    int64_t completion_date_ = 0;
    string reservation_id_;  // the reservation the step is bound to
    int reservation_binding_ = 0;
    int mpl_id_ = 0;
    Rusage starter_rusage_;
    Rusage step_rusage_;
    int64_t exec_size_ = 0;
    int oldest_machine_version_ = 0;  // the oldest protocol version among the step's machines
    // The reservation the step asks to be bound to ("MAKERES": the one its job was submitted to make); the
    // binding itself is reservation_id_.
    string requested_reservation_id_;
    int recurring_step_ = 0;  // 1: a step of a recurring reservation's job
    // Set by the central manager at each start: how often the step was started, and 1 once it was started
    // under a policy other than backfill.
    int start_count_ = 0;
    int non_backfill_start_ = 0;
    // The steps that must be preempted before this one starts (the central manager keeps it current for
    // its queries).
    Vector<string> victim_wait_list_{0, 5};
    // The step that preempted this one (a fixed text for a user's or an administrator's preemption), and
    // the preemption history: lines of five fields, each followed by "#".
    string preempting_step_id_;
    string preemption_history_;
    // The Torusline allocation: the partition the step holds as the central manager last recorded it (its
    // size in c-nodes, shape in BPs, wiring, state, type, BPs and the I/O nodes it uses per BP), and the
    // control-system job that runs on it. tl_partition_count_ is the number of partition records the step
    // holds (0 or 1); the other partition fields mean something only while it is above 0.
    int tl_size_ = 0;
    int tl_shape_x_ = 0, tl_shape_y_ = 0, tl_shape_z_ = 0;
    int tl_connection_ = -1;  // tl_connection_t; -1 when there is none
    int tl_job_state_ = 0;    // tl_job_state_t
    int tl_job_id_ = 0;       // the control-system job's number; 0 when none
    string tl_partition_id_;
    int tl_partition_count_ = 0;
    int tl_partition_state_ = 0;  // tl_partition_state_t
    int tl_partition_type_ = 0;   // tl_partition_type_t
    Vector<string> tl_bps_{0, 5};
    Vector<string> tl_ionodes_{0, 5};
    string tl_error_text_;
    // A scale-across step as its MAIN cluster answers a query: the clusters the step runs on, then, in
    // the same order, how many machines each cluster reported, and those machines one cluster after the
    // other, each with the step's status there. Empty for every other step.
    Vector<string> scale_across_clusters_{0, 5};
    Vector<int> scale_across_host_counts_{0, 5};
    AttributedList<OxMachine, Status> scale_across_machines_;

private:
    // The routed forms of the guarded members take their locks without trace lines.
    string routedMessages() const;
    void setRoutedMessages(const string& text);
    int64_t routedEstimatedStart() const;
    void setRoutedEstimatedStart(int64_t t);
    int64_t routedConsideredAt() const;
    void setRoutedConsideredAt(int64_t t);

    void messagesWriteLock(const char* who);
    void messagesReadLock(const char* who);
    void messagesUnlock(const char* who);

    Semaphore& messagesLock() const;

    mutable std::atomic<Semaphore*> messages_lock_{nullptr};
    // The messages' own text, and the shared pieces with the offset in it where each one stands.
    string messages_;
    struct SharedPart {
        size_t at;
        std::shared_ptr<const SharedMessage> piece;
        string stepId;
    };
    std::vector<SharedPart> shared_parts_;
    // The whole text. REQUIRES: the messages lock held.
    string messagesText_() const;
    int64_t estimated_start_time_ = 0;
    int64_t considered_at_ = 0;
    std::atomic<int> queue_position_{0};
    std::atomic<int> class_queue_position_{0};
};
