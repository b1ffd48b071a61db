// Node and Task: initiator counts, resource requirement lookups without regard to case.
#include "job/Node.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "fakes/RecordBytes.h"
#include "job/RSetReq.h"
#include "job/Step.h"
#include "job/StepVars.h"

namespace {

// Covers how a node counts its initiators, how a machine usage record carries cpu sets, how a
// step's keywords become a resource-set request, and how resource requirements are looked up,
// parsed and walked. The objects are built directly in memory, and just the usage record passes
// through an encoder and decoder. The helper here makes a task with a given instance count, which
// the tests put into a node's task list. The resource-set cases are a table run by one
// parameterised test, so a new keyword combination needs a new row and no new code.
Task* task(int instances, int master = 0) {
    auto* t = new Task();
    t->instances_ = instances;
    t->master_ = master;
    return t;
}

TEST(NodeTest, InitiatorCounts) {
    Node n;
    n.tasks().insert_last(task(1, 1));
    n.tasks().insert_last(task(4));
    n.tasks().insert_last(task(2));
    // The argument says whether master tasks count: 4 + 2 = 6 without the master's single
    // instance, 7 with it.
    EXPECT_EQ(n.initiatorCount(0), 6);
    EXPECT_EQ(n.initiatorCount(1), 7);
    NodeMachineUsage usage;
    usage.count_ = 3;
    // A usage multiplies the count without the master: 3 * 6 = 18.
    EXPECT_EQ(n.initiatorCount(usage), 18);
    usage.count_ = 0;
    EXPECT_EQ(n.initiatorCount(usage), 0);
}

TEST(NodeTest, CountsFromPeersSaturate) {
    Node n;
    n.tasks().insert_last(task(INT_MAX));
    n.tasks().insert_last(task(INT_MAX));
    n.tasks().insert_last(task(-5));
    // The result is held at INT_MAX although the last task subtracts 5. Limiting the sum after
    // each addition would give INT_MAX - 5 instead.
    EXPECT_EQ(n.initiatorCount(0), INT_MAX);
    NodeMachineUsage usage;
    usage.count_ = INT_MAX;
    EXPECT_EQ(n.initiatorCount(usage), INT_MAX);
    usage.count_ = -2;
    // INT_MAX times -2 lies below the int range, so the result stops at INT_MIN and does not wrap.
    EXPECT_EQ(n.initiatorCount(usage), INT_MIN);
}

// The cpus an affinity placement gave each task instance travel with the usage record, so that a schedd
// can give them back to a central manager that restarted; an instance of no cpus keeps its place.
TEST(NodeMachineUsageTest, TheCpusOfEachInstanceTravelInOrder) {
    NodeMachineUsage usage;
    usage.count_ = 1;
    // With 70 bits, bit 69 lies beyond the first 64, so a set that carried a single 64-bit word
    // would lose it.
    std::vector<BitArray> cpus(3, BitArray(70, 0));
    cpus[0] += 0;
    cpus[0] += 1;
    cpus[2] += 69;
    usage.assignAffinityUsages(cpus);
    Element* back = decode_element(encode_element(&usage));
    auto* read = dynamic_cast<NodeMachineUsage*>(back);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->cpus().size(), 3u);
    EXPECT_EQ(read->cpus()[0].toString(), string("0-1"));
    // The middle instance has no cpus but still takes a place; without it the set holding cpu 69
    // would move to the wrong instance.
    EXPECT_EQ(read->cpus()[1].ones(), 0);
    EXPECT_EQ(read->cpus()[2].toString(), string("69"));
    read->unassignAffinityUsages();
    EXPECT_TRUE(read->cpus().empty());
    // read and back are the same object, so it is discarded once, after the last use of either.
    Element::discard(back);
}

// What the step's job command file keywords make of its resource-set request.
struct RSetCase {
    const char* name;
    const char* rset;
    std::vector<int> mcmOptions;  // mcm_affinity_options codes, in the keyword's order
    const char* taskAffinity;
    int64_t consumableCpus;  // 0: none asked
    // The expected results. With no affinity options the table expects 2 for memory, 5 for
    // adapters and 0 for task placement.
    int rsetType, memAffinity, adpAffinity, taskPlacement, pcoreMode, pcoreCount, cpusPerTask;
};
// GoogleTest finds this by argument lookup and prints the case's name in a failure instead of the
// bytes of the struct.
void PrintTo(const RSetCase& c, std::ostream* os) {
    *os << c.name;
}
class RSetRequestTest : public ::testing::TestWithParam<RSetCase> {};

TEST_P(RSetRequestTest, FromTheStepsKeywords) {
    const RSetCase& c = GetParam();
    Step step;
    step.stepVars()->rset_name_ = c.rset;
    for (int code : c.mcmOptions) step.stepVars()->mcm_affinity_.insert(code);
    step.stepVars()->task_affinity_ = c.taskAffinity;
    auto* node = new Node;
    Task* t = task(1);
    // Zero adds no requirement at all, which is not the same as a requirement with the amount 0.
    if (c.consumableCpus > 0) t->resourceReqs().add("ConsumableCpus", c.consumableCpus);
    node->tasks().insert_last(t);
    step.nodes().insert_last(node);
    const RSetReq r = rset_request_of(step);
    EXPECT_EQ(r.rsetType, c.rsetType);
    EXPECT_EQ(r.mcmReq.memAffinity, c.memAffinity);
    EXPECT_EQ(r.mcmReq.adpAffinity, c.adpAffinity);
    EXPECT_EQ(r.mcmReq.taskPlacement, c.taskPlacement);
    EXPECT_EQ(r.pcoreReq.pcoreMode, c.pcoreMode);
    EXPECT_EQ(r.pcoreReq.pcoreCount, c.pcoreCount);
    // The core count and the cpus per task each appear in two places in the request, and both
    // copies must agree.
    EXPECT_EQ(r.pcoreReqCount, c.pcoreCount);
    EXPECT_EQ(r.cpusPerTask, c.cpusPerTask);
    EXPECT_EQ(r.mcmReq.cpusPerTask, c.cpusPerTask);
    // The request points back at the step, so it must not be used after the step is gone.
    EXPECT_EQ(r.step, &step);
}

// Options are not copied through as they stand: 4, 6, 1 must give memory 0, adapters 4 and
// placement 7. In these rows a named set without ConsumableCpus counts one cpu per task, while no
// set counts 0. core(2) gives mode 1 with count 2, CPU(3) gives mode 2 with count 3, and core(x)
// is ignored. The row names become test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, RSetRequestTest,
    ::testing::Values(
        RSetCase{"NoneAsked", "", {}, "", 0, RSET_NONE, 2, 5, 0, 0, 0, 0},
        RSetCase{
            "ModulesWithTwoCpusATask", "RSET_MCM_AFFINITY", {}, "", 2, RSET_MCM_AFFINITY, 2, 5, 0, 0, 0, 2},
        RSetCase{"MemoryRequiredAdaptersPreferredDistributed",
                 "rset_mcm_affinity",
                 {4, 6, 1},
                 "",
                 0,
                 RSET_MCM_AFFINITY,
                 0,
                 4,
                 7,
                 0,
                 0,
                 1},
        RSetCase{"TheLastOptionOfAKindWins",
                 "RSET_MCM_AFFINITY",
                 {3, 2, 7, 0},
                 "",
                 0,
                 RSET_MCM_AFFINITY,
                 2,
                 3,
                 8,
                 0,
                 0,
                 1},
        RSetCase{"ConsumableCpus", "RSET_CONSUMABLE_CPUS", {}, "", 4, RSET_CONSUMABLE_CPUS, 2, 5, 0, 0, 0, 4},
        RSetCase{"AUserDefinedSet", "myset", {}, "", 0, RSET_USER_DEFINED, 2, 5, 0, 0, 0, 1},
        RSetCase{"WholeCores", "", {}, "core(2)", 0, RSET_NONE, 2, 5, 0, 1, 2, 0},
        RSetCase{"CpusOverCores", "RSET_MCM_AFFINITY", {}, "CPU(3)", 3, RSET_MCM_AFFINITY, 2, 5, 0, 2, 3, 3},
        RSetCase{"ATaskAffinityThatIsNoneOfThem", "", {}, "core(x)", 0, RSET_NONE, 2, 5, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<RSetCase>& info) { return std::string(info.param.name); });

TEST(TaskTest, ResourceRequirementByNameIgnoringCase) {
    Task t;
    OxResourceReq* cpus = t.resourceReqs().add("ConsumableCpus", 2);
    t.resourceReqs().add("consumablecpus", 9);  // the first match wins
    t.resourceReqs().add("ConsumableMemory", 1 << 20);
    EXPECT_EQ(t.getResourceReq("CONSUMABLECPUS", 3), cpus);
    EXPECT_EQ(cpus->mpl_id(), 3);
    EXPECT_EQ(t.getResourceReq("ConsumableCpu", 1), nullptr);
    EXPECT_EQ(t.getResourceReq(nullptr, 1), nullptr);
    // A successful lookup stores its level in the requirement; the two failed ones at level 1
    // leave the 3 in place.
    EXPECT_EQ(cpus->mpl_id(), 3);
}

TEST(ResourceReqListTest, StatementsAndTraversal) {
    ResourceReqList list;
    string error;
    ASSERT_EQ(list.setFromStatement("ConsumableCpus(1) ConsumableMemory(512 mb) Licenses(3)", error), 0);
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.setFromStatement("Broken(", error), -1);
    EXPECT_EQ(list.count(), 3);  // unchanged on a refusal

    struct Collect : ResourceReqFunctor {
        std::vector<string> seen;
        int operator()(OxResourceReq* r) override {
            seen.push_back(r->name());
            // Returning 0 stops the walk: the first call returns 1, the second 0, so Licenses is
            // not visited and traverse itself returns 0.
            return seen.size() < 2;
        }
    } collect;
    EXPECT_EQ(list.traverse(collect), 0);
    EXPECT_EQ(collect.seen, (std::vector<string>{"ConsumableCpus", "ConsumableMemory"}));
}

}  // namespace
