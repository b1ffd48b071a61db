// The exchange of a schedd's reservations with the central manager's (SendAllReservations 131 and
// ReservationSync 132): the schedd's list is merged into memory, the reservations it lacks or holds in an
// older form are sent back, and those refused get a remove order.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/orders/ReservationCmd.h"
#include "cm/reservations/cmReservation.h"
#include "util/String.h"

class OxStream;

// The exchange on a stream whose schedd's list comes next: the list (reservations, then an integer
// element), the merge, the send-back list and its -1. 1, or 0 at a stream failure or a list that is no
// list (then memory is unchanged when the merge did not run yet).
int syncReservations(OxStream& s, const string& schedd);

// The merge of the received list (one reference each, taken over) for the schedd: on return received holds
// the send-back list, one reference each. Takes "Update Queues" for write. Only reservations of that schedd
// are adopted or sent back.
void process_reservations(std::vector<Reservation*>& received, const string& schedd);

// Whether a received reservation R may stay beside X in memory: false means R is discarded; true that it does
// not collide with X, or that it won, X then appended to lost (with a reference).
bool recover_reservation(Reservation* R, cmReservation* X, std::vector<cmReservation*>& lost);

// 1 when what P uses at tP overlaps what Q uses at tQ, 0 when not, -1 when it cannot tell.
int overlap_resource(Reservation* P, int64_t tP, Reservation* Q, int64_t tQ);

// The exchange the SendAllReservations order runs, installed by the daemon.
class ReservationSyncExchange : public ReservationExchange {
  public:
    int exchange(OxStream& s, const string& schedd) override { return syncReservations(s, schedd); }
};
