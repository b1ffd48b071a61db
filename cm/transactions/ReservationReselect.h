// The machines of a changed reservation chosen again: its own hold set aside, the plan's time points laid
// out for the new window with every other reservation booked, and the machines selected by the kind of
// change, through the make request's selection (ReservationSelect).
//
// REQUIRES (all): as ReservationChange.h.
#pragma once

#include "cm/transactions/ReservationChange.h"

// Frees the active occurrence's hold, rebuilds the time points (the collection's lock given up meanwhile)
// and books the other reservations over the new window. 0, or the result code.
int prepareResourceSpaceForSelectResources(ReservationChangeRequest& q);
// Chooses selected_machines, added_machines or the machines to remove by the kind of change. 0, or the
// result code (-13 when nothing serves, -19 when machines to delete run bound steps, or the host-list
// selection's own code).
int selectMachines(ReservationChangeRequest& q);
// For a recurring reservation changed as a whole whose selection fits no single set of machines for every
// occurrence: selected_machines for the first occurrence alone and, for each later occurrence that cannot
// have those, the machines it takes instead (new_alternate_*). 0, -13 when an occurrence has none, or -38
// when the time points came out of order.
int selectAltResourceForRecurringReservation(ReservationChangeRequest& q);
