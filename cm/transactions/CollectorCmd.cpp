// The machine reports on the collector port: the connection stores the report, the machine's local queue
// applies it.
#include "cm/CollectorCmd.h"

#include "cm/Scheduler.h"
#include "cm/machines/cmMachines.h"
#include "cm/records/cmFairShare.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "config/OxConfig.h"
#include "job/FieldCodes.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

namespace {

// Queues a local transaction on the machine's local queue, which owns it from then on.
void queue_local(cmMachine* m, ColLocalTransaction* t) { m->queueLocal(t); }

// Whether two adapter lists describe the same adapters, in order.
bool same_adapters(ContextList<OxAdapter>& a, ContextList<OxAdapter>& b) {
    // Order matters here: the lists (a, b) and (b, a) count as different. Equal counts are checked
    // first, so the loop over the first list also covers the whole of the second.
    if (a.count() != b.count()) return false;
    UiList<OxAdapter>::cursor_t ca = nullptr, cb = nullptr;
    for (OxAdapter* x = a.list().next(ca); x; x = a.list().next(ca)) {
        OxAdapter* y = b.list().next(cb);
        if (!y || !x->match(*y) || x->networkType() != y->networkType() || x->ready() != y->ready()) return false;
        // Switch adapters are compared further by network id and window count. An adapter that
        // matches in all else but went from 16 to 32 windows makes the lists differ, and so leads
        // to a reset.
        if (x->isType(kTypeSwitchAdapter)) {
            auto* sx = static_cast<OxSwitchAdapter*>(x);
            auto* sy = static_cast<OxSwitchAdapter*>(y);
            if (sx->networkId() != sy->networkId() || sx->windowCount() != sy->windowCount()) return false;
        }
    }
    return true;
}

}  // namespace

// ---- the family's base ----

cmMachine* InboundColTransAction::cmmachine() const { return dynamic_cast<cmMachine*>(machine_); }

// Runs the base's logging first, then marks the sending machine as reported under its write lock.
void InboundColTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    cmMachine* m = cmmachine();
    // A report without a machine comes from a peer that may not report; its handler refuses it.
    if (!m) return;
    if ((routeFlag() & 0xffffff) == 180) {
        // Stand-in: scale-across is not built, so there is no MAIN cluster to mark up.
        return;
    }
    m->lock().p();
    m->setStatus(cmMachine::kReported, true);
    m->lock().v();
}

// Gate for the handlers of this family, to be called before they touch cmmachine() or the stream.
// The null test comes first because the last test reads the machine's name. A refusal leaves
// status_ at 0, so the handler only has to return.
bool InboundColTransAction::acceptReport(const char* what) {
    // The connection's verified sending machine is the one whose record the report may change.
    if (cmmachine() && peerIsDaemon() && stream_->machineWriter() == cmmachine()->name()) return true;
    dprintfx(D_ALWAYS, "%s from user %s is refused: only the daemons of a configured machine report about it.\n",
             what, stream_->userName().empty() ? "(unauthenticated)" : stream_->userName().c_str());
    status_ = 0;
    return false;
}

// Takes the whole report off the connection as raw bytes, without decoding it. REQUIRES:
// acceptReport passed, since the failure text needs a machine, and failure is a format with
// exactly one %s for its name. On failure the buffer is emptied so that no partial report is left
// in it.
bool InboundColTransAction::receiveBuffer(datum& buffer, const char* failure) {
    stream_->decode();
    status_ = stream_->route(buffer);
    if (status_) return true;
    dprintfx(D_ALWAYS, failure, cmmachine()->name().c_str());
    buffer.clear();
    return false;
}

// Takes the report's bytes over from the inbound handler, whose buffer is not to be used
// afterwards.
ColLocalTransaction::ColLocalTransaction(int command, cmMachine* machine, datum&& buffer)
    : OutboundTransAction(command, 1), target_(machine), buffer_(std::move(buffer)) {}

ColLocalTransaction::~ColLocalTransaction() = default;

// ---- StartdInfo 20 ----

void StartdInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

// The connection's part ends once the bytes are queued. Decoding and changing the record happen in
// StartdInfoLocalTransaction, so status_ here tells only whether the bytes arrived, not whether
// the report could be applied.
void StartdInfoInboundTransaction::do_command() {
    if (!acceptReport("StartdInfo")) return;
    datum buffer;
    if (!receiveBuffer(buffer, "Cannot receive context buffer from startd at %s\n")) return;
    dprintfx(D_HANDLERS, "@@@ StartdInfo machine %s\n", cmmachine()->name().c_str());
    queue_local(cmmachine(), new StartdInfoLocalTransaction(cmmachine(), std::move(buffer)));
}

void StartdInfoLocalTransaction::set_thread_control() { Thread::loseControl(); }

void StartdInfoLocalTransaction::do_command() {
    // The stream has to be built from buffer_ before releaseBuffer gives the buffer up.
    OxMemoryStream s(buffer_);
    // A memory stream has no peer of its own, so the sender that acceptReport verified is named
    // here by hand.
    s.setMachineWriter(target_->name());
    releaseBuffer();
    status_ = target_->startdInfo(s) ? 1 : 0;
    // A server-list change whose thread could not start is applied here, with the report's locks let go.
    cmMachine::run_deferred_serverpath_updates();
}

// ---- ScheddInfo 19 and 23 ----

void ScheddInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ScheddInfoInboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void ScheddInfoInboundTransaction::do_command()";
    if (!acceptReport("ScheddInfo")) return;
    datum buffer;
    if (!receiveBuffer(buffer, "Cannot receive context buffer from schedd at %s\n")) return;
    cmMachine* m = cmmachine();
    dprintfx(D_HANDLERS, "@@@ ScheddInfo %s\n", m->name().c_str());
    // The report is queued before the reply below is tried, so a failed reply does not take it
    // back.
    queue_local(m, new ScheddInfoLocalTransaction(m, std::move(buffer)));
    // Peers up to version 129 get no reply: 129 returns here, 130 goes on and is sent the
    // interval.
    if (remoteVersion() <= 129) return;
    // The interval stays 0 when there is no configuration or fair share is off. The reply is sent
    // all the same, because the newer peer is given one int in either case.
    int interval = 0;
    if (const OxConfig* config = OxConfig::current())
        if (cmFairShare::isOn(*config)) interval = config->get_int(Kw::FAIR_SHARE_INTERVAL);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", kFn, interval, m->name().c_str());
    stream_->encode();
    status_ = stream_->route(interval);
    if (!status_) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", kFn, interval, m->name().c_str());
        return;
    }
    // TRUE sends the finished record at once instead of leaving it in the stream's buffer.
    status_ = stream_->endofrecord(TRUE);
    if (!status_) dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", kFn, m->name().c_str());
}

void ScheddInfoLocalTransaction::do_command() {
    OxMemoryStream s(buffer_);
    s.setMachineWriter(target_->name());
    releaseBuffer();
    status_ = target_->scheddInfo(s) ? 1 : 0;
}

// Unlike the inbound and local pair above, this one reads the report straight from the connection
// and applies it in the same call, without the machine's local queue.
void ScheddInfoCommand::do_command() {
    if (!acceptReport("ScheddInfo")) return;
    dprintfx(D_HANDLERS, "@@@ ScheddInfo  machine %s\n", cmmachine()->name().c_str());
    status_ = cmmachine()->scheddInfo(*stream_);
}

// ---- SendAllAdapters 120 ----

void SendAllAdaptersInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Queues the adapter report, then answers peers of version 91 or later with two cluster settings.
// The answer is a list of pairs, each a specification code followed by an int element, closed by
// kSpecEndOfContext and the end of the record.
void SendAllAdaptersInboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void SendAllAdaptersInboundTransaction::do_command()";
    if (!acceptReport("SendAllAdapters")) return;
    datum buffer;
    if (!receiveBuffer(buffer, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n"))
        return;
    cmMachine* m = cmmachine();
    dprintfx(D_HANDLERS, "@@@ SendAllAdapters machine %s\n", m->name().c_str());
    queue_local(m, new SendAllAdaptersLocalTransaction(m, std::move(buffer)));
    if (remoteVersion() < 91) return;

    OxCluster* cluster = OxConfig::this_cluster();
    // Without a cluster both values are sent as 0, so the shape of the answer stays the same.
    const int values[2] = {cluster ? int(cluster->scheduler_type()) : 0, cluster ? cluster->preemption_support() : 0};
    const OX_Specification codes[2] = {kSpecClusterSchedulerType, kSpecClusterPreemptionMode};
    stream_->encode();
    for (int i = 0; i < 2; ++i) {
        int code = codes[i];
        status_ = stream_->route(code);
        if (status_) {
            Element* e = Element::allocate_int(values[i]);
            status_ = stream_->route(e);
            // The element is released whether or not it could be sent, before status_ is looked
            // at.
            e->deallocate();
        }
        if (!status_) {
            dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", kFn, specification_name(codes[i]));
            // The answer breaks off here without its end marker. The adapter report itself is
            // already queued and is not affected.
            return;
        }
    }
    int end = kSpecEndOfContext;
    status_ = stream_->route(end);
    if (status_) status_ = stream_->endofrecord(TRUE);
    if (!status_) dprintfx(D_ALWAYS, "%s: Unable to send data.\n", kFn);
}

void SendAllAdaptersLocalTransaction::set_thread_control() { Thread::loseControl(); }

// Decodes the report into a detached machine, checks it, and only then takes locks and changes the
// record. The locks nest in a fixed order: server path for reading, machine for writing, then the
// group.
void SendAllAdaptersLocalTransaction::do_command() {
    static constexpr const char* kFn = "SendAllAdaptersInboundTransaction::do_command";
    static constexpr const char* kGroupFn = "virtual void SendAllAdaptersLocalTransaction::do_command()";
    cmMachine* m = target_.get();
    dprintfx(D_PRIO, "Got SendAllAdapters command from %s\n", m->name().c_str());
    // Read apart from the record, so that a report that fails to decode keeps the adapters the machine
    // has, and one about another machine changes nothing.
    Ref<Machine, kColLocalTag> held(Machine::allocate_detached());
    Machine* read = held.get();
    // route_decode is given an existing object to fill through this pointer, so the result is read
    // from held afterwards.
    Element* target = read;
    OxMemoryStream s(buffer_);
    s.setMachineWriter(m->name());
    releaseBuffer();
    status_ = Element::route_decode(s, target);
    auto* report = dynamic_cast<OxMachine*>(read);
    if (!status_ || !report) {
        dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", kFn, m->name().c_str());
        status_ = 0;
        return;
    }
    if (report->name() != m->name()) {
        dprintfx(D_ALWAYS, "%s: the adapters of machine %s sent by machine %s are refused.\n", kFn,
                 report->name().c_str(), m->name().c_str());
        status_ = 0;
        return;
    }

    // Null when there is no machine collection. The same pointer decides about the release at the
    // end, so taking and releasing stay paired.
    Semaphore* serverpath = cmMachines::the() ? &cmMachines::the()->serverpath.lock() : nullptr;
    if (serverpath) serverpath->pr();
    dprintfx(D_LOCKS, " LOCK: Requested lock for oxmachine for machine %s in %s\n", m->name().c_str(), kFn);
    m->lock().p();
    dprintfx(D_LOCKS, " LOCK: Acquired lock for oxmachine for machine %s in %s\n", m->name().c_str(), kFn);
    if (cmMachineGroup* g = m->machineGroup) {
        dprintfx(D_LOCKS, "%s: Requesting lock for machine group %p.\n", kGroupFn, static_cast<void*>(g));
        // The group's lock is held just for setPending and is let go before the adapters are
        // compared.
        g->groupLock.p();
        dprintfx(D_LOCKS, "%s: Acquired lock for machine group %p.\n", kGroupFn, static_cast<void*>(g));
        g->setPending(m);
        g->groupLock.v();
        dprintfx(D_LOCKS, "%s: Released lock for machine group %p.\n", kGroupFn, static_cast<void*>(g));
    }
    // The reported adapters replace the machine's; a different set needs a reset of the machine.
    if (!same_adapters(m->adapters(), report->adapters())) {
        // Reached only when the lists differ. An unchanged report leaves the list alone and does
        // not raise the adapter state flag, so repeated reports cause no reset.
        m->adapters().clearList();
        UiList<OxAdapter>::cursor_t cur = nullptr;
        for (OxAdapter* a = report->adapters().list().next(cur); a; a = report->adapters().list().next(cur))
            m->adapters().insert_last(a);
        m->setAdapterStateChanged(1);
    }
    // The status is evaluated first, so that happens even when there is no scheduler. The
    // scheduler hears of the machine only if the evaluation gave a change, and while the machine's
    // lock is still held.
    if (m->evalMachineStatus() != cmMachine::kNoChange && Scheduler::current())
        Scheduler::current()->inform_changes(m);
    m->lock().v();
    dprintfx(D_LOCKS, " LOCK: Released lock for oxmachine for machine %s in %s\n\n", m->name().c_str(), kFn);
    if (serverpath) serverpath->v();
}
