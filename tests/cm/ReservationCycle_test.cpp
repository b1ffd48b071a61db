// Reservations in whole backfill cycles on the fake clock: an ordinary step lands on a reserved machine only
// when it ends before the reservation's setup starts and never on one a reservation holds; a firm step runs
// in the reservations' pass on its reservation's machines alone and only when it ends by its end; a soft
// step stays in the ordinary queues; the occurrence gate of recurring bindings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/ScheddTestUtil.h"
#include "cm/ServedMachines.h"
#include "cm/backfill/Hard.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/cmReservations.h"
#include "config/OxConfig.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/DebugFlags.h"
#include "log/Printer.h"

namespace {

constexpr char kTag[] = "reservation cycle test";

class ReservationCycleTest : public ServedMachinesFixture {
  public:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", topDogs());
        startServed(2);
        schedd_->setQueue(kScheddQueue, new RecordingQueue(schedd_));
    }
    virtual const char* topDogs() const { return "5"; }
    void TearDown() override {
        retire();
        {
            ConfigReadLock config;
            filer_.reset();
        }
        for (cmReservation* r : made_) r->rel_ref(kTag);
        for (Job* j : jobs_) j->rel_ref(kTag);
        stopServed([](cmMachine* m) { m->setMachineGroup(nullptr); });
    }
    // Ends every step filed so far; the steps forget their jobs first (orders queued for them may keep
    // them longer than the jobs).
    void retire() {
        for (cmStep* s : steps_) s->JobStep::setJob(nullptr);
        steps_.clear();
        ConfigReadLock config;
        filer_->retireAll();
    }
    void cycle() {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }
    Hard& hard() { return *static_cast<Hard*>(daemon_->scheduler()); }

    // A reservation of alice over machine 0 whose setup starts in setupIn seconds and that lasts duration;
    // a negative setupIn makes it ACTIVE since then. Filed as a make request files it.
    cmReservation* reserve(const std::string& id, int64_t setupIn, int duration, int mode = 0) {
        auto* r = new cmReservation();
        r->get_ref(kTag);
        made_.push_back(r);
        r->reservation_id_ = (prefix_ + id).c_str();
        r->owner_ = "alice";
        r->group_ = "staff";
        r->mode_ = mode;
        r->setup_interval_ = 60;
        r->setReservationStartTime(clock_.now() + setupIn + 60);
        r->duration_ = duration;
        Vector<string> names;
        names.insert(machines_[0]->name());
        r->addMachines(names);
        if (setupIn < 0) r->state_ = RESERVATION_ACTIVE;
        ConfigReadLock config;
        daemon_->lockQueues(kTag);
        r->initializeCM(nullptr, nullptr);
        EXPECT_EQ(daemon_->reservations().enqueue_reservation(r, false), EnqueueResult::Queued);
        if (setupIn < 0) r->setReservationStatus(RESERVATION_ACTIVE);
        daemon_->unlockQueues(kTag);
        return r;
    }
    // An idle step of alice of one task that runs limit seconds, asking for the reservation (none: "").
    cmStep* idle(const std::string& id, int limit, const std::string& asks = "", int method = 0) {
        ConfigReadLock config;
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = limit;
        StepFiler::addNode(s);
        auto* j = new Job();
        j->get_ref(kTag);
        j->credential()->owner_ = "alice";
        jobs_.push_back(j);
        s->JobStep::setJob(j);
        steps_.push_back(s);
        s->requested_reservation_id_ = asks.empty() ? string() : string((prefix_ + asks).c_str());
        s->reservation_binding_ = method;
        return filer_->file(s);
    }
    static std::string messages(cmStep* s) {
        string out;
        s->getMessages(out);
        return out.c_str();
    }
    // The machine the step was placed on, or "".
    static std::string placedOn(cmStep* s) {
        Step::machine_cursor_t cur = nullptr;
        OxMachine* m = s->getFirstMachine(cur);
        return m ? m->name().c_str() : "";
    }
    std::string overlap(int machine, const std::string& id) {
        return "This step cannot run on machine " + std::string(machines_[machine]->name().c_str()) +
               " because it would overlap with reservation " + prefix_ + id + "\n";
    }

    std::vector<cmReservation*> made_;
    std::vector<Job*> jobs_;
    std::vector<cmStep*> steps_;
};

TEST_F(ReservationCycleTest, AnOrdinaryStepUsesAReservedMachineOnlyUntilTheSetupStarts) {
    serve(machines_[1], 0);  // machine 0 alone can run a step
    struct Case {
        const char* name;
        int64_t setupIn;
        int limit;
        bool starts;
    } const cases[] = {
        {"ends before the setup", 600, 300, true},
        {"reaches into the window", 600, 1200, false},
        {"the reservation is active", -10, 300, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "r" + std::to_string(n);
        cmReservation* r = reserve(id, c.setupIn, 600);
        cmStep* s = idle("s" + std::to_string(n++), c.limit);
        cycle();
        if (c.starts) {
            EXPECT_EQ(s->state(), Step::PENDING) << capture_.sink().all();
        } else {
            EXPECT_EQ(s->state(), Step::IDLE);
            EXPECT_NE(messages(s).find(overlap(0, id)), std::string::npos) << messages(s);
        }
        // Each case on a fresh machine: the step and the reservation leave it.
        retire();
        ConfigReadLock config;
        daemon_->lockQueues(kTag);
        r->setReservationStatus(RESERVATION_CANCEL);
        daemon_->unlockQueues(kTag);
    }
}

TEST_F(ReservationCycleTest, AFirmStepRunsInItsActiveReservationOnItsMachinesAlone) {
    cmReservation* r = reserve("r", -10, 600, RESERVATION_FIRM_BINDING);
    cmStep* ordinary = idle("ordinary", 300);
    cmStep* bound = idle("bound", 300, "r");
    ASSERT_EQ(bound->reservation_id_, r->reservation_id_);
    cycle();
    EXPECT_EQ(bound->state(), Step::PENDING) << capture_.sink().all();
    EXPECT_EQ(placedOn(bound), machines_[0]->name().c_str());
    EXPECT_EQ(ordinary->state(), Step::PENDING);
    EXPECT_EQ(placedOn(ordinary), machines_[1]->name().c_str());
    EXPECT_TRUE(logged("RES: Calling do_dispatching for reservation " + prefix_ + "r with 1 steps\n"));
    // The reservation holds its machine again once the bound step is placed.
    EXPECT_EQ(machines_[0]->reservedUse.getReal(), 1);
}

// A bound step that arrived since the last cycle waits in its reservation's queue with the newly-arrived
// mark: the next cycle clears it there as in the other queues, so the step is placed.
TEST_F(ReservationCycleTest, ABoundStepThatJustArrivedIsPlacedByTheNextCycle) {
    reserve("r", -10, 600, RESERVATION_FIRM_BINDING);
    cmStep* bound = idle("bound", 300, "r");
    bound->lock().p();
    bound->setMark(cmStep::kMarkNewBackfill, true);
    bound->lock().v();
    cycle();
    EXPECT_EQ(bound->state(), Step::PENDING) << capture_.sink().all();
    EXPECT_EQ(placedOn(bound), machines_[0]->name().c_str());
}

TEST_F(ReservationCycleTest, AFirmStepWaitsRatherThanRunOffItsReservation) {
    serve(machines_[0], 0);  // the reserved machine cannot run it now; machine 1 could
    reserve("r", -10, 600, RESERVATION_FIRM_BINDING);
    cmStep* bound = idle("bound", 300, "r");
    cycle();
    EXPECT_EQ(bound->state(), Step::IDLE);
    const std::string notIn =
        "Machine " + std::string(machines_[1]->name().c_str()) + " is not in reservation " + prefix_ + "r.\n";
    EXPECT_NE(messages(bound).find(notIn), std::string::npos) << messages(bound);
}

TEST_F(ReservationCycleTest, AFirmStepThatWouldOutlastItsReservationWaitsAndIsNoTopDog) {
    serve(machines_[1], 0);
    reserve("r", -10, 600, RESERVATION_FIRM_BINDING);
    cmStep* bound = idle("bound", 1200, "r");
    cycle();
    EXPECT_EQ(bound->state(), Step::IDLE);
    EXPECT_NE(messages(bound).find("Step end time is beyond its reservation's end time.\n"),
              std::string::npos)
        << messages(bound);
    EXPECT_NE(messages(bound).find("No top-dogs are allowed for reservation-firm-bound steps.\n"),
              std::string::npos);
    EXPECT_FALSE(bound->persistentTopDog());
}

TEST_F(ReservationCycleTest, ASoftStepWaitsInTheOrdinaryQueuesUsesItsReservationAndIsNoTopDog) {
    serve(machines_[0], 1);
    serve(machines_[1], 0);
    reserve("r", -10, 600);
    cmStep* soft = idle("soft", 300, "r");
    ASSERT_EQ(soft->reservation_binding_, RESERVATION_SOFT_BINDING);
    cycle();
    EXPECT_EQ(soft->state(), Step::PENDING) << capture_.sink().all();
    EXPECT_EQ(placedOn(soft), machines_[0]->name().c_str());
    // With its machine busy the next one waits, with no top-dog line.
    cmStep* later = idle("later", 300, "r");
    cycle();
    EXPECT_EQ(later->state(), Step::IDLE);
    EXPECT_EQ(messages(later).find("top-dog."), std::string::npos) << messages(later);
    EXPECT_FALSE(later->persistentTopDog());
}

// The pass applies the modes once no bound step waits: an idle REMOVE_ON_IDLE reservation is removed (not
// shared), a SHARED one is shared, even while its placed step runs.
TEST_F(ReservationCycleTest, ThePassSharesOrRemovesAReservationWithoutWaitingSteps) {
    struct Case {
        const char* name;
        int mode;
        bool step;
        int state;
        int held;  // machine 0 taken afterwards
    } const cases[] = {
        {"shared", RESERVATION_SHARED, false, RESERVATION_ACTIVE_SHARED, 0},
        {"shared and remove on idle", RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE, false,
         RESERVATION_CANCEL, 0},
        {"shared with its step placed", RESERVATION_SHARED | RESERVATION_FIRM_BINDING, true,
         RESERVATION_ACTIVE_SHARED, 0},
        {"neither", RESERVATION_FIRM_BINDING, false, RESERVATION_ACTIVE, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "m" + std::to_string(n);
        cmReservation* r = reserve(id, -10, 600, c.mode);
        cmStep* s = c.step ? idle("s" + std::to_string(n), 300, id) : nullptr;
        ++n;
        cycle();
        EXPECT_EQ(r->state_, c.state) << capture_.sink().all();
        EXPECT_EQ(machines_[0]->reservedStatus, c.held);
        if (s) {
            EXPECT_EQ(s->state(), Step::PENDING);
        }
        retire();
        ConfigReadLock config;
        daemon_->lockQueues(kTag);
        if (r->state_ != RESERVATION_CANCEL) r->setReservationStatus(RESERVATION_CANCEL);
        daemon_->unlockQueues(kTag);
    }
}

// Without top dogs nothing searches the future, and without the placement's debug lines nothing reads the
// walk: the refusals at V0 are kept for the steps alike.
class ReservationCycleV0Test : public ReservationCycleTest {
    const char* topDogs() const override { return "0"; }
    void SetUp() override {
        ReservationCycleTest::SetUp();
        Printer::defPrinter()->set_debug_flags(D_ALWAYS);
    }
    void TearDown() override {
        Printer::defPrinter()->set_debug_flags(kLogFlags);
        ReservationCycleTest::TearDown();
    }
};

// Steps alike but for their limits, in one cycle: a refusal kept at V0 answers the next steps whose runs
// meet the same windows, and one whose run ends before the window is judged again, not told of it.
TEST_F(ReservationCycleV0Test, AKeptRefusalAnswersOnlyTheStepsWhoseRunsMeetTheSameWindows) {
    serve(machines_[1], 0);  // machine 0 alone can run a step
    reserve("r", 600, 600);
    struct Case {
        int limit;
        bool starts;
    } const cases[] = {{1200, false}, {1300, false}, {1400, false}, {300, true}};
    std::vector<cmStep*> steps;
    for (size_t i = 0; i < std::size(cases); ++i)
        steps.push_back(idle("s" + std::to_string(i), cases[i].limit));
    const uint64_t reused = hard().v0RefusalsReused();
    cycle();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].limit);
        if (cases[i].starts) {
            EXPECT_EQ(steps[i]->state(), Step::PENDING) << messages(steps[i]);
        } else {
            EXPECT_EQ(steps[i]->state(), Step::IDLE);
            EXPECT_NE(messages(steps[i]).find(overlap(0, "r")), std::string::npos) << messages(steps[i]);
        }
    }
    // The second and third long steps end elsewhere but meet the same window: answered from the first.
    EXPECT_GE(hard().v0RefusalsReused() - reused, 2u);
}

// The machine check names the first of the machine's windows a run meets (its windows in id order: a, b,
// c). A step alike whose run meets more windows but the same first one is answered without being judged
// again; one that meets another first window is judged for it once, and the answers of both are kept.
TEST_F(ReservationCycleV0Test, AKeptRefusalFollowsTheFirstWindowTheRunMeets) {
    serve(machines_[1], 0);  // machine 0 alone can run a step
    reserve("a", 3000, 600);
    reserve("b", 600, 600);
    reserve("c", 2000, 600);
    struct Case {
        int limit;
        const char* named;  // the window named, or null when the step starts
    } const cases[] = {{1200, "b"}, {1300, "b"}, {2500, "b"}, {4000, "a"},
                       {4100, "a"}, {1250, "b"}, {300, nullptr}};
    std::vector<cmStep*> steps;
    for (size_t i = 0; i < std::size(cases); ++i)
        steps.push_back(idle("s" + std::to_string(i), cases[i].limit));
    const uint64_t reused = hard().v0RefusalsReused();
    const uint64_t rejudged = hard().v0RefusalsRejudged();
    cycle();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].limit);
        if (!cases[i].named) {
            EXPECT_EQ(steps[i]->state(), Step::PENDING) << messages(steps[i]);
            continue;
        }
        EXPECT_EQ(steps[i]->state(), Step::IDLE);
        for (const char* id : {"a", "b", "c"})
            EXPECT_EQ(messages(steps[i]).find(overlap(0, id)) != std::string::npos,
                      std::string(id) == cases[i].named)
                << messages(steps[i]);
    }
    // All but the first refused step are answered from its refusal; 4000 turns to another first window
    // and is judged again on machine 0 alone, 1250 turns back and takes the answer kept for b.
    EXPECT_EQ(hard().v0RefusalsReused() - reused, 5u);
    EXPECT_EQ(hard().v0RefusalsRejudged() - rejudged, 1u);
}

TEST_F(ReservationCycleTest, ABoundStepMayBePlacedOnlyForTheOccurrenceThatRuns) {
    auto* occurrence = new cmReservation();
    occurrence->get_ref(kTag);
    made_.push_back(occurrence);
    occurrence->reservation_id_ = "h.1.r.4";
    occurrence->reservation_type_ = RESERVATION_RECURRING;
    occurrence->is_occurrence_ = true;
    occurrence->occurrence_id_ = 4;
    cmStep* s = idle("s", 60);
    struct Case {
        const char* id;
        int recurring, method, answer;
    } const cases[] = {
        {"h.1.r.5", 1, RESERVATION_FIRM_BINDING, 0}, {"h.1.r.5", 0, RESERVATION_FIRM_BINDING, 0},
        {"h.1.r.5", 0, RESERVATION_SOFT_BINDING, 1}, {"h.1.r.4", 1, RESERVATION_FIRM_BINDING, 1},
        {"h.1.r", 1, RESERVATION_FIRM_BINDING, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.recurring) + " " + std::to_string(c.method));
        s->reservation_id_ = c.id;
        s->recurring_step_ = c.recurring;
        s->reservation_binding_ = c.method;
        EXPECT_EQ(hard().arrivedOccurrenceDispatchingTime(s, occurrence), c.answer);
        EXPECT_EQ(hard().arrivedOccurrenceDispatchingTime(s, nullptr), 1);
    }
    s->reservation_id_ = string();
    s->recurring_step_ = 0;
    s->reservation_binding_ = 0;
}

}  // namespace
