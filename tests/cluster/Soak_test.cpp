// The short form of the soak (Soak.h): a minute of kill -9 of random daemons under a stream of jobs; not one
// job lost, run twice or run twice at once. The long form runs by hand: ox-cluster-soak --soak MINUTES.
#include <gtest/gtest.h>

#include <cstdio>

#include "cluster/Cluster.h"
#include "cluster/Soak.h"

namespace oxcluster {
namespace {

TEST(SoakTest, AMinuteOfRandomDaemonKillsLosesAndDuplicatesNothing) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time heartbeats under ThreadSanitizer";
#endif
    if (const std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    SoakOptions o;
    o.minutes = 1;
    o.killEverySec = 10;
    o.jobSeconds = 3;
    const SoakFigures f = run_soak(o);
    const std::string summary = soak_summary(o, f);
    std::fputs(summary.c_str(), stdout);
    ASSERT_TRUE(f.error.empty()) << f.error;
    EXPECT_GT(f.kills, 0);
    EXPECT_GT(f.jobs.submitted, 0);
    EXPECT_EQ(f.jobs.lost, 0) << summary;
    EXPECT_EQ(f.jobs.duplicated, 0) << summary;
    EXPECT_EQ(f.jobs.twiceAtOnce, 0) << summary;
}

}  // namespace
}  // namespace oxcluster
