// The class, user and group records: their lookups, per-class records and step indexes.
#include "cm/ClassRec.h"

#include <gtest/gtest.h>

#include "cm/CmTestConfig.h"
#include "cm/cmStep.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"

TEST(ClassRecTest, DataStageClassIsFoundInAnyCase) {
    struct Case {
        const char* name;
        bool dstg;
    };
    for (const Case& c : {Case{"data_stage", true}, Case{"DATA_STAGE", true}, Case{"Data_Stage", true},
                          Case{"data_stage2", false}, Case{"small", false}}) {
        ClassRec rec(c.name);
        EXPECT_EQ(rec.isDstgClass(), c.dstg) << c.name;
    }
}

TEST(ClassRecTest, UserAndGroupRecordsAreCreatedOnceAndFoundByName) {
    UserTree users;
    UserRec* alice = users.do_get("alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(users.do_get("alice"), alice);
    EXPECT_EQ(users.find("alice"), alice);
    EXPECT_EQ(users.find("Alice"), nullptr);  // case matters
    EXPECT_EQ(users.do_get(nullptr), nullptr);
    users.do_get("bob");
    EXPECT_EQ(users.count(), 2);

    GroupTree groups;
    GroupRec* staff = groups.do_get("staff");
    EXPECT_EQ(groups.do_get("staff"), staff);
    EXPECT_EQ(groups.count(), 1);
}

TEST(ClassRecTest, PerClassRecordsAreMadeOncePerClass) {
    ClassRec small("small"), large("large");
    UserRec user("alice");
    AuxClassRec* uc = user.get_uclass(&small);
    ASSERT_NE(uc, nullptr);
    EXPECT_EQ(user.get_uclass(&small), uc);
    EXPECT_EQ(uc->owner(), &user);
    EXPECT_EQ(uc->classRec(), &small);
    EXPECT_NE(user.get_uclass(&large), uc);
    EXPECT_EQ(user.classes.count(), 2);

    GroupRec group("staff");
    AuxClassRec* gc = group.get_gclass(&small);
    EXPECT_EQ(group.get_gclass(&small), gc);
    EXPECT_EQ(gc->owner(), nullptr);
    EXPECT_EQ(gc->max_steps_queued, -1);
    EXPECT_EQ(gc->max_steps_idle, -1);
    EXPECT_EQ(gc->max_steps_running, -1);
    EXPECT_EQ(gc->max_total_tasks, -1);
}

TEST(ClassRecTest, StepIndexHoldsEachStepOnceAndRemovesOnlyThatStep) {
    cmStep a("h.1.0"), b("h.2.0"), twin("h.1.0");
    StepIndex index(step_id_compare, "test_queue");
    EXPECT_EQ(index.insert(&b), 1);
    EXPECT_EQ(index.insert(&a), 1);
    EXPECT_EQ(index.insert(&a), 0);
    EXPECT_EQ(index.insert(nullptr), 0);
    EXPECT_EQ(index.count(), 2);
    EXPECT_EQ(index.first(), &a);
    EXPECT_EQ(index.next(), &b);
    // A step that orders equal to a filed one is not that step.
    EXPECT_FALSE(index.contains(&twin));
    EXPECT_EQ(index.remove(&twin), 0);
    EXPECT_EQ(index.remove(&a), 1);
    EXPECT_FALSE(index.contains(&a));
    EXPECT_EQ(index.remove(&a), 0);
    EXPECT_EQ(index.count(), 1);
}

TEST(ClassRecTest, AuxClassCountsMoveByOneWithALogLine) {
    ScopedCapture capture(D_ALWAYS | D_QUEUES);
    ClassRec small("small");
    UserRec user("alice");
    AuxClassRec* uc = user.get_uclass(&small);
    uc->incrementStepsQueued();
    uc->incrementStepsQueued();
    uc->decrementStepsQueued();
    uc->incrementDependentStepsQueued();
    EXPECT_EQ(uc->stepsQueued(), 1);
    EXPECT_EQ(uc->dependentStepsQueued(), 1);
    uc->decrementDependentStepsQueued();
    EXPECT_EQ(uc->dependentStepsQueued(), 0);
    EXPECT_EQ(lines_with(capture.sink(), "class-user small-alice steps_queued incremented to 2.").size(), 1u);
    EXPECT_EQ(lines_with(capture.sink(), "class-user small-alice steps_queued decremented to 1.").size(), 1u);
    EXPECT_EQ(lines_with(capture.sink(), "class-user small-alice dependent_steps_queued decremented to 0.").size(), 1u);
}
