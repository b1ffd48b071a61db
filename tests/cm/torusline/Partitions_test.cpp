// Partitions read from the bridge, the partition manager's table and lists, the life cycle of a partition
// through the bridge and the stale-partition cleanup, all over the simulated bridge.
#include <set>

#include "TlPartFixture.h"

using namespace tlcode;

namespace {

// The description by which intake tells Oxbarrow's own partitions: S1 below carries it and gets
// own_partition, P1 has none and does not. The cleanup goes by the same text.
const char* const kOwn = "description=\"Oxbarrow Partition\"";

// Looks up the candidates one by one. A table entry that is not among them goes unnoticed, so a
// caller also lists the ids that must be absent, as F1 below.
std::set<std::string> tableIds(const cmTlPartitionManager& m, const std::vector<std::string>& candidates) {
    std::set<std::string> out;
    for (const std::string& id : candidates)
        if (m.findPartition(string(id.c_str()))) out.insert(id);
    return out;
}

std::string str(const string& s) {
    return s.c_str();
}

}  // namespace

// ---- intake ----

TEST_F(TlPartTest, IntakeReadsFiguresOfWholeAndSmallPartitions) {
    loadMachine(std::string("partition P1 bps=R000,R100 state=ready owner=oxbar users=alice,bob\n") +
                "partition S1 bps=R110 ncs=N04 state=ready type=HTC_VN " + kOwn + "\n" +
                "partition F1 bps=R001 state=free\n");
    cmTlPartitionManager m(&machine_);
    ASSERT_EQ(m.loadPartitions(), TlManager::kSuccess);
    // The scheduling table leaves FREE partitions out.
    EXPECT_EQ(tableIds(m, {"P1", "S1", "F1"}), (std::set<std::string>{"P1", "S1"}));

    cmTlPartition* p1 = m.findPartition("P1");
    ASSERT_NE(p1, nullptr);
    EXPECT_TRUE(p1->loaded && p1->in_control_system);
    EXPECT_FALSE(p1->own_partition);
    EXPECT_EQ(p1->state_, TL_PARTITION_READY);
    EXPECT_EQ(p1->size_, 1024);
    EXPECT_TRUE(p1->shape_ == Size3D(2, 1, 1));
    EXPECT_EQ(p1->bps.size(), 2u);
    // 64 counts the I/O nodes of both BPs, 32 in each. ionodes_per_bp_ holds the names within one
    // BP, so it has 32 entries and not 64: 16 node cards with two nodes each, card by card, so
    // entry 31 is N15-J01.
    EXPECT_EQ(p1->ionode_count_, 64);
    ASSERT_EQ(p1->ionodes_per_bp_.size(), 32);
    EXPECT_EQ(str(p1->ionodes_per_bp_[0]), "N00-J00");
    EXPECT_EQ(str(p1->ionodes_per_bp_[1]), "N00-J01");
    EXPECT_EQ(str(p1->ionodes_per_bp_[31]), "N15-J01");
    ASSERT_EQ(p1->users_.size(), 2);
    EXPECT_EQ(str(p1->users_[0]), "alice");
    EXPECT_EQ(str(p1->owner_), "oxbar");

    cmTlPartition* s1 = m.findPartition("S1");
    ASSERT_NE(s1, nullptr);
    EXPECT_TRUE(s1->own_partition);
    EXPECT_EQ(s1->small_, 1);
    // One node card is a sixteenth of a BP, 512 / 16 = 32 c-nodes, and brings its two I/O nodes.
    EXPECT_EQ(s1->size_, 32);
    EXPECT_EQ(s1->ionode_count_, 2);
    EXPECT_EQ(s1->partition_type_, TL_HTC_VN);
    EXPECT_EQ(s1->node_cards.size(), 1u);
    EXPECT_EQ(s1->io_nodes.size(), 2u);
}

TEST_F(TlPartTest, AFailedListKeepsTheTableAndAReloadLeavesHeldPartitionsAlive) {
    loadMachine("partition P1 bps=R000 state=ready\n");
    cmTlPartitionManager m(&machine_);
    ASSERT_EQ(m.loadPartitions(), TlManager::kSuccess);
    cmTlPartition* old = m.findPartition("P1");
    ASSERT_NE(old, nullptr);
    // The step's reference outlives the one the table gives up in the reload; without it old could
    // not be read below.
    old->get_ref("step");

    ASSERT_EQ(m.loadPartitions(), TlManager::kSuccess);
    cmTlPartition* fresh = m.findPartition("P1");
    ASSERT_NE(fresh, nullptr);
    // A reload builds a new object and does not update the old one, so a holder of the old pointer
    // goes on seeing the old figures.
    EXPECT_NE(fresh, old);
    EXPECT_EQ(old->ref_count(), 1);  // only the step's: the table let it go
    EXPECT_EQ(str(old->id_), "P1");
    old->rel_ref("step");

    // One failure hits the call that fetches the list, the other a data read; either must end the
    // load with kError.
    for (const char* fail : {"fail rm_get_partitions * -4\n", "fail rm_get_data 9000 -4\n"}) {
        SCOPED_TRACE(fail);
        changeModel(fail);
        EXPECT_EQ(m.loadPartitions(), TlManager::kError);
        EXPECT_EQ(m.findPartition("P1"), fresh);
    }
}

TEST_F(TlPartTest, IntakeRefusesWhatItCannotSize) {
    loadMachine("partition P1 bps=R000,R100 state=ready\n");
    cmTlPartitionManager m(&machine_);
    // A model without a BP size cannot size a partition: it is skipped, nothing divides by 0.
    machine_.bp_size_ = Size3D(0, 0, 0);
    // A partition that is skipped does not fail the load. The return code tells nothing of it; a
    // caller sees it by the missing entry.
    ASSERT_EQ(m.loadPartitions(), TlManager::kSuccess);
    EXPECT_EQ(m.findPartition("P1"), nullptr);
}

TEST_F(TlPartTest, ManagerTableOperations) {
    loadMachine("");
    cmTlPartitionManager m(&machine_);
    // getPartition makes the entry when the id is new, while findPartition answers null. The
    // pointer is borrowed: the single reference counted below is the table's.
    cmTlPartition* a = m.getPartition("A");
    EXPECT_EQ(m.getPartition("A"), a);
    EXPECT_EQ(m.count(), 1u);
    EXPECT_EQ(a->ref_count(), 1);
    EXPECT_EQ(a->machine, &machine_);
    EXPECT_EQ(m.removePartition("B"), 0);
    // removePartition returns how many entries went: 0 for the unknown B, 1 for A. The pointer a
    // is not used after this, as the table's reference was the last.
    EXPECT_EQ(m.removePartition("A"), 1);
    EXPECT_EQ(m.count(), 0u);
}

TEST_F(TlPartTest, TerminatingAndAvailableList) {
    loadMachine("");
    cmTlPartitionManager m(&machine_);
    LogCapture log;
    m.addTerminatingAndAvailablePartition("");
    EXPECT_TRUE(log.has("TL: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list"));
    // htc, stepped and outside differ from reusable in one field each: type, step or outside job.
    // That field alone keeps them on the list. A FREE partition leaves it, and so does an id the
    // table does not know, such as gone.
    struct Case {
        const char* id;
        tl_partition_state_t state;
        bool own;
        tl_partition_type_t type;
        bool step;
        const char* job;
        bool stays;
    } cases[] = {
        {"reusable", TL_PARTITION_READY, true, TL_HPC, false, "", false},
        {"htc", TL_PARTITION_READY, true, TL_HTC_SMP, false, "", true},
        {"stepped", TL_PARTITION_READY, true, TL_HPC, true, "", true},
        {"outside", TL_PARTITION_READY, true, TL_HPC, false, "J9", true},
        {"free", TL_PARTITION_FREE, true, TL_HPC, false, "", false},
        {"busy", TL_PARTITION_BUSY, false, TL_HPC, false, "", true},
        {"gone", TL_PARTITION_BUSY, false, TL_HPC, false, "", false},
    };
    for (const Case& c : cases) {
        m.addTerminatingAndAvailablePartition(c.id);
        if (std::string(c.id) == "gone") continue;
        cmTlPartition* p = m.getPartition(c.id);
        p->state_ = c.state;
        p->own_partition = c.own;
        p->partition_type_ = c.type;
        // The partition's own address serves as a non-null step. It points to no cmStep, so it may
        // be compared but not followed.
        p->step = c.step ? reinterpret_cast<cmStep*>(p) : nullptr;
        p->external_job = c.job;
    }
    m.addTerminatingAndAvailablePartition("htc");
    EXPECT_TRUE(log.has("TL: partition \"htc\" is already on terminatingAndAvailablePartitions list"));
    EXPECT_EQ(m.terminatingAndAvailablePartitions().size(), std::size(cases));
    m.reinitTerminatingAndAvailablePartitions();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(m.isOnTerminatingAndAvailablePartitions(c.id), c.stays);
    }
    // The made-up steps come off before m is destroyed, so that its tear-down meets no pointer to
    // a step that does not exist. gone has no entry, hence the null test.
    for (const Case& c : cases)
        if (cmTlPartition* p = m.findPartition(c.id)) p->step = nullptr;
}

// ---- books of the partitions in use ----

namespace {

// Records the calls in one list and moves no amounts, so the test sees the order of the three
// methods against each other. An increase is entered as the partition's id.
struct RecordingBooks : TlPartitionBooks {
    std::vector<std::string> calls;
    void initializeRequirementsOnResources() override { calls.push_back("init"); }
    void increaseRequirementsOnResourcesBy(cmTlPartition* p) override { calls.push_back(p->id_.c_str()); }
    void decreaseRealResourcesByRequirements() override { calls.push_back("take"); }
};

// Both answers compare addresses, so a step need not exist. inReservation ignores the reservation
// id it is given.
struct Steps : TlStepView {
    const cmStep* starting = nullptr;
    const cmStep* inRes = nullptr;
    bool isStarting(const cmStep* s) const override { return s == starting; }
    bool inReservation(const cmStep* s, const string&) const override { return s == inRes; }
};

}  // namespace

TEST_F(TlPartTest, SetupPartitionDataBooksThePartitionsInUse) {
    loadMachine(
        "partition RUN bps=R000 state=ready\npartition HELD bps=R100 state=ready\n"
        "partition IDLE bps=R010 state=ready\njob J1 partition=IDLE state=1\njob J2 partition=HELD "
        "state=3\n");
    cmTlPartitionManager m(&machine_);
    cmTlManager bridge;
    Vector<string> ids;
    Vector<int> numbers, states;
    // The jobs have to be loaded first: setupPartitionData gets the outside job of a partition
    // from the bridge's table, and J1 on IDLE comes from there.
    ASSERT_EQ(bridge.loadJobs(ids, numbers, states), TlManager::kSuccess);
    ASSERT_EQ(m.loadPartitions(), TlManager::kSuccess);
    cmTlPartition* run = m.findPartition("RUN");
    cmTlPartition* held = m.findPartition("HELD");
    ASSERT_TRUE(run && held && m.findPartition("RES") == nullptr);
    // RES is unknown to the control system; the entry is made by hand and set READY, so that the
    // reservation rule is what keeps it out of the books.
    cmTlPartition* res = m.getPartition("RES");
    res->state_ = TL_PARTITION_READY;
    auto* starting = reinterpret_cast<cmStep*>(0x10);
    auto* reserved = reinterpret_cast<cmStep*>(0x20);
    run->step = reinterpret_cast<cmStep*>(0x30);
    held->step = starting;
    res->step = reserved;
    Steps steps;
    steps.starting = starting;
    steps.inRes = reserved;
    RecordingBooks books;
    string rid("R.1");
    EXPECT_EQ(m.setupPartitionData(&bridge, &rid, &books, &steps), 0);
    // Table order: HELD (starting: not booked), IDLE (no step, booted), RES (its reservation: skipped), RUN.
    EXPECT_EQ(books.calls, (std::vector<std::string>{"init", "IDLE", "RUN", "take"}));
    EXPECT_EQ(str(m.findPartition("IDLE")->external_job), "J1");
    EXPECT_EQ(str(held->external_job), "");  // its job runs (state 3): no outside job
    for (cmTlPartition* p : {run, held, res}) p->step = nullptr;
}

// ---- life cycle ----

TEST_F(TlPartTest, DefineBootFreeAndRemove) {
    loadMachine("");
    cmTlPartitionManager m(&machine_);
    cmTlPartition* p = searched("OX1", {"R000", "R100"});
    LogCapture log;
    // definePartition enters the partition in the manager's table, so the caller holds the
    // manager's lock round the call. p takes the lock and v gives it back.
    m.lock().p();
    ASSERT_EQ(m.definePartition(p, {"c1.1.0", TL_HPC}), TlManager::kSuccess);
    m.lock().v();
    EXPECT_EQ(m.findPartition("OX1"), p);
    EXPECT_TRUE(p->in_control_system && p->loaded && p->own_partition);
    EXPECT_EQ(p->size_, 1024);
    EXPECT_EQ(bridgeState("OX1"), kBridgePartFree);
    // The record belongs to the caller and is given back with rm_free_partition_p below.
    rm_partition_t* rec = bridgePartition("OX1");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(text(rec, kPartitionDescription), "Oxbarrow Partition");
    rm_free_partition_p(rec);

    EXPECT_EQ(p->createPartition(), 0);
    EXPECT_EQ(bridgeState("OX1"), kBridgePartReady);
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_TRUE(p->isReusable());

    EXPECT_EQ(p->destroyPartition(), 0);
    EXPECT_TRUE(p->destroyed);
    EXPECT_FALSE(p->reusable);
    EXPECT_EQ(bridgeState("OX1"), kBridgePartFree);
    EXPECT_TRUE(log.has("TL: PT: Partition OX1 has been destroyed."));

    // Free in the model and in the bridge: no destroy call (which the bridge would refuse).
    ASSERT_EQ(p->loadResources(), 0);
    p->destroyed = false;
    EXPECT_EQ(p->destroyPartition(), 0);
    EXPECT_TRUE(p->destroyed);
    EXPECT_TRUE(log.has("TL: PT: Partition OX1 is already free, no need to be destroyed."));

    EXPECT_EQ(p->removePartition(), 0);
    // bridgeState gives -1 for an id the bridge does not know. A second removal therefore finds
    // nothing and returns 1.
    EXPECT_EQ(bridgeState("OX1"), -1);
    EXPECT_EQ(p->removePartition(), 1);
}

TEST_F(TlPartTest, DuplicateIdsAreReplacedUpToTenTries) {
    // There are ten tries in total: with 9 duplicates the tenth add goes through, with 10 the last
    // try fails too and definePartition gives up.
    struct Case {
        int duplicates;  // injected answers of -6
        bool added;
    } cases[] = {{1, true}, {9, true}, {10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duplicates);
        loadMachine("fail rm_add_partition * -6 count=" + std::to_string(c.duplicates) + "\n");
        syncBridge();
        cmTlPartitionManager m(&machine_);
        cmTlPartition* p = searched("OXDUP", {"R001"});
        LogCapture log;
        m.lock().p();
        TlManager::return_codes rc = m.definePartition(p, {"c1.1.0", TL_HPC});
        m.lock().v();
        EXPECT_EQ(rc, c.added ? TlManager::kSuccess : TlManager::kError);
        // Logged at the first duplicate, with nine retries left, so the line is there in all three
        // cases.
        EXPECT_TRUE(log.has("TL: PT: partition ID OXDUP is a duplicate, num_retries=9"));
        if (c.added) {
            EXPECT_NE(str(p->id_), "OXDUP");
            EXPECT_EQ(str(p->id_).rfind("OX", 0), 0u);
            // p->id_ was replaced during the call, so it must be read again after definePartition
            // and not kept from before.
            EXPECT_EQ(m.findPartition(p->id_), p);
            EXPECT_EQ(bridgeState(str(p->id_)), kBridgePartFree);
            EXPECT_TRUE(log.has("partition ID: new=" + str(p->id_) + " old=OXDUP"));
            p->removePartition();
        } else {
            // Giving up leaves no trace: no table entry, and p carries the id it came with.
            EXPECT_EQ(m.count(), 0u);
            EXPECT_EQ(str(p->id_), "OXDUP");
        }
    }
}

TEST_F(TlPartTest, FailuresAfterTheAddLeaveNoDefinition) {
    struct Case {
        const char* fail;
        // The type decides which calls follow the add. TL_HTC_VN brings the rm_modify_partition
        // call that the first row makes fail.
        int type;
    } cases[] = {
        {"fail rm_modify_partition * -4\n", TL_HTC_VN},
        {"fail rm_get_partition * -4\n", TL_HPC},  // the read back after the add
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        loadMachine(c.fail);
        syncBridge();
        cmTlPartition* p = searched("OXF1", {"R000"});
        EXPECT_EQ(p->addPartition({"c1.1.0", c.type}), TlManager::kError);
        changeModel("");
        syncBridge();
        EXPECT_EQ(bridgeState("OXF1"), -1);
    }
}

TEST_F(TlPartTest, LinuxSmpWithoutImagesFailsBeforeTheBridge) {
    loadMachine("");
    cmTlPartition* p = searched("OXL", {"R000"});
    EXPECT_EQ(p->addPartition({"c1.1.0", TL_HTC_LINUX_SMP}), TlManager::kError);
    EXPECT_EQ(bridgeState("OXL"), -1);
}

TEST_F(TlPartTest, BootAndFreeFailuresAreReported) {
    loadMachine("");
    cmTlPartition* p = searched("OXB", {"R000"});
    ASSERT_EQ(p->addPartition({"c1.1.0", TL_HPC}), TlManager::kSuccess);
    changeModel("fail pm_create_partition * -1 count=1\n");
    LogCapture log;
    EXPECT_EQ(p->createPartition(), 1);
    EXPECT_TRUE(log.has("TL: ERROR - pm_create_partition failed for partition OXB, rc=-1"));
    // A failed boot takes the definition out at once.
    EXPECT_EQ(bridgeState("OXB"), -1);

    cmTlPartition* q = searched("OXD", {"R100"});
    ASSERT_EQ(q->addPartition({"c1.1.0", TL_HPC}), TlManager::kSuccess);
    ASSERT_EQ(q->createPartition(), 0);
    ASSERT_EQ(q->loadResources(), 0);
    changeModel("fail pm_destroy_partition * -5\n");
    syncBridge();
    EXPECT_EQ(q->destroyPartition(), 1);
    EXPECT_FALSE(q->destroyed);
    // After a failed destroy the partition is still booted in the bridge but has lost its reusable
    // flag; destroyed stays false.
    EXPECT_FALSE(q->reusable);
    EXPECT_EQ(bridgeState("OXD"), kBridgePartReady);
}

TEST_F(TlPartTest, UsersOfAPartition) {
    loadMachine(
        "partition P1 bps=R000 state=ready owner=oxbar users=alice,bob\npartition F bps=R100 state=free "
        "users=x\n");
    cmTlPartition p(&machine_);
    p.id_ = "P1";
    ASSERT_EQ(p.loadResources(), 0);
    EXPECT_EQ(p.checkUser("alice"), 1);
    EXPECT_EQ(p.checkUser("carol"), 0);

    // setUser replaces the list: alice and bob are gone from the bridge, and carol is the one user
    // left.
    EXPECT_EQ(p.setUser("carol"), 0);
    EXPECT_EQ(bridgeUsers("P1"), (std::vector<std::string>{"carol"}));
    ASSERT_EQ(p.users_.size(), 1);

    // The owner and a listed user need no bridge call: a failing one would show.
    changeModel("fail rm_add_part_user * -4\n");
    syncBridge();
    EXPECT_EQ(p.addUser("oxbar"), 0);
    EXPECT_EQ(p.addUser("carol"), 0);
    // dave is not listed, so this call reaches the bridge and fails. He must not be entered in
    // users_ then: the next call would take him as listed and skip the bridge, and the check of
    // bridgeUsers would miss him.
    EXPECT_EQ(p.addUser("dave"), 1);
    changeModel("");
    syncBridge();
    EXPECT_EQ(p.addUser("dave"), 0);
    // A name from the job that is no user name never reaches the control system.
    EXPECT_EQ(p.addUser("dave;rm"), 1);
    EXPECT_EQ(p.addUser("-x"), 1);
    EXPECT_EQ(bridgeUsers("P1"), (std::vector<std::string>{"carol", "dave"}));

    // Users that cannot be read are not cleared, and that is no success.
    changeModel("fail rm_get_partition P1 -4 count=1\n");
    syncBridge();
    EXPECT_EQ(p.ClearUsers(), 1);
    // carol and dave stay in the local list, which is emptied once the bridge has been cleared.
    EXPECT_EQ(p.users_.size(), 2);
    EXPECT_EQ(p.ClearUsers(), 0);
    EXPECT_TRUE(bridgeUsers("P1").empty());
    EXPECT_EQ(p.users_.size(), 0);
    EXPECT_EQ(p.setOwner("erin"), 0);
    EXPECT_EQ(str(p.owner_), "erin");

    // On a FREE partition anyone may: nothing changes.
    cmTlPartition f(&machine_);
    f.id_ = "F";
    ASSERT_EQ(f.loadResources(), 0);
    EXPECT_EQ(f.setUser("zed"), 0);
    EXPECT_EQ(bridgeUsers("F"), (std::vector<std::string>{"x"}));
}

TEST_F(TlPartTest, PartitionTypeForHtcNeedsAFreePartition) {
    loadMachine("partition B bps=R000 state=ready\npartition F bps=R100 state=free\n");
    cmTlPartitionManager m(&machine_);
    cmTlPartition* b = m.getPartition("B");
    ASSERT_EQ(b->loadResources(), 0);
    LogCapture log;
    EXPECT_EQ(b->setPartitionTypeForHTC(TL_HTC_SMP), 1);
    EXPECT_TRUE(log.has("TL: ERROR - Partition B is not in FREE state"));
    cmTlPartition* f = m.getPartition("F");
    ASSERT_EQ(f->loadResources(), 0);
    // TL_HPC is no HTC type and is refused although F is FREE; both conditions have to hold.
    EXPECT_EQ(f->setPartitionTypeForHTC(TL_HPC), 1);
    EXPECT_EQ(f->setPartitionTypeForHTC(TL_HTC_DUAL), 0);
    rm_partition_t* rec = bridgePartition("F");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(text(rec, kPartitionMode), "d");
    rm_free_partition_p(rec);
}

TEST_F(TlPartTest, SmallPartitionDefinitionRecords) {
    loadMachine("");
    // One node card of 16 c-nodes names its one I/O node; two cards name none (the bridge takes them whole).
    struct Case {
        const char* id;
        std::vector<const char*> cards;
        int size;
        std::vector<int> ionodes;  // per card, as the bridge then has them
    } cases[] = {{"OXS16", {"N04"}, 16, {1}}, {"OXS64", {"N08", "N09"}, 64, {2, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        cmTlPartition* p = searched(c.id, {"R000"});
        // Turns the whole-BP partition that searched gives into a small one: flag, size and card
        // names, with the BP R000 unchanged.
        p->small_ = 1;
        p->size_ = c.size;
        for (const char* n : c.cards) p->node_card_names_.insert(string(n));
        p->ionodes_per_bp_.insert(string("N04-J01"));
        ASSERT_EQ(p->addPartition({"c1.1.0", TL_HPC}), TlManager::kSuccess);
        EXPECT_EQ(p->small_, 1);
        ASSERT_EQ(p->node_cards.size(), c.cards.size());
        // 16 c-nodes are half a node card and take one I/O node; two full cards bring 2 x 2 = 4.
        EXPECT_EQ(p->io_nodes.size(), static_cast<size_t>(c.ionodes.size() == 1 ? 1 : 4));
        if (c.ionodes.size() == 1) {
            EXPECT_EQ(str(p->io_nodes[0]->name_), "J01");
        }
    }
}

// ---- stale-partition cleanup ----

TEST_F(TlPartTest, CleanupRemovesOnlyOurFreePartitionsThatNobodyKnows) {
    // STALE alone meets the three conditions for removal. KNOWN is in the table, BOOTED is not
    // FREE, and THEIRS has another description.
    loadMachine(std::string("partition STALE bps=R000 state=free ") + kOwn + "\n" +
                "partition KNOWN bps=R100 state=free " + kOwn + "\n" +
                "partition BOOTED bps=R110 state=ready " + kOwn + "\n" +
                "partition THEIRS bps=R001 state=free description=\"someone\"\n");
    cmTlPartitionManager m(&machine_);
    m.getPartition("KNOWN");
    // One the start road has just defined (ours, FREE until it boots) is in the table from then on.
    cmTlPartition* fresh = searched("OXNEW", {"R011"});
    m.lock().p();
    ASSERT_EQ(m.definePartition(fresh, {"c1.1.0", TL_HPC}), TlManager::kSuccess);
    m.lock().v();
    LogCapture log;
    EXPECT_EQ(m.garbageCollector(), 1);
    // OXNEW is FREE and ours just as STALE was; its table entry is what saves it.
    EXPECT_EQ(bridgeState("OXNEW"), kBridgePartFree);
    EXPECT_EQ(bridgeState("STALE"), -1);
    for (const char* kept : {"KNOWN", "BOOTED", "THEIRS"}) EXPECT_GE(bridgeState(kept), 0) << kept;
    EXPECT_TRUE(log.has("TL: Partition cleanup completed, 1 partitions removed."));
}

TEST_F(TlPartTest, CleanupLogsAFailedRemovalAndGoesOn) {
    loadMachine(std::string("partition A bps=R000 state=free ") + kOwn +
                "\npartition B bps=R100 state=free " + kOwn + "\nfail rm_remove_partition A -4\n");
    cmTlPartitionManager m(&machine_);
    LogCapture log;
    // The result counts removals that worked: A fails, B goes, so 1. A is listed first, which
    // shows that the loop went on past it.
    EXPECT_EQ(m.garbageCollector(), 1);
    EXPECT_TRUE(log.has("TL: ERROR - failed to remove partition A (rc=-4)"));
    EXPECT_EQ(bridgeState("B"), -1);
}

// ---- the record's own operations ----

TEST_F(TlPartTest, PartitionIdsCountOneToNinetyNine) {
    std::set<std::string> seen;
    std::string last;
    bool wrapped = false;
    // 120 ids are more than one round of 99, so the wrap comes up wherever the counter stood at
    // the start.
    for (int i = 0; i < 120; ++i) {
        std::string id = str(generatePartitionID());
        ASSERT_EQ(id.size(), 16u) << id;
        EXPECT_EQ(id.rfind("OX", 0), 0u);
        std::string n = id.substr(14);
        EXPECT_NE(n, "00");
        if (last == "99") {
            EXPECT_EQ(n, "01");
            wrapped = true;
        }
        last = n;
        // Within 99 ids in a row the counter alone keeps them apart. Later ones repeat its digits,
        // so their difference is not tested.
        if (i < 99) {
            EXPECT_TRUE(seen.insert(id).second) << id;
        }
    }
    EXPECT_TRUE(wrapped);
}

TEST_F(TlPartTest, FromAStoredRecordStopsAtTheFirstUnknownName) {
    loadMachine("");
    TlPartition record;
    record.id_ = "RES1";
    record.bp_names_.insert(string("R000"));
    record.wire_names_.insert(string("X_R000_R100"));
    record.size_ = 512;
    cmTlPartition p(&machine_);
    ASSERT_EQ(p.initializeFromTlPartition(&record), 1);
    EXPECT_EQ(p.bps.size(), 1u);
    EXPECT_EQ(p.wires.size(), 1u);
    EXPECT_TRUE(p.loaded);
    EXPECT_EQ(p.size_, 512);

    record.wire_names_.insert(string("X_NOWHERE"));
    cmTlPartition q(&machine_);
    // R000 is known, but the wires are looked up before the BPs, so the unknown wire ends the call
    // with 0 and bps empty.
    EXPECT_EQ(q.initializeFromTlPartition(&record), 0);
    EXPECT_TRUE(q.bps.empty());  // the wires come first
    cmTlPartition none(nullptr);
    EXPECT_EQ(none.initializeFromTlPartition(&record), 0);
}

TEST_F(TlPartTest, DrainAndClassRefuseAPartition) {
    loadMachine("");
    struct Check : TlClassCheck {
        bool has = true;
        std::string refused;
        bool hasClass() const override { return has; }
        bool canUseBP(const string& bp) const override { return refused != bp.c_str(); }
    };
    cmTlPartition* p = searched("D", {"R000", "R100"});
    Check ok;
    // A null check skips the class test and leaves the drain marks alone to decide: 0 here, 1 once
    // R100 is drained.
    EXPECT_EQ(p->isOnDrain(nullptr), 0);
    EXPECT_EQ(p->isOnDrain(&ok), 0);
    Check noClass;
    noClass.has = false;
    EXPECT_EQ(p->isOnDrain(&noClass), 1);
    Check refuses;
    refuses.refused = "R100";
    EXPECT_EQ(p->isOnDrain(&refuses), 1);
    machine_.findBP("R100")->drained_ = 1;
    EXPECT_EQ(p->isOnDrain(nullptr), 1);
    // The second argument is a prefix that covers the BP: R0 covers R000, 0 meaning a match. The
    // order matters, as the swapped pair gives 1.
    EXPECT_EQ(CmpBPID("R000", "R0"), 0);
    EXPECT_EQ(CmpBPID("R0", "R000"), 1);
    EXPECT_NE(CmpBPID("R100", "R0"), 0);
}

TEST_F(TlPartTest, SwitchSettingsOfRoutesAreWrittenWithTheDefinition) {
    loadMachine("");
    cmTlPartition* p = searched("OXW", {"R000", "R100"});
    auto wire = [&](const char* name) {
        TlWire* w = machine_.findWire(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    };
    // Through X_R100: in on the line, out again along the line and out to its BP: one switch, two settings.
    p->updateSwitches(wire("X_R000_R100"), wire("X_R100_R000"));
    p->updateSwitches(wire("X_R000_R100"), wire("X_R100_out"));
    // Ending at a BP, or leaving one, sets no switch.
    p->updateSwitches(wire("X_R000_out"), wire("X_R000_R100"));
    p->updateSwitches(wire("X_R000_R100"), wire("X_R000_in"));
    // Just X_R100 has an entry: the two calls that end or start at a BP added none for X_R000.
    ASSERT_EQ(p->switches_.count(), 1);
    TlSwitch* sw = p->switches_.list().head()->elem;
    EXPECT_EQ(str(sw->name_), "X_R100");
    ASSERT_EQ(sw->connections_.count(), 2);
    TlPortConnection* first = sw->connections_.list().head()->elem;
    EXPECT_EQ(first->from_port_, TL_PORT_S3);
    EXPECT_EQ(first->to_port_, TL_PORT_S2);

    ASSERT_EQ(p->addPartition({"c1.1.0", TL_HPC}), TlManager::kSuccess);
    // Read back from the bridge: the switch with both settings, and the wires they route.
    ASSERT_EQ(p->switches_.count(), 1);
    // The add refreshes p from the bridge. The switches read there take the place of those p had;
    // were they appended, the counts would be higher.
    EXPECT_EQ(p->switches_.list().head()->elem->connections_.count(), 2);
    std::set<std::string> wires;
    for (TlWire* w : p->wires) wires.insert(str(w->name_));
    EXPECT_TRUE(wires.count("X_R000_R100")) << wires.size();
    EXPECT_TRUE(wires.count("X_R100_R000"));
}
