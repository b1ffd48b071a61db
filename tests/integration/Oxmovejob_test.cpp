// oxmovejob against the real central manager, which does not serve MoveJob yet: the command ends at once
// with status 1 and says that the request was not taken; it never waits for an answer that does not come.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/StepRunFixture.h"

namespace {

class OxmovejobTest : public StepRunTest {};

TEST_F(OxmovejobTest, ACentralManagerThatDoesNotServeMoveJobEndsTheCommandWithItsReason) {
    startCentralManager();
    ASSERT_FALSE(HasFatalFailure());
    ::mkdir(work().c_str(), 0777);

    CommandRun run(work(), std::string(OX_BINARY_DIR) + "/commands/oxmovejob",
                   {"-C", "b", "-j", host_name() + ".1"});
    run.env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name("oxmovejob");
    EXPECT_EQ(run.run(30000), 1) << run.out() << run.err();
    EXPECT_NE((run.out() + run.err()).find("The central manager did not take the request to move job"),
              std::string::npos)
        << run.out() << run.err();
    EXPECT_TRUE(
        DaemonProcess::wait_until([&] { return cm_->log().find("MoveJob") != std::string::npos; }, 30000))
        << cm_->log();
}

}  // namespace
