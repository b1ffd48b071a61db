// The preemption history a step keeps.
#include <gtest/gtest.h>

#include "cm/records/cmStep.h"

TEST(PreemptionHistory, NewStepHasNone) {
    cmStep s("h.1.0");
    EXPECT_TRUE(s.preemptionHistory().empty());
}
