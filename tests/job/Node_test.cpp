// Node and Task: initiator counts, resource requirement lookups without regard to case.
#include "job/Node.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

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
    EXPECT_EQ(n.initiatorCount(0), 6);
    EXPECT_EQ(n.initiatorCount(1), 7);
    NodeMachineUsage usage;
    usage.count_ = 3;
    EXPECT_EQ(n.initiatorCount(usage), 18);
    usage.count_ = 0;
    EXPECT_EQ(n.initiatorCount(usage), 0);
}

TEST(NodeTest, CountsFromPeersSaturate) {
    Node n;
    n.tasks().insert_last(task(INT_MAX));
    n.tasks().insert_last(task(INT_MAX));
    n.tasks().insert_last(task(-5));
    EXPECT_EQ(n.initiatorCount(0), INT_MAX);
    NodeMachineUsage usage;
    usage.count_ = INT_MAX;
    EXPECT_EQ(n.initiatorCount(usage), INT_MAX);
    usage.count_ = -2;
    EXPECT_EQ(n.initiatorCount(usage), INT_MIN);
}

TEST(TaskTest, ResourceRequirementByNameIgnoringCase) {
    Task t;
    OxResourceReq* cpus = t.resourceReqs().add("ConsumableCpus", 2);
    t.resourceReqs().add("consumablecpus", 9);  // the first match wins
    t.resourceReqs().add("ConsumableMemory", 1 << 20);
    EXPECT_EQ(t.getResourceReq("CONSUMABLECPUS", 3), cpus);
    EXPECT_EQ(cpus->mpl_id(), 3);
    EXPECT_EQ(t.getResourceReq("ConsumableCpu", 1), nullptr);
    EXPECT_EQ(t.getResourceReq(nullptr, 1), nullptr);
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
            return seen.size() < 2;
        }
    } collect;
    EXPECT_EQ(list.traverse(collect), 0);
    EXPECT_EQ(collect.seen, (std::vector<string>{"ConsumableCpus", "ConsumableMemory"}));
}

}  // namespace
