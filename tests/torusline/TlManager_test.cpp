// TlManager: which bridge libraries it loads, and the machine it reads from the simulated bridge.
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "TlSimFixture.h"
#include "machine/OxCluster.h"

namespace {

// Copies a library into place under exactly the given mode. chmod runs after the copy because the
// mode must not depend on the source file or the umask. It returns the target path so that a call
// can stand inside a table row.
std::string copyWithMode(const std::string& from, const std::string& to, mode_t mode) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
    return to;
}

// A system library that has none of the bridge's calls.
std::string someOtherLibrary() {
    // The first path that exists wins. An empty result tells the caller to skip its test.
    for (const char* p :
         {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6", "/lib64/libm.so.6"})
        if (std::filesystem::exists(p)) return p;
    return "";
}

// Eight BPs. P1 holds two whole BPs, while S1 holds a single node card of R110, so the two show up
// at different levels of the loaded machine. R011, R100 and the Y wire carry states other than up,
// so a reader that filled in a default would be noticed.
const char* const kTorus =
    "machine name=tl1 size=2x2x2 bp=8x8x8 io=2\n"
    "bp R011 state=down\n"
    "bp R100 figure=15\n"
    "wire Y_R000_R010 state=3\n"
    "partition P1 bps=R000,R001 state=ready owner=oxbar users=alice\n"
    "partition S1 bps=R110 ncs=N04 state=ready\n";

}  // namespace

TEST_F(TlSimTest, RefusesUnsafeLibraryPaths) {
    std::string ok = copyWithMode(lib_, dir_ + "/ok.so", 0755);
    // The rows differ from the accepted one in a single respect where they can: 0755 passes, 0775
    // adds the group write bit (020) and 0757 the write bit for others (002). For refused paths
    // the text is a fragment that the message must contain.
    struct Case {
        std::string path;
        const char* why;  // null: accepted
    } cases[] = {
        {ok, nullptr},
        {"libtlbridge_sim.so", "is not absolute"},
        {"", "is not absolute"},
        {dir_ + "/missing.so", "cannot find"},
        {dir_, "is not a regular file"},
        {copyWithMode(lib_, dir_ + "/group.so", 0775), "writable by its group or by others"},
        {copyWithMode(lib_, dir_ + "/other.so", 0757), "writable by its group or by others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh string for each row, so that a message left by the previous row cannot satisfy
        // this one.
        string why;
        EXPECT_EQ(TlManager::checkLibraryPath(string(c.path.c_str()), why), c.why == nullptr);
        if (c.why) {
            EXPECT_NE(std::string(why.c_str()).find(c.why), std::string::npos) << why.c_str();
        }
    }
}

// Ownership is checked apart from the mode: the copy is 0755, so its owner is the one thing that
// can get it refused.
TEST_F(TlSimTest, ALibraryOfAnotherUserIsTrustedOnlyAsTheOxbarUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away takes root";
    std::string theirs = copyWithMode(lib_, dir_ + "/theirs.so", 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
    string why;
    EXPECT_FALSE(TlManager::checkLibraryPath(string(theirs.c_str()), why));
    EXPECT_NE(std::string(why.c_str()).find("owned by neither root nor the Oxbar user"), std::string::npos);
    // The optional third argument names one more user whose files are accepted. The same file,
    // refused above without it, now passes.
    EXPECT_TRUE(TlManager::checkLibraryPath(string(theirs.c_str()), why, 54321));
    writeModel("machine name=tl1 size=1x1x1 bp=8x8x8\n");
    // initializeTl applies the same path check, using the uid held by the manager. Until
    // setOxbarUid is called the file is refused, and that refusal does not stop a later attempt on
    // the same manager from succeeding.
    EXPECT_EQ(manager_.initializeTl(string(theirs.c_str()), string(model_.c_str()), &machine_),
              TlManager::kNotLoaded);
    manager_.setOxbarUid(54321);
    EXPECT_EQ(manager_.initializeTl(string(theirs.c_str()), string(model_.c_str()), &machine_),
              TlManager::kSuccess);
}

TEST_F(TlSimTest, AGroupWritableLibraryIsNotLoaded) {
    std::string group = copyWithMode(lib_, dir_ + "/group.so", 0775);
    writeModel("machine name=tl1 size=1x1x1 bp=8x8x8\n");
    EXPECT_EQ(manager_.initializeTl(string(group.c_str()), string(model_.c_str()), &machine_),
              TlManager::kNotLoaded);
    EXPECT_FALSE(manager_.tlActive());
    EXPECT_NE(std::string(manager_.lastError().c_str()).find("writable by its group"), std::string::npos);
    // After a refused library a load reports kNotLoaded too, rather than kSuccess with an empty
    // machine.
    EXPECT_EQ(manager_.loadResources(&machine_, 1), TlManager::kNotLoaded);
}

TEST_F(TlSimTest, ALibraryWithoutTheBridgeCallsIsNotLoaded) {
    std::string other = someOtherLibrary();
    if (other.empty()) GTEST_SKIP() << "no libm at hand";
    // The copy is a genuine shared library with an accepted mode, so it gets past the path check
    // and fails at the lookup of the bridge's calls.
    std::string copy = copyWithMode(other, dir_ + "/libother.so", 0755);
    EXPECT_EQ(manager_.initializeTl(string(copy.c_str()), "", &machine_), TlManager::kNotLoaded);
    EXPECT_FALSE(manager_.tlActive());
    // The message names the call that was not found, which tells this failure apart from a refused
    // path.
    EXPECT_NE(std::string(manager_.lastError().c_str()).find("has no call rm_get_TL"), std::string::npos)
        << manager_.lastError().c_str();
    // The real bridge loads afterwards.
    load("machine name=tl1 size=1x1x1 bp=8x8x8\n");
    EXPECT_TRUE(manager_.tlActive());
    // The bridge's calls are reached through global pointers. A set pointer shows that the failed
    // attempt did not keep the later load from filling them in.
    EXPECT_NE(pm_create_partition_p, nullptr);
}

// Here the library itself is fine and the model file is at fault. The caller still gets
// kNotLoaded, so lastError is what tells the two apart.
TEST_F(TlSimTest, ABadModelLeavesTorusLineInactive) {
    writeModel("machine name=tl1 size=1x1x1 bp=8x8x8\nbp R000 state=sleepy\n");
    EXPECT_EQ(manager_.initializeTl(string(lib_.c_str()), string(model_.c_str()), &machine_),
              TlManager::kNotLoaded);
    EXPECT_FALSE(manager_.tlActive());
    // The bad state stands on the second line of the model, hence the ":2:" after the file's path.
    EXPECT_NE(std::string(manager_.lastError().c_str()).find(model_ + ":2: bad state"), std::string::npos)
        << manager_.lastError().c_str();
}

TEST_F(TlSimTest, InitializeTlFromTheClusterSettings) {
    writeModel("machine name=tl1 size=1x1x1 bp=8x8x8\n");
    OxCluster::Settings s;
    s.name = "c1";
    s.torusline = false;
    s.tl_bridge_library = lib_.c_str();
    s.tl_bridge_model = model_.c_str();
    // The library and model settings are already valid here, so kNotEnabled can come from nothing
    // but the torusline switch.
    EXPECT_EQ(manager_.initializeTl(OxCluster(s), &machine_), TlManager::kNotEnabled);
    s.torusline = true;
    EXPECT_EQ(manager_.initializeTl(OxCluster(s), &machine_), TlManager::kSuccess)
        << manager_.lastError().c_str();
    EXPECT_TRUE(manager_.tlActive());
    // The machine takes the cluster's name, c1, and not the name tl1 written in the model.
    EXPECT_EQ(machine_.machine_name_, "c1");
}

TEST_F(TlSimTest, TheLoadedModelMatchesTheModelFile) {
    load(kTorus);
    ASSERT_EQ(manager_.loadResources(&machine_, 1), TlManager::kSuccess);
    EXPECT_EQ(machine_.loaded_, 1);
    EXPECT_EQ(machine_.machine_size_, Size3D(2, 2, 2));
    EXPECT_EQ(machine_.bp_size_, Size3D(8, 8, 8));
    EXPECT_EQ(machine_.bp_in_nodecards_, Size3D(1, 1, 1));
    ASSERT_EQ(machine_.bps_.count(), 8);
    // Three switches per BP, one for each dimension: 8 x 3 = 24. The 72 wires come to three per
    // switch, counting both wires between switches and those such as X_R000_in.
    EXPECT_EQ(machine_.switches_.count(), 24);
    EXPECT_EQ(machine_.wires_.count(), 72);
    // 16 cards of 2 I/O nodes: the smallest partition is 16 c-nodes.
    EXPECT_EQ(machine_.min_partition_size_, 16);

    // The BP list follows the bridge's linear locations.
    int i = 0;
    // The cursor must start null for next() to give the first element; the walk ends when next()
    // returns null.
    UiList<TlBP>::cursor_t cur = nullptr;
    for (TlBP* bp = machine_.bps_.list().next(cur); bp; bp = machine_.bps_.list().next(cur), ++i) {
        // x runs fastest, then y, then z. For i = 5 this gives 5 % 2 = 1, (5 / 2) % 2 = 0 and 5 /
        // 4 = 1, so location (1, 0, 1).
        EXPECT_EQ(bp->location_, Size3D(i % 2, (i / 2) % 2, i / 4)) << bp->name_.c_str();
        EXPECT_EQ(machine_.bpAtRmLocation(i), bp);
        EXPECT_EQ(bp->node_cards_.count(), 16);
        // 16 node cards times the model's io=2 makes 32.
        EXPECT_EQ(bp->ionode_count_, 32);
        EXPECT_EQ(bp->cnode_memory_mb_, 1024);
    }
    // R110 is listed as FREE with no partition although S1 runs on it: a partition smaller than a
    // BP is recorded on the node card, not on the BP.
    struct BPCase {
        const char* name;
        tl_component_state_t state;
        const char* partition;
        tl_partition_state_t partState;
    } bps[] = {
        {"R000", TL_COMPONENT_UP, "P1", TL_PARTITION_READY},
        {"R001", TL_COMPONENT_UP, "P1", TL_PARTITION_READY},
        {"R011", TL_COMPONENT_DOWN, "", TL_PARTITION_FREE},
        {"R100", TL_COMPONENT_ERROR, "", TL_PARTITION_FREE},
        {"R110", TL_COMPONENT_UP, "", TL_PARTITION_FREE},
    };
    for (const BPCase& c : bps) {
        SCOPED_TRACE(c.name);
        TlBP* bp = machine_.findBP(c.name);
        ASSERT_TRUE(bp);
        EXPECT_EQ(bp->state_, c.state);
        EXPECT_EQ(bp->partition_id_, c.partition);
        EXPECT_EQ(bp->partition_state_, c.partState);
    }
    // The small partition shows on its node card (a card that stays up keeps its I/O nodes as first read).
    TlNodeCard* card = machine_.findBP("R110")->findNodeCard("N04");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->full_name_, "R110-N04");
    // With 16 cards in four quarters, N04 is the first card of the second quarter.
    EXPECT_EQ(card->quarter_, TL_Q2);
    EXPECT_EQ(card->partition_id_, "S1");
    ASSERT_EQ(card->ionodes_.count(), 2);
    TlIONode* ion = card->ionodes_.list().head()->elem;
    EXPECT_EQ(ion->full_name_, "R110-N04-J00");
    // The last three numbers agree with the BP's linear location 3 (x=1, y=1, z=0), card 4 and I/O
    // node 0.
    EXPECT_EQ(ion->ip_address_, "10.3.4.0");

    TlSwitch* sw = machine_.findSwitch("Z_R101");
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->bp_id_, "R101");
    EXPECT_EQ(sw->dimension_, TL_DIM_Z);
    TlWire* w = machine_.findWire("Y_R000_R010");
    ASSERT_TRUE(w);
    // The model's state=3 for this wire arrives as TL_COMPONENT_ERROR.
    EXPECT_EQ(w->state_, TL_COMPONENT_ERROR);
    EXPECT_EQ(w->from_component_, "Y_R000");
    EXPECT_EQ(w->from_port_, TL_PORT_S2);
    EXPECT_EQ(w->to_component_, "Y_R010");
    EXPECT_EQ(w->to_port_, TL_PORT_S3);
    EXPECT_EQ(machine_.findWire("X_R000_in")->to_component_, "X_R000");
}

TEST_F(TlSimTest, LaterLoadsRefreshInPlaceAndAnotherMachineIsRebuilt) {
    load("machine name=tl1 size=2x1x1 bp=8x8x8\npartition P bps=R100\n");
    ASSERT_EQ(manager_.loadResources(&machine_, 1), TlManager::kSuccess);
    // The pointer is kept across the next load on purpose, to prove that a refresh updates the
    // object instead of replacing it. It must not be used after the rebuild further down, which
    // discards the BP.
    TlBP* r100 = machine_.findBP("R100");
    ASSERT_TRUE(r100);
    EXPECT_EQ(r100->state_, TL_COMPONENT_UP);

    // The file brings R100 down and the partition is booted: the same objects change.
    ASSERT_EQ(pm_create_partition_p("P"), 0);
    // Rewriting the file is enough: the next loadResources picks up the change without another
    // initializeTl.
    writeModel("machine name=tl1 size=2x1x1 bp=8x8x8\npartition P bps=R100\nbp R100 state=down\n");
    ASSERT_EQ(manager_.loadResources(&machine_, 1), TlManager::kSuccess);
    EXPECT_EQ(machine_.findBP("R100"), r100);
    EXPECT_EQ(r100->state_, TL_COMPONENT_DOWN);
    EXPECT_EQ(r100->partition_id_, "P");

    // The bridge describes another machine: wiped and built again in the same call.
    ASSERT_EQ(simLoad("machine name=tl1 size=1x1x1 bp=4x4x4 io=1\n"), 0);
    ASSERT_EQ(manager_.loadResources(&machine_, 2), TlManager::kSuccess);
    EXPECT_EQ(machine_.bps_.count(), 1);
    EXPECT_EQ(machine_.findBP("R100"), nullptr);
    EXPECT_EQ(machine_.bp_size_, Size3D(4, 4, 4));
    EXPECT_EQ(machine_.bp_in_nodecards_, Size3D(2, 2, 2));
    EXPECT_EQ(machine_.findBP("R000")->min_partition_size_, 32);  // 16 I/O nodes
    EXPECT_EQ(machine_.min_partition_size_, 32);
}

TEST_F(TlSimTest, AFailedLoadLeavesNothingBehind) {
    // The first BP's state read fails while the model is being built.
    load("machine name=tl1 size=2x1x1 bp=8x8x8\npartition P bps=R100\nfail rm_get_data 2001 -2 count=1\n");
    // kError means that the bridge was loaded but a read failed. The half-built machine is
    // emptied, so a caller never sees part of the BPs.
    EXPECT_EQ(manager_.loadResources(&machine_, 1), TlManager::kError);
    EXPECT_EQ(machine_.loaded_, 0);
    EXPECT_EQ(machine_.bps_.count(), 0);
    // The next load builds it: no leftover grid or lists stop it.
    ASSERT_EQ(manager_.loadResources(&machine_, 1), TlManager::kSuccess);
    EXPECT_EQ(machine_.bps_.count(), 2);

    // A failing machine read switches Torusline off; the next load loads the bridge again (keeping what the
    // bridge holds: the booted partition) and reads on.
    ASSERT_EQ(pm_create_partition_p("P"), 0);
    writeModel("machine name=tl1 size=2x1x1 bp=8x8x8\npartition P bps=R100\nfail rm_get_TL * -4 count=1\n");
    EXPECT_EQ(manager_.loadResources(&machine_, 1), TlManager::kError);
    EXPECT_FALSE(manager_.tlActive());
    // No initializeTl call is needed in between: loadResources brings the inactive bridge back
    // itself.
    EXPECT_EQ(manager_.loadResources(&machine_, 1), TlManager::kSuccess);
    EXPECT_TRUE(manager_.tlActive());
    // The model file gives P no state, so seeing P on R100 shows that the boot outlived the
    // reload.
    EXPECT_EQ(machine_.findBP("R100")->partition_id_, "P");
    // A bridge that cannot be loaded again answers 3.
    writeModel("machine name=tl1 size=2x1x1 bp=8x8x8\nfail rm_get_TL * -4 count=1\n");
    EXPECT_EQ(manager_.loadResources(&machine_, 1), TlManager::kError);
    ::chmod(lib_.c_str(), 0775);
    // The reload goes through the path check again, and the group write bit just set on the
    // library makes it fail.
    EXPECT_EQ(manager_.loadResources(&machine_, 1), TlManager::kNotLoaded);
}

// Two threads load separate machines while this thread boots and frees a partition, so the bridge
// is read and changed at the same time.
TEST_F(TlSimTest, TheQueryModelLoadsBesideTheSchedulingModel) {
    load("machine name=tl1 size=2x2x1 bp=8x8x8 io=1\npartition P bps=R000,R100\n");
    TlMachine query;
    // Both threads may set the flag, so it is atomic; the result is checked here after they end.
    std::atomic<bool> failed{false};
    auto loads = [&](TlMachine* m, int mode) {
        for (int i = 0; i < 25; ++i)
            if (manager_.loadResources(m, mode) != TlManager::kSuccess) failed = true;
    };
    std::thread cycle(loads, &machine_, 1);
    std::thread q(loads, &query, 2);
    for (int i = 0; i < 25; ++i) {
        // EXPECT rather than ASSERT: an early return would destroy threads that have not been
        // joined, which ends the program.
        EXPECT_EQ(pm_create_partition_p("P"), 0);
        EXPECT_EQ(pm_destroy_partition_p("P"), 0);
    }
    // Both joins come before the counts are read, because until then the threads may still be
    // writing to the machines.
    cycle.join();
    q.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(machine_.bps_.count(), 4);
    EXPECT_EQ(query.bps_.count(), 4);
}
