// The per-cycle Torusline refresh over the simulated bridge: the c-node count, the steps tied back to their
// partitions, the idle booted partitions freed when reuse is off, and the partitions that steps about to
// start interfere with, freed and given back at V0 (or kept booked when the bridge cannot free them).
#include <memory>
#include <set>

#include "TlPartFixture.h"
#include "cm/torusline/TlRefresh.h"
#include "util/VirtualSpaces.h"

namespace {

// Drives tlRefresh against the simulated bridge with a scripted host and steps, and checks its
// effects in four places: the fake steps, the bridge's partition states, the log and the BPs' use
// at V0. A test calls start to write the model and initialize the bridge manager, fills host_ with
// steps or starting entries, then calls refresh, often twice so that the second run meets what the
// first left. Failures are scripted as fail lines in the model text.
const char* const kOwn = "description=\"Oxbarrow Partition\"";

struct FakeStep : TlRefreshStep {
    string id_;
    cmTlPartition* held = nullptr;
    string assigned;
    bool assigned_flag = true;
    // -1 stands for nothing recorded yet.
    int recorded_state = -1, job_number = -1, job_state = -1;
    // Gives back the reference on the held partition. The steps are locals of the test bodies, so
    // they go before the fixture's model and partition table.
    ~FakeStep() override { setPartition(nullptr); }
    string id() const override { return id_; }
    // Only compared, never followed: the partition names its step by this address.
    cmStep* step() const override { return reinterpret_cast<cmStep*>(const_cast<FakeStep*>(this)); }
    void lock() override {}
    void unlock() override {}
    cmTlPartition* partition() const override { return held; }
    // The new reference is taken before the old one is released, so setting the partition already
    // held cannot drop its last reference.
    void setPartition(cmTlPartition* p) override {
        if (p) p->get_ref("FakeStep");
        if (held) held->rel_ref("FakeStep");
        held = p;
    }
    string assignedPartitionId() const override { return assigned; }
    bool partitionAssigned() const override { return assigned_flag; }
    void recordPartitionState(int s) override { recorded_state = s; }
    void recordJob(int number, int state) override {
        job_number = number;
        job_state = state;
    }
};

// The steps are the test's: the refresh gets views of them.
struct StepView : TlRefreshStep {
    // The refresh owns and destroys the views, so what it records is forwarded to the FakeStep,
    // where the test can read it afterwards. step() forwards too: it must give the FakeStep's
    // address, not the view's, or the partition would name an object that is soon gone.
    explicit StepView(FakeStep* s) : s_(s) {}
    string id() const override { return s_->id(); }
    cmStep* step() const override { return s_->step(); }
    void lock() override {}
    void unlock() override {}
    cmTlPartition* partition() const override { return s_->partition(); }
    void setPartition(cmTlPartition* p) override { s_->setPartition(p); }
    string assignedPartitionId() const override { return s_->assigned; }
    bool partitionAssigned() const override { return s_->assigned_flag; }
    void recordPartitionState(int st) override { s_->recordPartitionState(st); }
    void recordJob(int n, int st) override { s_->recordJob(n, st); }
    FakeStep* s_;
};

struct FakeHost : TlRefreshHost {
    bool enabled = true, reuse = true;
    std::vector<FakeStep*> steps;
    std::vector<TlStartingEntry> starting;
    int cnodes = -1;
    // Steps about to start reach the refresh through startingEntries; this query and the next
    // answer no for every step.
    bool isStarting(const cmStep*) const override { return false; }
    bool inReservation(const cmStep*, const string&) const override { return false; }
    bool toruslineEnabled() const override { return enabled; }
    bool partitionReuse() const override { return reuse; }
    std::vector<std::unique_ptr<TlRefreshStep>> toruslineSteps() override {
        std::vector<std::unique_ptr<TlRefreshStep>> out;
        for (FakeStep* s : steps) out.push_back(std::make_unique<StepView>(s));
        return out;
    }
    std::vector<TlPartition*> reservedPartitions(const string*) override { return {}; }
    std::vector<TlStartingEntry> startingEntries() override { return starting; }
    void setNumberOfTlCnodes(int count) override { cnodes = count; }
};

class TlRefreshTest : public TlPartTest {
  protected:
    void SetUp() override {
        TlPartTest::SetUp();
        // Virtual time must begin at the fake clock's now, since the tests read the BPs' use at
        // V0.
        virtual_spaces()->resetToNow(clock_.now());
    }
    void TearDown() override {
        TlPartTest::TearDown();
        // The virtual spaces are not a member of the fixture, so they are put back to 0 for
        // whatever runs next. The base releases the held partitions first.
        virtual_spaces()->resetToNow(0);
    }
    // Loads the bridge with the machine and extra lines into the refresh's own bridge manager and model.
    void start(const std::string& extra) {
        // The model file has to be written before initializeTl, which is given its path.
        writeModel(std::string(kMachine) + extra);
        ASSERT_EQ(bridge_.initializeTl(string(lib_.c_str()), string(model_.c_str()), &model_tl_, "tl1"),
                  TlManager::kSuccess);
    }
    void refresh() { tlRefresh(&bridge_, &model_tl_, &parts_, host_, nullptr); }
    // The BP's use at V0 (0: free).
    int bpUse(const char* bp) {
        cmTlBP* b = model_tl_.findCmBP(string(bp));
        // Adds exclusive use and running steps, so a booking of either kind shows as nonzero.
        return b->exclusive.getVirtual(0) + b->steps_running.getVirtual(0);
    }
    // A whole-BP partition as a search builds it on the refresh's model.
    cmTlPartition* built(const char* id, const char* bp) {
        auto* p = new cmTlPartition(&model_tl_);
        // This reference is released in TearDown through held_, so the partition outlives any
        // release by the refresh during the test.
        p->get_ref("test");
        held_.push_back(p);
        p->id_ = id;
        p->bp_names_.insert(string(bp));
        p->bps.push_back(model_tl_.findBP(string(bp)));
        p->setDefaultParameters();
        return p;
    }

    cmTlManager bridge_;
    cmTlMachine model_tl_;
    // Built on model_tl_'s address, so it is declared after the model and destroyed before it.
    cmTlPartitionManager parts_{&model_tl_};
    FakeHost host_;
};

TEST_F(TlRefreshTest, TheCnodeCountComesFromTheModelAndIsLeftAloneWithoutOne) {
    start("");
    {
        LogCapture log;
        host_.enabled = false;
        refresh();
        EXPECT_EQ(host_.cnodes, -1);
        EXPECT_TRUE(log.lines().empty()) << "nothing is logged with Torusline off";
    }
    host_.enabled = true;
    refresh();
    // 8 BPs of 8x8x8 c-nodes, 4096 in all.
    EXPECT_EQ(host_.cnodes, 8 * 512);
    {
        LogCapture log;
        host_.cnodes = -1;
        tlRefresh(&bridge_, nullptr, &parts_, host_, nullptr);
        EXPECT_TRUE(log.has("TL: ERROR - Torusline is enabled but not configured properly.\n"));
        EXPECT_EQ(host_.cnodes, -1) << "no model: the count stays";
    }
    // A load that fails still counts the model as last loaded.
    writeModel(std::string(kMachine) + "fail rm_get_TL * -1\n");
    // Reset so that the 4096 checked below can only have been written by the refresh whose load
    // fails.
    host_.cnodes = -1;
    {
        LogCapture log;
        refresh();
        EXPECT_TRUE(log.has("TL: ERROR on loading Torusline resources (code="));
    }
    EXPECT_EQ(host_.cnodes, 8 * 512);
}

TEST_F(TlRefreshTest, StepsAreTiedBackToTheTablesPartitionOfTheirAssignedId) {
    start("partition P1 bps=R000 state=ready " + std::string(kOwn) + "\njob J1 partition=P1 state=3 number=17\n");
    refresh();
    cmTlPartition* p1 = parts_.findPartition("P1");
    ASSERT_TRUE(p1);
    // One step for each outcome: bound to the table's partition, named but not flagged as
    // assigned, flagged but without an id, and holding a partition the bridge does not know yet.
    FakeStep bound, unflagged, unnamed, building;
    bound.id_ = "J1";
    bound.assigned = "P1";
    bound.setPartition(p1);  // from the last cycle: a new table object replaces it
    unflagged.id_ = "s2";
    unflagged.assigned = "P1";
    unflagged.assigned_flag = false;
    unnamed.id_ = "s3";
    building.id_ = "s4";
    building.assigned = "P1";
    auto* built = new cmTlPartition(&model_tl_);  // made by a search, not yet defined
    built->id_ = "OXnew";
    // The step takes the sole reference the test makes to this partition; it is not in held_.
    building.setPartition(built);
    host_.steps = {&bound, &unflagged, &unnamed, &building};
    refresh();
    cmTlPartition* fresh = parts_.findPartition("P1");
    // p1 is compared by address only. Once bound has let go of it the object may be gone, so it
    // must not be followed here.
    EXPECT_NE(fresh, p1);
    EXPECT_EQ(bound.partition(), fresh);
    EXPECT_EQ(fresh->step, bound.step());
    EXPECT_EQ(bound.recorded_state, TL_PARTITION_READY);
    // The step's id is the job's name in the model, J1, and that job has number 17.
    EXPECT_EQ(bound.job_number, 17);
    EXPECT_EQ(unflagged.partition(), nullptr);
    EXPECT_EQ(unnamed.partition(), nullptr);
    EXPECT_EQ(building.partition(), built) << "a partition the bridge has not defined stays";
    // A bound partition is booked in the real books, so V0 starts with it.
    EXPECT_GT(bpUse("R000"), 0);
    EXPECT_EQ(bpUse("R001"), 0);
    {
        LogCapture log;
        FakeStep lost;
        lost.id_ = "s5";
        lost.assigned = "GONE";
        // Replaces the earlier steps, so this refresh sees just the one whose partition does not
        // exist.
        host_.steps = {&lost};
        refresh();
        EXPECT_TRUE(log.has("TL: partition GONE was not found in database.\n"));
        EXPECT_EQ(lost.partition(), nullptr);
    }
    // lost has already been destroyed and its pointer would dangle in the host.
    host_.steps.clear();
}

TEST_F(TlRefreshTest, WithReuseOffIdleBootedPartitionsAreFreedUnlessTheBridgeRefuses) {
    start("partition P1 bps=R000 state=ready " + std::string(kOwn) + "\npartition P2 bps=R001 state=ready " + kOwn +
          "\nfail pm_destroy_partition P2 -1\n");
    // No steps are given to the host, so both booted partitions are idle.
    host_.reuse = false;
    {
        LogCapture log;
        refresh();
        EXPECT_TRUE(log.has("TL: PT: Partition P1 has been destroyed.\n"));
        EXPECT_TRUE(log.has("TL: ERROR - pm_destroy_partition failed for partition P2, rc=-1\n"));
    }
    // Asked of the bridge itself, so this shows the partition was really freed and not just marked
    // so in the table.
    EXPECT_EQ(bridgeState("P1"), TL_PARTITION_FREE);
    EXPECT_EQ(bridgeState("P2"), TL_PARTITION_READY);
    EXPECT_TRUE(parts_.isOnTerminatingAndAvailablePartitions("P1"));
    EXPECT_FALSE(parts_.isOnTerminatingAndAvailablePartitions("P2")) << "not freed: not available";
    // The freed one is given back at V0; the one still booted stays booked.
    EXPECT_EQ(bpUse("R000"), 0);
    EXPECT_GT(bpUse("R001"), 0);
}

TEST_F(TlRefreshTest, APartitionAStartingStepInterferesWithIsFreedAndGivenBackAtV0) {
    start("partition P1 bps=R000 state=ready " + std::string(kOwn) + "\npartition P2 bps=R001 state=ready " + kOwn +
          "\npartition P3 bps=R010 state=free " + kOwn + "\nfail pm_destroy_partition P2 -1\n");
    refresh();
    // R011 belongs to none of the bridge's partitions, so its use at V0 can come only from this
    // entry. The BP is looked up in model_tl_, so the machine must have been read by now.
    cmTlPartition* mine = built("OXmine", "R011");
    TlStartingEntry e;
    e.step_id = "s1";
    e.partition = mine;
    // In turn: booted and freed, booted but refused by the bridge, already FREE, and an id that
    // does not exist, which must not stop the others from being handled.
    e.interfering = {string("P1"), string("P2"), string("P3"), string("NONE")};
    // Reuse stays on here, so P1 is freed because of this entry and not for being idle.
    host_.starting = {e};
    refresh();
    EXPECT_EQ(bridgeState("P1"), TL_PARTITION_FREE);
    EXPECT_EQ(bridgeState("P2"), TL_PARTITION_READY);
    EXPECT_EQ(parts_.findPartition("P1")->reuse_weight, 1);
    EXPECT_EQ(bpUse("R000"), 0) << "freed: given back";
    EXPECT_GT(bpUse("R001"), 0) << "the bridge kept it booted: still booked";
    EXPECT_EQ(bpUse("R010"), 0) << "a FREE one is ignored";
    EXPECT_GT(bpUse("R011"), 0) << "the starting step's own partition is taken at V0";
    // The entry is dropped while the test still holds its reference to mine, which TearDown gives
    // up.
    host_.starting.clear();
}

}  // namespace
