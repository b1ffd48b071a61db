// The master's small transactions.
#include "master/MasterHousekeeping.h"

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxMachine.h"
#include "master/Master.h"
#include "stream/OxStream.h"

namespace {

constexpr uint64_t kConfiguratorFlag = 0x80000ULL;

class OutProtocolResetCommand : public OutboundTransAction {
  public:
    OutProtocolResetCommand(int value, const string& name)
        : OutboundTransAction(36, 1), value_(value), name_(name) {}
    void do_command() override {
        status_ = stream()->route(value_) && stream()->route(name_) && stream()->endofrecord(TRUE);
    }

  private:
    int value_;
    string name_;
};

// Answers code alone (the stand-ins' "no configuration database").
int answer_code(OxStream& s, int code, const char* who, const char* peer) {
    s.encode();
    int c = code;
    if (!s.route(c)) {
        dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", who, peer);
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, peer);
        return 0;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, peer);
        return 0;
    }
    return 1;
}

}  // namespace

bool MasterHousekeepingCommand::accepted(const char* name) {
    if (peerIsDaemon() && machine()) return true;
    dprintfx(D_ALWAYS, "%s refused: user %s is not root or the Oxbar user of a configured machine.\n", name,
             stream()->userName().c_str());
    status_ = 0;
    return false;
}

const char* MasterHousekeepingCommand::from() const {
    return machine() ? machine()->name().c_str() : "unknown";
}

void OxConfigStatsInboundTx::do_command() {
    static constexpr const char* kFn = "virtual void OxConfigStatsInboundTx::do_command()";
    if (!accepted("ConfigStats")) return;
    dprintfx(kConfiguratorFlag, "%s: Received ConfigStats request from machine = %s\n", kFn, from());
    dprintfx(D_HANDLERS, "@@@ ConfigStatsCmd  machine = %s\n", from());
    stream()->decode();
    stream()->skiprecord();
    // Stand-in: without the configuration database the configuration never comes from it.
    dprintfx(D_ALWAYS, "%s: Oxbarrow is not configured to use a database.\n", kFn);
    status_ = answer_code(*stream(), -1, kFn, from());
}

void InboundRawConfiguratorTransAction::do_command() {
    static constexpr const char* kFn = "virtual void InboundRawConfiguratorTransAction::do_command()";
    if (!accepted("RawCfgCmd")) return;
    dprintfx(D_HANDLERS, "@@@ InboundRawConfiguratorTransAction::do_command\n");
    dprintfx(kConfiguratorFlag, "%s: inbound raw trans action from machine %s.\n", kFn, from());
    stream()->decode();
    stream()->skiprecord();
    // Stand-in: as without a database, -1.
    dprintfx(D_ALWAYS, "%s: Oxbarrow is not configured to use a database.\n", kFn);
    status_ = answer_code(*stream(), -1, kFn, from());
    // Stand-in: host registrations are records of the configuration database, which is not built.
    dprintfx(kConfiguratorFlag, "%s: host %s is not registered (no configuration database).\n", kFn, from());
}

void DeregisterHostCommandIn::do_command() {
    if (!accepted("DeregisterHostCmd")) return;
    dprintfx(D_HANDLERS, "@@@ DeregisterHostCommandIn::do_command from %s\n", from());
    stream()->decode();
    status_ = stream()->skiprecord();
    // Stand-in: no configuration database holds the registration.
}

void MasterProtocolResetCommand::do_command() {
    if (!accepted("ProtocolReset")) return;
    dprintfx(D_HANDLERS, "@@@ ProtocolReset\n");
    int value = 0;
    string name;
    stream()->decode();
    status_ = stream()->route(value) && stream()->route(name) && stream()->skiprecord();
    if (!status_) {
        dprintfx(D_ALWAYS, "ProtocolReset from %s: cannot read the record.\n", from());
        return;
    }
    if (Master* m = Master::theMaster) m->reset_protocol(name, value);
}

void DisableSavelogCommandIn::do_command() {
    if (!accepted("DisableSavelog")) return;
    dprintfx(D_HANDLERS, "@@@ DisableSavelog\n");
    stream()->decode();
    status_ = stream()->skiprecord();
    Master* m = Master::theMaster;
    if (!m || !m->savelogMailPending) return;
    string subject = "Oxbarrow Problem\n";
    string text = string::format(
        "%s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
        "disabled.\n",
        m->myName());
    m->mail_to_admin(subject, text, 0);
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", m->myName());
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", m->myName());
    m->savelogMailPending = 0;
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    if (!(status_ = stream()->route(startd_))) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        return;
    }
    if (!(status_ = stream()->route(schedd_))) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        return;
    }
    status_ = stream()->endofrecord(TRUE);
}

void Master::reset_protocol(const string& name, int value) {
    static constexpr const char* kTag = "Master::reset_protocol";
    bool here[kDaemonSlots] = {};
    for (int i = 0; i < kDaemonSlots; ++i)
        if (DaemonProcess* d = daemonSet.daemon(i, kTag)) {
            here[i] = true;
            d->rel_ref(kTag);
        }
    auto* local = dynamic_cast<OxMachine*>(localMachine());
    if (here[CENTRAL_MANAGER]) queueNegotiator(new OutProtocolResetCommand(value, name));
    if (here[STARTD] && local) local->queueStartd(new OutProtocolResetCommand(value, name));
    if (here[SCHEDD] && local) local->queueSchedd(new OutProtocolResetCommand(value, name));
    // Stand-in: the resource and region managers' queues come with their daemons.
}
