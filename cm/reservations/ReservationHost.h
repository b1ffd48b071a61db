// What the reservations ask of the layers above them (the backfill plan, the preemption, the step
// binding). The daemon installs its implementation; with none installed (reservations
// used outside a daemon) each call does nothing and answers as its comment says.
#pragma once

#include <cstdint>

#include "util/Installed.h"
#include "util/String.h"
#include "util/Vector.h"

class cmMachine;
class cmReservation;
class cmStep;

class ReservationHost : public Installed<ReservationHost> {
  public:
    // The plan's allocation of the reservation (or occurrence) at start: its machines' names or its
    // Torusline partition. False when the plan holds none.
    virtual bool allocationAt(cmReservation* r, int64_t start, Vector<string>* machines,
                              string* partition) = 0;
    // The reservation's allocation leaves the backfill plan.
    virtual void dropAllocation(cmReservation* r) = 0;
    // Preempts the steps that invade the reservation's machines; the ids of those that cannot be
    // preempted, one per line.
    virtual string preemptInvadingSteps(cmReservation* r) = 0;
    // The machine's availability for a reservation entering setup (RESAvailability). REQUIRES: the
    // machine's lock held.
    virtual int prepareForReservationUse(cmMachine* m, cmReservation* r) = 0;

  protected:
    ReservationHost() = default;
    ~ReservationHost() = default;
};
