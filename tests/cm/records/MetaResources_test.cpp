// A cluster's share of a scale-across step on this cluster: the offer made of a solution, the cut of the
// kept solution to an assigned share, the printable form, and the solution's hold on its share.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/records/MetaResources.h"
#include "cm/records/Solution.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"

namespace {

// Each reference the tests take is given back under this same tag.
constexpr char kTag[] = "test";

// One part of an offer flattened to plain values, so that a whole offer can be compared in one
// expectation. Machine names compare in order, so a part with the right machines in another order
// is unequal.
struct Offered {
    int set;
    int tpn;
    std::vector<std::string> machines;
    bool operator==(const Offered& o) const { return set == o.set && tpn == o.tpn && machines == o.machines; }
};

// Lets gtest show a mismatch in readable form: set 4 with 4 tasks on m1 and m2 prints as "#4 x4 {
// m1 m2 }".
std::ostream& operator<<(std::ostream& os, const Offered& o) {
    os << "#" << o.set << " x" << o.tpn << " {";
    for (const auto& m : o.machines) os << " " << m;
    return os << " }";
}

// Reads an offer through a list cursor that starts at null and ends when next returns null. The
// cast result is used unchecked, so every part of the list has to be a TaskNodeAllocation.
std::vector<Offered> parts(MetaResourceAllocation* a) {
    std::vector<Offered> out;
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    for (TaskAllocation* t = a->_task_allocations.list().next(cur); t; t = a->_task_allocations.list().next(cur)) {
        auto* p = dynamic_cast<TaskNodeAllocation*>(t);
        Offered o{p->_node_set_id, p->_tasks_per_node, {}};
        // The container hands out its elements as RefCounted pointers, so each one is cast back to
        // Machine_Allocation before its machine can be named.
        for (RefCounted* r : p->machineAllocations())
            o.machines.emplace_back(static_cast<Machine_Allocation*>(r)->machine()->name().c_str());
        out.push_back(o);
    }
    return out;
}

// Names the machines one entry of a solution runs on, in list order. The entry is an index into
// the solution, the same number that solution() takes as the first of each pair.
std::vector<std::string> run_list(Accumulator* a, int entry) {
    std::vector<std::string> names;
    UiLink<Machine_Allocation>* cur = nullptr;
    for (Machine_Allocation* m = a->runList(entry).next(cur); m; m = a->runList(entry).next(cur))
        names.emplace_back(m->machine()->name().c_str());
    return names;
}

// Tests set up the step with needs(), build a solution for it, let createMap hang an offer on that
// solution and, where a share is assigned, cut it with trim. Solutions end up in held, which owes
// one release for each.
class ShareOnCluster : public ::testing::Test {
  protected:
    ShareOnCluster() {
        for (const char* n : {"m1", "m2", "m3", "m4"}) machines.push_back(std::make_unique<cmMachine>(n));
    }
    // The body runs before the members are destroyed, so the solutions are released while the
    // machines their allocations point to still exist.
    ~ShareOnCluster() override {
        for (Accumulator* a : held) a->rel_ref(kTag);
    }

    // The step's node requirements, each one task of the given instances.
    void needs(std::initializer_list<int> tasksPerNode) {
        // The order of the list is the order of the requirements: needs({3, 1}) gives a first node
        // with 3 task instances and a second with 1, matching entries 0 and 1 of a solution.
        for (int t : tasksPerNode) {
            auto* node = new Node();
            auto* task = new Task();
            task->instances_ = t;
            node->tasks().insert_last(task);
            step.nodes().insert_last(node);
        }
    }
    // A solution of one entry per requirement; entry e runs machine i with tasks[i] tasks.
    Accumulator* solution(const std::vector<std::pair<int, int>>& machineAndTasks, int entries = 1) {
        auto* a = new Accumulator(entries);
        // This reference is the one the destructor gives back; a test must not release the
        // solution itself.
        a->get_ref(kTag);
        held.push_back(a);
        for (size_t i = 0; i < machineAndTasks.size(); ++i) {
            // The position in the list picks the machine, so at most four pairs fit. With {{0, 7},
            // {0, 1}, {1, 5}}, m1 and m2 go to entry 0 with 7 and 1 tasks, and m3 goes to entry 1
            // with 5.
            auto* m = new Machine_Allocation(machines[i].get());
            m->num_tasks = machineAndTasks[i].second;
            a->addRunAllocation(machineAndTasks[i].first, m);
        }
        return a;
    }
    // Takes over the reference that comes with a solution returned by trim, hence no get_ref here.
    // Null passes through unrecorded, so the test can still assert on it.
    Accumulator* keep(Accumulator* a) {
        if (a) held.push_back(a);
        return a;
    }

    std::vector<std::unique_ptr<cmMachine>> machines;
    cmStep step{"c1.1.0"};
    std::vector<Accumulator*> held;
};

// With blocking set, the set id and the tasks per node both come from what each machine runs: 4,
// 4, 2, 4 tasks give set 4 with m1, m2, m4 and set 2 with m3. The requirement's single instance
// does not show up in the offer.
TEST_F(ShareOnCluster, OfferGroupsMachinesByTheirTasksWithABlockingFactor) {
    needs({1});
    step.stepVars()->blocking_ = 4;
    Accumulator* s = solution({{0, 4}, {0, 4}, {0, 2}, {0, 4}});
    MetaResourceAllocation* offer = MetaResources::createMap(&step, s);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(s->metaResourceAllocation(), offer);
    EXPECT_EQ(parts(offer), (std::vector<Offered>{{4, 4, {"m1", "m2", "m4"}}, {2, 2, {"m3"}}}));
    // Machines are summed over the parts: 3 in set 4 and 1 in set 2.
    EXPECT_EQ(offer->getNodeCount(), 4);
    EXPECT_EQ(offer->_start_time_delta, 0);
    EXPECT_EQ(offer->_index_start_time_delta, 0);
}

// Here the machines' own counts of 7, 1 and 5 are ignored. Entry 0 takes 3 from the first
// requirement and entry 1 takes 1 from the second, both as set id and as tasks per node.
TEST_F(ShareOnCluster, OfferWithoutBlockingTakesEachRequirementsTasks) {
    needs({3, 1});
    Accumulator* s = solution({{0, 7}, {0, 1}, {1, 5}}, 2);
    MetaResourceAllocation* offer = MetaResources::createMap(&step, s);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(parts(offer), (std::vector<Offered>{{3, 3, {"m1", "m2"}}, {1, 1, {"m3"}}}));
}

TEST_F(ShareOnCluster, OfferOfAStepWithoutRequirementsHasNoParts) {
    Accumulator* s = solution({});
    MetaResourceAllocation* offer = MetaResources::createMap(&step, s);
    ASSERT_NE(offer, nullptr);
    EXPECT_TRUE(parts(offer).empty());
    EXPECT_EQ(s->metaResourceAllocation(), offer);
}

// A host list comes from the MAIN's copy of the step: it is refused, and the daemon goes on.
TEST_F(ShareOnCluster, HostListIsRefusedWithoutEnding) {
    needs({1});
    step.host_list.push_back("m1");
    Accumulator* s = solution({{0, 1}});
    EXPECT_EQ(MetaResources::createMap(&step, s), nullptr);
    // No reference is taken on this share, unlike in the tests below: a refused cut yields no
    // solution that could hold it.
    MetaResourceAllocation share;
    EXPECT_EQ(MetaResources::trim(share, &step, s), nullptr);
}

TEST_F(ShareOnCluster, TrimTakesTheFirstMachinesOfTheOfferedGroup) {
    needs({1});
    step.stepVars()->blocking_ = 4;
    Accumulator* s = solution({{0, 4}, {0, 4}, {0, 2}, {0, 4}});
    MetaResourceAllocation* offer = MetaResources::createMap(&step, s);
    auto* share = new MetaResourceAllocation();
    // The test's own reference keeps the share alive for the checks, whatever the cut does with
    // it.
    share->get_ref(kTag);
    auto* part = new TaskNodeAllocation();
    part->_node_count = 2;
    part->_tasks_per_node = 3;  // the MAIN placed 3 tasks on each
    // The set id selects the offered group, so the part finds set 4 although it asks for 3 tasks
    // per node rather than 4.
    part->_node_set_id = 4;
    share->_task_allocations.insert_last(part);

    Accumulator* cut = keep(MetaResources::trim(*share, &step, s));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(run_list(cut, 0), (std::vector<std::string>{"m1", "m2"}));
    // Two machines at the share's 3 tasks each make 6; the 4 tasks they had in the kept solution
    // would make 8.
    EXPECT_EQ(cut->taskCount(), 6);
    EXPECT_EQ(cut->metaResourceAllocation(), share);
    // Trimming uses up the offer: m1 and m2 have left set 4, so m4 is what remains there, and set
    // 2 is untouched.
    EXPECT_EQ(parts(offer), (std::vector<Offered>{{4, 4, {"m4"}}, {2, 2, {"m3"}}}));
    share->rel_ref(kTag);
}

TEST_F(ShareOnCluster, TrimWithoutBlockingSendsMachinesToTheirRequirement) {
    needs({3, 1});
    Accumulator* s = solution({{0, 3}, {1, 1}}, 2);
    MetaResources::createMap(&step, s);
    auto* share = new MetaResourceAllocation();
    share->get_ref(kTag);
    // The share lists set 1 before set 3, the reverse of the requirements. The machines must still
    // land by set id: m1 from set 3 in entry 0, m2 from set 1 in entry 1, for 3 + 1 = 4 tasks.
    for (int set : {1, 3}) {
        auto* p = new TaskNodeAllocation();
        p->_node_count = 1;
        p->_tasks_per_node = set;
        p->_node_set_id = set;
        share->_task_allocations.insert_last(p);
    }
    Accumulator* cut = keep(MetaResources::trim(*share, &step, s));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(run_list(cut, 0), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(run_list(cut, 1), (std::vector<std::string>{"m2"}));
    EXPECT_EQ(cut->taskCount(), 4);
    share->rel_ref(kTag);
}

// A share the offer cannot serve adds no machine: the cut comes back short and says so by its task count.
TEST_F(ShareOnCluster, TrimOfAnUnservableShareAssignsNothing) {
    struct Row {
        const char* name;
        int set;
        int count;
    };
    // The offer holds one group, set 4 with two machines. The first row asks for a set that is not
    // there, the second for four machines out of those two.
    for (const Row r : {Row{"unknown node set", 9, 1}, Row{"too few machines", 4, 4}}) {
        SCOPED_TRACE(r.name);
        // A fresh step for each row, since needs() would append another node to the shared step on
        // every pass.
        cmStep local{"c1.2.0"};
        auto* node = new Node();
        node->tasks().insert_last(new Task());
        local.nodes().insert_last(node);
        local.stepVars()->blocking_ = 4;
        Accumulator* s = solution({{0, 4}, {0, 4}});
        MetaResources::createMap(&local, s);
        auto* share = new MetaResourceAllocation();
        share->get_ref(kTag);
        auto* p = new TaskNodeAllocation();
        p->_node_count = r.count;
        p->_tasks_per_node = 4;
        p->_node_set_id = r.set;
        share->_task_allocations.insert_last(p);
        Accumulator* cut = keep(MetaResources::trim(*share, &local, s));
        ASSERT_NE(cut, nullptr);
        // A group that is too small is not used in part: neither of its two machines is assigned.
        EXPECT_TRUE(run_list(cut, 0).empty());
        EXPECT_EQ(cut->taskCount(), 0);
        EXPECT_EQ(cut->metaResourceAllocation(), share);
        share->rel_ref(kTag);
    }
}

// The prefix is both input and output, so it has to be a variable. Each machine line puts one more
// tab before the extended prefix and numbers its machine from 1.
TEST_F(ShareOnCluster, FormatPrintsTenLinesAndExtendsThePrefix) {
    needs({4});
    Accumulator* s = solution({{0, 4}, {0, 4}});
    MetaResourceAllocation* offer = MetaResources::createMap(&step, s);
    offer->_cluster_name = "c1";
    string out, prefix("\t>>");
    MetaResources::format(*offer, out, prefix);
    EXPECT_STREQ(out.c_str(),
                 "\t>>>>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n"
                 "\t>>Cluster Name          = c1\n"
                 "\t>>Start time            = 0\n"
                 "\t>>Index start time      = 0\n"
                 "\t>>\t>>>NodeSetId    = 4\n"
                 "\t>>\t>>>TasksPerNode = 4\n"
                 "\t>>\t>>>NodeCount    = 2\n"
                 "\t\t>>\t>>>>> [1] \"m1\" <<\n"
                 "\t\t>>\t>>>>> [2] \"m2\" <<\n"
                 "\n");
    EXPECT_STREQ(prefix.c_str(), "\t>>\t>>>");
}

TEST_F(ShareOnCluster, SolutionHoldsItsShareUntilItGoes) {
    auto* share = new MetaResourceAllocation();
    share->get_ref(kTag);
    // Kept out of held and released by hand, because the test has to see what happens to the share
    // when the solution goes.
    auto* a = new Accumulator(1);
    a->get_ref(kTag);
    a->setMetaResourceAllocation(share);
    EXPECT_EQ(share->ref_count(), 2);
    a->setMetaResourceAllocation(share);  // the same one again keeps one reference
    EXPECT_EQ(share->ref_count(), 2);
    // This was the solution's last reference, so its hold on the share ends too, and the count
    // falls from 2 to the test's own 1.
    a->rel_ref(kTag);
    EXPECT_EQ(share->ref_count(), 1);
    share->rel_ref(kTag);
}

}  // namespace
