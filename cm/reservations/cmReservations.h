// The central manager's reservations: the two indexes, the four time queues that move each reservation
// through its states, the state changes and the occurrences of recurring reservations.
//
// Locks: every state change, every change of the indexes and of the time queues happens under "Update
// Queues" held for write (the time queues' process takes it). The indexes' locks and a reservation's own lock
// rank above a step's and are held only around an index operation or a field change: a walk copies the
// entries it needs (with a reference each) and works on the copy, so no step or machine is locked under
// them.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/reservations/cmReservation.h"
#include "thread/TimeDelayQueue.h"
#include "util/Installed.h"

class cmReservations;

// The base of the four queues: its owner, and the frame every process shares.
class ReservationTimeQueue : public TimeDelayQueueOf<cmReservation> {
  public:
    ReservationTimeQueue(cmReservations* owner, Compare cmp)
        : TimeDelayQueueOf<cmReservation>(cmp), owner_(owner) {}
    ~ReservationTimeQueue() override { stop(); }
    void set_timestamp(cmReservation*) override {}

  protected:
    cmReservations* owner_;
};

// WAITING to SETUP at the setup time.
class ReservationSetupQueue : public ReservationTimeQueue {
  public:
    explicit ReservationSetupQueue(cmReservations* owner);
    long get_timestamp(cmReservation* r) override { return static_cast<long>(r->setup_time_); }
    int process(cmReservation* r) override;
};

// SETUP to ACTIVE at the start time.
class ReservationStartQueue : public ReservationTimeQueue {
  public:
    explicit ReservationStartQueue(cmReservations* owner);
    long get_timestamp(cmReservation* r) override { return static_cast<long>(r->start_time_); }
    int process(cmReservation* r) override;
};

// ACTIVE or ACTIVE_SHARED to COMPLETE at the end time.
class ReservationEndQueue : public ReservationTimeQueue {
  public:
    explicit ReservationEndQueue(cmReservations* owner);
    long get_timestamp(cmReservation* r) override { return static_cast<long>(r->endTime()); }
    int process(cmReservation* r) override;
};

// A finished reservation is forgotten the remove-completed interval after it really ended.
class ReservationRemoveQueue : public ReservationTimeQueue {
  public:
    explicit ReservationRemoveQueue(cmReservations* owner);
    // Puts r on the queue: unless only some occurrences of a recurring parent ended, its actual end is now,
    // its steps are unbound and its machines removed (names kept); then a cycle is marked wanted (the caller
    // taps the negotiator once it lets "Update Queues" go). The work is done here, not in set_timestamp,
    // which runs under the queue's leaf lock. 1 queued, 0 already there.
    int put(cmReservation* r);
    long get_timestamp(cmReservation* r) override;
    int process(cmReservation* r) override;
};

// What enqueue_reservation did: queued (with the modes reset for the caller to send back), or refused
// (nothing queued, nothing adopted).
enum class EnqueueResult { Queued, ModesReset, Refused };

class cmReservations : public Installed<cmReservations> {
  public:
    cmReservations();
    ~cmReservations();
    cmReservations(const cmReservations&) = delete;
    cmReservations& operator=(const cmReservations&) = delete;

    // Runs the four time queues.
    void startTimedQueues();

    // The reservation of id (an occurrence id finds its parent) with a reference for the caller, or null.
    cmReservation* find(const string& id);
    // The entries of an index in its order, each with a reference under tag for the caller.
    std::vector<cmReservation*> copyGlobal(const char* tag);
    std::vector<cmReservation*> copyActive(const char* tag);

    // ---- the life cycle. REQUIRES: "Update Queues" held for write. ----
    // Files a reservation that has just become live on global_reservation_path and on the queue or path
    // its state calls for, and has its orphan steps bound. Refused: a recurring one without an occurrence
    // left (or, from a schedd, without its occurrence object), and one whose id another live reservation
    // has; a refused one is taken out of the counts again (nothing of it is adopted). resync: it came from a
    // schedd after the central manager started.
    EnqueueResult enqueue_reservation(cmReservation* r, bool resync);
    // A finished reservation leaves global_reservation_path; when only some occurrences of a recurring one
    // ended, their numbers are forgotten instead. Nothing for an occurrence object.
    void removeReservationFromQueue(Reservation* r);
    // The occurrence object that carries a reservation's times: the reservation itself when one-time; for a
    // recurring one its occurrence object, made as needed; null when none is left before its expiration,
    // or when a schedd's copy came without one.
    cmReservation* create_first_occurrence(cmReservation* r, bool resync);
    // After occurrence id ended or changed: makes the next one (same: the same number again) and puts it on
    // the setup queue; a parent with no occurrence left completes.
    void processRecurringReservation(const string& id, bool same);
    void setIncludeFirstOccurrence(const string& id, bool include);

    // ---- the machines' hold: a machine stays taken while any reservation holds it. ----
    // mode 1 takes r's machines, 0 frees r's hold on them (the machines stay taken for other holders).
    // Nothing for a recurring parent (its occurrence holds them).
    static void change_reserved_machine_status(cmReservation* r, int mode);
    // The scheduler's part of a cancel: the allocation leaves the plan and, inside the reserved window,
    // the machines are freed of r's hold at once.
    static void cancel_reservation(cmReservation* r);

    BTreeManager<cmReservation, Reservation> global_reservation_path;
    BTreeManager<cmReservation, Reservation> active_reservation_path;
    ReservationSetupQueue reservationsetupqueue;
    ReservationStartQueue reservationstartqueue;
    ReservationEndQueue reservationendqueue;
    ReservationRemoveQueue reservationremovequeue;

  private:
    // Gives a new occurrence object its machines and partition.
    static void giveResources(cmReservation* parent, cmReservation* o, const Vector<string>& machines,
                              const string& partition);
};

// The start-up dump of every live reservation: written only under the dumps debug flag, as a new file
// (an old one of ours is removed first; a link or another's file at the name is left and the dump skipped).
void print_cmReservation(const char* file);
