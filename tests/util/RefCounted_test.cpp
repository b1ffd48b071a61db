// RefCounted: counts, the last release, the one trace routine and the fatal report below 0.
#include "util/RefCounted.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Ref.h"

namespace {

std::vector<std::string> g_lines;
std::vector<uint64_t> g_extras;
bool trace_on(uint64_t) {
    return true;
}
void trace_write(uint64_t extra, const char* line) {
    g_lines.emplace_back(line);
    g_extras.push_back(extra);
}
constexpr RefTraceHook kRecording{trace_on, trace_write};

// Its name lives in the object, so a trace written from the texts of a freed object reads freed memory.
class Named : public RefCounted {
  public:
    Named(std::string name, bool* deleted) : name_(std::move(name)), deleted_(deleted) {}
    ~Named() override { *deleted_ = true; }

  protected:
    const char* ref_name() const override { return name_.c_str(); }

  private:
    std::string name_;
    bool* deleted_;
};

class Kinded : public Named {
  public:
    using Named::Named;

  protected:
    const char* ref_kind() const override { return "STEP"; }
    string ref_who() const override { return string("host.1.0"); }
    uint64_t ref_trace_flags() const override { return 1ULL << 16; }
};

class RefTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_lines.clear();
        g_extras.clear();
        set_ref_trace_hook(&kRecording);
    }
    void TearDown() override { set_ref_trace_hook(nullptr); }
};

TEST(RefCountedTest, CountsAndTheLastReleaseDeletes) {
    bool deleted = false;
    auto* o = new Named("plain", &deleted);
    EXPECT_EQ(1, o->get_ref("a"));
    EXPECT_EQ(2, o->get_ref("b"));
    EXPECT_EQ(1, o->rel_ref("b"));
    EXPECT_FALSE(deleted);
    EXPECT_EQ(1, o->ref_count());
    EXPECT_EQ(0, o->rel_ref("a"));
    EXPECT_TRUE(deleted);
}

TEST_F(RefTraceTest, BothFormsAndTheLastLineAfterTheObjectIsGone) {
    bool deleted = false;
    auto* plain = new Named("a-long-name-that-is-not-inline", &deleted);
    plain->get_ref("holder");
    plain->rel_ref(nullptr);
    EXPECT_TRUE(deleted);
    deleted = false;
    auto* step = new Kinded("unused", &deleted);
    step->get_ref(nullptr);
    step->rel_ref("holder");
    EXPECT_TRUE(deleted);
    const std::vector<std::string> expect = {
        "+REF(a-long-name-that-is-not-inline): count incremented to 1 by holder\n",
        "-REF(a-long-name-that-is-not-inline): count decremented to 0 by ?\n",
        "+REF(STEP): host.1.0: count incremented to 1, label NULL.\n",
        "-REF(STEP): host.1.0: count decremented to 0, label holder.\n",
    };
    EXPECT_EQ(g_lines, expect);
    EXPECT_EQ(g_extras, (std::vector<uint64_t>{0, 0, 1ULL << 16, 1ULL << 16}));
}

TEST_F(RefTraceTest, NothingIsTracedWithoutAHook) {
    set_ref_trace_hook(nullptr);
    bool deleted = false;
    auto* o = new Named("quiet", &deleted);
    o->get_ref("x");
    o->rel_ref("x");
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(g_lines.empty());
}

constexpr char kHolderTag[] = "holder";

// The handle takes and drops its references under its tag, hands them over on a move and keeps the object
// alive while it holds it.
TEST_F(RefTraceTest, RefHoldsOneReferenceUnderItsTag) {
    bool deleted = false;
    auto* o = new Named("held", &deleted);
    {
        Ref<Named, kHolderTag> a(o);
        EXPECT_EQ(1, o->ref_count());
        Ref<Named, kHolderTag> b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(o, b.get());
        b.reset(o);  // the same object again: never drops to 0 in between
        EXPECT_EQ(1, o->ref_count());
        std::vector<Ref<Named, kHolderTag>> many;
        many.emplace_back(o);
        many.emplace_back(o);
        EXPECT_EQ(3, o->ref_count());
        Named* raw = b.release();
        EXPECT_EQ(3, o->ref_count());
        Ref<Named, kHolderTag> back = Ref<Named, kHolderTag>::adopt(raw);
        EXPECT_EQ(3, o->ref_count());
        EXPECT_FALSE(deleted);
    }
    EXPECT_TRUE(deleted);
    ASSERT_EQ(g_lines.size(), 8u);
    EXPECT_EQ(g_lines[0], "+REF(held): count incremented to 1 by holder\n");
    EXPECT_EQ(g_lines[7], "-REF(held): count decremented to 0 by holder\n");
    Ref<Named> plain;
    EXPECT_STREQ(plain.tag(), "Ref");
}

// A handle named at run time drops under the tag it was made with; a move carries the tag with the
// reference, and the handle assigned over drops its own object under its own tag first.
TEST_F(RefTraceTest, RunTimeTagTravelsWithItsReference) {
    bool first_gone = false;
    bool second_gone = false;
    auto* first = new Named("first", &first_gone);
    auto* second = new Named("second", &second_gone);
    {
        std::string name = "caller";
        Ref<Named, kRunTimeTag> a(first, name.c_str());
        second->get_ref("lookup");
        auto b = Ref<Named, kRunTimeTag>::adopt(second, "lookup");
        EXPECT_STREQ(b.tag(), "lookup");
        a = std::move(b);
        EXPECT_TRUE(first_gone);
        EXPECT_STREQ(a.tag(), "lookup");
        std::vector<Ref<Named, kRunTimeTag>> many;
        many.emplace_back(std::move(a));
        EXPECT_FALSE(second_gone);
    }
    EXPECT_TRUE(second_gone);
    const std::vector<std::string> expect = {
        "+REF(first): count incremented to 1 by caller\n",
        "+REF(second): count incremented to 1 by lookup\n",
        "-REF(first): count decremented to 0 by caller\n",
        "-REF(second): count decremented to 0 by lookup\n",
    };
    EXPECT_EQ(g_lines, expect);
}

TEST(RefCountedDeathTest, ReleaseBelowZeroIsFatalWithoutTheLog) {
    bool deleted = false;
    EXPECT_DEATH(
        {
            Named o("below", &deleted);
            o.rel_ref("test");
        },
        "Internal error in lib/util/RefCounted line [0-9]+: Reference count of below is -1.");
    EXPECT_DEATH(
        {
            Kinded o("unused", &deleted);
            o.rel_ref("test");
        },
        "Reference count of step host.1.0 is -1.");
}

}  // namespace
