// The cluster's floating resources and its network-id list.
#include "machine/OxCluster.h"

#include <gtest/gtest.h>

#include "log/DebugFlags.h"
#include "net/LogCapture.h"

namespace {

OxCluster::Settings with_networks(std::vector<unsigned long> ids) {
    OxCluster::Settings s;
    s.network_ids = std::move(ids);
    return s;
}

TEST(OxClusterTest, FloatingResourcesByNameWithTheirLevel) {
    OxCluster::Settings s;
    s.floating_resources = {{"Spice", 5, false}, {"licenses", 100, false}, {"SPICE", 9, false}};
    OxCluster cluster(std::move(s));
    OxResource* r = cluster.getResource("spice", 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name(), string("Spice"));
    EXPECT_EQ(r->initial(), 5);  // a repeated name keeps the first amount
    EXPECT_EQ(r->mpl_id(), 2);
    EXPECT_EQ(cluster.resources().count(), 2);
    EXPECT_EQ(cluster.getResource("LICENSES", 0)->available(), 100);
    EXPECT_EQ(cluster.getResource("gold", 0), nullptr);
}

TEST(OxClusterTest, NetworkIdCopyReplacesWhatTheOutputHeld) {
    struct Case {
        const char* name;
        std::vector<unsigned long> ids;
    } const cases[] = {{"two networks", {3, 11}}, {"none", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OxCluster cluster(with_networks(c.ids));
        // A vector used before: nothing of it may be taken for a network of this cluster.
        Vector<unsigned long> out;
        out.insert(99);
        out.insert(98);
        out.insert(97);
        LogCapture log(D_LOCKS);
        cluster.get_networkid_list_copy(out);
        ASSERT_EQ(out.size(), static_cast<int>(c.ids.size()));
        for (size_t k = 0; k < c.ids.size(); ++k) EXPECT_EQ(out[static_cast<int>(k)], c.ids[k]);
        // The lock's trace lines (attempt, hold, release) name the copy by its signature.
        EXPECT_EQ(log.count("void OxCluster::get_networkid_list_copy(Vector<long unsigned int>&)"), 3);
        EXPECT_EQ(log.count("(void OxCluster::get_networkid_list_copy(Vector<long unsigned int>&)) Releasing lock"), 1);
        // The copy is the caller's own.
        out.insert(1);
        Vector<unsigned long> again;
        cluster.get_networkid_list_copy(again);
        EXPECT_EQ(again.size(), static_cast<int>(c.ids.size()));
    }
}

}  // namespace
