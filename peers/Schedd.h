// Oxbar_schedd: announces its machine's schedd to the central manager and answers the orders of a reset.
#pragma once

#include "net/TransAction.h"
#include "peers/PeerProcess.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class OxMachine;

// Fills the schedd's record: the schedd state (0 available) and its job counts (none yet).
void fill_schedd_machine(OxMachine& m, int scheddState);

class Schedd : public PeerProcess {
public:
    Schedd();
    ~Schedd() override;

    // Sends ScheddInfo 19 with the schedd's record.
    void sendScheddInfo();
    void periodicReport() override;
    // The central manager enabled the schedd's queue towards it (EnableNegotiatorQueue).
    void enableNegotiatorQueue();
    bool negotiatorQueueEnabled();
    const string& spoolDirectory() const { return spool_; }

protected:
    void fillCommands(CommandTable& table) override;
    // Creates the spool folder.
    void setUp() override;
    void startReports() override;
    AllCommands shutdownCode() override { return SCHEDD_SHUTDOWN; }

private:
    string spool_;
    // "schedd state": whether the queue towards the central manager is enabled; a leaf.
    Semaphore state_lock_;
    bool queue_enabled_ = false;
};

// The central manager's orders of a reset. Each is accepted only from a daemon peer (root or the Oxbar
// user of a configured machine); a refusal is one log line.
class ScheddOrder : public InboundTransAction {
public:
    ScheddOrder(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;

protected:
    // The order's exchange after the refusal test; sets the status.
    virtual void exchange(Schedd& schedd) = 0;
    const char* from() const;
};

// SendAllJobs 25 (181 from a remote reset, whose record names the cluster): every job of the schedd as an
// element, then an integer element ends the list. Jobs come with submission; the list is empty.
class ScheddSendAllJobs : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    void exchange(Schedd& schedd) override;
};

// EnableNegotiatorQueue 118 / 182: the schedd may send to the central manager again; answers one int.
class ScheddEnableNegotiatorQueue : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    void exchange(Schedd& schedd) override;
};

// RefetchJobs 116: a flag, the cluster names when it is 1; answers one int. The jobs of those clusters
// would be sent again; the schedd has none.
class ScheddRefetchJobs : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    void exchange(Schedd& schedd) override;
};

// SendAllReservations 131: the schedd's reservations, then an integer element; then it reads the central
// manager's list up to its integer element (-1). Reservations come with that subsystem; the schedd sends
// none and keeps none of what it receives.
class ScheddSendAllReservations : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    void exchange(Schedd& schedd) override;
};
