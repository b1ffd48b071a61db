// A class's starters on one machine as a step's demand moves through the books: the run-class count and
// the class's totals (machines with a free starter, free starters), bounded by the machine's free task
// slots, in the real book and at each time point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "fakes/TimePoints.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr int kPoints = 3;
constexpr int kNodes = 10;  // the class totals before each move
constexpr int kInits = 50;

class ClassResources : public ::testing::Test {
  protected:
    void SetUp() override { use_time_points(1000, kPoints); }
    void TearDown() override { virtual_spaces()->cutBackToV0(); }

    // The machine's record of the class (created), with its starters and running count in every book;
    // the class's totals start at kNodes and kInits.
    RunClassRec* record(const char* name, int max, int running) {
        classes_.lock().p();
        ClassRec* cls = classes_.do_get(name);
        classes_.lock().v();
        machine_.lock().p();
        RunClassRec* r = machine_.get_runclass(cls);
        machine_.lock().v();
        r->max = max;
        r->count.setReal(running);
        cls->num_node_avail.setReal(kNodes);
        cls->numInitAvail.setReal(kInits);
        return r;
    }
    // Change of a class total from its start value: [0] the real book, [1 + p] time point p.
    static std::vector<int> deltas(const ResourceAmount<int>& book, int start) {
        std::vector<int> out{book.getReal() - start};
        for (int p = 0; p < kPoints; ++p) out.push_back(book.getVirtual(p) - start);
        return out;
    }

    ClassTree classes_;
    cmMachine machine_{""};
};

struct RealCase {
    const char* name;
    int max, running, requirement;
    int machineFreeBefore, machineFreeAfter;
    int nodeDelta, initDelta;
};

// The real operation with the same amounts in every book: each book corrects the totals alike.
TEST_F(ClassResources, TakingARequirementCorrectsTheTotalsByTheBoundedChange) {
    const RealCase cases[] = {
        // Another class's two-task step fills the machine: the class's last free starter here is gone.
        {"last free starter gone", 4, 3, 0, 2, 0, -1, -1},
        // Free starters are bounded by the machine: 8 - 0 counts as 2 before and 1 after.
        {"bounded by the machine", 8, 0, 1, 2, 1, 0, -1},
        {"starters left", 4, 0, 1, 4, 3, 0, -1},
        {"a step takes the last two", 2, 0, 2, 5, 3, -1, -2},
        // A class with no free starter had none counted: nothing changes, even when its count goes past
        // max or the machine is overcommitted.
        {"drained class", 0, 0, 1, 4, 3, 0, 0},
        {"drained class, machine overcommitted", 0, 2, 0, 0, -1, 0, 0},
        {"full class takes one more", 2, 2, 1, 3, 2, 0, 0},
    };
    int n = 0;
    for (const RealCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("c").append(std::to_string(n++));
        RunClassRec* r = record(name.c_str(), c.max, c.running);
        r->count.increaseRequirement(c.requirement);
        std::vector<int> B(1 + kPoints, c.machineFreeBefore), A(1 + kPoints, c.machineFreeAfter);
        r->decreaseRealResourcesByRequirements(B, A);
        EXPECT_EQ(r->count.getReal(), c.running + c.requirement);
        for (int p = 0; p < kPoints; ++p) EXPECT_EQ(r->count.getVirtual(p), c.running + c.requirement) << p;
        EXPECT_EQ(deltas(r->classRec()->num_node_avail, kNodes), std::vector<int>(1 + kPoints, c.nodeDelta));
        EXPECT_EQ(deltas(r->classRec()->numInitAvail, kInits), std::vector<int>(1 + kPoints, c.initDelta));
    }
}

// Each book is judged on its own: a time point where the class is already full changes nothing there,
// and a tight machine bound at one point makes that point lose the machine.
TEST_F(ClassResources, EachBookIsCorrectedByItsOwnChange) {
    RunClassRec* r = record("mixed", 3, 1);
    r->count.increaseVirtual(2, 2, 2);  // full at V2
    r->count.increaseRequirement(1);
    std::vector<int> B{10, 10, 1, 10}, A{10, 10, 0, 10};  // real, V0, V1, V2
    r->decreaseRealResourcesByRequirements(B, A);
    EXPECT_EQ(deltas(r->classRec()->num_node_avail, kNodes), (std::vector<int>{0, 0, -1, 0}));
    EXPECT_EQ(deltas(r->classRec()->numInitAvail, kInits), (std::vector<int>{-1, -1, -1, 0}));
}

// Giving back from the current time point on: the machine counts for the class again exactly where it
// had no free starter and now has one; points before the current one are not touched.
TEST_F(ClassResources, GivingBackRaisesTheNodeBookWhereAFreeStarterAppears) {
    RunClassRec* r = record("back", 4, 4);
    r->count.decreaseVirtual(2, 2, 2);  // V2: two free
    virtual_spaces()->currentSpace = 1;
    r->count.increaseRequirement(1);
    std::vector<int> B{10, 10}, A{10, 10};  // V1, V2
    r->increaseVirtualResourcesByRequirements(B, A);
    EXPECT_EQ(r->count.getVirtual(0), 4);
    EXPECT_EQ(r->count.getVirtual(1), 3);
    EXPECT_EQ(r->count.getVirtual(2), 1);
    EXPECT_EQ(r->count.getReal(), 4);
    EXPECT_EQ(deltas(r->classRec()->num_node_avail, kNodes), (std::vector<int>{0, 0, 1, 0}));
    EXPECT_EQ(deltas(r->classRec()->numInitAvail, kInits), (std::vector<int>{0, 0, 1, 1}));

    // Taken again: the mirror.
    r->decreaseVirtualResourcesByRequirements(B, A);
    EXPECT_EQ(deltas(r->classRec()->num_node_avail, kNodes), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(deltas(r->classRec()->numInitAvail, kInits), (std::vector<int>{0, 0, 0, 0}));
}

// The machine moves its task books first and bounds every class by its kind's free task slots: a
// two-task step of one class on a machine with two free slots takes the machine from both ordinary
// classes, and the data-staging class, bounded by its own slots, keeps it.
TEST_F(ClassResources, TheMachineBoundsEveryClassByItsFreeTaskSlots) {
    machine_.maxStarters = 2;
    machine_.maxDstgStarters = 1;
    RunClassRec* big = record("big", 4, 0);
    RunClassRec* other = record("other", 1, 0);
    RunClassRec* dstg = record("data_stage", 1, 0);
    ASSERT_TRUE(dstg->isDstgClass());
    big->count.increaseRequirement(2);
    machine_.tasks_running.increaseRequirement(2);
    machine_.lock().p();
    machine_.decreaseRealResourcesByRequirements(CM_MACHINE_BOOKS);
    machine_.lock().v();
    EXPECT_EQ(machine_.tasks_running.getReal(), 2);
    EXPECT_EQ(deltas(big->classRec()->num_node_avail, kNodes), std::vector<int>(1 + kPoints, -1));
    EXPECT_EQ(deltas(big->classRec()->numInitAvail, kInits), std::vector<int>(1 + kPoints, -2));
    EXPECT_EQ(deltas(other->classRec()->num_node_avail, kNodes), std::vector<int>(1 + kPoints, -1));
    EXPECT_EQ(deltas(other->classRec()->numInitAvail, kInits), std::vector<int>(1 + kPoints, -1));
    EXPECT_EQ(deltas(dstg->classRec()->num_node_avail, kNodes), std::vector<int>(1 + kPoints, 0));
    EXPECT_EQ(deltas(dstg->classRec()->numInitAvail, kInits), std::vector<int>(1 + kPoints, 0));

    // Given back at the time points only: the real books keep the step.
    machine_.lock().p();
    machine_.increaseVirtualResourcesByRequirements(CM_MACHINE_BOOKS);
    machine_.lock().v();
    EXPECT_EQ(machine_.tasks_running.getReal(), 2);
    EXPECT_EQ(machine_.tasks_running.getVirtual(0), 0);
    EXPECT_EQ(deltas(big->classRec()->numInitAvail, kInits), (std::vector<int>{-2, 0, 0, 0}));
    EXPECT_EQ(deltas(other->classRec()->num_node_avail, kNodes), (std::vector<int>{-1, 0, 0, 0}));

    // The schedd books: only the scheduled-steps book moves.
    machine_.scheduledSteps.increaseRequirement(1);
    machine_.lock().p();
    machine_.decreaseRealResourcesByRequirements(CM_SCHEDD_BOOKS);
    machine_.lock().v();
    EXPECT_EQ(machine_.scheduledSteps.getReal(), 1);
    EXPECT_EQ(machine_.tasks_running.getReal(), 2);
}

}  // namespace
