// The orders a manager daemon takes from its master, and its notice to it.
#include "peers/ManagerOrders.h"

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "machine/Machine.h"
#include "machine/OxCluster.h"
#include "machine/OxMachine.h"
#include "net/AllCommands.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "net/MasterSwitches.h"
#include "net/TransAction.h"
#include "peers/PeerProcess.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"
#include "util/TextHelpers.h"

namespace {

class DumpLogsIn : public InboundTransAction {
  public:
    DumpLogsIn(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        if (!sent_by_this_master(*this)) return;
        stream()->decode();
        // The record is empty, but it is still read to its end before the dump starts. A failed
        // read only shows in status_; it does not hold the dump back.
        status_ = stream()->skiprecord();
        dprintfx(D_ALWAYS, "%s: Got Dumplogs order from the master.\n", PeerProcess::thePeer->myName());
        Printer* p = Printer::defPrinter();
        // Without a default printer the code becomes -3, so that case logs the same line as a
        // disabled buffer. With -3 and -4 there was nothing to write; another nonzero code is a
        // dump that failed.
        const int rc = p ? p->dumpLogsToFile() : -3;
        if (rc == -3)
            dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", PeerProcess::thePeer->myName());
        else if (rc == -4)
            dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", PeerProcess::thePeer->myName());
        else if (rc != 0)
            dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n",
                     PeerProcess::thePeer->myName());
    }
};

class ProtocolResetIn : public InboundTransAction {
  public:
    ProtocolResetIn(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        if (!sent_by_this_master(*this)) return;
        int value = 0;
        string name;
        stream()->decode();
        // The int comes first and the string second. The chain stops at the first failure, so
        // value and name are used below only when the whole record was read.
        status_ = stream()->route(value) && stream()->route(name) && stream()->skiprecord();
        if (!status_) {
            dprintfx(D_ALWAYS, "%s: ProtocolReset: cannot read the record.\n",
                     PeerProcess::thePeer->myName());
            return;
        }
        dprintfx(D_ALWAYS, "%s: Got ProtocolReset order from the master: %s speaks version %d.\n",
                 PeerProcess::thePeer->myName(), name.c_str(), value);
        // find_machine may answer null, and the order then changes nothing beyond the log line
        // above. The reference it gives is returned with rel_ref once the version is set.
        if (Machine* m = Machine::find_machine(name.c_str())) {
            m->setLastKnownVersion(value);
            m->rel_ref(nullptr);
        }
    }
};

// The manager's announcement: an empty notice, resent once.
class ManagerNotice : public OutboundTransAction {
  public:
    explicit ManagerNotice(int code) : OutboundTransAction(code, 1) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override { status_ = stream()->endofrecord(TRUE); }
    // The first failure answers 1 for another try, the second answers 0 and ends the notice:
    // reInit(1) is 1, reInit(2) is 0.
    int reInit(int failures) override { return failures <= 1 ? 1 : 0; }
};

}  // namespace

void fill_manager_orders(CommandTable& table) {
    table.set(DUMP_LOGS, transaction_name(DUMP_LOGS), &CommandDriver<DumpLogsIn>::run);
    table.set(PROTOCOL_RESET, transaction_name(PROTOCOL_RESET), &CommandDriver<ProtocolResetIn>::run);
}

void announce_to_master(PeerProcess& process, int code) {
    // The cast gives null both for no local machine and for one of another type; in either case
    // the daemon goes on without the announcement.
    auto* here = dynamic_cast<OxMachine*>(process.localMachine());
    if (!here) {
        dprintfx(D_ALWAYS, "%s: This machine has no record; the master is not told that the manager runs.\n",
                 process.myName());
        return;
    }
    dprintfx(D_ALWAYS, "%s: Telling the master that this manager runs here (%s).\n", process.myName(),
             transaction_name(code));
    here->queueStreamMaster(new ManagerNotice(code));
}
