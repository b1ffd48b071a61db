// Crontab schedules and named zones: what is refused and why, where occurrences fall (steps, weekday 7,
// the day fields' either-or, both DST changes of a named zone) and the 5-year bound of every search.
#include <gtest/gtest.h>

#include "machine/RecurringSchedule.h"
#include "machine/TimeZone.h"

namespace {

int64_t utc(int y, int mo, int d, int h, int mi) {
    return local_from_civil(y, mo, d, h, mi);
}

struct RefusalCase {
    const char* text;
    ScheduleError error;
    const char* field;
};

TEST(RecurringScheduleTest, CheckRefusesWhatIsNoCrontabAndNamesTheField) {
    const RefusalCase cases[] = {
        {"", ScheduleError::FieldCount, "schedule"},
        {"0 8 * *", ScheduleError::FieldCount, "schedule"},
        {"0 8 * * * *", ScheduleError::FieldCount, "schedule"},
        {"0 8 * jan *", ScheduleError::Name, "month"},
        {"0 8 * * mon", ScheduleError::Name, "day_of_week"},
        {"*/0 * * * *", ScheduleError::StepZero, "minute"},
        {"0 1-23/0 * * *", ScheduleError::StepZero, "hour"},
        {"0 10-8 * * *", ScheduleError::Reversed, "hour"},
        {"0 0 * * 5-1", ScheduleError::Reversed, "day_of_week"},
        {"60 * * * *", ScheduleError::OutOfRange, "minute"},
        {"0 24 * * *", ScheduleError::OutOfRange, "hour"},
        {"0 0 0 * *", ScheduleError::OutOfRange, "day_of_month"},
        {"0 0 32 * *", ScheduleError::OutOfRange, "day_of_month"},
        {"0 0 * 13 *", ScheduleError::OutOfRange, "month"},
        {"0 0 * * 8", ScheduleError::OutOfRange, "day_of_week"},
        {"*/61 * * * *", ScheduleError::OutOfRange, "minute"},
        {"0 0 1,,2 * *", ScheduleError::Syntax, "day_of_month"},
        {"0 0 1- * *", ScheduleError::Syntax, "day_of_month"},
        {"0 0 * * 1,", ScheduleError::Syntax, "day_of_week"},
        {"0 0 ? * *", ScheduleError::Syntax, "day_of_month"},
        {"-1 0 * * *", ScheduleError::Syntax, "minute"},
        {"00000 0 * * *", ScheduleError::Syntax, "minute"},
    };
    for (const RefusalCase& c : cases) {
        string field;
        EXPECT_EQ(c.error, RecurringSchedule::check(c.text, &field)) << c.text;
        EXPECT_EQ(string(c.field), field) << c.text;
    }
    for (const char* ok :
         {"0 8 * * 7", "*/15 9-17 * * 1-5", "0,30 * 1,15 * *", "5/20 * * * 0-7", " 0  8 * * * "})
        EXPECT_EQ(ScheduleError::None, RecurringSchedule::check(ok)) << ok;
}

TEST(RecurringScheduleTest, MakeRefusesSchedulesWithoutAFirstOccurrence) {
    const int64_t from = utc(2025, 1, 1, 0, 0);
    RecurringSchedule s;
    string field;
    struct Case {
        const char* text;
        const char* zone;
        int64_t expiration;
        ScheduleError error;
    } cases[] = {
        {"0 0 30 2 *", "UTC", -1, ScheduleError::NoOccurrence},
        {"0 0 31 4 *", "UTC", -1, ScheduleError::NoOccurrence},
        {"0 0 31 2,4,6,9,11 *", "UTC", -1, ScheduleError::NoOccurrence},
        {"0 8 * * *", "UTC", utc(2025, 1, 1, 7, 59), ScheduleError::Expired},
        {"0 8 * * *", "Mars/Olympus", -1, ScheduleError::Zone},
        {"0 8 * * *", "../../etc/passwd", -1, ScheduleError::Zone},
        {"0 8 * * *", "/etc/localtime", -1, ScheduleError::Zone},
        {"0 8 * * mon", "UTC", -1, ScheduleError::Name},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error, RecurringSchedule::make(c.text, c.zone, from, c.expiration, &s, &field)) << c.text;

    // An expiration at the first start is no refusal; 29 February comes within the bound.
    ASSERT_EQ(ScheduleError::None,
              RecurringSchedule::make("0 8 * * *", "UTC", from, utc(2025, 1, 1, 8, 0), &s));
    EXPECT_EQ(utc(2025, 1, 1, 8, 0), s.start());
    ASSERT_EQ(ScheduleError::None, RecurringSchedule::make("0 0 29 2 *", "UTC", from, -1, &s));
    EXPECT_EQ(utc(2028, 2, 29, 0, 0), s.start());
}

TEST(RecurringScheduleTest, SearchesStopAtFiveYears) {
    // From 2097 the next 29 February is in 2104 (2100 is no leap year): beyond the bound.
    RecurringSchedule s;
    EXPECT_EQ(ScheduleError::NoOccurrence,
              RecurringSchedule::make("0 0 29 2 *", "UTC", utc(2097, 3, 1, 0, 0), -1, &s));
    ASSERT_EQ(ScheduleError::None,
              RecurringSchedule::make("0 0 29 2 *", "UTC", utc(2092, 3, 1, 0, 0), -1, &s));
    EXPECT_EQ(utc(2096, 2, 29, 0, 0), s.start());
    EXPECT_EQ(RecurringSchedule::kNone, s.timeAtIndex(1));
    EXPECT_EQ(RecurringSchedule::kNone, s.timeAtIndex(-1));
    EXPECT_EQ(RecurringSchedule::kNone, s.timeAtIndex(RecurringSchedule::kMaxIndex + 1));
}

TEST(RecurringScheduleTest, OccurrencesFollowStepsWeekdaysAndTheDayRule) {
    struct Case {
        const char* text;
        int64_t from;
        std::vector<int64_t> starts;
    } cases[] = {
        // Weekday 7 is Sunday; 2024-01-03 was a Wednesday.
        {"0 8 * * 7", utc(2024, 1, 3, 0, 0), {utc(2024, 1, 7, 8, 0), utc(2024, 1, 14, 8, 0)}},
        {"0 8 * * 0", utc(2024, 1, 3, 0, 0), {utc(2024, 1, 7, 8, 0), utc(2024, 1, 14, 8, 0)}},
        {"*/20 10 * * *",
         utc(2024, 1, 3, 10, 1),
         {utc(2024, 1, 3, 10, 20), utc(2024, 1, 3, 10, 40), utc(2024, 1, 4, 10, 0)}},
        {"5/25 * * * *",
         utc(2024, 1, 3, 10, 0),
         {utc(2024, 1, 3, 10, 5), utc(2024, 1, 3, 10, 30), utc(2024, 1, 3, 10, 55)}},
        // Both day fields given: either matches (the 13th, or a Friday; 2024-09-06 was a Friday).
        {"0 0 13 * 5",
         utc(2024, 9, 1, 0, 0),
         {utc(2024, 9, 6, 0, 0), utc(2024, 9, 13, 0, 0), utc(2024, 9, 20, 0, 0)}},
        // One of them "*"-led: both must match (Fridays that are odd days).
        {"0 0 */2 * 5", utc(2024, 9, 1, 0, 0), {utc(2024, 9, 13, 0, 0), utc(2024, 9, 27, 0, 0)}},
        // The 31st skips months without one.
        {"0 12 31 * *", utc(2024, 1, 31, 13, 0), {utc(2024, 3, 31, 12, 0), utc(2024, 5, 31, 12, 0)}},
    };
    for (const auto& c : cases) {
        RecurringSchedule s;
        ASSERT_EQ(ScheduleError::None, RecurringSchedule::make(c.text, "UTC", c.from, -1, &s)) << c.text;
        for (size_t i = 0; i < c.starts.size(); ++i) {
            EXPECT_EQ(c.starts[i], s.timeAtIndex(static_cast<int>(i))) << c.text << " #" << i;
            EXPECT_EQ(static_cast<int>(i), s.indexAtTime(c.starts[i])) << c.text << " #" << i;
        }
        EXPECT_EQ(-1, s.indexAtTime(c.starts[0] + 60)) << c.text;
        EXPECT_EQ(-1, s.indexAtTime(c.starts[0] - 60)) << c.text;
        EXPECT_EQ(c.starts[1], s.nextOccurrence(c.starts[0] + 60)) << c.text;
        EXPECT_TRUE(s.isOccurrence(c.starts[1])) << c.text;
        EXPECT_FALSE(s.isOccurrence(c.starts[1] + 1)) << c.text;
    }
}

// Europe/Berlin: 2024-03-31 02:00 CET becomes 03:00 CEST (01:00 UTC); 2024-10-27 03:00 CEST becomes 02:00
// CET (01:00 UTC).
TEST(RecurringScheduleTest, OccurrencesAcrossBothDstChangesInANamedZone) {
    if (!TimeZone::find("Europe/Berlin")) GTEST_SKIP() << "no zone file for Europe/Berlin";
    struct Case {
        const char* text;
        int64_t from;
        std::vector<int64_t> starts;  // UTC
    } cases[] = {
        // 02:30 is missing on 31 March: that occurrence starts when the gap ends.
        {"30 2 * * *",
         utc(2024, 3, 30, 0, 0),
         {utc(2024, 3, 30, 1, 30), utc(2024, 3, 31, 1, 0), utc(2024, 4, 1, 0, 30)}},
        // Two missing times land on one instant: one occurrence.
        {"0,30 2 * * *", utc(2024, 3, 31, 0, 0), {utc(2024, 3, 31, 1, 0), utc(2024, 4, 1, 0, 0)}},
        // 02:30 is shown twice on 27 October: the first counts, once.
        {"30 2 * * *",
         utc(2024, 10, 26, 0, 0),
         {utc(2024, 10, 26, 0, 30), utc(2024, 10, 27, 0, 30), utc(2024, 10, 28, 1, 30)}},
        // Hourly: the repeated 02:00 (01:00 UTC) is not a second occurrence.
        {"0 * * * *",
         utc(2024, 10, 26, 23, 0),
         {utc(2024, 10, 26, 23, 0), utc(2024, 10, 27, 0, 0), utc(2024, 10, 27, 2, 0),
          utc(2024, 10, 27, 3, 0)}},
        // Hourly over the gap: 02:00 does not exist and 03:00 is the gap's end, one instant.
        {"0 * * * *",
         utc(2024, 3, 31, 0, 0),
         {utc(2024, 3, 31, 0, 0), utc(2024, 3, 31, 1, 0), utc(2024, 3, 31, 2, 0)}},
    };
    for (const auto& c : cases) {
        RecurringSchedule s;
        ASSERT_EQ(ScheduleError::None, RecurringSchedule::make(c.text, "Europe/Berlin", c.from, -1, &s))
            << c.text;
        for (size_t i = 0; i < c.starts.size(); ++i)
            EXPECT_EQ(c.starts[i], s.timeAtIndex(static_cast<int>(i))) << c.text << " #" << i;
    }
    // Walked back, the same starts: each one's previous occurrence is the one before, and numbering the
    // last start as its index puts occurrence 0 back on the first.
    for (const auto& c : cases) {
        RecurringSchedule s;
        ASSERT_EQ(ScheduleError::None, RecurringSchedule::make(c.text, "Europe/Berlin", c.from, -1, &s));
        for (size_t i = 1; i < c.starts.size(); ++i)
            EXPECT_EQ(c.starts[i - 1], s.previousOccurrence(c.starts[i])) << c.text << " #" << i;
        const int last = static_cast<int>(c.starts.size()) - 1;
        RecurringSchedule later;
        ASSERT_EQ(ScheduleError::None,
                  RecurringSchedule::make(c.text, "Europe/Berlin", c.starts[last], -1, &later));
        ASSERT_TRUE(later.backOffFirst(c.starts[last], last)) << c.text;
        EXPECT_EQ(c.starts[0], later.start()) << c.text;
        EXPECT_EQ(c.starts[last], later.timeAtIndex(last)) << c.text;
    }
    // The zone travels with the schedule: restored elsewhere it gives the same starts.
    RecurringSchedule made, restored;
    ASSERT_EQ(ScheduleError::None,
              RecurringSchedule::make("30 2 * * *", "Europe/Berlin", utc(2024, 3, 30, 0, 0), -1, &made));
    ASSERT_EQ(ScheduleError::None,
              RecurringSchedule::restore(made.text(), made.zone(), made.start(), &restored));
    EXPECT_EQ(utc(2024, 3, 31, 1, 0), restored.timeAtIndex(1));
    EXPECT_EQ(ScheduleError::NoOccurrence,
              RecurringSchedule::restore(made.text(), made.zone(), made.start() + 60, &restored));
    // A first start inside the spring gap (moved to its end) is restored as made, as the schedd reads
    // it back; the repeated autumn time's second instant is no occurrence.
    RecurringSchedule gap;
    ASSERT_EQ(ScheduleError::None,
              RecurringSchedule::make("30 2 * * *", "Europe/Berlin", utc(2024, 3, 31, 0, 0), -1, &gap));
    ASSERT_EQ(utc(2024, 3, 31, 1, 0), gap.start());
    ASSERT_EQ(ScheduleError::None, RecurringSchedule::restore(gap.text(), gap.zone(), gap.start(), &restored));
    EXPECT_EQ(utc(2024, 4, 1, 0, 30), restored.timeAtIndex(1));
    EXPECT_TRUE(restored.isOccurrence(utc(2024, 10, 27, 0, 30)));
    EXPECT_FALSE(restored.isOccurrence(utc(2024, 10, 27, 1, 30)));
}

TEST(TimeZoneTest, ConvertsInANamedZoneWithoutTz) {
    auto z = TimeZone::find("Europe/Berlin");
    if (!z) GTEST_SKIP() << "no zone file for Europe/Berlin";
    EXPECT_EQ(3600, z->offsetAt(utc(2024, 1, 15, 12, 0)));
    EXPECT_EQ(7200, z->offsetAt(utc(2024, 7, 15, 12, 0)));
    // Past the file's last transition the footer's rule goes on.
    EXPECT_EQ(7200, z->offsetAt(utc(2090, 7, 1, 0, 0)));
    EXPECT_EQ(3600, z->offsetAt(utc(2090, 12, 1, 0, 0)));
    // A missing time gives the gap's end, a repeated one its first instant.
    EXPECT_EQ(utc(2024, 3, 31, 1, 0), z->toUtc(local_from_civil(2024, 3, 31, 2, 30)));
    EXPECT_EQ(utc(2024, 10, 27, 0, 30), z->toUtc(local_from_civil(2024, 10, 27, 2, 30)));
    EXPECT_EQ(utc(2024, 10, 27, 2, 30), z->toUtc(local_from_civil(2024, 10, 27, 3, 30)));
    for (const char* bad :
         {"", "/etc/passwd", "../etc/passwd", "Europe/../../etc/passwd", "Europe//Berlin", "a b"})
        EXPECT_EQ(nullptr, TimeZone::find(bad)) << bad;
    ASSERT_NE(nullptr, TimeZone::find("UTC"));
    EXPECT_EQ(0, TimeZone::find("UTC")->offsetAt(utc(2024, 7, 1, 0, 0)));
    EXPECT_EQ(nullptr, TimeZone::find("No/Such_Zone"));
}

}  // namespace

namespace {

TEST(RecurringScheduleTest, RenumberingRefusesWhatItCannotKeep) {
    RecurringSchedule s;
    const int64_t from = utc(2024, 5, 1, 0, 0);
    ASSERT_EQ(ScheduleError::None, RecurringSchedule::make("0 8 * * *", "UTC", from, -1, &s));
    const int64_t start = s.start();
    // A time that is no occurrence changes nothing, nor does an index beyond the last one.
    EXPECT_FALSE(s.backOffFirst(start + 60, 1));
    EXPECT_FALSE(s.backOffFirst(start, RecurringSchedule::kMaxIndex + 1));
    EXPECT_EQ(start, s.start());
    // Each step back searches from the last one found: years apart is no bound.
    RecurringSchedule yearly;
    ASSERT_EQ(ScheduleError::None, RecurringSchedule::make("0 0 1 1 *", "UTC", from, -1, &yearly));
    const int64_t y = yearly.start();
    EXPECT_TRUE(yearly.backOffFirst(y, 4));
    EXPECT_EQ(utc(2021, 1, 1, 0, 0), yearly.start());
    // Index 0 leaves the start where it is.
    EXPECT_TRUE(s.backOffFirst(start, 0));
    EXPECT_EQ(start, s.start());
}

}  // namespace
