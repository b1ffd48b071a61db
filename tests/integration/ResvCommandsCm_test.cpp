// The reservation commands against the real central manager, which serves the change, the removal, the
// query and the bind request but runs no backfill scheduler here: each command ends at once with the
// library's code in its message (the query with its empty listing), and the central manager stays up for the
// next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/CommandRun.h"
#include "integration/StepRunFixture.h"

namespace {

class ResvCommandsCmTest : public StepRunTest {};

TEST_F(ResvCommandsCmTest, EachCommandFailsWithItsMessageAndExit1) {
    startCentralManager();
    ASSERT_FALSE(HasFatalFailure());
    ::mkdir(work().c_str(), 0777);
    struct Case {
        const char* command;
        std::vector<std::string> words;
        const char* message;
        int exit = 1;
    } const cases[] = {
        {"oxchres",
         {"-d", "+30", "-R", "node1.3.r"},
         "oxchres: 2512-867 Unable to complete the request. ox_change_reservation() returns "
         "RESERVATION_NOT_BACKFILL.\n"},
        {"oxrmres",
         {"-R", "all"},
         "oxrmres: 2512-867 Unable to complete the request. ox_remove_reservation() returns "
         "RESERVATION_NOT_BACKFILL."},
        {"oxbind",
         {"-R", "node1.3.r", "node1.4.0"},
         "oxbind: 2512-867 Unable to complete the request. ox_bind() returns RESERVATION_NOT_BACKFILL.\n"},
        {"oxqres", {"-l"}, "oxqres: There is currently no reservation status to report.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        CommandRun run(work(), std::string(OX_BINARY_DIR) + "/commands/" + c.command, c.words);
        run.env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg");
        EXPECT_EQ(run.run(), c.exit) << run.out() << run.err();
        EXPECT_NE((run.out() + run.err()).find(c.message), std::string::npos) << run.out() << run.err();
    }
    EXPECT_TRUE(cm_->running());
}

}  // namespace
