// The machine and daemon reports that arrive on the collector port, and the daemon control reports.
#pragma once

#include "cm/StandInCommand.h"

// Stand-ins: the machine reports do not do their work yet.
OX_STAND_IN_COMMAND(ScheddInfoInboundTransaction, kGivenUp);
OX_STAND_IN_COMMAND(StartdInfoInboundTransaction, kGivenUp);
OX_STAND_IN_COMMAND(ScheddInfoCommand, kHeld);
OX_STAND_IN_COMMAND(SendAllAdaptersInboundTransaction, kGivenUp);
OX_STAND_IN_COMMAND(HeartbeatStatusInboundTransaction, kGivenUp);
// Stand-ins: the daemon control reports do not do their work yet.
OX_STAND_IN_COMMAND(CleanMachCommand, kHeld);
OX_STAND_IN_COMMAND(ScheddResetCommand, kHeld);
OX_STAND_IN_COMMAND(ScheddShutdownCommand, kHeld);
OX_STAND_IN_COMMAND(StartdShutdownCommand, kHeld);
OX_STAND_IN_COMMAND(DaemonInfoInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(SendCMDaemonsRunsHereInboundTransaction, kHeld);
