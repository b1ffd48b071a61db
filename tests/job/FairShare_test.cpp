// Usage records: the decay, adding and taking away contributions, key look-up and the table's stream form.
#include "job/FairShare.h"

#include <gtest/gtest.h>

#include <cmath>

#include "job/Element.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"

namespace {

// Checks usage accounting at three levels: one record decaying over time, records added to and
// subtracted from a total, and a table of records looked up by key and sent through a stream.
// Expected values are computed with the kTau decay formula, so they hold only under the interval
// the fixture sets. The stream tests encode a table into memory, then decode those bytes into a
// second table and inspect it.
constexpr int kIntervalHours = 1;  // tau = 1200 s
constexpr double kTau = 1200.0;

// The settings are static and outlive a test, so TearDown puts them back to zero. Time comes from
// the fake clock and moves only when a test advances it, which lets two now() calls in one test be
// compared exactly.
class FairShareDataTest : public ::testing::Test {
protected:
    void SetUp() override { FairShare::setSettings(100, kIntervalHours); }
    void TearDown() override { FairShare::setSettings(0, 0); }
    int64_t now() { return Clock::get().now(); }
    FakeClock clock_;
};

TEST_F(FairShareDataTest, UpdateDecaysBothUsagesByTheIntervalAndNeverBackwards) {
    FairShareData d(string("alice"), FairShare::kUser, 1000, 500, now());
    d.update(now() + 1200);
    EXPECT_NEAR(d.cpu_, 1000 * std::exp(-1.0), 1e-9);
    EXPECT_NEAR(d.tlu_, 500 * std::exp(-1.0), 1e-9);
    EXPECT_EQ(d.time_stamp_, now() + 1200);
    // A time before the stamp changes nothing.
    const double cpu = d.cpu_;
    // The stamp is already 1200 s ahead, so a negative interval would raise the usage if it were
    // applied.
    d.update(now());
    EXPECT_EQ(d.cpu_, cpu);
    EXPECT_EQ(d.time_stamp_, now() + 1200);
    // Time 0 is now.
    clock_.advance(2400 * 1000);
    // The clock moved 2400 s (advance takes milliseconds), but the stamp stood at 1200 s, so just
    // the remaining 1200 s decay: e^-1 twice gives e^-2.
    d.update(0);
    EXPECT_EQ(d.time_stamp_, now());
    EXPECT_NEAR(d.cpu_, 1000 * std::exp(-2.0), 1e-9);
}

TEST_F(FairShareDataTest, AContributionTakenAwayAfterADecayIsTheOneAdded) {
    const int64_t t0 = now();
    FairShareData total(string("g1"), FairShare::kGroup, 300, 0, t0);
    FairShareData part(string("g1"), FairShare::kGroup, 100, 10, t0 - 600);
    // The part is 600 s older than the total, so it is decayed to t0 first: 100 * e^-0.5 is about
    // 60.65, giving 360.65.
    total.plus(part);
    EXPECT_NEAR(total.cpu_, 300 + 100 * std::exp(-600 / kTau), 1e-9);
    EXPECT_EQ(total.time_stamp_, t0);
    total.update(t0 + 3600);
    // After three more tau the total is about 17.96 and the part, 4200 s old, is worth 100 *
    // e^-3.5, about 3.02. The 14.94 left equals 300 * e^-3, as if the part had never been added.
    total.minus(part);
    EXPECT_NEAR(total.cpu_, 300 * std::exp(-3600 / kTau), 1e-9);
    EXPECT_NEAR(total.tlu_, 0, 1e-12);
    // Taking away more than is there leaves 0.
    FairShareData big(string("g1"), FairShare::kGroup, 1e6, 1e6, t0 + 3600);
    // Both stamps are equal, so no decay applies and the result is exactly 0, not negative.
    total.minus(big);
    EXPECT_EQ(total.cpu_, 0);
    EXPECT_EQ(total.tlu_, 0);
}

TEST_F(FairShareDataTest, KeysAreFormedAndFoundWithoutTheirText) {
    EXPECT_STREQ(FairShare::formKey(string("alice"), FairShare::kUser).c_str(), "USER_alice");
    EXPECT_STREQ(FairShare::formKey(string("g1"), FairShare::kGroup).c_str(), "GROUP_g1");
    EXPECT_STREQ(FairShare::orderName(FairShare::kReset), "RESET");
    EXPECT_STREQ(FairShare::orderName(FairShare::kRestore), "RESTORE");
    FairShareHashtable t("t");
    auto* u = new FairShareData(string("x"), FairShare::kUser, 1, 0, now());
    auto* g = new FairShareData(string("x"), FairShare::kGroup, 2, 0, now());
    // The same name under both types gives two keys, so neither record replaces the other.
    t.insert(u->key_, u, "test");
    t.insert(g->key_, g, "test");
    t.readLock("test");
    EXPECT_EQ(t.find(FairShare::kUser, "x"), u);
    EXPECT_EQ(t.find(FairShare::kGroup, "x"), g);
    EXPECT_EQ(t.find("GROUP_x"), g);
    // The typed look-up takes a bare name; a full key passed as the name matches nothing.
    EXPECT_EQ(t.find(FairShare::kUser, "USER_x"), nullptr);
    EXPECT_EQ(t.find(FairShare::kGroup, "y"), nullptr);
    t.unlock("test");
    EXPECT_STREQ(FairShareHashtable().name().c_str(), "NewTable");
}

TEST_F(FairShareDataTest, TheTableTravelsWholeAndBadRecordsFailItsDecode) {
    FairShareHashtable t("sent");
    t.insert(string("USER_a"), new FairShareData(string("a"), FairShare::kUser, 12.5, 1.25, now()), "test");
    t.insert(string("GROUP_g"), new FairShareData(string("g"), FairShare::kGroup, 7, 0, now() - 5), "test");
    OxMemoryStream w;
    ASSERT_TRUE(t.route(w));
    ASSERT_TRUE(w.endofrecord(TRUE));
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    // The same route() call encodes or decodes depending on the stream's direction, so this must
    // come before it.
    r.decode();
    FairShareHashtable back("back");
    ASSERT_TRUE(back.route(r));
    ASSERT_EQ(back.size(), 2);
    back.readLock("test");
    FairShareData* a = back.find(FairShare::kUser, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->cpu_, 12.5);
    EXPECT_EQ(a->tlu_, 1.25);
    EXPECT_EQ(a->time_stamp_, now());
    // The older stamp arrives unchanged: decoding neither restamps nor decays a record.
    EXPECT_EQ(back.find(FairShare::kGroup, "g")->time_stamp_, now() - 5);
    back.unlock("test");

    struct Bad {
        const char* what;
        int type;
        double cpu;
        const char* name;
    };
    // Every row spoils one field and keeps the others valid, so a failure points at that field's
    // check.
    for (const Bad& b : {Bad{"type 2", 2, 1, "a"}, Bad{"negative usage", 0, -1, "a"},
                         Bad{"infinite usage", 0, INFINITY, "a"}, Bad{"no name", 0, 1, ""}}) {
        SCOPED_TRACE(b.what);
        FairShareHashtable bad("bad");
        auto* d = new FairShareData(string("a"), FairShare::kUser, 1, 0, now());
        // The fields are spoiled after construction, and encoding still succeeds below, so it is
        // the decoding side that refuses the record.
        d->type_ = b.type;
        d->cpu_ = b.cpu;
        d->name_ = string(b.name);
        bad.insert(string("k"), d, "test");
        OxMemoryStream bw;
        ASSERT_TRUE(bad.route(bw));
        ASSERT_TRUE(bw.endofrecord(TRUE));
        OxMemoryStream br(bw.bytes().data(), bw.bytes().size());
        br.decode();
        FairShareHashtable got("got");
        EXPECT_FALSE(got.route(br));
        // A refused record must not stay behind in the table.
        EXPECT_EQ(got.size(), 0);
    }
}

TEST_F(FairShareDataTest, ADecodedKeyIsFormedFromTheNameAndType) {
    FairShareHashtable t("sent");
    auto* d = new FairShareData(string("mallory"), FairShare::kUser, 5, 0, now());
    d->key_ = string("GROUP_admins");  // a peer cannot file usage under another key
    // The table key, the record's key_ and the key formed from its name all differ here, so the
    // look-ups after decoding show which one was used.
    t.insert(string("x"), d, "test");
    OxMemoryStream w;
    ASSERT_TRUE(t.route(w));
    ASSERT_TRUE(w.endofrecord(TRUE));
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    r.decode();
    FairShareHashtable back("back");
    ASSERT_TRUE(back.route(r));
    back.readLock("test");
    EXPECT_EQ(back.find("GROUP_admins"), nullptr);
    EXPECT_NE(back.find(FairShare::kUser, "mallory"), nullptr);
    back.unlock("test");
}

}  // namespace
