// Whole backfill cycles with Torusline steps over the simulated bridge (a 2x2x2 machine of 512-c-node
// BPs), on the fake clock: steps started in one cycle get partitions apart, a step behind a running one
// plans its start where that one ends, and a reservation still waiting for its setup keeps its partition
// from every run that would reach into its window, now or planned.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cm/ScheddTestUtil.h"
#include "cm/ServedMachines.h"
#include "cm/backfill/Hard.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "cm/torusline/Partition.h"
#include "config/OxConfig.h"
#include "job/Credential.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/RecurringSchedule.h"
#include "torusline/TlRecords.h"

namespace {

class TlCycleTest : public ServedMachinesFixture {
  public:
    void SetUp() override {
        std::string lib = dir_.file("libtlbridge_sim.so");
        std::filesystem::copy_file(OX_TLSIM_LIBRARY, lib);
        ::chmod(lib.c_str(), 0755);
        dir_.write("model", "machine name=tl1 size=2x2x2 bp=8x8x8 io=2\n" + modelExtra());
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", "5");
        config_.set("TORUSLINE", "true");
        config_.set("TL_BRIDGE_LIBRARY", lib);
        config_.set("TL_BRIDGE_MODEL", dir_.file("model"));
        startServed(2);
        schedd_->setQueue(kScheddQueue, new RecordingQueue(schedd_));
    }
    // Component states after the machine line.
    virtual std::string modelExtra() const { return ""; }
    void TearDown() override {
        for (cmReservation* r : made_) r->rel_ref("test");
        {
            ConfigReadLock config;
            // The test's jobs are no arrival's: the filer's retirement must not complete them.
            for (cmStep* s : steps_) s->setCmjob(nullptr);
            filer_.reset();
        }
        stopServed([](cmMachine* m) { m->setMachineGroup(nullptr); });
        for (cmJob* j : jobs_) j->rel_ref("test");
    }
    void cycle() {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }
    // An idle Torusline step of size c-nodes (MESH), running limit seconds; its job's owner is alice, whom
    // the start road adds to the partition it boots.
    cmStep* idle(const std::string& id, int size, int limit = 600, const std::string& asks = "",
                 int method = 0) {
        ConfigReadLock config;
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        auto* job = new cmJob;
        job->get_ref("test");
        job->setId((prefix_ + id).c_str(), 1);
        job->credential()->owner_ = "alice";
        job->stepList().addStep(s);
        s->setCmjob(job);
        jobs_.push_back(job);
        steps_.push_back(s);
        // First come, first served.
        s->sysprio_ = s->last_sysprio_ = -static_cast<int>(steps_.size());
        s->job_type_ = Step::kJobTorusline;
        s->stepVars()->tl_size_ = size;
        s->stepVars()->tl_connection_ = TL_MESH;
        s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = limit;
        StepFiler::addNode(s);
        s->requested_reservation_id_ = asks.empty() ? string() : string((prefix_ + asks).c_str());
        s->reservation_binding_ = method;
        return filer_->file(s);
    }

    // A reservation of alice's (group staff) of a partition of the BPs (and, for a small one, of the node
    // cards of its one BP) of size c-nodes, not filed yet.
    cmReservation* alices(const std::string& id, const std::vector<const char*>& bps,
                          const std::vector<const char*>& cards, int size) {
        auto* record = new TlPartition;
        record->get_ref("test");
        for (const char* bp : bps) record->bp_names_.insert(string(bp));
        for (const char* card : cards) record->node_card_names_.insert(string(card));
        record->small_ = cards.empty() ? 0 : 1;
        record->size_ = size;
        auto* r = new cmReservation();
        r->get_ref("test");
        made_.push_back(r);
        r->reservation_id_ = (prefix_ + id).c_str();
        r->owner_ = "alice";
        r->group_ = "staff";
        r->setReservationTlPartition(record);
        record->rel_ref("test");
        return r;
    }
    // Such a reservation, still waiting, whose setup starts in setupIn seconds and that lasts duration,
    // filed as a make request files it.
    cmReservation* reserve(const std::string& id, const std::vector<const char*>& bps,
                           const std::vector<const char*>& cards, int size, int64_t setupIn, int duration) {
        cmReservation* r = alices(id, bps, cards, size);
        r->setup_interval_ = 60;
        r->setReservationStartTime(clock_.now() + setupIn + 60);
        r->duration_ = duration;
        ConfigReadLock config;
        daemon_->lockQueues("test");
        r->initializeCM(nullptr, nullptr);
        EXPECT_EQ(daemon_->reservations().enqueue_reservation(r, false), EnqueueResult::Queued);
        daemon_->unlockQueues("test");
        EXPECT_EQ(r->state_, RESERVATION_WAITING);
        return r;
    }
    // An hourly reservation of alice's on R000 whose current occurrence began a minute ago and is ACTIVE:
    // each lasts duration, its setup begins setup seconds before its start. Its steps bind firmly.
    cmReservation* reserveHourly(const std::string& id, int duration, int setup) {
        clock_.advance((3600 - clock_.now() % 3600 + 60) * 1000LL);
        cmReservation* r = alices(id, {"R000"}, {}, 512);
        r->mode_ = RESERVATION_FIRM_BINDING;
        r->setup_interval_ = setup;
        r->duration_ = duration;
        RecurringSchedule schedule;
        EXPECT_EQ(RecurringSchedule::make("0 * * * *", "UTC", clock_.now() - 120, -1, &schedule),
                  ScheduleError::None);
        r->reservation_type_ = RESERVATION_RECURRING;
        r->setRecurringSchedule(schedule);
        r->setReservationStartTime(schedule.timeAtIndex(0));
        ConfigReadLock config;
        daemon_->lockQueues("test");
        r->initializeCM(nullptr, nullptr);
        EXPECT_EQ(daemon_->reservations().enqueue_reservation(r, false), EnqueueResult::Queued);
        cmReservation* o = r->occurrence();
        EXPECT_NE(o, nullptr);
        if (o) {
            EXPECT_EQ(o->start_time_, clock_.now() - 60);
            o->setReservationStatus(RESERVATION_SETUP);
            o->setReservationStatus(RESERVATION_ACTIVE);
            daemon_->reservations().active_reservation_path.enqueue(o, o);
        }
        daemon_->unlockQueues("test");
        return r;
    }
    static std::string messages(cmStep* s) {
        string out;
        s->getMessages(out);
        return out.c_str();
    }
    void expectOnlyTheRunEndingBeforeTheSetupStarts(int size, size_t bps);
    std::string topDogLine(cmStep* s, int64_t future) {
        return "BF PR: TopDog = " + std::string(s->id().c_str()) + ", now = " + std::to_string(clock_.now()) +
               ", future = " + std::to_string(future);
    }

    std::vector<cmJob*> jobs_;
    std::vector<cmStep*> steps_;
    std::vector<cmReservation*> made_;
};

// R000 alone is up: a one-BP step can only run there.
class TlCycleOneBPTest : public TlCycleTest {
  public:
    std::string modelExtra() const override {
        std::string out;
        for (const char* bp : {"R100", "R010", "R110", "R001", "R101", "R011", "R111"})
            out += std::string("bp ") + bp + " state=down\n";
        return out;
    }
};

// Each start books its partition at once: the next step of the same cycle is placed on other BPs, so its
// boot cannot meet the first one's partition.
TEST_F(TlCycleTest, StepsStartedInOneCycleGetPartitionsApart) {
    std::vector<cmStep*> steps;
    for (int i = 0; i < 3; ++i) steps.push_back(idle("bp" + std::to_string(i), 512));
    cycle();
    std::set<std::string> bps;
    for (cmStep* s : steps) {
        ASSERT_EQ(s->state(), Step::PENDING) << s->id().c_str() << capture_.sink().all();
        ASSERT_NE(s->tlPartition(), nullptr);
        ASSERT_EQ(s->tlPartition()->bps.size(), 1u);
        bps.insert(s->tlPartition()->bps[0]->name_.c_str());
    }
    EXPECT_EQ(bps.size(), 3u);
    EXPECT_FALSE(logged("TL: ERROR booting partition")) << capture_.sink().all();
}

// A whole-machine step starts; the step behind it is refused now and, as a top dog, plans its start where
// the first one ends (its partition is given back there, however often the plan moves it).
TEST_F(TlCycleTest, AStepBehindAWholeMachineStepPlansItsStartWhereThatOneEnds) {
    cmStep* whole = idle("whole", 4096, 1000);
    cmStep* next = idle("next", 512);
    cycle();
    ASSERT_EQ(whole->state(), Step::PENDING) << capture_.sink().all();
    EXPECT_EQ(next->state(), Step::IDLE);
    EXPECT_FALSE(logged("NO SOLUTION :-(")) << capture_.sink().all();
    // Where the first step's limit ends it.
    const std::string planned = "BF PR: TopDog = " + std::string(next->id().c_str()) +
                                ", now = " + std::to_string(clock_.now()) + ", future = " +
                                std::to_string(whole->expectedEndTime(clock_.now()));
    EXPECT_TRUE(logged(planned)) << capture_.sink().all();
}

// A reservation of R000 whose setup starts in an hour. The whole machine, or R000 alone when the other BPs
// are down, is to be had now only by a run that ends before that setup: the short step starts, the long
// one ahead of it in the queue waits, told that the BP is set aside for the reservation.
void TlCycleTest::expectOnlyTheRunEndingBeforeTheSetupStarts(int size, size_t bps) {
    reserve("r", {"R000"}, {}, 512, 3600, 1800);
    cmStep* longer = idle("long", size, 7200);
    cmStep* shorter = idle("short", size, 1800);
    cycle();
    EXPECT_EQ(longer->state(), Step::IDLE) << capture_.sink().all();
    EXPECT_NE(messages(longer).find("BP \"R000\" is set aside for advance reservation."), std::string::npos)
        << messages(longer);
    ASSERT_EQ(shorter->state(), Step::PENDING) << messages(shorter);
    ASSERT_EQ(shorter->tlPartition()->bps.size(), bps);
    if (bps == 1) {
        EXPECT_EQ(shorter->tlPartition()->bps[0]->name_, "R000");
    }
}

TEST_F(TlCycleTest, OnlyARunEndingBeforeAWaitingReservationsSetupTakesItsBP) {
    expectOnlyTheRunEndingBeforeTheSetupStarts(4096, 8);
}

TEST_F(TlCycleOneBPTest, OnlyARunEndingBeforeAWaitingReservationsSetupTakesItsBP) {
    expectOnlyTheRunEndingBeforeTheSetupStarts(512, 1);
}

// A whole-machine step starts and ends before the reservation's setup; the long one behind it, a top dog,
// cannot start where the first one ends (its run would reach into the window) and plans its start at the
// reservation's end.
TEST_F(TlCycleTest, ATopDogPlansItsStartPastAWaitingReservationsWindow) {
    cmReservation* r = reserve("r", {"R000"}, {}, 512, 3600, 1800);
    cmStep* first = idle("first", 4096, 1000);
    cmStep* next = idle("next", 4096, 7200);
    cycle();
    ASSERT_EQ(first->state(), Step::PENDING) << capture_.sink().all();
    EXPECT_EQ(next->state(), Step::IDLE);
    EXPECT_FALSE(logged(topDogLine(next, first->expectedEndTime(clock_.now())))) << capture_.sink().all();
    EXPECT_TRUE(logged(topDogLine(next, r->endTime()))) << capture_.sink().all();
}

// An hourly reservation's occurrences last 50 minutes, each set up over the 15 before it: the next one's
// window begins before the current one ends. A firm step of the current occurrence that ends by its end
// but after that setup start is placed on the partition: the windows of its own reservation are its to use.
TEST_F(TlCycleTest, AFirmStepMayRunIntoItsOwnReservationsNextWindow) {
    cycle();  // the model, for the setup to book the partition in
    cmReservation* r = reserveHourly("h.r", 3000, 900);
    cmStep* bound = idle("bound", 512, 2800, "h.r", RESERVATION_FIRM_BINDING);
    ASSERT_EQ(bound->reservation_id_, r->reservation_id_);
    // An ordinary step that waits long enough for the plan to reach the next occurrence.
    idle("other", 512, 7200);
    cycle();
    ASSERT_EQ(bound->state(), Step::PENDING) << messages(bound) << capture_.sink().all();
    ASSERT_EQ(bound->tlPartition()->bps.size(), 1u);
    EXPECT_EQ(bound->tlPartition()->bps[0]->name_, "R000");
}

// A reservation of two node cards of R000, the only BP up: a long step of the whole BP waits (a top dog
// from the reservation's end); a small one that runs on into the window but ends before that starts beside
// the reserved node cards.
TEST_F(TlCycleOneBPTest, AWaitingSmallReservationKeepsItsNodeCardsAndTheirBP) {
    reserve("r", {"R000"}, {"N00", "N01"}, 64, 3600, 1800);
    cmStep* whole = idle("whole", 512, 7200);
    cmStep* small = idle("small", 64, 5000);
    cycle();
    EXPECT_EQ(whole->state(), Step::IDLE) << capture_.sink().all();
    EXPECT_NE(messages(whole).find("BP \"R000\" is set aside for advance reservation."), std::string::npos)
        << messages(whole);
    ASSERT_EQ(small->state(), Step::PENDING) << messages(small);
    std::set<std::string> cards;
    for (const auto* c : small->tlPartition()->node_cards) cards.insert(c->name_.c_str());
    EXPECT_EQ(cards.size(), 2u);
    EXPECT_FALSE(cards.count("N00") || cards.count("N01")) << *cards.begin();
}

// A shared reservation whose bound steps are gone gives its partition to other steps: the per-cycle
// reload of the model books the partitions of the reservations in setup or active, not of a shared one.
TEST_F(TlCycleOneBPTest, AnActiveSharedReservationsBPTakesAnUnboundStep) {
    cycle();  // the model, for the setup to book the partition in
    cmReservation* r = reserve("r", {"R000"}, {}, 512, 600, 3600);
    {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        r->setReservationStatus(RESERVATION_SETUP);
        r->setReservationStatus(RESERVATION_ACTIVE);
        daemon_->reservations().active_reservation_path.enqueue(r, r);
        r->setReservationStatus(RESERVATION_ACTIVE_SHARED);
        daemon_->unlockQueues("test");
    }
    cmStep* other = idle("other", 512, 1800);
    cycle();
    ASSERT_EQ(other->state(), Step::PENDING) << messages(other) << capture_.sink().all();
    EXPECT_EQ(other->tlPartition()->bps[0]->name_, "R000");
}

}  // namespace
