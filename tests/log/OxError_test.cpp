// Error objects, ox_error and the fatal-error routine.
#include "log/OxError.h"

#include <gtest/gtest.h>

#include "LogTestUtil.h"
#include "log/Log.h"
#include "log/OxExcept.h"

namespace {

// Builds error objects from plain and catalogue messages, prints them through a captured default
// printer and compares the exact output. It then covers the two ways an error reaches ox_error, as
// a handle or as the last recorded error, and ends with the fatal-error routine, once returning to
// its caller and once ending the process. A ScopedCapture or a log printer has to be the default
// before anything is explained, since the output goes there.
const std::string kTranslated = OX_LOG_TEST_BINARY_DIR "/translated.cat";

TEST(OxErrorTest, CarriesCatalogueMessagesBySeverity) {
    ScopedCapture capture;
    OxError e(1, 0x83, 2, 5, "%1$s: 2512-999 Cannot do %2$s.\n", "oxsubmit", "that");
    e.add(OxError(0, "%s: information\n", "oxsubmit"));
    e.add(1, "a second error\n");
    ASSERT_EQ(e.messages().size(), 3u);
    EXPECT_EQ(e.messages()[0].set, 2);
    EXPECT_EQ(e.messages()[0].number, 5);

    // The argument selects messages of one severity and the result is how many were printed: 1
    // picks the first and third message, 0 only the added information, and 7 matches none.
    EXPECT_EQ(e.explain(1), 2);
    EXPECT_EQ(capture.sink().all(), "oxsubmit: 2512-999 Cannot do that.\na second error\n");
    EXPECT_EQ(e.explain(0), 1);
    EXPECT_EQ(e.explain(7), 0);
    string all;
    // The string form does not filter by severity and keeps the order in which the messages were
    // added.
    e.explain(all);
    EXPECT_EQ(all, "oxsubmit: 2512-999 Cannot do that.\noxsubmit: information\na second error\n");
}

TEST(OxErrorTest, TextComesFromTheCatalogueWhenItHasOne) {
    ScopedCapture capture;
    capture.printer().catalog(kTranslated.c_str(), "oxq", 0);
    OxError e(1, 0x83, 1, 1, "%1$s then %2$s\n", "a", "b");
    // The text is already looked up and formatted when the object is built, before any explain.
    EXPECT_EQ(e.messages()[0].text, "CAT: b comes before a\n");
    // Thrown and caught by value, as the frame does.
    try {
        throw OxError(1, 0x83, 1, 99, "%1$s: thrown\n", "oxq");
    } catch (const OxError& err) {
        err.explain(1);
    }
    EXPECT_EQ(capture.sink().all(), "oxq: thrown\n");
}

TEST(OxErrorTest, OxErrorPrintsAHandleOrTheLastRecordedError) {
    ScopedCapture capture;
    OxError* e = new OxError(1, "handed back\n");
    ox_error(&e, 1);
    EXPECT_NE(e, nullptr);  // the caller deletes it
    delete e;
    ox_set_last_error(new OxError(1, "recorded\n"));
    ox_set_last_error(new OxError(0, "recorded later\n"));  // replaces
    OxError* none = nullptr;
    ox_error(&none, 1);
    ox_error(nullptr, 1);  // already printed and cleared
    EXPECT_EQ(capture.sink().all(), "handed back\nrecorded later\n");
}

TEST(OxExceptTest, ReportsFileAndLineWithoutExitingWhenAsked) {
    ScopedCapture capture;
    // The location and the exit switch are passed in globals, so they must be set before the call;
    // with the switch at 0 oxexcept returns and the test can go on.
    _oxexcept_File = "lib/util/BTreeManager";
    _oxexcept_Line = 42;
    _oxexcept_Exit = 0;
    testing::internal::CaptureStderr();
    oxexcept("Bad path %s", "x");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(capture.sink().all(), "Internal error in lib/util/BTreeManager line 42: Bad path x\n");
    // The same line goes to the default printer and to standard error, with the newline that the
    // caller's format lacks.
    EXPECT_EQ(err, capture.sink().all());
}

TEST(OxExceptDeathTest, BrokenInvariantEndsTheProcessAndDumpsTheLog) {
    // The child must write the dump into this test's folder: a re-run of the binary would make a folder of
    // its own. No other thread runs here, so a fork is safe.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    std::string log = dir.path("log");
    EXPECT_DEATH(
        {
            PrinterToLogFile::Options o;
            o.buffer_lines = 10;
            Printer* p = new Printer(new PrinterToLogFile(log.c_str(), o));
            Printer::setDefPrinter(p);
            dprintfx(1, "before\n");
            OXEXCEPT("cm/cmStep", "Step %s not in hold queue.", "h.1.0");
        },
        "Internal error in cm/cmStep line [0-9]+: Step h.1.0 not in hold queue.");
    // The statement ran in the child, so the parent checks the file it left behind. The error is
    // logged before the dump is taken, which is why both lines are in it.
    EXPECT_NE(read_file(log + ".dump").find("Step h.1.0 not in hold queue."), std::string::npos);
    EXPECT_NE(read_file(log + ".dump").find("before\n"), std::string::npos);
}

}  // namespace
