// Torusline resources of a reservation: the partition search run for a step at the reservation's window
// (for a reservation by c-node count, a temporary step asks for the c-nodes), and the partition it found.
//
// REQUIRES (all): "Update Queues" held for write and the plan's time points prepared for the window by the
// make or change request (the current point at the window's setup start, the last one at its end). No step,
// Torusline or reservation lock held: the selection takes them.
#pragma once

#include <cstdint>

#include "cm/reservations/ReservationSelect.h"
#include "util/String.h"
#include "util/Vector.h"

class cmReservation;
class cmStep;
class cmTlPartition;

// Who asks: the selection priority (RESPRIO_ADMIN_ONLY for an administrator) and the user the reservation
// is for, whom a named partition's users must list unless an administrator reserves.
struct TlReserver {
    RESPrio who_can_reserve = RESPRIO_FREE;
    string owner;
};

// The partition for the step's Torusline requests over [begin, end] (the existing reservation's own
// partition counted as free when the step names it), with one reference for the caller; null when none
// (or the step is null or no Torusline step).
cmTlPartition* selectToruslineResourcesForReservation(cmStep* step, int64_t begin, int64_t end,
                                                      cmReservation* existing, const TlReserver& who);
// The same for number_of_cnodes c-nodes, or (below 1) for the existing reservation's present partition.
cmTlPartition* selectToruslineResourcesForReservation(int number_of_cnodes, int64_t begin, int64_t end,
                                                      cmReservation* existing, const TlReserver& who);
// By BP names: not offered; always null.
cmTlPartition* selectToruslineResourcesForReservation(const Vector<string>& bps, int& count, int64_t begin,
                                                      int64_t end, cmReservation* existing,
                                                      const TlReserver& who);

// A temporary Torusline step (and its job, "name.0") of the given wall-clock limit, bound by name to the
// reservation name; it holds one reference of its own and one on its job.
cmStep* allocateToruslineReservationStep(const string& name, int duration);
// Releases the job's reference and the step's: both go.
void destroyToruslineReservationStep(cmStep* step);

// The plan's time points for a Torusline reservation at begin: V0 now and V1 at begin, the Torusline books
// at V1 freed of the partitions of running steps that end before begin (and, for an administrator when the
// reservation priority is HIGH, of preemptable ones). REQUIRES: "Update Queues" held for write.
void prepareResourceSpaceForToruslineReservation(int64_t begin, RESPrio who_can_reserve);
