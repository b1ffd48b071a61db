// The reservation requests of the commands and of the schedds: the query (127), the removal (125) and the
// schedd's own exchange (ReservationSync 132). The work is in cm/reservations (ReservationRequests,
// ReservationSync).
#pragma once

#include "cm/transactions/UserCommand.h"

// QueryReservations 127: a QueryParms record; the answer is the count of the selected reservations, an end
// of record, each reservation in the query form (route flag 0x3800007f) and an end of record. It changes
// nothing and takes no scheduler lock.
class QueryReservationsInboundTransaction : public UserCommand {
  public:
    QueryReservationsInboundTransaction(OxStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    void do_command() override;
};

// RemoveReservation 125: an OxRemoveReservationParms record; the answer (one int and an end of record)
// comes after the work: 0, -14 under another scheduler, -5 for a request that cannot be read or whose
// requester is refused, or the refusal of remove_reservations. A cycle is asked for when it ends.
class RemoveReservationInboundTransaction : public UserCommand {
  public:
    RemoveReservationInboundTransaction(OxStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    ~RemoveReservationInboundTransaction() override;
    void do_command() override;

  private:
    int answer(int code);
};

// ReservationSync 132 from a schedd older than 133: the exchange of SendAllReservations on the schedd's own
// connection, then its acknowledgement. Only root or the Oxbar user on a configured schedd machine, for that
// schedd.
class ReservationSyncInboundTransaction : public InboundTransAction {
  public:
    ReservationSyncInboundTransaction(OxStream& stream, Machine* machine)
        : InboundTransAction(stream, machine) {}
    void do_command() override;
};
