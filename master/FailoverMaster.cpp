// The master's side of the manager fail-over: the families' set-up, their timers, the manager daemons'
// start and stop, the notices to this machine's daemons and the orders to other masters.
#include "master/FailoverMaster.h"

#include <cstring>

#include "config/CmRecord.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "log/ErrorLog.h"
#include "log/Log.h"
#include "machine/OxMachine.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "net/AllCommands.h"
#include "net/NetMachineQueue.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

namespace {

constexpr uint64_t kFailoverTrace = 0x20000ULL;
// The interval the schedd list timer starts from when this machine becomes the active central
// manager; scheddListAction() adjusts it afterwards.
constexpr int kScheddListStartMs = 5000;

// A fail-over order without a body (request and retiring). Never resent: the next time-out stands in for a
// lost one.
class FailoverSignalOut : public OutboundTransAction {
public:
    FailoverSignalOut(int code, int socketType) : OutboundTransAction(code, socketType) {}
    void set_thread_control() override { Thread::loseControl(); }
    // Ends a record that holds nothing, so the code alone carries the meaning. RequestIn and
    // RetiringIn accordingly read nothing.
    void do_command() override { status_ = stream()->endofrecord(TRUE); }
    int reInit(int) override { return 0; }
};

// Returns null for an unknown name and for a machine that is not an OxMachine, so callers test the
// result before queueing. The reference is given back in the second case too.
OxMachine* machine_named(const string& host) {
    Machine* m = Machine::get_machine(host.c_str());
    if (!m) return nullptr;
    auto* ox = dynamic_cast<OxMachine*>(m);
    // The registry keeps the record for the queues.
    m->rel_ref(nullptr);
    return ox;
}

// Goes out first as a datagram (socket type 2) and falls back to a stream (type 1) when that
// fails. It keeps the host name because the fallback has to look the machine up again.
class HeartbeatOut : public OutboundTransAction {
  public:
    HeartbeatOut(int code, int socketType, const string& host)
        : OutboundTransAction(code, socketType), host_(host) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        dprintfx(kFailoverTrace, "Sending heartbeat to %s.\n", host_.c_str());
        status_ = stream()->endofrecord(TRUE);
    }
    // Returns 0, so this order itself is not resent; a fresh one takes its place on the stream
    // queue. That one has type 1, fails the test here and queues nothing more, so one heartbeat
    // leads to two attempts at most.
    int reInit(int) override {
        if (socketType() == 2)
            if (OxMachine* m = machine_named(host_))
                m->queueStreamMaster(new HeartbeatOut(command(), 1, host_));
        return 0;
    }

  private:
    string host_;
};

// A notice naming the active manager; resent once on failure, never during shutdown.
class ManagerNoticeOut : public FanoutOrder {
public:
    ManagerNoticeOut(int code, const string& manager) : FanoutOrder(code, 1), manager_(manager) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        // A copy is routed because route() takes a string it can also read into, and manager_ must
        // stay as it is for a resend.
        string name = manager_;
        status_ = stream()->route(name);
        if (status_) status_ = stream()->endofrecord(TRUE);
    }
    int reInit(int failures) override {
        if (Master::theMaster && Master::theMaster->shuttingDown()) return 0;
        // With retries_ at 1, a failure count of 1 gives 1 and the notice goes again; a count of 2
        // gives 0 and it is dropped.
        return failures <= retries_ ? 1 : 0;
    }

private:
    string manager_;
    int retries_ = 1;
};

Kw manager_program_keyword(int slot) {
    switch (slot) {
        case 4: return Kw::REGION_MGR;
        case 5: return Kw::RESOURCE_MGR;
        default: return Kw::NEGOTIATOR;
    }
}

}  // namespace

OutboundTransAction* make_heartbeat_out(int code, int socketType, const string& host) {
    return new HeartbeatOut(code, socketType, host);
}

// Ignores case and lets a short name match a qualified one. "node1" and "NODE1.a.org" match, since
// both first labels are five characters long and equal. "node1.a.org" and "node1.b.org" do not:
// when both names have a dot, or neither has, just the full comparison above counts. The length
// test keeps "node1" from matching "node10.a.org".
bool failover_same_host(const string& a, const string& b) {
    if (::strcasecmp(a.c_str(), b.c_str()) == 0) return true;
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    const char* da = std::strchr(pa, '.');
    const char* db = std::strchr(pb, '.');
    if ((da != nullptr) == (db != nullptr)) return false;
    const size_t la = da ? static_cast<size_t>(da - pa) : a.size();
    const size_t lb = db ? static_cast<size_t>(db - pb) : b.size();
    return la == lb && ::strncasecmp(pa, pb, la) == 0;
}

// ---- the host of the families ----

MasterFailoverHost::MasterFailoverHost(Master& master)
    : master_(master), notices_([](const string& host) {
          // The registry's record (when the machine has one) only lends its counters and protocol version.
          Machine* m = Machine::find_machine(host.c_str());
          // Built while the reference on the record is still held; ownership of the queue passes
          // to the caller through the unique_ptr.
          std::unique_ptr<MachineQueue> q(make_machine_queue(host, m, kStreamMasterQueue));
          if (m) m->rel_ref(nullptr);  // the registry keeps the record
          return q;
      }) {}

string MasterFailoverHost::hostName() { return master_.netConfig().hostName; }

bool MasterFailoverHost::sameHost(FailoverKind kind, const string& a, const string& b) {
    if (kind != FailoverKind::kRegMgr) return failover_same_host(a, b);
    // The region manager's candidates are matched by machine identity; a name the registry does not know
    // is matched by name, so that the master does not stop on it.
    Machine* ma = Machine::find_machine(a.c_str());
    Machine* mb = Machine::find_machine(b.c_str());
    // Compares record addresses, so two different names of one machine match if the registry gives
    // the same record for both. Both references are held until the comparison is done.
    const bool same = (ma && mb) ? ma == mb : failover_same_host(a, b);
    if (ma) ma->rel_ref(nullptr);
    if (mb) mb->rel_ref(nullptr);
    return same;
}

int MasterFailoverHost::validateManager(int slot) {
    static constexpr const char* kFn = "Master::cmr_init";
    // A slot for which no process object can be had counts as one this machine cannot run, hence
    // -1. The verdict is stored before rel_ref(), after which d is no longer touched.
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(slot, master_.daemonHost);
    if (!d) return -1;
    d->get_ref(kFn);
    const int v = d->validate();
    d->rel_ref(kFn);
    return v;
}

void MasterFailoverHost::startManager(int slot) { master_.startManager(slot); }
void MasterFailoverHost::stopManager(int slot) { master_.stopManager(slot); }

bool MasterFailoverHost::managerRuns(int slot) {
    static constexpr const char* kTag = "Master::cm_timeout";
    // A non-null result comes with a reference that must be given back; here its presence is the
    // whole answer. The answer can be out of date once the caller acts on it.
    DaemonProcess* d = master_.daemonSet.daemon(slot, kTag);
    if (!d) return false;
    d->rel_ref(kTag);
    return true;
}

string MasterFailoverHost::managerProgram(int slot) {
    const OxConfig* cfg = master_.oxConfig();
    // Without a configuration the result is an empty string, which affects the recycling line in
    // the log and not the restart.
    return cfg ? cfg->get_string(manager_program_keyword(slot)) : string();
}

void MasterFailoverHost::sendHeartbeat(const FailoverTraits& t, const string& host) {
    if (OxMachine* m = machine_named(host)) m->queueDgramMaster(make_heartbeat_out(t.heartbeatCode, 2, host));
}

void MasterFailoverHost::sendNotice(const FailoverTraits& t, const string& host, const string& manager) {
    // A candidate hears this master's requests and hand-backs too: its notices keep its own queue, in order
    // with those. Every other machine hears only notices, through the bounded fan-out.
    if (master_.family(t.kind).isCandidate(host)) {
        // A candidate without an OxMachine record gets no notice: the return below keeps it from
        // going through the fan-out instead.
        if (OxMachine* m = machine_named(host))
            m->queueStreamMaster(new ManagerNoticeOut(t.notifyCode, manager));
        return;
    }
    notices_.send(host, new ManagerNoticeOut(t.notifyCode, manager));
}

void MasterFailoverHost::sendRequest(const FailoverTraits& t, const string& host) {
    if (OxMachine* m = machine_named(host)) m->queueStreamMaster(new FailoverSignalOut(t.requestCode, 1));
}

void MasterFailoverHost::sendRetiring(const FailoverTraits& t, const string& host) {
    if (OxMachine* m = machine_named(host)) m->queueStreamMaster(new FailoverSignalOut(t.retiringCode, 1));
}

void MasterFailoverHost::sendLocalNotices(const FailoverTraits& t, const string& manager) {
    master_.sendLocalNotices(t, manager);
}

// Takes the names from the machine stanzas and skips "default", which describes no machine. This
// machine's own name is not filtered out here. For RegMgr a machine counts when its region equals
// ours: with this machine in "east", those in "west" are left out.
std::vector<string> MasterFailoverHost::noticeMachines(const FailoverTraits& t) {
    static constexpr const char* kTag = "Master::sendCMnotifications";
    std::vector<string> out;
    const OxConfig* cfg = master_.oxConfig();
    if (!cfg) return out;
    string my_region;
    if (t.kind == FailoverKind::kRegMgr) {
        if (Stanza* me = cfg->find_stanza(hostName(), kStanzaMachine, kTag)) {
            my_region = me->get_string(SKey::region);
            me->rel_ref(kTag);
        }
    }
    for (const string& name : cfg->stanza_names(kStanzaMachine)) {
        if (name == "default") continue;
        if (t.kind == FailoverKind::kRegMgr) {
            // The stanza comes with a reference, so the region is compared first and the stanza
            // released before the loop moves on.
            Stanza* st = cfg->find_stanza(name, kStanzaMachine, kTag);
            const bool same_region = st && st->get_string(SKey::region) == my_region;
            if (st) st->rel_ref(kTag);
            if (!same_region) continue;
        }
        out.push_back(name);
    }
    return out;
}

// The change goes to the master first and to the record file second. A failed write is logged and
// does not undo the change. With no directory configured the write is skipped and rc stays 0, so
// nothing is logged.
void MasterFailoverHost::recordManager(const FailoverTraits& t, const string& manager) {
    const string& dir = master_.managerRecordFile;
    int rc = 0;
    switch (t.kind) {
        case FailoverKind::kCM:
            master_.cmChange(manager);
            rc = dir.empty() ? 0 : write_cm_rec(dir, manager);
            break;
        case FailoverKind::kRESD:
            master_.resdChange(manager);
            rc = dir.empty() ? 0 : write_resd_rec(dir, manager);
            break;
        case FailoverKind::kRegMgr:
            master_.regmgrChange(manager);
            rc = dir.empty() ? 0 : write_regmgr_rec(dir, manager);
            break;
    }
    if (rc != 0)
        dprintfx(1, "%s: Cannot write the %s record in %s: %s\n", master_.myName(), t.noun, dir.c_str(),
                 std::strerror(errno));
}

void MasterFailoverHost::removeManagerRecord(const FailoverTraits& t) {
    const string& dir = master_.managerRecordFile;
    if (dir.empty()) return;
    switch (t.kind) {
        case FailoverKind::kCM: remove_cm_rec(dir); break;
        case FailoverKind::kRESD: remove_resd_rec(dir); break;
        case FailoverKind::kRegMgr: remove_regmgr_rec(dir); break;
    }
}

void MasterFailoverHost::mail(const string& subject, const string& body, int lines) {
    // The mail call gets copies of its own, because the arguments here are const.
    string s = subject;
    string b = body;
    master_.mail_to_admin(s, b, lines);
}

// The id is printed as eight hexadecimal digits with leading zeros, so 0x1A appears as [0000001A].
void MasterFailoverHost::errorLog(unsigned id, const string& text) { DunoxErrorLog("[%08X] %s", id, text.c_str()); }

// The master's member keeps seconds while the timer wants milliseconds: 30 is stored as 30 and
// passed on as 30000. Both are set here so that they stay in step.
void MasterFailoverHost::setTimerInterval(const FailoverTraits& t, int seconds) {
    switch (t.kind) {
        case FailoverKind::kCM: master_.cmrInterval = seconds; break;
        case FailoverKind::kRESD: master_.resdrInterval = seconds; break;
        case FailoverKind::kRegMgr: master_.regmgrrInterval = seconds; break;
    }
    master_.familyTimer(t.kind).update_interval(seconds * 1000);
}

void MasterFailoverHost::setScheddListInterval(int ms) { master_.scheddHostTimer.update_interval(ms); }

bool MasterFailoverHost::notificationsSuppressed() {
    // The flag is read under the lock shared with shutdown and returned as a copy, so the lock is
    // not held while the caller acts on it.
    master_.shutting_down_lock.pr();
    const bool on = master_.notificationsSuppressed != 0;
    master_.shutting_down_lock.v();
    return on;
}

// ---- the master ----

FailoverFamily& Master::family(FailoverKind kind) {
    switch (kind) {
        case FailoverKind::kRESD: return resdFamily;
        case FailoverKind::kRegMgr: return regmgrFamily;
        default: return cmFamily;
    }
}

IntervalTimer& Master::familyTimer(FailoverKind kind) {
    switch (kind) {
        case FailoverKind::kRESD: return resdrTimer;
        case FailoverKind::kRegMgr: return regmgrrTimer;
        default: return cmrTimer;
    }
}

// Read holds are dropped first, because waiting for the write lock while holding it for read would
// block this thread on itself. With two holds the order is two releases, the write lock, op, its
// release, then two read locks again. Between these steps the lock is free and another thread may
// change the configuration, so callers must not rely on configuration data they looked up before
// the call.
void Master::withFailoverWriteLock(const char* who, const std::function<void()>& op) {
    SemaphoreConfig& lock = config_lock_;
    const int held = lock.held_here();
    for (int i = 0; i < held; ++i) lock.v_config(who);
    lock.p_config(who);
    op();
    lock.v_config(who);
    for (int i = 0; i < held; ++i) lock.pr_config(who);
}

// A whole timer firing runs under the write lock, since it may move the family between stand-by
// and active.
void Master::failoverTimerAction(FailoverKind kind) {
    FailoverFamily& f = family(kind);
    withFailoverWriteLock(f.traits().timerName, [&f] { f.timerAction(); });
}

void FailoverTimer::IntervalAction() { master_.failoverTimerAction(static_cast<FailoverKind>(family_)); }

void Master::startManager(int slot) {
    // The flag is tested and the slot started under one hold, so no writer of this lock can come
    // between the two. Once shutdown has started the call does nothing.
    shutting_down_lock.pr();
    if (shutdownStarted == 0) daemonSet.startSlot(slot);
    shutting_down_lock.v();
}

void Master::stopManager(int slot) {
    std::vector<DaemonProcess*> stopped;
    // A null result means there is nothing to wait for, and the list stays empty. Unlike
    // startManager(), this works during shutdown too.
    if (DaemonProcess* d = daemonSet.stopSlot(slot)) stopped.push_back(d);
    // Waited for after daemon_list_lock is released.
    DaemonSet::waitAndRelease(stopped);
}

// Who hears what depends on the family: the startd gets the notices of all three, the schedd those
// of CM and RESD, and the region manager those of RESD. A daemon with no process in its slot is
// passed over. Each receiver gets an order object of its own.
void Master::sendLocalNotices(const FailoverTraits& t, const string& manager) {
    static constexpr const char* kTag = "Master::sendLocalCMnotifications";
    auto* here = dynamic_cast<OxMachine*>(localMachine());
    if (!here) return;
    bool startd = false, schedd = false, regmgr = false;
    if (DaemonProcess* d = daemonSet.daemon(STARTD, kTag)) {
        startd = true;
        d->rel_ref(kTag);
    }
    if (DaemonProcess* d = daemonSet.daemon(SCHEDD, kTag)) {
        schedd = true;
        d->rel_ref(kTag);
    }
    if (DaemonProcess* d = daemonSet.daemon(REGION_MANAGER, kTag)) {
        regmgr = true;
        d->rel_ref(kTag);
    }
    if (startd) here->queueStartd(new ManagerNoticeOut(t.notifyCode, manager));
    if (t.kind == FailoverKind::kRegMgr) return;
    if (schedd) here->queueSchedd(new ManagerNoticeOut(t.notifyCode, manager));
    if (t.kind == FailoverKind::kRESD && regmgr)
        queueRegionalManager(new ManagerNoticeOut(t.notifyCode, manager));
}

void Master::restartScheddHostTimer() {
    // Any state other than active sets the interval to 0, which stops the timer, so a stand-by
    // machine does not ask for the schedd list.
    scheddHostTimer.update_interval(cmState == kFailoverActive ? kScheddListStartMs : 0);
}

namespace {

bool machine_known(const string& name) {
    Machine* m = Machine::find_machine(name.c_str());
    if (!m) return false;
    m->rel_ref(nullptr);
    return true;
}

// A machine's schedd is public when its stanza makes it a schedd host.
bool schedd_is_public(const string& name) {
    static constexpr const char* kTag = "Master::getActivePublicSchedds";
    const OxConfig* cfg = Master::theMaster ? Master::theMaster->oxConfig() : nullptr;
    // A missing master, configuration or stanza makes the answer false, so a machine that cannot
    // be looked up is not listed.
    Stanza* st = cfg ? cfg->find_stanza(name, kStanzaMachine, kTag) : nullptr;
    if (!st) return false;
    const bool yes = st->get_bool(SKey::schedd_host);
    st->rel_ref(kTag);
    return yes;
}

}  // namespace

void Master::scheddListAction() {
    const OxConfig* cfg = oxConfig();
    // Only a resource manager answers the request: without one the list stays empty.
    if (cfg && !cfg->get_list(Kw::RESOURCE_MANAGER_LIST).empty())
        queueResourceManager(new GetActiveScheddsOutboundTransaction(activeSchedds, &machine_known, &schedd_is_public));
    const int ms = scheddHostTimer.interval();
    // The next interval is worked out from the current one, and the timer is touched only when the
    // two differ.
    const int next = next_schedd_list_interval(ms);
    if (next != ms) scheddHostTimer.update_interval(next);
}

void ScheddHostTimer::IntervalAction() { master_.scheddListAction(); }

// ---- initialisation (init_params) ----

void Master::cmr_init() {
    // Set before init() so that a record written or removed during initialisation uses the
    // directory of the new configuration.
    managerRecordFile = config_->get_string(Kw::LOG);
    cmFamily.init(config_->get_list(Kw::CENTRAL_MANAGER_LIST));
    // The primary names itself in the record file for the daemons and commands of its machine.
    if (cmPrimary) failoverHost.recordManager(kCMTraits, lastKnownCM);
}

void Master::resdr_init() {
    managerRecordFile = config_->get_string(Kw::LOG);
    resdFamily.init(config_->get_list(Kw::RESOURCE_MANAGER_LIST));
}

// Needs two look-ups: this machine's stanza gives the region, and the region's stanza gives the
// candidates. If either stanza is missing or the region is empty, a null list is passed and the
// family keeps its earlier candidates.
void Master::regmgrr_init() {
    static constexpr const char* kTag = "Master::regmgrr_init";
    managerRecordFile = config_->get_string(Kw::LOG);
    string region;
    if (Stanza* me = config_->find_stanza(netConfig().hostName, kStanzaMachine, kTag)) {
        region = me->get_string(SKey::region);
        me->rel_ref(kTag);
    }
    Stanza* rs = region.empty() ? nullptr : config_->find_stanza(region, kStanzaRegion, kTag);
    if (!rs) {
        regmgrFamily.initRegion(nullptr, region);
        return;
    }
    // Copied out before the stanza is released; the local vector then lives until initRegion() has
    // returned.
    const std::vector<string> managers = rs->get_list(SKey::region_mgr_list);
    rs->rel_ref(kTag);
    regmgrFamily.initRegion(&managers, region);
}
