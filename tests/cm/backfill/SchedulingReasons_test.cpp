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
