// SendHeartbeatStatus 206: a region manager's report of the heartbeat status of its region's machines. The
// connection stores the report and acknowledges it; the reporting machine's local queue applies it. A
// machine whose startd the heartbeat takes down has its running steps' schedds told that it may be down.
//
// A region manager speaks for other machines, so the report is taken only from a daemon of a configured
// machine, and of each machine it names only the heartbeat status is taken, and only when the sender is on
// the region manager list of that machine's region.
#include <cerrno>
#include <string>
#include <vector>

#include "cm/CollectorCmd.h"
#include "cm/Scheduler.h"
#include "cm/orders/StepOrders.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

namespace {

constexpr char kLocal[] = "HeartbeatStatusLocalTransaction";

// Whether sender is on the region manager list of machine's region (the administration file's stanzas).
bool speaks_for(const string& sender, const string& machine) {
    static constexpr char kTag[] = "HeartbeatStatusLocalTransaction::speaks_for";
    const OxConfig* cfg = OxConfig::current();
    if (!cfg) return false;
    string region;
    if (auto st = Ref<Stanza, kTag>::adopt(cfg->find_stanza(machine, kStanzaMachine, kTag)))
        region = st->get_string(SKey::region);
    if (region.empty()) return false;
    auto rs = Ref<Stanza, kTag>::adopt(cfg->find_stanza(region, kStanzaRegion, kTag));
    if (!rs) return false;
    bool found = false;
    for (const string& m : rs->get_list(SKey::region_mgr_list))
        if (strcasecmpx(m.c_str(), sender.c_str()) == 0) found = true;
    return found;
}

bool schedd_up(cmMachine* m) {
    if (!m) return false;
    m->lock().pr();
    const bool up = m->hasStatus(cmMachine::kScheddUp);
    m->lock().v();
    return up;
}

// The second stage: decodes the stored record and applies it machine by machine.
class HeartbeatStatusLocalTransaction : public ColLocalTransaction {
  public:
    HeartbeatStatusLocalTransaction(cmMachine* machine, datum&& buffer)
        : ColLocalTransaction(206, machine, std::move(buffer)) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;

  private:
    // Applies one machine's status; false ends the record (it could not be read on).
    bool applyOne(OxStream& s, int i, int count);
    // The startd of m went down: its running steps collect its name, and those for which it is the first
    // machine down have their schedds told.
    void startdDown(cmMachine* m);
};

void HeartbeatStatusLocalTransaction::do_command() {
    const char* from = target_->name().c_str();
    dprintfx(D_HANDLERS, "@@@ Heartbeat status local transaction %s\n", from);
    OxMemoryStream s(buffer_);
    s.setMachineWriter(target_->name());
    releaseBuffer();
    int count = 0;
    if (!s.route(count) || count < 0) {
        dprintfx(
            D_ALWAYS,
            "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at "
            "%s.\n",
            from);
        status_ = 0;
        return;
    }
    dprintfx(D_ALWAYS,
             "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
             count, from);
    for (int i = 0; i < count; ++i)
        if (!applyOne(s, i, count)) {
            status_ = 0;
            break;
        }
    cmMachine::run_deferred_serverpath_updates();
}

bool HeartbeatStatusLocalTransaction::applyOne(OxStream& s, int i, int count) {
    static constexpr char kFn[] = "HeartbeatStatusLocalTransaction::do_command";
    string name;
    if (!s.route(name)) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", i);
        return false;
    }
    // The record is read apart from the machine's: only its heartbeat status is taken.
    HeartbeatStatus_t status = HB_UNKNOWN;
    bool decoded = false;
    {
        Ref<Machine, kLocal> read(Machine::allocate_detached(name.c_str()));
        Element* target = read.get();
        decoded = Element::route_decode(s, target) && dynamic_cast<OxMachine*>(read.get());
        if (decoded) status = static_cast<OxMachine*>(read.get())->machineHeartbeatStatusValue();
    }
    if (!decoded) {
        dprintfx(
            D_ALWAYS,
            "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. "
            "Number of machines %d\n",
            i, target_->name().c_str(), count);
        return false;
    }
    auto found = Ref<Machine, kFn>::adopt(Machine::find_machine(name.c_str()));
    auto* m = dynamic_cast<cmMachine*>(found.get());
    if (!m) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusLocalTransaction: machine %s is not known; its status is skipped.\n",
                 name.c_str());
        return true;
    }
    if (!speaks_for(target_->name(), m->name())) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusLocalTransaction: %s is no region manager of machine %s; its status is "
                 "skipped.\n",
                 target_->name().c_str(), m->name().c_str());
        return true;
    }
    dprintfx(D_HANDLERS, "@@@ Heartbeat status for machine %s\n", m->name().c_str());
    dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", kFn, m->name().c_str());
    m->lock().p();
    dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", kFn, m->name().c_str());
    m->setMachineHeartbeatStatusValue(status);
    bool went_down = false;
    const cmMachine::StateChangeType_t change = m->evalMachineStatus();
    if (change != cmMachine::kNoChange && Scheduler::current()) Scheduler::current()->inform_changes(m);
    if (change == cmMachine::kStartdStateChanged) {
        m->set_time_stamp(Clock::get().now());
        if (!m->hasStatus(cmMachine::kStartdAvailable)) {
            dprintfx(D_ALWAYS, "Startd machine %s is down now.\n", m->name().c_str());
            m->set_startd_running(0);
            m->set_startd_state("Down");
            m->update_serverpath();
            went_down = true;
        }
    }
    m->lock().v();
    dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", kFn, m->name().c_str());
    if (went_down) startdDown(m);
    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n",
             m->name().c_str());
    return true;
}

void HeartbeatStatusLocalTransaction::startdDown(cmMachine* m) {
    static constexpr char kTag[] = "HeartbeatStatusLocalTransaction::startdDown";
    cmQueues* queues = cmQueues::the();
    if (queues) queues->lockQueues(kLocal);
    // The steps are collected under the machine's lock and their schedds read after it is given up: one
    // machine lock at a time.
    std::vector<Ref<cmStep, kTag>> running, notify;
    m->lock().p();
    BT_Path::Stack stack;
    for (void* p = m->assignedPath.BT_Path::locate_first(stack); p;
         p = m->assignedPath.BT_Path::locate_next(stack)) {
        auto* step = static_cast<cmStep*>(p);
        Vector<string>& down = step->downMachines();
        down[down.size()] = m->name();
        running.emplace_back(step);
        if (down.size() == 1) notify.emplace_back(step);
    }
    m->lock().v();
    bool reported = false;
    for (const auto& step : running)
        if (schedd_up(step->scheddMachine())) reported = true;
    running.clear();
    if (reported) {
        m->lock().p();
        m->setStatus(cmMachine::kStepsReportedDown, true);
        m->lock().v();
    }
    for (auto& held : notify) {
        cmStep* step = held.get();
        cmMachine* schedd = step->scheddMachine();
        if (schedd_up(schedd)) {
            schedd->queueSchedd(new MachineDownCommand(step, step->downMachines()));
            dprintfx(D_PRIO, "Queued command MachineMayBeDown for step %s to %s\n", step->id().c_str(),
                     schedd->name().c_str());
        }
        step->downMachines().clear();
        held.reset();
    }
    if (queues) queues->unlockQueues(kLocal);
}

}  // namespace

void HeartbeatStatusInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void HeartbeatStatusInboundTransaction::do_command() {
    const char* from = machine_ ? machine_->name().c_str() : "an unknown machine";
    dprintfx(D_HANDLERS, "@@@ Heartbeat status from regional manager %s\n", from);
    if (!acceptReport("SendHeartbeatStatus")) return;
    datum buffer;
    if (!receiveBuffer(
            buffer,
            "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager "
            "at %s\n"))
        return;
    stream_->encode();
    int ack = 1;
    status_ = stream_->route(ack);
    if (status_) status_ = stream_->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        return;
    }
    cmmachine()->queueLocal(new HeartbeatStatusLocalTransaction(cmmachine(), std::move(buffer)));
}
