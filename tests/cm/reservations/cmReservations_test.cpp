// The live reservations on the fake clock: states through the four time queues, refusals of enqueue, the
// counts, the machines' hold by several reservations, occurrences of recurring ones (across a DST change
// and at the end of a schedule), and the start-up dump.
#include "cm/reservations/cmReservations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/reservations/ReservationHost.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"
#include "machine/Machine.h"
#include "machine/MachineQueue.h"
#include "machine/OxMachine.h"
#include "machine/TimeZone.h"
#include "net/AllCommands.h"
#include "net/TransAction.h"
#include "thread/Clock.h"

namespace {

constexpr char kTag[] = "reservation test";

// Records what the reservations ask of the layers above.
class RecordingHost : public ReservationHost {
  public:
    bool allocationAt(cmReservation*, int64_t, Vector<string>*, string*) override { return false; }
    void dropAllocation(cmReservation* r) override { dropped.push_back(r->reservation_id_.c_str()); }
    // Called at every setup: the order and times in which reservations enter SETUP.
    string preemptInvadingSteps(cmReservation* r) override {
        if (r->state_ == RESERVATION_SETUP)
            setups.push_back(std::string(r->reservation_id_.c_str()) + "@" + std::to_string(r->start_time_));
        return string();
    }
    int prepareForReservationUse(cmMachine*, cmReservation*) override { return RES_AVAILABLE; }

    std::vector<std::string> dropped, setups;
};

// The orders queued to the schedds, counted by command; none is kept.
class CountingQueue : public MachineQueue {
  public:
    CountingQueue(MachineQueueKind kind, Machine* m) : MachineQueue(machine_queue_kind_name(kind), m) {}
    int enqueue(OutboundTransAction* t) override {
        ++orders[t->command()];
        return 0;
    }
    int drain() override { return 0; }
    void purged(OutboundTransAction*) override {}
    int pending() const override { return 0; }
    static inline std::map<int, int> orders;
};

MachineQueue* make_counting_queue(OxMachine& m, MachineQueueKind kind) {
    return new CountingQueue(kind, &m);
}

Machine* alloc_cm_machine(const char* name) {
    return new cmMachine(name);
}

class ReservationTest : public ::testing::Test {
  public:
    // 2024-03-29 12:00:00 UTC.
    static constexpr int64_t kStart = 1711713600;
    static constexpr int kRemoveDelay = 100;

    explicit ReservationTest(int64_t start = kStart) : clock_(start * 1000) {}

    void SetUp() override {
        Machine::_allocFcn = &alloc_cm_machine;
        cmQueues::install(&queues_);
        queues_.InactiveQueue.setDelay(kRemoveDelay);
        cmReservations::install(&res_);
        ReservationHost::install(&host_);
        previous_maker_ = OxMachine::setQueueMaker(make_counting_queue);
        CountingQueue::orders.clear();
        res_.startTimedQueues();
        base_total_ = cmReservation::cur_total_reservations;
    }
    void TearDown() override {
        for (cmReservation* r : made_) r->rel_ref(kTag);
        ReservationHost::remove(&host_);
        OxMachine::setQueueMaker(previous_maker_);
        cmReservations::remove(&res_);
        cmQueues::remove(&queues_);
        for (cmMachine* m : machines_) m->rel_ref(kTag);
        Machine::_allocFcn = nullptr;
    }

    int64_t now() { return clock_.now_ms() / 1000; }
    void run_to(int64_t t) { clock_.advance((t - now()) * 1000); }

    // A machine of the registry with its own number; reservations of earlier tests no longer hold it.
    cmMachine* machine(const char* name, int index) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        EXPECT_NE(m, nullptr);
        m->machineIndex = index;
        m->reservedBy.clear();
        m->reservedStatus = 0;
        machines_.push_back(m);
        return m;
    }

    cmReservation* make(const char* id, int64_t start, int duration, std::vector<const char*> nodes,
                        int64_t setup = 60) {
        auto* r = new cmReservation();
        r->get_ref(kTag);
        made_.push_back(r);
        r->reservation_id_ = id;
        r->owner_ = "ann";
        r->group_ = "staff";
        r->schedd_host_ = "schedd.test";
        r->setup_interval_ = setup;
        r->setReservationStartTime(start);
        r->duration_ = duration;
        Vector<string> names;
        for (const char* n : nodes) names.insert(n);
        r->addMachines(names);
        return r;
    }
    cmReservation* make_recurring(const char* id, const char* crontab, const char* zone, int64_t from,
                                  int duration, int64_t expiration = -1) {
        RecurringSchedule s;
        EXPECT_EQ(RecurringSchedule::make(crontab, zone, from, expiration, &s), ScheduleError::None);
        cmReservation* r = make(id, s.start(), duration, {"m1"});
        r->setRecurringSchedule(s);
        r->expiration_ = expiration;
        return r;
    }

    // Makes r live as a make request does: counted, then filed. Under "Update Queues".
    EnqueueResult file(cmReservation* r, bool resync = false) {
        queues_.lockQueues(kTag);
        r->initializeCM(&user_, &group_);
        const EnqueueResult e = res_.enqueue_reservation(r, resync);
        queues_.unlockQueues(kTag);
        return e;
    }
    void set_state(cmReservation* r, int state, bool partial = false) {
        queues_.lockQueues(kTag);
        r->setReservationStatus(state, partial);
        queues_.unlockQueues(kTag);
    }
    // Where r stands: the queues and paths that hold it.
    std::string where(cmReservation* r) {
        std::string s;
        if (res_.reservationsetupqueue.is_queued(r)) s += "setup ";
        if (res_.reservationstartqueue.is_queued(r)) s += "start ";
        if (res_.reservationendqueue.is_queued(r)) s += "end ";
        if (res_.reservationremovequeue.is_queued(r)) s += "remove ";
        if (cmReservation* a = res_.active_reservation_path.find(r)) {
            if (a == r) s += "active ";
            a->rel_ref(nullptr);
        }
        if (cmReservation* g = res_.find(r->reservation_id_)) {
            if (g == r) s += "global ";
            g->rel_ref(nullptr);
        }
        return s;
    }

    FakeClock clock_;
    ScopedCapture capture_{D_ALWAYS};
    cmQueues queues_;
    cmReservations res_;
    RecordingHost host_;
    OxMachine::QueueMaker previous_maker_ = nullptr;
    UserRec user_{"ann"};
    GroupRec group_{"staff"};
    std::vector<cmReservation*> made_;
    std::vector<cmMachine*> machines_;
    int base_total_ = 0;
};

TEST_F(ReservationTest, OneTimeReservationWalksItsStatesOnTheClock) {
    cmMachine* m1 = machine("m1", 1);
    const int64_t start = kStart + 600;
    cmReservation* r = make("h.1.r", start, 300, {"m1"});
    ASSERT_EQ(file(r), EnqueueResult::Queued);
    EXPECT_EQ(user_.cur_total_reservations, 1);
    EXPECT_EQ(r->resnodespath.count(), 1);

    struct Step {
        int64_t at;
        int state;
        const char* where;
        int taken;
    } const steps[] = {
        {start - 61, RESERVATION_WAITING, "setup global ", 0},
        {start - 60, RESERVATION_SETUP, "start global ", 1},
        {start - 1, RESERVATION_SETUP, "start global ", 1},
        {start, RESERVATION_ACTIVE, "end active global ", 1},
        {start + 300, RESERVATION_COMPLETE, "remove global ", 0},
        {start + 300 + kRemoveDelay - 1, RESERVATION_COMPLETE, "remove global ", 0},
        {start + 300 + kRemoveDelay, RESERVATION_COMPLETE, "", 0},
    };
    for (const Step& s : steps) {
        run_to(s.at);
        SCOPED_TRACE(s.at - start);
        EXPECT_EQ(r->state_, s.state);
        EXPECT_EQ(where(r), s.where);
        EXPECT_EQ(m1->reservedStatus, s.taken);
    }
    EXPECT_EQ(r->actual_start_time_, start);
    EXPECT_EQ(r->actual_end_time_, start + 300);
    EXPECT_EQ(CountingQueue::orders[CHANGE_RESERVATION], 1);
    EXPECT_EQ(CountingQueue::orders[REMOVE_RESERVATION], 1);
    // At its end: out of the counts, its machines given back with their names kept.
    EXPECT_EQ(user_.cur_total_reservations, 0);
    EXPECT_EQ(group_.cur_total_reservations, 0);
    EXPECT_EQ(cmReservation::cur_total_reservations, base_total_);
    EXPECT_EQ(r->resnodespath.count(), 0);
    EXPECT_EQ(r->reserved_nodes_.size(), 1);
    EXPECT_EQ(r->ref_count(), 1);  // the test's only
}

// The record's machine operations: names and machines kept apart as a machine that is not known yet, or
// was removed with its name kept, needs.
TEST_F(ReservationTest, MachineOperationsKeepNamesAndPathApart) {
    cmMachine* m1 = machine("m1", 1);
    cmMachine* m2 = machine("m2", 2);
    cmReservation* r = make("h.40.r", kStart + 600, 60, {"m1", "nowhere"});
    auto names = [r] {
        std::string s;
        for (int i = 0; i < r->reserved_nodes_.size(); ++i)
            s += std::string(r->reserved_nodes_[i].c_str()) + " ";
        return s;
    };
    r->addMachine(m1);  // already reserved: nothing changes
    EXPECT_EQ(names(), "m1 nowhere ");
    EXPECT_EQ(r->resnodespath.count(), 1);
    EXPECT_TRUE(r->holdsMachine(1));

    r->addMachine(m2);
    r->removeAllMachines();  // the path and bitmap empty, the names kept
    EXPECT_EQ(r->resnodespath.count(), 0);
    EXPECT_FALSE(r->holdsMachine(1));
    EXPECT_FALSE(r->holdsMachine(2));
    EXPECT_EQ(names(), "m1 nowhere m2 ");

    r->addMachines(&machines_);
    r->removeMachine(m1, 0);  // name and machine go
    EXPECT_EQ(names(), "nowhere m2 ");
    EXPECT_EQ(r->resnodespath.count(), 1);
    r->removeMachine(m1, 0);  // not listed: nothing
    EXPECT_EQ(r->resnodespath.count(), 1);

    const std::vector<cmMachine*> none;
    r->replaceMachines(&none);
    EXPECT_EQ(names(), "");
    EXPECT_EQ(r->resnodespath.count(), 0);
    EXPECT_EQ(m1->ref_count(), 2);  // the registry's and the test's: every path reference given back
}

TEST_F(ReservationTest, QueuesFireInTimeOrderWhateverTheFilingOrder) {
    machine("m1", 1);
    file(make("h.3.r", kStart + 900, 60, {"m1"}));
    file(make("h.1.r", kStart + 300, 60, {"m1"}));
    file(make("h.2.r", kStart + 600, 60, {"m1"}));
    run_to(kStart + 1000);
    EXPECT_EQ(host_.setups, (std::vector<std::string>{"h.1.r@" + std::to_string(kStart + 300),
                                                      "h.2.r@" + std::to_string(kStart + 600),
                                                      "h.3.r@" + std::to_string(kStart + 900)}));
}

// Cancelled in SETUP: the machines are freed at once, the start queue only drops it, and it is forgotten
// the remove delay after the cancel, not after its planned end.
TEST_F(ReservationTest, CancelInSetupFreesAtOnceAndCountsTheDelayFromTheCancel) {
    cmMachine* m1 = machine("m1", 1);
    const int64_t start = kStart + 600;
    cmReservation* r = make("h.1.r", start, 3600, {"m1"});
    file(r);
    run_to(start - 30);
    ASSERT_EQ(r->state_, RESERVATION_SETUP);
    ASSERT_EQ(m1->reservedStatus, 1);

    queues_.lockQueues(kTag);
    r->setReservationStatus(RESERVATION_CANCEL);
    res_.reservationremovequeue.put(r);
    queues_.unlockQueues(kTag);
    EXPECT_EQ(m1->reservedStatus, 0);
    EXPECT_EQ(host_.dropped, (std::vector<std::string>{"h.1.r"}));
    EXPECT_EQ(user_.cur_total_reservations, 0);

    run_to(start);
    EXPECT_EQ(r->state_, RESERVATION_CANCEL);  // "will not become active"
    EXPECT_EQ(where(r), "remove global ");
    run_to(start - 30 + kRemoveDelay);
    EXPECT_EQ(where(r), "");
    EXPECT_EQ(user_.cur_total_reservations, 0);
}

// A machine held by several reservations stays taken until the last of them lets it go, whichever way each
// lets go (complete, cancel, shared), and a holder that takes it twice still holds it once.
TEST_F(ReservationTest, MachineHeldByThreeStaysTakenUntilTheLastFreesIt) {
    cmMachine* m1 = machine("m1", 1);
    cmMachine* m2 = machine("m2", 2);
    const int64_t start = kStart + 60;
    cmReservation* a = make("h.1.r", start, 600, {"m1"});
    cmReservation* b = make("h.2.r", start, 600, {"m1", "m2"});
    cmReservation* c = make("h.3.r", start, 600, {"m1"});
    for (cmReservation* r : {a, b, c}) file(r);
    run_to(start - 10);  // every one in SETUP, inside its window

    struct Move {
        cmReservation* r;
        int state;
        int m1_taken, m2_taken;
    } const moves[] = {
        {c, RESERVATION_ACTIVE, 1, 1},  // taken again by a holder: still one hold
        {a, RESERVATION_COMPLETE, 1, 1},
        {b, RESERVATION_CANCEL, 1, 0},         // the cancel frees only b's hold
        {c, RESERVATION_ACTIVE_SHARED, 0, 0},  // the last holder lets go
        {c, RESERVATION_ACTIVE, 1, 0},
        {c, RESERVATION_COMPLETE, 0, 0},
    };
    for (const Move& mv : moves) {
        set_state(mv.r, mv.state);
        SCOPED_TRACE(std::string(mv.r->reservation_id_.c_str()) + " " + reservation_state(mv.state));
        EXPECT_EQ(m1->reservedStatus, mv.m1_taken);
        EXPECT_EQ(m1->reservedUse.getReal(), mv.m1_taken);
        EXPECT_EQ(m2->reservedStatus, mv.m2_taken);
    }
}

TEST_F(ReservationTest, CountsFallOnceAndNotOnAPartialCancel) {
    machine("m1", 1);
    cmReservation* r = make_recurring("h.5.r", "0 13 * * *", "UTC", kStart, 600);
    ASSERT_EQ(file(r), EnqueueResult::Queued);
    EXPECT_EQ(user_.cur_total_reservations, 1);
    EXPECT_EQ(cmReservation::cur_total_reservations, base_total_ + 1);

    set_state(r, RESERVATION_CANCEL, true);  // some occurrences removed: still live
    EXPECT_EQ(user_.cur_total_reservations, 1);
    set_state(r->occurrence(), RESERVATION_CANCEL);  // an occurrence object is never counted
    set_state(r->occurrence(), RESERVATION_COMPLETE);
    EXPECT_EQ(user_.cur_total_reservations, 1);

    set_state(r, RESERVATION_CANCEL);  // cancelled whole, then the state re-applied and completed
    set_state(r, RESERVATION_CANCEL);
    set_state(r, RESERVATION_COMPLETE);
    EXPECT_EQ(user_.cur_total_reservations, 0);
    EXPECT_EQ(group_.cur_total_reservations, 0);
    EXPECT_EQ(cmReservation::cur_total_reservations, base_total_);
}

TEST_F(ReservationTest, EnqueueTellsRefusalFromModeReset) {
    machine("m1", 1);
    struct Case {
        const char* what;
        std::function<cmReservation*(ReservationTest&)> make;
        bool resync;
        EnqueueResult result;
        const char* where;
    };
    const Case cases[] = {
        {"new", [](ReservationTest& t) { return t.make("h.10.r", kStart + 600, 60, {"m1"}); }, false,
         EnqueueResult::Queued, "setup global "},
        {"second object of a live id",
         [](ReservationTest& t) { return t.make("h.10.r", kStart + 900, 60, {"m1"}); }, false,
         EnqueueResult::Refused, ""},
        {"from a schedd, setup passed, shared",
         [](ReservationTest& t) {
             cmReservation* r = t.make("h.11.r", kStart + 30, 60, {"m1"});
             r->mode_ = RESERVATION_SHARED;
             return r;
         },
         true, EnqueueResult::ModesReset, "setup global "},
        {"from a schedd, setup ahead, shared",
         [](ReservationTest& t) {
             cmReservation* r = t.make("h.12.r", kStart + 600, 60, {"m1"});
             r->mode_ = RESERVATION_SHARED;
             return r;
         },
         true, EnqueueResult::Queued, "setup global "},
        {"from a schedd, active shared keeps shared",
         [](ReservationTest& t) {
             cmReservation* r = t.make("h.13.r", kStart - 10, 600, {"m1"});
             r->mode_ = RESERVATION_SHARED;
             r->state_ = RESERVATION_ACTIVE_SHARED;
             return r;
         },
         true, EnqueueResult::Queued, "end active global "},
        {"recurring from a schedd without its occurrence",
         [](ReservationTest& t) { return t.make_recurring("h.14.r", "0 13 * * *", "UTC", kStart, 60); }, true,
         EnqueueResult::Refused, ""},
        {"recurring whose next occurrence is past its expiration",
         [](ReservationTest& t) {
             cmReservation* r = t.make_recurring("h.15.r", "0 13 * * *", "UTC", kStart, 60, kStart + 86400);
             r->createFirstOccurrence(1);  // occurrence 0 done; 1 starts past the expiration
             return r;
         },
         true, EnqueueResult::Refused, ""},
    };
    int counted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation* r = c.make(*this);
        const EnqueueResult e = file(r, c.resync);
        EXPECT_EQ(e, c.result);
        cmReservation* carrier = r->isRecurring() && r->occurrence() ? r->occurrence() : r;
        EXPECT_EQ(where(carrier) + (carrier != r ? where(r) : ""), c.where);
        if (e != EnqueueResult::Refused) ++counted;
    }
    // A refused one leaves the counts its initializeCM raised; the first of the live id is untouched.
    cmReservation* first = res_.find("h.10.r");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->start_time_, kStart + 600);
    first->rel_ref(nullptr);
    EXPECT_EQ(user_.cur_total_reservations, counted);
}

// A daily 02:30 in Berlin across the spring change: the 31st has no 02:30, so that occurrence starts
// at 03:00 CEST; each next occurrence is made when the one before ends and runs on the clock.
TEST_F(ReservationTest, DailyOccurrencesAcrossADstChange) {
    if (!TimeZone::find("Europe/Berlin")) GTEST_SKIP() << "no zone file for Europe/Berlin";
    machine("m1", 1);
    cmReservation* r = make_recurring("h.20.r", "30 2 * * *", "Europe/Berlin", kStart + 86400 / 2, 600);
    ASSERT_EQ(file(r), EnqueueResult::Queued);
    ASSERT_NE(r->occurrence(), nullptr);
    EXPECT_EQ(std::string(r->occurrence()->reservation_id_.c_str()), "h.20.r.0");
    EXPECT_EQ(r->occurrence()->resnodespath.count(), 1);
    run_to(1711931400 + 600 + 1);                                                // past the end of the third
    EXPECT_EQ(host_.setups, (std::vector<std::string>{"h.20.r.0@1711762200",     // 03-30 02:30 CET
                                                      "h.20.r.1@1711846800",     // 03-31 03:00 CEST
                                                      "h.20.r.2@1711931400"}));  // 04-01 02:30 CEST
    EXPECT_EQ(std::string(r->occurrence()->reservation_id_.c_str()), "h.20.r.3");
    EXPECT_EQ(r->state_, RESERVATION_WAITING);
    EXPECT_EQ(where(r), "global ");
    EXPECT_EQ(user_.cur_total_reservations, 1);  // occurrences end, the parent stays counted
}

TEST_F(ReservationTest, CancelledOccurrencesAreSkippedAndExpirationCompletesTheParent) {
    machine("m1", 1);
    // Hourly at :00 from 13:00; occurrences 1 and 2 cancelled; the expiration allows 0 to 4.
    cmReservation* r =
        make_recurring("h.21.r", "0 * * * *", "UTC", kStart + 1, 600, kStart + 4 * 3600 + 3600);
    r->cancelled_occurrences_.insert(1);
    r->cancelled_occurrences_.insert(2);
    ASSERT_EQ(file(r), EnqueueResult::Queued);
    run_to(kStart + 6 * 3600);
    EXPECT_EQ(host_.setups, (std::vector<std::string>{"h.21.r.0@" + std::to_string(kStart + 3600),
                                                      "h.21.r.3@" + std::to_string(kStart + 4 * 3600),
                                                      "h.21.r.4@" + std::to_string(kStart + 5 * 3600)}));
    EXPECT_EQ(r->state_, RESERVATION_COMPLETE);
    EXPECT_EQ(user_.cur_total_reservations, 0);
    run_to(kStart + 6 * 3600 + kRemoveDelay);
    EXPECT_EQ(where(r), "");
}

// Feb 29 from 2096: the next after 2096 is 2104, beyond the schedule's search: the parent completes after
// its one occurrence instead of staying live with none.
class ReservationEndOfScheduleTest : public ReservationTest {
  protected:
    ReservationEndOfScheduleTest() : ReservationTest(3976214400) {}  // 2096-01-01 UTC
};

TEST_F(ReservationEndOfScheduleTest, ParentWithoutANextOccurrenceCompletes) {
    machine("m1", 1);
    cmReservation* r = make_recurring("h.22.r", "0 0 29 2 *", "UTC", now(), 600);
    ASSERT_EQ(r->recurringSchedule().timeAtIndex(1), RecurringSchedule::kNone);
    ASSERT_EQ(file(r), EnqueueResult::Queued);
    run_to(3981312000 + 601);
    EXPECT_EQ(r->state_, RESERVATION_COMPLETE);
    EXPECT_EQ(user_.cur_total_reservations, 0);
    EXPECT_EQ(where(r), "remove global ");
}

// The dump is written only under the dumps flag, replaces our own old file and follows no link.
TEST_F(ReservationTest, DumpOnlyUnderItsFlagAndNeverThroughALink) {
    TempDir dir;
    const std::string path = dir.path("CM.OxReservation");
    file(make("h.30.r", kStart + 600, 60, {"m1"}));
    print_cmReservation(path.c_str());
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    capture_.printer().set_debug_flags(D_ALWAYS | D_DUMPS);
    { std::ofstream(path) << "old"; }
    print_cmReservation(path.c_str());
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_NE(text.str().find("reservation_id = h.30.r"), std::string::npos);
    EXPECT_NE(text.str().find("\t RES: reswaitpath.count() = 0\n"), std::string::npos);
    EXPECT_EQ(text.str().find("old"), std::string::npos);

    const std::string target = dir.path("target");
    { std::ofstream(target) << "keep"; }
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    print_cmReservation(path.c_str());
    std::stringstream kept;
    kept << std::ifstream(target).rdbuf();
    EXPECT_EQ(kept.str(), "keep");
    EXPECT_NE(capture_.sink().all().find("print_cmReservation: cannot open"), std::string::npos);
}

}  // namespace
