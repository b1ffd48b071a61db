// The links, BP order, wire indices and wiring search of models written by the tests.
#include <gtest/gtest.h>

#include "TlModelBuilder.h"

namespace {

// ---- links ----

TEST(TlLinks, ConsistentTorusLinksEveryEnd) {
    TlModelBuilder b(2, 2, 2);
    b.torus();
    ASSERT_EQ(b.setup(), 0);
    cmTlBP* bp = b.bp(0, 0, 0);
    // Follows the links in both directions: the switch must lead back to its BP, the wire into the
    // switch must end there, and the wire out of it must start there.
    for (auto d : {TL_DIM_X, TL_DIM_Y, TL_DIM_Z}) {
        ASSERT_NE(bp->getSwitch(d), nullptr);
        EXPECT_EQ(bp->getSwitch(d)->bp, bp);
        EXPECT_EQ(bp->toSwitchWire(d)->toSwitch(), bp->getSwitch(d));
        EXPECT_EQ(bp->fromSwitchWire(d)->fromSwitch(), bp->getSwitch(d));
    }
    cmTlWire* ring = b.findWire("X_R000_R100");
    // A ring wire runs from switch to switch, so neither end is a BP. The "_in" wire starts at the
    // BP and the "_out" wire ends at it: the names are seen from the switch.
    EXPECT_FALSE(ring->isFromBP());
    EXPECT_FALSE(ring->isToBP());
    EXPECT_EQ(ring->toSwitch()->bp, b.bp(1, 0, 0));
    EXPECT_TRUE(b.findWire("X_R000_in")->isFromBP());
    EXPECT_TRUE(b.findWire("X_R000_out")->isToBP());
    EXPECT_EQ(b.findWire("Y_R000_in")->tlDimension(), TL_DIM_Y);
}

TEST(TlLinks, RefusesWhatCannotBeLinked) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        // Expected result of the set-up: 4 when both ends are known but may not be joined, 1 when
        // an end's name is unknown.
        int rc;
    } cases[] = {
        {"two BPs", "R000", "R100", 4},
        {"switches of two dimensions", "X_R000", "Y_R100", 4},
        {"an unknown from-end", "Q_R000", "X_R000", 1},
        {"an unknown to-end", "X_R000", "nowhere", 1},
    };
    for (const Case& c : cases) {
        // A new model for each case, so that one bad wire cannot affect the next set-up. The torus
        // itself is valid, which leaves the added wire as the cause of the failure.
        TlModelBuilder b(2, 1, 1);
        b.torus();
        b.wire("bad", c.from, c.to);
        EXPECT_EQ(b.setup(), c.rc) << c.what;
    }
    TlModelBuilder b(1, 1, 1);
    b.torus();
    auto* lost = new cmTlSwitch();
    lost->name_ = "X_R999";
    lost->bp_id_ = "R999";
    ContextList<TlSwitch>::cursor_t cur = nullptr;
    // Puts the switch straight into the model's list, since its BP R999 does not exist in this
    // 1x1x1 model.
    b.m.switches_.insert_last(lost, cur);
    EXPECT_EQ(b.setup(), 1) << "a switch of an unknown BP";
}

TEST(TlLinks, AnIdOfBothASwitchAndABPIsTheSwitch) {
    TlModelBuilder b(1, 1, 1);
    // A switch that bears the BP's name: the wire's end is the switch.
    auto* twin = new cmTlSwitch();
    twin->name_ = "R000";
    twin->bp_id_ = "R000";
    twin->dimension_ = TL_DIM_X;
    ContextList<TlSwitch>::cursor_t cur = nullptr;
    b.m.switches_.insert_last(twin, cur);
    // The wire's end is looked up by name, so the twin has to be in this map as well as in the
    // list. The name R000 then stands for both the twin and the BP.
    b.m.switch_by_name_["R000"] = twin;
    cmTlWire* w = b.wire("w", "R000", "X_R000");
    ASSERT_EQ(b.setup(), 0);
    EXPECT_EQ(w->fromSwitch(), twin);
    EXPECT_FALSE(w->isFromBP());
}

TEST(TlLinks, BadMidplaneIsTheOneTheWiresInErrorShare) {
    struct Case {
        // The two lists are read in pairs: from[i] and to[i] are the ends of one wire in error.
        std::vector<string> from, to;
        const char* down;  // "" for none
    } cases[] = {
        {{"X_R000", "X_R000", "X_R100"}, {"X_R100", "X_R200", "X_R300"}, "R100"},  // A-B, A-C, B-D
        {{"X_R000", "X_R200"}, {"X_R100", "X_R300"}, ""},                          // two midplanes each
        {{"X_R000"}, {"X_R100"}, ""},                                              // one wire alone
        {{"X_R000", "X_R100"}, {"X_R100", "X_R000"}, ""},                          // the same two midplanes
    };
    for (const Case& c : cases) {
        TlModelBuilder b(4, 1, 1);
        b.torus();
        ASSERT_EQ(b.setup(), 0);
        b.m.find_bad_midplane_by_wires(c.from, c.to);
        // Checks all four BPs, so that marking a wrong one is noticed too. With an empty expected
        // name no BP matches and each must still be up.
        for (int x = 0; x < 4; ++x) {
            const bool down = b.bp(x, 0, 0)->name_ == c.down;
            EXPECT_EQ(b.bp(x, 0, 0)->state_, down ? TL_COMPONENT_ERROR : TL_COMPONENT_UP)
                << x << " " << c.down;
        }
    }
}

// ---- BP order ----

TEST(TlOrder, XFollowsTheFoldedCableAndItsSplitWires) {
    struct Case {
        std::vector<int> cycle;
        // The cycle gives the locations in the order the cable visits them, and split the pairs of
        // locations joined by split wires. In the first case the order starts with the pair 0, 1
        // and then takes one BP from each side of the fold: 7 and 2, 6 and 3, 5 and 4.
        std::vector<std::pair<int, int>> split;
        const char* line;
    } cases[] = {
        // c0..c7 in location order: the cable goes out along c0 c1 c2 c3 and back along c7 .. c4.
        {{0, 1, 2, 3, 4, 5, 6, 7},
         {{0, 1}, {2, 7}, {3, 6}, {4, 5}},
         "R000 R100 R700 R200 R600 R300 R500 R400 "},
        {{0, 1, 2, 3, 4}, {{0, 1}, {2, 4}}, "R000 R100 R400 R200 R300 "},
        // The pair that turns the cable is not at slot 0: the cycle is rotated to start there.
        {{0, 1, 2}, {{1, 2}}, "R100 R200 R000 "},
        {{0, 1}, {}, "R000 R100 "},
        // No split wires: the plain cycle from slot 0's switch.
        {{0, 2, 1, 3}, {}, "R000 R200 R100 R300 "},
        // A split pair missing: the plain cycle again.
        {{0, 2, 1, 3, 4, 5}, {{0, 2}, {1, 5}}, "R000 R200 R100 R300 R400 R500 "},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.cycle.size());
        TlModelBuilder b(n, 1, 1);
        b.bpWires();
        b.cable(TL_DIM_X, c.cycle, c.split);
        ASSERT_EQ(b.setup(), 0);
        EXPECT_EQ(b.xLine(), c.line);
        for (int x = 0; x < n; ++x) {
            const cmTlBP* bp = b.m.bpAt(x);
            EXPECT_EQ(bp->logical_.x_, x);
            const Size3D& l = bp->location_;
            // rmToOXloc turns a location of the bridge into a position in the new order. In the
            // first case R700 comes third, so entry 7 must be 2.
            EXPECT_EQ(b.m.rmToOXloc[static_cast<size_t>(l.x_)], x);
        }
    }
}

TEST(TlOrder, YAndZFollowTheirCycleOnEveryLine) {
    TlModelBuilder b(2, 3, 2);
    b.bpWires();
    b.cable(TL_DIM_X, {0, 1});
    b.cable(TL_DIM_Y, {0, 2, 1});
    b.cable(TL_DIM_Z, {0, 1});
    ASSERT_EQ(b.setup(), 0);
    // Every line is renumbered alike: logical y 1 is the BP at location y 2.
    for (int x = 0; x < 2; ++x)
        for (int z = 0; z < 2; ++z) {
            EXPECT_EQ(b.bp(x, 2, z)->logical_.y_, 1);
            EXPECT_EQ(b.bp(x, 1, z)->logical_.y_, 2);
            // A position is x + 2 * y + 6 * z, because a line along x has 2 BPs and a layer has 2
            // * 3 = 6. The factor 1 is the logical y of the BP that the cable reaches second.
            EXPECT_EQ(b.m.bpAt(x + 2 * 1 + 6 * z), b.bp(x, 2, z));
            // The bridge's location still finds the BP.
            EXPECT_EQ(b.m.bpAt(b.m.rmToOXloc[static_cast<size_t>(x + 2 * 1 + 6 * z)]), b.bp(x, 1, z));
        }
}

TEST(TlOrder, ALineWithoutCycleKeepsItsPositions) {
    TlModelBuilder b(1, 3, 1);
    b.bpWires();
    // 0 -> 2 -> 1 and no wire back to 0.
    b.wire("Y_R000_R020", "Y_R000", "Y_R020");
    // With a closing wire R020 would become logical y 1. As the walk does not come back to its
    // start, each BP keeps the position of its location.
    b.wire("Y_R020_R010", "Y_R020", "Y_R010");
    ASSERT_EQ(b.setup(), 0);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(b.bp(0, y, 0)->logical_.y_, y);
}

TEST(TlOrder, ACycleThroughAnotherLineFailsTheSetUp) {
    TlModelBuilder b(2, 2, 1);
    b.bpWires();
    b.cable(TL_DIM_X, {0, 1});
    // R000's Y switch is cabled to R100's, which lies on another Y line.
    b.wire("Y_R000_R100", "Y_R000", "Y_R100");
    b.wire("Y_R100_R000", "Y_R100", "Y_R000");
    // Both ends are Y switches, so the wires can be linked. The set-up fails afterwards, when the
    // Y order would have to take in a BP of another line.
    EXPECT_EQ(b.setup(), 1);
}

// ---- wire indices ----

TEST(TlWireIndex, LinesAreSortedByDimensionPositionAndPort) {
    TlModelBuilder b(3, 2, 1);
    b.torus();
    ASSERT_EQ(b.setup(), 0);
    for (int y = 0; y < 2; ++y) {
        // The line along X is chosen by its two other coordinates, here y and z = 0.
        const std::vector<cmTlWire*>* line = b.m.wireLine(TL_DIM_X, y, 0);
        ASSERT_NE(line, nullptr);
        // Per BP: into the switch (S0), out of it (S1), on to the next switch (S2).
        ASSERT_EQ(line->size(), 9u);
        for (size_t i = 0; i < line->size(); ++i) {
            // Each wire knows its own place in the line, so an index found on a wire can be used
            // directly in the line's vector and its masks.
            EXPECT_EQ((*line)[i]->line_index, static_cast<int>(i));
            EXPECT_EQ((*line)[i]->fromBP()->logical_.y_, y);
            if (i > 0) {
                // Checks that no wire sorts before the one in front of it. Equal neighbours are
                // allowed, so the test is not a strict "less than".
                EXPECT_FALSE(*(*line)[i] < *(*line)[i - 1]);
            }
        }
        EXPECT_EQ((*line)[0]->name_, ("X_" + TlModelBuilder::bpName(0, y, 0) + "_in").c_str());
    }
    // The same place on every parallel line is the same wire of the cabling.
    EXPECT_EQ(b.findWire("X_R000_R100")->line_index, b.findWire("X_R010_R110")->line_index);
}

TEST(TlWireIndex, AnEqualWireInsertedLaterGoesInFront) {
    TlModelBuilder b(2, 1, 1);
    b.torus();
    cmTlWire* first = b.wire("first", "X_R000", "X_R100", TL_PORT_S4);
    cmTlWire* later = b.wire("later", "X_R000", "X_R100", TL_PORT_S4);
    ASSERT_EQ(b.setup(), 0);
    // The two wires have the same ends and the same port, so sorting cannot separate them and the
    // order of insertion decides their indices.
    EXPECT_EQ(first->line_index, later->line_index + 1);
    EXPECT_EQ((*b.m.wireLine(TL_DIM_X, 0, 0))[static_cast<size_t>(first->line_index)], first);
}

// ---- wiring search ----

TEST(TlMasks, ShapesAndStart) {
    struct Case {
        const char* mask;
        bool contiguous, wrap;
        // Where a mask starts. For "1001" a mesh starts at 3 and runs across the end of the line
        // to 0, whereas a torus starts at the first set bit, 0. "0000" has no start: the mesh
        // answer is the length 4, the torus answer 0.
        int meshStart, torusStart;
    } cases[] = {
        {"0011", true, false, 2, 2},  {"1111", true, false, 0, 0}, {"1001", false, true, 3, 0},
        {"1101", false, true, 3, 0},  {"0110", true, false, 1, 1}, {"0000", true, true, 4, 0},
        {"1010", false, false, 0, 0}, {"0001", true, false, 3, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_contiguous(bits(c.mask)), c.contiguous) << c.mask;
        EXPECT_EQ(is_contiguous_wrap(bits(c.mask)), c.wrap) << c.mask;
        EXPECT_EQ(getFirstBPinMask(TL_MESH, bits(c.mask)), c.meshStart) << c.mask;
        EXPECT_EQ(getFirstBPinMask(TL_TORUS, bits(c.mask)), c.torusStart) << c.mask;
    }
    EXPECT_EQ(getFirstBPinMask(TL_MESH, TlBits{}), 0);
    EXPECT_EQ(int_to_bit_vector(6, 4), bits("0110"));
    // With a length of 0 the result is empty, whatever the number.
    EXPECT_TRUE(int_to_bit_vector(6, 0).empty());
}

// A ring of four along X: R000 -> R100 -> R200 -> R300 -> R000, one wire each way of the ring.
class TlRingOfFour : public ::testing::Test {
  protected:
    void SetUp() override {
        b_.torus();
        ASSERT_EQ(b_.setup(), 0);
    }
    // Returns the names of the wires in the order found. The members and the return code are
    // handed back only when the caller passes a pointer for them.
    std::string search(tl_connection_t conn, const char* mask, std::string* members = nullptr,
                       int* rc = nullptr) {
        std::vector<cmTlWire*> wires;
        std::vector<cmTlBP*> bps;
        const int r = b_.m.findWiring(TL_DIM_X, conn, bits(mask), wires, bps);
        if (rc) *rc = r;
        if (members) {
            // The caller may pass the same string again, and names are appended below.
            members->clear();
            for (const cmTlBP* bp : bps) *members += std::string(bp->name_.c_str()) + " ";
        }
        return wire_names(wires);
    }
    TlModelBuilder b_{4, 1, 1};
};

TEST_F(TlRingOfFour, FindsTheShortestWiring) {
    struct Case {
        tl_connection_t conn;
        // For "0110" a mesh needs 3 wires: into R100's switch, the link, and out to R200. The
        // torus must close the ring, so it goes on through the switches of R300 and R000 without
        // using the wires to these two BPs, 8 wires in all.
        const char* mask;
        const char* wires;
        const char* bps;
    } cases[] = {
        {TL_TORUS, "0110",
         "X_R100_in X_R100_R200 X_R200_out X_R200_in X_R200_R300 X_R300_R000 X_R000_R100 X_R100_out ",
         "R100 R200 "},
        {TL_MESH, "0110", "X_R100_in X_R100_R200 X_R200_out ", "R100 R200 "},
        {TL_MESH, "1001", "X_R300_in X_R300_R000 X_R000_out ", "R300 R000 "},
        {TL_TORUS, "1001",
         "X_R000_in X_R000_R100 X_R100_R200 X_R200_R300 X_R300_out X_R300_in X_R300_R000 X_R000_out ",
         "R000 R300 "},
        {TL_MESH, "0100", "", "R100 "},
        {TL_TORUS, "0100", "X_R100_in X_R100_out ", "R100 "},
    };
    for (const Case& c : cases) {
        std::string members;
        // Starts with a value that is not success, so a code that was not written cannot pass as
        // 0.
        int rc = -1;
        EXPECT_EQ(search(c.conn, c.mask, &members, &rc), c.wires) << c.mask << " " << enum_to_string(c.conn);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(members, c.bps) << c.mask;
    }
}

// The 4x2x2 machine with the wire from R100's X switch to R200's cut on every line.
class TlBrokenWire : public ::testing::Test {
  protected:
    void SetUp() override {
        b_.bpWires();
        // One wire name for each of the four X lines, built from y and z in the form the other
        // tests use, such as X_R100_R200.
        std::set<std::string> cut;
        for (int y = 0; y < 2; ++y)
            for (int z = 0; z < 2; ++z)
                cut.insert("X_" + TlModelBuilder::bpName(1, y, z) + "_" + TlModelBuilder::bpName(2, y, z));
        b_.cable(TL_DIM_X, {0, 1, 2, 3}, {}, cut);
        b_.cable(TL_DIM_Y, {0, 1});
        b_.cable(TL_DIM_Z, {0, 1});
        ASSERT_EQ(b_.setup(), 0);
    }
    static std::vector<std::string> masks(const std::vector<cmTlWiring>* list) {
        std::vector<std::string> out;
        for (const cmTlWiring& w : *list) {
            std::string m;
            for (bool bit : w.bp_mask) m += bit ? '1' : '0';
            out.push_back(m);
        }
        return out;
    }
    TlModelBuilder b_{4, 2, 2};
};

TEST_F(TlBrokenWire, SearchRefusesWhatTheCutSeparates) {
    std::vector<cmTlWire*> wires;
    std::vector<cmTlBP*> bps;
    // The links run one way round the ring, so the mesh from R100 to R200 depends on exactly the
    // wire that was cut.
    EXPECT_EQ(b_.m.findWiring(TL_DIM_X, TL_MESH, bits("0110"), wires, bps), 1);
    EXPECT_TRUE(wires.empty());
    // R000 and R100 are still joined, but the way back to R000 leads over the cut. The mesh of
    // R200 and R300 in the next check does not need it.
    EXPECT_EQ(b_.m.findWiring(TL_DIM_X, TL_TORUS, bits("1100"), wires, bps), 1);
    EXPECT_EQ(b_.m.findWiring(TL_DIM_X, TL_MESH, bits("0011"), wires, bps), 0);
}

TEST_F(TlBrokenWire, TablesHoldOnlyWiringsThatExist) {
    // The sets joined without the cut wire stay; those it separates are dropped.
    EXPECT_EQ(masks(b_.m.wirings(TL_MESH, TL_DIM_X, 2)), (std::vector<std::string>{"1100", "0011"}));
    // A loop over two or more BPs has to go right round the ring and so across the cut.
    EXPECT_TRUE(b_.m.wirings(TL_TORUS, TL_DIM_X, 2)->empty());
    EXPECT_EQ(masks(b_.m.wirings(TL_MESH, TL_DIM_X, 1)),
              (std::vector<std::string>{"1000", "0100", "0010", "0001"}));
    // Into the first switch, the link, and out of the second switch.
    for (const cmTlWiring& w : *b_.m.wirings(TL_MESH, TL_DIM_X, 2)) EXPECT_EQ(w.wire_order.size(), 3u);
    // The Y lines have no cut, and two BPs can be chosen from two in one way.
    EXPECT_EQ(b_.m.wirings(TL_TORUS, TL_DIM_Y, 2)->size(), 1u);
}

TEST(TlWiringSearch, ABPWithoutItsSwitchWireHasNoWiring) {
    TlModelBuilder b(3, 1, 1);
    // The argument names the wires to leave out. R100 can then still send into its switch but
    // cannot receive from it.
    b.bpWires({"X_R100_out"});
    b.cable(TL_DIM_X, {0, 1, 2});
    ASSERT_EQ(b.setup(), 0);
    std::vector<cmTlWire*> wires;
    std::vector<cmTlBP*> bps;
    // The mesh runs from R000 to R100 and would have to end on the missing wire. For "011" R100 is
    // the start, which uses its "in" wire alone.
    EXPECT_EQ(b.m.findWiring(TL_DIM_X, TL_MESH, bits("110"), wires, bps), 1);
    EXPECT_TRUE(wires.empty());
    EXPECT_EQ(b.m.findWiring(TL_DIM_X, TL_MESH, bits("011"), wires, bps), 0) << "R100 only leaves";
    // In the table: no entry that would enter R100.
    for (const cmTlWiring& w : *b.m.wirings(TL_TORUS, TL_DIM_X, 3)) EXPECT_NE(w.bp_mask[1], true);
}

// ---- wiring tables ----

TEST(TlWiringTable, CandidatesByDimensionAndConnection) {
    TlModelBuilder b(4, 4, 1);
    b.torus();
    ASSERT_EQ(b.setup(), 0);
    // Writes each wiring as the positions of its BPs, so a mask with positions 0 and 3 becomes
    // "03".
    auto sets = [&](tl_connection_t c, int d, int n) {
        std::vector<std::string> out;
        for (const cmTlWiring& w : *b.m.wirings(c, d, n)) {
            std::string s;
            for (size_t p = 0; p < w.bp_mask.size(); ++p)
                if (w.bp_mask[p]) s += std::to_string(p);
            out.push_back(s);
        }
        return out;
    };
    EXPECT_EQ(sets(TL_MESH, TL_DIM_X, 2), (std::vector<std::string>{"01", "12", "23"}));
    EXPECT_EQ(sets(TL_TORUS, TL_DIM_X, 2), (std::vector<std::string>{"01", "12", "23"}));
    EXPECT_EQ(sets(TL_MESH, TL_DIM_Y, 2), (std::vector<std::string>{"01", "12", "03", "23"}));
    // The order agrees with counting the masks upwards with position 0 as the lowest bit: 01 is 3,
    // 02 is 5, 12 is 6, 03 is 9, 13 is 10 and 23 is 12. The MESH list in Y follows the same order,
    // so its index 2, used below, is "03".
    EXPECT_EQ(sets(TL_TORUS, TL_DIM_Y, 2), (std::vector<std::string>{"01", "02", "12", "03", "13", "23"}));
    // Each Y wiring names its BPs and uses the wires its order lists.
    const cmTlWiring& w = (*b.m.wirings(TL_MESH, TL_DIM_Y, 2))[2];
    // The pair is reached round the end of the line, so R030 comes first although its position is
    // higher.
    EXPECT_EQ(w.bp_names, "R030 R000 ");
    EXPECT_EQ(w.wire_names, "Y_R030_in Y_R030_R000 Y_R000_out ");
    // The mask has a bit for each wire of the line, used or not: 4 BPs with 3 wires each make 12
    // bits, 3 of them set here.
    EXPECT_EQ(w.wire_mask.size(), b.m.wireLine(TL_DIM_Y, 0, 0)->size());
    EXPECT_EQ(std::count(w.wire_mask.begin(), w.wire_mask.end(), true), 3);
    // A size-1 dimension: one BP, no wire for MESH, in and out for TORUS.
    EXPECT_TRUE((*b.m.wirings(TL_MESH, TL_DIM_Z, 1))[0].wire_order.empty());
    EXPECT_EQ((*b.m.wirings(TL_TORUS, TL_DIM_Z, 1))[0].wire_names, "Z_R000_in Z_R000_out ");
}

TEST(TlWiringTable, AFullyConnectedXLoopGivesWiringsWithBPsLeftOut) {
    TlModelBuilder b(5, 1, 1);
    b.torus();
    ASSERT_EQ(b.setup(), 0);
    // The table is kept by number of BPs, so that number is counted from the mask first. Returns a
    // pointer into the table, or null when no wiring has exactly this mask.
    auto find = [&](tl_connection_t c, const char* mask) -> const cmTlWiring* {
        const TlBits m = bits(mask);
        for (const cmTlWiring& w :
             *b.m.wirings(c, TL_DIM_X, static_cast<int>(std::count(m.begin(), m.end(), true))))
            if (w.bp_mask == m) return &w;
        return nullptr;
    };
    // R100 left out: the mesh runs from R200 round to R000, the torus closes through R100's switch.
    const cmTlWiring* mesh = find(TL_MESH, "10111");
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->bp_names, "R200 R300 R400 R000 ");
    // 3 links, 1 wire at each end of the mesh, and 2 for each of the two BPs between: 3 + 2 + 4 =
    // 9.
    EXPECT_EQ(mesh->wire_order.size(), 9u);
    const cmTlWiring* torus = find(TL_TORUS, "10111");
    ASSERT_NE(torus, nullptr);
    // In a torus each of the 4 BPs uses both of its wires and all 5 links of the ring are used: 8
    // + 5 = 13.
    EXPECT_EQ(torus->wire_order.size(), 13u);
    // R100 is passed through its switch: one link arrives, the next leaves, and the wires to the
    // BP itself are not used.
    EXPECT_NE(torus->wire_names.find("X_R000_R100 X_R100_R200 X_R200_out"), std::string::npos);
    // R200 and R400 left out: R300, R000, R100.
    const cmTlWiring* two = find(TL_MESH, "11010");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->bp_names, "R300 R000 R100 ");
    EXPECT_EQ(two->wire_names,
              "X_R300_in X_R300_R400 X_R400_R000 X_R000_out X_R000_in X_R000_R100 X_R100_out ");
    EXPECT_NE(find(TL_TORUS, "11010"), nullptr);
    EXPECT_EQ(find(TL_MESH, "11001"), nullptr) << "not contiguous, and leaving BPs out does not give it";
}

TEST(TlWiringTable, AddNewWiringKeepsOnePerMaskWithFewestWires) {
    TlModelBuilder b(4, 1, 1);
    b.torus();
    ASSERT_EQ(b.setup(), 0);
    // Fills in the two masks alone. The wire mask may be shorter than the real line here, as the
    // entry is compared by its BP mask and its number of wires.
    auto make = [](const char* mask, const char* wires) {
        cmTlWiring w;
        w.bp_mask = bits(mask);
        w.wire_mask = bits(wires);
        return w;
    };
    const size_t before = b.m.wirings(TL_MESH, TL_DIM_X, 2)->size();
    // Positions 0 and 2 are not neighbours, so the table has no such entry yet and this one is
    // appended. That is why back() finds it below.
    b.m.addNewWiring(TL_DIM_X, TL_MESH, make("1010", "111"));
    EXPECT_EQ(b.m.wirings(TL_MESH, TL_DIM_X, 2)->size(), before + 1);
    b.m.addNewWiring(TL_DIM_X, TL_MESH, make("1010", "111"));
    EXPECT_EQ(b.m.wirings(TL_MESH, TL_DIM_X, 2)->back().wire_mask, bits("111")) << "a tie keeps the entry";
    b.m.addNewWiring(TL_DIM_X, TL_MESH, make("1010", "011"));
    // Two wires instead of three: the better wiring takes the place of the old one, and the table
    // does not grow.
    EXPECT_EQ(b.m.wirings(TL_MESH, TL_DIM_X, 2)->size(), before + 1);
    EXPECT_EQ(b.m.wirings(TL_MESH, TL_DIM_X, 2)->back().wire_mask, bits("011"));
    EXPECT_EQ(cmTlWiring().toString(false), "bp_mask:  wire_mask: ");
    EXPECT_EQ(make("10", "011").toString(false), "bp_mask: 10 wire_mask: 011");
}

TEST(TlWiringTable, ALongLineHasWiringsAtEveryPosition) {
    TlModelBuilder b(1, 12, 1);
    b.torus();
    ASSERT_EQ(b.setup(), 0);
    for (int n = 1; n <= 12; ++n) {
        // Collects the positions used by any wiring of n BPs. Each of the 12 must turn up,
        // otherwise some BP could not be part of a mesh of that length.
        TlBits reach(12, false);
        for (const cmTlWiring& w : *b.m.wirings(TL_MESH, TL_DIM_Y, n))
            for (int p = 0; p < 12; ++p)
                if (w.bp_mask[static_cast<size_t>(p)]) reach[static_cast<size_t>(p)] = true;
        EXPECT_EQ(reach, TlBits(12, true)) << n << " BPs";
    }
    // Twelve BPs out of twelve is one set, and a mask is kept once.
    EXPECT_EQ(b.m.wirings(TL_MESH, TL_DIM_Y, 12)->size(), 1u);
}

TEST(TlWiringTable, ExtraSplitWiresCompleteAnXOrder) {
    TlModelBuilder b(4, 1, 1);
    b.bpWires();
    b.cable(TL_DIM_X, {0, 1, 2, 3}, {{0, 1}, {2, 3}});
    ASSERT_EQ(b.setup(), 0);
    cmTlWiring w;
    w.wire_mask.assign(b.m.wireLine(TL_DIM_X, 0, 0)->size(), false);
    // Stands for an order that already has a wire. The result must begin with it and add the extra
    // wires behind it.
    w.wire_order = {7};
    std::vector<int> out;
    // Slots 0 and 1 hold R000 and R100, joined both ways.
    b.m.wireOrderWithExtraSplitWires(w, {0, 1, 3}, &out);
    // The wire already there and at least one for each direction between R000 and R100.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], 7);
    const int there = b.findWire("X_R000_R100")->line_index;
    EXPECT_NE(std::find(out.begin(), out.end(), there), out.end());
}

}  // namespace
