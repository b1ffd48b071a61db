// Logging before the process installs a printer: a test binary of its own, so that no other test has
// installed one first.
#include <gtest/gtest.h>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "log/Printer.h"

namespace {

TEST(StartupLogTest, AlwaysLinesGoToStandardErrorUntilAPrinterIsInstalled) {
    EXPECT_TRUE(dprintf_flag_is_set(D_ALWAYS));
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCKS));
    ASSERT_NE(Printer::defPrinter(), nullptr);
    testing::internal::CaptureStderr();
    dprintfx(D_ALWAYS, "early %d\n", 1);
    dprintfx(D_LOCKS, "not enabled\n");
    dprintfx(0x83, 1, 1, "%1$s: early catalogue text\n", "oxq");
    _oxexcept_File = "lib/x";
    _oxexcept_Line = 3;
    _oxexcept_Exit = 0;
    oxexcept("once only");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "early 1\noxq: early catalogue text\nInternal error in lib/x line 3: once only\n");

    Printer::setDefPrinter(nullptr);  // installed: none
    EXPECT_EQ(Printer::defPrinter(), nullptr);
    EXPECT_FALSE(dprintf_flag_is_set(D_ALWAYS));
    testing::internal::CaptureStderr();
    dprintfx(D_ALWAYS, "silent\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
