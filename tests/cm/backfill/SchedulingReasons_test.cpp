// The reasons gathered while a step is scheduled, the step's query data (alone and in a coscheduled set),
// and the record of a machine's rejection.
#include <gtest/gtest.h>

#include "cm/backfill/Hard.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/queues/cmTimedQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "job/StepVars.h"

namespace {

constexpr const char* kTag = "test";

TEST(SchedulingReasonsTest, ReasonsAreKeptOnceInOrderAndAReportEmptiesThem) {
    SchedulingReasons::clear();
    SchedulingReasons::addReason("b\n");
    SchedulingReasons::addReason("a\n");
    SchedulingReasons::addReason("b\n");
    string report = "Not enough resources to start now.\n";
    SchedulingReasons::getReport(report);
    EXPECT_EQ(report, "Not enough resources to start now.\nb\na\n");
    string again;
    SchedulingReasons::getReport(again);
    EXPECT_EQ(again, "");
}

// A muted list keeps nothing and counts what it was offered; offered() does not count those, so the
// callers that compare it with the list's size see no text dropped as a duplicate.
TEST(SchedulingReasonsTest, AMutedListDropsAndCountsItsTexts) {
    SchedulingReasons::clear();
    SchedulingReasons::addReason("a\n");
    const uint64_t offered = SchedulingReasons::offered();
    const uint64_t muted = SchedulingReasons::mutedCount();
    SchedulingReasons::setMuted(true);
    SchedulingReasons::addReason("b\n");
    SchedulingReasons::addReason(string("a\n"));
    SchedulingReasons::noteMuted();
    SchedulingReasons::setMuted(false);
    EXPECT_EQ(SchedulingReasons::mutedCount() - muted, 3u);
    EXPECT_EQ(SchedulingReasons::offered(), offered);
    SchedulingReasons::addReason("b\n");
    string report;
    SchedulingReasons::getReport(report);
    EXPECT_EQ(report, "a\nb\n");
}

std::string readFor(const std::shared_ptr<const SharedMessage>& piece, const char* id) {
    string out;
    if (piece) piece->appendTo(out, string(id));
    return out.c_str();
}

std::shared_ptr<const SharedMessage> shareOf(std::initializer_list<const char*> reasons, const char* id) {
    SchedulingReasons::clear();
    for (const char* r : reasons) SchedulingReasons::addReason(string(r));
    return SchedulingReasons::takeShared(string(id));
}

// Lists that read alike once each step's own id is put in are one list; each reads exactly as gathered.
TEST(SchedulingReasonsTest, ListsThatDifferOnlyByTheStepsIdAreSharedAndReadAsGathered) {
    SchedulingReasons::newSharingRound();
    struct Case {
        const char* id;
        std::initializer_list<const char*> reasons;
    };
    const Case a{"h.1.0",
                 {"Machine m1 is busy.\n", "Step h.1.0 cannot run on m2 (h.1.0).\n",
                  "Not enough machines to start step h.1.0\n"}};
    const Case b{"h.2.0",
                 {"Machine m1 is busy.\n", "Step h.2.0 cannot run on m2 (h.2.0).\n",
                  "Not enough machines to start step h.2.0\n"}};
    const Case other{"h.3.0", {"Machine m1 is busy.\n", "Not enough machines to start step h.3.0\n"}};
    std::vector<std::shared_ptr<const SharedMessage>> pieces;
    for (const Case* c : {&a, &b, &other}) {
        pieces.push_back(shareOf(c->reasons, c->id));
        std::string expected;
        for (const char* r : c->reasons) expected += r;
        EXPECT_EQ(readFor(pieces.back(), c->id), expected) << c->id;
        EXPECT_TRUE(SchedulingReasons::list().empty());
    }
    EXPECT_EQ(pieces[0], pieces[1]);
    EXPECT_NE(pieces[0], pieces[2]);
    // A list kept from an earlier round reads on after the texts kept for sharing are let go.
    SchedulingReasons::newSharingRound();
    EXPECT_NE(shareOf(a.reasons, a.id), pieces[0]);
    EXPECT_EQ(readFor(pieces[0], "h.1.0"),
              "Machine m1 is busy.\nStep h.1.0 cannot run on m2 (h.1.0).\nNot enough machines to start step "
              "h.1.0\n");
}

TEST(SchedulingReasonsTest, AnEmptyListIsNoPieceAndOddTextsReadAsGathered) {
    SchedulingReasons::newSharingRound();
    SchedulingReasons::clear();
    EXPECT_EQ(SchedulingReasons::takeShared(string("h.1.0")), nullptr);
    // No id to stand for, an id that is part of a longer name, a text that holds the mark byte.
    EXPECT_EQ(readFor(shareOf({"Machine h.1.0x is busy.\n"}, ""), ""), "Machine h.1.0x is busy.\n");
    EXPECT_EQ(readFor(shareOf({"Machine h.1.0x is busy.\n"}, "h.1.0"), "h.1.0"), "Machine h.1.0x is busy.\n");
    SchedulingReasons::clear();
    SchedulingReasons::addReason(string("a\x01 b h.1.0\n"));
    EXPECT_FALSE(SchedulingReasons::shareable());
    const auto marked = shareOf({"a\x01 b h.1.0\n", "c\n"}, "h.1.0");
    EXPECT_FALSE(SchedulingReasons::replay(marked, string("h.1.0")));
    EXPECT_EQ(readFor(marked, "h.1.0"), "a\x01 b h.1.0\nc\n");
    EXPECT_EQ(readFor(marked, "h.9.0"), "a\x01 b h.1.0\nc\n");
}

// A job of n steps, each held by the test; coscheduled as given.
class QueryDataTest : public ::testing::Test {
  protected:
    void make(int n, bool coschedule) {
        job_ = new cmJob;
        job_->get_ref(kTag);
        for (int k = 0; k < n; ++k) {
            auto* s = new cmStep;
            s->number_ = k;
            if (coschedule) s->stepVars()->flags_ |= StepVars::kCoschedule;
            s->static_reasons = ("static " + std::to_string(k) + "\n").c_str();
            job_->stepList().addStep(s);
            s->get_ref(kTag);
            steps_.push_back(s);
        }
        job_->setId("q.example", 1);
    }
    void TearDown() override {
        for (cmStep* s : steps_) s->rel_ref(kTag);
        if (job_) job_->rel_ref(kTag);
    }
    static std::string messages(cmStep* s) {
        string m;
        s->getMessages(m);
        return m.c_str();
    }
    // Runs f as the dispatch does: a coscheduled step under its promotable read lock, another under its
    // write lock.
    template <class F>
    void asDispatch(cmStep* s, bool coscheduled, F f) {
        if (coscheduled)
            s->lock().pr_promote();
        else
            s->lock().p();
        f();
        s->lock().v();
    }

    cmJob* job_ = nullptr;
    std::vector<cmStep*> steps_;
};

TEST_F(QueryDataTest, QueryMessageAppendsOrReplaces) {
    make(1, false);
    cmStep* s = steps_[0];
    string first = "first\n";
    asDispatch(s, false, [&] { Hard::setQueryMessage(s, first, false); });
    EXPECT_EQ(messages(s), "first\n");
    string second = "second\n";
    asDispatch(s, false, [&] { Hard::setQueryMessage(s, second, false); });
    EXPECT_EQ(messages(s), "first\nsecond\n");
    string only = "only\n";
    asDispatch(s, false, [&] { Hard::setQueryMessage(s, only, true); });
    EXPECT_EQ(messages(s), "only\n");
}

// A shared piece stands where it was appended and reads with the id it was given, for every member of a
// coscheduled set alike; replacing the messages drops it.
TEST_F(QueryDataTest, ASharedPieceReadsInItsPlaceForEveryMember) {
    make(2, true);
    cmStep* s = steps_[0];
    SchedulingReasons::newSharingRound();
    const auto piece = shareOf({"Machine m1 cannot run q.example.1.0.\n"}, "q.example.1.0");
    string head = "head\n";
    string tail = "tail\n";
    asDispatch(s, true, [&] {
        Hard::setQueryMessage(s, head, true);
        Hard::setQueryMessage(s, piece, string("q.example.1.0"));
        Hard::setQueryMessage(s, tail, false);
    });
    for (cmStep* m : steps_) EXPECT_EQ(messages(m), "head\nMachine m1 cannot run q.example.1.0.\ntail\n");
    asDispatch(s, true, [&] { Hard::addStaticReasons(s); });
    for (size_t k = 0; k < steps_.size(); ++k)
        EXPECT_EQ(messages(steps_[k]), "static " + std::to_string(k) + "\n");
}

TEST_F(QueryDataTest, ClearQueryDataKeepsTheOtherBits) {
    make(1, false);
    cmStep* s = steps_[0];
    s->flags_ = static_cast<int>(0xFFFFFFFFu);
    asDispatch(s, false, [&] { Hard::clearQueryData(s); });
    EXPECT_EQ(static_cast<unsigned>(s->flags_), 0xE3FFD0FFu);
}

TEST_F(QueryDataTest, ACoscheduledSetSharesTheTextAndKeepsItsOwnStaticReasons) {
    make(3, true);
    cmStep* s = steps_[1];
    string text = "Not enough resources to start now.\n";
    time_t when = 1234;
    asDispatch(s, true, [&] {
        Hard::setQueryMessage(s, text, true);
        Hard::setConsideredAt(s, when);
    });
    for (cmStep* m : steps_) {
        EXPECT_EQ(messages(m), "Not enough resources to start now.\n");
        EXPECT_EQ(m->consideredAt(), 1234);
    }
    asDispatch(s, true, [&] { Hard::addStaticReasons(s); });
    for (size_t k = 0; k < steps_.size(); ++k)
        EXPECT_EQ(messages(steps_[k]), "static " + std::to_string(k) + "\n");
}

TEST_F(QueryDataTest, ARejectionHoldsTheStepWhileItLives) {
    make(1, false);
    cmStep* s = steps_[0];
    const int before = s->ref_count();
    auto* r = new RejectedStepMach(s, nullptr);
    r->get_ref(kTag);
    EXPECT_EQ(s->ref_count(), before + 1);
    EXPECT_EQ(r->timestamp, 0);
    r->rel_ref(kTag);
    EXPECT_EQ(s->ref_count(), before);
}

}  // namespace
