// Cpu usages: reference counts that destroy the usage at 0 and end the process below 0; the placements
// that hold them; the module ids of a usage.
#include "machine/CpuUsage.h"

#include <gtest/gtest.h>

#include "machine/McmManager.h"

namespace {

TEST(CpuUsageTest, CountsAnswerTheNewValueAndPlacementsHoldTheirOwn) {
    auto* u = new CpuUsage(BitArray(4, 1));
    EXPECT_EQ(1, u->get_ref("test"));
    {
        RSetUsage placement(u);
        EXPECT_EQ(2, u->display_ref());
        EXPECT_EQ(u, placement.cpuUsage());
    }
    EXPECT_EQ(1, u->display_ref());
    u->addMcmIds({1, 3});
    u->addMcmIds({0});
    EXPECT_EQ((std::vector<int>{1, 3, 0}), u->mcmIds());
    std::vector<CpuUsage*> held{u};
    release_cpu_usages(held, "test");  // the last reference: the usage is destroyed (ASan checks)
    EXPECT_TRUE(held.empty());
    RSetUsage empty(nullptr);
    EXPECT_EQ(nullptr, empty.cpuUsage());
}

TEST(CpuUsageDeathTest, ReleasingAnUnheldUsageIsFatal) {
    EXPECT_DEATH(
        {
            auto* u = new CpuUsage();
            u->rel_ref("test");
        },
        "reference count below 0");
}

TEST(CpuUsageTest, ModuleIdsAreThoseTheCpusLieOn) {
    McmManager mm;
    mm.addMcm(0, 0, 4);
    mm.addMcm(1, 4, 4);
    mm.addMcm(2, 8, 4);
    auto* u = new CpuUsage(BitArray(12, 0));
    u->get_ref("test");
    u->cpuBArray() += 3;
    u->cpuBArray() += 9;
    std::vector<int> ids{7};
    mm.getMcmIds(u, ids);
    EXPECT_EQ((std::vector<int>{0, 2}), ids);
    u->rel_ref("test");
}

}  // namespace
