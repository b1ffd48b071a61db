// The schedd state of a machine record: up, reset, down, its reports, and the verification of its steps.
#include <vector>

#include "cm/NegotiatorCmd.h"
#include "cm/machines/MachineHost.h"
#include "cm/machines/cmMachines.h"
#include "cm/orders/ReservationCmd.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/OxMCluster.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {

constexpr uint64_t kPrioFlag = D_PRIO;  // bit 17
constexpr uint64_t kLockFlag = D_LOCKS;
constexpr int kScheddDownState = 7;

bool backfill_policy() {
    return QueueHost::the() && QueueHost::the()->policy() == 1;
}

// The backfill scheduler's start-and-preempt collection's lock; null under the other policies.
Semaphore* start_collection_lock() {
    MachineHost* host = MachineHost::the();
    return host && backfill_policy() ? host->startCollectionLock() : nullptr;
}

void lock_queues(const char* who) {
    if (cmQueues* queues = cmQueues::the()) queues->lockQueues(who);
}

void unlock_queues(const char* who) {
    if (cmQueues* queues = cmQueues::the()) queues->unlockQueues(who);
}

}  // namespace

void cmMachine::schedd_up() {
    lock().p();
    setStatus(kReported, true);
    if (hasStatus(kScheddConnected)) {
        lock().v();
        return;
    }
    if (get_schedd_state() != 0) {
        set_connected(1);
        lock().v();
        return;
    }
    // "Update Queues" ranks before the machine's lock: give it up, take both, look again.
    lock().v();
    lock_queues("schedd_up");
    lock().p();
    if (!hasStatus(kScheddConnected)) {
        set_connected(1);
        if (get_schedd_state() == 0) schedd_reset(22);
    }
    unlock_queues("schedd_up");
    lock().v();
}

void cmMachine::schedd_reset(int code) {
    lock().assert_held(HeldFor::kWrite);
    if (!hasStatus(kScheddUp)) dprintfx(1, "Schedd on machine %s is up\n", name().c_str());
    set_schedd_state(0);
    setStatus(kScheddUp, true);
    set_time_stamp(Clock::get().now());

    OutboundTransAction* enable = nullptr;
    if (code == 22 && getLastKnownVersion() > 132) {
        queueSchedd(new SendAllReservationsOutboundTransaction);
        enable = new EnableNegotiatorQueueOutboundTransaction(118);
    }
    if (hasStatus(kSendAllActive)) {
        dprintfx(1, "New Send All Command not queued for machine %s because one is already active.\n",
                 name().c_str());
        if (enable) queueSchedd(enable);
    } else {
        setStatus(kSendAllActive, true);
        scheddSteps.scan(set_verify_on, nullptr, nullptr);
        queueSchedd(new SendAllJobsCommand(code == 180 ? 181 : 25));
        queueSchedd(enable ? enable : new EnableNegotiatorQueueOutboundTransaction(code == 180 ? 182 : 118));
    }

    const int version = getLastKnownVersion();
    if (version < 90) {
        dprintfx(1, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name().c_str());
        return;
    }
    if (code == 22 && version <= 132) queueSchedd(new SendAllReservationsOutboundTransaction);
}

void cmMachine::schedd_down() {
    static constexpr char kFn[] = "cmMachine::schedd_down";
    lock().assert_held(HeldFor::kWrite);
    if (hasStatus(kScheddUp)) dprintfx(1, "Schedd on machine %s is down\n", name().c_str());
    set_schedd_state(kScheddDownState);
    setStatus(kScheddUp, false);
    lock().v();

    cmQueues::dump_queues("User and group queues before remove from system queues\n");

    // The walk runs over a snapshot that holds a reference on each step: moving a step gives the tree's
    // lock up, and a step that leaves the tree meanwhile must not end the walk for the steps after it.
    std::vector<Ref<cmStep, kFn>> steps;
    dprintfx(kLockFlag, " LOCK: Requested lock for schedd_steppath in cmMachine::schedd_down\n");
    scheddSteps.lock().p();
    dprintfx(kLockFlag, " LOCK: Acquired lock for schedd_steppath in cmMachine::schedd_down\n");
    steps.reserve(static_cast<size_t>(scheddSteps.count()));
    for (cmStep* s = scheddSteps.first(); s; s = scheddSteps.next()) steps.emplace_back(s);
    scheddSteps.lock().v();
    dprintfx(kLockFlag, " LOCK: Released lock for schedd_steppath in cmMachine::schedd_down\n\n");

    Semaphore* collection_lock = start_collection_lock();
    MachineHost* host = MachineHost::the();
    for (auto& held : steps) {
        cmStep* step = held.get();
        // A step that left the tree meanwhile belongs to this schedd no more.
        if (!Ref<cmStep, nullptr>::adopt(scheddSteps.find_r(step))) {
            held.reset();
            continue;
        }
        // The collection ranks before a step's lock, so it is taken first for a step that may need it.
        const bool scale_across = step->scaleAcross() != 0;
        Semaphore* collection = scale_across ? collection_lock : nullptr;
        if (collection) collection->p();
        step->lock().p();
        step->setStepFlag(Step::kFlagScheddDown, true);
        const int st = step->state();
        if (!(step->marks() & cmStep::kMarkQueued) || st == Step::PENDING || st == Step::STARTING ||
            st == Step::RUNNING || st == Step::VACATE_PENDING) {
            step->lock().v();
            dprintfx(kPrioFlag, "Schedd is down for step %s, but no need to requeue step.\n",
                     step->id().c_str());
        } else {
            if (scale_across) {
                dprintfx(kPrioFlag, "Release resources held for scale-across step %s\n", step->id().c_str());
                if (collection) {
                    StartingCMStepContainer* handle = host->stepTerminated(step);
                    host->afterStepTerminated(step, handle);
                }
                // Stand-in: a step carries no scale-across resource allocations yet, so none are deleted.
            }
            dprintfx(kPrioFlag, "Moving step %s because schedd is down.\n", step->id().c_str());
            cmQueues::dequeue_step(step);
            cmQueues::enqueue_step(step);
            step->lock().v();
        }
        if (collection) collection->v();
        held.reset();
    }

    cmQueues::dump_queues("User and group queues after remove from system queues\n");
    lock().p();
}

int cmMachine::scheddInfo(OxStream& stream) {
    dprintfx(kPrioFlag, "SCHEDD update for \"%s\"\n", name().c_str());
    lock().p();
    stream.decode();
    const bool fenced = get_schedd_fenced() != 0;
    // The schedd sends its machine whole, with the startd's part at its defaults: the report is read aside
    // and only the schedd's state and job counts are taken, so that it never undoes the startd's report
    // (its state, load and running tasks). A fenced schedd's report is read and dropped.
    OxMachine report;
    Element* target = &report;
    const int rc = Element::route_decode(stream, target);
    if (rc && !fenced) takeScheddReport(report);
    if (!rc) {
        dprintfx(1, "Cannot receive machine from schedd\n");
        lock().v();
        return 0;
    }
    if (fenced) {
        dprintfx(1, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name().c_str());
        lock().v();
        return rc;
    }
    set_time_stamp(Clock::get().now());
    set_connected(1);
    // The report disagrees with the schedd's state here: up and not available, or available and not up.
    if ((get_schedd_state() == 0) != hasStatus(kScheddUp)) {
        lock().v();
        lock_queues("ScheddInfoCommand::do_command");
        lock().p();
        const bool up = hasStatus(kScheddUp);
        if (get_schedd_state() != 0 && up)
            schedd_down();
        else if (get_schedd_state() == 0 && !up)
            schedd_reset(22);
        unlock_queues("ScheddInfoCommand::do_command");
    }
    lock().v();
    return rc;
}

void cmMachine::machine_down() {
    lock().assert_held(HeldFor::kWrite);
    dprintfx(1, "Schedd on %s no longer available.\n", name().c_str());
    set_connected(0);
    set_schedd_state(kScheddDownState);
    set_time_stamp(Clock::get().now());
    if (hasStatus(kStartdAvailable)) {
        setStatus(kStartdAvailable, false);
        set_startd_state("Down");
        dprintfx(1, "Startd on machine %s is down\n", name().c_str());
        update_serverpath();
    }
    if (hasStatus(kScheddUp)) schedd_down();
}

int cmMachine::check_schedd() {
    lock().p();
    const bool up = hasStatus(kScheddUp);
    if (!up) {
        setStatus(kSendAllActive, false);
        scheddSteps.scan(set_verify_off, nullptr, nullptr);
    }
    lock().v();
    return up ? 1 : 0;
}

void cmMachine::set_verify_on(cmStep* step, void* a, void* b) {
    if (!step || a || b)
        OXEXCEPT("cm/cmMachine", "Invalid entry to set_verify_on (%p %p %p).", static_cast<void*>(step), a,
                 b);
    step->lock().p();
    step->setMark(cmStep::kMarkVerify, true);
    step->lock().v();
}

void cmMachine::set_verify_off(cmStep* step, void* a, void* b) {
    if (!step || a || b)
        OXEXCEPT("cm/cmMachine", "Invalid entry to set_verify_off (%p %p %p).", static_cast<void*>(step), a,
                 b);
    step->lock().p();
    step->setMark(cmStep::kMarkVerify, false);
    step->lock().v();
}

void cmMachine::add_verify_steps(cmStep* step, void* vector, void* b) {
    if (!step || !vector || b)
        OXEXCEPT("cm/cmMachine", "Invalid entry to add_verify_steps (%p %p %p).", static_cast<void*>(step),
                 vector, b);
    auto& steps = *static_cast<Vector<cmStep*>*>(vector);
    step->lock().p();
    if (step->marks() & cmStep::kMarkVerify) {
        steps[steps.size()] = step;
        step->get_ref("cmMachine::add_verify_steps");
    }
    step->lock().v();
}

void cmMachine::verify_steps() {
    static constexpr const char* kFn = "cmMachine::verify_steps";
    Vector<cmStep*> steps(0, 5);
    scheddSteps.scan(add_verify_steps, &steps, nullptr);

    Semaphore* collection = start_collection_lock();
    MachineHost* host = MachineHost::the();
    if (collection) collection->p();
    for (int i = 0; i < steps.size(); ++i) {
        cmStep* step = steps[i];
        step->lock().p();
        if (step->marks() & cmStep::kMarkVerify) {
            cmQueues::dequeue_step(step);
            // Step::state logs the change and keeps the previous state; a step already ended stays.
            step->state(Step::TERMINATED);
            StartingCMStepContainer* handle = collection ? host->stepTerminated(step) : nullptr;
            cmQueues::enqueue_step(step);
            if (collection) host->afterStepTerminated(step, handle);
        }
        step->lock().v();
        step->rel_ref(kFn);
        steps[i] = nullptr;
    }
    if (collection) collection->v();
    lock().p();
    setStatus(kSendAllActive, false);
    lock().v();
}

int cmMachines::sendRefetchTx(cmMachine* machine, void* cluster) {
    if (!machine || !cluster) return 1;
    if (machine->get_schedd_state() != 0) return 1;
    auto* order = new RefetchJobsOutboundTx;
    Vector<string>& names = order->clusters();
    names[names.size()] = static_cast<OxMCluster*>(cluster)->name();
    machine->queueSchedd(order);
    return 1;
}
