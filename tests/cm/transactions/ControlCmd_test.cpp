// The state a resumed startd takes by its counts.
#include <gtest/gtest.h>

#include <string>

#include "cm/transactions/ControlCmd.h"

namespace {

TEST(ResumeStateTest, FollowsTheCounts) {
    struct Case {
        int running, inUse, max;
        const char* state;
    } const cases[] = {{0, 0, 2, "Idle"}, {0, 5, 2, "Idle"}, {1, 1, 2, "Running"},
                       {1, 2, 2, "Busy"}, {3, 4, 2, "Busy"}, {1, 7, -1, "Running"}};
    for (const Case& c : cases)
        EXPECT_STREQ(ResumeInboundTransaction::resumedState(c.running, c.inUse, c.max), c.state)
            << c.running << " " << c.inUse << " " << c.max;
}

}  // namespace
