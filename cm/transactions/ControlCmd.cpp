// The machine orders and the cycle request.
#include "cm/transactions/ControlCmd.h"

#include "cm/NegotiatorCmd.h"
#include "cm/Scheduler.h"
#include "cm/queues/QueueHost.h"
#include "cm/records/cmMachine.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxRunpolicy.h"
#include "net/CmdParms.h"
#include "net/CtlParms.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {

// The machine orders pass their signature to lockMachine and unlockMachine, so that the request,
// grant and release of one order carry the same name in the lock trace.
constexpr const char* kDrain = "virtual void DrainInboundTransaction::do_command()";
constexpr const char* kResume = "virtual void ResumeInboundTransaction::do_command()";
constexpr const char* kFlush = "virtual void FlushInboundTransaction::do_command()";
constexpr const char* kDrainClass = "virtual void DrainClassInboundTransaction::do_command()";
constexpr const char* kResumeClass = "virtual void ResumeClassInboundTransaction::do_command()";
constexpr const char* kRunScheduler = "virtual void RunSchedulerInboundTransaction::do_command()";

// Sets or clears the drain bit 0x2 of the named run classes (every one for the all-classes word) and
// rebuilds what depends on them. REQUIRES: the machine's lock held for writing.
void mark_classes(cmMachine* m, const std::vector<string>& names, bool drain) {
    // A machine may have no run policy. No class is marked then, but the steps after the marking
    // still run.
    OxRunpolicy* policy = m->runpolicy();
    // Only bit 0x2 changes: draining turns flags 0x5 into 0x7 and resuming turns 0x7 back into
    // 0x5. Repeating an order changes nothing.
    auto mark = [drain](OxRunclass* rc) { rc->setFlags(drain ? (rc->flags() | 0x2) : (rc->flags() & ~0x2)); };
    if (policy) {
        // names must hold at least one entry, which class_order checks beforehand. The all-classes
        // word counts only in first place; further down the list it is looked up like a class
        // name.
        if (names[0] == CtlParms::kAllClasses) {
            UiLink<OxRunclass>* cur = nullptr;
            while (OxRunclass* rc = policy->runclasses().list().next(cur)) mark(rc);
        } else {
            // A name the policy does not know is skipped without a message, and the other names
            // still take effect.
            for (const string& name : names)
                if (OxRunclass* rc = policy->get_runclass(name)) mark(rc);
        }
    }
    // These steps come after the marking because they work from the new flags. The caller must run
    // run_deferred_serverpath_updates once it has released the machine's lock.
    m->set_initiators();
    if (Scheduler::current()) Scheduler::current()->inform_changes(m);
    m->update_serverpath();
}

}  // namespace

// Every order calls this before it reads or changes anything. On null status_ is already 0 and the
// refusal logged, so the caller just returns.
cmMachine* MachineOrderCommand::orderingMachine(const char* order) {
    auto* m = dynamic_cast<cmMachine*>(machine_);
    // The order changes the record of the machine it comes from: only that machine's daemons may send it.
    if (!m || !peerIsDaemon()) {
        dprintfx(D_ALWAYS, "CM: %s refused: user %s is not root or the Oxbar user of a configured machine.\n",
                 order, stream_->userName().c_str());
        status_ = 0;
        return nullptr;
    }
    return m;
}

// Takes the lock for writing. Each call needs an unlockMachine with the same who.
void MachineOrderCommand::lockMachine(cmMachine* m, const char* who) {
    dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
    m->lock().p();
    dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
}

void MachineOrderCommand::unlockMachine(cmMachine* m, const char* who) {
    m->lock().v();
    dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", who, m->name().c_str());
}

void DrainInboundTransaction::do_command() {
    dprintfx(D_HANDLERS, "@@@ DrainStartd\n");
    cmMachine* m = orderingMachine("Drain");
    if (!m) return;
    lockMachine(m, kDrain);
    m->set_time_stamp(Clock::get().now());
    m->set_startd_state("Drain");
    m->update_serverpath();
    unlockMachine(m, kDrain);
    // Server path changes put off by update_serverpath are applied here, after the machine's lock
    // is released. The other orders that call update_serverpath keep the same sequence.
    cmMachine::run_deferred_serverpath_updates();
}

// A negative maxTasks means no limit. With a running startd and a limit of 4, 3 tasks give
// "Running" and 4 give "Busy"; with -1 any count gives "Running". A startd count of 0 gives "Idle"
// whatever the tasks.
const char* ResumeInboundTransaction::resumedState(int startdRunning, int tasksInUse, int maxTasks) {
    if (startdRunning < 1) return "Idle";
    if (maxTasks < 0 || tasksInUse < maxTasks) return "Running";
    return "Busy";
}

void ResumeInboundTransaction::do_command() {
    dprintfx(D_HANDLERS, "@@@ ResumeStartd\n");
    cmMachine* m = orderingMachine("Resume");
    if (!m) return;
    lockMachine(m, kResume);
    const string& state = m->get_startd_state();
    // The old state must be tested before set_startd_state below replaces it, or the startd would
    // not be sent its resume order.
    if (state == "Suspend" || state == "Flush") m->queueStartd(new ResumeCommand);
    m->set_time_stamp(Clock::get().now());
    const OxRunpolicy* policy = m->runpolicy();
    // Without a run policy the limit is passed as -1, so a machine with a running startd becomes
    // "Running", not "Busy".
    m->set_startd_state(
        resumedState(m->get_startd_running(), m->get_running_tasks(), policy ? policy->maxStarters() : -1));
    m->update_serverpath();
    unlockMachine(m, kResume);
    cmMachine::run_deferred_serverpath_updates();
}

// Only queues the order for the startd. As no state is set and update_serverpath is not called,
// there are no put-off changes to run afterwards.
void FlushInboundTransaction::do_command() {
    dprintfx(D_HANDLERS, "@@@ Flush Startd\n");
    cmMachine* m = orderingMachine("Flush");
    if (!m) return;
    lockMachine(m, kFlush);
    m->queueStartd(new FlushCommand);
    unlockMachine(m, kFlush);
}

namespace {

// Shared body of the two class orders. lockMachine and unlockMachine are protected, so this free
// function cannot name them itself; each handler passes pointers formed through its own class.
void class_order(MachineOrderCommand& c, cmMachine* m, OxStream& s, bool drain, int* status,
                 void (MachineOrderCommand::*lock)(cmMachine*, const char*),
                 void (MachineOrderCommand::*unlock)(cmMachine*, const char*)) {
    static constexpr char kTag[] = "class_order";
    Ref<CtlParms, kTag> parms(new CtlParms);
    dprintfx(D_HANDLERS, drain ? "@@@ DrainClass\n" : "@@@ ResumeClass\n");
    s.decode();
    *status = parms->route(s);
    // The rest of the record has to be skipped successfully too. Until both reads have worked, no
    // class is touched.
    if (*status) *status = s.skiprecord();
    if (!*status) {
        dprintfx(D_ALWAYS, drain ? "CM: Cannot receive drain parameters, command not executed.\n"
                                 : "CM: Cannot receive resume parameters, command not executed.\n");
    } else {
        if (!drain) dprintfx(D_ALWAYS, "Got RESUME_CLASS command.\n");
        // An empty list is logged and ignored, but *status keeps the success of the read. The test
        // also keeps mark_classes from looking at the first name of an empty list.
        if (parms->classes.empty()) {
            dprintfx(D_ALWAYS, drain ? "CM: No drain class list specified, command not executed.\n"
                                     : "CM: No resume class list specified, command not executed.\n");
        } else {
            if (drain) dprintfx(D_ALWAYS, "Got DRAIN_CLASS command.\n");
            const char* who = drain ? kDrainClass : kResumeClass;
            (c.*lock)(m, who);
            mark_classes(m, parms->classes, drain);
            (c.*unlock)(m, who);
            cmMachine::run_deferred_serverpath_updates();
        }
    }
}

}  // namespace

void DrainClassInboundTransaction::do_command() {
    cmMachine* m = orderingMachine("DrainClass");
    if (!m) return;
    class_order(*this, m, *stream_, true, &status_, &DrainClassInboundTransaction::lockMachine,
                &DrainClassInboundTransaction::unlockMachine);
}

void ResumeClassInboundTransaction::do_command() {
    cmMachine* m = orderingMachine("ResumeClass");
    if (!m) return;
    class_order(*this, m, *stream_, false, &status_, &ResumeClassInboundTransaction::lockMachine,
                &ResumeClassInboundTransaction::unlockMachine);
}

// Reads the request, works out an answer, sends it, and only then asks for the cycle. The
// requester therefore does not wait for the negotiation.
void RunSchedulerInboundTransaction::do_command() {
    CmdParms parms(0);
    stream_->decode();
    Element* target = &parms;
    dprintfx(D_HANDLERS, "@@@ RunScheduler\n");
    const bool read = Element::route_decode(*stream_, target) && stream_->skiprecord();
    if (!read) {
        dprintfx(D_ALWAYS, "%s: Error found processing RunSchedulerCommand.\n", kRunScheduler);
        status_ = 0;
        return;
    }
    // The requester is the authenticated peer; a record naming someone else ends the request unanswered.
    if (!initialize_for_usercommand(parms)) {
        status_ = 0;
        return;
    }
    const string& user = requesterName();
    int answer = 0;
    // Permission is judged before the interval, so a requester who is not an administrator gets -7
    // whatever the interval is.
    if (administratorEndingValue(user) == 1) {
        if (QueueHost::the() && QueueHost::the()->maxCycleDelay() != 0) {
            dprintfx(D_ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n",
                     kRunScheduler);
            answer = -4;
        }
    } else {
        dprintfx(D_ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", kRunScheduler,
                 user.c_str());
        answer = -7;
    }
    stream_->encode();
    int value = answer;
    if (stream_->route(value)) stream_->endofrecord(TRUE);
    // Only answer 0 leads to a cycle; -4 and -7 end with the reply.
    if (answer == 0) {
        dprintfx(D_NEGOTIATE, "%s: Posting event to do negotiation.\n", kRunScheduler);
        QueueHost::the()->requestCycle();
    }
}
