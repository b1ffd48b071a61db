// The merge of a schedd's reservations into the central manager's (the exchange of a schedd reset) and the
// conflict test it runs, on a daemon under the backfill policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/reservations/ReservationSync.h"
#include "cm/reservations/cmReservations.h"
#include "net/AllCommands.h"
#include "net/Security.h"

namespace {

constexpr char kTag[] = "ReservationSync test";
constexpr int64_t kNow = FakeClock::kDefaultStartMs / 1000;

// A one-time reservation of schedd on node from start for an hour, made at created.
template <class R>
R* one_time(const std::string& id, const std::string& schedd, const char* node, int64_t start,
            int64_t created, int state = RESERVATION_WAITING) {
    // R is Reservation for a copy as the schedd sends it and cmReservation for one in the daemon's
    // memory; sharing the setup keeps the two comparable field by field.
    auto* r = new R();
    // The caller owns this reference and must release it or pass it on, for example to file() or
    // in the received list.
    r->get_ref(kTag);
    r->reservation_id_ = id.c_str();
    r->owner_ = "alice";
    r->group_ = "No_Group";
    r->schedd_host_ = schedd.c_str();
    r->setup_interval_ = 60;
    r->duration_ = 3600;
    r->creation_time_ = created;
    r->state_ = state;
    r->setReservationStartTime(start);
    r->reserved_nodes_.insert(node);
    return r;
}

// Each case meets the same x, on m1 from kNow to kNow + 3600 and made at kNow, with a different
// received r. The return value says whether r stays, and lost collects the reservations in memory
// that must give way to it.
TEST(ReservationConflictTest, WindowsStatesAndCreationTimesDecide) {
    struct Case {
        const char* what;
        int64_t rStart;
        const char* rNode;
        int64_t rCreated;
        int rState, xState;
        bool stays;
        // Three outcomes occur: true with nothing lost means no collision, true with x lost means
        // r wins, and false with nothing lost means r gives way.
        bool xLost;
    } const cases[] = {
        {"windows that only touch collide", kNow + 3600, "m1", kNow - 10, RESERVATION_WAITING,
         RESERVATION_WAITING, true, true},
        {"apart", kNow + 3601, "m1", kNow + 10, RESERVATION_WAITING, RESERVATION_WAITING, true, false},
        {"another machine", kNow, "m2", kNow + 10, RESERVATION_WAITING, RESERVATION_WAITING, true, false},
        {"made later: memory stays", kNow, "m1", kNow + 10, RESERVATION_WAITING, RESERVATION_WAITING, false,
         false},
        {"made at once: memory stays", kNow, "m1", kNow, RESERVATION_WAITING, RESERVATION_WAITING, false,
         false},
        {"made earlier: received wins", kNow, "m1", kNow - 10, RESERVATION_WAITING, RESERVATION_WAITING, true,
         true},
        {"active in memory stays", kNow, "m1", kNow - 10, RESERVATION_ACTIVE, RESERVATION_ACTIVE, false,
         false},
        {"active received wins", kNow, "m1", kNow + 10, RESERVATION_ACTIVE_SHARED, RESERVATION_WAITING, true,
         true},
    };
    // An r starting at kNow + 3600 meets x's last second and collides, while one at kNow + 3601
    // does not, although its 60-second setup would reach back into x's window. Creation time
    // decides a collision unless a side is active: an active x stays even against an older active
    // r, and an active r beats a waiting x although it was made later.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation* x = one_time<cmReservation>("s.1.r", "s", "m1", kNow, kNow, c.xState);
        Reservation* r = one_time<Reservation>("s.2.r", "s", c.rNode, c.rStart, c.rCreated, c.rState);
        std::vector<cmReservation*> lost;
        EXPECT_EQ(recover_reservation(r, x, lost), c.stays);
        EXPECT_EQ(lost.size(), c.xLost ? 1u : 0u);
        // Entries in lost carry a reference of their own, apart from the one x got under kTag, so
        // both are released.
        for (cmReservation* l : lost) l->rel_ref(nullptr);
        r->rel_ref(kTag);
        x->rel_ref(kTag);
    }
}

TEST(ReservationConflictTest, ACancelledOccurrenceNeverCollides) {
    auto* r = new Reservation();
    r->get_ref(kTag);
    r->reservation_id_ = "s.2.r";
    r->schedd_host_ = "s";
    r->duration_ = 3600;
    // Made before x, so a collision in the first call costs x its place.
    r->creation_time_ = kNow - 10;
    r->reserved_nodes_.insert("m1");
    RecurringSchedule s;
    ASSERT_EQ(RecurringSchedule::make("0 * * * *", "UTC", kNow, -1, &s), ScheduleError::None);
    r->setRecurringSchedule(s);
    auto* f = new Reservation();
    // The occurrence starts as a copy of its reservation and then gets its own number and start.
    // It is handed over to r below; the test keeps no reference to it.
    f->setData(*r);
    f->is_occurrence_ = true;
    f->occurrence_id_ = 0;
    f->setReservationStartTime(s.start());
    r->setFirstOccurrence(f);
    // x takes an hour a day ahead, on the hour.
    const int64_t xs = s.nextOccurrence(kNow + 86400);
    cmReservation* x = one_time<cmReservation>("s.1.r", "s", "m1", xs, kNow);
    // The hourly occurrences that meet x's window: the ones at its start, ending at its start, starting at
    // its end.
    std::vector<cmReservation*> lost;
    EXPECT_TRUE(recover_reservation(r, x, lost));
    EXPECT_EQ(lost.size(), 1u);
    for (cmReservation* l : lost) l->rel_ref(nullptr);
    lost.clear();
    const int at = s.indexAtTime(xs);
    // Keeps at - 1 a valid index; with hourly starts and x a day ahead, at is about 24.
    EXPECT_GT(at, 0);
    // All three have to go, because windows that merely touch count as colliding: at - 1 ends at
    // xs and at + 1 starts at xs + 3600, where x ends.
    for (int n : {at - 1, at, at + 1}) r->cancelled_occurrences_.insert(n);
    // Now r is the later one and would lose any collision, so a true result with an empty lost
    // list shows that no occurrence met x at all.
    r->creation_time_ = kNow + 10;
    EXPECT_TRUE(recover_reservation(r, x, lost));
    EXPECT_TRUE(lost.empty());
    r->rel_ref(kTag);
    x->rel_ref(kTag);
}

// Runs whole merges against a daemon whose schedd queue records the orders. Tests fill memory
// through file(), hand process_reservations() a list of received reservations, and then look at
// three places: the list it leaves behind, the daemon's index, and the recorded orders.
class ReservationSyncTest : public CmFixture {
  protected:
    void SetUp() override {
        schedd_ = "sync.schedd.test";
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.admin(schedd_ + ": type = machine\n schedd_host = true\n");
        // This limit is the value the last test expects to find in carol's owner record.
        config_.admin("carol: type = user\n max_reservations = 7\n");
        startDaemon();
        machine_ = static_cast<cmMachine*>(Machine::get_machine(schedd_.c_str()));
        orders_ = new RecordingQueue(machine_);
        machine_->setQueue(kScheddQueue, orders_);
    }
    void TearDown() override {
        cmReservations& res = daemon_->reservations();
        underQueues([&] {
            for (cmReservation* r : res.copyGlobal(kTag)) {
                res.reservationsetupqueue.dequeue(r);
                res.reservationremovequeue.dequeue(r);
                res.global_reservation_path.dequeue(r);
                r->rel_ref(kTag);
            }
        });
        machine_->setQueue(kScheddQueue, nullptr);
        machine_->rel_ref(kTag);
    }
    // Takes over the reference one_time() took: once the daemon holds r, that reference is
    // released and the returned pointer is borrowed.
    cmReservation* file(cmReservation* r) {
        underQueues([&] {
            r->initializeCM(nullptr, nullptr);
            EXPECT_NE(daemon_->reservations().enqueue_reservation(r, false), EnqueueResult::Refused);
        });
        r->rel_ref(kTag);
        return r;
    }
    std::string id(int n) const { return schedd_ + "." + std::to_string(n) + ".r"; }
    // The ids of the remove orders queued.
    std::vector<std::string> removeOrders() {
        // Adds the same word for each matching order, so the size of the result is what carries
        // information.
        std::vector<std::string> out;
        for (size_t i = 0; i < orders_->count(); ++i)
            if (orders_->at(i)->command() == REMOVE_RESERVATION) out.push_back("order");
        return out;
    }

    std::string schedd_;
    cmMachine* machine_ = nullptr;
    RecordingQueue* orders_ = nullptr;
};

TEST_F(ReservationSyncTest, AReceivedSetIsMergedWithItsConflictsAndTheScheddGetsWhatItLacks) {
    cmReservation* x1 = file(one_time<cmReservation>(id(1), schedd_, "m1", kNow + 7200, kNow - 100));
    file(one_time<cmReservation>(id(3), schedd_, "m3", kNow + 7200, kNow - 100));
    cmReservation* x4 = file(one_time<cmReservation>(id(4), schedd_, "m4", kNow + 7200, kNow - 100));
    // With 5 updates here against 2 in the received copy, memory holds the newer version, which
    // must go back to the schedd.
    x4->update_count_ = 5;

    // The vector is both input and output. Each element goes in with the reference from
    // one_time(), and what the call leaves in it is released by the test.
    std::vector<Reservation*> received = {
        one_time<Reservation>(id(11), schedd_, "m1", kNow + 7200, kNow),             // made after x1: loses
        one_time<Reservation>(id(12), schedd_, "m1", kNow + 7200, kNow - 500),       // made before x1: wins
        one_time<Reservation>("other.1.r", "other", "m9", kNow + 7200, kNow - 500),  // not this schedd's
        one_time<Reservation>(id(14), schedd_, "m2", kNow + 7200, kNow),             // free: adopted
        one_time<Reservation>(id(15), schedd_, "m5", kNow - 3600, kNow - 7200),      // over: removed
        one_time<Reservation>(id(4), schedd_, "m4", kNow + 7200, kNow - 100),        // older copy of x4
    };
    // Relies on the copy of x4 being last in the list; a new entry belongs before it.
    received.back()->update_count_ = 2;
    process_reservations(received, string(schedd_.c_str()));

    std::vector<std::string> back;
    for (Reservation* r : received) {
        back.push_back(r->reservation_id_.c_str());
        r->rel_ref(nullptr);
    }
    // Sorting makes the comparison independent of the order in which the merge puts its answers.
    std::sort(back.begin(), back.end());
    // x4's newer copy, and what the schedd did not send (x1 now cancelled, x3).
    EXPECT_EQ(back, (std::vector<std::string>{id(1), id(3), id(4)}));
    EXPECT_EQ(x1->state_, RESERVATION_CANCEL);
    cmReservations& res = daemon_->reservations();
    // 12 was made at kNow - 500 and beats x1 from kNow - 100, while 14 is alone on m2.
    for (int n : {12, 14}) {
        cmReservation* r = res.find(string(id(n).c_str()));
        EXPECT_NE(r, nullptr) << n;
        // find() gives its caller a reference, which has to be released. The null check lets the
        // loop go on to the next id after a failed expectation.
        if (r) r->rel_ref(nullptr);
    }
    for (const char* missing : {"other.1.r"}) EXPECT_EQ(res.find(missing), nullptr);
    cmReservation* lost = res.find(string(id(11).c_str()));
    EXPECT_EQ(lost, nullptr);
    // The loser and the one that is over are removed at the schedd.
    EXPECT_EQ(removeOrders().size(), 2u);
}

// The merge runs on a connection's thread, which holds no configuration lock of its own: the owner's record
// it makes still takes the owner's limits from the configuration.
TEST_F(ReservationSyncTest, AnAdoptedReservationsOwnerGetsTheConfiguredLimits) {
    Reservation* r = one_time<Reservation>(id(21), schedd_, "m2", kNow + 7200, kNow);
    r->owner_ = "carol";
    // No configuration lock is taken around the merge here, and that is the condition under test;
    // adding one would hide a failure.
    std::vector<Reservation*> received = {r};
    process_reservations(received, string(schedd_.c_str()));
    for (Reservation* b : received) b->rel_ref(nullptr);
    cmReservation* adopted = daemon_->reservations().find(string(id(21).c_str()));
    ASSERT_NE(adopted, nullptr);
    // Fatal on purpose, because the next line reads through this pointer.
    ASSERT_NE(adopted->ownerRecord(), nullptr);
    EXPECT_EQ(adopted->ownerRecord()->max_reservations, 7);
    adopted->rel_ref(nullptr);
}

}  // namespace
