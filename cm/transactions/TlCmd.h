// The Torusline query.
#pragma once

#include "cm/orders/StandInCommand.h"

// Stand-in: the Torusline query does not do its work yet.
OX_STAND_IN_COMMAND(QueryTorusline, kHeld);
