// The machine and daemon reports that arrive on the collector port, and the daemon control reports.
#pragma once

#include "cm/StandInCommand.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"

class cmMachine;

// Base of the collector family: each of its reports speaks for the peer's machine. The connection gives
// a machine only to a daemon peer (root or the Oxbar user) of a configured machine, checked against the
// peer's address; a report from any other peer is refused with one log line. Every report but
// RemoteScheddReset marks the machine as having reported.
class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}

    void log_trans_start() override;
    // The peer's machine record; null for a peer that may not report (refusal logged, with what).
    cmMachine* reportingMachine(const char* what);
};

// Stand-ins: the machine reports do not do their work yet.
OX_STAND_IN_COMMAND(ScheddInfoInboundTransaction, kGivenUp);
OX_STAND_IN_COMMAND(StartdInfoInboundTransaction, kGivenUp);
OX_STAND_IN_COMMAND(ScheddInfoCommand, kHeld);
OX_STAND_IN_COMMAND(SendAllAdaptersInboundTransaction, kGivenUp);
OX_STAND_IN_COMMAND(HeartbeatStatusInboundTransaction, kGivenUp);

#include "cm/ControlReports.h"
