// The central manager's own orders to the daemons: the master's notice, and the orders to a schedd or a
// startd about the machine as a whole (those about one step are in cm/orders/StepOrders.h). The
// inbound reports of the schedds are in cm/transactions.
#pragma once

#include "cm/orders/StepOrders.h"
#include "net/TransAction.h"
#include "util/String.h"
#include "util/Vector.h"

// Tells the master of this host that the central manager runs (CMnotify, 67): an empty record. Runs
// without the process-wide control lock; a failed end of record is sent again.
class CMnotifyTxOut : public OutboundTransAction {
public:
    CMnotifyTxOut() : OutboundTransAction(67, 1) {}
    void set_thread_control() override;
    void do_command() override;
};

// ---- Daemon-level orders ----
// Each goes to a queue of its target machine (the queue's machine), which sends it on a connection of
// its own, reads what the order reads back and asks reInit whether a failed order is tried again.

// Fetches every job of a schedd that came up (25; 181 after a reset from the scale-across main
// cluster): the jobs come back as the reply, then the steps the schedd did not report are ended.
class SendAllJobsCommand : public OutboundTransAction {
public:
    explicit SendAllJobsCommand(int code = 25) : OutboundTransAction(code, 1) {}
    void do_command() override;
    // Sent again (with every step marked for verification again) while the schedd is up.
    int reInit(int failures) override;
};

// Tells a schedd to reopen its queue towards the central manager (118; 182 after a remote reset).
class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
public:
    explicit EnableNegotiatorQueueOutboundTransaction(int code = 118) : OutboundTransAction(code, 1) {}
    void do_command() override;
    int reInit(int failures) override;
};

// Asks a schedd to send again the jobs of the named clusters (116).
class RefetchJobsOutboundTx : public OutboundTransAction {
public:
    RefetchJobsOutboundTx() : OutboundTransAction(116, 1) {}
    void do_command() override;
    int reInit(int failures) override;
    Vector<string>& clusters() { return clusters_; }

private:
    Vector<string> clusters_{0, 5};
};

// Asks a startd to report its steps again (50). A failed end of record is sent again.
class VerifyJobsOutboundTransaction : public OutboundTransAction {
public:
    VerifyJobsOutboundTransaction() : OutboundTransAction(50, 1) {}
    void do_command() override;
};

// An administrator's flush (47) or resume (46) passed on to a startd: an empty record. One whose end of
// record fails was not delivered, so the queue tries it again.
class FlushCommand : public OutboundTransAction {
public:
    FlushCommand() : OutboundTransAction(47, 1) {}
    void do_command() override;
};

class ResumeCommand : public OutboundTransAction {
public:
    ResumeCommand() : OutboundTransAction(46, 1) {}
    void do_command() override;
};
