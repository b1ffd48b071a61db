// The daemon control reports.
#include "cm/transactions/ControlReports.h"

#include <vector>

#include "cm/CollectorCmd.h"
#include "cm/NegotiatorCmd.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/transactions/TransactionHost.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "net/CmdParms.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {

constexpr uint64_t kPrioFlag = D_PRIO;  // bit 17
constexpr uint64_t kLockFlag = D_LOCKS;
constexpr uint64_t kHandlersFlag = D_HANDLERS;
// The item type a CleanMach request's array must have for its machine names to be taken.
constexpr int kTypeStringArray = 55;

// Whether the machine's schedd is up, read under that machine's lock alone.
bool schedd_is_up(cmMachine* m) {
    // A step without a schedd machine is treated like one whose schedd is down. The lock is
    // released before returning, so the result is the state at that moment and may change
    // afterwards.
    if (!m) return false;
    m->lock().pr();
    const bool up = m->hasStatus(cmMachine::kScheddUp);
    m->lock().v();
    return up;
}

// Does the same as lock_named below; the two pairs differ only in the wording of their trace
// lines. Both lock for writing.
void lock_machine(cmMachine* m, const char* where) {
    dprintfx(kLockFlag, " LOCK: Requested lock for oxmachine for machine %s in %s\n", m->name().c_str(), where);
    m->lock().p();
    dprintfx(kLockFlag, " LOCK: Acquired lock for oxmachine for machine %s in %s\n", m->name().c_str(), where);
}

void unlock_machine(cmMachine* m, const char* where) {
    m->lock().v();
    dprintfx(kLockFlag, " LOCK: Released lock for oxmachine for machine %s in %s\n\n", m->name().c_str(), where);
}

void lock_named(cmMachine* m, const char* fn) {
    dprintfx(kLockFlag, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
    m->lock().p();
    dprintfx(kLockFlag, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
}

void unlock_named(cmMachine* m, const char* fn) {
    m->lock().v();
    dprintfx(kLockFlag, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
}

// Queues a MachineDown order for the step on its schedd while that schedd is up; empties the step's
// list of down machines either way. REQUIRES: "Update Queues" held.
void tell_schedd(cmStep* step) {
    cmMachine* schedd = step->scheddMachine();
    if (schedd_is_up(schedd)) {
        // The order is built from the step's list, so this must come before the list is cleared.
        schedd->queueSchedd(new MachineDownCommand(step, step->downMachines()));
        dprintfx(1, "Queued MachineDownCommand for step %s to %s\n", step->id().c_str(), schedd->name().c_str());
    }
    // Clearing matters even when no order was queued: CleanMachCommand picks a step when its list
    // grows to exactly one name, and leftover names would keep the step from being picked next
    // time.
    step->downMachines().clear();
}

// The refusal of a daemon report from a peer that may not send it, in the collector family's words.
void refuse(const char* what, OxStream& s) {
    dprintfx(1, "%s from user %s is refused: only the daemons of a configured machine report about it.\n", what,
             s.userName().empty() ? "(unauthenticated)" : s.userName().c_str());
}

}  // namespace

// ---- ScheddReset 22, RemoteScheddReset 180 ----

void ScheddResetCommand::do_command() {
    static constexpr char kFn[] = "ScheddResetCommand::do_command";
    // Only the low 24 bits of the route flag hold the command code. Both commands share this
    // handler, and the code decides the name logged and the steps that differ.
    const int code = routeFlag() & 0xffffff;
    const char* what = code == 180 ? "RemoteSendAllJobsCmd" : "ScheddReset";
    if (!acceptReport(what)) return;
    cmMachine* m = cmmachine();
    dprintfx(kPrioFlag, "Got %s command from %s\n", what, m->name().c_str());
    dprintfx(kHandlersFlag, "@@@ %s machine %s\n", what, m->name().c_str());
    // On a scale-across main the remote form is dropped before any lock is taken or any state
    // changed.
    if (code == 180 && scale_across_main()) {
        dprintfx(1,
                 "The scale-across main CM unexpectedly received the %s command from %s. There is likely to be an "
                 "error in the OX configuration. The transaction is ignored.\n",
                 what, m->name().c_str());
        return;
    }
    // The fence is read under the machine's read lock, which is released again before the queues
    // are locked. Holding it longer would reverse the order used below, where the queues come
    // before the machine.
    m->lock().pr();
    const bool fenced = m->get_schedd_fenced() != 0;
    m->lock().v();
    if (fenced) {
        dprintfx(1, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", m->name().c_str());
        return;
    }
    cmQueues* queues = cmQueues::the();
    // Queues first, then the machine: the other handlers here that need both take them in this
    // order, and changing it in one place could deadlock. Without queues only the machine is
    // locked.
    if (queues) queues->lockQueues(kFn);
    lock_machine(m, kFn);
    m->set_schedd_state(0);
    // Only ScheddReset itself marks the machine connected; the remote form, 180, leaves that flag
    // as it is.
    if (code == 22) m->set_connected(1);
    m->schedd_reset(code);
    if (queues) queues->unlockQueues(kFn);
    unlock_machine(m, kFn);
}

// ---- ScheddShutdown 24 ----

void ScheddShutdownCommand::do_command() {
    static constexpr char kFn[] = "ScheddShutdownCommand::do_command";
    if (!acceptReport("ScheddShutdown")) return;
    cmMachine* m = cmmachine();
    dprintfx(D_ALWAYS | kHandlersFlag, "@@@ ScheddShutdown machine %s\n", m->name().c_str());
    cmQueues* queues = cmQueues::the();
    if (queues) queues->lockQueues(kFn);
    lock_machine(m, kFn);
    m->set_time_stamp(Clock::get().now());
    m->set_connected(0);
    // schedd_down runs only for a schedd that was marked up. Otherwise the shutdown just renews
    // the time stamp and clears the connected flag.
    if (m->hasStatus(cmMachine::kScheddUp)) m->schedd_down();
    if (queues) queues->unlockQueues(kFn);
    unlock_machine(m, kFn);
}

// ---- StartdShutdown 27 ----

void StartdShutdownCommand::do_command() {
    // Changes the machine's record under its own lock alone, without the queues. The server path
    // is updated after the count, status and state are set, so that it sees the startd as down.
    static constexpr char kFn[] = "StartdShutdownCommand::do_command";
    if (!acceptReport("StartdShutdown")) return;
    cmMachine* m = cmmachine();
    dprintfx(D_ALWAYS | kHandlersFlag, "@@@ StartdShutdown machine %s\n", m->name().c_str());
    lock_machine(m, kFn);
    m->set_time_stamp(Clock::get().now());
    m->set_startd_running(0);
    m->setStatus(cmMachine::kStartdAvailable, false);
    m->set_startd_state("Down");
    m->update_serverpath();
    unlock_machine(m, kFn);
    // Has to follow the unlock: changes put off during update_serverpath are applied without this
    // machine's lock.
    cmMachine::run_deferred_serverpath_updates();
}

// ---- CleanMachCmd 21 ----

CleanMachCommand::~CleanMachCommand() {
    // Wakes the negotiator thread when the command object goes away, however do_command ended,
    // refusals included.
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

// Works in two passes under the queue lock. The first takes each named machine down and notes its
// steps; the second sends each noted step's schedd one order with all the machines that step lost.
void CleanMachCommand::do_command() {
    static constexpr char kFn[] = "virtual void CleanMachCommand::do_command()";
    dprintfx(1, "Got CleanMach command\n");
    dprintfx(kHandlersFlag, "@@@ CleanMachCmd\n");
    // The machines named are taken down whoever runs them: an administrator's request (oxcancel -f).
    if (!stream_->isOxbarrowAdministrator()) {
        dprintfx(1, "CleanMachCmd from user %s is refused: only an Oxbarrow administrator cleans machines.\n",
                 stream_->userName().empty() ? "(unauthenticated)" : stream_->userName().c_str());
        status_ = 0;
        return;
    }
    stream_->decode();
    // Starting from null lets the decoder create the object, which this handler must then discard.
    Element* e = nullptr;
    status_ = Element::route_decode(*stream_, e);
    std::vector<string> names;
    if (status_) {
        // A request that decodes to something other than a string array is turned into a failure.
        // The names are copied out before the element is discarded.
        auto* list = dynamic_cast<ArrayElement*>(e);
        if (list && list->item_type() == kTypeStringArray)
            names = list->texts();
        else
            status_ = 0;
        Element::discard(e);
    }
    if (!status_) {
        dprintfx(1, "CleanMachCommand: routing error\n");
        return;
    }
    dprintfx(kPrioFlag, "CleanMachCommand: number of machines to check = %d\n", static_cast<int>(names.size()));

    cmQueues* queues = cmQueues::the();
    // Held until the schedds are told, because tell_schedd requires it and the steps' lists of
    // down machines are filled and emptied in between.
    if (queues) queues->lockQueues("CleanMachCommand");
    // The references keep the steps alive between the two passes.
    std::vector<Ref<cmStep, kFn>> to_tell;
    for (const string& name : names) {
        auto found = Ref<Machine, kFn>::adopt(Machine::find_machine(name.c_str()));
        auto* m = dynamic_cast<cmMachine*>(found.get());
        if (!m) {
            // An unknown name is logged and passed over; the remaining machines are still taken
            // down.
            dprintfx(1, "Machine %s not found\n", name.c_str());
            continue;
        }
        lock_named(m, kFn);
        dprintfx(kPrioFlag, "CleanMachCommand: checking machine =%s with %d steps running\n", m->name().c_str(),
                 m->assignedSteps.count());
        // The steps are collected here and their schedds looked at afterwards: one machine lock at a time.
        std::vector<Ref<cmStep, kFn>> running;
        // The steps must be gathered before machine_down and under the machine's lock, since the
        // walk keeps its position in the list itself. A machine whose startd is not available
        // contributes no steps but is still taken down.
        if (m->hasStatus(cmMachine::kStartdAvailable)) {
            for (cmStep* s = m->assignedPath.locate_first(); s; s = m->assignedPath.locate_next())
                running.emplace_back(s);
        }
        m->machine_down();
        unlock_named(m, kFn);

        bool schedds_told = false;
        for (const auto& s : running) {
            Vector<string>& down = s->downMachines();
            // Writing at index size() appends the name. Suppose a step runs on two named machines:
            // the first makes the size 1 and the step is noted, the second makes it 2 and the step
            // is not noted again. Its schedd gets a single order naming both.
            down[down.size()] = m->name();
            if (schedd_is_up(s->scheddMachine())) schedds_told = true;
            if (down.size() == 1) {
                to_tell.emplace_back(s.get());
                dprintfx(1, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().c_str(), 0);
            }
        }
        running.clear();
        // The lock was dropped above because schedd_is_up locks the schedd's machine, which may be
        // this very one. It is taken again just to set the flag, and only if at least one step's
        // schedd was up.
        if (schedds_told) {
            lock_named(m, kFn);
            m->setStatus(cmMachine::kStepsReportedDown, true);
            unlock_named(m, kFn);
        }
    }
    // Runs after every machine has been handled, so each step's list is complete. Each reference
    // is dropped as soon as its step is done, still under the queue lock.
    for (auto& s : to_tell) {
        tell_schedd(s.get());
        s.reset();
    }
    if (queues) queues->unlockQueues("CleanMachCommand");
    // Called once for all machines, after the queue lock and the machine locks are released.
    cmMachine::run_deferred_serverpath_updates();
}

// ---- SendDaemonsRunsHere 169 ----

void SendCMDaemonsRunsHereInboundTransaction::do_command() {
    static constexpr char kFn[] = "virtual void SendCMDaemonsRunsHereInboundTransaction::do_command()";
    dprintfx(kHandlersFlag, "@@@ SendDaemonsRunsHere\n");
    // The empty name stands in only until the next check, which returns when there is no machine.
    const char* peer_name = machine_ ? machine_->name().c_str() : "";
    if (!machine_ || !peerIsDaemon()) {
        refuse("SendDaemonsRunsHere", *stream_);
        status_ = 0;
        return;
    }
    stream_->decode();
    // The starting value -1 never reaches the record, because each value is stored only if its own
    // read succeeded.
    int startd_runs_here = -1;
    int schedd_runs_here = -1;
    // A value that cannot be read is not applied: the machine keeps what it had.
    const bool startd_ok = stream_->route(startd_runs_here);
    if (!startd_ok) dprintfx(1, "Could not receive startd_runs_here from %s\n", peer_name);
    // The two ints follow each other on the stream, so the second is not tried once the first has
    // failed. If the first reads 1 and the second fails, the startd value becomes 1, the schedd
    // value stays as it was, and status_ is 0.
    const bool schedd_ok = startd_ok && stream_->route(schedd_runs_here);
    if (startd_ok && !schedd_ok) dprintfx(1, "Could not receive schedd_runs_here from %s\n", peer_name);
    status_ = schedd_ok ? 1 : 0;

    // The record is looked up again by name, and adopt takes over the reference the lookup
    // returns.
    auto found = Ref<Machine, kFn>::adopt(Machine::find_machine(peer_name));
    auto* m = dynamic_cast<cmMachine*>(found.get());
    if (!m) {
        dprintfx(1, "Cannot find machine %s to set startd/schedd runs here!\n", peer_name);
        return;
    }
    lock_named(m, kFn);
    if (startd_ok) m->set_startd_runs_here(startd_runs_here);
    if (schedd_ok) m->set_schedd_runs_here(schedd_runs_here);
    unlock_named(m, kFn);
}

// ---- DaemonInfo 82 ----

void DaemonInfoInboundTransaction::do_command() {
    // Checks the requester, then the request, and hands the work to the transaction host. Nothing
    // is dumped in this call and no answer is written to the stream.
    dprintfx(kHandlersFlag, "@@@ DaemonInfo\n");
    // The dump shows every step and machine: administrators only.
    if (!stream_->isOxbarrowAdministrator()) {
        dprintfx(1, "DAEMON_INFO: %s is not an administrator; nothing is dumped.\n", stream_->userName().c_str());
        return;
    }
    stream_->decode();
    CmdParms parms(0);
    Element* target = &parms;
    status_ = Element::route_decode(*stream_, target);
    if (!status_) {
        dprintfx(1, "DAEMON_INFO: Cannot receive command parameters.\n");
        return;
    }
    // Only bit 0x80 of the flags is looked at: 0x81 is accepted, 0x01 is reported as an unknown
    // type.
    if (!(static_cast<unsigned char>(parms.data_type_flags_) & 0x80)) {
        dprintfx(1, "DAEMON_INFO: Request for unknown data type.\n");
        return;
    }
    dprintfx(1, "DAEMON_INFO: Got request for daemon info.\n");
    // The dumps read the trees, the books and the collection unlocked: the negotiator thread writes them
    // between cycles.
    if (TransactionHost* host = TransactionHost::the()) host->requestDaemonInfoDumps();
}
