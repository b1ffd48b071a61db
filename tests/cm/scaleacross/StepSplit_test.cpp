// The split of a scale-across step over its clusters' offers: by nodes, by packing and by blocking factor,
// the worked splits and the edges (no offer, no cluster can take a part, exact fits, a remainder with no
// room, swaps that lighten the split), and the reasons each failure gives.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cm/scaleacross/StepSplit.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"

namespace {

// Table cases and seeded random rounds are written as plain values, turned into scheduler offers,
// split by MetaScheduler::schedule_step and read back as plain values to compare. make_offer and
// fill go from Offer to MetaResourceAllocation, shares goes the other way, and by_nodes,
// two_needs, packing and blocking build the step. Splits are found both with quiet and with traced
// log flags, because tracing changes how the search weighs its swaps but must not change its
// answer. The later tests call the node check, the block placement and the allocation counts
// directly, where references are taken and released by hand.
struct Part {
    int count;
    int tpn;
    int set;
    bool operator==(const Part& o) const { return count == o.count && tpn == o.tpn && set == o.set; }
};
// Parts compare as an ordered vector, so an expected result fixes the order in which nodes were
// placed as well as their numbers.
struct Share {
    std::string cluster;
    std::vector<Part> parts;
    bool operator==(const Share& o) const { return cluster == o.cluster && parts == o.parts; }
};
struct Offer {
    const char* cluster;
    std::vector<Part> parts;
};

// GoogleTest uses this to print a mismatch, and the random search prints its offers with it. Three
// nodes of 4 tasks from set 8 on A read as "A[ 3x4#8 ]".
std::ostream& operator<<(std::ostream& os, const Share& s) {
    os << s.cluster << "[";
    for (const Part& p : s.parts) os << " " << p.count << "x" << p.tpn << "#" << p.set;
    return os << " ]";
}

// The allocation comes back with no reference taken here. The caller either puts it in an Offers
// list through fill or holds it with get_ref and ends with rel_ref.
MetaResourceAllocation* make_offer(const Offer& o) {
    auto* a = new MetaResourceAllocation();
    a->_cluster_name = o.cluster;
    for (const Part& p : o.parts) {
        auto* t = new TaskNodeAllocation();
        t->_node_count = p.count;
        t->_tasks_per_node = p.tpn;
        // The tables mostly set the id to the offered tasks per node. A result part {1, 4, 8} then
        // shows that 4 tasks were put on a node which was offered with room for 8.
        t->_node_set_id = p.set;
        a->_task_allocations.insert_last(t);
    }
    return a;
}

void fill(MetaScheduler::Offers& list, const std::vector<Offer>& offers) {
    for (const Offer& o : offers) list.insert_last(make_offer(o));
}

std::vector<Share> shares(MetaScheduler::Offers& list) {
    std::vector<Share> out;
    // A null cursor makes next start from the first element, so each walk needs its own fresh
    // cursor; the inner one is declared inside the loop for that reason.
    UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
    for (MetaResourceAllocation* a = list.list().next(cur); a; a = list.list().next(cur)) {
        Share s{a->_cluster_name.c_str(), {}};
        UiList<TaskAllocation>::cursor_t pc = nullptr;
        for (TaskAllocation* t = a->_task_allocations.list().next(pc); t; t = a->_task_allocations.list().next(pc)) {
            // The list hands out the base type, while the counts sit in TaskNodeAllocation. This
            // relies on each part being of that type, as make_offer builds them.
            auto* p = dynamic_cast<TaskNodeAllocation*>(t);
            s.parts.push_back({p->_node_count, p->_tasks_per_node, p->_node_set_id});
        }
        out.push_back(s);
    }
    return out;
}

// One requirement: t1 tasks on each of min1 to max1 nodes, with the blocking field left at its
// default. With (4, 2, 4), an offer of three 8-task nodes gives {3, 4, 8}: three nodes lie within
// 2 to 4, and each runs only the 4 tasks asked for.
SplitStep by_nodes(int t1, int min1, int max1) {
    SplitStep s;
    s.nodes.push_back({t1, min1, max1});
    return s;
}
// The second requirement has equal minimum and maximum, so exactly n2 nodes of t2 tasks are needed
// on top of the flexible first one.
SplitStep two_needs(int t1, int min1, int max1, int t2, int n2) {
    SplitStep s = by_nodes(t1, min1, max1);
    s.nodes.push_back({t2, n2, n2});
    return s;
}
// A blocking factor of 1 lets tasks be placed one by one, and the total travels as the maximum.
// For 10 tasks on 4-task nodes that means two full nodes and a third with the remaining 2.
SplitStep packing(int tasks) {
    SplitStep s;
    s.nodes.push_back({1, 1, tasks});
    s.blocking = 1;
    return s;
}
// The total is both minimum and maximum here, unlike in packing. With 10 tasks and factor 4 there
// are 10 / 4 = 2 full blocks and a remainder of 2, which has to fit on a node as well.
SplitStep blocking(int tasks, int factor) {
    SplitStep s;
    s.nodes.push_back({1, tasks, tasks});
    s.blocking = factor;
    return s;
}

// A refused step is expected to leave the result list empty, so the rows with found = false all
// carry an empty result.
struct Case {
    const char* name;
    SplitStep step;
    std::vector<Offer> offers;
    bool found;
    std::vector<Share> result;
    // A text one of the reasons must hold ("" none asked).
    const char* reason;
};

// GoogleTest finds this overload by the argument's type and shows the row's name instead of the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SplitTable : public ::testing::TestWithParam<Case> {};

// With the split's traces on, every trial is placed in full: the split found must be the same.
TEST_P(SplitTable, SplitsAsExpected) {
    const Case& c = GetParam();
    // Offers, result and reasons are built anew in each pass, so the traced run cannot lean on
    // anything the quiet run left behind.
    for (const uint64_t flags : {D_ALWAYS, D_ALWAYS | D_PRIO | D_NEGOTIATE}) {
        SCOPED_TRACE(flags == D_ALWAYS ? "quiet" : "traced");
        ScopedCapture capture(flags);
        MetaScheduler::Offers offers, result;
        fill(offers, c.offers);
        std::vector<std::string> reasons;
        const bool found = MetaScheduler::schedule_step(c.step, offers, result,
                                                        [&](const string& t) { reasons.emplace_back(t.c_str()); });
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(shares(result), c.result);
        // Reasons are also checked on success: PackingLargestNodesFirst finds its split and still
        // reports 2 * 2 + 1 * 4 = 8 runnable tasks for A.
        if (*c.reason) {
            bool seen = false;
            // One reason holding the text is enough; the number and order of the reasons are left
            // open.
            for (const auto& r : reasons) seen = seen || r.find(c.reason) != std::string::npos;
            EXPECT_TRUE(seen) << "no reason holds \"" << c.reason << "\"";
        }
        // The offers are read, never changed.
        EXPECT_EQ(offers.count(), static_cast<int>(c.offers.size()));
    }
}

// The worked split by blocking factor, as its log tells it.
TEST(BlockingLog, WorkedSplitTellsWeightAndFailedSwap) {
    ScopedCapture capture(D_ALWAYS | D_PRIO | D_NEGOTIATE);
    MetaScheduler::Offers offers, result;
    // Two blocks of 4 and a remainder of 2 land on A's two nodes as 4 and 6 tasks. The expected
    // weight of 52 equals 4 * 4 + 6 * 6. Swapping A for B cannot work, since B's single node holds
    // 4 of the 10 tasks, hence the INFT line.
    fill(offers, {{"A", {{2, 8, 8}}}, {"B", {{1, 4, 4}}}});
    ASSERT_TRUE(MetaScheduler::schedule_step(blocking(10, 4), offers, result, {}));
    const std::string log = capture.sink().all();
    // Each text is searched for on its own, so the order of the lines in the log is not checked.
    for (const char* line : {"SA: MetaScheduler::schedule_by_blocking(tasks_requested = 10, blocking_factor = 4)\n",
                             "SA: solution found w/ 1 clusters\n", "SA: blocks_to_assign = 2, remainder = 2\n",
                             "SA: TNA node_count =  1 tasks_per_node =  4 node_set_id = 8 [A] split\n",
                             "SA: TNA node_count =  1 tasks_per_node =  6 node_set_id = 8 [A]\n",
                             "SA: solution gives   weight 52.00\n", "SA: swap(0, 1) gives weight INFT (NO SOLUTION)\n",
                             "SA: solution TNA  1 node,  4 task/node, node_set_id 8 [A]\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The blocking rows turn on weight: in BlockingSwapLightens, 8 tasks on A's one node weigh 8 * 8 =
// 64, on B's two nodes 4 * 4 + 4 * 4 = 32, so B wins although A is offered first. In the by-nodes
// rows a chosen cluster may stay in the result with no parts, as A does in
// NodesChosenClusterWithoutParts.
const Case kCases[] = {
    // By nodes.
    {"NodesWorkedSplit", by_nodes(4, 2, 4), {{"A", {{3, 8, 8}}}, {"B", {{2, 4, 4}}}, {"C", {{1, 4, 4}, {1, 2, 2}}}},
     true, {{"A", {{3, 4, 8}}}}, ""},
    {"NodesNoOffers", by_nodes(4, 2, 4), {}, false, {},
     "   Number of machine(s) meeting requirements of Node Type 0: 0\n"},
    {"NodesNoClusterHasTheTasksPerNode", by_nodes(8, 1, 1), {{"A", {{4, 4, 4}}}, {"B", {{2, 2, 2}}}}, false, {},
     "\nCluster A: can provide 0 nodes with 8 tasks per node"},
    {"NodesSmallerLaterOfferStandsIn", by_nodes(4, 2, 2), {{"A", {{2, 8, 8}}}, {"B", {{2, 4, 4}}}}, true,
     {{"B", {{2, 4, 4}}}}, ""},
    {"NodesExactFitOverTwoClusters", by_nodes(4, 3, 3), {{"A", {{2, 4, 4}}}, {"B", {{1, 4, 4}}}}, true,
     {{"A", {{2, 4, 4}}}, {"B", {{1, 4, 4}}}}, ""},
    {"NodesChosenClusterWithoutParts", by_nodes(4, 1, 1), {{"A", {{10, 2, 2}}}, {"B", {{1, 4, 4}}}}, true,
     {{"A", {}}, {"B", {{1, 4, 4}}}}, ""},
    {"NodesTwoRequirements", two_needs(4, 1, 1, 2, 1), {{"A", {{1, 4, 4}}}, {"B", {{1, 2, 2}}}}, true,
     {{"A", {{1, 4, 4}}}, {"B", {{1, 2, 2}}}}, ""},
    {"NodesFirstClassStandsInForSecond", two_needs(4, 1, 1, 2, 1), {{"A", {{2, 4, 4}}}}, true,
     {{"A", {{1, 4, 4}, {1, 2, 4}}}}, ""},
    {"NodesTwoRequirementsShort", two_needs(4, 1, 1, 2, 2), {{"A", {{1, 4, 4}}}, {"B", {{1, 2, 2}}}}, false, {},
     ", can provide 1 nodes with 2 tasks per node"},
    // By packing.
    {"PackingRestOnOneNode", packing(10), {{"A", {{4, 4, 4}}}}, true, {{"A", {{2, 4, 4}, {1, 2, 4}}}}, ""},
    {"PackingLargestNodesFirst", packing(6), {{"A", {{2, 2, 2}, {1, 4, 4}}}}, true,
     {{"A", {{1, 4, 4}, {1, 2, 2}}}}, "Cluster A: can run 8 tasks\n"},
    {"PackingExactOverTwoClusters", packing(20), {{"A", {{4, 4, 4}}}, {"B", {{2, 4, 4}}}}, true,
     {{"A", {{4, 4, 4}}}, {"B", {{1, 4, 4}}}}, ""},
    {"PackingNoTasks", packing(0), {{"A", {{4, 4, 4}}}}, true, {}, ""},
    {"PackingNoOffers", packing(5), {}, false, {}, "tasks_requested = 5, tasks_available = 0\n"},
    {"PackingShort", packing(30), {{"A", {{4, 4, 4}}}, {"B", {{2, 4, 4}}}}, false, {},
     "tasks_requested = 30, tasks_available = 24\n"},
    // By blocking factor.
    {"BlockingWorkedSplit", blocking(10, 4), {{"A", {{2, 8, 8}}}, {"B", {{1, 4, 4}}}}, true,
     {{"A", {{1, 4, 8}, {1, 6, 8}}}}, ""},
    {"BlockingNoOffers", blocking(10, 4), {}, false, {},
     "\nblocks_requested = 2, blocks_available = 0, remainder = 2, remainder_available = FALSE\n"},
    {"BlockingMultipleOfFactor", blocking(8, 4), {{"A", {{2, 4, 4}}}}, true, {{"A", {{2, 4, 4}}}}, ""},
    {"BlockingRemainderWithoutRoom", blocking(6, 4), {{"A", {{1, 4, 4}}}}, false, {},
     "\nCluster A: can run 1 full blocks with 4 tasks per block\nblocks_requested = 1, blocks_available = 1, "
     "remainder = 2, remainder_available = FALSE\n"},
    {"BlockingSpareBlockTakesRemainder", blocking(6, 4), {{"A", {{2, 4, 4}}}}, true,
     {{"A", {{1, 2, 4}, {1, 4, 4}}}}, ""},
    {"BlockingSwapLightens", blocking(8, 4), {{"A", {{1, 8, 8}}}, {"B", {{2, 4, 4}}}}, true, {{"B", {{2, 4, 4}}}},
     ""},
    {"BlockingEqualWeightKeepsFirst", blocking(8, 4), {{"B", {{2, 4, 4}}}, {"A", {{2, 4, 4}}}}, true,
     {{"A", {{2, 4, 4}}}}, ""},
    {"BlockingSpreadsOverClusters", blocking(12, 4), {{"A", {{2, 4, 4}}}, {"B", {{1, 4, 4}}}}, true,
     {{"A", {{2, 4, 4}}}, {"B", {{1, 4, 4}}}}, ""},
    {"BlockingFactorBelowOne", blocking(8, -2), {{"A", {{2, 4, 4}}}}, false, {}, "must be at least 1"},
    // A step naming its hosts has no split to offer; it must not pass with every cluster left empty.
    {"HostListWithoutBlockingRefused", [] {
         SplitStep s = by_nodes(4, 1, 1);
         // A's two 4-task nodes would satisfy the one node asked for, so the host count alone must
         // cause the refusal.
         s.host_count = 2;
         return s;
     }(),
     {{"A", {{2, 4, 4}}}}, false, {}, "need a blocking factor"},
};

// The row names become test names, so they must be unique and made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Splits, SplitTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Quiet, the search weighs its swaps from the offers' profiles without placing them; traced, it places
// every one. Over many offer sets and step sizes the two must keep the same split.
TEST(BlockingSearch, WeighedSwapsKeepTheSplitThatPlacedSwapsKeep) {
    // The fixed seed repeats the same rounds on every run with one standard library. Another
    // library may draw different offers, as the standard fixes the engine's output but not the
    // distribution's.
    std::mt19937 rng(20261229);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int compared = 0, found = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<Offer> offers;
        static const char* kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
        // The upper bound matches the eight entries of kNames; raising it needs more names.
        const int clusters = pick(1, 8);
        for (int i = 0; i < clusters; ++i) {
            Offer o{kNames[i], {}};
            const int parts = pick(1, 5);
            for (int q = 0; q < parts; ++q) {
                // Zero is drawn too, giving nodes that can hold no task. Parts with equal room
                // share a node set id.
                const int tpn = pick(0, 12);
                o.parts.push_back({pick(1, 4), tpn, tpn});
            }
            offers.push_back(o);
        }
        const SplitStep step = blocking(pick(0, 60), pick(2, 5));
        std::vector<Share> got[2];
        bool ok[2];
        // Pass 0 is quiet and pass 1 traced; both get their own lists filled from the same offers.
        for (int traced = 0; traced < 2; ++traced) {
            ScopedCapture capture(traced ? D_ALWAYS | D_PRIO : D_ALWAYS);
            MetaScheduler::Offers list, result;
            fill(list, offers);
            ok[traced] = MetaScheduler::schedule_step(step, list, result, {});
            got[traced] = shares(result);
        }
        ASSERT_EQ(ok[0], ok[1]) << "round " << round;
        // The lambda runs only when the comparison fails, and prints the step and offers needed to
        // replay the round as a table row.
        ASSERT_EQ(got[0], got[1]) << "round " << round << ": " << [&] {
            std::ostringstream os;
            os << step.nodes[0].min_instances << " tasks in blocks of " << step.blocking << ";";
            for (const Offer& o : offers) os << " " << Share{o.cluster, o.parts};
            return os.str();
        }();
        ++compared;
        found += ok[0];
    }
    EXPECT_EQ(compared, 3000);
    EXPECT_GT(found, 300);  // the rounds reach splits, not only refusals
}

// The last row shows the sums: 2 first-class and 3 second-class nodes, with at most 2 and exactly
// 1 wanted, give 2 + 1 = 3 assigned and 5 - 3 = 2 left over.
TEST(NodeCheck, Table) {
    struct Row {
        int n1, n2t, n1min, n1max, n2;
        bool ok;
        int assigned, leftover;
    };
    const Row rows[] = {
        {3, 0, 2, 4, 0, true, 3, 0},  // all first-class nodes wanted
        {5, 0, 2, 4, 0, true, 4, 1},  // one above the maximum is left over
        {1, 5, 2, 4, 0, false, 0, 0}, // too few first-class nodes
        {2, 0, 1, 1, 1, true, 2, 0},  // a first-class node stands in for the second class
        {1, 0, 1, 1, 1, false, 0, 0}, // nothing for the second class
        {2, 3, 1, 2, 1, true, 3, 2},  // spare second-class and first-class nodes
    };
    for (const Row& r : rows) {
        int a = 0, l = 0;
        EXPECT_EQ(MetaScheduler::check_schedule_by_nodes(r.n1, r.n2t, r.n1min, r.n1max, r.n2, a, l), r.ok)
            << r.n1 << "," << r.n2t;
        // The two outputs are compared only on success; the zeros in the refused rows are
        // placeholders.
        if (r.ok) {
            EXPECT_EQ(a, r.assigned) << r.n1 << "," << r.n2t;
            EXPECT_EQ(l, r.leftover) << r.n1 << "," << r.n2t;
        }
    }
}

// The placement on given positions: a cluster that gets no block is left out; a failed placement leaves
// the output as it was.
TEST(BlockPlacement, ClustersWithoutTasksAreLeftOutAndFailureAddsNothing) {
    std::vector<MetaResourceAllocation*> offers{make_offer({"A", {{1, 8, 8}}}), make_offer({"B", {{1, 8, 8}}})};
    // These offers sit in a plain vector, so the test holds its own reference until the matching
    // rel_ref at the end.
    for (auto* o : offers) o->get_ref("test");
    // The entries are positions in offers, not cluster ids.
    std::vector<int> chosen{0, 1};
    std::vector<MetaResourceAllocation*> out;
    // Four tasks in blocks of 4 make a single block. A takes it, and B, though chosen, adds no
    // entry.
    ASSERT_TRUE(MetaScheduler::assign_schedule_by_blocking(4, 4, offers, chosen, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0]->_cluster_name.c_str()), "A");
    EXPECT_DOUBLE_EQ(MetaScheduler::compute_schedule_by_blocking_weight(out), 16.0);
    // Twenty tasks need five blocks, but two 8-task nodes hold only four. The entry from the first
    // call must survive the failure.
    EXPECT_FALSE(MetaScheduler::assign_schedule_by_blocking(20, 4, offers, chosen, out));
    EXPECT_EQ(out.size(), 1u);
    // The placed shares carry a reference under this label, which the caller has to release.
    for (auto* a : out) a->rel_ref("MetaScheduler share");
    for (auto* o : offers) o->rel_ref("test");
}

// Parts that cannot be real (no nodes, a negative task count) count as empty rather than turning the sums.
TEST(OfferParts, ImpossiblePartsCountAsEmpty) {
    MetaScheduler::Offers offers, result;
    fill(offers, {{"A", {{-5, 4, 4}, {2, -4, 9}, {1, 4, 4}}}});
    // Only the last part counts, so 4 tasks are available: 8 are refused and 4 fit.
    EXPECT_FALSE(MetaScheduler::schedule_step(packing(8), offers, result, {}));
    // The same result list is used again, so the comparison below would also show anything the
    // refused call had left in it.
    EXPECT_TRUE(MetaScheduler::schedule_step(packing(4), offers, result, {}));
    EXPECT_EQ(shares(result), (std::vector<Share>{{"A", {{1, 4, 4}}}}));
}

TEST(AllocationCounts, NodesAndTasks) {
    // Two nodes of 4 tasks and one of 2 give 2 * 4 + 1 * 2 = 10 tasks on 3 nodes.
    MetaResourceAllocation* a = make_offer({"c1", {{2, 4, 4}, {1, 2, 2}}});
    a->get_ref("test");
    EXPECT_EQ(a->computeTotalTasks(), 10);
    EXPECT_EQ(a->getNodeCount(), 3);
    a->rel_ref("test");
    MetaResourceAllocation empty;
    EXPECT_EQ(empty.computeTotalTasks(), 0);
    EXPECT_EQ(empty.getNodeCount(), 0);
}

}  // namespace
