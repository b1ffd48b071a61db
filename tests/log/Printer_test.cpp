// Printers and printer objects: the members the commands rely on, reference counts, the default printer and
// the daemon log file (stamps, rotation, truncation, memory buffer and dump).
#include "log/Printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "LogTestUtil.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "util/RefCounted.h"

namespace {

// Checks printers from the bottom up: the printer objects that do the writing, then Printer, which
// owns such an object, filters by debug mask and is reference counted, and last the daemon log
// file. Text logged with dprintfx passes through the default printer to its object, so many tests
// install a CaptureSink there and compare what arrives. The default printer is shared by the whole
// process, so tests that set it also clear it. The log file tests run on a clock they move by
// hand, which makes the stamps exact.
TEST(PrinterObjTest, BarePrinterObjectHasNoStreamAndDoesNothing) {
    PrinterObj obj;
    EXPECT_EQ(obj.get_fp(), nullptr);
    EXPECT_EQ(obj.getName(), "");
    EXPECT_EQ(obj.dcopy("/tmp/x"), -1);
    obj.disablePrint();
    obj.flushPrint();
    std::vector<string> lines;
    EXPECT_EQ(obj.dequeueMsgList(lines), 0);
    EXPECT_EQ(obj.dumpLogs(), -3);
}

TEST(PrinterToFileTest, WritesTheTextAsItIsAndFlushes) {
    TempDir dir;
    std::string path = dir.path("out");
    FILE* fp = std::fopen(path.c_str(), "a");
    ASSERT_NE(fp, nullptr);
    {
        PrinterToFile p(fp, "");
        EXPECT_EQ(p.get_fp(), fp);
        EXPECT_EQ(p.getName(), "");
        // The text is data and not a format, so the percent signs survive; the result is the
        // number of bytes written.
        EXPECT_EQ(p.dprintfx("100% text, no %s conversion\n"), 28);
        EXPECT_EQ(read_file(path), "100% text, no %s conversion\n");  // flushed at once
        EXPECT_EQ(p.dcopy(path.c_str()), -1);
        p.flushPrint();
        std::vector<string> lines;
        EXPECT_EQ(p.dequeueMsgList(lines), 0);
        p.printQueues(lines);
    }
    // The stream handed in is not closed by the printer object.
    EXPECT_GE(std::fputs("after\n", fp), 0);
    // Closing stays the caller's job for a stream passed to the constructor, and it succeeds only
    // if the printer object left the stream open.
    EXPECT_EQ(std::fclose(fp), 0);
    EXPECT_EQ(read_file(path), "100% text, no %s conversion\nafter\n");
}

TEST(PrinterToFileTest, OpenAppendsAndNamesTheFile) {
    TempDir dir;
    std::string path = dir.path("log");
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("kept\n", f);
        std::fclose(f);
    }
    PrinterToFile p;
    EXPECT_EQ(p.dprintfx("nowhere\n"), -1);  // not open yet
    // A failed open returns -1 and leaves the object usable, so the next open with a good path
    // succeeds.
    EXPECT_EQ(p.open(dir.path("missing/dir/log").c_str()), -1);
    ASSERT_EQ(p.open(path.c_str()), 0);
    EXPECT_EQ(p.getName(), path.c_str());
    p.dprintfx("added\n");
    EXPECT_EQ(read_file(path), "kept\nadded\n");
}

TEST(PrinterToFileTest, StandardStreamsAreNamedAndOpenDoesNothing) {
    PrinterToStdout out;
    PrinterToStderr err;
    EXPECT_EQ(out.getName(), "stdout");
    EXPECT_EQ(err.getName(), "stderr");
    EXPECT_EQ(out.get_fp(), stdout);
    EXPECT_EQ(err.get_fp(), stderr);
    // A standard stream accepts the call and reports success without looking at the path, so the
    // stream stays what it was.
    EXPECT_EQ(out.open("/nonexistent/x"), 0);
    EXPECT_EQ(err.open("/nonexistent/x"), 0);
    EXPECT_EQ(out.get_fp(), stdout);
}

TEST(PrinterTest, LastReleaseDeletesThePrinterAndItsObjectButNotTheStream) {
    bool destroyed = false;
    Printer* p = new OxPrinter(new CaptureSink(&destroyed), 0x80000000);
    // A new printer starts with no references, so its creator has to take one before releasing
    // any. Deletion happens when a release brings the count to 0, here on the second rel_ref.
    EXPECT_EQ(p->ref_count(), 0);
    EXPECT_EQ(p->get_ref(), 1);
    EXPECT_EQ(p->get_ref(), 2);
    EXPECT_EQ(p->rel_ref(), 1);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(p->rel_ref(), 0);
    EXPECT_TRUE(destroyed);

    Printer* out = new OxPrinter(new PrinterToStdout, 1);
    out->get_ref();
    out->rel_ref();
    EXPECT_NE(std::fflush(stdout), EOF);  // still open
}

TEST(PrinterDeathTest, ReleaseBelowZeroAborts) {
    // Releasing a printer that was never referenced would take the count from 0 to -1; the process
    // is ended with a message instead.
    EXPECT_DEATH(
        {
            Printer* p = new Printer(new PrinterObj);
            p->rel_ref();
        },
        "below 0");
}

// lib/util's reference trace reaches the log only while the default printer enables the reference flag.
TEST(PrinterTest, TheReferenceTraceFollowsTheDefaultMask) {
    struct Counted : RefCounted {
        const char* ref_name() const override { return "counted"; }
    };
    ScopedCapture capture(D_ALWAYS);
    auto* c = new Counted;
    // Counted but not traced, as the mask lacks D_REFS at this moment. That is why the first
    // traced line below already says 2.
    c->get_ref("quiet");
    capture.printer().set_debug_flags(D_ALWAYS | D_REFS);
    c->get_ref("loud");
    capture.printer().set_debug_flags(D_ALWAYS);
    // Brings the count from 2 to 1 in silence, so the next traced release reports 0.
    c->rel_ref("quiet");
    capture.printer().set_debug_flags(D_ALWAYS | D_REFS);
    c->rel_ref("loud");
    const std::vector<std::string> expect = {"+REF(counted): count incremented to 2 by loud\n",
                                             "-REF(counted): count decremented to 0 by loud\n"};
    EXPECT_EQ(capture.sink().texts(), expect);
}

TEST(PrinterTest, FlagWordsAreTheFirstEnabledBits) {
    Printer out(new PrinterObj, 1);
    Printer err(new PrinterObj, 0x80000000);
    EXPECT_EQ(out.debug_flags(), 1u);
    EXPECT_EQ(err.debug_flags(), 0x80000001u);
    EXPECT_TRUE(err.flag_is_set(0x80000000));
    EXPECT_FALSE(out.flag_is_set(0x80000000));
    // 0xa0 is asked for: bit 7 is dropped, which leaves 0x20, and bit 0 is added, which gives
    // 0x21.
    out.set_debug_flags(0x80 | 0x20);
    EXPECT_EQ(out.debug_flags(), 0x21u);  // bit 7 never, bit 0 always
}

// The command frame: create, reference, make default, print, clear the default, release.
TEST(PrinterTest, CommandFrameSequence) {
    bool out_gone = false, err_gone = false;
    auto* out_sink = new CaptureSink(&out_gone);
    auto* err_sink = new CaptureSink(&err_gone);
    Printer* out = new OxPrinter(out_sink, 1);
    Printer* err = new OxPrinter(err_sink, 0x80000000);
    out->get_ref();
    err->get_ref();
    Printer::setDefPrinter(out);
    EXPECT_EQ(Printer::defPrinter(), out);
    EXPECT_EQ(out->ref_count(), 2);  // the default holds its own
    // No catalogue is open on this printer, so set 1, number 1 cannot be found and the default
    // text is used.
    dprintfx(0x83, 1, 1, "%1$s: to standard output\n", "oxq");
    Printer::setDefPrinter(err);
    EXPECT_EQ(out->ref_count(), 1);
    // Written although this printer was created with 0x80000000 only: bit 0 is enabled on it as
    // well, and one common bit is enough.
    dprintfx(3, "to standard error\n");
    Printer::setDefPrinter(out);
    dprintfx(1, "again out\n");
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(Printer::defPrinter(), nullptr);
    dprintfx(1, "nowhere\n");
    EXPECT_EQ(out_sink->all(), "oxq: to standard output\nagain out\n");
    EXPECT_EQ(err_sink->all(), "to standard error\n");
    // Each release deletes the printer together with its sink, so the captured texts have to be
    // compared before this point.
    out->rel_ref();
    err->rel_ref();
    EXPECT_TRUE(out_gone);
    EXPECT_TRUE(err_gone);
}

TEST(PrinterTest, DefaultPrinterOutlivesItsCreatorsReference) {
    bool gone = false;
    auto* sink = new CaptureSink(&gone);
    Printer* p = new Printer(sink);
    p->get_ref();
    Printer::setDefPrinter(p);
    // Gives up the creator's reference; the one taken by setDefPrinter keeps the printer and its
    // sink alive until the default is cleared.
    p->rel_ref();
    EXPECT_FALSE(gone);
    dprintfx(1, "still here\n");
    EXPECT_EQ(sink->all(), "still here\n");
    Printer::setDefPrinter(nullptr);
    EXPECT_TRUE(gone);
}

TEST(PrinterTest, DisabledPrinterWritesNothingUntilEnabled) {
    ScopedCapture capture;
    EXPECT_TRUE(capture.printer().printing());
    capture.printer().enablePrint(0);
    EXPECT_FALSE(capture.printer().printing());
    // A switched-off printer reports 0 and not an error. The text is dropped for good: enabling
    // the printer later does not bring it back.
    EXPECT_EQ(capture.printer().print("dropped\n"), 0);
    dprintfx(1, "dropped\n");
    capture.printer().enablePrint(1);
    dprintfx(1, "kept\n");
    EXPECT_EQ(capture.sink().all(), "kept\n");
}

// ---- log files ---------------------------------------------------------------------------------------------

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stamps are in local time, so the zone is fixed before any log is written; otherwise the
        // literal times below would depend on the machine.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    PrinterToLogFile::Options options(int64_t max_bytes = 0, int buffer_lines = 0, bool truncate = false) {
        PrinterToLogFile::Options o;
        o.max_bytes = max_bytes;
        o.buffer_lines = buffer_lines;
        o.truncate = truncate;
        // The clock reads now_ at each call, so a test moves the time of an open log by changing
        // the member. The log must not outlive the fixture.
        o.clock = [this] { return now_; };
        return o;
    }
    // Must stay ahead of log_, whose initialiser uses it: members are initialised in the order of
    // declaration.
    TempDir dir_;
    std::string log_ = dir_.path("NegotiatorLog");
    time_t now_ = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC
};

TEST_F(LogFileTest, EveryLineStartsWithItsTime) {
    PrinterToLogFile log(log_.c_str(), options());
    log.dprintfx("Dispatching.\n");
    now_ += 61;
    log.dprintfx("two lines\nin one message\n");
    // An unfinished line keeps the stamp of its first part. The second part comes a second later
    // but gets no stamp of its own.
    log.dprintfx("a line ");
    now_ += 1;
    log.dprintfx("in two parts\n");
    EXPECT_EQ(read_file(log_),
              "11/14 22:13:20 Dispatching.\n"
              "11/14 22:14:21 two lines\n"
              "11/14 22:14:21 in one message\n"
              "11/14 22:14:21 a line in two parts\n");
    EXPECT_EQ(log.getName(), log_.c_str());
}

TEST_F(LogFileTest, TheLogClockStampsWhenNoClockIsGiven) {
    // 31 days after the start of 1970. The fixture's clock is removed from the options below,
    // since a clock given there would be used instead.
    set_log_clock([] { return static_cast<time_t>(86400 * 31); });  // Feb 1 1970
    PrinterToLogFile::Options o = options();
    o.clock = nullptr;
    PrinterToLogFile log(log_.c_str(), o);
    log.dprintfx("x\n");
    // Puts the default clock back, as this setting is not tied to one log object and would reach
    // later tests.
    set_log_clock(nullptr);
    EXPECT_EQ(read_file(log_), "02/01 00:00:00 x\n");
}

TEST_F(LogFileTest, AboveTheLimitTheFileBecomesOldAndANewOneStarts) {
    PrinterToLogFile log(log_.c_str(), options(60));
    // 15 bytes of stamp and 11 of text. Two lines make 52 bytes, which is below the limit of 60.
    const std::string line = "0123456789\n";  // 26 bytes with the stamp
    log.dprintfx(line.c_str());
    log.dprintfx(line.c_str());
    EXPECT_FALSE(file_exists(log_ + ".old"));
    log.dprintfx("first part ");  // 78 bytes now, but the line is not finished: no rotation in a line
    EXPECT_FALSE(file_exists(log_ + ".old"));
    // The line is complete at 82 bytes, so the file is renamed now, after the write, and the whole
    // line stays in the old file.
    log.dprintfx("end\n");
    ASSERT_TRUE(file_exists(log_ + ".old"));
    std::string stamp = "11/14 22:13:20 ";
    EXPECT_EQ(read_file(log_ + ".old"), stamp + line + stamp + line + stamp + "first part end\n");
    EXPECT_EQ(read_file(log_), "");
    EXPECT_EQ(log.bytes(), 0);
    log.dprintfx("new file\n");
    EXPECT_EQ(read_file(log_), stamp + "new file\n");
    // A second rotation replaces the old file.
    for (int i = 0; i < 3; ++i) log.dprintfx(line.c_str());
    // The new file grew from 24 to 50 and then 76 bytes, so the second of the three lines set off
    // the rotation and the third opened the next file.
    EXPECT_EQ(read_file(log_ + ".old"), stamp + "new file\n" + stamp + line + stamp + line);
    EXPECT_EQ(read_file(log_), stamp + line);
}

TEST_F(LogFileTest, ExistingLogIsContinuedOrTruncatedAtStart) {
    {
        std::FILE* f = std::fopen(log_.c_str(), "w");
        std::fputs("earlier run\n", f);
        std::fclose(f);
    }
    {
        PrinterToLogFile log(log_.c_str(), options(0, 0, false));
        EXPECT_EQ(log.bytes(), 12);  // counts what is there against the limit
        // The limit is 0 and the file already holds 12 bytes, yet nothing is rotated: 0 means no
        // limit.
        log.dprintfx("continued\n");
    }
    EXPECT_EQ(read_file(log_), "earlier run\n11/14 22:13:20 continued\n");
    {
        PrinterToLogFile log(log_.c_str(), options(0, 0, true));
        log.dprintfx("fresh\n");
        // Opening again later (a reconfiguration) does not empty it a second time.
        ASSERT_EQ(log.open(log_.c_str()), 0);
        log.dprintfx("reopened\n");
    }
    EXPECT_EQ(read_file(log_), "11/14 22:13:20 fresh\n11/14 22:13:20 reopened\n");
}

TEST_F(LogFileTest, LastLinesAreKeptAndDumped) {
    Printer printer(new PrinterToLogFile(log_.c_str(), options(0, 3)));
    // -4 says that there is a buffer but it holds no finished line; a log without a buffer answers
    // -3.
    EXPECT_EQ(printer.dumpLogsToFile(), -4);  // nothing kept yet
    for (int i = 1; i <= 5; ++i) printer.print(string::format("line %d\n", i));
    printer.print("unfinished");
    EXPECT_EQ(printer.dumpLogsToFile(), 0);
    std::string stamp = "11/14 22:13:20 ";
    EXPECT_EQ(read_file(log_ + ".dump"), stamp + "line 3\n" + stamp + "line 4\n" + stamp + "line 5\n");
    EXPECT_EQ(printer.dumpLogsToFile(), -4);  // dumped lines are gone from memory
    printer.print(" now\n");
    EXPECT_EQ(printer.dumpLogsToFile(), 0);  // a second dump is added after the first
    EXPECT_EQ(read_file(log_ + ".dump"),
              stamp + "line 3\n" + stamp + "line 4\n" + stamp + "line 5\n" + stamp + "unfinished now\n");
    // The log itself has every line.
    EXPECT_NE(read_file(log_).find(stamp + "line 1\n"), std::string::npos);
}

TEST_F(LogFileTest, NoBufferMeansNoDump) {
    Printer printer(new PrinterToLogFile(log_.c_str(), options(0, 0)));
    printer.print("x\n");
    EXPECT_EQ(printer.dumpLogsToFile(), -3);
    EXPECT_FALSE(file_exists(log_ + ".dump"));
    Printer plain(new PrinterToStdout);
    EXPECT_EQ(plain.dumpLogsToFile(), -3);
}

TEST_F(LogFileTest, AnUnwritableLogKeepsLinesInMemoryAndRecovers) {
    std::string sub = dir_.path("later");
    std::string path = sub + "/log";
    PrinterToLogFile log(path.c_str(), options(0, 10));
    // The folder does not exist, so the file cannot be opened and the call reports -1, but the
    // stamped line still goes into the memory buffer.
    EXPECT_EQ(log.dprintfx("lost from the file\n"), -1);
    std::filesystem::create_directory(sub);
    EXPECT_GT(log.dprintfx("written\n"), 0);  // opened on the next line
    // The earlier line is not written to the file afterwards; it can only be had from memory.
    EXPECT_EQ(read_file(path), "11/14 22:13:20 written\n");
    std::vector<string> lines;
    // Hands over the kept lines, oldest first, and returns how many there were, including the one
    // the file never got.
    EXPECT_EQ(log.dequeueMsgList(lines), 2);
    EXPECT_EQ(lines[0], "11/14 22:13:20 lost from the file\n");
}

}  // namespace
