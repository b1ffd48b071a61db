// Three clusters on this host as one multicluster (integration/MultiCluster.h): m the MAIN on m1, a on a1,
// b on b1 and b2.
#include <gtest/gtest.h>

#include "integration/MultiCluster.h"

namespace {

class MultiClusterFormTest : public MultiClusterTest {};

TEST_F(MultiClusterFormTest, TheMainMarksBothLocalsUpOnceTheStanzasAreRead) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    // Each central manager learnt the others' from their inbound schedds.
    for (const char* member : {"a", "b"})
        EXPECT_TRUE(clusters_.m().cm->waitFor(std::string("RemoteCMContact: cluster ") + member +
                                              " has its central manager on " + clusters_.member(member).head()));
    EXPECT_TRUE(clusters_.a().schedd->waitFor("RemoteCMContact from cluster m: cluster a has its central manager"));
    for (auto* c : clusters_.members())
        for (const std::string& machine : c->machines) EXPECT_TRUE(clusters_.machineAvailable(*c, machine));
}

}  // namespace
