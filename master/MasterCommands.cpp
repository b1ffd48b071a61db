// The master's command table and its control requests.
#include "master/MasterCommands.h"

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "master/CkptOrder.h"
#include "master/FailoverMaster.h"
#include "master/Master.h"
#include "master/MasterHousekeeping.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "net/CtlParms.h"
#include "net/HierarchicalMessages.h"
#include "net/NetProcess.h"
#include "stream/OxStream.h"
#include "util/String.h"
#include "util/TextHelpers.h"

namespace {

// Maps the master's command codes to the transactions that serve them, and carries out the control
// requests of administrators. A control request passes through ControlCommand::do_command, which
// reads the parameters, takes the requester's identity from the connection, sends one
// acknowledgment and only then hands the parameters to run. There the sub-command becomes a call
// on Master::theMaster. The parameters are reference-counted, because some orders keep them after
// the request is over.
constexpr uint64_t kHandlerTrace = 0x20000000000ULL;
constexpr uint64_t kOrderTrace = 0x20000ULL;

}  // namespace

// Ties each code to the CommandDriver instance of one transaction class. The housekeeping handlers
// pass the same names to accepted(), so a refusal in the log can be matched to its entry here.
void fill_master_commands(CommandTable& table) {
    table.set(CONTROL, "Control", &CommandDriver<master::ControlCommand>::run);
    table.set(CONFIG_STATS, "ConfigStats", &CommandDriver<OxConfigStatsInboundTx>::run);
    table.set(PROTOCOL_RESET, "ProtocolReset", &CommandDriver<MasterProtocolResetCommand>::run);
    table.set(HIERARCHICAL_MESSAGE, "HierarchicalMessage", &CommandDriver<HierarchicalMessageIn>::run);
    table.set(HIERARCHICAL_FAILURE, "HierarchicalFailure", &CommandDriver<HierarchicalFailureIn>::run);
    table.set(RAW_CFG, "RawCfgCmd", &CommandDriver<InboundRawConfiguratorTransAction>::run);
    table.set(CKPT_ORDER, "CkptOrder", &CommandDriver<MasterCkptOrderInboundTransaction>::run);
    table.set(DISABLE_SAVELOG, "DisableSavelog", &CommandDriver<DisableSavelogCommandIn>::run);
    table.set(DEREGISTER_HOST, "DeregisterHostCmd", &CommandDriver<DeregisterHostCommandIn>::run);
    // Adds the fail-over entries to the same table, so their codes have to stay distinct from
    // those above.
    fill_failover_commands(table);
}

namespace master {

// An empty name is refused before the list is read. do_command passes one for an unauthenticated
// peer, so even an empty entry among the administrators could not admit it.
bool ControlCommand::requesterIsAdministrator(const string& name) {
    Master* m = Master::theMaster;
    if (!m || name.empty()) return false;
    const OxConfig* cfg = m->oxConfig();
    if (cfg && strcasecmpx(cfg->get_string(Kw::SEC_MECHANISM).c_str(), "ZKSEC") == 0) {
        // Stand-in: the security administrator group is not built; the master refuses to start under ZKSEC.
        return false;
    }
    for (const string& admin : m->netConfig().administrators)
        if (admin == name) return true;
    return false;
}

void ControlCommand::do_command() {
    auto* params = new CtlParms;
    // This reference covers the whole request and is given back on both ways out. The class and
    // capture orders take their own, so the parameters outlive the release at the end if such an
    // order is still queued.
    params->get_ref("ControlCommand::do_command");
    dprintfx(kHandlerTrace, "@@@ Control\n");
    stream()->decode();
    status_ = params->route(*stream());
    if (status_) status_ = stream()->skiprecord();
    // A record that cannot be read to its end gets no acknowledgment; the request ends here.
    if (!status_) {
        dprintfx(1, "Master: Cannot receive command parameters, command not executed.\n");
        params->rel_ref("ControlCommand::do_command");
        return;
    }
    dprintfx(kOrderTrace, "Received Control command \n");

    // Who asks is who the connection authenticated; the record's name and uid are only the client's claim.
    const PeerIdentity& peer = stream()->peerIdentity();
    const string user = peer.authenticated ? peer.userName : string();
    const int uid = peer.authenticated ? static_cast<int>(peer.uid) : -1;
    const bool accepted = requesterIsAdministrator(user);
    if (!accepted)
        dprintfx(1, "Only the Oxbarrow administrator is permitted to issue control commands.\n");

    const char* name = CtlParms::commandName(params->command);
    const char* host = machine() ? machine()->name().c_str() : Master::theMaster->netConfig().hostName.c_str();
    // A code that names no sub-command is refused too, so that the requester does not take it as done.
    if (accepted && !name)
        dprintfx(1, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n", user.c_str(), uid, host);
    stream()->encode();
    // Answered before the command runs, since a shutdown or restart could otherwise begin before
    // the requester hears anything. An administrator with a known sub-command gets 0; an unknown
    // code or any other user gets -1 and nothing runs.
    status_ = send_ack(accepted && name ? 0 : -1);
    if (accepted && name) {
        dprintfx(1, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", name, user.c_str(), uid, host);
        run(params);
    }
    params->rel_ref("ControlCommand::do_command");
}

// Reached only for an accepted requester and a code that commandName knows.
void ControlCommand::run(CtlParms* params) {
    Master* m = Master::theMaster;
    switch (params->command) {
    case CtlParms::SHUTDOWN: m->shutdownCmd(); break;
    case CtlParms::RECYCLE: m->restart_master(); break;
    // The connection holds the configuration lock for read, as reconfigCmd requires.
    case CtlParms::RECONFIG: m->reconfigCmd(); break;
    // A plain DRAIN means the startd alone: it sends to kToStartd just as DRAINSTARTD does, and
    // the schedd goes on until DRAINSCHEDD. RESUME below follows the same rule.
    case CtlParms::DRAIN:
    case CtlParms::DRAINSTARTD: m->sendDrainCommand(Master::kToStartd); break;
    case CtlParms::DRAINSCHEDD: m->sendDrainCommand(Master::kToSchedd); break;
    case CtlParms::DRAINCLASS: m->sendDrainClassCommand(Master::kToStartd, params); break;
    case CtlParms::FLUSH: m->sendFlushCommand(); break;
    case CtlParms::SUSPEND: m->sendSuspendCommand(); break;
    case CtlParms::RESUME:
    case CtlParms::RESUMESTARTD: m->sendResumeCommand(Master::kToStartd); break;
    case CtlParms::RESUMESCHEDD: m->sendResumeCommand(Master::kToSchedd); break;
    case CtlParms::RESUMECLASS: m->sendResumeClassCommand(Master::kToStartd, params); break;
    case CtlParms::CAPTURE: m->sendAcctEventCommand(params); break;
    case CtlParms::DUMPLOGS: m->sendDumplogsCommand(); break;
    default: break;
    }
}

}  // namespace master
