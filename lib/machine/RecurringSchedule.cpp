// Crontab schedules: fields read strictly, occurrences searched field by field within a bounded window.
#include "machine/RecurringSchedule.h"

#include <memory>
#include <vector>

#include "machine/TimeZone.h"

namespace {

// Turns a five-field crontab text into sets of allowed minutes, hours, days, months and weekdays,
// and finds the instants that match them in a time zone. make() parses the text, looks up the zone
// and then searches for the first occurrence, which becomes the start. The searches step through
// local wall-clock time and convert each hit to UTC, where it is compared with the instant asked
// for. Occurrences are numbered from the start as index 0, and the index functions walk forward
// from there.
struct FieldSpec {
    const char* name;
    int lo, hi;
};
// The order is that of the words in the text, and parse() picks the target set by the same index.
// Weekdays run to 7 because crontab accepts both 0 and 7 for Sunday.
constexpr FieldSpec kFields[5] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day_of_month", 1, 31}, {"month", 1, 12}, {"day_of_week", 0, 7}};

// Counting 366 days for every year keeps the window from falling short of the calendar years it
// stands for.
constexpr int64_t kSearchSeconds = int64_t{RecurringSchedule::kSearchYears} * 366 * 86400;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A number of up to three digits (longer ones are out of any field's range).
bool number(std::string_view& v, int* out) {
    // Reads digits off the front of v. On failure neither v nor *out has changed; "15-20" gives 15
    // and leaves "-20".
    size_t n = 0;
    int value = 0;
    while (n < v.size() && is_digit(v[n])) {
        // A fourth digit fails the read, which also keeps value far from overflow. The caller
        // reports "1000" as a syntax fault, not as out of range.
        if (n == 3) return false;
        value = value * 10 + (v[n] - '0');
        ++n;
    }
    if (n == 0) return false;
    v.remove_prefix(n);
    *out = value;
    return true;
}

// One field into bits (index = value); ScheduleError::None or the fault.
ScheduleError parse_field(std::string_view text, const FieldSpec& f, std::vector<bool>* bits) {
    // The caller reuses one vector for all fields, so it is cleared and resized here. With hi + 1
    // entries a value is its own index.
    bits->assign(static_cast<size_t>(f.hi + 1), false);
    // The whole field is checked for letters first, so "mon,99" is reported as a name and not as a
    // value out of range.
    for (char c : text)
        if (is_alpha(c)) return ScheduleError::Name;
    while (true) {
        const size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // Catches "1,,2" and also "1,", where the text left after the comma is empty.
        if (item.empty()) return ScheduleError::Syntax;
        int lo = f.lo, hi = f.hi, step = 1;
        if (item.front() == '*') {
            item.remove_prefix(1);
        } else {
            if (!number(item, &lo)) return ScheduleError::Syntax;
            // A lone number is a range of one value, unless "-" or "/" follows.
            hi = lo;
            if (!item.empty() && item.front() == '-') {
                item.remove_prefix(1);
                if (!number(item, &hi)) return ScheduleError::Syntax;
            } else if (!item.empty() && item.front() == '/') {
                hi = f.hi;  // "n/step": from n to the field's end
            }
        }
        if (!item.empty() && item.front() == '/') {
            item.remove_prefix(1);
            if (!number(item, &step)) return ScheduleError::Syntax;
            if (step == 0) return ScheduleError::StepZero;
            if (step > f.hi) return ScheduleError::OutOfRange;
        }
        // Anything left over is a fault, as in "*5" or "1-2-3".
        if (!item.empty()) return ScheduleError::Syntax;
        // Must come before the bits are set, since lo and hi become indexes into them.
        if (lo < f.lo || lo > f.hi || hi < f.lo || hi > f.hi) return ScheduleError::OutOfRange;
        // Ranges do not wrap: hours from 22 to 2 have to be written "22-23,0-2".
        if (hi < lo) return ScheduleError::Reversed;
        for (int v = lo; v <= hi; v += step) (*bits)[static_cast<size_t>(v)] = true;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ScheduleError::None;
}

int64_t ceil_minute(int64_t local) {
    // The second modulo keeps the remainder in 0 to 59 for times before 1970 as well: 125 becomes
    // 180, and -30 becomes 0.
    const int64_t r = ((local % 60) + 60) % 60;
    return r == 0 ? local : local + (60 - r);
}

}  // namespace

const char* schedule_error_text(ScheduleError e) {
    switch (e) {
        case ScheduleError::None:
            return "no error";
        case ScheduleError::FieldCount:
            return "a schedule has five fields";
        case ScheduleError::Syntax:
            return "not a number, *, range, list or step";
        case ScheduleError::Name:
            return "names are not accepted, only numbers";
        case ScheduleError::OutOfRange:
            return "a value is outside the field's range";
        case ScheduleError::Reversed:
            return "a range ends below its start";
        case ScheduleError::StepZero:
            return "a step of 0";
        case ScheduleError::NoOccurrence:
            return "no occurrence within 5 years";
        case ScheduleError::Expired:
            return "the expiration lies before the first occurrence";
        case ScheduleError::Zone:
            return "no such time zone";
    }
    return "unknown";
}

// Bits are only added, never cleared, so parse() expects a fresh object. After a fault the fields
// read so far stay set; check() and make() therefore parse into a local object. field may be null.
ScheduleError RecurringSchedule::parse(const string& crontab, string* field) {
    std::vector<std::string_view> words;
    std::string_view v = crontab.view();
    while (!v.empty()) {
        const size_t b = v.find_first_not_of(" \t");
        if (b == std::string_view::npos) break;
        v.remove_prefix(b);
        const size_t e = v.find_first_of(" \t");
        words.push_back(v.substr(0, e));
        if (e == std::string_view::npos) break;
        v.remove_prefix(e);
    }
    if (words.size() != 5) {
        if (field) *field = "schedule";
        return ScheduleError::FieldCount;
    }
    std::vector<bool> bits;
    for (int i = 0; i < 5; ++i) {
        const ScheduleError e = parse_field(words[static_cast<size_t>(i)], kFields[i], &bits);
        if (e != ScheduleError::None) {
            if (field) *field = kFields[i].name;
            return e;
        }
        for (size_t b = 0; b < bits.size(); ++b) {
            if (!bits[b]) continue;
            switch (i) {
                case 0:
                    minutes_.set(b);
                    break;
                case 1:
                    hours_.set(b);
                    break;
                case 2:
                    days_.set(b);
                    break;
                case 3:
                    months_.set(b);
                    break;
                default:
                    // Folds 7 onto 0, so both spellings of Sunday set the same bit.
                    weekdays_.set(b % 7);
                    break;
            }
        }
    }
    any_day_ = words[2].front() == '*';
    any_weekday_ = words[4].front() == '*';
    string text;
    // Rejoins the words with single blanks, so texts that differ only in spacing are stored alike.
    for (size_t i = 0; i < words.size(); ++i)
        text += string::format(i ? " %.*s" : "%.*s", int(words[i].size()), words[i].data());
    text_ = text;
    return ScheduleError::None;
}

// Judges the text alone. "0 0 30 2 *" passes here, though make() finds no occurrence for it.
ScheduleError RecurringSchedule::check(const string& crontab, string* field) {
    RecurringSchedule s;
    return s.parse(crontab, field);
}

ScheduleError RecurringSchedule::make(const string& crontab, const string& zone, int64_t from,
                                      int64_t expiration, RecurringSchedule* out, string* field) {
    // Everything is built in s and copied out at the end, so *out is untouched when a step fails.
    RecurringSchedule s;
    if (ScheduleError e = s.parse(crontab, field); e != ScheduleError::None) return e;
    // The zone must be in place before the search below, because nextOccurrence answers kNone
    // without one.
    s.tz_ = TimeZone::find(zone);
    if (!s.tz_) {
        if (field) *field = "zone";
        return ScheduleError::Zone;
    }
    s.zone_ = zone;
    const int64_t first = s.nextOccurrence(from);
    if (first == kNone) {
        if (field) *field = "schedule";
        return ScheduleError::NoOccurrence;
    }
    // -1 stands for no expiration. One that equals the first occurrence is accepted.
    if (expiration != -1 && expiration < first) {
        if (field) *field = "expiration";
        return ScheduleError::Expired;
    }
    s.start_ = first;
    *out = s;
    return ScheduleError::None;
}

ScheduleError RecurringSchedule::restore(const string& crontab, const string& zone, int64_t start,
                                         RecurringSchedule* out, string* field) {
    RecurringSchedule s;
    // Passes -1, so restoring a schedule never fails over its expiration.
    const ScheduleError e = make(crontab, zone, start, -1, &s, field);
    if (e != ScheduleError::None) return e;
    // Example: clocks jump from 02:00 to 03:00 and the schedule is "30 2 * * *". That day's
    // occurrence is the instant of 03:00, and a forward search from there finds 02:30 on the next
    // day.
    if (s.start_ != start) {
        // A start that a skipped wall-clock time moved to the gap's end is an occurrence too, though the
        // forward search from that instant finds the next one.
        if (s.previousOccurrence(start + 1) != start) {
            if (field) *field = "start";
            return ScheduleError::NoOccurrence;
        }
        s.start_ = start;
    }
    *out = s;
    return ScheduleError::None;
}

bool RecurringSchedule::dayMatches(int year, int month, int day, int weekday) const {
    if (day > days_in_month(year, month)) return false;
    const bool by_day = days_[static_cast<size_t>(day)];
    const bool by_weekday = weekdays_[static_cast<size_t>(weekday)];
    // As cron has it: when either field is "*" both must match, else either may.
    return any_day_ || any_weekday_ ? by_day && by_weekday : by_day || by_weekday;
}

bool RecurringSchedule::matchesLocal(int64_t local) const {
    if (empty()) return false;
    const CivilTime c = civil_from_local(local);
    return c.second == 0 && months_[static_cast<size_t>(c.month)] &&
           dayMatches(c.year, c.month, c.day, c.weekday) && hours_[static_cast<size_t>(c.hour)] &&
           minutes_[static_cast<size_t>(c.minute)];
}

// Checks month, day, hour and minute in turn. At the first mismatch it jumps to the start of the
// next such unit and begins again with the month, since a jump may cross into a new one. For "0 6
// 1 3 *" from 15 January it goes to 1 February, to 1 March 00:00, then hour by hour to 06:00.
int64_t RecurringSchedule::nextLocal(int64_t local, int64_t limit) const {
    local = ceil_minute(local);
    while (local <= limit) {
        const CivilTime c = civil_from_local(local);
        if (!months_[static_cast<size_t>(c.month)]) {
            local = c.month == 12 ? local_from_civil(c.year + 1, 1, 1, 0, 0)
                                  : local_from_civil(c.year, c.month + 1, 1, 0, 0);
            continue;
        }
        if (!dayMatches(c.year, c.month, c.day, c.weekday)) {
            // Hour 24 means midnight of the next day, so the end of a month needs no case of its
            // own; hour + 1 below relies on the same at 23.
            local = local_from_civil(c.year, c.month, c.day, 24, 0);
            continue;
        }
        if (!hours_[static_cast<size_t>(c.hour)]) {
            local = local_from_civil(c.year, c.month, c.day, c.hour + 1, 0);
            continue;
        }
        int m = c.minute;
        while (m < 60 && !minutes_[static_cast<size_t>(m)]) ++m;
        if (m == 60) {
            local = local_from_civil(c.year, c.month, c.day, c.hour + 1, 0);
            continue;
        }
        return local_from_civil(c.year, c.month, c.day, c.hour, m);
    }
    return kNone;
}

// The mirror of nextLocal. Each jump goes to the start of the unit that failed and one minute
// back, so it lands on the last minute of the unit before. From March that is 23:59 on the last
// day of February, with no need for month lengths.
int64_t RecurringSchedule::prevLocal(int64_t local, int64_t limit) const {
    local -= ((local % 60) + 60) % 60;
    while (local >= limit) {
        const CivilTime c = civil_from_local(local);
        if (!months_[static_cast<size_t>(c.month)]) {
            local = local_from_civil(c.year, c.month, 1, 0, 0) - 60;
            continue;
        }
        if (!dayMatches(c.year, c.month, c.day, c.weekday)) {
            local = local_from_civil(c.year, c.month, c.day, 0, 0) - 60;
            continue;
        }
        if (!hours_[static_cast<size_t>(c.hour)]) {
            local = local_from_civil(c.year, c.month, c.day, c.hour, 0) - 60;
            continue;
        }
        int m = c.minute;
        while (m >= 0 && !minutes_[static_cast<size_t>(m)]) --m;
        if (m < 0) {
            local = local_from_civil(c.year, c.month, c.day, c.hour, 0) - 60;
            continue;
        }
        return local_from_civil(c.year, c.month, c.day, c.hour, m);
    }
    return kNone;
}

int64_t RecurringSchedule::previousOccurrence(int64_t t) const {
    if (empty() || !tz_) return kNone;
    const TimeZone* z = tz_.get();
    // Starts one second before t, so that t itself is not an answer; isOccurrence passes t + 1 to
    // include it.
    int64_t local = z->toLocal(t - 1);
    // Fixed before the loop, so going round again does not widen the window.
    const int64_t limit = local - kSearchSeconds;
    while (true) {
        const int64_t m = prevLocal(local, limit);
        if (m == kNone) return kNone;
        // The minute's instant as the forward walk takes it (the first of a repeated time, a gap's end).
        const int64_t u = z->toUtc(m);
        if (u < t) return u;
        local = m - 60;
    }
}

// Moves the start back so that t becomes index n. For a daily schedule, t on 10 May and n = 3 give
// a start on 7 May. With n = 0 the start is t itself.
bool RecurringSchedule::backOffFirst(int64_t t, int n) {
    if (empty() || n < 0 || n > kMaxIndex || !isOccurrence(t)) return false;
    int64_t first = t;
    for (int i = 0; i < n; ++i) {
        first = previousOccurrence(first);
        if (first == kNone) return false;
    }
    // timeAtIndex counts from start_, so the candidate has to be stored before it can be tested,
    // and the old value is kept for a failed test.
    const int64_t before = start_;
    start_ = first;
    // The forward walk must meet t at n, or the numbering would name other times.
    if (timeAtIndex(n) != t) {
        start_ = before;
        return false;
    }
    return true;
}

int64_t RecurringSchedule::nextOccurrence(int64_t t) const {
    if (empty() || !tz_) return kNone;
    const TimeZone* z = tz_.get();
    int64_t local = z->toLocal(t);
    const int64_t limit = local + kSearchSeconds;
    while (true) {
        const int64_t m = nextLocal(local, limit);
        if (m == kNone) return kNone;
        // A wall-clock time shown twice counts once, at its first instant; one inside a gap starts when
        // the gap ends. Either may fall before t: go on from the next minute.
        const int64_t u = z->toUtc(m);
        // Example: clocks go back from 02:00 to 01:00, the schedule is "30 1 * * *" and t is the
        // second 01:10. The hit 01:30 converts to its first showing, before t, so the search goes
        // on to the next day.
        if (u >= t) return u;
        local = m + 60;
    }
}

bool RecurringSchedule::isOccurrence(int64_t t) const {
    // The last occurrence up to t is t itself (the forward search from t may miss one a gap moved to t).
    return !empty() && previousOccurrence(t + 1) == t;
}

int64_t RecurringSchedule::timeAtIndex(int n) const {
    if (empty() || n < 0 || n > kMaxIndex) return kNone;
    int64_t t = start_;
    // The search includes the instant it is given, so t + 1 is needed to move on. It also makes
    // several wall-clock times that a gap moved to one instant count once.
    for (int i = 0; i < n && t != kNone; ++i) t = nextOccurrence(t + 1);
    return t;
}

// Walks until it reaches or passes t. With a daily start at 06:00, t two days later at 06:00 gives
// 2, while 07:00 that day gives -1 because it lies between occurrences. Times beyond kMaxIndex
// also give -1.
int RecurringSchedule::indexAtTime(int64_t t) const {
    if (empty() || t < start_) return -1;
    int64_t u = start_;
    int i = 0;
    while (u < t && i < kMaxIndex) {
        u = nextOccurrence(u + 1);
        if (u == kNone) return -1;
        ++i;
    }
    return u == t ? i : -1;
}
