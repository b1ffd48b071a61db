// The region manager: the startds' probes and the heartbeat reports.
#include "peers/RegionMgr.h"

#include <algorithm>

#include "client/QueryParms.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "net/AllCommands.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "net/NetMachineQueue.h"
#include "peers/ManagerOrders.h"
#include "peers/PeerReports.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"
#include "util/TextHelpers.h"

namespace {

constexpr const char* kRegMgrName = "Oxbar_regmgr";
constexpr int kDefaultRegMgrPort = 9619;
constexpr int kMaxProbeMs = 10000;

// One probe of a startd: WorkloadStats for no step; the ending integer of the answer is the sign of life.
class StartdProbe : public OutboundTransAction {
  public:
    // The manager is held by reference, so a probe must not outlive it; the manager's destructor
    // stops the probe queues for this reason.
    StartdProbe(RegionManager& rm, const string& machine)
        : OutboundTransAction(WORKLOAD_STATS, 1), rm_(rm), machine_(machine) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        auto* parms = new QueryParms(0);
        // The reference keeps parms alive while it is encoded; it is given back right after,
        // before the status is tested, so a failure releases it too.
        parms->get_ref("StartdProbe");
        Element* e = parms;
        status_ = stream()->route(e) && stream()->endofrecord(TRUE);
        parms->rel_ref("StartdProbe");
        if (!status_) return;
        stream()->decode();
        Element* answer = nullptr;
        status_ = Element::route_decode(*stream(), answer);
        // Only an integer counts as an answer. Another type or a null element sets status_ to 0,
        // so the probe fails and reInit reports the machine down.
        if (status_ && answer && answer->type() == OX_INTEGER) {
            rm_.heard(machine_, HB_UP);
        } else {
            status_ = 0;
        }
        if (answer) Element::discard(answer);
    }
    // A startd that cannot be reached or does not answer is down; the next report probes it again.
    int reInit(int) override {
        rm_.heard(machine_, HB_DOWN);
        return 0;
    }

  private:
    RegionManager& rm_;
    string machine_;
};

// The resource manager's notice (193) from this machine's master: the region manager's orders to the
// resource manager follow the name.
class ResdNoticeIn : public InboundTransAction {
  public:
    ResdNoticeIn(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        PeerProcess* peer = PeerProcess::thePeer;
        const string from = machine() ? string(machine()->name()) : string();
        // A connection without a machine leaves from empty and is refused, as is a sender whose
        // name is not this host's. The record is not read in that case.
        if (!peerIsDaemon() || from.empty() ||
            strcasecmpx(from.c_str(), peer->netConfig().hostName.c_str()) != 0) {
            dprintfx(D_ALWAYS,
                     "%s: RESDnotify from %s (user %s) refused: only this machine's master may send it.\n",
                     peer->myName(), from.empty() ? "a user's connection" : from.c_str(),
                     stream()->userName().c_str());
            status_ = 0;
            return;
        }
        string name;
        stream()->decode();
        status_ = stream()->route(name);
        if (!status_ || name.empty()) {
            dprintfx(D_ALWAYS, "%s: RESD_NOTIFY: Cannot receive resource manager name.\n", peer->myName());
            status_ = 0;
            return;
        }
        dprintfx(D_ALWAYS, "%s: The master names %s as the resource manager.\n", peer->myName(),
                 name.c_str());
        peer->resdChange(name);
    }
};

}  // namespace

RegionManager::RegionManager()
    : PeerProcess(kRegMgrName, kRegMgrUnixStreamFileName,
                  PeerKeywords{Kw::REGION_MGR_LOG, Kw::MAX_REGION_MGR_LOG, Kw::REGION_MGR_LOG_BUFFER,
                               Kw::REGION_MGR_LOG_TRUNCATE, Kw::REGION_MGR_DEBUG, Kw::REGION_MGR_STREAM_PORT},
                  kDefaultRegMgrPort),
      lock_("region manager", kRankLeaf) {}

RegionManager::~RegionManager() {
    // The probes call back into the statuses: their queues stop first.
    std::map<std::string, std::unique_ptr<StreamMachineQueue>> probes;
    lock_.p();
    // The map is emptied under the lock, but the queues are destroyed after it is released: a
    // probe still running may be in heard, which needs the same lock.
    probes.swap(probes_);
    lock_.v();
    probes.clear();
}

void RegionManager::fillCommands(CommandTable& table) {
    fill_manager_orders(table);
    table.set(RESD_NOTIFY, transaction_name(RESD_NOTIFY), &CommandDriver<ResdNoticeIn>::run);
}

// machines_ is filled here, before the reports start, and not changed afterwards, which is why the
// timer thread reads it without lock_.
void RegionManager::setUp() {
    static constexpr const char* kTag = "RegionManager::setUp";
    // With an update interval of 300 seconds the half is 150000 ms and the cap of 10000 applies;
    // with 10 seconds the time-out is 5000.
    probe_timeout_ms_ = std::min(reportIntervalMs(), kMaxProbeMs);
    const OxConfig* cfg = oxConfig();
    if (!cfg) return;
    if (Stanza* me = cfg->find_stanza(netConfig().hostName, kStanzaMachine, kTag)) {
        region_ = me->get_string(SKey::region);
        me->rel_ref(kTag);
    }
    // Without this return the loop below would match an empty region_ with the machines that have
    // no region.
    if (region_.empty()) {
        dprintfx(D_ALWAYS, "%s: This machine is in no region; no heartbeat is reported.\n", myName());
        return;
    }
    for (const string& name : cfg->stanza_names(kStanzaMachine)) {
        if (name == "default") continue;
        Stanza* st = cfg->find_stanza(name, kStanzaMachine, kTag);
        if (!st) continue;
        if (st->get_string(SKey::region) == region_) machines_.push_back(name);
        st->rel_ref(kTag);
    }
    dprintfx(D_ALWAYS, "%s: Region %s: %d machines.\n", myName(), region_.c_str(), int(machines_.size()));
}

void RegionManager::startReports() {
    announce_to_master(*this, REGMGR_NOTIFY);
    // The first probes go out at once, so the first periodic report can already carry their
    // results.
    for (const string& m : machines_) probe(m);
}

HeartbeatStatus_t RegionManager::status(const string& machine) {
    lock_.p();
    auto it = statuses_.find(machine.c_str());
    const HeartbeatStatus_t s = it == statuses_.end() ? HB_UNKNOWN : it->second;
    lock_.v();
    return s;
}

// Probes call this as they end. A line is logged only on a change, so a machine that stays down is
// logged once; the first result differs from HB_UNKNOWN and is logged too.
void RegionManager::heard(const string& machine, HeartbeatStatus_t status) {
    lock_.p();
    // The entry is counted first because operator[] would add a missing one with a default value
    // instead of HB_UNKNOWN.
    const HeartbeatStatus_t before =
        statuses_.count(machine.c_str()) ? statuses_[machine.c_str()] : HB_UNKNOWN;
    statuses_[machine.c_str()] = status;
    lock_.v();
    if (before != status)
        dprintfx(D_ALWAYS, "%s: The startd of %s is %s.\n", myName(), machine.c_str(),
                 status == HB_UP ? "up" : "down");
}

// For two machines a and b the record holds 2, a, the element of a, b, the element of b. status
// takes lock_ for each name, so the caller must not hold it.
int RegionManager::encodeHeartbeat(datum* out) {
    OxMemoryStream w;
    int count = static_cast<int>(machines_.size());
    if (!w.route(count)) return 0;
    for (const string& name : machines_) {
        string n = name;
        OxMachine record(name.c_str());
        record.setMachineHeartbeatStatusValue(status(name));
        Element* e = &record;
        if (!w.route(n) || !w.route(e)) return 0;
    }
    if (!w.endofrecord(TRUE)) return 0;
    w.takeBytes(*out);
    return 1;
}

// The report carries what earlier probes found, and new probes follow it, so their results show up
// in a later one. A failed encoding skips the report but not the probes.
void RegionManager::periodicReport() {
    if (machines_.empty()) return;
    datum record;
    if (encodeHeartbeat(&record))
        queueCollector(
            new PeerReport(SEND_HEARTBEAT_STATUS, std::move(record), PeerReport::Answer::kInteger));
    for (const string& m : machines_) probe(m);
}

void RegionManager::probe(const string& machine) {
    lock_.p();
    StreamMachineQueue* q = nullptr;
    auto it = probes_.find(machine.c_str());
    if (it != probes_.end()) q = it->second.get();
    lock_.v();
    if (!q) {
        // A startd queue of the machine (this machine's over its local socket), with the probe's time-outs.
        Machine* record = Machine::get_machine(machine.c_str());
        std::unique_ptr<MachineQueue> made(make_machine_queue(machine, record, kStartdQueue));
        record->rel_ref(nullptr);  // the registry keeps the record for the queue
        auto* stream_q = dynamic_cast<StreamMachineQueue*>(made.get());
        // A queue of another type cannot be given the probe time-outs; made still owns it and
        // frees it on this return.
        if (!stream_q) return;
        made.release();
        stream_q->setTimeouts(probe_timeout_ms_, probe_timeout_ms_);
        lock_.p();
        auto [at, fresh] = probes_.emplace(machine.c_str(), std::unique_ptr<StreamMachineQueue>(stream_q));
        q = at->second.get();
        lock_.v();
        if (!fresh) delete stream_q;
    }
    // A probe still waiting is enough: without this test a machine that is down could collect one
    // more order per report.
    if (q->pending() > 0) return;
    q->enqueue(new StartdProbe(*this, machine));
}
