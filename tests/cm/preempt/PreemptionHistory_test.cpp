// The preemption history a step keeps: one "#"-separated line per event, consecutive resumptions
// collapsed to the newest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cm/records/cmStep.h"

namespace {

// The history's times are local: the tests read them in UTC.
class PreemptionHistory : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        saved_ = tz ? tz : "";
        had_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void event(cmStep& s, const char* by, int64_t at, int64_t end, int kind, int code) {
        cmStep::SchedulingEvent& e = s.schedulingEvent();
        e.preemptor = by;
        e.eventTime = at;
        e.estimatedStart = end;
        e.mode = kind;
        e.code = code;
        EXPECT_EQ(s.generatePreemptionLog(), 0);
    }
    std::string saved_;
    bool had_ = false;
};

// 2023-11-14 22:13:20 UTC and 2024-01-05 03:04:05 UTC: month, day and every time field in two digits.
constexpr int64_t kAt = 1700000000;
constexpr int64_t kJan = 1704423845;

TEST_F(PreemptionHistory, LineFieldsByKindAndStateCode) {
    struct Case {
        int kind, code;
        int64_t at, end;
        const char* line;
    } const cases[] = {
        {0, 0, kAt, kJan, "P#11/14 22:13:20#m.1.0#01/05 03:04:05#RN#\n"},
        {1, 1, kJan, -1, "R#01/05 03:04:05#m.1.0#N/A#PM#\n"},
        {0, 2, -1, -1, "P#N/A#m.1.0#N/A#ST#\n"},
        {0, 3, kAt, -1, "P#11/14 22:13:20#m.1.0#N/A#TD#\n"},
        {7, 9, kAt, -1, "N/A#11/14 22:13:20#m.1.0#N/A#N/A#\n"},
    };
    for (const Case& c : cases) {
        cmStep s("h.1.0");
        event(s, "m.1.0", c.at, c.end, c.kind, c.code);
        EXPECT_STREQ(s.preemptionHistory().c_str(), c.line) << c.kind << "/" << c.code;
    }
}

TEST_F(PreemptionHistory, ConsecutiveResumptionsKeepTheNewest) {
    cmStep s("h.2.0");
    EXPECT_TRUE(s.preemptionHistory().empty());
    event(s, "hi.1.0", kAt, -1, 0, 0);
    event(s, "hi.1.0", kAt + 1, -1, 1, 1);
    // A resumption after a preemption keeps both.
    EXPECT_STREQ(s.preemptionHistory().c_str(),
                 "P#11/14 22:13:20#hi.1.0#N/A#RN#\nR#11/14 22:13:21#hi.1.0#N/A#PM#\n");
    event(s, "user", kAt + 2, -1, 1, 1);
    EXPECT_STREQ(s.preemptionHistory().c_str(),
                 "P#11/14 22:13:20#hi.1.0#N/A#RN#\nR#11/14 22:13:22#user#N/A#PM#\n");
    // A preemption after the resumption starts a new pair.
    event(s, "hi.2.0", kAt + 3, -1, 0, 0);
    event(s, "hi.2.0", kAt + 4, -1, 1, 1);
    EXPECT_STREQ(s.preemptionHistory().c_str(),
                 "P#11/14 22:13:20#hi.1.0#N/A#RN#\nR#11/14 22:13:22#user#N/A#PM#\n"
                 "P#11/14 22:13:23#hi.2.0#N/A#RN#\nR#11/14 22:13:24#hi.2.0#N/A#PM#\n");
}

TEST_F(PreemptionHistory, FirstLineResumptionReplacedByTheNext) {
    cmStep s("h.3.0");
    event(s, "user", kAt, -1, 1, 1);
    event(s, "user", kAt + 5, -1, 1, 1);
    EXPECT_STREQ(s.preemptionHistory().c_str(), "R#11/14 22:13:25#user#N/A#PM#\n");
}

}  // namespace
