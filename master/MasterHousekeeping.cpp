// The master's small transactions.
#include "master/MasterHousekeeping.h"

#include <string>
#include <vector>

#include "config/OxConfig.h"
#include "db/ConfigDb.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxMachine.h"
#include "master/Master.h"
#include "stream/NetStream.h"
#include "stream/OxStream.h"

namespace {

// Serves the small requests that daemons send to the master: whether the configuration is current,
// the raw rows of the configuration database, removal of a host's registration, a protocol reset
// to pass on, and a failed savelog directory to report by mail. Each inbound handler first asks
// accepted(), then decodes the request to the end of its record, and switches the stream to encode
// only if it has a reply. The configuration handlers work from OxConfig::current() and need it to
// come from a database. A protocol reset fans out through Master::reset_protocol into one outbound
// order per daemon.
constexpr uint64_t kConfiguratorFlag = 0x80000ULL;

// Sends the value and then the name, the same order in which MasterProtocolResetCommand reads
// them. It holds its own name, because the order is queued and may be sent after the caller's
// string is gone.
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

}  // namespace

// Both conditions must hold: a daemon peer without a configured machine is refused as well. A
// refusal happens before anything is read or answered, so the handler must return at once; status_
// 0 marks the transaction as failed.
bool MasterHousekeepingCommand::accepted(const char* name) {
    if (peerIsDaemon() && machine()) return true;
    dprintfx(D_ALWAYS, "%s refused: user %s is not root or the Oxbar user of a configured machine.\n", name,
             stream()->userName().c_str());
    status_ = 0;
    return false;
}

// Once accepted() has passed there is a machine, so the host given to registerHost and
// deregisterHost is its name and not the fallback.
const char* MasterHousekeepingCommand::from() const {
    return machine() ? machine()->name().c_str() : "unknown";
}

namespace {

// This master's name, for the registration log lines.
const char* this_host() {
    Master* m = Master::theMaster;
    Machine* local = m ? m->localMachine() : nullptr;
    return local ? local->name().c_str() : "";
}

// Records that host reads its configuration from the database. Without a database there is nothing to
// record.
void register_sender(const char* fn, const char* host) {
    const OxConfig* cfg = OxConfig::current();
    if (!cfg || !cfg->fromDatabase()) {
        dprintfx(kConfiguratorFlag, "%s: host %s is not registered: no configuration database.\n", fn, host);
        return;
    }
    std::string err;
    // A failure is only logged. The callers have settled their status_ by now, and registration
    // does not change it.
    if (registerHost(*cfg, host, &err) != 0)
        dprintfx(D_ALWAYS, "%s: Unable to register host %s: %s\n", fn, host, err.c_str());
    else
        dprintfx(kConfiguratorFlag, "%s: host %s registered by %s.\n", fn, host, this_host());
}

}  // namespace

// Replies with a code, followed by the statistics only when the code is 0. -1 means that the
// configuration does not come from a database, -2 that the database times or the statistics could
// not be had.
void OxConfigStatsInboundTx::do_command() {
    static constexpr const char* kFn = "virtual void OxConfigStatsInboundTx::do_command()";
    if (!accepted("ConfigStats")) return;
    dprintfx(kConfiguratorFlag, "%s: Received ConfigStats request from machine = %s\n", kFn, from());
    dprintfx(D_HANDLERS, "@@@ ConfigStatsCmd  machine = %s\n", from());
    stream()->decode();
    stream()->skiprecord();

    // The connection holds the configuration lock for read, as reconfigCmd requires.
    int code = 0;
    OxConfigStats* stats = nullptr;
    const OxConfig* cfg = OxConfig::current();
    if (!cfg || !cfg->fromDatabase()) {
        code = -1;
        dprintfx(D_ALWAYS, "%s: Oxbarrow is not configured to use a database.\n", kFn);
    } else {
        std::string err;
        OxConfigStats* times = getDBTimes(*cfg, &err);
        if (!times) {
            code = -2;
            dprintfx(D_ALWAYS, "%s: Unable to get OxConfigDBStats object.\n", kFn);
            dprintfx(kConfiguratorFlag, "%s: %s\n", kFn, err.c_str());
        } else {
            stats = cfg->configStats(kFn);
            if (stats && (stats->isMasterFileChanged() || stats->dbTimesDiffer(*times))) {
                // Behind the database or Oxbar.cfg: read the configuration again, then answer for the new
                // one.
                dprintfx(kConfiguratorFlag,
                         "%s: %s changed since the configuration was read; reconfiguring.\n", kFn,
                         stats->isMasterFileChanged() ? stats->masterFile().c_str() : "the database");
                // Given up and cleared before the reload, so that a null pointer afterwards shows
                // that no new statistics were obtained.
                stats->rel_ref(kFn);
                stats = nullptr;
                if (Master* m = Master::theMaster) m->reconfigCmd();
                // Fetched again because the reload may have replaced the current configuration, or
                // switched it away from the database.
                cfg = OxConfig::current();
                if (cfg && cfg->fromDatabase())
                    stats = cfg->configStats(kFn);
                else
                    code = -1;
            }
            times->rel_ref("getDBTimes");
            // Testing the code first keeps the -1 of a reload that ended without a database; only
            // a missing object under code 0 turns into -2. Past this point code 0 guarantees that
            // stats is set, which the routing below relies on.
            if (code == 0 && !stats) {
                code = -2;
                dprintfx(D_ALWAYS, "%s: Unable to get OxConfigDBStats object.\n", kFn);
            }
        }
    }

    OxStream& s = *stream();
    s.encode();
    int c = code;
    int ok = s.route(c);
    if (!ok) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", kFn, from());
    if (ok && code == 0) {
        dprintfx(D_ALWAYS, "Routing OxConfigDBStats.\n");
        // The route word is changed for the statistics alone and put back even when routing them
        // fails.
        const unsigned word = s.routeFlag();
        s.setRouteFlag(OxConfigStats::kRouteWord);
        ok = stats->route(s);
        s.setRouteFlag(word);
    }
    if (stats) stats->rel_ref(kFn);
    // For a negative code the record closes right after the code.
    if (ok) ok = s.endofrecord(TRUE);
    if (!ok) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", kFn, from());
    status_ = ok;
}

// The reply is the code, then for code 0 the number of rows and the rows themselves. Three rows
// travel as 0, 3 and three datums; without a database the record holds just -1.
void InboundRawConfiguratorTransAction::do_command() {
    static constexpr const char* kFn = "virtual void InboundRawConfiguratorTransAction::do_command()";
    if (!accepted("RawCfgCmd")) return;
    dprintfx(D_HANDLERS, "@@@ InboundRawConfiguratorTransAction::do_command\n");
    dprintfx(kConfiguratorFlag, "%s: inbound raw trans action from machine %s.\n", kFn, from());
    stream()->decode();
    stream()->skiprecord();

    int code = 0;
    // Filled completely before the reply starts, because the code and the count go out ahead of
    // the first row.
    std::vector<std::string> rows;
    const OxConfig* cfg = OxConfig::current();
    if (!cfg || !cfg->fromDatabase()) {
        dprintfx(D_ALWAYS, "%s: Oxbarrow is not configured to use a database.\n", kFn);
        code = -1;
    } else {
        std::string err;
        if (raw_config_rows(cfg->oxbar_cfg().db.c_str(), &rows, &err) != 0) {
            // The database went away since it was read: no rows rather than a partial set.
            dprintfx(D_ALWAYS, "%s: The configuration database cannot be read: %s\n", kFn, err.c_str());
            code = -2;
        }
    }

    OxStream& s = *stream();
    s.encode();
    int c = code;
    const bool acked = s.route(c);
    if (!acked) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", kFn, from());
    // Stays 0 through the early returns below, so a reply that breaks off counts as failed.
    status_ = 0;
    if (code == 0) {
        dprintfx(kConfiguratorFlag, "%s: Writing count of raw buffers to configurator.\n", kFn);
        int count = static_cast<int>(rows.size());
        if (!acked || !s.route(count)) {
            dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", kFn, from());
            return;
        }
        for (const std::string& row : rows) {
            // The length goes along with the bytes, so the row's extent does not depend on a
            // terminator.
            datum d(row.data(), static_cast<int>(row.size()));
            if (!s.route(d)) {
                dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", kFn, from());
                register_sender(kFn, from());
                return;
            }
        }
    } else if (!acked) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", kFn, from());
        register_sender(kFn, from());
        return;
    }
    status_ = s.endofrecord(TRUE);
    if (!status_) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", kFn, from());
    // Comes after the reply, so the requester does not wait for the registration. With code -1 it
    // merely logs that there is no database.
    register_sender(kFn, from());
}

// The host removed is the machine of the connection. The record's content is skipped, so a
// requester cannot name another host, and no reply is sent.
void DeregisterHostCommandIn::do_command() {
    static constexpr const char* kFn = "virtual void DeregisterHostCommandIn::do_command()";
    if (!accepted("DeregisterHostCmd")) return;
    dprintfx(D_HANDLERS, "@@@ DeregisterHostCommandIn::do_command from %s\n", from());
    stream()->decode();
    status_ = stream()->skiprecord();
    const OxConfig* cfg = OxConfig::current();
    if (!cfg || !cfg->fromDatabase()) {
        dprintfx(kConfiguratorFlag, "%s: no configuration database holds host %s.\n", kFn, from());
        return;
    }
    std::string err;
    if (deregisterHost(*cfg, from(), &err) != 0)
        dprintfx(D_ALWAYS, "%s: Unable to deregister host %s: %s\n", kFn, from(), err.c_str());
}

void MasterProtocolResetCommand::do_command() {
    if (!accepted("ProtocolReset")) return;
    dprintfx(D_HANDLERS, "@@@ ProtocolReset\n");
    int value = 0;
    string name;
    stream()->decode();
    // The chain stops at the first failure. Nothing is passed on unless the value, the name and
    // the end of the record were all read.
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
    // The flag starts at 1 and is cleared below once the mail has been handed over. While it is 0,
    // further reports are read off the stream and dropped, so several daemons hitting the same
    // error do not each cause a mail.
    if (!m || !m->savelogMailPending) return;
    string subject = "Oxbarrow Problem\n";
    string text = string::format(
        "%s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
        "disabled.\n",
        m->myName());
    // The 0 leaves the end of the master's log out of the mail.
    m->mail_to_admin(subject, text, 0);
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", m->myName());
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", m->myName());
    m->savelogMailPending = 0;
}

// The startd flag precedes the schedd flag on the wire. Each failure leaves status_ 0 and returns
// without closing the record.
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

// Finds out first which slots hold a daemon, then queues a separate order for each of them. The
// keyboard slot is looked at too, but no order goes to it.
void Master::reset_protocol(const string& name, int value) {
    static constexpr const char* kTag = "Master::reset_protocol";
    bool here[kDaemonSlots] = {};
    for (int i = 0; i < kDaemonSlots; ++i)
        if (DaemonProcess* d = daemonSet.daemon(i, kTag)) {
            // Only the presence is kept and the reference is released at once. The array is thus a
            // snapshot: a daemon that ends after the loop still has its order queued.
            here[i] = true;
            d->rel_ref(kTag);
        }
    // Null when the local machine is missing or of another type; the startd and schedd orders are
    // then left out, while those to the managers still go.
    auto* local = dynamic_cast<OxMachine*>(localMachine());
    if (here[CENTRAL_MANAGER]) queueNegotiator(new OutProtocolResetCommand(value, name));
    if (here[STARTD] && local) local->queueStartd(new OutProtocolResetCommand(value, name));
    if (here[SCHEDD] && local) local->queueSchedd(new OutProtocolResetCommand(value, name));
    // This queue and the next purge the order themselves when no manager is known, so nothing has
    // to be released here.
    if (here[RESOURCE_MANAGER]) queueResourceManager(new OutProtocolResetCommand(value, name));
    if (here[REGION_MANAGER]) queueRegionalManager(new OutProtocolResetCommand(value, name));
}
