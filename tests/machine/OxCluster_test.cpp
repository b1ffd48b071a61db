// The cluster's floating resources and its network-id list.
#include "machine/OxCluster.h"

#include <gtest/gtest.h>

#include <ostream>

#include "job/Node.h"
#include "job/Task.h"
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
    // "Spice" and "SPICE" are one name, since look-ups ignore case. Three entries therefore make
    // two resources, and the first entry decides both the spelling and the amount: 5, not 9.
    s.floating_resources = {{"Spice", 5, false}, {"licenses", 100, false}, {"SPICE", 9, false}};
    OxCluster cluster(std::move(s));
    // The second argument is the level, and the resource that comes back reports it as its mpl_id.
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
        // Three old entries are more than either case delivers, so a copy that only overwrote from
        // the front would leave some behind and fail the size check.
        out.insert(99);
        out.insert(98);
        out.insert(97);
        // The capture has to exist before the call, and D_LOCKS is the flag under which the lock's
        // trace lines are written.
        LogCapture log(D_LOCKS);
        cluster.get_networkid_list_copy(out);
        ASSERT_EQ(out.size(), static_cast<int>(c.ids.size()));
        for (size_t k = 0; k < c.ids.size(); ++k) EXPECT_EQ(out[static_cast<int>(k)], c.ids[k]);
        // The lock's trace lines (attempt, hold, release) name the copy by its signature.
        EXPECT_EQ(log.count("void OxCluster::get_networkid_list_copy(Vector<long unsigned int>&)"), 3);
        // The signature occurs in three lines but the release in just one. Both texts depend on
        // the method's name and parameter type and have to follow if either changes.
        EXPECT_EQ(log.count("(void OxCluster::get_networkid_list_copy(Vector<long unsigned int>&)) Releasing lock"), 1);
        // The copy is the caller's own.
        out.insert(1);
        Vector<unsigned long> again;
        // A second copy still has the configured size, although the first one was extended by an
        // entry in between.
        cluster.get_networkid_list_copy(again);
        EXPECT_EQ(again.size(), static_cast<int>(c.ids.size()));
    }
}

// ---- consumable resolution ----

constexpr int64_t kMb = int64_t{1} << 20;

// Fills node with one task of instances instances, each asking for taskMemory bytes of ConsumableMemory
// and taskLicenses Licenses; the node itself asks for nodeMemory.
void memory_node(Node& node, int instances, int64_t taskMemory, int64_t nodeMemory = 0,
                 int64_t taskLicenses = 0) {
    auto* task = new Task;
    task->instances_ = instances;
    // An amount of 0 adds no request at all, so a node can ask for licenses without mentioning
    // memory.
    if (taskMemory > 0) task->resourceReqs().add("ConsumableMemory", taskMemory);
    if (taskLicenses > 0) task->resourceReqs().add("Licenses", taskLicenses);
    node.tasks().insert_last(task);
    if (nodeMemory > 0) node.resourceReqs().add("ConsumableMemory", nodeMemory);
}

// howMany counts single tasks, while fits is about one complete machine instance: all the
// instances plus what the node asks for itself. Fits is 0 when there is room and -1 when there is
// not, and howMany is 2147483647 when nothing limits the tasks.
struct ResolveCase {
    const char* name;
    std::vector<string> scheduleBy;
    int instances;
    int64_t taskMemory;  // bytes
    int64_t nodeMemory;  // bytes
    int64_t usedMb;      // on the machine of 1000 MB, real and in the plan
    OxCluster::ResolveAgainst against;
    int howMany;  // tasks
    int fits;     // one machine instance
};
// GoogleTest finds this by argument type and uses it in its messages; without it a failing case
// would be shown as the raw bytes of the struct. It must stay in the namespace of ResolveCase.
void PrintTo(const ResolveCase& c, std::ostream* os) {
    *os << c.name;
}

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, AnswersByTheMachinesMegabytesAndTheListScheduledBy) {
    const ResolveCase& c = GetParam();
    OxCluster::Settings s;
    s.schedule_by_resources = c.scheduleBy;
    OxCluster cluster(std::move(s));
    OxResourceList machine;  // a machine's resources
    // The machine counts its memory in megabytes while the requests are in bytes, so resolving has
    // to convert before it compares.
    OxResource* memory = machine.addResource("ConsumableMemory", 1000);
    memory->consume(c.usedMb, "other.1.0");
    Node node;
    memory_node(node, c.instances, c.taskMemory, c.nodeMemory);
    EXPECT_EQ(cluster.resolveHowManyResources(node, c.against, &machine), c.howMany);
    EXPECT_EQ(cluster.resolveResources(node, c.against, &machine), c.fits);
}

// Free now subtracts what is in use and capacity does not. With 800 of 1000 MB used, 200 are free
// and an 800 MB task fits 0 times, but against the capacity it fits once.
const OxCluster::ResolveAgainst kNow = OxCluster::kResolveFreeNow;
// A request of 100 MB and one byte counts as 101 MB, so 1000 / 101 gives 9 tasks where 100 MB
// would give 10. The node's own demand is taken off once: (1000 - 200) / 300 gives 2 tasks, while
// a full instance needs 3 * 300 + 200 = 1100 MB and does not fit. A resource that is not in the
// scheduled-by list limits nothing, however much of it is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTest,
    ::testing::Values(
        ResolveCase{"OneOf800OnAFreeMachine", {"ConsumableMemory"}, 1, 800 * kMb, 0, 0, kNow, 1, 0},
        ResolveCase{"ASecond800WhereOneRuns", {"ConsumableMemory"}, 1, 800 * kMb, 0, 800, kNow, 0, -1},
        ResolveCase{"TheCapacityIgnoresWhatRuns",
                    {"ConsumableMemory"},
                    1,
                    800 * kMb,
                    0,
                    800,
                    OxCluster::kResolveCapacity,
                    1,
                    0},
        ResolveCase{"APartOfAMegabyteCountsWhole", {"consumablememory"}, 2, 100 * kMb + 1, 0, 0, kNow, 9, 0},
        ResolveCase{
            "TheNodeAsksOnceForItself", {"ConsumableMemory"}, 3, 300 * kMb, 200 * kMb, 0, kNow, 2, -1},
        ResolveCase{"TheNodesOwnDemandDoesNotFit", {"ConsumableMemory"}, 1, 0, 1200 * kMb, 0, kNow, 0, -1},
        ResolveCase{"NotScheduledByLimitsNothing", {"Licenses"}, 1, 800 * kMb, 0, 800, kNow, 2147483647, 0}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.name); });

TEST(OxClusterTest, FloatingResourcesAnswerWithoutAMachineInTheirOwnUnits) {
    OxCluster::Settings s;
    s.floating_resources = {{"Licenses", 10, false}};
    s.schedule_by_resources = {"Licenses"};
    OxCluster cluster(std::move(s));
    OxResourceList machine;  // a machine's resources, without licenses
    // This leaves 6 of 10 licenses. At 3 per task, 2 tasks fit, and the node's two instances need
    // exactly those 6, so the instance still fits. Against the capacity it is 10 / 3, rounded down
    // to 3.
    cluster.getResource("Licenses", 0)->consume(4, "other.1.0");
    Node n;
    memory_node(n, 2, 0, 0, 3);
    Node* node = &n;
    EXPECT_EQ(cluster.resolveHowManyResources(*node, OxCluster::kResolveFreeNow, nullptr), 2);
    EXPECT_EQ(cluster.resolveResources(*node, OxCluster::kResolveFreeNow, nullptr), 0);
    EXPECT_EQ(cluster.resolveHowManyResources(*node, OxCluster::kResolveCapacity, nullptr), 3);
    // The machine has no licenses: asked with it, they limit nothing.
    EXPECT_EQ(cluster.resolveHowManyResources(*node, OxCluster::kResolveFreeNow, &machine), 2147483647);
    // With false the memory amount stays in bytes, and licenses stay as they are even with true.
    EXPECT_EQ(resource_units("ConsumableMemory", 3 * kMb, false), 3 * kMb);
    EXPECT_EQ(resource_units("Licenses", 7, true), 7);
}

}  // namespace

namespace {

// Position i of the three lists describes one class. Type 0 stands for ALL and 1 for ENOUGH; the
// methods su, vc, rm, sh and uh are 0 to 4. In "ALL:low/vc ENOUGH:mid,avuzoduzes/uh" a keyword
// holds for all names up to the next keyword, but a method only for the name before it, so mid
// takes the default.
TEST(OxClusterTest, PreemptClassTextsParseIntoParallelLists) {
    struct Good {
        const char* text;
        std::vector<string> names;
        std::vector<int> types;
        std::vector<int> methods;
    } const good[] = {
        {"ENOUGH:low", {"low"}, {1}, {3}},
        {"all:low/VC", {"low"}, {0}, {1}},
        {"ALL:low/vc ENOUGH:mid,avuzoduzes/uh", {"low", "mid", "avuzoduzes"}, {0, 1, 1}, {1, 3, 4}},
        {"  Enough: a , b/rm\tALL:c/sh  ", {"a", "b", "c"}, {1, 1, 0}, {3, 2, 3}},
        {"ENOUGH:a/su", {"a"}, {1}, {0}},
        {"", {}, {}, {}},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.text);
        PreemptClassRules r;
        string why;
        // The second argument, 3, is the method given to names without one. An empty text is
        // accepted and leaves three empty lists.
        ASSERT_TRUE(parse_preempt_class(g.text, 3, &r, &why)) << why.c_str();
        EXPECT_EQ(r.names, g.names);
        EXPECT_EQ(r.types, g.types);
        EXPECT_EQ(r.methods, g.methods);
    }
    // Each text breaks one step of the grammar. A blank ends the list of names, so the "mid" in
    // "ENOUGH:low mid" is read as a keyword and refused, and a comma must have a name on both
    // sides.
    struct Bad {
        const char* text;
        const char* why;
    } const bad[] = {
        {"low", "expected ALL: or ENOUGH: before class names, found \"low\""},
        {"SOME:low", "expected ALL: or ENOUGH: before class names, found \"SOME\""},
        {"ALL low", "expected ALL: or ENOUGH: before class names, found \"ALL\""},
        {"ENOUGH:low mid", "expected ALL: or ENOUGH: before class names, found \"mid\""},
        {"ALL:", "expected a class name after \"ALL:\""},
        {"ALL:low,", "expected a class name after \"ALL:\""},
        {"ALL:,low", "expected a class name after \"ALL:\""},
        {"ALL:low/", "expected a preempt method su, vc, rm, sh or uh after \"low\"/, found \"\""},
        {"ALL:low/suspend",
         "expected a preempt method su, vc, rm, sh or uh after \"low\"/, found \"suspend\""},
        {"ALL:low/vc/rm", "unexpected \"/\" after the class names"},
        {"ALL:low:mid", "expected ALL: or ENOUGH: before class names, found \"low\""},
        {":low", "expected ALL: or ENOUGH: before class names, found \":\""},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        PreemptClassRules r;
        string why;
        EXPECT_FALSE(parse_preempt_class(b.text, 0, &r, &why));
        // The whole message is compared, including the quoted word that stopped the parser, so a
        // change of wording has to be made here as well.
        EXPECT_EQ(std::string(why.c_str()), b.why);
    }
}

TEST(OxClusterTest, PreemptClassRulesByClassAndTheDefaultMethod) {
    OxCluster::Settings s;
    // The method name is read without regard to case. "UH" gives 4, which low inherits below
    // because its rule names no method, while mid keeps its own vc, 1.
    s.default_preempt_method = "UH";
    s.preempt_class = {{"high", "ENOUGH:low ALL:mid/vc"}, {"none", ""}};
    OxCluster cluster(std::move(s));
    EXPECT_EQ(cluster.default_preempt_method(), 4);
    const PreemptClassRules* high = cluster.getPreemptclass("high");
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(high->methods, (std::vector<int>{4, 1}));
    EXPECT_EQ(cluster.getPreemptclass("none"), nullptr);  // no entries: no rules
    EXPECT_EQ(cluster.getPreemptclass("HIGH"), nullptr);  // class names keep their case
    // Without a configured default the method is 0, the number of su.
    EXPECT_EQ(OxCluster(OxCluster::Settings{}).default_preempt_method(), 0);
}

}  // namespace
