// Reservations of Torusline resources, served through the command table over the simulated bridge (a 2x2x2
// machine of 512-c-node BPs): the make and change requests by c-node count and by job step, the refusals,
// the reservation books at setup and end, the bound steps' use of the partition, and the selections' bad
// input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cm/ServedCommandFixture.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/records/Solution.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/ReservationSync.h"
#include "cm/reservations/cmReservations.h"
#include "cm/torusline/BridgeManager.h"
#include "cm/torusline/PartitionManager.h"
#include "cm/torusline/cmTlMachine.h"
#include "cm/transactions/TlReservationSelect.h"
#include "fakes/Joined.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "net/ReservationParms.h"
#include "stream/OxStream.h"
#include "util/VirtualSpaces.h"

namespace {

class TlReservationTest : public ServedCommandTest {
  public:
    const char* policy() const override { return "BACKFILL"; }
    // Partitions of the model besides the machine: a booted P1 whose users omit alice.
    virtual std::string partitions() const { return "partition P1 bps=R000 state=ready owner=bob users=bob\n"; }
    void SetUp() override {
        scheddExtra_ = "  schedd_host = true\n";
        adminExtra_ =
            "alice: type = user\n  max_reservations = 5\n"
            "staff: type = group\n  max_reservations = 10\n";
        config_.set("MAX_RESERVATIONS", "-1");
        config_.set("RESERVATION_PRIORITY", "HIGH");
        config_.set("CM_DEBUG", "0x100000 0x20000 handlers reservation");
        std::string lib = dir_.file("libtlbridge_sim.so");
        std::filesystem::copy_file(OX_TLSIM_LIBRARY, lib);
        ::chmod(lib.c_str(), 0755);
        dir_.write("model", "machine name=tl1 size=2x2x2 bp=8x8x8 io=2\n" + partitions());
        config_.set("TORUSLINE", "true");
        config_.set("TL_BRIDGE_LIBRARY", lib);
        config_.set("TL_BRIDGE_MODEL", dir_.file("model"));
        ServedCommandTest::SetUp();
        capture_.printer().set_debug_flags(kLogFlags | D_RESERVATION);
        // alice's records as configured (a step's filing would make them without the configuration).
        underQueues([&] {
            daemon_->do_get_user("alice");
            daemon_->do_get_group("staff");
        });
        // The scheduling model as the per-cycle refresh reads it.
        machine_ = daemon_->tlMachine();
        ASSERT_NE(machine_, nullptr);
        machine_->lock().p();
        const int rc = daemon_->tlBridgeManager()->loadResources(machine_, 1);
        machine_->lock().v();
        ASSERT_EQ(rc, TlManager::kSuccess);
        cmTlPartitionManager* pm = daemon_->tlPartitionManager();
        pm->lock().p();
        pm->loadPartitions();
        pm->lock().v();
    }

    int64_t now() { return clock_.now_ms() / 1000; }

    // A make request of alice's an hour ahead for half an hour: by c-node count, or by job step when a
    // step id is given.
    std::string make(int cnodes, const std::string& jobStep = "", bool administrator = false, int64_t start = 0) {
        OxMakeReservationParms p;
        p.start_time_ = start ? start : now() + 3600;
        p.duration_ = 1800;
        p.data_type_ = jobStep.empty() ? RESERVATION_BY_TL_CNODE : RESERVATION_BY_JOBSTEP;
        p.number_of_tl_cnodes_ = cnodes;
        p.job_step_ = jobStep.c_str();
        p.owner_ = "alice";
        p.group_ = "staff";
        p.schedd_host_ = schedd_->name().c_str();
        p.submit_host_ = schedd_->name().c_str();
        p.is_administrator_ = administrator;
        p.reservation_number_ = number_;
        p.recurrence_zone_ = "UTC";
        p.setUserName(kOxbar.user);
        OxMemoryStream w;
        Element* e = &p;
        w.route(e);
        w.endofrecord(TRUE);
        last_ = std::string(schedd_->name().c_str()) + "." + std::to_string(number_++) + ".r";
        return sendBytes(w.bytes(), kOxbar, 123);
    }
    // A change of alice's: (code, value) pairs.
    std::string change(const std::string& id, std::vector<std::pair<int, int>> changes,
                       const Peer& peer = kAlice) {
        OxChangeReservationParms p;
        p.reservation_id_ = id.c_str();
        p.zone_ = "UTC";
        for (auto [code, value] : changes) {
            Vector<string> names(0, 5);
            p.add(code, value, 0, string(), &names);
        }
        p.setUserName(peer.user);
        OxMemoryStream w;
        Element* e = &p;
        w.route(e);
        w.endofrecord(TRUE);
        return sendBytes(w.bytes(), peer, 124);
    }
    cmReservation* find(const std::string& id) {
        cmReservation* r = daemon_->reservations().find(string(id.c_str()));
        if (r) held_.push_back(r);
        return r;
    }
    void TearDown() override {
        if (getenv("TLRES_DUMP")) fprintf(stderr, "%s", capture_.sink().all().c_str());
        for (cmReservation* r : held_) r->rel_ref(nullptr);
        ServedCommandTest::TearDown();
    }
    // An idle Torusline step of alice's.
    cmStep* tlStep(const std::string& id, int size, const char* partition = "") {
        cmStep* s = step(id);
        s->lock().p();
        s->job_type_ = Step::kJobTorusline;
        s->stepVars()->tl_size_ = size;
        s->stepVars()->tl_partition_ = partition;
        s->lock().v();
        return s;
    }
    // The reservation books of a BP: real whole, real part.
    std::pair<int, int> reservedReal(const char* bp) {
        machine_->lock().pr();
        cmTlBP* b = machine_->findCmBP(string(bp));
        std::pair<int, int> out{b->reserved_whole.getReal(), b->reserved_part.getReal()};
        machine_->lock().v();
        return out;
    }
    // The BPs a search places the step on (empty when it finds none), with the reasons it gave.
    std::string placed(cmStep* s, std::string* reasons = nullptr) {
        auto* hard = dynamic_cast<Hard*>(daemon_->scheduler());
        SchedulingReasons::clear();
        auto* acc = new Accumulator(1);
        acc->get_ref("test");
        s->lock().p();
        const int rc = hard->schedule_torusline(s, acc, 0);
        s->lock().v();
        std::string out = rc == 0 && acc->tlPartition() ? joined(acc->tlPartition()->bp_names_) : "";
        acc->rel_ref("test");
        if (reasons) {
            string report;
            SchedulingReasons::getReport(report);
            *reasons += report.c_str();
        }
        return out;
    }

    cmTlMachine* machine_ = nullptr;
    int number_ = 1;
    std::string last_;
    std::vector<cmReservation*> held_;
};

// The same machine with P1 defined but free: a booted partition holds its BP in the books (the cycle's refresh
// reads it so), and these tests reserve the whole machine.
class TlReservationWholeMachineTest : public TlReservationTest {
  public:
    std::string partitions() const override { return "partition P1 bps=R000 state=free owner=bob users=bob\n"; }
};

}  // namespace

TEST_F(TlReservationTest, AReservationByCnodesHoldsAPartitionOfWholeBPs) {
    ASSERT_EQ(make(1000), "0");
    cmReservation* r = find(last_);
    ASSERT_NE(r, nullptr);
    TlPartition* rp = r->getReservationTlPartition();
    ASSERT_NE(rp, nullptr);
    // 1000 c-nodes round up to two whole BPs.
    EXPECT_EQ(rp->size_, 1024);
    EXPECT_EQ(rp->bp_names_.size(), 2);
    // The listings see the partition under the reservation's name.
    EXPECT_EQ(r->tl_partition_, r->reservation_id_);
    EXPECT_EQ(r->tl_cnodes_, 1024);
    EXPECT_EQ(joined(r->tl_base_partitions_), joined(rp->bp_names_));
    // The temporary step searched for it; the manager keeps no partition of it.
    EXPECT_TRUE(logged("RES: selectToruslineResourcesForReservation: Look to reserve at least 1000 c-nodes."));
    EXPECT_TRUE(logged("RES: MakeReservationCmd: selectToruslineResources: return code = 0("));
    cmTlPartitionManager* pm = daemon_->tlPartitionManager();
    pm->lock().pr();
    EXPECT_EQ(pm->findPartition(r->reservation_id_), nullptr);
    pm->lock().v();
}

TEST_F(TlReservationWholeMachineTest, RefusedMakeRequestsAnswerMinus13AndMakeNothing) {
    // Every BP reserved for the window: the next request finds nothing.
    ASSERT_EQ(make(4096), "0");
    const struct {
        const char* what;
        int cnodes;
    } cases[] = {
        {"the machine is reserved", 512},
        {"more c-nodes than the machine holds", 8192},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make(c.cnodes), "-13") << c.what;
        EXPECT_EQ(find(last_), nullptr) << c.what;
    }
    EXPECT_TRUE(logged("request more c-nodes than this machine physically contains"));
    EXPECT_TRUE(logged("is set aside for advance reservation"));
    // After the first reservation's window the machine is free again.
    EXPECT_EQ(make(512, "", false, now() + 3 * 3600), "0");
}

TEST_F(TlReservationTest, ANamedPartitionIsReservedOnlyForItsUsersUnlessAnAdministratorReserves) {
    // P1's users omit alice: her step naming it cannot reserve it; an administrator's request for it can.
    cmStep* s = tlStep("j1.0", 0, "P1");
    EXPECT_EQ(make(0, s->id().c_str()), "-13");
    EXPECT_TRUE(logged("User \"alice\" is not allowed to use requested partition \"P1\"."));
    EXPECT_EQ(make(0, s->id().c_str(), true), "0");
    cmReservation* r = find(last_);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->getReservationTlPartition(), nullptr);
    // A partition found by name keeps its name.
    EXPECT_EQ(r->tl_partition_, "P1");
    EXPECT_EQ(joined(r->getReservationTlPartition()->bp_names_), "R000");
}

TEST_F(TlReservationTest, ASmallReservationNamesItsNodeCards) {
    ASSERT_EQ(make(64), "0");
    cmReservation* r = find(last_);
    ASSERT_NE(r, nullptr);
    TlPartition* rp = r->getReservationTlPartition();
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(rp->size_, 64);
    EXPECT_EQ(rp->bp_names_.size(), 1);
    EXPECT_EQ(rp->node_card_names_.size(), 2);
}

TEST_F(TlReservationTest, SetupTakesTheReservationBooksOnceAndTheEndGivesThemBack) {
    ASSERT_EQ(make(512), "0");
    cmReservation* r = find(last_);
    ASSERT_NE(r, nullptr);
    const std::string bp = r->getReservationTlPartition()->bp_names_[0].c_str();
    EXPECT_EQ(reservedReal(bp.c_str()), std::make_pair(0, 0));
    underQueues([&] { r->setReservationStatus(RESERVATION_SETUP); });
    EXPECT_EQ(reservedReal(bp.c_str()), std::make_pair(1, 0));
    // Becoming active holds what setup took: no second unit.
    underQueues([&] { r->setReservationStatus(RESERVATION_ACTIVE); });
    EXPECT_EQ(reservedReal(bp.c_str()), std::make_pair(1, 0));
    underQueues([&] { r->setReservationStatus(RESERVATION_COMPLETE); });
    EXPECT_EQ(reservedReal(bp.c_str()), std::make_pair(0, 0));
    // Completing again gives nothing more back.
    underQueues([&] { r->setReservationStatus(RESERVATION_COMPLETE); });
    EXPECT_EQ(reservedReal(bp.c_str()), std::make_pair(0, 0));
}

TEST_F(TlReservationTest, SetupNamesTheComponentsThatAreNotUp) {
    ASSERT_EQ(make(512), "0");
    cmReservation* r = find(last_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->checkTlResources().c_str()), "");
    const string bp = r->getReservationTlPartition()->bp_names_[0];
    machine_->lock().p();
    machine_->findCmBP(bp)->state_ = TL_COMPONENT_DOWN;
    machine_->lock().v();
    EXPECT_EQ(std::string(r->checkTlResources().c_str()),
              "2544-812 The following Torus Line components are not in the UP state:\n\nBP       : " +
                  std::string(bp.c_str()) + " \n");
}

TEST_F(TlReservationWholeMachineTest, BoundStepsRunOnTheReservedPartitionAndOthersStayOff) {
    ASSERT_EQ(make(512, "", false, now() + 120), "0");
    cmReservation* r = find(last_);
    ASSERT_NE(r, nullptr);
    const std::string bp = r->getReservationTlPartition()->bp_names_[0].c_str();
    underQueues([&] {
        r->setReservationStatus(RESERVATION_SETUP);
        r->setReservationStatus(RESERVATION_ACTIVE);
    });
    // The books at the time points start from the real books.
    machine_->lock().p();
    machine_->initializeVirtualResourcesFromVirtualSpace(0);
    machine_->lock().v();
    cmStep* bound = tlStep("b1.0", 512);
    bound->reservation_id_ = r->reservation_id_;
    cmStep* other = tlStep("o1.0", 4096);
    auto* hard = dynamic_cast<Hard*>(daemon_->scheduler());
    std::string reasons;
    underQueues([&] {
        Hard::ReservationGiveBack held;
        hard->reservation_prepare_schedule_step(bound, r, held);
        EXPECT_EQ(placed(bound), bp);
        hard->reservation_post_schedule_step(held);
        // The whole machine is not to be had while the reservation holds a BP.
        EXPECT_EQ(placed(other, &reasons), "");
    });
    EXPECT_NE(reasons.find("BP \"" + bp + "\" is set aside for advance reservation."), std::string::npos);
    bound->reservation_id_ = string();
}

TEST_F(TlReservationTest, AChangeInTimeChecksThePresentPartitionAtTheNewTimes) {
    ASSERT_EQ(make(512), "0");
    const std::string id = last_;
    cmReservation* r = find(id);
    ASSERT_NE(r, nullptr);
    const std::string before = joined(r->getReservationTlPartition()->bp_names_);
    // Half an hour later: the same BP is free then.
    EXPECT_EQ(change(id, {{RESERVATION_ADD_START_TIME, 30}}), "0");
    EXPECT_EQ(joined(r->getReservationTlPartition()->bp_names_), before);
    EXPECT_TRUE(logged("RES: selectToruslineResourcesForReservation: existing_res->reservation_id = " + id));
    cmTlPartitionManager* pm = daemon_->tlPartitionManager();
    pm->lock().pr();
    EXPECT_EQ(pm->findPartition(string(id.c_str())), nullptr);
    pm->lock().v();
    // A larger partition by c-node count at the same times.
    EXPECT_EQ(change(id, {{RESERVATION_BY_TL_CNODE, 2048}}), "0");
    EXPECT_EQ(r->getReservationTlPartition()->size_, 2048);
}

TEST_F(TlReservationWholeMachineTest, RefusedChangesLeaveThePartition) {
    ASSERT_EQ(make(4096), "0");
    const std::string whole = last_;
    ASSERT_EQ(make(512, "", false, now() + 3 * 3600), "0");
    const std::string later = last_;
    cmReservation* r = find(later);
    ASSERT_NE(r, nullptr);
    const std::string before = joined(r->getReservationTlPartition()->bp_names_);
    const struct {
        const char* what;
        std::vector<std::pair<int, int>> changes;
        const char* rc;
    } cases[] = {
        // Two hours earlier it would meet the reservation of the whole machine.
        {"moved onto a reserved window", {{RESERVATION_ADD_START_TIME, -120}}, "-13"},
        {"more c-nodes than the machine holds", {{RESERVATION_BY_TL_CNODE, 8192}}, "-13"},
        {"machines instead of c-nodes", {{RESERVATION_BY_NODE, 1}}, "-18"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(change(later, c.changes), c.rc) << c.what;
        EXPECT_EQ(joined(r->getReservationTlPartition()->bp_names_), before) << c.what;
    }
    EXPECT_TRUE(logged("A TL reservation cannot be changed to reserve non-TL resources."));
    (void)whole;
}

TEST_F(TlReservationTest, AMachineReservationCannotBecomeAToruslineOne) {
    OxMakeReservationParms p;
    p.start_time_ = now() + 3600;
    p.duration_ = 1800;
    p.data_type_ = RESERVATION_BY_NODE;
    p.number_of_nodes_ = 1;
    p.owner_ = "alice";
    p.group_ = "staff";
    p.schedd_host_ = schedd_->name().c_str();
    p.submit_host_ = schedd_->name().c_str();
    p.reservation_number_ = 99;
    p.setUserName(kOxbar.user);
    OxMemoryStream w;
    Element* e = &p;
    w.route(e);
    w.endofrecord(TRUE);
    ASSERT_EQ(sendBytes(w.bytes(), kOxbar, 123), "0");
    const std::string id = std::string(schedd_->name().c_str()) + ".99.r";
    EXPECT_EQ(change(id, {{RESERVATION_BY_TL_CNODE, 512}}), "-18");
    EXPECT_TRUE(logged("A non-TL reservation cannot be changed to reserve TL resources."));
}

TEST_F(TlReservationTest, SelectionsRefuseBadInput) {
    ASSERT_EQ(make(512), "0");
    cmReservation* r = find(last_);
    ASSERT_NE(r, nullptr);
    cmStep* plain = step("p1.0");
    auto* noRecord = new cmReservation();
    noRecord->get_ref("test");
    noRecord->reservation_id_ = "none.1.r";
    TlReserver who;
    who.owner = "alice";
    const int64_t begin = now() + 3600, end = begin + 1800;
    Vector<string> bps(0, 5);
    int count = 0;
    underQueues([&] {
        EXPECT_EQ(selectToruslineResourcesForReservation(static_cast<cmStep*>(nullptr), begin, end, nullptr, who),
                  nullptr);
        EXPECT_EQ(selectToruslineResourcesForReservation(plain, begin, end, nullptr, who), nullptr);
        EXPECT_EQ(selectToruslineResourcesForReservation(0, begin, end, nullptr, who), nullptr);
        EXPECT_EQ(selectToruslineResourcesForReservation(512, begin, end, noRecord, who), nullptr);
        EXPECT_EQ(selectToruslineResourcesForReservation(bps, count, begin, end, nullptr, who), nullptr);
        bps.insert(string("R000"));
        EXPECT_EQ(selectToruslineResourcesForReservation(bps, count, begin, end, r, who), nullptr);
    });
    EXPECT_TRUE(logged("Invalid input: cm_step == NULL"));
    EXPECT_TRUE(logged("is not a torusline step."));
    EXPECT_TRUE(logged("Invalid input: number_of_cnodes = 0 and existing_res == NULL"));
    EXPECT_TRUE(logged("Invalid input: existing_res->getReservationTlPartition() == NULL"));
    EXPECT_TRUE(logged("Invalid input: number of BPs = 0"));
    EXPECT_TRUE(logged("Look to reserve 1 BPs."));
    noRecord->rel_ref("test");
}

TEST_F(TlReservationTest, AStoredPartitionTheModelLacksIsNotRegistered) {
    ASSERT_EQ(make(512), "0");
    cmReservation* r = find(last_);
    ASSERT_NE(r, nullptr);
    // A record naming a BP the machine has not (a model changed under the reservation).
    TlPartition* rp = copyTlPartitionRecord(*r->getReservationTlPartition());
    rp->get_ref("test");
    rp->bp_names_.clear();
    rp->bp_names_.insert(string("R999"));
    r->setReservationTlPartition(rp);
    rp->rel_ref("test");
    TlReserver who;
    cmTlPartition* p = nullptr;
    underQueues([&] { p = selectToruslineResourcesForReservation(0, now() + 3600, now() + 5400, r, who); });
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(logged("unable to initialize partition from existing reservation"));
    cmTlPartitionManager* pm = daemon_->tlPartitionManager();
    pm->lock().pr();
    EXPECT_EQ(pm->findPartition(r->reservation_id_), nullptr);
    pm->lock().v();
}

TEST_F(TlReservationTest, TheResourceSpaceFreesThePartitionsOfStepsThatWillBeGone) {
    // A running step on one BP: its partition is in the real books and held by the step.
    cmStep* running = tlStep("r1.0", 512);
    auto* acc = new Accumulator(1);
    acc->get_ref("test");
    running->lock().p();
    ASSERT_EQ(dynamic_cast<Hard*>(daemon_->scheduler())->schedule_torusline(running, acc, 0), 0);
    cmTlPartition* p = acc->tlPartition();
    running->tlPartition(p);
    running->lock().v();
    acc->rel_ref("test");
    machine_->lock().p();
    machine_->initializeRequirementsOnResources(p);
    machine_->increaseRequirementsOnResourcesBy(p);
    machine_->decreaseRealResourcesByRequirements(running, p);
    machine_->lock().v();
    cmTlBP* bp = machine_->findCmBP(p->bp_names_[0]);
    const int64_t begin = now() + 3600;
    const struct {
        const char* what;
        int endsIn;  // seconds from now
        bool preemptable;
        RESPrio who;
        int usedAtBegin;
    } cases[] = {
        {"ends before the reservation", 600, false, RESPRIO_FREE, 0},
        {"runs on into it", 7200, true, RESPRIO_FREE, 1},
        {"preemptable, for an administrator", 7200, true, RESPRIO_ADMIN_ONLY, 0},
        {"not preemptable, for an administrator", 7200, false, RESPRIO_ADMIN_ONLY, 1},
    };
    for (const auto& c : cases) {
        running->lock().p();
        running->setHardLimitEndTime(static_cast<int>(now() + c.endsIn));
        running->setPreemptable(c.preemptable);
        running->lock().v();
        int used = -1;
        underQueues([&] {
            JobStartPreemptCollection::theInstance().lock().p();
            prepareResourceSpaceForToruslineReservation(begin, c.who);
            JobStartPreemptCollection::theInstance().lock().v();
            machine_->lock().pr();
            used = bp->exclusive.getVirtual(virtual_spaces()->currentSpace);
            machine_->lock().v();
            // As a request leaves the plan when it is done.
            ReservationBookings::clearReservationVirtualSpace();
            virtual_spaces()->cutBackToV0();
        });
        EXPECT_EQ(virtual_spaces()->numSpaces, 1) << c.what;
        EXPECT_EQ(used, c.usedAtBegin) << c.what;
    }
    machine_->lock().p();
    machine_->initializeRequirementsOnResources(p);
    machine_->increaseRequirementsOnResourcesBy(p);
    machine_->increaseRealResourcesByRequirements(p);
    p->step = nullptr;
    machine_->lock().v();
    running->lock().p();
    running->tlPartition(nullptr);
    running->lock().v();
}

TEST_F(TlReservationTest, ANamedPartitionMovesOnlyForItsUsersOrAnAdministratorAndKeepsItsName) {
    cmStep* s = tlStep("j2.0", 0, "P1");
    ASSERT_EQ(make(0, s->id().c_str(), true), "0");
    const std::string id = last_;
    cmReservation* r = find(id);
    ASSERT_NE(r, nullptr);
    const int64_t start = r->start_time_;
    // The new window is P1's again: alice, whom its users omit, cannot take it there herself.
    EXPECT_EQ(change(id, {{RESERVATION_ADD_START_TIME, 30}}), "-13");
    EXPECT_EQ(r->start_time_, start);
    EXPECT_EQ(change(id, {{RESERVATION_ADD_START_TIME, 30}}, kRoot), "0");
    EXPECT_EQ(r->start_time_, start + 1800);
    EXPECT_EQ(r->tl_partition_, "P1");
    EXPECT_EQ(joined(r->getReservationTlPartition()->bp_names_), "R000");
}

// After a restart the central manager learns its reservations from the schedd's copies: one that carries its
// partition's parts is adopted with the partition record the make chose, and its setup books that partition
// (a small one: the BP in part, two node cards whole); a copy written before the parts travelled is adopted
// as before, with the name and BPs alone and nothing booked.
TEST_F(TlReservationTest, AScheddsCopyIsAdoptedWithItsPartitionsPartsAndItsSetupBooksThem) {
    ASSERT_EQ(make(64), "0");
    cmReservation* made = find(last_);
    ASSERT_NE(made, nullptr);
    TlPartition* chosen = made->getReservationTlPartition();
    ASSERT_NE(chosen, nullptr);
    const std::string bp = chosen->bp_names_[0].c_str();
    const std::string cards = joined(chosen->node_card_names_);
    // The schedd's copy as the central manager sent it.
    OxMemoryStream w;
    made->reservation_lock().pr();
    Element* e = made;
    ASSERT_TRUE(w.route(e));
    made->reservation_lock().v();
    w.endofrecord(TRUE);
    const struct {
        const char* what;
        bool parts;
        std::pair<int, int> booked;  // the BP's real whole and part books after the setup
    } cases[] = {
        {"with its parts", true, {0, 1}},
        {"written before the parts travelled", false, {0, 0}},
    };
    int64_t later = 0;
    for (const auto& c : cases) {
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        Element* in = nullptr;
        ASSERT_TRUE(r.route(in) && in) << c.what;
        auto* copy = static_cast<Reservation*>(in);
        // The merge takes over this reference.
        copy->get_ref("test");
        // Another number days later, so that it meets the reservations before it in nothing.
        const std::string id = std::string(schedd_->name().c_str()) + "." + std::to_string(number_++) + ".r";
        copy->reservation_id_ = id.c_str();
        later += 86400;
        copy->setReservationStartTime(copy->start_time_ + later);
        if (!c.parts) copy->clearTlParts();
        std::vector<Reservation*> received = {copy};
        process_reservations(received, schedd_->name());
        for (Reservation* back : received) back->rel_ref(nullptr);
        cmReservation* adopted = find(id);
        ASSERT_NE(adopted, nullptr) << c.what;
        EXPECT_EQ(joined(adopted->tl_base_partitions_), bp) << c.what;
        TlPartition* rp = adopted->getReservationTlPartition();
        if (c.parts) {
            ASSERT_NE(rp, nullptr) << c.what;
            EXPECT_EQ(rp->id_, chosen->id_);
            EXPECT_EQ(joined(rp->bp_names_), bp);
            EXPECT_EQ(joined(rp->node_card_names_), cards);
            EXPECT_EQ(joined(rp->wire_names_), joined(chosen->wire_names_));
            EXPECT_EQ(joined(rp->ionodes_per_bp_), joined(chosen->ionodes_per_bp_));
            EXPECT_EQ(rp->size_, 64);
            EXPECT_EQ(rp->switches_.count(), chosen->switches_.count());
        } else {
            EXPECT_EQ(rp, nullptr) << c.what;
        }
        EXPECT_EQ(reservedReal(bp.c_str()), std::make_pair(0, 0)) << c.what;
        underQueues([&] { adopted->setReservationStatus(RESERVATION_SETUP); });
        EXPECT_EQ(reservedReal(bp.c_str()), c.booked) << c.what;
        underQueues([&] { adopted->setReservationStatus(RESERVATION_COMPLETE); });
        EXPECT_EQ(reservedReal(bp.c_str()), std::make_pair(0, 0)) << c.what;
    }
}
