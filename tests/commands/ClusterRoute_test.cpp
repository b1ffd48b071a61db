// Where a command's request to a central manager goes under OX_CLUSTER_LIST (-X): this cluster's own
// central manager, or another member's, which one of the member's inbound schedds tells; and the refusals
// of a list that names no reachable member.
#include "client/ClusterRoute.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "client/ApiProcess.h"
#include "cm/CmTestConfig.h"
#include "net/Socket.h"

namespace {

class ClusterRouteTest : public testing::Test {
  protected:
    void SetUp() override {
        // A port nothing listens on: bound, then closed.
        string err;
        std::unique_ptr<Socket> probe(Socket::listenTcp(0, 1, &err));
        ASSERT_NE(probe, nullptr) << err.c_str();
        const int silent = probe->boundPort();
        probe.reset();
        CmTestConfig(dir_)
            .set("CENTRAL_MANAGER_LIST", CmTestConfig::host())
            .set("MULTICLUSTER", multicluster_)
            .admin("a: type = cluster\n   local = true\n"
                   "b: type = cluster\n   inbound_hosts = b1\n   address = 127.0.0.1\n"
                   "   inbound_schedd_port = " + std::to_string(silent) + "\n"
                   "c: type = cluster\n")
            .write();
        ::setenv("OXBAR_CFG", dir_.file("Oxbar.cfg").c_str(), 1);
        ApiProcess::destroy();
        process_ = ApiProcess::create(1);
        ASSERT_NE(process_->config(), nullptr) << process_->configError().c_str();
    }
    void TearDown() override {
        ::unsetenv("OX_CLUSTER_LIST");
        ApiProcess::destroy();
    }

    CmTestDir dir_;
    std::string multicluster_ = "true";
    ApiProcess* process_ = nullptr;
};

TEST_F(ClusterRouteTest, AListThatNamesNoOtherClusterKeepsTheLocalCentralManager) {
    const struct {
        const char* name;
        const char* list;  // null: unset
    } cases[] = {
        {"unset", nullptr}, {"empty", ""}, {"blanks", "   "}, {"own name", "a"}, {"own name first", " a b "},
    };
    for (const auto& c : cases) {
        if (c.list)
            ::setenv("OX_CLUSTER_LIST", c.list, 1);
        else
            ::unsetenv("OX_CLUSTER_LIST");
        CmRoute route;
        route.cluster = "stale";
        string why;
        EXPECT_EQ(find_cm_route(*process_, &route, &why), 0) << c.name << ": " << why.c_str();
        EXPECT_FALSE(route.remote()) << c.name;
        EXPECT_TRUE(routed_cluster(*process_).empty()) << c.name;
    }
}

TEST_F(ClusterRouteTest, AClusterThatCannotBeReachedIsRefusedWithItsReason) {
    const struct {
        const char* list;
        const char* why;
    } cases[] = {
        {"zz", "Cluster zz is not a member of this cluster's multicluster."},
        {"c", "The stanza of cluster c names no inbound schedd."},
        {" b", "No inbound schedd of cluster b told where its central manager is: b1 (status -2)."},
    };
    for (const auto& c : cases) {
        ::setenv("OX_CLUSTER_LIST", c.list, 1);
        CmRoute route;
        string why;
        EXPECT_EQ(find_cm_route(*process_, &route, &why), -1) << c.list;
        EXPECT_EQ(std::string(why.c_str()), c.why) << c.list;
        EXPECT_FALSE(route.remote()) << c.list;
    }
}

class ClusterRouteOutsideTest : public ClusterRouteTest {
  protected:
    void SetUp() override {
        multicluster_ = "false";
        ClusterRouteTest::SetUp();
    }
};

// Without MULTICLUSTER the stanzas name no members.
TEST_F(ClusterRouteOutsideTest, NoClusterIsAMember) {
    ::setenv("OX_CLUSTER_LIST", "b", 1);
    CmRoute route;
    string why;
    EXPECT_EQ(find_cm_route(*process_, &route, &why), -1);
    EXPECT_EQ(std::string(why.c_str()), "Cluster b is not a member of this cluster's multicluster.");
}

}  // namespace
