// oxq's driver: which cluster of a multicluster it lists as the scale-across MAIN one.
#include <gtest/gtest.h>

#include "cm/CmTestConfig.h"
#include "commands/Oxq.h"
#include "config/OxConfig.h"

namespace {

// Both alpha and beta carry the main flag, so alpha's false answer rests on local = true alone,
// while gamma has a stanza without the flag.
TEST(OxqDriver, OnlyAnotherClustersStanzaMakesItTheMainCluster) {
    CmTestDir dir;
    CmTestConfig(dir)
        .set("MULTICLUSTER", "true")
        .admin(
            "alpha: type = cluster\n"
            "          local = true\n"
            "          main_scale_across_cluster = true\n"
            "beta: type = cluster\n"
            "          main_scale_across_cluster = true\n"
            "gamma: type = cluster\n")
        .write();
    // The configuration is reference counted: the test takes its own reference before reading and
    // gives it back last, once the lookups are done.
    auto* config = new OxConfig;
    config->get_ref("test");
    string err;
    ASSERT_EQ(config->read(dir.path().c_str(), &err), 0) << err.c_str();
    EXPECT_FALSE(oxq::remote_main_cluster(config, "alpha"));  // the local cluster is no other cluster
    EXPECT_TRUE(oxq::remote_main_cluster(config, "beta"));
    EXPECT_FALSE(oxq::remote_main_cluster(config, "gamma"));
    // Neither delta nor default has a stanza above, and an unknown name answers false, as a null
    // configuration does.
    EXPECT_FALSE(oxq::remote_main_cluster(config, "delta"));
    EXPECT_FALSE(oxq::remote_main_cluster(config, "default"));
    EXPECT_FALSE(oxq::remote_main_cluster(nullptr, "beta"));
    config->rel_ref("test");
}

}  // namespace
