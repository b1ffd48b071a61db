// The master's orders to its daemons and to the central manager, and moveDaemons.
#include <memory>
#include <vector>

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "machine/OxCluster.h"
#include "machine/OxMachine.h"
#include "master/FailoverMaster.h"
#include "master/Master.h"
#include "net/AllCommands.h"
#include "net/CtlParms.h"
#include "net/MachineEndpoints.h"
#include "net/NetMachineQueue.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"

namespace {

constexpr uint64_t kOrderTrace = 0x20000ULL;

// An order with no body: the record is only closed, no answer is read. reInit: resent (the queue paces it)
// unless the order says otherwise.
class EmptyOrder : public OutboundTransAction {
public:
    EmptyOrder(int code, bool resend = true) : OutboundTransAction(code, 1), resend_(resend) {}
    void do_command() override { status_ = stream()->endofrecord(TRUE); }
    int reInit(int) override { return resend_ ? 1 : 0; }

private:
    bool resend_;
};

// An order that carries the control request's record (class drain and resume, accounting event); it holds
// a reference on the record for its life.
class ParmsOrder : public OutboundTransAction {
public:
    ParmsOrder(int code, CtlParms* params) : OutboundTransAction(code, 1), params_(params) {
        params_->get_ref("ParmsOrder");
    }
    ~ParmsOrder() override { params_->rel_ref("ParmsOrder"); }
    void do_command() override {
        status_ = params_->route(*stream());
        if (status_) status_ = stream()->endofrecord(TRUE);
    }

private:
    CtlParms* params_;
};

// The on/off switches (111 logging, 112 log saving, 113 accounting, 145 reservation accounting): one
// integer, then one integer answer. Resent three times at most.
class BinaryControlCommand : public OutboundTransAction {
public:
    BinaryControlCommand(int code, int on) : OutboundTransAction(code, 1), on_(on == 1 ? 1 : 0) {}
    void do_command() override {
        const char* name = transaction_name(command());
        dprintfx(kOrderTrace, "Turning %s %s.\n", name, on_ == 1 ? "on" : "off");
        int value = on_;
        status_ = stream()->route(value);
        if (!status_) dprintfx(1, "Error sending control value for %s command\n", name);
        status_ = stream()->endofrecord(TRUE);
        if (!status_) {
            dprintfx(1, "Unable to send endofrecord for %s command\n", name);
            return;
        }
        int ack = -1;
        status_ = receive_ack(ack);
    }
    int reInit(int) override { return retries_-- > 0 ? 1 : 0; }

private:
    int on_;
    int retries_ = 3;
};

}  // namespace

namespace {

// The daemon slots as the orders read them: which daemons run here, taken once under the daemon list lock.
struct RunsHere {
    bool slot[DaemonProcess::kDaemonCount] = {};
};

RunsHere runs_here(DaemonSet& set) {
    static constexpr const char* kTag = "Master daemon orders";
    RunsHere r;
    for (int i = 0; i < DaemonProcess::kDaemonCount; ++i) {
        if (DaemonProcess* d = set.daemon(i, kTag)) {
            r.slot[i] = true;
            d->rel_ref(kTag);
        }
    }
    return r;
}

OxMachine* local_machine(Master& m) { return dynamic_cast<OxMachine*>(m.localMachine()); }

void queue_startd(Master& m, OutboundTransAction* t) {
    if (OxMachine* here = local_machine(m)) here->queueStartd(t);
}

void queue_schedd(Master& m, OutboundTransAction* t) {
    if (OxMachine* here = local_machine(m)) here->queueSchedd(t);
}

}  // namespace

Master::ManagerQueue::ManagerQueue(const char* lockName) : lock(lockName, kRankLeaf) {}
Master::ManagerQueue::~ManagerQueue() = default;

int Master::queueNegotiator(OutboundTransAction* t) {
    const string host = lastKnownCM;
    if (host.empty()) return OxNetProcess::queueNegotiator(t);
    return queueManager(negotiator_q_, ManagerKind::kNegotiator, host, t);
}

int Master::queueResourceManager(OutboundTransAction* t) {
    return queueManager(resd_q_, ManagerKind::kResourceManager, lastKnownRESD, t);
}

int Master::queueRegionalManager(OutboundTransAction* t) {
    return queueManager(regmgr_q_, ManagerKind::kRegionManager, lastKnownRegMgr, t);
}

int Master::queueManager(ManagerQueue& mq, ManagerKind kind, const string& host, OutboundTransAction* t) {
    if (host.empty()) {
        dprintfx(1, "%s: %s is not sent: no %s is known.\n", myName(), transaction_name(t->command()),
                 kind == ManagerKind::kResourceManager ? "resource manager" : "region manager");
        t->get_ref("Master::queueManager");
        t->purge();
        t->rel_ref("Master::queueManager");
        return -1;
    }
    mq.lock.p();
    const bool same = mq.queue && mq.host == host;
    mq.lock.v();
    std::unique_ptr<StreamMachineQueue> fresh;
    if (!same) {
        Machine* target = Machine::get_machine(host.c_str());
        const char* what = kind == ManagerKind::kNegotiator        ? "negotiator"
                           : kind == ManagerKind::kResourceManager ? "resource manager"
                                                                   : "region manager";
        const string name = string::format("%s queue of %s", what, host.c_str());
        const bool here = failover_same_host(host, netConfig().hostName);
        if (kind == ManagerKind::kNegotiator) {
            const DaemonEndpoint ep = machine_endpoint(host, EndpointDaemon::kNegotiator);
            fresh = std::make_unique<StreamMachineQueue>(name.c_str(), target, ep.address.c_str(), ep.port);
        } else if (here && !netConfig().commDir.empty()) {
            // This machine's manager is reached over its local socket, as the startd and the schedd are.
            const string path =
                netConfig().commDir + "/" +
                (kind == ManagerKind::kResourceManager ? kResdUnixStreamFileName : kRegMgrUnixStreamFileName);
            fresh = std::make_unique<StreamMachineQueue>(name.c_str(), target, path.c_str());
        } else {
            const OxConfig* cfg = oxConfig();
            const int port =
                cfg ? cfg->get_int(kind == ManagerKind::kResourceManager ? Kw::RESOURCE_MGR_STREAM_PORT
                                                                         : Kw::REGION_MGR_STREAM_PORT)
                    : 0;
            fresh = std::make_unique<StreamMachineQueue>(name.c_str(), target, machine_address(host).c_str(),
                                                         port);
        }
        target->rel_ref(nullptr);  // the registry keeps the record for the queue
    }
    mq.lock.p();
    if (fresh && (!mq.queue || mq.host != host)) {
        mq.queue.swap(fresh);
        mq.host = host;
    }
    const int rc = mq.queue->enqueue(t);
    mq.lock.v();
    // fresh holds the queue replaced (or the one not needed); it stops here.
    return rc;
}

void Master::sendDrainCommand(int destination) {
    if (noDaemons) return;
    const RunsHere r = runs_here(daemonSet);
    if (destination == kToStartd && r.slot[STARTD]) queue_startd(*this, new EmptyOrder(DRAIN));
    if (destination == kToSchedd && r.slot[SCHEDD]) queue_schedd(*this, new EmptyOrder(DRAIN));
}

void Master::sendResumeCommand(int destination) {
    if (noDaemons) return;
    const RunsHere r = runs_here(daemonSet);
    if (destination == kToStartd && r.slot[STARTD]) queue_startd(*this, new EmptyOrder(RESUME));
    if (destination == kToSchedd && r.slot[SCHEDD]) queue_schedd(*this, new EmptyOrder(RESUME));
}

void Master::sendFlushCommand() { queueNegotiator(new EmptyOrder(FLUSH)); }

void Master::sendSuspendCommand() {
    if (runs_here(daemonSet).slot[STARTD]) queue_startd(*this, new EmptyOrder(SUSPEND));
}

namespace {

void send_class_order(Master& m, int code, const char* order, const char* command, int destination,
                      CtlParms* params) {
    params->get_ref(order);
    if (params->classes.empty() || params->classes[0].empty()) {
        dprintfx(1, "Class list for %s is empty, not sending %s to StartD\n", order, order);
    } else if (destination != Master::kToStartd) {
        dprintfx(kOrderTrace, "Unknown destination for the %s command \n", command);
    } else if (runs_here(m.daemonSet).slot[Master::STARTD]) {
        queue_startd(m, new ParmsOrder(code, params));
    }
    params->rel_ref(order);
}

}  // namespace

void Master::sendDrainClassCommand(int destination, CtlParms* params) {
    send_class_order(*this, DRAIN_CLASS, "DrainClassCommand", "DRAINCLASS", destination, params);
}

void Master::sendResumeClassCommand(int destination, CtlParms* params) {
    send_class_order(*this, RESUME_CLASS, "ResumeClassCommand", "RESUMECLASS", destination, params);
}

void Master::sendAcctEventCommand(CtlParms* params) {
    params->get_ref("Master::sendAcctEventCommand");
    if (runs_here(daemonSet).slot[STARTD]) queue_startd(*this, new ParmsOrder(ACCT_EVENT, params));
    params->rel_ref("Master::sendAcctEventCommand");
}

void Master::sendDumplogsCommand() {
    if (noDaemons) return;
    if (Printer* p = Printer::defPrinter()) {
        const int rc = p->dumpLogsToFile();
        if (rc == -3)
            dprintfx(1, "%s: The logging buffer is disabled.\n", myName());
        else if (rc == -4)
            dprintfx(1, "%s: The logging buffer is empty.\n", myName());
        else if (rc != 0)
            dprintfx(1, "%s: Failed to dump logs in buffer to file.\n", myName());
    }
    const RunsHere r = runs_here(daemonSet);
    if (r.slot[CENTRAL_MANAGER]) queueNegotiator(new EmptyOrder(DUMP_LOGS, false));
    if (r.slot[SCHEDD]) queue_schedd(*this, new EmptyOrder(DUMP_LOGS, false));
    if (r.slot[STARTD]) queue_startd(*this, new EmptyOrder(DUMP_LOGS, false));
    if (r.slot[REGION_MANAGER]) queueRegionalManager(new EmptyOrder(DUMP_LOGS, false));
    if (r.slot[RESOURCE_MANAGER]) queueResourceManager(new EmptyOrder(DUMP_LOGS, false));
}

namespace {

// The switch orders of enableLogs and enableSavelogs: startd, schedd, central manager, region manager.
void send_switch_to_daemons(Master& m, int code, int on) {
    const RunsHere r = runs_here(m.daemonSet);
    if (r.slot[Master::STARTD]) queue_startd(m, new BinaryControlCommand(code, on));
    if (r.slot[Master::SCHEDD]) queue_schedd(m, new BinaryControlCommand(code, on));
    if (r.slot[Master::CENTRAL_MANAGER]) m.queueNegotiator(new BinaryControlCommand(code, on));
    if (r.slot[Master::REGION_MANAGER]) m.queueRegionalManager(new BinaryControlCommand(code, on));
}

}  // namespace

int Master::enableLogs(int on) {
    send_switch_to_daemons(*this, CONTROL_LOGGING, on);
    Printer* p = Printer::defPrinter();
    if (!p) return 1;
    const bool was = p->printing();
    if (was && on == 0) {
        dprintfx(1, "Logs being turned off\n\n--------------------\n\n");
        p->enablePrint(0);
    } else if (!was && on != 0) {
        p->enablePrint(1);
        dprintfx(1, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was ? 1 : 0;
}

void Master::enableSavelogs(int on) {
    send_switch_to_daemons(*this, CONTROL_SAVELOG, on);
    if (OxCluster* cluster = oxConfig() ? OxConfig::this_cluster() : nullptr) {
        dprintfx(1, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
        cluster->setSaveLogs(on != 0);
    }
}

void Master::enableAccounting(int on) {
    if (runs_here(daemonSet).slot[SCHEDD]) queue_schedd(*this, new BinaryControlCommand(CONTROL_ACCOUNTING, on));
}

void Master::enableReservationAccounting(int on) {
    if (runs_here(daemonSet).slot[SCHEDD])
        queue_schedd(*this, new BinaryControlCommand(CONTROL_RES_ACCOUNTING, on));
}

void Master::moveDaemons() {
    int code = 1;
    std::vector<DaemonProcess*> stopped;
    shutting_down_lock.pr();
    if (shutdownStarted == 0) {
        DaemonSet::Runnable runnable;
        runnableDaemons(runnable);
        code = startStopReconfig(runnable, stopped);
    }
    shutting_down_lock.v();
    // Waited for only after the lock is released: a dying daemon's thread may need it.
    DaemonSet::waitAndRelease(stopped);
    if (code < 0) {
        dprintfx(1, "Oxbarrow will be terminated.\n");
        // A daemon that must run here cannot: the master ends as a failure.
        beginShutdown(1);
    } else if (code == 0) {
        dprintfx(1, "Oxbarrow will be not be terminated.\n");
    }
}
