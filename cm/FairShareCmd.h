// The fair-share transactions.
#pragma once

#include "cm/StandInCommand.h"

// Stand-ins: the fair-share transactions do not do their work yet.
OX_STAND_IN_COMMAND(SendFairShareDataInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(QueryFairShareInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(FairShareOrderInboundTransaction, kHeld);
