// The user and administrator commands, the external scheduler's start command, job modification and the
// queries.
#pragma once

#include "cm/ClassQueryCmd.h"
#include "cm/JobCmd.h"
#include "cm/ModifyCmd.h"
#include "cm/QueryCmd.h"
#include "cm/StartCommand.h"
#include "cm/StandInCommand.h"

// Stand-ins: the step commands do not do their work yet.
// Stand-ins: the machine and class commands do not do their work yet.
OX_STAND_IN_COMMAND(DrainInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(ResumeInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(FlushInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(DrainClassInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(ResumeClassInboundTransaction, kHeld);
// Stand-in: the run-scheduler command does not do its work yet (its request record is not built).
OX_STAND_IN_COMMAND(RunSchedulerInboundTransaction, kHeld);
