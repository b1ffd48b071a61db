// The startd's wall-clock limit watch: when each limit is reported (a hard one again while the step runs),
// and never for a step that no longer runs here.
#include "peers/StartdLimits.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

class StartdLimitsTest : public ::testing::Test {
  protected:
    StartdLimitWatch& watch(int64_t late) {
        watch_ = std::make_unique<StartdLimitWatch>(
            late,
            [this](const std::vector<string>& ids) {
                std::vector<string> out;
                for (const string& id : ids)
                    if (!gone_.count(id.c_str())) out.push_back(id);
                return out;
            },
            [this](const StartdLimitWatch::Due& d) { sent_.push_back(std::string(d.stepId.c_str()) + ":" + std::to_string(d.limitType)); });
        return *watch_;
    }
    std::unique_ptr<StartdLimitWatch> watch_;
    std::set<std::string> gone_;
    std::vector<std::string> sent_;
};

// The central manager goes by its own limit, which oxmodify may have extended: the report comes again while
// the step runs, and not after it ended.
TEST_F(StartdLimitsTest, UnderApiTheHardLimitIsReportedAtItsEndAndAgainWhileTheStepRuns) {
    StartdLimitWatch& w = watch(0);
    w.add("h.1.0", 1000, 5, -1);
    w.check(1004);
    EXPECT_TRUE(sent_.empty());
    w.check(1005);
    w.check(1006);
    EXPECT_EQ(sent_, std::vector<std::string>{"h.1.0:2"});
    w.check(1005 + StartdLimitWatch::kRepeatSeconds);
    EXPECT_EQ(sent_, (std::vector<std::string>{"h.1.0:2", "h.1.0:2"}));
    gone_.insert("h.1.0");
    w.check(1005 + 2 * StartdLimitWatch::kRepeatSeconds);
    EXPECT_EQ(sent_.size(), 2u);
    EXPECT_EQ(w.watched(), 0);
}

TEST_F(StartdLimitsTest, TheBackstopComesLateAndTheSoftLimitBeforeTheHard) {
    StartdLimitWatch& w = watch(StartdLimitWatch::kBackstopSeconds);
    w.add("h.2.0", 1000, 20, 10);
    w.check(1010 + 59);
    EXPECT_TRUE(sent_.empty());
    w.check(1010 + 60);
    EXPECT_EQ(sent_, std::vector<std::string>{"h.2.0:3"});
    w.check(1020 + 60);
    EXPECT_EQ(sent_, (std::vector<std::string>{"h.2.0:3", "h.2.0:2"}));
    gone_.insert("h.2.0");
}

// Time a step spent suspended is not run time: both limits come that much later.
TEST_F(StartdLimitsTest, ASuspensionMovesTheLimitsLater) {
    StartdLimitWatch& w = watch(0);
    w.add("h.5.0", 1000, 20, 10);
    w.shift("h.5.0", 100);
    w.shift("h.9.0", 100);  // not watched: nothing
    w.check(1109);
    EXPECT_TRUE(sent_.empty());
    w.check(1110);
    EXPECT_EQ(sent_, std::vector<std::string>{"h.5.0:3"});
    w.check(1120);
    EXPECT_EQ(sent_, (std::vector<std::string>{"h.5.0:3", "h.5.0:2"}));
    gone_.insert("h.5.0");
}

TEST_F(StartdLimitsTest, AStepThatEndedOrHasNoLimitIsNotWatched) {
    StartdLimitWatch& w = watch(0);
    w.add("h.3.0", 1000, -1, -1);
    w.add("h.4.0", 1000, 5, -1);
    EXPECT_EQ(w.watched(), 1);
    gone_.insert("h.4.0");
    w.check(2000);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(w.watched(), 0);
}

}  // namespace
