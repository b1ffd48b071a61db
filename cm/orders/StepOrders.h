// The central manager's orders about one step: the step-bound order base with the step's list of active
// orders, the job start order, and the step orders to schedds and startds.
#pragma once

#include <memory>

#include "net/TransAction.h"
#include "util/Ref.h"
#include "util/String.h"
#include "util/Vector.h"

class cmStep;

// Starts a step whose machines are chosen and assigned (cm::start_step): Pending, dispatch time, job key,
// end times, wall-clock queues, and the start order to its schedd. REQUIRES: "Update Queues" held, the
// step's write lock not held.
void start_step(cmStep* step);

// A failed order is sent again at most this many times, then logged and dropped: a daemon that never
// takes an order must not keep it queued for ever.
inline constexpr int kOrderResendLimit = 5;

// Counts the resends of one order. Used only from its queue's thread.
class OrderResends {
public:
    // After a failed attempt: 1 while the order may be sent again; past the limit logs the drop and
    // answers 0. what names the order in the log line ("JOB_FLAGS for step 3.2.0").
    int again(OutboundTransAction& order, const char* what);
    int count() const { return count_; }

private:
    int count_ = 0;
};

// An order bound to one step. It holds a counted reference on the step for its whole life and, while a
// queue holds it, sits on the step's list of active orders, so that removing the step purges it unsent.
class OutboundStepTransAction : public OutboundTransAction {
public:
    // Takes a reference on step when it is not null; the order drops it when it goes.
    OutboundStepTransAction(int command, int socketType, cmStep* step);
    ~OutboundStepTransAction() override;

    // The base's, then the step's list takes the order (with a reference of its own).
    int enqueued(MachineQueue* queue) override;
    // The step's list lets the order go (and its reference), then the base's.
    void dequeued() override;

    cmStep* step() const { return step_.get(); }

protected:
    Ref<cmStep, nullptr> step_;
};

// Tells a schedd to start a step that the scheduler has just made Pending: code 3, or 109 / 110 for a
// scale-across step (110 when this cluster is the scale-across main cluster). The record is the step id,
// for 109 this cluster's name and the dispatch time, for 110 the step's run clusters, then the step itself
// under route flag 0x32000000 plus the code. Acknowledgement 1 to code 3 moves a still Pending step to
// Starting; any other acknowledgement is a refused start, which gives the step up. A failed attempt is
// tried again at most retryLimit() times while the schedd is up (the schedd is not looked at for a
// distributed step); then, or once the schedd is down, the step is given up: a still Pending step goes
// back to Idle and into its queues, its dispatch is cleared and a cycle is asked for.
class JobStartCommand : public OutboundStepTransAction {
public:
    static constexpr int kRetryLimit = 5;

    // REQUIRES: step not null.
    JobStartCommand(int code, cmStep* step);
    ~JobStartCommand() override;

    void do_command() override;
    int reInit(int) override;

    // The transaction name of the code, shown in every message of the order.
    const string& name() const { return name_; }
    int retryCount() const { return retry_count_; }
    int retryLimit() const { return retry_limit_; }
    // The names of the clusters a scale-across step runs on (sent by code 110); null until one is added.
    Vector<string>* runClusters() const { return run_clusters_.get(); }
    void addRunCluster(const string& cluster);

    // The code the start of step gets: 3, or 109 / 110 for a scale-across step.
    static int codeFor(cmStep* step);
    // Builds the order for a step just made Pending (its dispatch time set), fills a scale-across step's run
    // clusters, sets the route nibbles 3 and 2 and hands it to the schedd queue of the step's schedd machine.
    // Answers the queue's result (0 queued).
    static int queueFor(cmStep* step);

private:
    // The give-up path: a still Pending step goes back to Idle. REQUIRES: no lock held; takes the
    // configuration lock for read, "Update Queues", then the step's lock.
    void giveUp(const char* who);

    string name_;
    int retry_count_ = 0;
    int retry_limit_ = kRetryLimit;
    std::unique_ptr<Vector<string>> run_clusters_;
};

// ---- step orders to the step's schedd (its schedd queue) ----
// Each writes its record on the queue's connection, reads what it reads back, and stops at the first stream
// failure (logged as the order's own failure line). A failed order is sent again, at most kOrderResendLimit
// times. Orders that read step fields take the step's read lock around them, never across the wait for the
// acknowledgement.

// The step's hold and favour flags (JOB_FLAGS, 4): step id, the flags word masked with kSentFlags, then by
// the peer's protocol version the accumulated user-hold seconds and the start of the current user hold
// (160 and up) and the start of the current system hold (161 and up). Acknowledgement 1 expected.
class JobFlagsCommand : public OutboundStepTransAction {
public:
    // The flag bits the schedd is told (bits 0-4, 12 and 14-24); the others are the central manager's own.
    static constexpr int kSentFlags = 0x1ffd01f;

    explicit JobFlagsCommand(cmStep* step) : OutboundStepTransAction(4, 1, step) {}
    void do_command() override;
    int reInit(int) override;

private:
    OrderResends resends_;
};

// The step's user priority (JOB_PRIO, 5): step id, priority. Acknowledgement 1 expected.
class JobPrioCommand : public OutboundStepTransAction {
public:
    explicit JobPrioCommand(cmStep* step) : OutboundStepTransAction(5, 1, step) {}
    void do_command() override;
    int reInit(int) override;

private:
    OrderResends resends_;
};

// The step's eligibility time (JOB_ELIGIBLE_TIME, 235): step id, the time's low 32 bits. No reply is read:
// the order is delivered once its record is flushed.
class JobEligibleCommand : public OutboundStepTransAction {
public:
    explicit JobEligibleCommand(cmStep* step) : OutboundStepTransAction(235, 1, step) {}
    void do_command() override;
    int reInit(int) override;

private:
    OrderResends resends_;
};

// The step's removal (mode 0, logged JOB_REMOVE) or vacating (modes 1-3, logged JOB_VACATE), code 133:
// step id, who asked, mode. Acknowledgement 1 expected.
class JobTerminateCommand : public OutboundStepTransAction {
public:
    // mode: 0 remove; 1 vacate; 2 vacate into user hold; 3 vacate into system hold.
    JobTerminateCommand(cmStep* step, int mode, const string& who)
        : OutboundStepTransAction(133, 1, step), mode_(mode), who_(who) {}
    void do_command() override;
    int reInit(int) override;

    int mode() const { return mode_; }
    const string& who() const { return who_; }
    // "JOB_REMOVE" for mode 0, else "JOB_VACATE".
    const char* orderName() const { return mode_ ? "JOB_VACATE" : "JOB_REMOVE"; }

private:
    int mode_;
    string who_;
    OrderResends resends_;
};

// Some of the step's machines went down (MachineDown, 2): the step id as a string element, the machines'
// names as a string array element. Any acknowledgement is taken.
class MachineDownCommand : public OutboundStepTransAction {
public:
    // Copies the step id and the names.
    MachineDownCommand(cmStep* step, const Vector<string>& machines);
    void do_command() override;
    int reInit(int) override;

    const string& stepId() const { return step_id_; }
    const Vector<string>& machines() const { return machines_; }

private:
    string step_id_;
    Vector<string> machines_{0, 5};
    OrderResends resends_;
};

// The news that a step cannot run (JOB_NOTRUN, 65): step id, the step's messages, both copied when the order
// is built, so it reads no step when sent and needs no step reference. Acknowledgement 1 expected.
class JobNotRunCommand : public OutboundTransAction {
public:
    // Copies the step id and its messages (under the step's messages lock).
    explicit JobNotRunCommand(cmStep* step);
    void do_command() override;
    int reInit(int) override;

    const string& stepId() const { return step_id_; }
    const string& messages() const { return messages_; }

private:
    string step_id_;
    string messages_;
    OrderResends resends_;
};

// Suspends a step (PreemptJob, 95): step id, preempted-by, preempt-order value, each copied when the order
// is built (a later change of the step does not reach it; no step reference). Route nibbles 3 and 2.
// Acknowledgement 1 expected; the rest of the answer's record is skipped.
class PreemptJobOutboundTransaction : public OutboundTransAction {
  public:
    PreemptJobOutboundTransaction(const string& stepId, const string& preemptedBy, int orderValue);
    void do_command() override;
    int reInit(int) override;

    const string& stepId() const { return step_id_; }
    const string& preemptedBy() const { return preempted_by_; }
    int orderValue() const { return order_value_; }

  private:
    string step_id_;
    string preempted_by_;
    int order_value_;
    OrderResends resends_;
};

// Resumes a preempted step (Resume, 96): step id. Route nibbles 3 and 2. Acknowledgement 1 expected.
class ResumeJobOutboundTransaction : public OutboundTransAction {
public:
    explicit ResumeJobOutboundTransaction(const string& stepId);
    void do_command() override;
    int reInit(int) override;

    const string& stepId() const { return step_id_; }

private:
    string step_id_;
    OrderResends resends_;
};

// ---- the step order to the startd of the step's first machine ----

// The step passed a wall-clock limit (STEP_LIMIT, 90): step id, limit type. Any acknowledgement is taken.
// Carries only the id, so it outlives the step without harm.
class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    enum : int { kHardWallClock = 2, kSoftWallClock = 3 };

    StepLimitOutboundTransaction(const string& stepId, int limitType)
        : OutboundTransAction(90, 1), step_id_(stepId), limit_type_(limitType) {}
    void do_command() override;
    int reInit(int) override;

    const string& stepId() const { return step_id_; }
    int limitType() const { return limit_type_; }

private:
    string step_id_;
    int limit_type_;
    OrderResends resends_;
};
