// The central manager's models loaded from the simulated bridge: what the load builds, refreshes, rebuilds
// and refuses.
#include <gtest/gtest.h>

#include "TlModelBuilder.h"
#include "torusline/TlSimFixture.h"

namespace {

// Reads machine descriptions through the simulated bridge into a cmTlMachine and checks the
// counts, grid, shapes and wirings that result. loadModel hands the bridge a model text and does
// the first load. A test then changes the text with writeModel, or the whole machine with simLoad,
// and loads again into the same model_, which is how refresh, rebuild and recovery from a failed
// load are reached. The wipe test does without the bridge and takes its model from TlModelBuilder.
class TlModelLoad : public TlSimTest {
  protected:
    // Loads the bridge with the model text and reads it into the scheduling model.
    int loadModel(const std::string& model, int mode = 1) {
        load(model);
        // Mode 1 builds links and tables, mode 2 stops at the grid. The code goes back unasserted
        // because one test expects a failure.
        return manager_.loadResources(&model_, mode);
    }
    int wires(const cmTlBP* bp) const {
        return static_cast<int>(bp->wires_to_switch.size() + bp->wires_from_switch.size());
    }
    cmTlMachine model_;
};

TEST_F(TlModelLoad, TwoByTwoByTwoBuildsEveryLinkAndTable) {
    ASSERT_EQ(loadModel("machine name=tl1 size=2x2x2 bp=8x8x8\n"), 0);
    EXPECT_EQ(model_.bps_.count(), 8);
    EXPECT_EQ(model_.switches_.count(), 24);
    // 8 BPs x 3 switches x 2 wires = 48, and 4 lines in each of 3 dimensions x 2 ring wires = 24.
    EXPECT_EQ(model_.wires_.count(), 72);  // each BP into and out of its 3 switches, a ring per line
    // 512 c-nodes over 16 node cards with two I/O nodes each: 512 / 32 = 16.
    EXPECT_EQ(model_.min_partition_size_, 16);
    for (int slot = 0; slot < 8; ++slot) {
        const cmTlBP* bp = model_.bpAt(slot);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bp->availability, cmTlBP::FREE);
        EXPECT_EQ(bp->switches.size(), 3u);
        EXPECT_EQ(wires(bp), 6);
        EXPECT_EQ(bp->node_cards_.count(), 16);
        for (const cmTlQuarter& q : bp->quarters) EXPECT_EQ(q.node_cards.size(), 4u);
    }
    // Each line holds its BPs' in and out wires and its two ring wires.
    EXPECT_EQ(model_.wireLine(TL_DIM_Z, 1, 1)->size(), 6u);
    EXPECT_EQ(model_.shapesOfSize(8)->size(), 1u);
    // No box of 3 BPs fits in 2x2x2, so the answer comes from 4, the next size that has shapes.
    EXPECT_EQ((*model_.shapesOfSize(3))[0], Size3D(1, 2, 2));
    // Two BPs joined both ways make a full loop.
    const std::vector<cmTlWiring>& loops = *model_.wirings(TL_TORUS, TL_DIM_X, 2);
    ASSERT_EQ(loops.size(), 1u);
    // In and out wires of both BPs (4) and the two ring wires between them.
    EXPECT_EQ(loops[0].wire_order.size(), 6u);
    // One wiring for each of the two positions on the line.
    EXPECT_EQ(model_.wirings(TL_MESH, TL_DIM_Y, 1)->size(), 2u);
}

TEST_F(TlModelLoad, OneBPMachine) {
    ASSERT_EQ(loadModel("machine name=tl1 size=1x1x1 bp=8x8x8 io=1\n"), 0);
    EXPECT_EQ(model_.wires_.count(), 6);
    // With one I/O node per card the 512 c-nodes divide by 16, not 32.
    EXPECT_EQ(model_.min_partition_size_, 32);
    EXPECT_EQ(model_.bpAt(0)->logical_, Size3D(0, 0, 0));
    // A request for 0 BPs still gets a shape, the single BP.
    EXPECT_EQ((*model_.shapesOfSize(0))[0], Size3D(1, 1, 1));
    for (int d = 0; d < 3; ++d) {
        EXPECT_TRUE((*model_.wirings(TL_MESH, d, 1))[0].wire_order.empty());
        // A torus of one BP closes through its own switch, so it takes the in and out wires; a
        // mesh of one takes none.
        EXPECT_EQ((*model_.wirings(TL_TORUS, d, 1))[0].wire_order.size(), 2u);
    }
}

TEST_F(TlModelLoad, TheQueryModelKeepsOnlyTheGrid) {
    ASSERT_EQ(loadModel("machine name=tl1 size=2x1x1 bp=8x8x8\n", 2), 0);
    EXPECT_EQ(model_.bpAt(1)->name_, "R100");
    EXPECT_TRUE(model_.bpAt(0)->switches.empty());
    EXPECT_TRUE(model_.sizeToShapes.empty());
    EXPECT_EQ(model_.wirings(TL_MESH, TL_DIM_X, 1), nullptr);
}

TEST_F(TlModelLoad, AvailabilityFollowsTheBPsState) {
    // The cases run in order on one model, so each refresh must also undo the case before it. The
    // last has no line and brings R100 back from SDB to FREE.
    struct Case {
        const char* line;  // of BP R100
        int availability;
    } cases[] = {
        {"bp R100 state=down\n", cmTlBP::DOWN},
        {"bp R100 state=error\n", cmTlBP::DOWN},
        {"bp R100 figure=15\n", cmTlBP::DOWN},
        {"bp R100 sdb=1\n", cmTlBP::SDB},
        {"", cmTlBP::FREE},
    };
    const std::string machine = "machine name=tl1 size=2x1x1 bp=8x8x8\n";
    ASSERT_EQ(loadModel(machine), 0);
    for (const Case& c : cases) {
        // The bridge re-reads the state lines of a changed model file; the load refreshes in place.
        writeModel(machine + c.line);
        ASSERT_EQ(manager_.loadResources(&model_, 1), 0) << c.line;
        EXPECT_EQ(model_.findCmBP("R100")->availability, c.availability) << c.line;
        EXPECT_EQ(model_.findCmBP("R000")->availability, cmTlBP::FREE);
    }
    EXPECT_STREQ(cmTlBP::availability_to_string(cmTlBP::MARKED), "MARKED");
    EXPECT_STREQ(cmTlBP::availability_to_string(6), "(unknown)");
    EXPECT_STREQ(cmTlBP::availability_to_string(-1), "(unknown)");
}

TEST_F(TlModelLoad, WiresInErrorMarkTheirSharedMidplane) {
    const std::string machine = "machine name=tl1 size=4x2x2 bp=8x8x8\n";
    ASSERT_EQ(loadModel(machine + "wire X_R000_R100 state=error\n"), 0);
    EXPECT_EQ(model_.findCmBP("R100")->state_, TL_COMPONENT_UP) << "one wire alone marks nothing";
    writeModel(machine + "wire X_R000_R100 state=error\nwire X_R100_R200 state=error\n");
    // R100 is the one BP that both failing wires touch. The line needs more than two BPs for this:
    // on a line of two, both ring wires would join the same pair.
    ASSERT_EQ(manager_.loadResources(&model_, 1), 0);
    EXPECT_EQ(model_.findCmBP("R100")->state_, TL_COMPONENT_ERROR);
    EXPECT_EQ(model_.findCmBP("R000")->state_, TL_COMPONENT_UP);
    EXPECT_EQ(model_.findCmBP("R200")->state_, TL_COMPONENT_UP);
}

TEST_F(TlModelLoad, AnotherMachineIsRebuiltInTheSameLoad) {
    ASSERT_EQ(loadModel("machine name=tl1 size=2x2x2 bp=8x8x8\n"), 0);
    ASSERT_EQ(simLoad("machine name=tl1 size=4x2x2 bp=8x8x8\n"), 0) << simError();
    ASSERT_EQ(manager_.loadResources(&model_, 1), 0);
    EXPECT_EQ(model_.bps_.count(), 16);
    EXPECT_EQ(model_.BPs.size(), 16u);
    // Indexed by number of BPs from 0 to 16, hence one more than the BPs.
    EXPECT_EQ(model_.sizeToShapes.size(), 17u);
    EXPECT_EQ(model_.wirings(TL_MESH, TL_DIM_X, 4)->size(), 1u);
    // Slot = x + 4y + 4*2z, so R311 is 3 + 4 + 8 = 15.
    EXPECT_EQ(model_.bpAt(15)->name_, "R311");
}

TEST_F(TlModelLoad, AFailedBuildLeavesNothingAndTheNextLoadBuilds) {
    const std::string machine = "machine name=tl1 size=2x1x1 bp=8x8x8\n";
    // Every wire read fails once: the first build stops at its first wire.
    ASSERT_EQ(loadModel(machine + "fail rm_get_data 7000 -1 count=1\n"), 1);
    EXPECT_EQ(model_.bps_.count(), 0);
    EXPECT_TRUE(model_.BPs.empty());
    EXPECT_EQ(model_.loaded_, 0);
    // The failure was set to happen once, so the same model text now loads.
    ASSERT_EQ(manager_.loadResources(&model_, 1), 0);
    EXPECT_EQ(model_.bps_.count(), 2);
    EXPECT_EQ(model_.wirings(TL_TORUS, TL_DIM_X, 2)->size(), 1u);
}

TEST_F(TlModelLoad, WipeFreesTheTablesForTheNextBuild) {
    TlModelBuilder b(2, 1, 1);
    b.torus();
    ASSERT_EQ(b.setup(), 0);
    EXPECT_EQ(b.m.wipeResources(), 0);
    EXPECT_TRUE(b.m.BPs.empty());
    EXPECT_TRUE(b.m.rmToOXloc.empty());
    // A built model answers size 0 with a shape, so null here shows that the table itself is gone.
    EXPECT_EQ(b.m.shapesOfSize(0), nullptr);
    EXPECT_EQ(b.m.wirings(TL_MESH, TL_DIM_X, 1), nullptr);
    EXPECT_EQ(b.m.wireLine(TL_DIM_X, 0, 0), nullptr);
    EXPECT_EQ(b.m.bps_.count(), 0);
}

}  // namespace
