// StepVars: the defaults of a step's variables, the fifteen limits in their order, and the process limits.
#include "job/StepVars.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "fakes/RecordBytes.h"
#include "job/ModelTypes.h"

namespace {

TEST(StepVarsTest, Defaults) {
    StepVars v;
    EXPECT_EQ(v.flags_, StepVars::kTlRotate);
    EXPECT_EQ(v.user_priority_, 50);
    EXPECT_EQ(v.image_size_, -1);
    EXPECT_EQ(v.checkpoint_, 2);
    EXPECT_EQ(v.node_usage_, 2);
    EXPECT_EQ(v.large_page_, 3);
    EXPECT_TRUE(v.class_name_.empty());
    EXPECT_TRUE(v.group_name_.empty());
    EXPECT_EQ(v.tl_shape_x_ + v.tl_shape_y_ + v.tl_shape_z_, 0);
    EXPECT_EQ(v.environment_.size(), 0);
}

TEST(StepVarsTest, FifteenLimitsInOrder) {
    StepVars v;
    const int codes[StepVars::kLimitCount] = {4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3, 19, 17, 18, 18};
    for (int i = 0; i < StepVars::kLimitCount; ++i) {
        OxLimit& l = v.limit(i);
        EXPECT_EQ(l.resourceCode(), codes[i]) << i;
        EXPECT_EQ(l.hard_, -1) << i;
        EXPECT_EQ(l.soft_, -1) << i;
        EXPECT_EQ(dynamic_cast<ProcessLimit*>(&l) != nullptr, i < 11) << i;
        EXPECT_FALSE(l.keyword().empty()) << i;
    }
    // The first wall-clock limit is the one that governs the step.
    EXPECT_EQ(&v.wallClockLimit(), &v.limit(13));
}

// The submitter's umask travels with the step; a record written before it did (an older client or spool)
// reads as the usual 022.
TEST(StepVarsTest, UmaskTravelsAndARecordWithoutItHasTheUsualOne) {
    RecordBuilder old;
    old.i(OX_CONTEXT).i(kTypeStepVars).i(kSpecStepVarsClassName).str_elem("small").i(kSpecEndOfContext);
    Element* e = decode_element(old.bytes());
    auto* read = dynamic_cast<StepVars*>(e);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->class_name_, "small");
    EXPECT_EQ(read->umask_, 022);
    Element::discard(e);

    StepVars v;
    v.umask_ = 077;
    e = decode_element(encode_element(&v));
    read = dynamic_cast<StepVars*>(e);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->umask_, 077);
    Element::discard(e);

    for (int mask : {0, 022, 0777}) EXPECT_TRUE(StepVars::validUmask(mask)) << mask;
    for (int mask : {-1, 01000, 07777}) EXPECT_FALSE(StepVars::validUmask(mask)) << mask;
}

TEST(StepVarsDeathTest, LimitIndexOutOfRangeIsFatal) { EXPECT_DEATH(StepVars().limit(15), ""); }

TEST(ProcessLimitTest, ConstructorAndResources) {
    ProcessLimit l(OxLimit::kNofile);
    EXPECT_EQ(l.hard_, -1);
    EXPECT_EQ(l.soft_, -1);
    EXPECT_EQ(l.hard_adjusted_, 0);
    EXPECT_EQ(l.soft_adjusted_, 0);
    EXPECT_EQ(l.keyword(), "nofile_limit");
    EXPECT_EQ(l.label(), "Nofile");
    EXPECT_EQ(l.units(), OxLimit::kUnits);
    EXPECT_EQ(l.rlimitResource(), RLIMIT_NOFILE);
    EXPECT_EQ(ProcessLimit(OxLimit::kCpu).rlimitResource(), RLIMIT_CPU);
    EXPECT_EQ(ProcessLimit(OxLimit::kWallClock).rlimitResource(), -1);

    // A resource code read from a peer brings its labels along; an unknown one has none.
    l.setResource(OxLimit::kStack);
    EXPECT_EQ(l.keyword(), "stack_limit");
    EXPECT_EQ(l.units(), OxLimit::kBytes);
    l.setResource(77);
    EXPECT_TRUE(l.keyword().empty());
    EXPECT_TRUE(l.label().empty());
    EXPECT_EQ(l.units(), OxLimit::kUnits);
}

}  // namespace
