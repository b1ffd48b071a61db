// The partition search over a 2x2x2 machine read from the simulated bridge: the size ladder, shapes and
// rotations, named partitions, reusable partitions with PREFER_TORUS, reuse-weight vectors and the
// small-partition search.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cm/torusline/PartitionManager.h"
#include "cm/torusline/TlSearch.h"
#include "cm/torusline/cmTlMachine.h"
#include "log/LogTestUtil.h"
#include "thread/Clock.h"
#include "torusline/TlSimFixture.h"
#include "util/VirtualSpaces.h"

namespace {

// Test double for the step that asks for a partition. Its answers are fixed except for those read
// from rq and reservation, so a test steers a search by writing these fields and then reads the
// refusals from reasons.
class SearchStep : public TlSearchStep {
  public:
    const TlRequest& request() const override { return rq; }
    bool hasClass() const override { return true; }
    bool canUseBP(const string&) const override { return true; }
    bool namesReservation() const override { return reservation; }
    int requestedPartitionType() const override { return rq.partition_type; }
    const cmTlPartition* ownPartition() const override { return nullptr; }
    bool tlRequirementsSatisfied(const cmTlBP*) const override { return true; }
    // The interface makes this method const, hence the mutable vector. A text already kept is not
    // added again, so a search that refuses several BPs in the same words leaves one entry.
    void addReason(const string& text) const override {
        for (const std::string& r : reasons)
            if (r == text.c_str()) return;
        reasons.push_back(text.c_str());
    }
    // Compares whole strings, so an expected reason must carry its closing newline as well.
    bool hasReason(const std::string& text) const {
        for (const std::string& r : reasons)
            if (r == text) return true;
        return false;
    }

    TlRequest rq;
    bool reservation = false;
    mutable std::vector<std::string> reasons;
};

// The separator goes in front of each name but the first: two BPs give "R000,R100", an empty
// vector gives an empty string.
std::string names(const Vector<string>& v) {
    std::string out;
    for (int i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::string(v[i].c_str());
    return out;
}

// Fixture with one machine, one partition table and one step. A test loads the machine, fills
// step_.rq, runs a search and reads the result through got(). Both acc_ and step_ outlive a
// search, so clear the old partition and the old reasons before a run whose result could be
// confused with a leftover.
class TlSearchTest : public TlSimTest {
  protected:
    // Eight BPs of 8x8x8 = 512 c-nodes each give 4096 c-nodes. A BP name holds one digit per
    // coordinate, so R100 is the neighbour of R000 along x and R001 its neighbour along z.
    static constexpr const char* kMachine = "machine name=tl1 size=2x2x2 bp=8x8x8 io=2\n";

    // The virtual spaces come from a free function, not from the fixture, so time points set by
    // one test would still be there for the next. They are put to the fake clock's time here and
    // to 0 in TearDown.
    void SetUp() override {
        TlSimTest::SetUp();
        virtual_spaces()->resetToNow(clock_.now());
        step_.rq.step_id = "h.1.0";
        step_.rq.owner = "alice";
    }
    void TearDown() override { virtual_spaces()->resetToNow(0); }

    // The order matters: partition lines name BPs, so the machine is read into the model before
    // the partitions are loaded. A failed ASSERT returns from this helper only; the test body goes
    // on with the failure recorded.
    void loadMachine(const std::string& extra = "") {
        load(std::string(kMachine) + extra);
        ASSERT_EQ(manager_.loadResources(&model_, 1), TlManager::kSuccess);
        ASSERT_EQ(parts_.loadPartitions(), TlManager::kSuccess);
    }
    // Each call builds a new search over the same model and partition table. A test that makes
    // several calls on one search keeps the returned object.
    TlSearch search(bool reuse = false, int minSize = 32) {
        TlSearchSettings s;
        s.reuse = reuse;
        s.min_partition_size = minSize;
        return TlSearch(model_, &parts_, s);
    }
    // The last argument 0 asks for an ordinary search; tests of a reservation's search pass 1
    // themselves. The result is 0 when a partition was found and put into acc_, and -1 when the
    // request was refused.
    int run(TlSearch s) { return s.schedule_torusline(step_, acc_, 0); }
    cmTlPartition* got() const { return acc_.tlPartition(); }
    cmTlBP* bp(const char* n) { return model_.findCmBP(string(n)); }

    // A partition of the table made booted, ours, idle and HPC: reusable.
    cmTlPartition* makeReusable(const char* id, tl_connection_t conn, int size) {
        // A missing id is reported by EXPECT and a null return, because ASSERT cannot be used in a
        // function that returns a value. The table's own entry is altered, so later searches see
        // the change. The shape is not set here; a test that needs one sets it.
        cmTlPartition* p = parts_.findPartition(string(id));
        EXPECT_NE(p, nullptr) << id;
        if (!p) return nullptr;
        p->state_ = TL_PARTITION_READY;
        p->own_partition = true;
        p->reusable = true;
        p->connection_ = conn;
        p->size_ = size;
        return p;
    }

    FakeClock clock_;
    // This must stay above parts_, which takes its address: members are built in the order they
    // are declared and destroyed in reverse.
    cmTlMachine model_;
    cmTlPartitionManager parts_{&model_};
    SearchStep step_;
    TlOwnSolution acc_;
};

TEST_F(TlSearchTest, SizeLadder) {
    loadMachine();
    struct Case {
        // Smallest partition size of the search, requested size and expected size. A request goes
        // up to the next step that holds it: 17 does not fit 16 and becomes 32, 300 becomes one BP
        // of 512, and 600 needs two BPs, 1024.
        int min, req, allowed;
    } cases[] = {
        {16, 17, 32}, {16, 300, 512}, {16, 600, 1024}, {16, 16, 16}, {16, 200, 256},
        {512, 100, 512},  // the minimum lifts a small request to one BP
        {1024, 100, 1024},  // a minimum above one BP counts too
        {32, 4096, 4096},
    };
    for (const Case& c : cases) {
        TlSearch s = search(false, c.min);
        EXPECT_EQ(s.allowedSize(c.req, nullptr), c.allowed) << c.min << " " << c.req;
    }
    // Two BPs: a partition of two BPs; the whole machine; more than the machine is refused.
    step_.rq.size = 600;
    ASSERT_EQ(run(search()), 0);
    EXPECT_EQ(got()->bps.size(), 2u);
    EXPECT_EQ(got()->size_, 1024);
    EXPECT_EQ(got()->small_, 0);
    // A partition the search composed itself has no id yet and is unknown to the control system.
    // Other tests use the empty id to tell such a partition from one of the table.
    EXPECT_TRUE(got()->in_control_system == false && got()->id_.empty());

    // 9 * 512 = 4608 is one BP more than the 4096 c-nodes of the machine, so the refusal comes
    // from the machine's size and not from what is busy.
    step_.rq.size = 9 * 512;
    EXPECT_EQ(run(search()), -1);
    EXPECT_TRUE(step_.hasReason(
        "request more c-nodes than this machine physically contains (step req 4608, tl has 4096).\n"));
}

TEST_F(TlSearchTest, BusyHalfLeavesTheOtherHalf) {
    loadMachine();
    // The four BPs with z = 0 are taken: a request of four BPs lands on z = 1.
    model_.forEachBP([](cmTlBP* b) {
        // Character 3 of a name such as R010 is its z digit. Raising the virtual count of
        // exclusive makes the BP look taken to the search without any step running on it.
        if (b->name_.c_str()[3] == '0') b->exclusive.increaseVirtual(1);
    });
    step_.rq.size = 2048;
    ASSERT_EQ(run(search()), 0);
    EXPECT_EQ(got()->size_, 2048);
    for (TlBP* b : got()->bps) EXPECT_EQ(b->name_.c_str()[3], '1') << b->name_.c_str();
    // Four BPs have to be joined, so the result must also name wires.
    EXPECT_FALSE(got()->wires.empty());
    // The whole machine cannot be had.
    step_.rq.size = 4096;
    // 4096 c-nodes need all eight BPs and four of them are still taken. The size itself is within
    // the machine, so this is a refusal for lack of free BPs.
    EXPECT_EQ(run(search()), -1);
    EXPECT_FALSE(step_.reasons.empty());
}

TEST_F(TlSearchTest, ShapesAndRotations) {
    loadMachine();
    struct Case {
        Size3D shape;
        bool rotate;
        // Expected return value. The two refusals differ in their limit: a side of 12 breaks the
        // general limit of 11, while 3 is within that limit but longer than this machine's side of
        // 2.
        int r;
        const char* reason;
    } cases[] = {
        {Size3D(2, 1, 1), false, 0, nullptr},
        {Size3D(1, 2, 2), true, 0, nullptr},
        {Size3D(12, 1, 1), false, -1, "Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n"},
        {Size3D(3, 1, 1), false, -1, "shape 3x1x1 does not fit machine 2x2x2.\n"},
    };
    for (const Case& c : cases) {
        step_.reasons.clear();
        // Without this a case could read the partition found by the case before it.
        acc_.tlPartition(nullptr);
        step_.rq.shape = c.shape;
        step_.rq.rotate = c.rotate;
        EXPECT_EQ(run(search()), c.r) << c.shape.x_ << c.shape.y_ << c.shape.z_
                                      << ::testing::PrintToString(step_.reasons);
        if (c.reason) {
            EXPECT_TRUE(step_.hasReason(c.reason)) << c.reason;
        }
        if (c.r == 0) {
            EXPECT_EQ(got()->shape_, c.shape);
            // The size follows from the shape: 1x2x2 is 4 BPs, so 4 * 512 = 2048 c-nodes.
            EXPECT_EQ(got()->size_, c.shape.product() * 512);
        }
    }
    // With rotation a 1x2x1 request fits where only the x line is free.
    model_.forEachBP([](cmTlBP* b) {
        // The two BPs left free differ in x alone. Unrotated, 1x2x1 needs two neighbours along y,
        // and each such pair holds a taken BP; turned to 2x1x1 it fits exactly on R000 and R100.
        if (std::string(b->name_.c_str()) != "R000" && std::string(b->name_.c_str()) != "R100")
            b->exclusive.increaseVirtual(1);
    });
    acc_.tlPartition(nullptr);
    step_.rq.shape = Size3D(1, 2, 1);
    step_.rq.rotate = false;
    EXPECT_EQ(run(search()), -1);
    step_.rq.rotate = true;
    ASSERT_EQ(run(search()), 0);
    EXPECT_EQ(names(got()->bp_names_), "R000,R100");
}

TEST_F(TlSearchTest, ByNameChecksUsersAndOwnPartitions) {
    loadMachine("partition P1 bps=R000 state=ready owner=oxbar users=bob\n"
                "partition P2 bps=R001 state=ready owner=oxbar users=alice\n"
                "partition P3 bps=R010 state=ready description=\"Oxbarrow Partition\"\n");
    struct Case {
        // The step's owner is alice throughout. P1 lists another user, P2 lists her, P3 is refused
        // because it counts as reusable, and NOPE is not in the table.
        const char* name;
        int r;
        const char* reason;
    } cases[] = {
        {"P1", -1, "User \"alice\" is not allowed to use requested partition \"P1\".\n"},
        {"P2", 0, nullptr},
        {"P3", -1, "Explicitly requested reusable partition P3. Not allowed.\n"},
        {"NOPE", -1, "Requested partition NOPE not in QDB\n"},
    };
    for (const Case& c : cases) {
        step_.reasons.clear();
        acc_.tlPartition(nullptr);
        step_.rq.partition = c.name;
        step_.rq.size = 512;  // a name wins over a size
        EXPECT_EQ(run(search()), c.r) << c.name;
        if (c.reason) {
            EXPECT_TRUE(step_.hasReason(c.reason)) << c.reason;
        }
        if (c.r == 0) {
            EXPECT_EQ(std::string(got()->id_.c_str()), c.name);
        }
    }
    // A reservation's search checks who reserves, unless an administrator does.
    step_.rq.partition = "P1";
    // The owner of the step stays alice, so bob's success shows that the reserver is the one
    // compared with the partition's users. In the last entry the reserver is again not on the
    // list, but the administrator flag lets the search pass.
    for (const auto& [reserver, admin, r] :
         std::vector<std::tuple<const char*, bool, int>>{{"alice", false, -1}, {"bob", false, 0}, {"alice", true, 0}}) {
        acc_.tlPartition(nullptr);
        step_.rq.reserver = reserver;
        step_.rq.reserver_is_administrator = admin;
        EXPECT_EQ(search().schedule_torusline(step_, acc_, 1), r) << reserver << admin;
    }
}

TEST_F(TlSearchTest, HtcRoadChangesTheControlSystemOnlyForAStartNow) {
    loadMachine("partition F1 bps=R001 state=free owner=oxbar users=alice\n");
    step_.rq.partition = "F1";
    step_.rq.partition_type = TL_HTC_SMP;
    // A later time point (a top dog's): available, nothing booted.
    VirtualSpaces* vs = virtual_spaces();
    // The slots must exist before a time is written at index 1. With currentSpace and lastSpace
    // both 1, the search looks at the later time point alone.
    vs->growSpaceSlots(2);
    vs->numSpaces = 2;
    vs->setTimeAtVirtualSpace(1, clock_.now() + 100);
    vs->currentSpace = 1;
    vs->lastSpace = 1;
    ASSERT_EQ(run(search()), 0) << ::testing::PrintToString(step_.reasons);
    EXPECT_EQ(got()->state_, TL_PARTITION_FREE);
    // The request asks for TL_HTC_SMP, yet the partition keeps its type and its free state,
    // because it was found for later and not changed.
    EXPECT_EQ(got()->partition_type_, TL_HPC);
    // A reservation's search: nothing booted either.
    vs->currentSpace = 0;
    vs->lastSpace = 0;
    acc_.tlPartition(nullptr);
    step_.rq.reserver = "alice";
    ASSERT_EQ(search().schedule_torusline(step_, acc_, 1), 0);
    EXPECT_EQ(got()->partition_type_, TL_HPC);
    // A start now boots it in the requested mode.
    acc_.tlPartition(nullptr);
    // The reserver is still set from the step before, so it is the last argument, 0 instead of 1,
    // that makes this a start now. It comes last because it changes the partition's type and
    // owner, which the earlier checks need untouched.
    ASSERT_EQ(run(search()), 0) << ::testing::PrintToString(step_.reasons);
    EXPECT_EQ(got()->partition_type_, TL_HTC_SMP);
    EXPECT_EQ(std::string(got()->owner_.c_str()), "alice");
}

TEST_F(TlSearchTest, ANewPartitionKeepsTheRequestedType) {
    loadMachine();
    step_.rq.shape = Size3D(1, 1, 1);
    step_.rq.partition_type = TL_HTC_SMP;
    ASSERT_EQ(run(search()), 0);
    EXPECT_EQ(got()->partition_type_, TL_HTC_SMP);
    EXPECT_TRUE(got()->own_partition);
}

TEST_F(TlSearchTest, PreferTorusRoad) {
    loadMachine("partition M1 bps=R000 state=ready description=\"Oxbarrow Partition\"\n"
                "partition M2 bps=R011 ncs=N04 state=ready description=\"Oxbarrow Partition\"\n");
    step_.rq.connection = TL_PREFER_TORUS;
    // A small reusable MESH partition is taken at once.
    cmTlPartition* m2 = makeReusable("M2", TL_MESH, 32);
    ASSERT_NE(m2, nullptr);
    step_.rq.size = 32;
    ASSERT_EQ(run(search(true)), 0);
    EXPECT_EQ(got(), m2);
    // A reservation's search considers no reusable partition.
    acc_.tlPartition(nullptr);
    // The search still succeeds for the same 32 c-nodes, but with another partition than M2.
    ASSERT_EQ(search(true).schedule_torusline(step_, acc_, 1), 0);
    EXPECT_NE(got(), m2);

    // A larger reusable MESH partition is set aside; a TORUS partition found replaces it.
    cmTlPartition* m1 = makeReusable("M1", TL_MESH, 512);
    ASSERT_NE(m1, nullptr);
    // makeReusable leaves the shape alone, so the one-BP shape that goes with 512 c-nodes is set
    // by hand.
    m1->shape_ = Size3D(1, 1, 1);
    step_.rq.size = 512;
    acc_.tlPartition(nullptr);
    ASSERT_EQ(run(search(true)), 0);
    EXPECT_EQ(got()->connection_, TL_TORUS) << ::testing::PrintToString(step_.reasons);
    EXPECT_TRUE(got()->id_.empty());
    // With every wire busy no TORUS can be had: the MESH pass runs and the set-aside partition replaces
    // its result.
    model_.forEachWire([](cmTlWire* w) { w->exclusive.increaseVirtual(1); });
    acc_.tlPartition(nullptr);
    step_.reasons.clear();
    // Even a single BP needs its wires in and out of the switch to form a TORUS, while a one-BP
    // MESH uses no wire. With the wires taken, the MESH pass can therefore still succeed.
    ASSERT_EQ(run(search(true)), 0);
    EXPECT_EQ(got(), m1) << ::testing::PrintToString(step_.reasons);
}

TEST_F(TlSearchTest, ReusableListAndPrescheduleWeights) {
    loadMachine("partition A bps=R000 state=ready description=\"Oxbarrow Partition\"\n"
                "partition B bps=R001 state=ready description=\"Oxbarrow Partition\"\n"
                "partition C bps=R010 state=ready description=\"Oxbarrow Partition\"\n"
                "partition X bps=R011 state=ready\n");
    makeReusable("A", TL_MESH, 512);
    makeReusable("B", TL_TORUS, 512);
    cmTlPartition* c = makeReusable("C", TL_MESH, 512);
    c->external_job = "77";  // an outside job: never listed
    std::vector<cmTlPartition*> list;
    parts_.getReusablePartitions(list);
    // X is loaded but was not made reusable, and C carries an outside job, which leaves A and B.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::string(list[0]->id_.c_str()), "B");  // TORUS first
    EXPECT_EQ(std::string(list[1]->id_.c_str()), "A");

    // Three idle steps fitting both: the first claims B (3, then 4), the second A (4, then 3).
    std::vector<SearchStep> steps(3);
    // Holds pointers into steps. That vector has its final length from the start, so the addresses
    // stay valid.
    std::vector<TlSearchStep*> idle;
    for (SearchStep& s : steps) {
        s.rq.size = 512;
        s.rq.connection = TL_PREFER_TORUS;
        idle.push_back(&s);
    }
    TlSearch s = search(true);
    // The callback receives a step and the work to do for it. The test runs the work as it is,
    // with nothing set up around it.
    s.preschedule_torusline_reusable_partitions(idle, [](TlSearchStep&, auto&& f) { f(); });
    EXPECT_EQ(list[0]->reuse_weight, 4);
    EXPECT_EQ(list[1]->reuse_weight, 3);
    // The weight is also put on the partition's BP, where a candidate made of that BP can see what
    // it would disturb.
    EXPECT_EQ(bp("R001")->reuse_weight, 4);
    // No idle step: every one keeps 2.
    s.preschedule_torusline_reusable_partitions({}, [](TlSearchStep&, auto&& f) { f(); });
    // The earlier weights 4 and 3 are gone: a new pass sets the weights afresh and does not add to
    // the old ones.
    EXPECT_EQ(list[0]->reuse_weight, 2);
    EXPECT_EQ(list[1]->reuse_weight, 2);
}

TEST_F(TlSearchTest, ReusablePartitionsInTheVirtualBooks) {
    loadMachine("partition A bps=R000 state=ready description=\"Oxbarrow Partition\"\n"
                "partition B bps=R001 state=ready description=\"Oxbarrow Partition\"\n");
    makeReusable("A", TL_MESH, 512)->top_dog_interference = true;
    makeReusable("B", TL_MESH, 512);
    VirtualSpaces* vs = virtual_spaces();
    vs->growSpaceSlots(2);
    vs->numSpaces = 2;
    vs->setTimeAtVirtualSpace(1, clock_.now() + 100);
    // Reads how often a BP is taken at time slot i: 0 is free, 1 is taken once.
    auto at = [&](const char* b, int i) { return bp(b)->exclusive.getVirtual(i); };
    // A range past V0: the partition the top dog interferes with is taken at V0 only.
    vs->currentSpace = 0;
    vs->lastSpace = 1;
    // Mind the direction of the names: "decrease" lowers what is available, so the BPs' use counts
    // go up from 0 to 1, and "increase" takes that use back. The two calls have to be paired, or
    // the BPs stay taken.
    parts_.decreaseVirtualByReusablePartitions();
    // Read as R000 at slots 0 and 1, then R001 at slots 0 and 1. R000 belongs to A, which the top
    // dog interferes with, so its slot 1 stays 0; R001 is taken at both.
    EXPECT_EQ(std::vector<int>({at("R000", 0), at("R000", 1), at("R001", 0), at("R001", 1)}),
              std::vector<int>({1, 0, 1, 1}));
    // The caller's range must be the same after the call as before it.
    EXPECT_EQ(vs->lastSpace, 1);
    parts_.increaseVirtualByReusablePartitions();
    EXPECT_EQ(std::vector<int>({at("R000", 0), at("R000", 1), at("R001", 0), at("R001", 1)}),
              std::vector<int>({0, 0, 0, 0}));
    // V0 alone: both alike.
    vs->lastSpace = 0;
    parts_.decreaseVirtualByReusablePartitions();
    EXPECT_EQ(at("R000", 0), 1);
    EXPECT_EQ(at("R001", 0), 1);
    // A reusable partition in use over the range is skipped by the reuse road.
    step_.rq.size = 512;
    cmTlPartition* a = parts_.findPartition("A");
    a->exclusive.increaseVirtual(1);
    parts_.findPartition("B")->exclusive.increaseVirtual(1);
    TlSearch s = search(true);
    // Calls the reuse road directly, so there is no fallback to a newly composed partition that
    // would hide the refusal.
    EXPECT_EQ(s.schedule_torusline_by_reusable_partition(step_, acc_), -1);
    // The top-dog marks follow the top dog's names.
    parts_.setReusablePartitionTopDogInterference({string("B")});
    // Giving only B also clears the mark A had: the names replace the earlier marks instead of
    // adding to them.
    EXPECT_FALSE(a->top_dog_interference);
    EXPECT_TRUE(parts_.findPartition("B")->top_dog_interference);
}

TEST_F(TlSearchTest, ReuseWeightVectors) {
    loadMachine();
    auto make = [&](std::vector<std::pair<int, const char*>> ws) {
        // The caller owns the partition and deletes it.
        auto* p = new cmTlPartition(&model_);
        for (auto& [w, id] : ws) p->reuse_weight_vector_insert(w, string(id));
        return p;
    };
    struct Case {
        std::vector<std::pair<int, const char*>> best, cur;
        // True when the argument of the comparison is to replace the partition it is called on.
        // Each case here agrees with the number of weight-2 partitions: {2, 5} against {1, 5} has
        // one against none, so the second wins, and one against one keeps the first.
        bool curPreferred;
    } cases[] = {
        {{{2, "a"}, {5, "b"}}, {{1, "c"}, {5, "b"}}, true},
        {{{2, "a"}, {3, "b"}}, {{3, "b"}}, true},
        {{{3, "b"}}, {{2, "a"}, {3, "b"}}, false},
        {{{2, "a"}, {2, "b"}, {4, "c"}}, {{2, "a"}, {4, "c"}}, true},  // fewer weight-2 partitions
        {{{2, "a"}, {4, "c"}}, {{2, "b"}, {4, "c"}}, false},          // equal scores keep the earlier
        {{}, {{2, "a"}}, false},
        {{{2, "a"}}, {}, true},
    };
    for (const Case& c : cases) {
        cmTlPartition* b = make(c.best);
        cmTlPartition* u = make(c.cur);
        EXPECT_EQ(b->compare_reuse_weight_vector(u), c.curPreferred)
            << b->reuse_weight_vector_string().c_str() << " vs " << u->reuse_weight_vector_string().c_str();
        delete b;
        delete u;
    }
    cmTlPartition* p = make({{5, "x"}, {2, "y"}, {0, "z"}, {2, "y"}});
    // From the weights 5, 2, 0, 2 the list keeps 2 and 5 in rising order: weight 0 is left out,
    // and the second entry for "y" counts once, hence |W2|=1.
    EXPECT_EQ(std::string(p->reuse_weight_vector_string().c_str()), "{2, 5},|W2|=1,|W1|=0");
    delete p;
    p = make({});
    EXPECT_EQ(std::string(p->reuse_weight_vector_string().c_str()), "{},|W2|=0,|W1|=0");
    delete p;
}

// A candidate disturbs only the partitions its parts carry under a reuse weight, each named once, never
// itself.
TEST_F(TlSearchTest, InterferingPartitionsAreThoseUnderAReuseWeight) {
    loadMachine();
    struct Part {
        const char* bp;
        const char* partition;
        int weight;
    };
    struct Case {
        const char* name;
        std::vector<Part> parts;
        std::vector<std::string> interfering;
    } cases[] = {
        {"NoWeights", {{"R000", "A", 0}, {"R001", "B", 0}}, {}},
        {"OnlyTheWeighted", {{"R000", "A", 2}, {"R001", "B", 0}}, {"A"}},
        {"EachOnce", {{"R000", "A", 1}, {"R001", "A", 3}, {"R010", "B", 2}}, {"A", "B"}},
        {"NeverItself", {{"R000", "SELF", 2}, {"R001", "B", 2}}, {"B"}},
    };
    for (const Case& c : cases) {
        cmTlPartition p(&model_);
        p.id_ = "SELF";
        // The BPs belong to the shared model, so the weights and ids of the case before would
        // otherwise remain on them.
        model_.forEachBP([](cmTlBP* b) {
            b->reuse_weight = 0;
            b->partition_id_ = string();
        });
        for (const Part& part : c.parts) {
            cmTlBP* b = bp(part.bp);
            b->partition_id_ = part.partition;
            b->reuse_weight = part.weight;
            p.bps.push_back(b);
        }
        std::vector<string> got;
        p.get_interfering_partitions(got);
        std::vector<std::string> names;
        for (const string& g : got) names.push_back(g.c_str());
        EXPECT_EQ(names, c.interfering) << c.name;
    }
}

TEST_F(TlSearchTest, SmallPartitions) {
    loadMachine();
    struct Case {
        // A node card holds 32 c-nodes, so 64 takes 64 / 32 = 2 cards and 256 takes 8. Size 16 is
        // half a card: it takes one card and one I/O node.
        int size, cards, ions;
    } cases[] = {{16, 1, 1}, {32, 1, 0}, {64, 2, 0}, {128, 4, 0}, {256, 8, 0}};
    TlSearch s = search();
    for (const Case& c : cases) {
        acc_.tlPartition(nullptr);
        step_.rq.connection = TL_PREFER_TORUS;
        ASSERT_EQ(s.schedule_torusline_by_small(step_, c.size, acc_, 0), 0) << c.size;
        EXPECT_EQ(got()->size_, c.size);
        EXPECT_EQ(got()->small_, 1);
        // PREFER_TORUS is a wish, so it falls back to MESH here, whereas a plain TORUS request is
        // refused further down.
        EXPECT_EQ(got()->connection_, TL_MESH);
        EXPECT_EQ(got()->bps.size(), 1u);
        EXPECT_EQ(static_cast<int>(got()->node_cards.size()), c.cards);
        EXPECT_EQ(static_cast<int>(got()->io_nodes.size()), c.ions);
        EXPECT_TRUE(got()->id_.empty());
    }
    // A bad size and a TORUS request.
    EXPECT_EQ(s.schedule_torusline_by_small(step_, 48, acc_, 0), -1);
    step_.rq.connection = TL_TORUS;
    EXPECT_EQ(s.schedule_torusline_by_small(step_, 32, acc_, 0), -1);
    EXPECT_TRUE(step_.hasReason("tl_connection=TORUS not supported for small partitions.\n"));
    // Takes back the TORUS request, which would make the next search fail for the wrong reason.
    step_.rq.connection = TL_MESH;

    // Packing: a BP that already carries a small partition is tried first.
    bp("R101")->steps_running.increaseVirtual(1);
    bp("R101")->quarters[2].steps_running.increaseVirtual(1);
    acc_.tlPartition(nullptr);
    ASSERT_EQ(s.schedule_torusline_by_small(step_, 32, acc_, 0), 0);
    EXPECT_EQ(std::string(got()->bps[0]->name_.c_str()), "R101");
    // A quarter has four node cards, so quarter index 2 starts at card 2 * 4 = 8. The search thus
    // returns to the quarter already in use as well as to the BP.
    EXPECT_EQ(std::string(got()->node_cards[0]->name_.c_str()), "N08");
}

TEST_F(TlSearchTest, SmallPartitionRefusals) {
    loadMachine();
    TlSearch s = search();
    // A quarter with fewer than four node cards is refused; the next quarter serves.
    cmTlBP* first = bp("R000");
    // 128 c-nodes need the four cards of a whole quarter, and three are left in this one. The
    // quarter at index 0 is called "Q1" in the reason, and the next one starts at N04.
    first->quarters[0].node_cards.pop_back();
    ASSERT_EQ(s.schedule_torusline_by_small(step_, 128, acc_, 0), 0);
    EXPECT_TRUE(step_.hasReason("Quarter \"Q1\" of BP \"R000\" has fewer than 4 nodecards.\n"));
    EXPECT_EQ(std::string(got()->node_cards[0]->name_.c_str()), "N04");

    // Every BP held by a reservation: each one's reason, then none left.
    step_.reasons.clear();
    acc_.tlPartition(nullptr);
    model_.forEachBP([](cmTlBP* b) { b->reserved_whole.increaseVirtual(1); });
    EXPECT_EQ(s.schedule_torusline_by_small(step_, 32, acc_, 0), -1);
    EXPECT_TRUE(step_.hasReason("BP \"R000\" is set aside for advance reservation.\n"));
    EXPECT_TRUE(step_.hasReason("All BPs are busy and/or drained.\n"));
    // A failed search leaves the accumulator as it was cleared above.
    EXPECT_EQ(got(), nullptr);
}

}  // namespace
