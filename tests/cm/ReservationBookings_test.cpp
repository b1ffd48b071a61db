// Reservations booked into the backfill plan's time points: what a booking takes and its unbooking gives
// back, a setup begun before V0, times after 2038, and the allocations a cancel takes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "cm/ServedMachines.h"
#include "cm/backfill/HardTimeline.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/records/cmMachine.h"
#include "cm/reservations/cmReservation.h"
#include "machine/Machine.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr int64_t kNow = FakeClock::kDefaultStartMs / 1000;
constexpr char kTag[] = "bookings test";

// The machines serve on the server list: the time points' books are kept for those.
class BookingsTest : public ServedMachinesFixture {
  public:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        startServed(2);
        virtual_spaces()->resetToNow(kNow);
        daemon_->lockQueues(kTag);
    }
    void TearDown() override {
        ReservationBookings::clearReservationVirtualSpace();
        for (ResourceAllocation* a : leftover_) delete a;
        daemon_->unlockQueues(kTag);
        virtual_spaces()->resetToNow(0);
        for (cmReservation* r : made_) r->rel_ref(kTag);
        stopServed([](cmMachine*) {});
    }

    cmReservation* reservation(const char* id, int64_t start, int duration, int setup = 60) {
        auto* r = new cmReservation();
        r->get_ref(kTag);
        made_.push_back(r);
        r->reservation_id_ = id;
        r->setup_interval_ = setup;
        r->setReservationStartTime(start);
        r->duration_ = duration;
        Vector<string> names;
        names.insert(string((prefix_ + "0").c_str()));
        r->addMachines(names);
        return r;
    }
    // Machine 0's reservation use at each time point.
    std::string uses() {
        std::string out;
        VirtualSpaces* vs = virtual_spaces();
        machines_[0]->lock().pr();
        for (int p = 0; p < vs->numSpaces; ++p)
            out += std::to_string(machines_[0]->reservedUse.getVirtual(p));
        machines_[0]->lock().v();
        return out;
    }
    ReservationAllocation* book(cmReservation* r, int64_t start, bool delayed = false) {
        auto* a = new ReservationAllocation(r, start);
        a->holdReservationMachines();
        ReservationBookings::addReservationVirtualSpace({a}, delayed);
        return a;
    }

    std::vector<cmReservation*> made_;
    std::vector<ResourceAllocation*> leftover_;
};

TEST_F(BookingsTest, BookingHoldsFromSetupToEndAndUnbookingGivesItBack) {
    cmReservation* r = reservation("s.1.r", kNow + 1000, 500);
    ReservationAllocation* a = book(r, r->start_time_);
    EXPECT_EQ(a->getStartTime(), kNow + 940);
    EXPECT_EQ(uses(), "01");
    // A point inside the span holds it too; one after its end does not.
    HardTimeline::addVirtualSpace(kNow + 1200);
    HardTimeline::addVirtualSpace(kNow + 1600);
    EXPECT_EQ(uses(), "0110");
    ReservationBookings::removeReservationAllocation(a);
    EXPECT_EQ(uses(), "000");
    delete a;
}

TEST_F(BookingsTest, SetupBegunBeforeV0) {
    cmReservation* r = reservation("s.2.r", kNow + 30, 500);
    // Delayed: a point at V0's time holds it.
    ReservationAllocation* a = book(r, r->start_time_, true);
    EXPECT_EQ(a->virtualSpace, 1);
    EXPECT_EQ(virtual_spaces()->getTimeAtVirtualSpace(1), kNow);
    EXPECT_EQ(uses(), "01");
    ReservationBookings::removeReservationAllocation(a);
    EXPECT_EQ(uses(), "0");
    delete a;
    // Not delayed: no point of its own; it holds from V0 and gives back just that.
    ReservationAllocation* b = book(r, r->start_time_);
    EXPECT_EQ(b->virtualSpace, -1);
    EXPECT_EQ(uses(), "1");
    ReservationBookings::removeReservationAllocation(b);
    EXPECT_EQ(uses(), "0");
    delete b;
}

// Times are 64-bit: one that ends after 2038 is held past it.
TEST_F(BookingsTest, EndsAfter2038) {
    cmReservation* r = reservation("s.3.r", INT_MAX - 10, 100);
    ReservationAllocation* a = book(r, r->start_time_);
    EXPECT_EQ(a->expectedEndTime(), int64_t{INT_MAX} + 90);
    HardTimeline::addVirtualSpace(int64_t{INT_MAX} + 50);
    HardTimeline::addVirtualSpace(int64_t{INT_MAX} + 100);
    EXPECT_EQ(uses(), "0110");
    ReservationBookings::removeReservationAllocation(a);
    delete a;
}

TEST_F(BookingsTest, ACancelTakesThePendingOccurrencesOnly) {
    cmReservation* r = reservation("s.4.r", kNow + 3600, 600);
    RecurringSchedule s;
    ASSERT_EQ(RecurringSchedule::make("0 * * * *", "UTC", kNow, -1, &s), ScheduleError::None);
    r->reservation_type_ = RESERVATION_RECURRING;
    r->setRecurringSchedule(s);
    std::vector<ReservationAllocation*> all;
    for (int n = 2; n <= 6; ++n) all.push_back(book(r, s.timeAtIndex(n)));
    r->history_pending_occurrences_.insert(3);
    r->history_pending_occurrences_.insert(5);
    ReservationBookings::removeReservationAllocationfromResourcesAllocationList(r);
    std::vector<int> left;
    for (ResourceAllocation* x : daemon_->plan().resource_allocation_list)
        left.push_back(s.indexAtTime(static_cast<ReservationAllocation*>(x)->startTime));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<int>{2, 4, 6}));
    Vector<string> names;
    EXPECT_TRUE(ReservationBookings::allocationAt(r, s.timeAtIndex(4), &names, nullptr));
    ASSERT_EQ(names.size(), 1);
    EXPECT_FALSE(ReservationBookings::allocationAt(r, s.timeAtIndex(5), nullptr, nullptr));
    // None pending: every allocation goes.
    r->history_pending_occurrences_.clear();
    ReservationBookings::removeReservationAllocationfromResourcesAllocationList(r);
    EXPECT_EQ(daemon_->plan().resource_allocation_list.size(), 0);
}

// The look-up of a booked allocation goes by the reservation's id and the start (another record of the
// same id finds it too), and forgets it once unbooked.
TEST_F(BookingsTest, ABookedAllocationIsFoundByIdAndStartUntilUnbooked) {
    cmReservation* r = reservation("s.4.r", kNow + 1000, 500);
    cmReservation* copy = reservation("s.4.r", kNow + 1000, 500);
    cmReservation* other = reservation("s.5.r", kNow + 1000, 500);
    ReservationAllocation* a = book(r, r->start_time_);
    EXPECT_EQ(ReservationBookings::reservation_in_resource_list(r, r->start_time_), a);
    EXPECT_EQ(ReservationBookings::reservation_in_resource_list(copy, r->start_time_), a);
    EXPECT_EQ(ReservationBookings::reservation_in_resource_list(r, r->start_time_ + 1), nullptr);
    EXPECT_EQ(ReservationBookings::reservation_in_resource_list(other, r->start_time_), nullptr);
    ReservationBookings::removeReservationAllocation(a);
    EXPECT_EQ(ReservationBookings::reservation_in_resource_list(r, r->start_time_), nullptr);
    EXPECT_TRUE(cmPlan::the()->reservation_allocations.empty());
    delete a;
}

}  // namespace
