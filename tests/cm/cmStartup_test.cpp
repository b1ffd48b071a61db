// Start-up of the central manager's threads: a negotiator thread or a listener that cannot start ends the
// daemon.
#include "cm/CmFixture.h"
#include "log/Printer.h"

namespace {

int failing_start(ThreadAttrs&, void (*)(void*), void*, int, const char*) { return -11; }

TEST_F(CmFixture, NegotiatorThreadThatCannotStartEndsTheDaemonWithFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    startDaemon();
    daemon_->setThreadStarter(failing_start);
    EXPECT_EXIT(
        {
            Printer::setDefPrinter(new Printer(new PrinterToStderr, 1));
            daemon_->startThreads();
        },
        ::testing::ExitedWithCode(1), "Cannot start new negotiation thread. rc = -11.");
}

// Listeners not bound ahead (openListeners) open when their threads start; one that cannot ends the daemon
// instead of leaving it running without it.
TEST_F(CmFixture, ListenerThatCannotOpenEndsTheDaemonWithFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    startDaemon();
    dir_.write("comm", "a file where the folder of the local socket should be\n");
    EXPECT_EXIT(
        {
            Printer::setDefPrinter(new Printer(new PrinterToStderr, 1));
            daemon_->startThreads();
        },
        ::testing::ExitedWithCode(1), "comm is not a directory(.|\n)*A listener could not be opened");
}

}  // namespace
