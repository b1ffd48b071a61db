// The user and administrator commands, the external scheduler's start command, job modification and the
// queries.
#pragma once

#include "cm/ControlCmd.h"
#include "cm/JobCmd.h"
#include "cm/QueryCmd.h"
#include "cm/StandInCommand.h"

// Stand-in: the class query does not do its work yet.
OX_STAND_IN_COMMAND(QueryClassesInboundTransaction, kHeld);
// Stand-ins: the step commands do not do their work yet.
OX_STAND_IN_COMMAND(ModifyJobInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(StartCommand, kHeld);
