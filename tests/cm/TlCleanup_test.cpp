// The daemon's Torusline set-up and its stale-partition cleanup on the CleanTlPartitions timer, over the
// simulated bridge.
#include <sys/stat.h>

#include <filesystem>

#include "cm/CmFixture.h"
#include "torusline/TlBridgeApi.h"
#include "torusline/TlBridgeCodes.h"
#include "torusline/TlManager.h"

namespace {

constexpr int64_t kCleanupMs = 600000;

class TlCleanupTest : public CmFixture {
  protected:
    // The bridge library as the daemon may load it (mode given), and a model with a stale partition of
    // ours and one of someone else's.
    void configure(mode_t libraryMode) {
        std::string lib = dir_.file("libtlbridge_sim.so");
        std::filesystem::copy_file(OX_TLSIM_LIBRARY, lib);
        ::chmod(lib.c_str(), libraryMode);
        dir_.write("model",
                   "machine name=tl1 size=2x1x1 bp=8x8x8\n"
                   "partition STALE bps=R000 state=free description=\"Oxbarrow Partition\"\n"
                   "partition THEIRS bps=R100 state=free\n");
        config_.set("TORUSLINE", "true");
        config_.set("TL_BRIDGE_LIBRARY", lib);
        config_.set("TL_BRIDGE_MODEL", dir_.file("model"));
    }
    bool inBridge(const char* id) {
        rm_partition_t* p = nullptr;
        if (!rm_get_partition_p || rm_get_partition_p(id, &p) != 0) return false;
        rm_free_partition_p(p);
        return true;
    }
};

}  // namespace

TEST_F(TlCleanupTest, TheTimerRemovesStalePartitionsOfOursEveryTenMinutes) {
    configure(0755);
    startDaemon();
    ASSERT_TRUE(inBridge("STALE"));
    clock_.advance(kCleanupMs - 1000);
    EXPECT_TRUE(inBridge("STALE"));
    clock_.advance(1000);
    EXPECT_FALSE(inBridge("STALE"));
    EXPECT_TRUE(inBridge("THEIRS"));
    EXPECT_TRUE(logged("TL: partition STALE removed"));
    EXPECT_TRUE(logged("CleanTlPartitions::IntervalAction: Exiting"));
}

TEST_F(TlCleanupTest, ARefusedLibraryLeavesToruslineInactiveAndTheTimerIdle) {
    configure(0775);
    startDaemon();
    EXPECT_TRUE(logged("writable by its group or by others"));
    clock_.advance(kCleanupMs);
    EXPECT_TRUE(logged("CleanTlPartitions::IntervalAction: Entered"));
    EXPECT_TRUE(logged("CleanTlPartitions::IntervalAction: Exiting"));
    EXPECT_FALSE(logged("TL: Starting torusline partition cleanup"));
}
