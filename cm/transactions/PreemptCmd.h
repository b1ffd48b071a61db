// The preemption requests and reports.
#pragma once

#include "cm/orders/StandInCommand.h"

// Stand-ins: the manual preempt command and the preempted-job report do not do their work yet.
OX_STAND_IN_COMMAND(PreemptJobInboundTransaction, kHeld);
OX_STAND_IN_REPORT(JobPreemptedInboundTransaction, kGivenUp);
