// Overlap of steps with reservations on the fake clock: the state, ownership, end-time and occurrence rules
// of both tests.
#include "cm/reservations/StepOverlap.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/cmReservations.h"
#include "job/Node.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"
#include "machine/Machine.h"
#include "thread/Clock.h"

namespace {

// Checks whether a step's expected end runs into a reservation, using two functions.
// overlapWithReservation takes a step and looks through the filed reservations, while overlapWith
// compares a step with one given reservation. The fixture supplies two machines, files
// reservations for the first on the global path and builds steps on either one. Tables of cases
// then vary the step's end, state and binding. The fake clock stays at kNow throughout, so all
// times are offsets from it.
constexpr char kTag[] = "overlap test";
constexpr int64_t kNow = 1711713600;  // 2024-03-29 12:00:00 UTC

// Installed as the registry's allocator, so that Machine::get_machine creates cmMachine objects
// and the casts in SetUp succeed.
Machine* alloc_cm_machine(const char* name) {
    return new cmMachine(name);
}

class StepOverlapTest : public ::testing::Test {
  public:
    // The clock counts in milliseconds, the reservations in seconds.
    StepOverlapTest() : clock_(kNow * 1000) {}
    void SetUp() override {
        Machine::_allocFcn = &alloc_cm_machine;
        cmReservations::install(&res_);
        m1_ = dynamic_cast<cmMachine*>(Machine::get_machine("ov1"));
        m2_ = dynamic_cast<cmMachine*>(Machine::get_machine("ov2"));
    }
    void TearDown() override {
        // A reservation leaves the global path before the test drops its reference, so the path is
        // not left with an entry the test has let go. The machines go after the steps that list
        // them, and the allocator is reset last.
        for (cmReservation* r : made_) {
            res_.global_reservation_path.dequeue(r);
            r->rel_ref(kTag);
        }
        for (cmStep* s : steps_) s->rel_ref(kTag);
        cmReservations::remove(&res_);
        m1_->rel_ref(nullptr);
        m2_->rel_ref(nullptr);
        Machine::_allocFcn = nullptr;
    }

    // A reservation of ov1 whose setup starts at setup (start 60 later), in state, on the global index.
    cmReservation* reserve(const char* id, int64_t setup, int state = RESERVATION_WAITING) {
        auto* r = new cmReservation();
        r->get_ref(kTag);
        made_.push_back(r);
        r->reservation_id_ = id;
        r->setup_interval_ = 60;
        // The start lies one setup interval after the requested setup: a setup of kNow + 1000
        // gives a start of kNow + 1060.
        r->setReservationStartTime(setup + 60);
        r->duration_ = 600;
        r->state_ = state;
        r->reserved_nodes_.insert("ov1");
        // overlapWithReservation is given no reservation, so it can find this one only through the
        // global path.
        res_.global_reservation_path.enqueue(r, r);
        return r;
    }
    // A step on machine m (its machine list and its node's), in state, expected to end at end.
    cmStep* step(cmMachine* m, int state, int end, const char* bound = "") {
        // The running count keeps step names unique within a test: ov.0.0, ov.1.0 and so on.
        auto* s = new cmStep((std::string("ov.") + std::to_string(steps_.size()) + ".0").c_str());
        s->get_ref(kTag);
        steps_.push_back(s);
        // The machine goes on both the step's own list and its node's list, so the two agree on
        // where the step runs.
        Step::machine_cursor_t mc = nullptr;
        s->machines().insert_last(m, mc);
        auto* node = new Node;
        node->machines().insert_last(m);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        s->state_ = state;
        s->setExpectedEndTime(end);
        s->reservation_id_ = bound;
        return s;
    }

    FakeClock clock_;
    ScopedCapture capture_{D_ALWAYS};
    cmReservations res_;
    cmMachine* m1_ = nullptr;
    cmMachine* m2_ = nullptr;
    std::vector<cmReservation*> made_;
    std::vector<cmStep*> steps_;
};

TEST_F(StepOverlapTest, OneTimeReservationsCollideOnTheirMachinesBeforeTheStepEnds) {
    cmReservation* waiting = reserve("h.1.r", kNow + 1000);
    // The two functions differ at the boundary and for idle steps. A step ending exactly at the
    // setup, kNow + 1000, overlaps only for overlapWith, and so does an idle one. add extends the
    // end: 500 + 600 passes 1000. INT_MAX - 10 plus 100 does not fit an int and must still count
    // as a late end, not as a negative one.
    struct Case {
        const char* name;
        bool onReserved;
        int state;
        int end, add;
        const char* bound;
        int resState;
        bool running, assigned;  // overlapWithReservation, overlapWith
    } const cases[] = {
        {"ends before the setup", true, Step::RUNNING, kNow + 999, 0, "", RESERVATION_WAITING, false, false},
        {"ends as the setup starts", true, Step::RUNNING, kNow + 1000, 0, "", RESERVATION_WAITING, false,
         true},
        {"ends after the setup", true, Step::RUNNING, kNow + 1001, 0, "", RESERVATION_WAITING, true, true},
        {"extended into it", true, Step::RUNNING, kNow + 500, 600, "", RESERVATION_WAITING, true, true},
        {"an end that wraps", true, Step::RUNNING, INT_MAX - 10, 100, "", RESERVATION_WAITING, true, true},
        {"another machine", false, Step::RUNNING, kNow + 5000, 0, "", RESERVATION_WAITING, false, false},
        {"idle", true, Step::IDLE, kNow + 5000, 0, "", RESERVATION_WAITING, false, true},
        {"its own reservation", true, Step::RUNNING, kNow + 5000, 0, "h.1.r", RESERVATION_WAITING, false,
         false},
        {"shared", true, Step::RUNNING, kNow + 5000, 0, "", RESERVATION_ACTIVE_SHARED, false, false},
        {"active", true, Step::RUNNING, kNow + 5000, 0, "", RESERVATION_ACTIVE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The one reservation is reused, so its state is set anew for each case.
        waiting->state_ = c.resState;
        cmStep* s = step(c.onReserved ? m1_ : m2_, c.state, c.end, c.bound);
        EXPECT_EQ(overlapWithReservation(s, c.add), c.running);
        EXPECT_EQ(overlapWith(s, waiting, c.add), c.assigned);
    }
}

TEST_F(StepOverlapTest, RecurringOccurrencesCollideUnlessCancelledOrAtOrAfterTheStepsOwn) {
    // Every hour on the hour from 13:00; the current occurrence 0 at 13:00 is WAITING.
    RecurringSchedule hourly;
    // kNow is itself on the hour, so starting one second later makes 13:00 the first occurrence
    // and not 12:00.
    ASSERT_EQ(RecurringSchedule::make("0 * * * *", "UTC", kNow + 1, -1, &hourly), ScheduleError::None);
    cmReservation* r = reserve("h.2.r", hourly.start() - 60);
    r->setRecurringSchedule(hourly);
    r->createFirstOccurrence(0);
    cmReservation* o = r->occurrence();
    // The occurrence gets its start and its machine by hand, because this reservation skips the
    // normal filing that would prepare them.
    o->setReservationStartTime(hourly.start());
    o->reserved_nodes_.insert("ov1");
    // With a 60 second setup, occurrence 0 begins to block at start - 60, so an end at start - 61
    // is still clear. Occurrence 1 blocks from start + 3540, which an end at start + 3600 reaches.
    // A step bound to occurrence 1 can collide only with 0, and one bound to 0 has nothing earlier
    // to hit.
    struct Case {
        const char* name;
        int end;
        std::vector<int> cancelled;
        const char* bound;
        bool collides;
    } const cases[] = {
        {"ends before the first setup", static_cast<int>(hourly.start()) - 61, {}, "", false},
        {"reaches the first", static_cast<int>(hourly.start()) + 10, {}, "", true},
        {"the first cancelled, reaches the second", static_cast<int>(hourly.start()) + 3600, {0}, "", true},
        {"both it reaches cancelled", static_cast<int>(hourly.start()) + 3000, {0, 1}, "", false},
        {"bound to the whole reservation", static_cast<int>(hourly.start()) + 7200, {}, "h.2.r", false},
        {"bound to occurrence 1: only 0 counts",
         static_cast<int>(hourly.start()) + 7200,
         {},
         "h.2.r.1",
         true},
        {"bound to occurrence 0", static_cast<int>(hourly.start()) + 7200, {}, "h.2.r.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one reservation, so cancellations left from the case before must go
        // first.
        r->cancelled_occurrences_.clear();
        for (int n : c.cancelled) r->cancelled_occurrences_.insert(n);
        cmStep* s = step(m1_, Step::RUNNING, c.end, c.bound);
        EXPECT_EQ(overlapWithReservation(s, 0), c.collides);
    }
}

}  // namespace
