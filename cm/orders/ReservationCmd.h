// The reservation requests and the recurring-job arrival.
#pragma once

#include "cm/orders/StandInCommand.h"

// Stand-ins: the reservation requests do not do their work yet.
OX_STAND_IN_COMMAND(ChangeReservationInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(RemoveReservationInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(JobBindInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(QueryReservationsInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(ReservationSyncInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(RecurringJobArrivedCommand, kGivenUp);

#include "net/TransAction.h"

// Synchronises a reset schedd's reservations with the central manager's (131).
// Stand-in: the central manager keeps no reservations yet: it reads what the schedd sends, drops it and
// sends back an empty list (only the end marker); an older schedd is told to use ReservationSync.
class SendAllReservationsOutboundTransaction : public OutboundTransAction {
public:
    SendAllReservationsOutboundTransaction() : OutboundTransAction(131, 1) {}
    void do_command() override;
};
