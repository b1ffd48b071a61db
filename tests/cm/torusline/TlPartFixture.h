// The simulated bridge with a machine read into a model, and the log lines written meanwhile.
#pragma once

#include <string>
#include <vector>

#include "cm/torusline/BridgeManager.h"
#include "cm/torusline/PartitionManager.h"
#include "log/LogTestUtil.h"
#include "thread/Clock.h"
#include "torusline/TlSimFixture.h"

// The log while it lives, with the debug flags given enabled.
class LogCapture : public ScopedCapture {
  public:
    explicit LogCapture(uint64_t flags = ~0ULL) : ScopedCapture(flags) {}
    std::vector<std::string> lines() { return sink().texts(); }
    bool has(const std::string& text) { return sink().all().find(text) != std::string::npos; }
};

// A 2x2x2 machine of 512 c-nodes per BP, two I/O nodes per card (32 psets per BP), read into machine_.
class TlPartTest : public TlSimTest {
  protected:
    static constexpr const char* kMachine = "machine name=tl1 size=2x2x2 bp=8x8x8 io=2\n";

    // Loads the bridge with kMachine followed by extra and reads the machine.
    void loadMachine(const std::string& extra) {
        load(std::string(kMachine) + extra);
        ASSERT_EQ(manager_.loadResources(&machine_, 1), TlManager::kSuccess);
    }
    // Rewrites the model (the bridge takes up its state and fail lines at its next list or boot call).
    void changeModel(const std::string& extra) { writeModel(std::string(kMachine) + extra); }

    // Has the bridge take up a changed model now (a partition-list call does).
    void syncBridge() {
        rm_partition_list_t* l = nullptr;
        if (rm_get_partitions_p(tlcode::kPartitionMaskAll, &l) == 0) rm_free_partition_list_p(l);
    }
    // The partition as the bridge has it now, or null.
    rm_partition_t* bridgePartition(const std::string& id) {
        rm_partition_t* p = nullptr;
        return rm_get_partition_p(id.c_str(), &p) == 0 ? p : nullptr;
    }
    int bridgeState(const std::string& id) {
        rm_partition_t* p = bridgePartition(id);
        if (!p) return -1;
        int s = integer(p, tlcode::kPartitionState);
        rm_free_partition_p(p);
        return s;
    }
    std::vector<std::string> bridgeUsers(const std::string& id) {
        std::vector<std::string> out;
        rm_partition_t* p = bridgePartition(id);
        if (!p) return out;
        int n = integer(p, tlcode::kPartitionUserCount);
        for (int i = 0; i < n; ++i)
            out.push_back(text(p, i == 0 ? tlcode::kPartitionFirstUser : tlcode::kPartitionNextUser));
        rm_free_partition_p(p);
        return out;
    }

    // A whole-BP partition as a search builds it, held by the test.
    cmTlPartition* searched(const char* id, std::vector<const char*> bpNames) {
        auto* p = new cmTlPartition(&machine_);
        p->get_ref("test");
        held_.push_back(p);
        p->id_ = id;
        for (const char* b : bpNames) {
            p->bp_names_.insert(string(b));
            p->bps.push_back(machine_.findBP(string(b)));
        }
        p->setDefaultParameters();
        return p;
    }

    void TearDown() override {
        for (cmTlPartition* p : held_) p->rel_ref("test");
    }

    FakeClock clock_;
    std::vector<cmTlPartition*> held_;
};
