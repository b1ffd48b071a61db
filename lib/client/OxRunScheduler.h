// The request for a negotiation cycle (RunScheduler 134 to the central manager).
#pragma once

#include "log/OxError.h"

// Asks the central manager for one negotiation cycle. 0 when it accepted; otherwise the central manager's
// refusal (-4: its NEGOTIATOR_MAX_CYCLE_DELAY is not 0; -7: the requester is not an administrator) or -2
// when it could not be reached, and *error (when error is not null) holds what went wrong.
int ox_run_scheduler(int version, OxError** error);
