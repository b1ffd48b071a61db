// The occurrence schedule of a recurring reservation: a crontab text "minute hour day_of_month month
// day_of_week" read in its maker's zone, and the start of its first occurrence (index 0).
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>

#include "util/String.h"

class TimeZone;

// Why a schedule was refused. The commands report any of them as 2512-846, the daemons answer -18 and log
// the field (schedule_error_text).
enum class ScheduleError : int {
    None = 0,
    FieldCount,    // not five fields
    Syntax,        // a character or an empty item that is no number, "*", range, list or step
    Name,          // a month or weekday name: only numbers are read
    OutOfRange,    // a number outside the field's range
    Reversed,      // a range whose end is below its start
    StepZero,      // "/0"
    NoOccurrence,  // no occurrence within kSearchYears of the start
    Expired,       // the expiration lies before the first occurrence
    Zone,          // the zone is no zone name this host has a zone file for
};
const char* schedule_error_text(ScheduleError e);

class RecurringSchedule {
  public:
    // Searches look this far ahead of their starting point and no further.
    static constexpr int kSearchYears = 5;
    // Occurrence indexes stop here: timeAtIndex and indexAtTime walk the schedule from index 0.
    static constexpr int kMaxIndex = 1000000;
    static constexpr int64_t kNone = -1;

    RecurringSchedule() = default;

    // Reads the crontab text alone (no zone, no start): the check of the commands. *field (when not null)
    // gets the name of the field at fault ("minute", "hour", "day_of_month", "month", "day_of_week").
    static ScheduleError check(const string& crontab, string* field = nullptr);

    // A whole schedule: the crontab text in zone, its first occurrence the first at or after from, which
    // must come within kSearchYears; expiration (-1 none) must not lie before it.
    static ScheduleError make(const string& crontab, const string& zone, int64_t from, int64_t expiration,
                              RecurringSchedule* out, string* field = nullptr);
    // The schedule as it travels: crontab text, zone and first start. None when start is no occurrence.
    static ScheduleError restore(const string& crontab, const string& zone, int64_t start,
                                 RecurringSchedule* out, string* field = nullptr);

    bool empty() const { return text_.empty(); }
    const string& text() const { return text_; }
    const string& zone() const { return zone_; }
    // The start of occurrence 0 (UTC seconds).
    int64_t start() const { return start_; }

    // The first occurrence starting at or after t; kNone when none within kSearchYears of t.
    int64_t nextOccurrence(int64_t t) const;
    // Whether an occurrence starts at t.
    bool isOccurrence(int64_t t) const;
    // The start of occurrence n; kNone for a negative n, n above kMaxIndex or a schedule that ends first.
    int64_t timeAtIndex(int n) const;
    // The index of the occurrence starting at t; -1 when none starts there.
    int indexAtTime(int64_t t) const;
    // The last occurrence starting before t; kNone when none within kSearchYears before t.
    int64_t previousOccurrence(int64_t t) const;
    // Renumbers the schedule so that the occurrence starting at t (one of its occurrences) has index n:
    // occurrence 0 moves n occurrences back. False, the schedule unchanged, when t is no occurrence or the
    // schedule cannot be walked back that far.
    bool backOffFirst(int64_t t, int n);

    // Whether the wall-clock minute (local seconds) is one of the schedule's.
    bool matchesLocal(int64_t local) const;

  private:
    ScheduleError parse(const string& crontab, string* field);
    // The first matching wall-clock minute at or after local, up to limit; kNone when none.
    int64_t nextLocal(int64_t local, int64_t limit) const;
    // The last matching wall-clock minute at or before local, down to limit; kNone when none.
    int64_t prevLocal(int64_t local, int64_t limit) const;
    bool dayMatches(int year, int month, int day, int weekday) const;

    string text_;
    string zone_;
    std::shared_ptr<const TimeZone> tz_;  // zone_'s, found once
    int64_t start_ = 0;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> days_;     // 1-31
    std::bitset<13> months_;   // 1-12
    std::bitset<7> weekdays_;  // 0 Sunday; 7 reads as 0
    bool any_day_ = true;      // day_of_month is "*"
    bool any_weekday_ = true;  // day_of_week is "*"
};
