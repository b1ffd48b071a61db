// The reservation requests and the recurring-job arrival.
#pragma once

#include "cm/StandInCommand.h"

// Stand-ins: the reservation requests do not do their work yet.
OX_STAND_IN_COMMAND(MakeReservationInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(ChangeReservationInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(RemoveReservationInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(JobBindInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(QueryReservationsInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(ReservationSyncInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(RecurringJobArrivedCommand, kGivenUp);
