// The work of the reservation query and remove requests: which live reservations a request selects, and
// the cancelling of reservations and of occurrences of recurring ones.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/reservations/cmReservation.h"
#include "util/String.h"
#include "util/Vector.h"

// What a query selects (the request's query flags and lists).
struct ReservationQuery {
    int flags = 0;  // QUERY_ALL 0x1, by id 0x800; otherwise the user, group, host and base-partition filter
    Vector<string> users{0, 5}, groups{0, 5}, hosts{0, 5}, ids{0, 5}, basePartitions{0, 5};
};

// The selected reservations of global_reservation_path in index order, each with a reference under tag.
// Each one passed over is logged.
std::vector<cmReservation*> select_reservations(const ReservationQuery& q, const char* tag);

// Of list, those that encode in the query's answer form, in order (the others are logged and released):
// the answer's count then matches what follows it.
std::vector<cmReservation*> encodable_reservations(std::vector<cmReservation*> list, const char* tag);

// A remove request, with its requester as the connection authenticated it.
struct ReservationRemoval {
    Vector<string> ids{0, 5}, users{0, 5}, groups{0, 5}, hosts{0, 5}, basePartitions{0, 5};
    int64_t begin = -1, end = -1;  // a window of occurrences (0 or less: none)
    string requester;
    bool administrator = false;
};

// Cancels what the request names, under "Update Queues": each reservation (or each occurrence named, or in
// the window) is checked first, and only when every one may be removed are they all cancelled, their
// remove orders queued. "all" and the filters select only what the requester may remove; a reservation
// that has ended already, an occurrence that is gone or cancelled already, is as asked and passed over.
// 0, or the refusal of the first one that may not be removed (nothing then changes): -17 for an id that
// names no reservation, -19 for one the requester may not remove.
int remove_reservations(const ReservationRemoval& request);
