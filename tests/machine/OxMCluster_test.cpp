// The multicluster's member records: roles, look-ups, the active list, contact and the up bit.
#include "machine/OxMCluster.h"

#include <gtest/gtest.h>

#include <vector>

#include "log/DebugFlags.h"
#include "machine/OxCluster.h"
#include "machine/OxMachine.h"
#include "net/LogCapture.h"

namespace {

using Member = OxCluster::Settings::Member;

// The local argument marks the record of the cluster itself, as opposed to the kLocal flag, which
// is a role in the multicluster. A member can have either without the other.
Member member(const char* name, unsigned flags, bool local = false, std::vector<string> inbound = {}) {
    Member m;
    m.name = name;
    m.flags = flags;
    m.local = local;
    m.usage.inbound_hosts = std::move(inbound);
    return m;
}

// m the MAIN, a (this one) and b LOCALs, p a plain member.
OxCluster::Settings three_clusters(bool multicluster = true) {
    OxCluster::Settings s;
    s.name = "a";
    s.multicluster = multicluster;
    s.members = {member("a", OxMCluster::kLocal, true), member("b", OxMCluster::kLocal, false, {"b1", "b2"}),
                 member("m", OxMCluster::kMain, false, {"m1"}), member("p", 0)};
    return s;
}

// The names are filled in parallel to the list, one for each cluster, which the size check holds
// for every caller.
std::vector<string> active_names(const OxCluster& cluster) {
    ContextList<OxMCluster> list;
    std::vector<string> names;
    cluster.getActiveScaleAcrossClusters(list, &names);
    EXPECT_EQ(list.count(), static_cast<int>(names.size()));
    return names;
}

// A cluster counts as a scale-across local only if the multicluster is configured and its own
// record has the local bit without the main bit. When it is not configured, there is no own record
// to look up either.
TEST(MulticlusterTest, RolesFollowTheOwnRecordAndTheMulticlusterSetting) {
    struct Case {
        const char* name;
        bool multicluster;
        unsigned ownFlags;
        bool local;
    } const cases[] = {
        {"local", true, OxMCluster::kLocal, true},
        {"main and local bits: main", true, OxMCluster::kMain | OxMCluster::kLocal, false},
        {"not configured", false, OxMCluster::kLocal, false},
        {"plain member", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OxCluster::Settings s;
        s.multicluster = c.multicluster;
        s.members = {member("a", c.ownFlags, true)};
        OxCluster cluster(std::move(s));
        EXPECT_EQ(cluster.isScaleAcrossLocal(), c.local);
        OxMCluster* own = cluster.getMCluster("test");
        EXPECT_EQ(own != nullptr, c.multicluster);
        // A record that is found comes with a reference taken under the label passed in, and has
        // to be released with the same label.
        if (own) own->rel_ref("test");
    }
}

TEST(MulticlusterTest, LookUpsByNameMachineAndHost) {
    OxCluster cluster(three_clusters());
    OxMCluster* main = cluster.getMainCluster("test");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->name(), "m");
    OxMCluster* b = cluster.getRemoteCluster(string("b"), "test");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cluster.getRemoteCluster(string("B"), "test"), nullptr);  // names are exact

    // By machine only once contact told where the member's central manager runs.
    OxMachine cmOfB("bcm.test");
    EXPECT_EQ(cluster.getRemoteCluster(&cmOfB, "test"), nullptr);
    // The contact names the machine in capitals while the machine object has it in small letters;
    // the look-up matches them regardless, unlike cluster names, which are exact.
    b->setContact("BCM.test", 9614);
    OxMCluster* found = cluster.getRemoteCluster(&cmOfB, "test");
    EXPECT_EQ(found, b);
    if (found) found->rel_ref("test");
    EXPECT_EQ(b->cmPort(), 9614);

    // A sender's host: the central-manager machine or an inbound or outbound host of another member.
    struct HostCase {
        const char* host;
        const char* cluster;  // null: none
    } const hosts[] = {{"b2", "b"}, {"bcm.test", "b"}, {"m1", "m"}, {"x9", nullptr}, {"", nullptr}};
    // "bcm.test" is found only because of the contact set above, so this loop has to run before
    // the contact is cleared. An unknown host and an empty one both find nothing.
    for (const HostCase& h : hosts) {
        SCOPED_TRACE(h.host);
        OxMCluster* of = cluster.getRemoteClusterOfHost(h.host, "test");
        // Null is turned into "none" on both sides, because a std::string must not be built from a
        // null pointer.
        EXPECT_EQ(std::string(of ? of->name().c_str() : "none"), std::string(h.cluster ? h.cluster : "none"));
        if (of) of->rel_ref("test");
    }
    b->clearContact();
    EXPECT_EQ(cluster.getRemoteCluster(&cmOfB, "test"), nullptr);
    EXPECT_FALSE(b->flagIsSet(OxMCluster::kContact));
    b->rel_ref("test");
    main->rel_ref("test");
}

TEST(MulticlusterTest, ActiveClustersAreOtherScaleAcrossMembersUpAndInContact) {
    OxCluster cluster(three_clusters());
    EXPECT_TRUE(active_names(cluster).empty());  // nobody up yet; this cluster itself never counts
    OxMCluster* b = cluster.getRemoteCluster(string("b"), "test");
    OxMCluster* m = cluster.getRemoteCluster(string("m"), "test");
    OxMCluster* p = cluster.getRemoteCluster(string("p"), "test");
    // Each of the three members lacks exactly one condition: b the contact, m the up bit and p the
    // scale-across role. The list must stay empty until b and m get what they miss; p has the
    // other two and still never appears.
    b->set_cluster_up(true);  // up without contact
    m->setContact("mcm", 1);  // contact, not up
    p->setContact("pcm", 1);  // a plain member takes no part
    p->set_cluster_up(true);
    EXPECT_TRUE(active_names(cluster).empty());
    b->setContact("bcm", 1);
    m->set_cluster_up(true);
    EXPECT_EQ(active_names(cluster), (std::vector<string>{"b", "m"}));
    {
        LogCapture log(D_LOCKS);
        ContextList<OxMCluster> list;
        // The names are optional; with null only the list is filled.
        cluster.getActiveScaleAcrossClusters(list, nullptr);
        EXPECT_EQ(list.count(), 2);
        EXPECT_GE(log.count("void OxCluster::getActiveScaleAcrossClusters("), 2);
    }
    for (OxMCluster* r : {b, m, p}) r->rel_ref("test");

    // Without its own record the list is left as it was.
    OxCluster outside(three_clusters(false));
    ContextList<OxMCluster> list;
    auto* kept = new OxMCluster("kept");
    list.insert_last(kept);
    // Both outputs are filled beforehand, since a call that cleared them and found nobody could
    // not be told apart from one that left empty lists alone.
    std::vector<string> names{"kept"};
    outside.getActiveScaleAcrossClusters(list, &names);
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(names.size(), 1u);
}

// The requester is a plain function and cannot carry a captured vector, so it writes through this
// pointer. It must be set before any contact is requested, as record_contact does not check it.
std::vector<string>* g_contacted = nullptr;
void record_contact(OxMCluster* m) {
    g_contacted->push_back(m->name());
}

TEST(MulticlusterTest, ContactRequestsGoToTheOtherMembersOnly) {
    std::vector<string> contacted;
    g_contacted = &contacted;
    OxMCluster::ContactRequester before = OxMCluster::setContactRequester(&record_contact);
    {
        OxCluster cluster(three_clusters());
        cluster.requestRemoteCMContacts();
        // The own record, a, is skipped and the others are asked in the order of the settings,
        // whether or not they take part in scale-across: p is a plain member.
        EXPECT_EQ(contacted, (std::vector<string>{"b", "m", "p"}));
        OxMCluster* m = cluster.getMainCluster("test");
        cluster.requestRemoteCMContact(m);
        EXPECT_EQ(contacted.back(), "m");
        m->rel_ref("test");
        // Outside a multicluster there is nobody to contact.
        contacted.clear();
        OxCluster outside(three_clusters(false));
        outside.requestRemoteCMContacts();
        EXPECT_TRUE(contacted.empty());
    }
    // The requester is set for the class and not for one cluster, so the earlier one is put back
    // for the tests that follow. This comes before the pointer is reset; the other way round,
    // record_contact would still be installed with a null vector.
    OxMCluster::setContactRequester(before);
    g_contacted = nullptr;
}

}  // namespace
