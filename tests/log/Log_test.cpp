// dprintfx: the flag test before formatting, the catalogue form, dprintfToBuf and the default printer.
#include "log/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LogTestUtil.h"
#include "log/Catalogue.h"
#include "log/DebugFlags.h"
#include "util/String.h"

namespace {

const std::string kTranslated = OX_LOG_TEST_BINARY_DIR "/translated.cat";

// A pointer that any formatting of %s would dereference and crash on.
const char* const kPoison = reinterpret_cast<const char*>(16);

int side_effects = 0;
const char* counted(const char* s) {
    ++side_effects;
    return s;
}

TEST(DprintfxTest, DisabledFlagFormatsNothingAndWritesNothing) {
    ScopedCapture capture(D_ALWAYS);
    dprintfx(D_LOCKS, "LOCK: %s\n", kPoison);
    dprintfx(D_LOCKS | D_CATALOG, 1, 1, "%1$s\n", kPoison);
    EXPECT_TRUE(capture.sink().texts().empty());
    // The guarded form keeps expensive arguments from being built at all.
    side_effects = 0;
    if (dprintf_flag_is_set(D_REFS)) dprintfx(D_REFS, "%s\n", counted("x"));
    EXPECT_EQ(side_effects, 0);
    EXPECT_TRUE(capture.sink().texts().empty());
}

struct MaskCase {
    uint64_t enabled;
    uint64_t flags;
    bool written;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << std::hex << "enabled 0x" << c.enabled << " flags 0x" << c.flags;
}

class DprintfxMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(DprintfxMaskTest, WritesWhenAnyBitIsEnabled) {
    const MaskCase& c = GetParam();
    ScopedCapture capture(c.enabled);
    EXPECT_EQ(dprintf_flag_is_set(c.flags), c.written);
    dprintfx(c.flags, "line %d\n", 7);
    EXPECT_EQ(capture.sink().all(), c.written ? "line 7\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Masks, DprintfxMaskTest,
    ::testing::Values(MaskCase{0, D_ALWAYS, true},                       // bit 0 is always on
                      MaskCase{D_ALWAYS, D_LOCKS, false},
                      MaskCase{D_LOCKS, D_LOCKS, true},
                      MaskCase{D_LOCKS, D_XDR | D_LOCKS, true},            // any bit of the mask
                      MaskCase{D_ALWAYS, 0x83, true},                     // the commands' flag word
                      MaskCase{D_ALWAYS, D_CATALOG, false},               // bit 7 is no switch
                      MaskCase{D_CATALOG, D_CATALOG, false},              // and cannot be enabled
                      MaskCase{D_CATALOG | D_HANDLERS, D_HANDLERS | D_CATALOG, true},
                      MaskCase{D_REFS, D_REFS, true},                     // bits above 31
                      MaskCase{D_ALWAYS, 1ULL << 63, false},
                      MaskCase{1ULL << 63, 1ULL << 63, true},
                      MaskCase{~0ULL, 0, false}));

TEST(DprintfxTest, NoDefaultPrinterOrPrintingOffWritesNothing) {
    Printer::setDefPrinter(nullptr);
    EXPECT_FALSE(dprintf_flag_is_set(D_ALWAYS));
    dprintfx(D_ALWAYS, "%s", kPoison);

    ScopedCapture capture(D_ALWAYS | D_LOCKS);
    capture.printer().disablePrint();
    EXPECT_FALSE(dprintf_flag_is_set(D_ALWAYS));
    dprintfx(D_ALWAYS, "%s", kPoison);
    capture.printer().enablePrint(1);
    EXPECT_TRUE(dprintf_flag_is_set(D_LOCKS));
    dprintfx(D_ALWAYS, "back\n");
    EXPECT_EQ(capture.sink().all(), "back\n");
}

TEST(DprintfxTest, FlagsChangedOnTheDefaultPrinterTakeEffectAtOnce) {
    ScopedCapture capture(D_ALWAYS);
    EXPECT_FALSE(dprintf_flag_is_set(D_QUEUES));
    capture.printer().set_debug_flags(D_QUEUES);
    EXPECT_TRUE(dprintf_flag_is_set(D_QUEUES));
    EXPECT_TRUE(dprintf_flag_is_set(D_ALWAYS));  // kept whatever is set
    capture.printer().set_debug_flags(0);
    EXPECT_FALSE(dprintf_flag_is_set(D_QUEUES));
}

TEST(DprintfxTest, CatalogueFormFallsBackToTheDefaultText) {
    ScopedCapture capture;
    // No catalogue at all.
    dprintfx(0x83, 1, 1, "%1$s: default %2$d\n", "oxq", 1);
    // A catalogue without the set or without the number.
    capture.printer().catalog(kTranslated.c_str(), "oxq", 0);
    ASSERT_NE(capture.printer().catd(), kNoCatalogue);
    dprintfx(0x83, 9, 1, "%1$s: no set %2$d\n", "oxq", 2);
    dprintfx(0x83, 1, 99, "%1$s: no number %2$d\n", "oxq", 3);
    // A catalogue name that is not found anywhere.
    capture.printer().catalog("no-such-catalogue.cat", "oxq", 0);
    EXPECT_EQ(capture.printer().catd(), kNoCatalogue);
    dprintfx(0x83, 1, 1, "%1$s: missing file %2$d\n", "oxq", 4);
    EXPECT_EQ(capture.sink().all(),
              "oxq: default 1\noxq: no set 2\noxq: no number 3\noxq: missing file 4\n");
}

struct CatalogueCase {
    int number;
    const char* expected;
};

void PrintTo(const CatalogueCase& c, std::ostream* os) { *os << "number " << c.number; }

class CatalogueTextTest : public ::testing::TestWithParam<CatalogueCase> {};

// Set 1 of translated.cat against the default "%1$s then %2$s\n" with ("first", "second").
TEST_P(CatalogueTextTest, CatalogueTextIsUsedOnlyWhenItFitsTheArguments) {
    ScopedCapture capture;
    capture.printer().catalog(kTranslated.c_str(), "test", 0);
    dprintfx(0x83, 1, GetParam().number, "%1$s then %2$s\n", "first", "second");
    EXPECT_EQ(capture.sink().all(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Translated, CatalogueTextTest,
    ::testing::Values(CatalogueCase{1, "CAT: second comes before first\n"},  // reordered
                      CatalogueCase{2, "first then second\n"},               // %1$d for a text
                      CatalogueCase{3, "first then second\n"},               // an argument never passed
                      CatalogueCase{4, "first then second\n"},               // %n
                      CatalogueCase{5, "CAT: only the second, second\n"},    // leaves one out
                      CatalogueCase{6, "first then second\n"}));             // a width past the limit

TEST(DprintfxTest, CatalogueTextUsesEveryArgumentType) {
    ScopedCapture capture;
    capture.printer().catalog(kTranslated.c_str(), "test", 0);
    long long big = 1LL << 40;
    const char* volatile none = nullptr;  // hidden from the compiler's null check
    dprintfx(0x83, 1, 7, "%1$s|%2$lld|%3$f|%4$c|%5$s\n", "a", big, 2.5, 'z', none);
    EXPECT_EQ(capture.sink().all(), "CAT: a 1099511627776  2.50 z (null)\n");
}

TEST(DprintfToBufTest, FormatsWhateverIsEnabledAndReplacesTheTarget) {
    Printer::setDefPrinter(nullptr);
    string out = "old contents";
    dprintfToBuf(&out, 0x100, "%-6s|%3d|", "ab", 5);
    EXPECT_EQ(out, "ab    |  5|");
    dprintfToBuf(&out, 0x82, 15, 6, "%2$s-%1$s", "a", "b");
    EXPECT_EQ(out, "b-a");
    // Longer than any inner buffer.
    std::string long_text(5000, 'x');
    dprintfToBuf(&out, 3, "<%s>", long_text.c_str());
    EXPECT_EQ(out.size(), 5002u);
    dprintfToBuf(&out, 0x82, 1, 1, "<%1$s>", long_text.c_str());
    EXPECT_EQ(out.size(), 5002u);
}

TEST(DprintfToBufTest, UsesTheDefaultPrintersCatalogue) {
    string out;
    {
        ScopedCapture capture;
        capture.printer().catalog(kTranslated.c_str(), "test", 0);
        dprintfToBuf(&out, 0x82, 2, 1, "default\n");
        EXPECT_EQ(out, "CAT: set 2 number 1\n");
    }
    dprintfToBuf(&out, 0x82, 2, 1, "default\n");  // no default printer: no catalogue
    EXPECT_EQ(out, "default\n");
}

TEST(DprintfCommandTest, NamesTheProgramOfTheDefaultPrintersCatalogue) {
    Printer::setDefPrinter(nullptr);
    EXPECT_STREQ(dprintf_command(), "");
    const char* name;
    {
        ScopedCapture capture;
        capture.printer().catalog("no-such-catalogue.cat", "Oxbar_negotiator", 0);
        name = dprintf_command();
        EXPECT_STREQ(name, "Oxbar_negotiator");
    }
    EXPECT_STREQ(name, "Oxbar_negotiator");  // still valid after the printer is gone
    EXPECT_STREQ(dprintf_command(), "");
}

// Many threads log while the default printer is swapped and its flags change: every message arrives whole on
// one of the two printers, and none is lost while a printer with the flag on is the default.
TEST(DprintfxTest, ThreadsLogWhileTheDefaultPrinterChanges) {
    auto* a_sink = new CaptureSink;
    auto* b_sink = new CaptureSink;
    Printer* a = new Printer(a_sink, D_ALWAYS);
    Printer* b = new Printer(b_sink, D_ALWAYS);
    a->get_ref();
    b->get_ref();
    Printer::setDefPrinter(a);
    constexpr int kThreads = 6;
    constexpr int kLines = 400;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; !stop.load(); ++i) {
            Printer::setDefPrinter(i % 2 ? a : b);
            (i % 2 ? b : a)->set_debug_flags(i % 3 ? D_LOCKS : 0);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS, "thread %d line %d %s\n", t, i, "end");
        });
    for (std::thread& w : writers) w.join();
    stop = true;
    swapper.join();
    Printer::setDefPrinter(nullptr);
    std::vector<std::string> all = a_sink->texts();
    for (const std::string& s : b_sink->texts()) all.push_back(s);
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& s : all) {
        int t, i;
        char end[8];
        ASSERT_EQ(std::sscanf(s.c_str(), "thread %d line %d %3s\n", &t, &i, end), 3) << s;
        EXPECT_STREQ(end, "end");
    }
    a->rel_ref();
    b->rel_ref();
}

}  // namespace
