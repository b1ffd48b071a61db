// Reservations in the backfill plan: a reservation (or one occurrence of a recurring one) as a timed
// allocation from its setup start to its end, its availability event, and the booking of the
// reservations that reach into a window the plan or a reservation request looks at.
//
// REQUIRES (all): "Update Queues" held for write (a cycle, or a reservation request holding serverpath
// too): they share the time points, the allocation list and the availability space with the cycle. The
// machines' locks are taken one at a time around each book change.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "util/String.h"
#include "util/Vector.h"

class cmMachine;
class cmReservation;
class TlPartition;

class ReservationAllocation : public ResourceAllocation {
  public:
    // Holds a reference on the reservation; no machines yet.
    ReservationAllocation(cmReservation* r, int64_t start);
    ~ReservationAllocation() override;

    // Where the reservation's setup begins.
    int64_t getStartTime() override;
    // start + duration (64-bit: a reservation after 2038 ends after it starts).
    int64_t expectedEndTime() override;
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    // Holds the machine (a reference each).
    void addMachine(cmMachine* m);
    // Holds every machine of the reservation's machine path, or its Torusline partition.
    void holdReservationMachines();
    // Holds the partition record instead of machines (a reference).
    void holdPartition(TlPartition* record);
    TlPartition* partition() const { return partition_; }
    const std::vector<cmMachine*>& machines() const { return machines_; }
    cmReservation* reservation() const { return reservation_; }

    // Takes (or gives back) the machines' reservation use on the points first..last.
    void take(int first, int last);
    void giveBack(int first, int last);

    bool is_alternate = false;
    // What the booking took, so that unbooking gives back exactly that (-1: nothing).
    int bookedFirst = -1;
    int bookedLast = -1;

  private:
    void move(int first, int last, bool takeIt);
    cmReservation* reservation_;
    std::vector<cmMachine*> machines_;
    TlPartition* partition_ = nullptr;
};

// Where the plan's index files the allocation: its reservation's id and its start.
std::pair<std::string, int64_t> reservation_allocation_key(const ReservationAllocation* a);

// Event type 4: the allocation's hold, given back when the moving point passes its end.
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingCMReservationContainer(ReservationAllocation* a, int64_t end, bool ownsAllocation);
    ~ResourceUpdatingCMReservationContainer() override;

    ReservationAllocation* allocation() const { return allocation_; }
    int64_t getStartTime() override { return allocation_->getStartTime(); }
    int64_t getExpectedEndTime() override { return end_; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override;
    int type() override { return kReservation; }
    void dprintfMe() override;

  private:
    ReservationAllocation* allocation_;
    int64_t end_;
    bool owns_;
};

// The bookings. Each booked allocation has its time point, its machines taken, a place on the
// allocation list and its event in the availability space; unbooking undoes all four.
struct ReservationBookings {
    // The allocation of r starting at t on the allocation list, or null.
    static ReservationAllocation* reservation_in_resource_list(cmReservation* r, int64_t t);
    // Books every reservation and occurrence that reaches into [from, to], but excludeId's (when
    // given). requestMode 1: a reservation request (the occurrence in setup or active is in the real
    // books already); 0: the cycle.
    static void insert_reservation_virtual_space(int64_t from, int64_t to, const string* excludeId,
                                                 int requestMode);
    // Books each allocation; delayed: one whose setup began before V0 starts at V0.
    static void addReservationVirtualSpace(const std::vector<ReservationAllocation*>& list, bool delayed);
    // Unbooks a (not freed).
    static void removeReservationAllocation(ReservationAllocation* a);
    // After a request: unbooks and deletes every allocation that is not alternate; the availability
    // space goes.
    static void clearReservationVirtualSpace();
    // What ReservationHost::allocationAt answers: the machines' names of r's allocation at start (an
    // occurrence's finds its parent's); false when the plan holds none.
    static bool allocationAt(cmReservation* r, int64_t start, Vector<string>* machines, string* partition);
    // What ReservationHost::dropAllocation does: r's allocations leave the plan and are deleted; for a
    // recurring r with pending occurrences, only theirs.
    static void removeReservationAllocationfromResourcesAllocationList(cmReservation* r);
    // The reservations in setup or active (in the real books from V0) give their machines back in the
    // plan from their end on: their events join the availability space. excludeId's (a changed
    // reservation, whose hold is set aside) does not.
    static void addActiveReservationEvents(const string* excludeId = nullptr);
};
