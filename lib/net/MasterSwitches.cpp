#include "net/MasterSwitches.h"

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "machine/Machine.h"
#include "machine/OxCluster.h"
#include "net/AllCommands.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "net/OxNetProcess.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"
#include "util/TextHelpers.h"

namespace {

const char* process_name() {
    return OxNetProcess::theOxNetProcess ? OxNetProcess::theOxNetProcess->myName() : "";
}

class SwitchIn : public InboundTransAction {
  public:
    SwitchIn(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        if (!sent_by_this_master(*this)) return;
        const int code = routeFlag() & 0xffffff;
        int value = 0;
        stream()->decode();
        status_ = stream()->route(value) && stream()->skiprecord();
        if (!status_) {
            dprintfx(D_ALWAYS, "%s: %s: cannot read the value.\n", process_name(), transaction_name(code));
            return;
        }
        const bool on = value == 1;
        dprintfx(D_ALWAYS, "%s: Got %s order from the master: %s.\n", process_name(), transaction_name(code),
                 on ? "on" : "off");
        if (code == CONTROL_LOGGING) {
            if (Printer* p = Printer::defPrinter()) p->enablePrint(on ? 1 : 0);
        } else if (OxCluster* cluster = OxConfig::this_cluster()) {
            cluster->setSaveLogs(on);
        }
        status_ = send_ack(0);
    }
};

}  // namespace

bool sent_by_this_master(InboundTransAction& t) {
    OxNetProcess* process = OxNetProcess::theOxNetProcess;
    const string from = t.machine() ? string(t.machine()->name()) : string();
    if (process && t.peerIsDaemon() && !from.empty() &&
        strcasecmpx(from.c_str(), process->netConfig().hostName.c_str()) == 0)
        return true;
    dprintfx(D_ALWAYS, "%s: %s from %s (user %s) refused: only this machine's master may send it.\n",
             process_name(), transaction_name(t.routeFlag() & 0xffffff),
             from.empty() ? "a user's connection" : from.c_str(), t.stream()->userName().c_str());
    t.setStatus(0);
    return false;
}

void fill_master_switches(CommandTable& table) {
    table.set(CONTROL_LOGGING, transaction_name(CONTROL_LOGGING), &CommandDriver<SwitchIn>::run);
    table.set(CONTROL_SAVELOG, transaction_name(CONTROL_SAVELOG), &CommandDriver<SwitchIn>::run);
}
