// The simulated bridge through dlopen: the torus a machine line builds, state lines, partitions through
// their life cycle, injected failures (also arriving with a changed model file), the message lines, and bad
// model lines.
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "TlSimFixture.h"

using namespace tlcode;

namespace {

// The items of each element of a machine list (BPs, switches, wires), in order.
std::vector<rm_element_t*> elements(rm_element_t* h, int countCode) {
    // List codes come in threes: countCode answers the number, the next code the first element,
    // and the one after that each further element. The handle keeps the place, so asking for the
    // first starts the walk again and the same list can be read more than once.
    int n = 0;
    EXPECT_EQ(rm_get_data_p(h, countCode, &n), 0);
    std::vector<rm_element_t*> out;
    for (int i = 0; i < n; ++i) {
        rm_element_t* e = nullptr;
        EXPECT_EQ(rm_get_data_p(h, i == 0 ? countCode + 1 : countCode + 2, &e), 0);
        out.push_back(e);
    }
    // One past the last answers "not found", not a stale element.
    rm_element_t* past = nullptr;
    // An empty list is not asked: no first element was fetched, so there is no end to step past.
    if (n > 0) {
        EXPECT_NE(rm_get_data_p(h, countCode + 2, &past), 0);
    }
    // The elements belong to the list: callers free h, not these, and use them only before that.
    return out;
}

// A definition record: whole BPs, or the node cards of one BP.
rm_partition_t* definition(const char* id, std::vector<const char*> bps,
                           std::vector<const char*> cards = {}) {
    // The caller owns the record and frees it after adding it. The setters get only the address of
    // a value, strings included, so each variable has to have the type the item expects.
    rm_partition_t* p = nullptr;
    EXPECT_EQ(rm_new_partition_p(&p), 0);
    const char* owner = "oxbar";
    const char* desc = "Oxbarrow Partition";
    int conn = kBridgeTorus;
    EXPECT_EQ(rm_set_data_p(p, kPartitionId, &id), 0);
    EXPECT_EQ(rm_set_data_p(p, kPartitionOwner, &owner), 0);
    EXPECT_EQ(rm_set_data_p(p, kPartitionDescription, &desc), 0);
    EXPECT_EQ(rm_set_data_p(p, kPartitionConnection, &conn), 0);
    int n = static_cast<int>(bps.size());
    EXPECT_EQ(rm_set_data_p(p, kPartitionBPCount, &n), 0);
    for (size_t i = 0; i < bps.size(); ++i) {
        rm_BP_t* bp = nullptr;
        EXPECT_EQ(rm_new_BP_p(&bp), 0);
        EXPECT_EQ(rm_set_data_p(bp, kBPId, &bps[i]), 0);
        EXPECT_EQ(rm_set_data_p(p, i == 0 ? kPartitionFirstBP : kPartitionNextBP, &bp), 0);
        // The definition is added long after this, so the code relies on the setter having taken
        // in the BP's contents rather than this handle.
        rm_free_BP_p(bp);
    }
    if (!cards.empty()) {
        // One byte, not an int, to match the item, which the tests read back with byte(). It is
        // set only with node cards; a definition without them stands for whole BPs.
        unsigned char small = 1;
        EXPECT_EQ(rm_set_data_p(p, kPartitionSmall, &small), 0);
        for (size_t i = 0; i < cards.size(); ++i) {
            rm_nodecard_t* nc = nullptr;
            EXPECT_EQ(rm_new_nodecard_p(&nc), 0);
            EXPECT_EQ(rm_set_data_p(nc, kNodeCardId, &cards[i]), 0);
            EXPECT_EQ(rm_set_data_p(p, i == 0 ? kPartitionFirstNodeCard : kPartitionNextNodeCard, &nc), 0);
            rm_free_nodecard_p(nc);
        }
    }
    return p;
}

// Makes a fresh read on each call, which counts towards a boot delay, so an extra call can change
// the state that the next one sees.
int partitionState(const char* id) {
    rm_partition_t* p = nullptr;
    // -100 tells a partition that cannot be read from the -1 that s starts with.
    if (rm_get_partition_p(id, &p) != 0) return -100;
    int s = -1;
    rm_get_data_p(p, kPartitionState, &s);
    rm_free_partition_p(p);
    return s;
}

}  // namespace

TEST_F(TlSimTest, MachineLineBuildsAConsistentTorus) {
    struct Case {
        const char* size;
        int X, Y, Z;
    } cases[] = {{"2x2x2", 2, 2, 2}, {"1x1x1", 1, 1, 1}, {"3x1x2", 3, 1, 2}};
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string model = std::string("machine name=tl1 size=") + c.size + " bp=8x8x8 io=2\n";
        if (first) {
            load(model);
            first = false;
        } else {
            ASSERT_EQ(simLoad(model), 0) << simError();
        }
        rm_TL_t* tl = nullptr;
        ASSERT_EQ(rm_get_TL_p(&tl), 0);
        rm_size3D ms = triple(tl, kMachineSize), bs = triple(tl, kBPSize);
        EXPECT_EQ(ms.x * 100 + ms.y * 10 + ms.z, c.X * 100 + c.Y * 10 + c.Z);
        EXPECT_EQ(bs.x * bs.y * bs.z, 512);
        const int N = c.X * c.Y * c.Z;
        const int dims[3] = {c.X, c.Y, c.Z};
        int lines = 0;
        // A dimension of size 1 has no neighbour to be wired to; a larger one has one wire per BP,
        // closing the ring. For 3x1x2, N is 6, and X and Z give 6 + 6 = 12.
        for (int d : dims) lines += d > 1 ? N : 0;

        std::vector<rm_element_t*> bps = elements(tl, kBPCount);
        std::vector<rm_element_t*> sws = elements(tl, kSwitchCount);
        std::vector<rm_element_t*> wires = elements(tl, kWireCount);
        ASSERT_EQ(static_cast<int>(bps.size()), N);
        EXPECT_EQ(static_cast<int>(sws.size()), 3 * N);
        // Besides those, each of the 3 * N switches has two wires to its BP: for 3x1x2 that makes
        // 36 + 12 = 48.
        EXPECT_EQ(static_cast<int>(wires.size()), 2 * 3 * N + lines);

        // Every place of the grid holds one BP, named by its place; each has 16 node cards, 4 per quarter.
        std::set<std::string> names;
        std::set<int> places;
        for (rm_element_t* bp : bps) {
            rm_size3D l = triple(bp, kBPLocation);
            // Numbers the places in x, then y, then z order, so two BPs at one place would leave
            // fewer than N numbers. For 3x1x2, (2,0,1) gives 2 + 0 + 3 = 5.
            places.insert(l.x + c.X * l.y + c.X * c.Y * l.z);
            std::string id = text(bp, kBPId);
            names.insert(id);
            EXPECT_EQ(id, "R" + std::to_string(l.x) + std::to_string(l.y) + std::to_string(l.z));
            EXPECT_EQ(integer(bp, kBPState), kBridgeUp);
            EXPECT_EQ(integer(bp, kBPNodeCardFigure), 16);
            rm_nodecard_list_t* list = nullptr;
            ASSERT_EQ(rm_get_nodecards_p(id.c_str(), &list), 0);
            std::vector<rm_element_t*> cards = elements(list, kNodeCardCount);
            ASSERT_EQ(cards.size(), 16u);
            std::map<int, int> perQuarter;
            for (rm_element_t* nc : cards) {
                ++perQuarter[integer(nc, kNodeCardQuarter)];
                EXPECT_EQ(integer(nc, kNodeCardIONodeCount), 2);
            }
            EXPECT_EQ(perQuarter,
                      (std::map<int, int>{{kBridgeQ1, 4}, {kBridgeQ2, 4}, {kBridgeQ3, 4}, {kBridgeQ4, 4}}));
            EXPECT_EQ(text(elements(cards[4], kNodeCardIONodesInPartition)[1], kIONodeId), "J01");
            rm_free_nodecard_list_p(list);
        }
        EXPECT_EQ(static_cast<int>(names.size()), N);
        EXPECT_EQ(static_cast<int>(places.size()), N);

        // One switch per BP and dimension.
        std::map<std::string, int> switchDim;
        for (rm_element_t* s : sws) {
            std::string id = text(s, kSwitchId);
            switchDim[id] = integer(s, kSwitchDimension);
            // A switch id is its dimension letter and an underscore before the BP id, as in
            // X_R000, so dropping two characters leaves the BP.
            EXPECT_EQ(id.substr(2), text(s, kSwitchBPId));
        }
        EXPECT_EQ(static_cast<int>(switchDim.size()), 3 * N);

        // Every wire joins known components; a switch-to-switch wire stays in its dimension and goes from
        // the plus side (S2) to the next BP's minus side (S3), and each switch has one such wire out and in.
        std::map<std::string, int> out, in;
        for (rm_element_t* w : wires) {
            rm_element_t* from = handle(w, kWireFromPort);
            rm_element_t* to = handle(w, kWireToPort);
            std::string f = text(from, kPortComponentId), t = text(to, kPortComponentId);
            bool fs = switchDim.count(f) > 0, ts = switchDim.count(t) > 0;
            EXPECT_TRUE(fs || names.count(f)) << f;
            EXPECT_TRUE(ts || names.count(t)) << t;
            EXPECT_TRUE(fs || ts) << "a wire between two BPs";
            if (fs && ts) {
                EXPECT_EQ(switchDim[f], switchDim[t]);
                EXPECT_EQ(integer(from, kPortId), kBridgePortS2);
                EXPECT_EQ(integer(to, kPortId), kBridgePortS3);
                ++out[f], ++in[t];
            }
        }
        for (const auto& [sw, dim] : switchDim) {
            // The dimension codes follow each other from kBridgeDimX, so the difference is an
            // index into dims. Looking up a switch without such a wire creates a 0 in the map,
            // which is what size 1 expects.
            int size = dims[dim - kBridgeDimX];
            EXPECT_EQ(out[sw], size > 1 ? 1 : 0) << sw;
            EXPECT_EQ(in[sw], size > 1 ? 1 : 0) << sw;
        }
        EXPECT_EQ(rm_free_TL_p(tl), 0);
    }
}

TEST_F(TlSimTest, StateLinesChangeTheComponents) {
    load(
        "machine name=tl1 size=2x1x1 bp=8x8x8\n"
        "bp R100 state=down\n"
        "bp R000 figure=15 sdb=1\n"
        "nodecard R000-N04 state=error sdb=1\n"
        "switch Y_R000 state=missing\n"
        "wire X_R000_R100 state=3\n");
    rm_TL_t* tl = nullptr;
    ASSERT_EQ(rm_get_TL_p(&tl), 0);
    // The handles in these maps point into tl, so all the checks through them come before it is
    // freed.
    std::map<std::string, rm_element_t*> bps, sws, wires;
    for (rm_element_t* e : elements(tl, kBPCount)) bps[text(e, kBPId)] = e;
    for (rm_element_t* e : elements(tl, kSwitchCount)) sws[text(e, kSwitchId)] = e;
    for (rm_element_t* e : elements(tl, kWireCount)) wires[text(e, kWireId)] = e;
    EXPECT_EQ(integer(bps["R100"], kBPState), kBridgeDown);
    // The line for R000 sets other items only, and a state that is not given stays up.
    EXPECT_EQ(integer(bps["R000"], kBPState), kBridgeUp);
    EXPECT_EQ(integer(bps["R000"], kBPNodeCardFigure), 15);
    EXPECT_EQ(byte(bps["R000"], kBPSDB), 1);
    EXPECT_EQ(integer(sws["Y_R000"], kSwitchState), kBridgeMissing);
    EXPECT_EQ(integer(sws["X_R000"], kSwitchState), kBridgeUp);
    // A state may be a name or a number: 3 reads back as kBridgeError. Only the named direction
    // changes; the wire back from R100 stays up.
    EXPECT_EQ(integer(wires["X_R000_R100"], kWireState), kBridgeError);
    EXPECT_EQ(integer(wires["X_R100_R000"], kWireState), kBridgeUp);
    rm_free_TL_p(tl);
    rm_nodecard_list_t* list = nullptr;
    ASSERT_EQ(rm_get_nodecards_p("R000", &list), 0);
    std::vector<rm_element_t*> cards = elements(list, kNodeCardCount);
    EXPECT_EQ(integer(cards[4], kNodeCardState), kBridgeError);
    EXPECT_EQ(byte(cards[4], kNodeCardSDB), 1);
    EXPECT_EQ(integer(cards[5], kNodeCardState), kBridgeUp);
    rm_free_nodecard_list_p(list);
    EXPECT_EQ(rm_get_nodecards_p("R999", &list), kRmNotFound);
}

TEST_F(TlSimTest, PartitionLifeCycle) {
    load(
        "machine name=tl1 size=2x2x2 bp=8x8x8\n"
        "partition P1 bps=R000,R001 state=ready type=HPC connection=torus owner=oxbar users=alice "
        "description=\"Oxbarrow Partition\"\n"
        "partition S1 bps=R100 ncs=N00,N01 owner=bob type=HTC_VN\n");

    // Defined partitions read back with their items; a booted one marks its BPs.
    rm_partition_t* p = nullptr;
    ASSERT_EQ(rm_get_partition_p("P1", &p), 0);
    EXPECT_EQ(integer(p, kPartitionState), kBridgePartReady);
    EXPECT_EQ(text(p, kPartitionOwner), "oxbar");
    EXPECT_EQ(text(p, kPartitionDescription), "Oxbarrow Partition");
    EXPECT_EQ(integer(p, kPartitionConnection), kBridgeTorus);
    // Matches 16 node cards of 2 I/O nodes each, the number a card has here although the machine
    // line gives no io.
    EXPECT_EQ(integer(p, kPartitionPsetsPerBP), 32);
    EXPECT_EQ(integer(p, kPartitionBPCount), 2);
    // The next BP is asked for without the first, and on a fresh record that answers the second
    // one.
    EXPECT_EQ(text(handle(p, kPartitionNextBP), kBPId), "R001");
    EXPECT_EQ(integer(p, kPartitionUserCount), 1);
    EXPECT_EQ(text(p, kPartitionFirstUser), "alice");
    rm_free_partition_p(p);
    ASSERT_EQ(rm_get_partition_p("S1", &p), 0);
    EXPECT_EQ(byte(p, kPartitionSmall), 1);
    // The type given as HTC_VN is read back as a one-letter mode.
    EXPECT_EQ(text(p, kPartitionMode), "v");
    EXPECT_EQ(integer(p, kPartitionNodeCardCount), 2);
    rm_element_t* card = handle(p, kPartitionFirstNodeCard);
    EXPECT_EQ(text(card, kNodeCardId), "N00");
    EXPECT_EQ(integer(card, kNodeCardIONodesInPartition), 2);
    rm_free_partition_p(p);

    // A new definition; its id once more is a duplicate (-6).
    rm_partition_t* def = definition("OX1", {"R010", "R011"});
    // Adding does not use the record up: the same one is added again to get the duplicate, and the
    // test still frees it.
    EXPECT_EQ(rm_add_partition_p(def), 0);
    EXPECT_EQ(rm_add_partition_p(def), kRmDuplicate);
    rm_free_partition_p(def);
    rm_partition_t* bad = definition("OX2", {"R999"});
    EXPECT_EQ(rm_add_partition_p(bad), kRmNotFound);
    rm_free_partition_p(bad);
    EXPECT_EQ(partitionState("OX1"), kBridgePartFree);

    // Lists select by a mask of states.
    auto listed = [](int mask) {
        rm_partition_list_t* l = nullptr;
        EXPECT_EQ(rm_get_partitions_p(mask, &l), 0);
        std::vector<std::string> ids;
        for (rm_element_t* e : elements(l, kPartListCount)) ids.push_back(text(e, kPartitionId));
        rm_free_partition_list_p(l);
        return ids;
    };
    // The order is that of definition, the model's partitions first. OX2 is not there, since a
    // refused definition leaves nothing behind.
    EXPECT_EQ(listed(kPartitionMaskAll), (std::vector<std::string>{"P1", "S1", "OX1"}));
    // Each state is one bit, 1 shifted by its code; S1 and OX1 are free and so fall outside this
    // mask.
    EXPECT_EQ(listed(1 << kBridgePartReady), (std::vector<std::string>{"P1"}));

    // Boot: ready at once, the BPs show it; a second boot, or one that shares hardware, is refused.
    EXPECT_EQ(pm_create_partition_p("OX1"), 0);
    EXPECT_EQ(partitionState("OX1"), kBridgePartReady);
    EXPECT_EQ(pm_create_partition_p("OX1"), kRmWrongState);
    rm_partition_t* overlap = definition("OX3", {"R011"});
    // Definitions may share hardware: R011 is also in OX1, but the clash counts only at boot, and
    // only while the other is booted.
    EXPECT_EQ(rm_add_partition_p(overlap), 0);
    rm_free_partition_p(overlap);
    EXPECT_EQ(pm_create_partition_p("OX3"), kRmBusy);
    rm_TL_t* tl = nullptr;
    ASSERT_EQ(rm_get_TL_p(&tl), 0);
    for (rm_element_t* bp : elements(tl, kBPCount)) {
        std::string id = text(bp, kBPId);
        // S1 has R100, but it is not booted, so that BP is expected unmarked like the unused ones.
        std::string want = id == "R010" || id == "R011" ? "OX1" : id == "R000" || id == "R001" ? "P1" : "";
        EXPECT_EQ(text(bp, kBPPartitionId), want) << id;
        EXPECT_EQ(integer(bp, kBPPartitionState), want.empty() ? 0 : kBridgePartReady) << id;
    }
    rm_free_TL_p(tl);

    // Users, owner and mode.
    EXPECT_EQ(rm_add_part_user_p("OX1", "carol"), 0);
    EXPECT_EQ(rm_remove_part_user_p("OX1", "dave"), kRmNotFound);
    EXPECT_EQ(rm_modify_partition_p("OX1", kModifyOwner, "carol"), 0);
    // s is a valid mode but cannot be set while OX1 is booted. x is bad input even then, so the
    // value is checked before the state. The owner, by contrast, can be changed on a booted
    // partition.
    EXPECT_EQ(rm_modify_partition_p("OX1", kModifyMode, "s"), kRmWrongState);
    EXPECT_EQ(rm_modify_partition_p("OX1", kModifyMode, "x"), kRmBadInput);
    ASSERT_EQ(rm_get_partition_p("OX1", &p), 0);
    EXPECT_EQ(text(p, kPartitionOwner), "carol");
    EXPECT_EQ(text(p, kPartitionFirstUser), "carol");
    rm_free_partition_p(p);

    // Destroy frees it (once); a booted definition cannot be removed, a free one can.
    EXPECT_EQ(rm_remove_partition_p("OX1"), kRmWrongState);
    EXPECT_EQ(pm_destroy_partition_p("OX1"), 0);
    EXPECT_EQ(partitionState("OX1"), kBridgePartFree);
    EXPECT_EQ(pm_destroy_partition_p("OX1"), kRmWrongState);
    // Refused before, this boot works now because destroying OX1 set R011 free.
    EXPECT_EQ(pm_create_partition_p("OX3"), 0);
    EXPECT_EQ(rm_remove_partition_p("OX1"), 0);
    EXPECT_EQ(partitionState("OX1"), -100);
    EXPECT_EQ(pm_create_partition_p("OX1"), kRmNotFound);
}

TEST_F(TlSimTest, SmallPartitionsShareABPButNotANodeCard) {
    load("machine name=tl1 size=1x1x1 bp=8x8x8 io=2\n");
    rm_partition_t* a = definition("A", {"R000"}, {"N00"});
    rm_partition_t* b = definition("B", {"R000"}, {"N01", "N02"});
    rm_partition_t* c = definition("C", {"R000"}, {"N02"});
    rm_partition_t* whole = definition("W", {"R000"});
    for (rm_partition_t* p : {a, b, c, whole}) {
        EXPECT_EQ(rm_add_partition_p(p), 0);
        rm_free_partition_p(p);
    }
    EXPECT_EQ(pm_create_partition_p("A"), 0);
    EXPECT_EQ(pm_create_partition_p("B"), 0);
    // C wants N02, which B has booted, and W wants the whole BP, of which A and B hold cards. A
    // and B get along because their cards differ.
    EXPECT_EQ(pm_create_partition_p("C"), kRmBusy);
    EXPECT_EQ(pm_create_partition_p("W"), kRmBusy);
    // The booted small partitions mark their node cards and I/O nodes, not the BP.
    rm_nodecard_list_t* list = nullptr;
    ASSERT_EQ(rm_get_nodecards_p("R000", &list), 0);
    std::vector<rm_element_t*> cards = elements(list, kNodeCardCount);
    // Cards are listed in the order of their ids, so index 2 is N02 of B and index 3 a card that
    // no booted partition has.
    EXPECT_EQ(text(cards[0], kNodeCardPartitionId), "A");
    EXPECT_EQ(text(cards[2], kNodeCardPartitionId), "B");
    EXPECT_EQ(text(cards[3], kNodeCardPartitionId), "");
    EXPECT_EQ(text(elements(cards[1], kNodeCardIONodesInPartition)[1], kIONodePartitionId), "B");
    rm_free_nodecard_list_p(list);
    rm_TL_t* tl = nullptr;
    ASSERT_EQ(rm_get_TL_p(&tl), 0);
    EXPECT_EQ(text(elements(tl, kBPCount)[0], kBPPartitionId), "");
    rm_free_TL_p(tl);
}

TEST_F(TlSimTest, BootDelayCountsPartitionReads) {
    load("machine name=tl1 size=1x1x1 bp=8x8x8 boot_delay=2\npartition P bps=R000\n");
    ASSERT_EQ(pm_create_partition_p("P"), 0);
    // Time does not matter: with boot_delay=2 the first read still finds the boot under way and
    // the second finds it ready.
    EXPECT_EQ(partitionState("P"), kBridgePartConfiguring);
    EXPECT_EQ(partitionState("P"), kBridgePartReady);
    EXPECT_EQ(partitionState("P"), kBridgePartReady);
}

TEST_F(TlSimTest, InjectedFailuresAndAChangedModelFile) {
    // Has no fail or bp lines, so each later writeModel that starts with it drops the earlier
    // ones.
    const std::string machine =
        "machine name=tl1 size=2x1x1 bp=8x8x8\npartition P1 bps=R000\npartition P2 bps=R100\n";
    load(machine + "fail pm_create_partition * -1 count=1\nfail rm_add_partition OX9 -4\n");
    // count=1: the first boot of any partition fails, the next succeeds.
    EXPECT_EQ(pm_create_partition_p("P1"), -1);
    EXPECT_EQ(pm_create_partition_p("P1"), 0);
    // A named target fails that id for ever, and only it.
    rm_partition_t* def = definition("OX9", {"R100"});
    EXPECT_EQ(rm_add_partition_p(def), -4);
    EXPECT_EQ(rm_add_partition_p(def), -4);
    rm_free_partition_p(def);
    def = definition("OX8", {"R100"});
    EXPECT_EQ(rm_add_partition_p(def), 0);
    rm_free_partition_p(def);

    // Mid-run the file brings a BP down and fails the next boot of P2; partitions stay as they are.
    writeModel(machine + "bp R100 state=down\nfail pm_create_partition P2 -3 count=1\n");
    // No reload call is needed: the next bridge call takes in the changed file. P1 was booted
    // before the change and its mark stays, although the file gives it no state.
    rm_TL_t* tl = nullptr;
    ASSERT_EQ(rm_get_TL_p(&tl), 0);
    std::vector<rm_element_t*> bps = elements(tl, kBPCount);
    EXPECT_EQ(integer(bps[1], kBPState), kBridgeDown);
    EXPECT_EQ(text(bps[0], kBPPartitionId), "P1");
    rm_free_TL_p(tl);
    // An injected failure comes before the bridge's own checks: the rule answers -3 first, and
    // once its count is used up the down BP gives the wrong-state code.
    EXPECT_EQ(pm_create_partition_p("P2"), -3);
    EXPECT_EQ(pm_create_partition_p("P2"), kRmWrongState);  // its BP is down
    def = definition("OX9", {"R100"});
    EXPECT_EQ(rm_add_partition_p(def), 0);  // the old rule went with the old file
    rm_free_partition_p(def);

    // The BP back up: the state lines of the new file replace the old ones.
    writeModel(machine);
    EXPECT_EQ(pm_create_partition_p("P2"), 0);

    // Failing reads of an item, and a failing machine read.
    writeModel(machine + "fail rm_get_data 2001 -2 count=1\nfail rm_get_TL * -4 count=1\n");
    EXPECT_EQ(rm_get_TL_p(&tl), -4);
    ASSERT_EQ(rm_get_TL_p(&tl), 0);
    int state = 0;
    // For rm_get_data the target is an item code: reading kBPState meets the rule for 2001, while
    // the reads inside elements() pass. count=1 is used up by this first read.
    EXPECT_EQ(rm_get_data_p(elements(tl, kBPCount)[0], kBPState, &state), -2);
    EXPECT_EQ(rm_get_data_p(elements(tl, kBPCount)[0], kBPState, &state), 0);
    rm_free_TL_p(tl);
}

TEST_F(TlSimTest, MessageLinesFollowTheLevel) {
    load("machine name=tl1 size=1x1x1 bp=8x8x8\npartition P bps=R000\nfail rm_remove_partition * -1\n");
    std::string path = dir_ + "/messages";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    // At level 1 the boot just below leaves no line and the injected error does; level 2 then lets
    // the destroy through, so two lines are expected from three calls.
    ASSERT_EQ(setSayMessageParams_p(f, 1), 0);
    EXPECT_EQ(pm_create_partition_p("P"), 0);   // a change: level 2
    EXPECT_EQ(rm_remove_partition_p("P"), -1);  // an error: level 1
    ASSERT_EQ(setSayMessageParams_p(f, 2), 0);
    // Works because the failed removal left P in place and still booted.
    EXPECT_EQ(pm_destroy_partition_p("P"), 0);
    // Takes the stream away from the bridge before fclose, or a later message would go to a closed
    // file.
    ASSERT_EQ(setSayMessageParams_p(nullptr, 0), 0);
    std::fclose(f);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{"tlsim: rm_remove_partition P: injected failure rc=-1",
                                               "tlsim: pm_destroy_partition P: freed"}));
}

TEST_F(TlSimTest, BadModelLinesNameTheLineAndChangeNothing) {
    load("machine name=tl1 size=2x1x1 bp=8x8x8\n");
    const std::string m = "machine name=tl1 size=1x1x1 bp=8x8x8\n";
    // line is what simLoad answers, 0 standing for success, and why is a part of the message. A
    // missing machine line is noticed only at the end of the file: one comment and one blank line
    // give 3, one past the last.
    struct Case {
        std::string model;
        int line;
        const char* why;
    } cases[] = {
        {"bp R000 state=down\n" + m, 1, "no machine line before it"},
        {"# only a comment\n\n", 3, "no machine line"},
        {"machine name=tl1 size=2x2 bp=8x8x8\n", 1, "size is not"},
        {"machine size=1x1x1 bp=8x8x8\n", 1, "name, size and bp are needed"},
        {"machine name=tl1 size=1x1x1 bp=8x8x8 colour=red\n", 1, "unknown key \"colour\""},
        {"machine name=tl1 size=1x1x1 bp=8x8x8 io=0\n", 1, "io is not"},
        {m + m, 2, "a second machine line"},
        {m + "# fine\nbp R100 state=down\n", 3, "no BP R100"},
        {m + "bp R000 state=sleepy\n", 2, "bad state \"sleepy\""},
        {m + "bp R000 down\n", 2, "\"down\" is not key=value"},
        {m + "nodecard R000-N16 state=down\n", 2, "no node card R000-N16"},
        {m + "wire X_R000_R100 state=3\n", 2, "no wire X_R000_R100"},
        {m + "partition P1 bps=R000,R100\n", 2, "no BP R100"},
        {m + "partition P1 bps=R000\npartition P1 bps=R000\n", 3, "defined twice"},
        {m + "partition P1 bps=R000 type=FAST\n", 2, "bad type"},
        {m + "partition P1 bps=R000 ions=N00-J07\n", 2, "no I/O node N00-J07"},
        {m + "fail pm_boot * -1\n", 2, "no bridge call pm_boot"},
        {m + "fail pm_create_partition * 0\n", 2, "non-zero"},
        {m + "fail pm_create_partition *\n", 2, "needs a call, a target and a status"},
        {m + "fail pm_create_partition * -1 count=0\n", 2, "count is not"},
        {m + "frobnicate\n", 2, "unknown line kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(simLoad(c.model), c.line);
        std::string err = simError();
        EXPECT_NE(err.find(model_ + ":" + std::to_string(c.line) + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
    // The model loaded first still answers.
    rm_TL_t* tl = nullptr;
    ASSERT_EQ(rm_get_TL_p(&tl), 0);
    // Two BPs are those of the first load; m would give one, so no rejected model was taken over,
    // not even its good lines.
    EXPECT_EQ(integer(tl, kBPCount), 2);
    rm_free_TL_p(tl);
    EXPECT_EQ(simLoad(m), 0);
    // A good load also clears the message of the last bad one.
    EXPECT_EQ(simError(), "");
}

TEST_F(TlSimTest, ControlSystemJobsAreListedByStateMask) {
    load(
        "machine name=tl1 size=1x1x1 bp=8x8x8\npartition P bps=R000\n"
        "job J1 partition=P state=3 number=17\njob J2 state=0\n");
    auto listed = [](int mask) {
        rm_job_list_t* l = nullptr;
        EXPECT_EQ(rm_get_jobs_p(mask, &l), 0);
        std::vector<std::string> out;
        for (rm_element_t* j : elements(l, kJobListCount))
            out.push_back(text(j, kJobId) + "/" + text(j, kJobPartitionId) + "/" +
                          std::to_string(integer(j, kJobState)) + "/" + std::to_string(integer(j, kJobDbId)));
        EXPECT_EQ(rm_free_job_list_p(l), 0);
        return out;
    };
    // 4095 has the lowest 12 bits set and so takes in states 0 to 11. J2 was given no number and
    // reads back 2, which is its place among the job lines.
    EXPECT_EQ(listed(4095), (std::vector<std::string>{"J1/P/3/17", "J2//0/2"}));
    EXPECT_EQ(listed(1 << 3), (std::vector<std::string>{"J1/P/3/17"}));
    // A handle that is not one the bridge handed out is refused, not freed.
    rm_job_list_t* l = nullptr;
    ASSERT_EQ(rm_get_jobs_p(4095, &l), 0);
    // An element of the list is a handle too, but not one to free as a list. It is refused without
    // harm to the list, which the next line frees.
    EXPECT_EQ(rm_free_job_list_p(elements(l, kJobListCount)[0]), kRmBadInput);
    EXPECT_EQ(rm_free_job_list_p(l), 0);
}

TEST_F(TlSimTest, ABootedPartitionMarksTheWiresItsSwitchSettingsUse) {
    load("machine name=tl1 size=2x1x1 bp=8x8x8\n");
    // X_R000 takes the signal in from its BP (S0) and sends it on to R100 (S2).
    rm_partition_t* p = definition("OX1", {"R000", "R100"});
    rm_switch_t* sw = nullptr;
    ASSERT_EQ(rm_new_switch_p(&sw), 0);
    const char* id = "X_R000";
    int one = 1;
    EXPECT_EQ(rm_set_data_p(sw, kSwitchId, &id), 0);
    EXPECT_EQ(rm_set_data_p(sw, kSwitchConnCount, &one), 0);
    // The port the signal leaves by comes first, then the one it enters by.
    rm_connection conn{kBridgePortS2, kBridgePortS0, nullptr, 0};
    EXPECT_EQ(rm_set_data_p(sw, kSwitchFirstConn, &conn), 0);
    EXPECT_EQ(rm_set_data_p(p, kPartitionSwitchCount, &one), 0);
    EXPECT_EQ(rm_set_data_p(p, kPartitionFirstSwitch, &sw), 0);
    rm_free_switch_p(sw);
    ASSERT_EQ(rm_add_partition_p(p), 0);
    rm_free_partition_p(p);

    // Reads the machine anew and keeps only wires with a partition. It also checks the switch:
    // X_R000 shows its connection only while wires are marked, so a setting that is defined but
    // not booted does not appear in the machine.
    auto marks = [&]() {
        rm_TL_t* tl = nullptr;
        EXPECT_EQ(rm_get_TL_p(&tl), 0);
        std::map<std::string, std::string> out;
        for (rm_element_t* w : elements(tl, kWireCount)) {
            std::string part = text(w, kWirePartitionId);
            if (!part.empty()) out[text(w, kWireId)] = part;
        }
        for (rm_element_t* s : elements(tl, kSwitchCount)) {
            if (text(s, kSwitchId) == "X_R000") {
                EXPECT_EQ(integer(s, kSwitchConnCount), out.empty() ? 0 : 1);
            }
        }
        rm_free_TL_p(tl);
        return out;
    };
    EXPECT_TRUE(marks().empty());  // defined, not booted
    ASSERT_EQ(pm_create_partition_p("OX1"), 0);
    // S2 accounts for the wire to R100 and S0 for the one coming in from the BP. X_R100_R000 is
    // not marked, as the definition sets no switch on R100.
    EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"X_R000_R100", "OX1"}, {"X_R000_in", "OX1"}}));
    // The definition reads back with its switch setting.
    ASSERT_EQ(rm_get_partition_p("OX1", &p), 0);
    rm_element_t* s = handle(p, kPartitionFirstSwitch);
    EXPECT_EQ(text(s, kSwitchBPId), "R000");
    rm_connection back{};
    ASSERT_EQ(rm_get_data_p(s, kSwitchFirstConn, &back), 0);
    EXPECT_EQ(back.to_port, kBridgePortS2);
    EXPECT_EQ(back.from_port, kBridgePortS0);
    EXPECT_STREQ(back.part_id, "OX1");
    // part_id comes back as a string the caller owns, allocated with malloc, so it is freed apart
    // from the partition.
    std::free(back.part_id);
    rm_free_partition_p(p);
    ASSERT_EQ(pm_destroy_partition_p("OX1"), 0);
    EXPECT_TRUE(marks().empty());
}
