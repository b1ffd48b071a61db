// oxstatus -b, -B and -P: the listings printed from Torusline records built here, and the command against
// a central manager on its local socket that answers the cluster query and the Torusline query as told.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/QueryParms.h"
#include "cm/CmTestConfig.h"
#include "commands/CommandFrame.h"
#include "commands/CommandRun.h"
#include "commands/OxstatusListings.h"
#include "commands/OxstatusTorusline.h"
#include "log/Printer.h"
#include "machine/ClusterRecord.h"
#include "net/AllCommands.h"
#include "torusline/TlRecords.h"

namespace {

using namespace oxstatus;

// A machine of X x Y x Z BPs of 8x8x8 c-nodes, BPs named "R<x><y><z>-M" at their locations.
struct TestMachine {
    // BPs are inserted with x running fastest, then y, then z: R000-M, R100-M, R010-M and so on.
    // The -B listing prints them in this order, while the grid of the long listing has to find its
    // own. A size of 0 in any direction gives a machine without BPs.
    TestMachine(const char* name, int X, int Y, int Z) {
        m.machine_name_ = name;
        m.machine_size_ = Size3D(X, Y, Z);
        // The c-node figures in the listings are the product of the two sizes: 2x2x2 BPs of 8x8x8
        // give 16x16x16, or 4096 c-nodes in all.
        m.bp_size_ = Size3D(8, 8, 8);
        for (int z = 0; z < Z; ++z)
            for (int y = 0; y < Y; ++y)
                for (int x = 0; x < X; ++x) {
                    auto* bp = new TlBP;
                    std::string id("R");
                    // The coordinates are joined without a separator, so (1,0,0) is "R100-M".
                    // Names stay unambiguous as long as each coordinate is a single digit.
                    for (int v : {x, y, z}) id += std::to_string(v);
                    id += "-M";
                    bp->name_ = id.c_str();
                    bp->location_ = Size3D(x, y, z);
                    m.bps_.insert_last(bp);
                }
    }
    // Searches by location, not by name, so a test may rename a BP and still find it. Returns
    // nullptr outside the machine; the tests use the result unchecked and must ask for coordinates
    // that exist.
    TlBP* bp(int x, int y, int z) {
        UiList<TlBP>::cursor_t cur = nullptr;
        for (TlBP* b = m.bps_.list().next(cur); b; b = m.bps_.list().next(cur))
            if (b->location_ == Size3D(x, y, z)) return b;
        return nullptr;
    }
    // Every wire gets the same two ends, because the tests vary only the name and the partition,
    // the two things the wire listing sorts by.
    TlWire* wire(const char* name, const char* partition, tl_partition_state_t state) {
        auto* w = new TlWire;
        w->name_ = name;
        w->partition_id_ = partition;
        w->partition_state_ = state;
        w->from_component_ = "X_R000";
        w->from_port_ = TL_PORT_S2;
        w->to_component_ = "X_R100";
        w->to_port_ = TL_PORT_S3;
        m.wires_.insert_last(w);
        return w;
    }
    // Only the id is set. The other fields keep the defaults of TlPartition, which the listing of
    // S1 below shows: state FREE, connection MESH, shape 0x0x0.
    TlPartition* partition(const char* id) {
        auto* p = new TlPartition;
        p->id_ = id;
        m.partitions_.insert_last(p);
        return p;
    }
    TlMachine m;
};

// Covers the listings alone, without a daemon or a process: a test builds a TestMachine, hands its
// m to a display function and compares the captured text. The short listing also depends on run_,
// whose display records have to be initialized after its options are set.
class OxstatusToruslineTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The printer is shared by all suites of the process, so it is created only when there is
        // none.
        if (!out_printer) command_printers("oxstatus", false);
    }
    void SetUp() override {
        Printer::setDefPrinter(out_printer);
        init_default_disp_recs(run_);
    }
    template <class Fn>
    static std::string printed(Fn fn) {
        // Only one capture can be open at a time, so the function passed in must not call printed
        // again.
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
    // Returns the lines that end in a newline. Text after the last newline is dropped, so a
    // listing that forgets to end its last line comes out one line short.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }
    StatusRun run_;
};

TEST_F(OxstatusToruslineTest, ShortListingIsOneRowOfTheMachine) {
    TestMachine t("tl1", 2, 2, 2);
    // step_count_ appears under InQ and running_step_count_ under Run, so InQ includes the running
    // steps' total only as far as the record does; the listing does no arithmetic on them.
    t.m.step_count_ = 3;
    t.m.running_step_count_ = 1;
    EXPECT_EQ(printed([&] { DisplayToruslineShortFormat(t.m, run_); }),
              "Name         Base Partitions c-nodes    InQ Run\n"
              "tl1          2x2x2           16x16x16     3   1\n");

    // -W widens the name column to a long machine name instead of cutting it at 12.
    TestMachine wide("torusline-east-1", 1, 1, 2);
    // Without -W the name column stays 12 wide, and the 16 characters of "torusline-east-1" are
    // cut to "torusline-ea".
    init_default_disp_recs(run_);
    EXPECT_EQ(printed([&] { DisplayToruslineShortFormat(wide.m, run_); }),
              "Name         Base Partitions c-nodes    InQ Run\n"
              "torusline-ea 1x1x2           8x8x16       0   0\n");
    // The option has to be set before init_default_disp_recs is called again; the column then
    // grows from 12 to the 16 characters of the name, and the heading moves with it.
    run_.W_option = true;
    init_default_disp_recs(run_);
    EXPECT_EQ(printed([&] { DisplayToruslineShortFormat(wide.m, run_); }),
              "Name             Base Partitions c-nodes    InQ Run\n"
              "torusline-east-1 1x1x2           8x8x16       0   0\n");
}

TEST_F(OxstatusToruslineTest, LongListingDrawsTheGridPlaneByPlaneTopRowFirst) {
    TestMachine t("tl1", 2, 2, 2);
    TlBP* held = t.bp(0, 0, 0);
    // A BP held by a partition shows the state on the second line of its cell and the partition's
    // name on the third.
    held->partition_id_ = "P1";
    held->partition_state_ = TL_PARTITION_READY;
    // A subdivided BP belongs to no single partition as a whole, so its cell shows "<sdb>" and "*"
    // in place of a state and a name.
    t.bp(1, 0, 0)->sdb_ = 1;
    // A BP whose partition name is left from a freed partition is not in it.
    t.bp(0, 1, 0)->partition_id_ = "OLDPARTITION";
    const std::string out = printed([&] { DisplayToruslineLongFormat(t.m); });
    const std::string expected =
        "\tTotal Torus Line Base Partitions  8\n"
        "\tTotal Torus Line Compute Nodes    4096\n"
        "\tMachine Size in Base Partitons   X=2 Y=2 Z=2\n"
        "\tMachine Size in Compute Nodes    X=16 Y=16 Z=16\n"
        "\n"
        "\t-- list of base partitions --\n"
        "Z = 1\n"
        "=====\n"
        "   +-------------------------+\n"
        "   |      R011-M|      R111-M|\n"
        " 1 |      <none>|      <none>|\n"
        "   |      <none>|      <none>|\n"
        "   |-------------------------|\n"
        "   |      R001-M|      R101-M|\n"
        " 0 |      <none>|      <none>|\n"
        "   |      <none>|      <none>|\n"
        "   +-------------------------+\n"
        "\n"
        "Z = 0\n"
        "=====\n"
        "   +-------------------------+\n"
        "   |      R010-M|      R110-M|\n"
        " 1 |      <none>|      <none>|\n"
        "   |      <none>|      <none>|\n"
        "   |-------------------------|\n"
        "   |      R000-M|      R100-M|\n"
        " 0 |       READY|       <sdb>|\n"
        "   |          P1|          * |\n"
        "   +-------------------------+\n"
        "\n"
        "\t-- list of wires --\n";
    // The whole text is compared, which also fixes the order: Z = 1 before Z = 0, and within a
    // plane y = 1 above y = 0, with x growing to the right. The name OLDPARTITION has 12
    // characters and would widen the cells to 15 if it counted; they stay 13 wide because its BP
    // is FREE.
    EXPECT_EQ(out, expected);
}

TEST_F(OxstatusToruslineTest, CellsWidenToTheLongestNameInTheGrid) {
    // With n the length of the longest name shown, a cell is n + 3 wide if n + 2 is above 11 and
    // otherwise 13. The width includes the cell's closing bar. The cases sit on both sides of that
    // limit and once let a partition's name decide.
    struct Case {
        const char* bpName;
        const char* partition;  // held by BP (0,0,0), READY; "" none
        size_t width;
    };
    const Case cases[] = {
        {"LONGNAME1234", "", 15},      // n = 12: n + 3
        {"NINECHARS", "", 13},         // n + 2 = 11 is not above 11
        {"TENCHARS10", "", 13},        // n + 2 = 12: n + 3 = 13
        {"R0", "PARTITION-0001", 17},  // the partition's name counts
    };
    for (const Case& c : cases) {
        // Two BPs in x and one in y and z make a single row of two cells, so a line's length
        // depends on nothing but the width. The second BP keeps its six-character name and never
        // decides the width.
        TestMachine t("tl1", 2, 1, 1);
        t.bp(0, 0, 0)->name_ = c.bpName;
        // The state has to be set along with the name, since a partition name on a FREE BP is not
        // shown.
        if (*c.partition) {
            t.bp(0, 0, 0)->partition_id_ = c.partition;
            t.bp(0, 0, 0)->partition_state_ = TL_PARTITION_READY;
        }
        const std::vector<std::string> got = lines(printed([&] { DisplayToruslineLongFormat(t.m); }));
        // An ASSERT, because the checks below index into got and would read past its end if the
        // listing were cut short.
        ASSERT_GT(got.size(), 10u);
        // Line 9 is the top border, 10 the names; both 2w + 1 wide after their prefix.
        EXPECT_EQ(got[8].size(), 3 + 2 * c.width + 1) << c.bpName;
        // Names are right-aligned against the closing bar. In a cell of 13, "NINECHARS" starts at
        // column 3 + 13 - 9 = 7, and the bar must follow directly.
        EXPECT_EQ(got[9].substr(3 + c.width - std::strlen(c.bpName), std::strlen(c.bpName) + 1),
                  std::string(c.bpName) + "|")
            << c.bpName;
    }
}

TEST_F(OxstatusToruslineTest, WiresPrintByPartitionDescendingThenById) {
    // The wires are added in an order that fits neither key, so the listing has to sort them.
    // Descending partition names put P2 before P1 and the empty name last; within a partition the
    // ids ascend, W1 before W2 and W0 before W3.
    TestMachine t("tl1", 1, 1, 1);
    t.wire("W3", "", TL_PARTITION_FREE);
    t.wire("W2", "P1", TL_PARTITION_READY);
    t.wire("W4", "P2", TL_PARTITION_BUSY);
    t.wire("W1", "P1", TL_PARTITION_READY);
    t.wire("W0", "", TL_PARTITION_FREE);
    const std::string out = printed([&] { DisplayToruslineLongFormat(t.m); });
    std::vector<std::string> ids;
    for (const std::string& l : lines(out))
        if (l.rfind("Wire Id: ", 0) == 0) ids.push_back(l.substr(9));
    EXPECT_EQ(ids, (std::vector<std::string>{"W4", "W1", "W2", "W0", "W3"}));
    EXPECT_NE(out.find("Wire Id: W4\n"
                       "  Wire State: UP\n"
                       "  FromComponent=X_R000 FromPort=S2\n"
                       "  ToComponent=X_R100 ToPort=S3\n"
                       "  PartitionState=BUSY Partition=P2\n"),
              std::string::npos)
        << out;
    // A FREE wire prints NONE for both state and partition, instead of FREE and an empty name.
    EXPECT_NE(out.find("Wire Id: W0\n  Wire State: UP\n  FromComponent=X_R000 FromPort=S2\n"
                       "  ToComponent=X_R100 ToPort=S3\n  PartitionState=NONE Partition=NONE\n"),
              std::string::npos);
}

// Three BPs cover the three shapes of an entry: drained and free, held whole by a partition, and
// subdivided. Only the subdivided one lists node cards, and it does so in place of its own
// PartitionState line.
TEST_F(OxstatusToruslineTest, BasePartitionListing) {
    TestMachine t("tl1", 3, 1, 1);
    TlBP* drained = t.bp(0, 0, 0);
    drained->drained_ = 1;
    // Drained and down are separate facts: the state is printed as it is, and "(drained)" is added
    // after it.
    drained->state_ = TL_COMPONENT_DOWN;
    drained->cnode_memory_mb_ = 512;
    drained->ionode_count_ = 16;
    TlBP* held = t.bp(1, 0, 0);
    held->partition_id_ = "P1";
    held->partition_state_ = TL_PARTITION_BUSY;
    // A negative memory size is printed as 0 mb.
    held->cnode_memory_mb_ = -1;
    TlBP* split = t.bp(2, 0, 0);
    split->sdb_ = 1;
    auto* busy = new TlNodeCard;
    busy->name_ = "N00";
    busy->quarter_ = TL_Q1;
    // A subdivided node card prints SubDividedBusy=True where the other cards print a partition
    // state and name, and its I/O nodes follow on lines of their own.
    busy->sdb_ = 1;
    auto* io = new TlIONode;
    io->name_ = "J00";
    io->ip_address_ = "10.0.0.1";
    io->partition_id_ = "S1";
    io->partition_state_ = TL_PARTITION_READY;
    busy->ionodes_.insert_last(io);
    // An I/O node without a partition under the same card, so that one card shows a held and an
    // unheld node, the latter as NONE in both fields.
    auto* spare = new TlIONode;
    spare->name_ = "J01";
    spare->ip_address_ = "10.0.0.2";
    busy->ionodes_.insert_last(spare);
    split->node_cards_.insert_last(busy);
    auto* card = new TlNodeCard;
    card->name_ = "N01";
    card->quarter_ = TL_Q2;
    // This card is held as a whole, so its state and partition stand on its own line.
    card->partition_id_ = "S2";
    card->partition_state_ = TL_PARTITION_READY;
    split->node_cards_.insert_last(card);
    auto* idle = new TlNodeCard;
    idle->name_ = "N02";
    idle->quarter_ = TL_Q3;
    // The longest component state used here: UP is padded to its five characters so that the
    // Quarter column lines up.
    idle->state_ = TL_COMPONENT_ERROR;
    split->node_cards_.insert_last(idle);

    EXPECT_EQ(printed([&] { DisplayToruslineBasePartitions(t.m); }),
              "Base Partition Id: R000-M\n"
              "  Base Partition State: DOWN (drained) \n"
              "  Location: (0,0,0)\n"
              "  C-node Memory: 512 mb\n"
              "  Number of IONodes: 16\n"
              "  Sub Divided Busy: False\n"
              "  PartitionState=NONE Partition=NONE\n"
              "\n"
              "Base Partition Id: R100-M\n"
              "  Base Partition State: UP\n"
              "  Location: (1,0,0)\n"
              "  C-node Memory: 0 mb\n"
              "  Number of IONodes: 0\n"
              "  Sub Divided Busy: False\n"
              "  PartitionState=BUSY Partition=P1\n"
              "\n"
              "Base Partition Id: R200-M\n"
              "  Base Partition State: UP\n"
              "  Location: (2,0,0)\n"
              "  C-node Memory: 0 mb\n"
              "  Number of IONodes: 0\n"
              "  Sub Divided Busy: True\n"
              "  Node Card List:\n"
              "    NodeCardId=N00      NodeCardState=UP    Quarter=Q1 SubDividedBusy=True\n"
              "      IONodeId=J00      IPAddress=10.0.0.1        PartitionState=READY Partition=S1\n"
              "      IONodeId=J01      IPAddress=10.0.0.2        PartitionState=NONE  Partition=NONE\n"
              "    NodeCardId=N01      NodeCardState=UP    Quarter=Q2 PartitionState=READY Partition=S2\n"
              "    NodeCardId=N02      NodeCardState=ERROR Quarter=Q3 PartitionState=NONE  Partition=NONE\n"
              "\n");
}

TEST_F(OxstatusToruslineTest, PartitionListingFollowsTheMachineModel) {
    // Fills two machines with identical partitions, so that differences between the two listings
    // can only come from the machine's name.
    auto fill = [](TestMachine& t) {
        TlPartition* p = t.partition("P1");
        p->state_ = TL_PARTITION_READY;
        p->description_ = "Oxbarrow Partition";
        p->owner_ = "oxbar";
        p->users_.insert("alice");
        p->users_.insert("bob");
        p->connection_ = TL_TORUS;
        p->size_ = 1024;
        p->shape_ = Size3D(1, 1, 2);
        p->ionode_count_ = 16;
        p->ionodes_per_bp_.insert("N04-J00");
        // All six image paths are set on P1. Each model prints a selection of them, so a missing
        // line in the output is a choice of the listing and not an empty field.
        p->mloader_image_ = "/img/ml";
        p->tlrts_image_ = "/img/rts";
        p->linux_image_ = "/img/linux";
        p->ramdisk_image_ = "/img/ramdisk";
        p->cnload_image_ = "/img/cn";
        p->ioload_image_ = "/img/io";
        p->bp_names_.insert("R000-M");
        p->bp_names_.insert("R001-M");
        TlPartition* small = t.partition("S1");
        // A small partition gets an extra Node Card List line after its base partitions; P1, which
        // is not small, prints none.
        small->small_ = 1;
        small->size_ = 32;
        small->partition_type_ = TL_HTC_VN;
        small->bp_names_.insert("R000-M");
        small->node_card_names_.insert("N00");
    };
    // The three image lines printed for a machine that is not of the first generation. TlrtsImage,
    // LinuxImage and RamDiskImage are absent from its output although the paths are set.
    const std::string later =
        "  MloaderImage: /img/ml\n"
        "  CnLoadImage: /img/cn\n"
        "  IoLoadImage: /img/io\n";
    TestMachine current("tl1", 1, 1, 2);
    fill(current);
    EXPECT_EQ(printed([&] { DisplayToruslinePartitions(current.m); }),
              "Partition Id: P1\n"
              "  Partition Type: HPC\n"
              "  Partition State: READY\n"
              "  Description: Oxbarrow Partition\n"
              "  Owner: oxbar\n"
              "  Users: alice bob \n"
              "  Connection: TORUS\n"
              "  Size: 1024\n"
              "  Shape: 1x1x2\n"
              "  Number of IONodes: 16\n"
              "  IONodes / Base Partition: N04-J00 \n" +
                  later +
                  "  Small Partitions: False\n"
                  "  Base Partition List: R000-M R001-M \n"
                  "\n"
                  "Partition Id: S1\n"
                  "  Partition Type: HTC_VN\n"
                  "  Partition State: FREE\n"
                  "  Description: \n"
                  "  Owner: \n"
                  "  Users: \n"
                  "  Connection: MESH\n"
                  "  Size: 32\n"
                  "  Shape: 0x0x0\n"
                  "  Number of IONodes: 0\n"
                  "  IONodes / Base Partition: \n"
                  "  MloaderImage: \n"
                  "  CnLoadImage: \n"
                  "  IoLoadImage: \n"
                  "  Small Partitions: True\n"
                  "  Base Partition List: R000-M \n"
                  "  Node Card List: N00 \n"
                  "\n");

    // The first-generation model, whatever the case of its name: the node mode and the kernel images.
    TestMachine first("TlA-1", 1, 1, 2);
    fill(first);
    const std::string out = printed([&] { DisplayToruslinePartitions(first.m); });
    // The mode appears here although fill never sets one, so COPROCESSOR is the default of the
    // record. The line takes the place of "IONodes / Base Partition".
    EXPECT_NE(out.find("  Number of IONodes: 16\n"
                       "  Mode: COPROCESSOR\n"
                       "  MloaderImage: /img/ml\n"
                       "  TlrtsImage: /img/rts\n"
                       "  LinuxImage: /img/linux\n"
                       "  RamDiskImage: /img/ramdisk\n"
                       "  Small Partitions: False\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("IONodes / Base Partition"), std::string::npos);
    EXPECT_EQ(out.find("CnLoadImage"), std::string::npos);
}

// The switches of the long and partition listings show only under debug bit 61; a partition's wire
// names under bit 40 or 1 as well.
TEST_F(OxstatusToruslineTest, SwitchDetailsOnlyUnderTheirDebugBit) {
    // Takes the list and not its owner, because a machine and a partition each keep switches of
    // their own. With connected false the switch has no connections, the case that prints NONE.
    auto add_switch = [](ContextList<TlSwitch>& list, bool connected) {
        auto* sw = new TlSwitch;
        sw->name_ = "X_R000";
        sw->bp_id_ = "R000-M";
        sw->dimension_ = TL_DIM_X;
        if (connected) {
            auto* held = new TlPortConnection;
            held->fromSwitchPort(TL_PORT_S0);
            held->toSwitchPort(TL_PORT_S1);
            held->partition_id_ = "P1";
            held->partition_state_ = TL_PARTITION_READY;
            sw->connections_.insert_last(held);
            auto* loose = new TlPortConnection;
            loose->fromSwitchPort(TL_PORT_S4);
            loose->toSwitchPort(TL_PORT_S5);
            loose->partition_id_ = "P0";  // a freed partition's name: state FREE
            sw->connections_.insert_last(loose);
        }
        list.insert_last(sw);
    };
    TestMachine t("tl1", 1, 1, 1);
    add_switch(t.m.switches_, true);
    // The second switch has no connections, so the machine's listing shows both forms one after
    // the other.
    add_switch(t.m.switches_, false);
    TlPartition* p = t.partition("P1");
    add_switch(p->switches_, true);
    p->wire_names_.insert("W1");

    // The flags belong to the printer shared by all tests, so they are saved here and put back
    // once the listings are taken. The checks on the long texts come after that, so a mismatch
    // cannot leave debug output on for later tests.
    const uint64_t before = out_printer->debug_flags();
    EXPECT_EQ(printed([&] { DisplayToruslineLongFormat(t.m); }).find("Switch"), std::string::npos);
    EXPECT_EQ(printed([&] { DisplayToruslinePartitions(t.m); }).find("Switch"), std::string::npos);
    // The constant has to be 64 bits wide, as a plain int cannot be shifted by 61.
    out_printer->set_debug_flags(before | (1ULL << 61));
    const std::string details = printed([&] { DisplayToruslineLongFormat(t.m); });
    const std::string partitions = printed([&] { DisplayToruslinePartitions(t.m); });
    // Bit 61 stays on and bit 40 is added, so this text must equal the previous one except for the
    // wire names at its end.
    out_printer->set_debug_flags(before | (1ULL << 61) | (1ULL << 40));
    const std::string wires = printed([&] { DisplayToruslinePartitions(t.m); });
    out_printer->set_debug_flags(before);

    EXPECT_NE(details.find("\t-- list of switches --\n"
                           "Switch ID: X_R000\n"
                           "  Switch State: UP\n"
                           "  Base Partition: R000-M\n"
                           "  Switch Dimension: X\n"
                           "  Switch Connections: \n"
                           "      FromPort=S0 ToPort=S1 PartitionState=READY Partition=P1\n"
                           "      FromPort=S4 ToPort=S5 PartitionState=NONE  Partition=NONE\n"
                           "Switch ID: X_R000\n"
                           "  Switch State: UP\n"
                           "  Base Partition: R000-M\n"
                           "  Switch Dimension: X\n"
                           "  Switch Connections: NONE\n"
                           "\n"
                           "\t-- list of wires --\n"),
              std::string::npos)
        << details;
    // Inside a partition the switch's own lines are indented two columns deeper than in the
    // machine's long listing, while the connection lines keep the same indentation in both.
    const std::string switchList =
        "  Base Partition List: \n"
        "  Switch List: \n"
        "  Switch ID: X_R000\n"
        "    Switch State: UP\n"
        "    Base Partition: R000-M\n"
        "    Switch Dimension: X\n"
        "    Switch Connections:\n"
        "      FromPort=S0 ToPort=S1 PartitionState=READY Partition=P1\n"
        "      FromPort=S4 ToPort=S5 PartitionState=NONE  Partition=NONE\n";
    // With bit 61 alone, the blank line that ends the partition follows the switches directly;
    // wireCount and the names come in only with bit 40.
    EXPECT_NE(partitions.find(switchList + "\n"), std::string::npos) << partitions;
    EXPECT_NE(wires.find(switchList + "wireCount = 1\nW1\n\n"), std::string::npos) << wires;
}

TEST_F(OxstatusToruslineTest, EmptyAnswersSayThereIsNothingToReport) {
    // A machine of size 0 has neither BPs nor partitions, so both listings print their message
    // alone, with no heading.
    TestMachine none("tl1", 0, 0, 0);
    EXPECT_EQ(printed([&] { DisplayToruslineBasePartitions(none.m); }),
              "oxstatus: There is currently no base partition status to report.\n");
    EXPECT_EQ(printed([&] { DisplayToruslinePartitions(none.m); }),
              "oxstatus: There is currently no partition status to report.\n");
}

TEST_F(OxstatusToruslineTest, NameListsBreakBeforeColumn4096) {
    // 20 names of 200 characters: with the label "  Users: " (9 columns) 20 fit on the first line
    // (9 + 20 * 201 = 4029), a 21st would pass 4096 and starts a new line indented under the first name.
    std::vector<string> names;
    // The names are runs of one letter, "a" to "u", so the check on the second line also proves
    // that it was the 21st that moved there.
    for (int i = 0; i < 21; ++i)
        names.push_back(string(std::string(200, static_cast<char>('a' + i)).c_str()));
    const std::vector<std::string> got = lines(printed([&] { FormatTlList(names, "  Users:"); }));
    ASSERT_EQ(got.size(), 2u);
    // Each name is followed by a blank, hence 201 columns per name. Adding the 21st would reach
    // 4029 + 200 = 4229.
    EXPECT_EQ(got[0].size(), 9u + 20 * 201);
    // The continuation is indented by 9, the width of the label and its blank.
    EXPECT_EQ(got[1], std::string(9, ' ') + std::string(200, 'u') + " ");
    // One name longer than the line stays on the label's line.
    const std::vector<std::string> alone =
        lines(printed([&] { FormatTlList({string(std::string(5000, 'x').c_str())}, "  Users:"); }));
    ASSERT_EQ(alone.size(), 1u);
    // A break before the first name would gain nothing, so the line runs past 4096. Here the name
    // is not followed by a blank.
    EXPECT_EQ(alone[0], "  Users: " + std::string(5000, 'x'));
}

// A central manager on the local socket: it answers the cluster query with a record whose Torusline
// settings the test gives, and the Torusline query as told: a machine, "no machine" (0), a refusal code,
// or nothing (the connection closed). Each Torusline request's flags and lists are kept.
class ToruslineCentralManager {
  public:
    enum Answer { kMachine, kNone, kRefuse, kClose };
    struct Request {
        int flags = 0;
        std::vector<std::string> bps, partitions;
    };

    explicit ToruslineCentralManager(const std::string& comm) {
        QueryParms registered;
        // The callback captures this, so the object must stay where it is and outlive the server;
        // the destructor therefore ends server_ before the members that answer uses.
        server_ = std::make_unique<LocalSocketServer>(comm, "Oxbar_negotiator_stream",
                                                      [this](Socket& s) { answer(s); });
    }
    ~ToruslineCentralManager() { server_.reset(); }
    // All settings change under one lock, so no reply mixes two cases. The machine is kept as a
    // pointer and must live as long as queries can arrive; code matters only with kRefuse.
    void set(int support, int active, Answer answer, TlMachine* machine = nullptr, int code = 0) {
        std::lock_guard<std::mutex> l(mutex_);
        support_ = support, active_ = active, answer_ = answer, machine_ = machine, code_ = code;
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> l(mutex_);
        // Returns a copy made under the lock, so the test can look at it without holding anything.
        return requests_;
    }

  private:
    // Copies the names into standard strings, because the request they come from is discarded
    // before the reply is sent.
    static std::vector<std::string> words(const Vector<string>& v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].c_str());
        return out;
    }
    void answer(Socket& s) {
        OxStream st(std::make_unique<FdDescriptor>(s.fd()), XDR_DECODE);
        ConnectionHeader h;
        // If no request can be read there is nothing to answer or record, and returning ends the
        // connection.
        Element* e = read_request(st, h);
        if (!e) return;
        // Held to the end of the reply, so one connection at a time is answered and set waits
        // until it is finished.
        std::lock_guard<std::mutex> l(mutex_);
        if (h.command == QUERY_TORUSLINE) {
            // The cast relies on the command just checked; a request with another command is not
            // looked into.
            auto* q = static_cast<QueryParms*>(e);
            // Recorded before the kind of answer is considered, so a query that is then left
            // unanswered by kClose counts as well.
            requests_.push_back({q->query_flags_, words(q->base_partitions_), words(q->partitions_)});
        }
        Element::discard(e);
        // The same stream served for reading the request and now turns round to write the reply.
        st.encode();
        // Every other command is taken for the cluster query. oxstatus learns from this record
        // whether Torusline is enabled and active, and which host to name in its messages:
        // "cm.test" returns in the text of the unanswered case.
        if (h.command != QUERY_TORUSLINE) {
            ClusterRecord record;
            record.serving_cm_ = "cm.test";
            record.negotiator_interval_ = 60;
            record.tl_support_ = support_;
            record.tl_active_ = active_;
            int type = OX_CONTEXT, sub = kTypeClusterRecord, end = OX_INTEGER, admin = 0;
            // The chain stops at the first write that fails. The order is that of the reply: type,
            // subtype and record, the end of that record, then the closing integer pair and the
            // last end of record.
            st.route(type) && st.route(sub) && record.routeFastPath(st) && st.endofrecord(FALSE) &&
                st.route(end) && st.route(admin) && st.endofrecord(TRUE);
            return;
        }
        // The cluster query was answered on its own connection, so the command gets as far as the
        // Torusline query and fails there.
        if (answer_ == kClose) return;
        // The first integer tells the outcome: 1 announces a machine in the next record, 0 means
        // there is none, and a refusal sends its code, such as -17 for "not authorized".
        int first = answer_ == kMachine ? 1 : (answer_ == kRefuse ? code_ : 0);
        bool ok = st.route(first) && st.endofrecord(TRUE);
        if (ok && answer_ == kMachine) ok = machine_->routeFastPath(st) && st.endofrecord(TRUE);
        if (ok) st.endofrecord(TRUE);
    }

    std::mutex mutex_;
    int support_ = 1, active_ = 1;
    Answer answer_ = kClose;
    TlMachine* machine_ = nullptr;
    int code_ = 0;
    std::vector<Request> requests_;
    std::unique_ptr<LocalSocketServer> server_;
};

// Runs the built oxstatus as a separate process against a configuration in the test's own
// directory. The first suite checks the listings; this one checks option handling, the two
// queries, the messages and the exit status.
class OxstatusToruslineCommand : public testing::Test {
  protected:
    void SetUp() override { CmTestConfig(dir_).set("CENTRAL_MANAGER_LIST", CmTestConfig::host()).write(); }
    // Returns the exit status and puts standard output followed by standard error into out. The
    // two are joined and not interleaved, so the tests search for a text instead of comparing the
    // whole.
    int run(const std::vector<std::string>& words, std::string* out) {
        CommandRun run(dir_.path(), std::string(OX_BINARY_DIR) + "/commands/oxstatus", words);
        // OXBAR_CFG points the command at the file written in SetUp, so it does not pick up a
        // configuration of the host.
        run.env("OXBAR_CFG", dir_.file("Oxbar.cfg")).name("oxstatus");
        const int status = run.run();
        *out = run.out() + run.err();
        return status;
    }
    CmTestDir dir_;
};

TEST_F(OxstatusToruslineCommand, AnswersOfTheCentralManagerAndTheirMessages) {
    // Declared before cm, which keeps a pointer to t.m, and so destroyed after it.
    TestMachine t("tl1", 2, 1, 1);
    t.m.step_count_ = 2;
    t.partition("P1")->size_ = 512;
    ToruslineCentralManager cm(dir_.file("comm"));
    using A = ToruslineCentralManager;
    // support and active go into the cluster record, answer and code into the reply to the
    // Torusline query. The listings are checked by one telling line each, as their full text is
    // covered by the first suite.
    struct Case {
        const char* name;
        int support, active;
        A::Answer answer;
        int code;
        std::vector<std::string> words;
        int status;
        const char* shown;  // in the output
    };
    const std::string host = CmTestConfig::host();
    // The exit status does not follow from whether anything was listed: Torusline switched off,
    // inactive or without a machine ends with 0, while a lost connection and a refusal end with 1.
    const Case cases[] = {
        {"not enabled",
         0,
         1,
         A::kMachine,
         0,
         {"-b"},
         0,
         "oxstatus: 2512-305 Support for Torus Line is not enabled.\n"},
        {"not active",
         1,
         0,
         A::kMachine,
         0,
         {"-B", "all"},
         0,
         "oxstatus: 2512-306 The Torus Line system is not active.\n"},
        {"unanswered",
         1,
         1,
         A::kClose,
         0,
         {"-b"},
         1,
         "oxstatus: 2512-301 An error occurred while receiving data from the Oxbar_negotiator daemon on host "
         "cm.test.\n"},
        {"no model",
         1,
         1,
         A::kNone,
         0,
         {"-P", "all"},
         0,
         "oxstatus: There is currently no machine status to report.\n"},
        {"not authorized",
         1,
         1,
         A::kRefuse,
         -17,
         {"-b"},
         1,
         "oxstatus: 2512-716 You are not authorized to issue the oxstatus command.\n"},
        {"short",
         1,
         1,
         A::kMachine,
         0,
         {"-b"},
         0,
         "Name         Base Partitions c-nodes    InQ Run\ntl1          2x1x1           16x8x8       2   "
         "0\n"},
        {"long after -b", 1, 1, A::kMachine, 0, {"-b", "-l"}, 0, "\tTotal Torus Line Base Partitions  2\n"},
        {"long before -b",
         1,
         1,
         A::kMachine,
         0,
         {"-l", "-b"},
         0,
         "\tTotal Torus Line Compute Nodes    1024\n"},
        {"BPs", 1, 1, A::kMachine, 0, {"-B", "R000-M", "R100-M"}, 0, "Base Partition Id: R100-M\n"},
        {"partitions", 1, 1, A::kMachine, 0, {"-P", "P1"}, 0, "Partition Id: P1\n"},
    };
    for (const Case& c : cases) {
        // The command has ended when run returns, so the next case's settings cannot reach it.
        cm.set(c.support, c.active, c.answer, &t.m, c.code);
        std::string out;
        EXPECT_EQ(run(c.words, &out), c.status) << c.name << "\n" << out;
        EXPECT_NE(out.find(c.shown), std::string::npos) << c.name << "\n" << out;
    }

    // What the Torusline queries asked for: the kind and the names of -B and -P.
    const std::vector<A::Request> asked = cm.requests();
    // Ten cases but eight queries: in the first two the cluster record already settles the matter
    // and no Torusline query is sent. Index 0 is therefore "unanswered", 1 "no model", 3 "short",
    // 6 "BPs" and 7 "partitions".
    ASSERT_EQ(asked.size(), 8u);
    // The flags differ by option: 0x8000 for -P, 0x1 for -b and 0x4000 for -B. The word "all" is
    // passed on as a name like any other.
    EXPECT_EQ(asked[1].flags, 0x8000);
    EXPECT_EQ(asked[1].partitions, std::vector<std::string>{"all"});
    EXPECT_EQ(asked[3].flags, 0x1);
    EXPECT_TRUE(asked[3].bps.empty() && asked[3].partitions.empty());
    EXPECT_EQ(asked[6].flags, 0x4000);
    EXPECT_EQ(asked[6].bps, (std::vector<std::string>{"R000-M", "R100-M"}));
    EXPECT_TRUE(asked[6].partitions.empty());
    EXPECT_EQ(asked[7].partitions, std::vector<std::string>{"P1"});
}

// No central manager is started here, so these refusals have to come from the words alone. In the
// second case -W after -P is taken as an option and not as a partition name; in the three
// conflicts the message names the option that came later.
TEST_F(OxstatusToruslineCommand, RefusedWords) {
    struct Case {
        std::vector<std::string> words;
        const char* shown;
    };
    const Case cases[] = {
        {{"-B"},
         "oxstatus: 2512-848 No base partition list was specified. A base partition list is required with "
         "the -B "
         "option.\n"},
        {{"-P", "-W"},
         "oxstatus: 2512-848 No partition list was specified. A partition list is required with the -P "
         "option.\n"},
        {{"-b", "-h", "node1"},
         "oxstatus: 2512-039 The -h option is not compatible with any of the following options: -b, -B, "
         "-P.\n"},
        {{"-B", "all", "-l"},
         "oxstatus: 2512-039 The -l option is not compatible with any of the following options: -B, -C, -F, "
         "-M, -P, -R, "
         "-f, -r, -a.\n"},
        {{"-P", "all", "-b"},
         "oxstatus: 2512-039 The -b option is not compatible with any of the following options: -B, -C, -F, "
         "-M, -P, -R, "
         "-a, -f, -h, -r.\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        // Each refusal ends with status 1, unlike the Torusline states above that print a message
        // and still end with 0.
        EXPECT_EQ(run(c.words, &out), 1) << c.words[0];
        EXPECT_NE(out.find(c.shown), std::string::npos) << c.words[0] << "\n" << out;
    }
}

}  // namespace
