// The job-state reports: their reception on the connection's thread and their deferred work on the
// negotiator thread.
#include "cm/transactions/JobStateReports.h"

#include <initializer_list>
#include <new>

#include "cm/Scheduler.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/orders/StepOrders.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/queues/cmTimedQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "cm/transactions/TransactionHost.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "log/TextFormat.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "util/Ref.h"

namespace {

constexpr uint64_t kArrivalFlag = 1ULL << 10;  // "Got <report> command"
constexpr uint64_t kRejectFlag = 1ULL << 14;   // the reject queue
constexpr uint64_t kRejectedFlag = 1ULL << 15;
constexpr uint64_t kPrioFlag = D_PRIO;         // bit 17
constexpr uint64_t kHandlerFlag = D_HANDLERS;  // bit 41: "@@@"
constexpr uint64_t kQueuesFlag = D_QUEUES;     // bit 26
constexpr char kSource[] = "cm/NegotiatorCmd";
constexpr char kRejectionTag[] = "cmStep rejected machines";
constexpr char kAddRejectionTag[] = "addRejection";

const char* sid(const cmStep* step) {
    return step->id().c_str();
}

bool in(int state, std::initializer_list<int> states) {
    for (int s : states)
        if (s == state) return true;
    return false;
}

// The states a rejection or a vacate takes a step out of.
bool onMachines(int state) {
    return in(state, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::VACATE_PENDING, Step::PREEMPTED,
                      Step::PREEMPT_PENDING, Step::RESUME_PENDING});
}

// A step that runs across clusters, for which an Idle step may still be vacated: on a LOCAL cluster a
// distributed step, on the MAIN cluster a scale-across step.
// Stand-in: the multicluster keeps no records of its members yet, so this cluster is never LOCAL (and
// never MAIN either: scale_across_main answers false).
bool scaleAcrossStep(cmStep* step) {
    return scale_across_main() && step->scaleAcross();
}

bool backfill() {
    return Scheduler::current() && Scheduler::current()->policy() == 1;
}

// The step's write lock, traced, and recorded for the queue code (which gives it up around machine
// trees, whose locks rank before a step's).
class StepWriteLock {
  public:
    StepWriteLock(cmStep* step, const char* who) : step_(step), who_(who) {
        dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", who_, 0, sid(step_),
                 0);
        taken_ = step_lock_order::lock(step_);
        dprintfx(D_LOCKS, "%s: Got Step write lock, value = %d\n", who_, 0);
    }
    ~StepWriteLock() { release(); }
    StepWriteLock(const StepWriteLock&) = delete;
    StepWriteLock& operator=(const StepWriteLock&) = delete;

    void release() {
        if (!taken_) return;
        taken_ = false;
        dprintfx(D_LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", who_, 0, sid(step_), 0);
        step_lock_order::unlock(step_);
    }

  private:
    cmStep* step_;
    const char* who_;
    bool taken_ = false;
};

// The common tail of the works that take a step off its machines (completed, vacated, removed, rejected),
// run after the state change: the step is filed for its new state and leaves the scheduler's books.
void endStep(cmStep* step) {
    QueueHost* host = QueueHost::the();
    if (Scheduler* s = Scheduler::current()) s->manage_wallclockqueue(step);
    if (step->flags_ & cmStep::kFlagImmediate) {
        SimpleVector<cmStep*>& list = cmQueues::the()->immediate_steps_list;
        for (int i = 0; i < list.size(); ++i)
            if (list[i] == step) {
                list.remove(i);
                break;
            }
    }
    if (backfill()) {
        JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
        StartingCMStepContainer* waiting = nullptr;
        {
            // The collection's lock ranks before a step's.
            step_lock_order::Gap gap;
            collection.lock().p();
            waiting = collection.terminateSuccessEventHandler(step);
            collection.lock().v();
        }
        cmQueues::enqueue_step(step);
        if (waiting) {
            // The preemptor starts (or re-books its victims) under their own locks and the collection's:
            // the ended step's is given up meanwhile.
            step_lock_order::Gap gap;
            collection.lock().p();
            collection.postTerminateSuccessEventHandler(step, waiting);
            collection.lock().v();
        }
    } else {
        cmQueues::enqueue_step(step);
    }
    step->dispatched(0);
    host->wantCycle();
}

// Files the rejection of the step by the machine in the reject queue and the step's list. A rejection of
// the same step by the same machine that is still queued is renewed instead: the reject-defer interval
// starts again. REQUIRES: "Update Queues" and the step's write lock held.
void addRejection(cmStep* step, cmMachine* machine) {
    UiList<RejectedStepMach>& rejections = step->rejectedMachines();
    UiList<RejectedStepMach>::cursor_t cur = nullptr;
    for (RejectedStepMach* r = rejections.next(cur); r; r = rejections.next(cur)) {
        if (r->machine() != machine || !cmQueues::the()->RejectQueue.is_queued(r)) continue;
        Ref<RejectedStepMach, kAddRejectionTag> held(r);
        cmQueues::the()->RejectQueue.dequeue(r);
        cmQueues::the()->RejectQueue.enqueue(r);
        dprintfx(D_ALWAYS, "Job %s for machine %s already in reject queue: its rejection starts again.\n",
                 sid(step), machine->name().c_str());
        return;
    }
    auto* fresh = new (std::nothrow) RejectedStepMach(step, machine);
    if (!fresh) OXEXCEPT(kSource, "No storage for creation of rejected_step_mach.");
    Ref<RejectedStepMach, kAddRejectionTag> rec(fresh);
    if (!cmQueues::the()->RejectQueue.enqueue(rec.get()))
        OXEXCEPT(kSource, "Job %s for machine %s already in reject queue.", sid(step),
                 machine->name().c_str());
    // The step's list holds a reference of its own; the reject queue drops it when it lets the entry go.
    rec->get_ref(kRejectionTag);
    rejections.insert_last(rec.get());
}

// The machine that rejected the step, with a reference for the caller, or null when it is none the
// central manager can tell. REQUIRES: the step's lock held.
Ref<cmMachine, nullptr> rejectingMachine(cmStep* step) {
    string name = step->reportData().rejectingMachine;
    const std::vector<cmMachine*>& run = step->runMachines();
    const int assigned = step->runMachineCount();
    bool listed = false;
    for (int i = 0; i < assigned && i < static_cast<int>(run.size()) && !listed; ++i)
        listed = run[i] && run[i]->name() == name;
    if (!listed) {
        dprintfx(D_ALWAYS,
                 "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
                 name.c_str(), sid(step));
        if (step->nodes().count() == 1 && assigned > 0 && !run.empty() && run[0]) name = run[0]->name();
    }
    auto found = Ref<Machine, nullptr>::adopt(Machine::find_machine(name.c_str()));
    if (auto* m = dynamic_cast<cmMachine*>(found.get())) {
        (void)found.release();
        return Ref<cmMachine, nullptr>::adopt(m);
    }
    dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", name.c_str());
    if (assigned == 1 && !run.empty() && run[0]) return Ref<cmMachine, nullptr>(run[0]);
    return {};
}

// Lets the records at a max-queued limit take in their held-back steps once the step no longer counts
// as idle. REQUIRES: "Update Queues" held, no step lock.
void retestMaxQueued(cmStep* step) {
    UserRec* user = step->userRec();
    GroupRec* group = step->groupRec();
    AuxClassRec* uclass = step->userClassRec();
    if (user && user->atMax() && user->test_maxqueued_user(1)) user->check_maxqueued_user();
    if (group && group->atMax() && group->test_maxqueued_group(1)) group->check_maxqueued_group();
    if (uclass && uclass->at_max && uclass->test_maxqueued(1)) uclass->check_maxqueued();
}

// The step's dispatch time as the log shows it.
const char* timeText(char* buffer, int64_t t) {
    return t == 0 ? "UNKNOWN" : NLS_Time_r(buffer, static_cast<time_t>(t));
}

}  // namespace

// ---- reception ----

struct JobStateReport::Kind {
    const char* name;   // the report's name in its log lines: "JobStarted"
    AllCommands code;   // the code recorded (a Remote code is recorded under its local one)
    bool dispatchTime;  // the record carries the dispatch time
    bool compared;      // ... and the step must have it
    int queryState;     // what queries show until the update is applied
    // The report's fit with the step beyond the dispatch time (null: none); logs a refusal.
    bool (*fits)(cmStep* step);
};

namespace {

bool startedFits(cmStep* step) {
    if (in(step->state(), {Step::PENDING, Step::STARTING})) return true;
    dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", sid(step));
    return false;
}

bool rejectedFits(cmStep* step) {
    if (onMachines(step->state())) return true;
    dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n", sid(step));
    return false;
}

bool vacatedFits(cmStep* step) {
    if (onMachines(step->state())) return true;
    const bool across = scaleAcrossStep(step);
    if (across && step->state() == Step::IDLE) return true;
    dprintfx(
        D_ALWAYS,
        "Step %s found neither pending, starting, running, vacate pending preempt pending, preempted, nor "
        "resume pending by JobVacated command.\n",
        sid(step));
    if (across)
        dprintfx(D_ALWAYS, "Also, scale-across step %s is not found idle by JobVacated command.\n",
                 sid(step));
    return false;
}

const JobStateReport::Kind kStarted{"JobStarted", JOB_STARTED, true, true, Step::RUNNING, startedFits};
const JobStateReport::Kind kStarting{"JobStarting", STARTING_JOB, false, false, Step::STARTING, nullptr};
const JobStateReport::Kind kResumed{"JobResumed", RESUMED_JOB, false, false, Step::STARTING, nullptr};
const JobStateReport::Kind kCompleted{"JobCompleted", JOB_COMPLETED, true, true, Step::COMPLETED, nullptr};
const JobStateReport::Kind kRemoved{"JobRemoved", JOB_REMOVED, true, false, Step::REMOVED, nullptr};
const JobStateReport::Kind kRejected{"JobRejected", JOB_REJECTED, true, true, Step::IDLE, rejectedFits};
const JobStateReport::Kind kPreempted{"JobPreempted", PREEMPTED_JOB, false, false, -1, nullptr};
const JobStateReport::Kind kVacated{"JobVacated", JOB_VACATED, true, true, Step::IDLE, vacatedFits};

}  // namespace

JobStateReport::JobStateReport(OxStream& stream, Machine* machine, const Kind& kind)
    : InboundScheddTransAction(stream, machine), kind_(kind) {}

void JobStateReport::set_thread_control() {
    Thread::loseControl();
}

void JobStateReport::do_command() {
    const char* name = kind_.name;
    const AllCommands code = kind_.code;
    // Only the daemons of a schedd machine report; the step's own schedd is checked once it is found.
    if (!acceptReport(name)) {
        status_ = 0;
        return;
    }
    dprintfx(kArrivalFlag, "Got %s command\n", name);

    string id;
    const int id_read = stream_->route(id);
    if (!id_read) {
        if (code == JOB_STARTED || code == STARTING_JOB || code == RESUMED_JOB || code == PREEMPTED_JOB)
            dprintfx(D_ALWAYS, "Got %s command for %s\n", name, "");
        dprintfx(D_ALWAYS, "Cannot receive stepid for %s command\n", name);
        return;
    }
    if (code == JOB_STARTED) dprintfx(kHandlerFlag, "@@@ RemoteJobStarted stepid %s\n", id.c_str());

    int64_t dispatched = 0;
    if (kind_.dispatchTime && !stream_->route32(dispatched)) {
        dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s %s command\n", id.c_str(), name);
        return;
    }

    // The report's own field. Each is needed to apply the report, so a record without it is not
    // applied at all; the schedd, without a reply, sends it again.
    int completion = 0;
    string rejecting;
    int hold_flag = 0;
    switch (code) {
        case JOB_COMPLETED:
            dprintfx(kPrioFlag, "Got JobCompleted command for %s\n", id.c_str());
            dprintfx(kHandlerFlag, "@@@ JobCompleted stepid %s\n", id.c_str());
            if (!stream_->route(completion)) {
                dprintfx(D_ALWAYS, "Cannot receive JobCompleted completion code for step %s\n", id.c_str());
                return;
            }
            break;
        case JOB_REJECTED:
            if (!stream_->route(rejecting)) {
                dprintfx(D_ALWAYS,
                         "Cannot receive rejecting machine name for JobRejected command for step %s\n",
                         id.c_str());
                return;
            }
            break;
        case JOB_VACATED:
            if (remoteVersion() > 201 && !stream_->route(hold_flag)) {
                dprintfx(D_ALWAYS, "Cannot receive hold_and_vacate flag for JobVacated command\n");
                return;
            }
            break;
        case STARTING_JOB:
            dprintfx(kHandlerFlag, "@@@ RemoteStartingJob stepid %s\n", id.c_str());
            break;
        case RESUMED_JOB:
            dprintfx(kHandlerFlag, "@@@ ResumedJob stepid %s\n", id.c_str());
            break;
        case PREEMPTED_JOB:
            dprintfx(kHandlerFlag, "@@@ PreemptedJob stepid %s\n", id.c_str());
            break;
        case JOB_REMOVED:
            dprintfx(kHandlerFlag, "@@@ JobRemoved stepid %s\n", id.c_str());
            break;
        default:
            break;
    }

    // Received: the schedd need not send it again, whatever becomes of it.
    send_ack(1);

    switch (code) {
        case JOB_STARTED:
        case STARTING_JOB:
        case RESUMED_JOB:
        case PREEMPTED_JOB:
            dprintfx(kPrioFlag, "Got %s command for %s errorCode %d \n", name, id.c_str(), id_read);
            break;
        case JOB_REMOVED:
            dprintfx(kPrioFlag, "Got JobRemoved command for %s\n", id.c_str());
            break;
        case JOB_REJECTED:
            dprintfx(kRejectedFlag | kPrioFlag, "Got JobRejected command for %s on machine \"%s\"\n",
                     id.c_str(), rejecting.c_str());
            dprintfx(kHandlerFlag, "@@@ RemoteJobRejected stepid %s  machine %s\n", id.c_str(),
                     rejecting.c_str());
            break;
        case JOB_VACATED:
            dprintfx(kPrioFlag,
                     hold_flag ? "Got JobHoldAndVacate command for %s\n" : "Got JobVacated command for %s\n",
                     id.c_str());
            dprintfx(kHandlerFlag, "@@@ JobVacated stepid %s\n", id.c_str());
            break;
        default:
            break;
    }

    TransactionHost* transactions = TransactionHost::the();
    auto held = Ref<cmStep, nullptr>::adopt(
        transactions ? find_step_by_id(cmQueues::the()->global_steppath, id.c_str()) : nullptr);
    cmStep* step = held.get();
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", id.c_str(), name);
        return;
    }

    {
        StepWriteLock lock(step, "virtual void JobStateReport::do_command()");
        // A schedd speaks for the steps it holds and for no other schedd's.
        if (step->scheddMachine() != cmmachine()) {
            dprintfx(D_ALWAYS, "Step %s is not a step of schedd %s: %s refused.\n", sid(step),
                     cmmachine()->name().c_str(), name);
            lock.release();
            return;
        }
        if (kind_.compared && step->dispatch_time_ != dispatched) {
            char mine[kNlsTimeSize];
            char theirs[kNlsTimeSize];
            dprintfx(D_ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n",
                     sid(step), timeText(mine, step->dispatch_time_), timeText(theirs, dispatched));
            lock.release();
            return;
        }
        if (kind_.fits && !kind_.fits(step)) {
            lock.release();
            return;
        }
        if (kind_.queryState >= 0) step->stateForQuery(kind_.queryState);
        cmStep::ReportData& data = step->reportData();
        if (code == JOB_COMPLETED) data.completionCode = completion;
        if (code == JOB_REJECTED) data.rejectingMachine = rejecting;
        // Every vacate says whether it holds the step, so a plain one ends an earlier request.
        if (code == JOB_VACATED) data.holdAndVacate = hold_flag != 0;
    }
    // The lookup's reference passes to the update.
    transactions->pendingStatusUpdate(held.release(), code);
}

JobStartedCommand::JobStartedCommand(OxStream& stream, Machine* machine)
    : JobStateReport(stream, machine, kStarted) {}
JobStartingInboundTransaction::JobStartingInboundTransaction(OxStream& stream, Machine* machine)
    : JobStateReport(stream, machine, kStarting) {}
JobResumedInboundTransaction::JobResumedInboundTransaction(OxStream& stream, Machine* machine)
    : JobStateReport(stream, machine, kResumed) {}
JobCompletedCommand::JobCompletedCommand(OxStream& stream, Machine* machine)
    : JobStateReport(stream, machine, kCompleted) {}
JobRemovedCommand::JobRemovedCommand(OxStream& stream, Machine* machine)
    : JobStateReport(stream, machine, kRemoved) {}
JobRejectedCommand::JobRejectedCommand(OxStream& stream, Machine* machine)
    : JobStateReport(stream, machine, kRejected) {}
JobVacatedCommand::JobVacatedCommand(OxStream& stream, Machine* machine)
    : JobStateReport(stream, machine, kVacated) {}
JobPreemptedInboundTransaction::JobPreemptedInboundTransaction(OxStream& stream, Machine* machine)
    : JobStateReport(stream, machine, kPreempted) {}

// ---- the deferred works ----

void JobStartedCommand::do_work(cmStep* step) {
    {
        StepWriteLock lock(step, "static void JobStartedCommand::do_work(cmStep*)");
        if (!in(step->state(), {Step::PENDING, Step::STARTING})) {
            dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", sid(step));
            return;
        }
        cmQueues::dequeue_step(step);
        step->state(Step::RUNNING);
        cmQueues::enqueue_step(step);
    }
    if (backfill()) JobStartPreemptCollection::theInstance().startSuccessEventHandler(step);
    retestMaxQueued(step);
    QueueHost::the()->wantCycle();
}

void JobStartingInboundTransaction::do_work(cmStep* step) {
    StepWriteLock lock(step, "static void JobStartingInboundTransaction::do_work(cmStep*)");
    if (!in(step->state(), {Step::PENDING, Step::RESUME_PENDING})) {
        dprintfx(D_ALWAYS, "Step %s not found in pending or resume pending state by JobStarting command.\n",
                 sid(step));
        return;
    }
    cmQueues::dequeue_step(step);
    step->state(Step::STARTING);
    cmQueues::enqueue_step(step);
}

void JobResumedInboundTransaction::do_work(cmStep* step) {
    {
        StepWriteLock lock(step, "static void JobResumedInboundTransaction::do_work(cmStep*)");
        if (step->state() != Step::RESUME_PENDING) {
            dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobResumed command.\n",
                     sid(step));
            return;
        }
        cmQueues::dequeue_step(step);
        step->state(Step::RUNNING);
        cmQueues::enqueue_step(step);
        if (backfill()) {
            // The time the step spent preempted is added to its end times.
            const int64_t preempted = step->reportData().preemptionTime;
            const int64_t d = preempted > 0 ? Clock::get().now() - preempted : 0;
            if (d > 0) {
                const int seconds =
                    d > cmStep::kNever ? static_cast<int>(cmStep::kNever) : static_cast<int>(d);
                step->adj_expected_end_time(seconds);
                step->adj_soft_limit_end_time(seconds);
                // The hard limit too: no time spent stopped counts against the step's wall clock.
                step->adj_hard_limit_end_time(seconds);
                if (Scheduler* s = Scheduler::current()) s->manage_wallclockqueue(step);
            }
        }
    }
    if (backfill()) JobStartPreemptCollection::theInstance().startSuccessEventHandler(step);
}

void JobPreemptedInboundTransaction::do_work(cmStep* step) {
    StepWriteLock lock(step, "static void JobPreemptedInboundTransaction::do_work(cmStep*)");
    if (step->state() != Step::PREEMPT_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n", sid(step));
        return;
    }
    if (step->isDstgStep()) {
        dprintfx(D_ALWAYS, "Step %s cannot be preempted since it is data stage step.\n", sid(step));
        return;
    }
    // It stays on its preempted queue: only the state changes.
    step->state(Step::PREEMPTED);
    dprintfx(0x20000, "Step %s state changed to preempted\n", sid(step));
    const int64_t now = Clock::get().now();
    step->reportData().preemptionTime = now;
    step->setPreemptionStartTime(now);
    if (!backfill()) return;
    step->preempt_used_resources();
    {
        // The collection's lock ranks before a step's.
        JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
        step_lock_order::Gap gap;
        collection.lock().p();
        collection.preemptSuccessEventHandler(step);
        collection.lock().v();
    }
    cmQueues::requeue_preempted_at(step, static_cast<int>(now));
    // The limits stop while the step is stopped: it leaves the wall-clock queues until it runs again.
    if (cmQueues* queues = cmQueues::the()) {
        queues->WallClockHardQueue.dequeue(step);
        queues->WallClockSoftQueue.dequeue(step);
    }
}

void JobCompletedCommand::do_work(cmStep* step) {
    StepWriteLock lock(step, "static void JobCompletedCommand::do_work(cmStep*)");
    if (!in(step->state(),
            {Step::PENDING, Step::STARTING, Step::RUNNING, Step::REMOVE_PENDING, Step::VACATE_PENDING,
             Step::PREEMPTED, Step::PREEMPT_PENDING, Step::RESUME_PENDING})) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempted, preempt pending, resume "
                 "pending, nor "
                 "remove pending by JobCompleted command.\n",
                 sid(step));
        return;
    }
    cmStep::ReportData& data = step->reportData();
    step->completion_code_ = data.completionCode;
    step->setExitCodeForDstgSteps();
    data.completionCode = 0;

    const bool trace = dprintf_flag_is_set(kQueuesFlag);
    if (trace) {
        dprintfx(kQueuesFlag, "Completing step %s\n", sid(step));
        dprintfx(kQueuesFlag, "\n");
        dprintfx(kQueuesFlag, "Queues before completing step\n");
        cmQueues::show_queues(step);
        dprintfx(kQueuesFlag, "\n");
    }
    cmQueues::dequeue_step(step);
    step->state(Step::COMPLETED);
    endStep(step);
    if (trace) {
        dprintfx(kQueuesFlag, "\n");
        dprintfx(kQueuesFlag, "Queues after completing step\n");
        cmQueues::show_queues(step);
        dprintfx(kQueuesFlag, "\n");
    }
}

void JobVacatedCommand::do_work(cmStep* step) {
    StepWriteLock lock(step, "static void JobVacatedCommand::do_work(cmStep*)");
    const bool across = scaleAcrossStep(step);
    QueueHost* host = QueueHost::the();

    if (step->reportData().holdAndVacate) {
        const int st = step->state();
        if (in(st, {Step::COMPLETED, Step::NOTRUN, Step::REMOVED, Step::REMOVE_PENDING, Step::CANCELED})) {
            dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(step));
        } else if (step->stepFlags() & Step::kFlagUserHold) {
            dprintfx(D_ALWAYS, "Step %s already on user hold\n", sid(step));
        } else {
            dprintfx(kPrioFlag, "processing hold_and_vacate for step %s.\n", sid(step));
            cmQueues::dequeue_step(step);
            step->setUserHold(1);
            cmQueues::enqueue_step(step);
            host->wantCycle();
            if (cmMachine* schedd = step->scheddMachine()) schedd->queueSchedd(new JobFlagsCommand(step));
        }
    }

    const int st = step->state();
    if (!onMachines(st) && !(across && st == Step::IDLE)) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume "
                 "pending "
                 "by JobVacated command.\n",
                 sid(step));
        if (across)
            dprintfx(D_ALWAYS, "Also, scale-across step %s is not found idle by JobVacated command.\n",
                     sid(step));
        return;
    }
    cmQueues::dequeue_step(step);
    step->setVacated(1);
    step->state(Step::IDLE);
    endStep(step);
    // Stand-in: scale-across is not built, so no distributed step is reported back to the main cluster.
}

void JobRemovedCommand::do_work(cmStep* step) {
    StepWriteLock lock(step, "static void JobRemovedCommand::do_work(cmStep*)");
    const int found = step->state();
    if (in(found, {Step::COMPLETED, Step::NOTRUN, Step::CANCELED, Step::TERMINATED})) {
        dprintfx(D_ALWAYS, "Step %s found already completed by JobRemoved command.\n", sid(step));
        return;
    }
    if (found == Step::REMOVED) {
        // Removed and Canceled share the completed queue: only the state moves on.
        step->state(Step::CANCELED);
        return;
    }
    cmQueues::dequeue_step(step);
    if (step->completion_date_ == 0) step->completion_date_ = Clock::get().now();
    step->state(Step::REMOVED);
    endStep(step);
    if (found == Step::REMOVE_PENDING && step->state() != Step::CANCELED) step->state(Step::CANCELED);
}

void JobRejectedCommand::do_work(cmStep* step) {
    TransactionHost* transactions = TransactionHost::the();
    StepWriteLock lock(step, "static void JobRejectedCommand::do_work(cmStep*)");
    if (!onMachines(step->state())) {
        dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n", sid(step));
        return;
    }
    cmQueues::dequeue_step(step);
    // The machines are read before the idle filing gives them back.
    if (transactions->externalScheduler() == 0 && !step->reportData().rejectingMachine.empty()) {
        if (const auto machine = rejectingMachine(step)) {
            dprintfx(kRejectFlag, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n",
                     sid(step), machine->name().c_str());
            addRejection(step, machine.get());
        }
    }
    step->state(Step::IDLE);
    if (backfill()) JobStartPreemptCollection::theInstance();
    endStep(step);
    step->reportData().rejectingMachine = "";
}
