// The reservation exchange with a reset schedd.
#pragma once

#include "net/TransAction.h"
#include "util/Installed.h"
#include "util/String.h"

// The reservations' side of the exchange (cm/reservations installs it): reads the schedd's list from the
// stream, merges it and writes the send-back list with its -1, up to the end of that record. 1, or 0 at a
// failure.
class ReservationExchange : public Installed<ReservationExchange> {
  public:
    virtual int exchange(OxStream& s, const string& schedd) = 0;

  protected:
    ReservationExchange() = default;
    ~ReservationExchange() = default;
};

// Synchronises a reset schedd's reservations with the central manager's (131); an older schedd is told to use
// ReservationSync. With no exchange installed, what the schedd sends is read and dropped and an empty list
// (only the end marker) goes back.
class SendAllReservationsOutboundTransaction : public OutboundTransAction {
public:
    SendAllReservationsOutboundTransaction() : OutboundTransAction(131, 1) {}
    void do_command() override;
};
