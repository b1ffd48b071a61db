// Machine selection for reservations: each machine of a candidate tree judged for a reservation window,
// the suitable ones ordered best first, and the selections by host list and by count. The window is the
// time-point table's current range: the request has booked every existing reservation into it, so a
// machine is free of reservations when its reservation-use amount stays 0 over the range.
//
// REQUIRES (all): "Update Queues" held for write and serverpath held, so no cycle changes the time points
// or the tree meanwhile; each machine's lock is taken (for write) around its own evaluation only.
#pragma once

#include <cstdint>
#include <vector>

#include "thread/BTreeManager.h"
#include "util/String.h"
#include "util/Vector.h"

class cmMachine;
class cmReservation;

// A machine's suitability for a window; higher is better. A request's who_can_reserve is one too: an
// administrator's request takes RESPRIO_ADMIN_ONLY machines, any other only free ones.
enum RESPrio : int {
    RESPRIO_NOT_PERMITTED = 0,
    RESPRIO_OVERLAP_RESERVATION = 1,
    RESPRIO_OVERLAP_RUNNING_STEPS = 2,
    RESPRIO_ADMIN_ONLY = 3,
    RESPRIO_FREE = 4,
};

// Which running steps count for a machine's latest end.
enum StepSubset : int { STEPSUBSET_ALL = 0, STEPSUBSET_NONPREEMPTABLE = 1 };

// The machine's suitability for [begin, end]; sets its RESprio, already_reserved and latest_end_time.
// existing: the reservation being changed (its machines and bound steps do not count against it), or null.
int availableForReservation(cmMachine* m, int64_t begin, int64_t end, cmReservation* existing,
                            RESPrio whoCanReserve);
// The latest expected end of the machine's running steps of the subset (those bound to existing left
// out); 0 without any. REQUIRES: the machine's lock held.
int64_t runningStepsEndtime(cmMachine* m, StepSubset subset, cmReservation* existing);

// Candidate order: already reserved first, then RESprio descending, latest_end_time ascending, MACHPRIO
// descending, names.
bool res_machine_prio_before(const cmMachine* a, const cmMachine* b);

// The candidates of the last gather, best first, each held with a reference.
class ReservationCandidates {
  public:
    ReservationCandidates() = default;
    ~ReservationCandidates() { clear(); }
    ReservationCandidates(const ReservationCandidates&) = delete;
    ReservationCandidates& operator=(const ReservationCandidates&) = delete;

    // Refills the list from tree with every machine that meets machineType and is at least
    // whoCanReserve for the window; the count.
    int gather(int64_t begin, int64_t end, cmReservation* existing, RESPrio whoCanReserve,
               BTreeManager<cmMachine, cmMachine>& tree, const string& machineType);
    void clear();
    int count() const { return static_cast<int>(machines_.size()); }
    const std::vector<cmMachine*>& machines() const { return machines_; }

    // The first count candidates, or null when fewer are there. The caller owns the list (no references).
    std::vector<cmMachine*>* select(int count) const;
    // count candidates keeping (keep 1: the named ones first, each must be a candidate) or excluding
    // (keep 0) the named ones; null unless exactly count are found.
    std::vector<cmMachine*>* select(int count, const Vector<string>& names, int keep) const;

  private:
    std::vector<cmMachine*> machines_;
};

// The host-list selection. A single "all" or "free" takes every candidate of the window (null, rc 0,
// when none is). Otherwise each name in order: unknown -11 (the scan ends unless allowedMissing lets it
// go on), not permitting reservations -12, not available -13 (both end the scan). Null unless at most
// allowedMissing names are left unselected; rc keeps the code met on the way.
std::vector<cmMachine*>* selectMachinesForReservation(const Vector<string>& hostList, int& rc, int64_t begin,
                                                      int64_t end, cmReservation* existing,
                                                      RESPrio whoCanReserve, int allowedMissing,
                                                      BTreeManager<cmMachine, cmMachine>& tree,
                                                      const string& machineType,
                                                      ReservationCandidates& candidates);
