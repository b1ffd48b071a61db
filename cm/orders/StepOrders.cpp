// The central manager's orders about one step.
#include "cm/orders/StepOrders.h"

#include <cstdint>

#include "cm/orders/StepMachineHold.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/StepLockOrder.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "job/Element.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/TextFormat.h"
#include "machine/MachineQueue.h"
#include "machine/OxMCluster.h"
#include "net/AllCommands.h"
#include "net/ConfigHold.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"
#include "util/TextHelpers.h"

namespace {

constexpr uint64_t kPrioFlag = D_PRIO;  // bit 17: what the orders send and receive
constexpr uint64_t kLockFlag = D_LOCKS;
constexpr uint64_t kNegotiateFlag = D_NEGOTIATE;
constexpr uint64_t kRetryFlag = D_SCALE_ACROSS;  // bit 35: the job start retries
constexpr uint64_t kLimitFlag = 1ULL << 3;

// The route flag of the step inside a job start record: the code with the route nibbles 3 and 2.
constexpr unsigned kJobStartRoute = 0x32000000u;
// Names the holder of the local cluster reference; the call that takes the reference and the Ref
// that adopts it must use the same tag.
constexpr char kDoCommandTag[] = "virtual void JobStartCommand::do_command()";

// For log lines only. The machine comes first, then the queue's machine name, then an empty text.
// The pointer belongs to the machine or queue, so it is used at once and not kept.
const char* target_name(const OutboundTransAction& t) {
    if (t.machine()) return t.machine()->name().c_str();
    return t.queue() ? t.queue()->machineName() : "";
}

// A step without StepVars counts as not distributed.
bool distributed(cmStep* step) {
    StepVars* v = step->stepVars();
    return v && (v->flags_ & StepVars::kDistributed);
}

// REQUIRES: no step lock held.
bool is_pending(cmStep* step) {
    // The answer is a snapshot: the state may change as soon as the lock is let go. Code that acts
    // on Pending, such as giveUp, therefore tests it again under the write lock.
    step->lock().pr();
    const bool pending = step->state() == Step::PENDING;
    step->lock().v();
    return pending;
}

// The step's read lock with its traces (the platform step's routing lock).
class StepReadLock {
public:
    // A null step is accepted and takes no lock; the destructor makes the same test, so the two
    // stay paired.
    explicit StepReadLock(cmStep* step) : step_(step) {
        if (step_) step_->contextReadLock(nullptr);
    }
    ~StepReadLock() {
        if (step_) step_->contextUnLock(nullptr);
    }
    StepReadLock(const StepReadLock&) = delete;
    StepReadLock& operator=(const StepReadLock&) = delete;

private:
    cmStep* step_;
};

// Ends the record; on success reads the acknowledgement. The failure lines name the order and the target
// machine. Answers the status (0 failed) and stores the acknowledgement in ack.
int end_and_read_ack(OutboundTransAction& t, OxStream& s, int& ack, const char* name) {
    // The callers let go of the step's read lock before they come here, so the wait for the
    // schedd's answer does not block writers of the step.
    int status = s.endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", name, target_name(t));
        return 0;
    }
    // Starts at a value other than 1, so an acknowledgement that was never read cannot pass for an
    // acceptance.
    ack = -1;
    status = t.receive_ack(ack);
    if (!status) dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", name, target_name(t));
    return status;
}

}  // namespace

// ---- resends ----

int OrderResends::again(OutboundTransAction& order, const char* what) {
    // The count goes up before the test, so a limit of 3 would answer 1 for the first three
    // failures and 0 for the fourth, whose line reports 4 failed attempts. The count belongs to
    // one order and is not reset here.
    if (++count_ <= kOrderResendLimit) return 1;
    dprintfx(D_ALWAYS, "Giving up %s to %s after %d failed attempts.\n", what, target_name(order), count_);
    return 0;
}

// ---- the step-bound base ----

OutboundStepTransAction::OutboundStepTransAction(int command, int socketType, cmStep* step)
    : OutboundTransAction(command, socketType), step_(step) {}

OutboundStepTransAction::~OutboundStepTransAction() = default;

// The base files the order first and then the step is told; the base's result is returned whatever
// the step does. dequeued() undoes this in the reverse order.
int OutboundStepTransAction::enqueued(MachineQueue* queue) {
    int rc = OutboundTransAction::enqueued(queue);
    if (step_) step_->enqueued(this);
    return rc;
}

void OutboundStepTransAction::dequeued() {
    // The step hears of it while the base has not yet dequeued the order.
    if (step_) step_->dequeued(this);
    OutboundTransAction::dequeued();
}

// ---- the job start order ----

JobStartCommand::JobStartCommand(int code, cmStep* step)
    : OutboundStepTransAction(code, 1, step), name_(transaction_name(code)) {}

JobStartCommand::~JobStartCommand() = default;

// The vector is made at the first name, so orders that carry no cluster list do not hold one.
void JobStartCommand::addRunCluster(const string& cluster) {
    if (!run_clusters_) run_clusters_ = std::make_unique<Vector<string>>(0, 5);
    Vector<string>& names = *run_clusters_;
    // Writing at the index equal to the size appends: with two names present the new one goes to
    // index 2.
    names[names.size()] = cluster;
}

// An ordinary step uses 3. A scale-across step uses 110 on the main cluster and 109 on any other;
// do_command picks the extra fields of the record by this code.
int JobStartCommand::codeFor(cmStep* step) {
    if (!step->scaleAcross()) return 3;
    return scale_across_main() ? 110 : 109;
}

// Builds the order completely before it is queued, since the schedd's queue may send it from
// another thread. Answers -1 when the step has no schedd machine, otherwise the result of
// queueSchedd.
int JobStartCommand::queueFor(cmStep* step) {
    const int code = codeFor(step);
    auto* order = new JobStartCommand(code, step);
    // On the MAIN the home schedd hears which clusters run the step's tasks.
    if (code == 110)
        if (ScaleAcrossStepData* data = step->scaleAcrossData()) {
            // The list is copied under its read lock and added to the order afterwards, so the
            // lock is held only for the copy.
            data->lock().pr();
            const std::vector<string> assigned = data->_assigned_clusters;
            data->lock().v();
            for (const string& c : assigned) order->addRunCluster(c);
        }
    order->setHighRouteNibble(3);
    order->setSecondRouteNibble(2);
    cmMachine* schedd = step->scheddMachine();
    if (!schedd) {
        dprintfx(D_ALWAYS, "Cannot queue %s for step %s: the step has no schedd machine.\n",
                 order->name().c_str(), step->id().c_str());
        Ref<JobStartCommand, nullptr> discard(order);  // the only reference: dropping it frees the order
        return -1;
    }
    return schedd->queueSchedd(order);
}

// Writes the step id, then the fields of the code (109: local cluster name and dispatch time; 110:
// the cluster list; 3: none), then the step itself, and reads an acknowledgement. The reader
// depends on this order. A status_ of 0 marks the attempt as failed and leads to reInit; a refusal
// by the schedd is settled here through giveUp.
void JobStartCommand::do_command() {
    static constexpr const char* kFn = "virtual void JobStartCommand::do_command()";
    const int code = command();
    // The first attempt skips this test, because retry_count_ is raised only in reInit.
    if (retry_count_ > 0) {
        // A resend: the step may have left Pending during the back-off. Nothing is written; the failed
        // attempt brings reInit, which drops the order.
        if (!is_pending(step_.get())) {
            status_ = 0;
            return;
        }
    }
    string id;
    // Both values are copied out under the hold, so the log lines after it need no step lock.
    int64_t dispatched = 0;
    {
        // The step element carries its machines' records, which their machine locks guard. Machine locks rank
        // before a step's and the cycle takes a step's machines under its lock: they are taken as a job query
        // takes them, under "Update Queues" for read and before the step, never while the step is held.
        StepMachineHold hold(step_.get(), StepMachineHold::Mode::kWrite);
        step_lock_order::Held held(step_.get());
        // This and the adapter information below change the step, which is why the hold asks for
        // the step's lock in write mode and not just for reading.
        step_->job_key_text_ = string(step_->job_key_);
        // A checkpointable parallel step carries the primary adapters of its machines; one that cannot have
        // them is sent all the same.
        step_->vantrelAddPexPxdAdapterInfo();
        id = step_->id();
        dispatched = step_->dispatch_time_;
        if (status_) status_ = stream_->route(id);
        if (status_ && code == 109) {
            string cluster;
            // adopt takes over the reference that local_mcluster returned, so it is given back
            // when this if statement ends.
            if (auto local = Ref<OxMCluster, kDoCommandTag>::adopt(local_mcluster(kDoCommandTag))) {
                cluster = local->name();
            } else {
                dprintfx(
                    D_ALWAYS,
                    "%s: Unable to find local cluster information to send with transaction %s for step %s "
                    "to schedd at %s.\n",
                    kFn, name_.c_str(), id.c_str(), target_name(*this));
            }
            // The name is written even when no local cluster was found, so the record keeps the
            // same fields in the same places.
            status_ = stream_->route(cluster);
            if (status_) status_ = stream_->route32(step_->dispatch_time_);
        }
        if (status_ && code == 110) {
            // Without any added cluster an empty list is sent; the field itself is not left out.
            if (!run_clusters_) run_clusters_ = std::make_unique<Vector<string>>(0, 5);
            status_ = run_clusters_->route(*stream_);
        }
        if (status_) {
            // The step is routed under its own flag: code 110 is 0x6e, which gives 0x3200006e. The
            // flag goes back to 0 straight after, so it does not apply to what follows on the
            // stream.
            stream_->setRouteFlag((static_cast<unsigned>(code) & 0xffffffu) + kJobStartRoute);
            Element* const e = step_.get();
            status_ = stream_->route(e);
            stream_->setRouteFlag(0);
        }
    }
    // The step and machine locks are already free here, so ending the record and waiting for the
    // acknowledgement do not hold up the negotiation cycle.
    if (status_) status_ = stream_->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send %s command to schedd on %s for step %s.\n", name_.c_str(),
                 target_name(*this), id.c_str());
        return;
    }
    // The flag is tested first so that the time is formatted only when the line will be logged.
    if (dprintf_flag_is_set(kPrioFlag)) {
        char when[kNlsTimeSize];
        dprintfx(kPrioFlag, "Sent %s (%d) to schedd on %s for step %s, dispatched at %s.\n", name_.c_str(),
                 code, target_name(*this), id.c_str(),
                 dispatched ? NLS_Time_r(when, static_cast<time_t>(dispatched)) : "UNKNOWN");
    }
    int ack = -1;
    status_ = receive_ack(ack);
    if (!status_) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", name_.c_str(), target_name(*this));
        return;
    }
    dprintfx(kPrioFlag, "Received ack=%d from %s for %s\n", ack, name_.c_str(), id.c_str());
    if (ack != 1) {
        // The schedd will not start the step: left Pending it would wait for a report that never comes.
        dprintfx(D_ALWAYS, "Schedd on %s refused %s for step %s (ack=%d); the step is given up.\n",
                 target_name(*this), name_.c_str(), id.c_str(), ack);
        // status_ stays nonzero, so a refusal counts as a finished attempt and is not resent. No
        // step or queue lock may be held here, because giveUp takes them itself.
        giveUp("JobStartCommand::do_command");
        return;
    }
    // Only the ordinary start moves the step to Starting here; with 109 and 110 its state is left
    // as it is.
    if (code != 3) return;
    step_->lock().p();
    // A report may have moved the step on while the acknowledgement was awaited, so only a step
    // still Pending is changed; otherwise the newer state would be overwritten.
    if (step_->state() == Step::PENDING) step_->state(Step::STARTING);
    step_->lock().v();
}

// Decides what becomes of the order after a failed attempt: 1 sends it again, 0 drops it. Each
// path that answers 0 calls giveUp first, so a step still Pending goes back to Idle and is not
// left waiting without an order.
int JobStartCommand::reInit(int) {
    static constexpr const char* kFn = "virtual int JobStartCommand::reInit(int)";
    const char* queue_name = queue() ? queue()->name().c_str() : target_name(*this);
    const string& id = step_->id();
    // A step that left Pending while the attempt was out (given up, or moved on by a report) must not be
    // started by a resend: the give-up only logs it and drops the order.
    if (!is_pending(step_.get())) {
        giveUp("JobStartCommand::reInit");
        return 0;
    }
    bool retry = false;
    if (distributed(step_.get())) {
        // With a limit of 2, the first two failures are retried and the third gives up. A
        // distributed step is judged by this count alone, without looking at the schedd's status.
        retry = ++retry_count_ <= retry_limit_;
    } else {
        cmMachine* schedd = step_->scheddMachine();
        bool up = false;
        if (schedd) {
            dprintfx(kLockFlag, "%s: Requesting shared lock for machine %s.\n", kFn, schedd->name().c_str());
            // The machine's lock is held only to read the status. It must be free before giveUp,
            // which takes the queue and step locks, since machine locks rank before a step's.
            schedd->lock().pr();
            dprintfx(kLockFlag, "%s: Acquired shared lock for machine %s.\n", kFn, schedd->name().c_str());
            up = schedd->hasStatus(cmMachine::kScheddUp);
            schedd->lock().v();
            dprintfx(kLockFlag, "%s: Released lock for machine %s.\n", kFn, schedd->name().c_str());
        }
        // A step without a schedd machine lands here too, as up was never set.
        if (!up) {
            dprintfx(D_ALWAYS,
                     "%s: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be "
                     "retried.\n",
                     name_.c_str(), id.c_str(), schedd ? schedd->name().c_str() : target_name(*this));
            giveUp("JobStartCommand::reInit");
            return 0;
        }
        // A schedd that stays up but never takes the order would keep it for ever: the bound holds here too.
        retry = ++retry_count_ <= retry_limit_;
    }
    if (retry) {
        dprintfx(
            kRetryFlag,
            "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. Retry count = %d.\n",
            kFn, name_.c_str(), queue_name, id.c_str(), retry_count_);
        return 1;
    }
    dprintfx(kRetryFlag,
             "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving up.\n", kFn,
             name_.c_str(), queue_name, id.c_str(), retry_count_);
    giveUp("JobStartCommand::reInit");
    return 0;
}

// Takes a step that is still Pending back to Idle and files it again for a later cycle. The locks
// come in a fixed order, configuration, queues, step, and the queues stay locked throughout so
// that other holders of that lock do not see the step half moved. Calling it for a step no longer
// Pending changes nothing and logs a line.
void JobStartCommand::giveUp(const char* who) {
    cmQueues* queues = cmQueues::the();
    QueueHost* host = QueueHost::the();
    // Filing the step again evaluates its SYSPRIO, which reads the configuration; the queue thread holds
    // no configuration lock once the order has read from the schedd.
    ConfigWorkHold config;
    config.take();
    if (queues) queues->lockQueues(who);
    step_->lock().p();
    // Tested under the write lock, because the caller's own look at the state was made under a
    // lock since released. It also makes a second call harmless: the first one left the step Idle.
    if (step_->state() == Step::PENDING) {
        // The step leaves its queue and its user group while it still has the old state, and is
        // filed again only after the state is Idle. Changing the state first would alter a step
        // that is still filed as Pending.
        cmQueues::dequeue_step(step_.get());
        step_->dequeue_usergroup();
        if (step_->state() != Step::IDLE) step_->state(Step::IDLE);
        cmQueues::add_to_user(step_.get());
        if (host) host->manageWallClockQueue(step_.get());
        cmQueues::enqueue_step(step_.get());
        step_->dispatched(0);
        // With a maximum delay of 0 or less no cycle is requested here, and the step stays queued
        // as Idle.
        if (host && host->maxCycleDelay() > 0) {
            dprintfx(kNegotiateFlag, "%s: requests NEGOTIATOR CYCLE\n", who);
            host->requestCycle();
        }
    } else {
        dprintfx(D_ALWAYS, "Step %s is not pending when %s command aborted.\n", step_->id().c_str(),
                 name_.c_str());
    }
    step_->lock().v();
    if (queues) queues->unlockQueues(who);
}

// ---- step orders ----

void JobFlagsCommand::do_command() {
    // The id is sent first, then the flags and hold times under one read lock, so they all
    // describe the same moment.
    string id = step_->id();
    dprintfx(kPrioFlag, "Sent JOB_FLAGS (%d) for %s\n", command(), id.c_str());
    status_ = stream_->route(id);
    if (status_) {
        StepReadLock hold(step_.get());
        // Only the flags in kSentFlags go to the schedd; the others are masked out and do not
        // leave this daemon.
        int flags = step_->flags_ & kSentFlags;
        dprintfx(kPrioFlag, "Sending _flags value %x for %s to Schedd\n", static_cast<unsigned>(flags),
                 id.c_str());
        status_ = stream_->route(flags);
        const int version = remoteVersion();
        // The record grows with the schedd's version: 159 gets only the flags, 160 also the user
        // hold time and start, and 161 the system hold start as well. An older schedd must not be
        // sent fields it does not read.
        if (status_ && version >= 160) {
            int64_t held = step_->user_hold_time_;
            // The start time counts only while its hold flag is set; without the flag 0 is sent,
            // whatever an earlier hold left in the field.
            int64_t user_start = (step_->flags_ & Step::kFlagUserHold) ? step_->user_hold_start_ : 0;
            status_ = stream_->route32(held);
            if (status_) status_ = stream_->route32(user_start);
        }
        if (status_ && version >= 161) {
            int64_t system_start = (step_->flags_ & Step::kFlagSystemHold) ? step_->system_hold_start_ : 0;
            status_ = stream_->route32(system_start);
        }
    }
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", "JOB_FLAGS", target_name(*this));
        return;
    }
    int ack = -1;
    status_ = end_and_read_ack(*this, *stream_, ack, "JOB_FLAGS");
    // Only an acknowledgement of 1 is a success. With ack=0 the exchange itself worked, yet
    // status_ becomes 0 and the order is up for a resend through reInit.
    if (status_ && ack != 1) status_ = 0;
}

int JobFlagsCommand::reInit(int) {
    return resends_.again(*this, ("JOB_FLAGS for step " + step_->id()).c_str());
}

void JobPrioCommand::do_command() {
    string id = step_->id();
    dprintfx(kPrioFlag, "Sent JOB_PRIO (%d) for %s\n", command(), id.c_str());
    status_ = stream_->route(id);
    if (status_) {
        StepReadLock hold(step_.get());
        StepVars* v = step_->stepVars();
        // A step without StepVars sends priority 0, so the field is present in either case.
        int prio = v ? v->user_priority_ : 0;
        status_ = stream_->route(prio);
    }
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", "JOB_PRIO", target_name(*this));
        return;
    }
    int ack = -1;
    status_ = end_and_read_ack(*this, *stream_, ack, "JOB_PRIO");
    // As with the flags, an answer other than 1 turns a completed exchange into a failed attempt.
    if (status_ && ack != 1) status_ = 0;
}

int JobPrioCommand::reInit(int) {
    return resends_.again(*this, ("JOB_PRIO for step " + step_->id()).c_str());
}

// No acknowledgement is read for this order: status_ tells only whether the record went out, not
// whether the schedd accepted it.
void JobEligibleCommand::do_command() {
    string id = step_->id();
    dprintfx(kPrioFlag, "Sent JOB_ELIGIBLE_TIME (%d) for %s\n", command(), id.c_str());
    status_ = stream_->route(id);
    if (status_) {
        StepReadLock hold(step_.get());
        // The low 32 bits, as the schedd keeps them.
        int when = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(step_->eligible())));
        // The value is cut to 32 bits, so 4294967301 (2 to the power 32, plus 5) goes out as 5.
        status_ = stream_->route(when);
    }
    if (status_) status_ = stream_->endofrecord(TRUE);
    if (!status_)
        dprintfx(D_ALWAYS, "Cannot send JOB_ELIGIBLE_TIME data to schedd on %s\n", target_name(*this));
}

int JobEligibleCommand::reInit(int) {
    return resends_.again(*this, ("JOB_ELIGIBLE_TIME for step " + step_->id()).c_str());
}

void JobTerminateCommand::do_command() {
    string id = step_->id();
    {
        // The lock covers the log line alone. What is routed below is the copied id and the
        // order's own fields, so no step lock is held while writing.
        StepReadLock hold(step_.get());
        dprintfx(kPrioFlag, "Sent %s (%d) for %s by %s\n", orderName(), command(), id.c_str(), who_.c_str());
    }
    status_ = stream_->route(id);
    if (status_) status_ = stream_->route(who_);
    if (status_) status_ = stream_->route(mode_);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", orderName(), target_name(*this));
        return;
    }
    int ack = -1;
    status_ = end_and_read_ack(*this, *stream_, ack, orderName());
    // A refused termination is treated like a failed send and comes back through reInit until the
    // resend limit is reached.
    if (status_ && ack != 1) status_ = 0;
}

int JobTerminateCommand::reInit(int) {
    return resends_.again(*this, (string(orderName()) + " for step " + step_->id()).c_str());
}

// The id and the machine names are copied here, so sending reads neither the step nor the caller's
// vector. A null step gives an empty id.
MachineDownCommand::MachineDownCommand(cmStep* step, const Vector<string>& machines)
    : OutboundStepTransAction(2, 1, step), step_id_(step ? step->id() : string()) {
    // Each write is at the index equal to the current size, which makes the vector grow by one.
    for (int i = 0; i < machines.size(); ++i) machines_[i] = machines[i];
}

// The id and the list travel as elements, not as plain strings, in this order. The two elements
// are made here and must be discarded here, on failure as well as on success.
void MachineDownCommand::do_command() {
    dprintfx(kPrioFlag, "Sent MachineDown transaction for %s\n", step_id_.c_str());
    Element* id_element = Element::allocate_string(step_id_);
    std::vector<string> names;
    names.reserve(static_cast<size_t>(machines_.size()));
    for (int i = 0; i < machines_.size(); ++i) names.push_back(machines_[i]);
    Element* list = Element::allocate_array(names);
    status_ = stream_->route(id_element);
    // Discarded before status_ is tested, so a failed send does not leak it; the list below is
    // handled the same way.
    Element::discard(id_element);
    if (status_) status_ = stream_->route(list);
    Element::discard(list);
    if (status_) status_ = stream_->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send MachineDown command to schedd on %s\n", target_name(*this));
        return;
    }
    int ack = -1;
    status_ = receive_ack(ack);
    if (!status_) {
        dprintfx(D_ALWAYS, "Error receiving MachineDown ack from %s\n", target_name(*this));
        return;
    }
    // The value is only logged. Any acknowledgement that arrives ends the order as delivered,
    // unlike the orders that insist on 1.
    dprintfx(kPrioFlag, "Received ack=%d from MachineDown for %s\n", ack, step_id_.c_str());
}

int MachineDownCommand::reInit(int) {
    return resends_.again(*this, ("MachineDown for step " + step_id_).c_str());
}

// The order keeps no reference to the step: the id and the messages are taken now, and later
// changes to the step's messages are not sent. A null step leaves both empty.
JobNotRunCommand::JobNotRunCommand(cmStep* step) : OutboundTransAction(65, 1) {
    if (!step) return;
    step_id_ = step->id();
    step->getMessages(messages_);
}

void JobNotRunCommand::do_command() {
    dprintfx(kPrioFlag, "Sent JOB_NOTRUN (%d) for %s\n", command(), step_id_.c_str());
    status_ = stream_->route(step_id_);
    if (status_) status_ = stream_->route(messages_);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", "JOB_NOTRUN", target_name(*this));
        return;
    }
    int ack = -1;
    status_ = end_and_read_ack(*this, *stream_, ack, "JOB_NOTRUN");
    // The messages stay in the order, so a resend after a refusal carries the same text.
    if (status_ && ack != 1) status_ = 0;
}

int JobNotRunCommand::reInit(int) {
    return resends_.again(*this, ("JOB_NOTRUN for step " + step_id_).c_str());
}

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(const string& stepId, const string& preemptedBy,
                                                             int orderValue)
    : OutboundTransAction(95, 1), step_id_(stepId), preempted_by_(preemptedBy), order_value_(orderValue) {
    // The same route nibbles, 3 and 2, as the job start order sets in queueFor.
    setHighRouteNibble(3);
    setSecondRouteNibble(2);
}

// The three fields are routed in a fixed order, each only if the one before it went through; the
// first failure ends the attempt without waiting for an acknowledgement.
void PreemptJobOutboundTransaction::do_command() {
    status_ = stream_->route(step_id_);
    if (status_) status_ = stream_->route(preempted_by_);
    if (status_) status_ = stream_->route(order_value_);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", "Preempt command", target_name(*this));
        return;
    }
    int ack = -1;
    status_ = end_and_read_ack(*this, *stream_, ack, "Preempt command");
    // An acknowledgement other than 1 counts as a failed attempt, so the preemption is sent again
    // within the limit.
    if (status_ && ack != 1) status_ = 0;
}

int PreemptJobOutboundTransaction::reInit(int) {
    return resends_.again(*this, ("PreemptJob for step " + step_id_).c_str());
}

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(const string& stepId)
    : OutboundTransAction(96, 1), step_id_(stepId) {
    setHighRouteNibble(3);
    setSecondRouteNibble(2);
}

// Only the step id is sent, from the order's own copy, so no step lock is needed.
void ResumeJobOutboundTransaction::do_command() {
    status_ = stream_->route(step_id_);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", "Resume command", target_name(*this));
        return;
    }
    int ack = -1;
    status_ = end_and_read_ack(*this, *stream_, ack, "Resume command");
    if (status_ && ack != 1) status_ = 0;
}

int ResumeJobOutboundTransaction::reInit(int) {
    return resends_.again(*this, ("Resume for step " + step_id_).c_str());
}

void StepLimitOutboundTransaction::do_command() {
    // The text depends on one comparison: any type other than kHardWallClock is logged as the soft
    // limit.
    dprintfx(kLimitFlag, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", command(),
             limit_type_ == kHardWallClock ? "Hard Wall Clock" : "Soft Wall Clock", step_id_.c_str(),
             target_name(*this));
    status_ = stream_->route(step_id_);
    if (status_) status_ = stream_->route(limit_type_);
    if (status_) status_ = stream_->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", target_name(*this));
        return;
    }
    int ack = -1;
    status_ = receive_ack(ack);  // the value says nothing
    // Only a missing acknowledgement fails the attempt. An answer of 0 is accepted here, where the
    // preempt and resume orders would be sent again.
    if (!status_) dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", target_name(*this));
}

int StepLimitOutboundTransaction::reInit(int) {
    return resends_.again(*this, ("STEP_LIMIT for step " + step_id_).c_str());
}
