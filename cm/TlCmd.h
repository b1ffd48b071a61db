// The Torusline query.
#pragma once

#include "cm/StandInCommand.h"

// Stand-in: the Torusline query does not do its work yet.
OX_STAND_IN_COMMAND(QueryTorusline, kHeld);
