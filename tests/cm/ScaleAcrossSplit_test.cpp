// The split of a scale-across step record: the view the split reads of the step (its nodes, blocking,
// host list), its reasons filed with the step's scheduling reasons, and a round from the LOCALs' offers
// through the MAIN's split to the cut each LOCAL starts with.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/policy/SchedulingReasons.h"
#include "cm/records/MetaResources.h"
#include "cm/records/Solution.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/StepSplit.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"

namespace {

constexpr char kTag[] = "test";

std::string reasons() {
    std::string out;
    for (const string& r : SchedulingReasons::list()) out += r.c_str();
    return out;
}

// A step of one node requirement of min..max instances, one task per machine, with the blocking given.
void shape(cmStep& step, int min, int max, int blocking) {
    auto* node = new Node();
    node->min_instances_ = min;
    node->max_instances_ = max;
    node->tasks().insert_last(new Task());
    step.nodes().insert_last(node);
    step.stepVars()->blocking_ = blocking;
}

MetaResourceAllocation* offer(const char* cluster, int count, int tpn) {
    auto* a = new MetaResourceAllocation();
    a->_cluster_name = cluster;
    auto* t = new TaskNodeAllocation();
    t->_node_count = count;
    t->_tasks_per_node = tpn;
    t->_node_set_id = tpn;
    a->_task_allocations.insert_last(t);
    return a;
}

class StepRecordSplit : public ::testing::Test {
  protected:
    StepRecordSplit() { SchedulingReasons::clear(); }
    ~StepRecordSplit() override { SchedulingReasons::clear(); }
};

TEST_F(StepRecordSplit, BlockingFactorOfTheStepChoosesTheMethod) {
    cmStep step{"m1.1.0"};
    shape(step, 10, 10, 4);
    MetaScheduler::Offers offers, result;
    offers.insert_last(offer("A", 2, 8));
    offers.insert_last(offer("B", 1, 4));
    ASSERT_TRUE(MetaScheduler::schedule_step(&step, offers, result));
    ASSERT_EQ(result.count(), 1);
    UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
    MetaResourceAllocation* a = result.list().next(cur);
    EXPECT_STREQ(a->_cluster_name.c_str(), "A");
    EXPECT_EQ(a->computeTotalTasks(), 10);
    EXPECT_EQ(a->getNodeCount(), 2);
    EXPECT_EQ(reasons(), "");
}

TEST_F(StepRecordSplit, ReasonsGoToTheStepsSchedulingReasonsOnce) {
    cmStep step{"m1.2.0"};
    shape(step, 1, 30, 1);  // unlimited: packing up to 30 tasks
    MetaScheduler::Offers offers, result;
    offers.insert_last(offer("A", 4, 4));
    EXPECT_FALSE(MetaScheduler::schedule_step(&step, offers, result));
    EXPECT_FALSE(MetaScheduler::schedule_step(&step, offers, result));
    EXPECT_EQ(reasons(), "Cluster A: can run 16 tasks\ntasks_requested = 30, tasks_available = 16\n");
    EXPECT_EQ(result.count(), 0);
}

TEST_F(StepRecordSplit, HostListWithoutBlockingIsRefusedWithAReason) {
    cmStep step{"m1.3.0"};
    shape(step, 1, 1, 0);
    step.host_list.push_back("a1");
    MetaScheduler::Offers offers, result;
    offers.insert_last(offer("A", 1, 1));
    EXPECT_FALSE(MetaScheduler::schedule_step(&step, offers, result));
    EXPECT_NE(reasons().find("need a blocking factor"), std::string::npos);
}

// Two LOCALs offer their solutions, the MAIN splits the step over the offers, and each LOCAL cuts its
// kept solution to the share it got.
TEST_F(StepRecordSplit, OffersSplitAndCutRoundTrip) {
    std::vector<std::unique_ptr<cmMachine>> machines;
    for (const char* n : {"a1", "a2", "b1"}) machines.push_back(std::make_unique<cmMachine>(n));
    cmStep step{"m1.4.0"};
    shape(step, 6, 6, 2);  // 6 tasks in blocks of 2

    auto solution = [&](std::vector<int> idx, int tasks) {
        auto* s = new Accumulator(1);
        s->get_ref(kTag);
        for (int i : idx) {
            auto* m = new Machine_Allocation(machines[i].get());
            m->num_tasks = tasks;
            s->addRunAllocation(0, m);
        }
        return s;
    };
    Accumulator* onA = solution({0, 1}, 2);
    Accumulator* onB = solution({2}, 4);
    MetaScheduler::Offers offers, result;
    MetaResourceAllocation* fromA = MetaResources::createMap(&step, onA);
    MetaResourceAllocation* fromB = MetaResources::createMap(&step, onB);
    fromA->_cluster_name = "a";
    fromB->_cluster_name = "b";
    offers.insert_last(fromA);
    offers.insert_last(fromB);

    ASSERT_TRUE(MetaScheduler::schedule_step(&step, offers, result));
    int placed = 0;
    UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
    for (MetaResourceAllocation* share = result.list().next(cur); share; share = result.list().next(cur)) {
        Accumulator* kept = std::string(share->_cluster_name.c_str()) == "a" ? onA : onB;
        Accumulator* cut = MetaResources::trim(*share, &step, kept);
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(cut->taskCount(), share->computeTotalTasks()) << share->_cluster_name.c_str();
        placed += cut->taskCount();
        cut->rel_ref("trim");
    }
    EXPECT_EQ(placed, 6);
    onA->rel_ref(kTag);
    onB->rel_ref(kTag);
}

}  // namespace
