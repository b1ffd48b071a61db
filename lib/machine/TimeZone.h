// Named time zones (through the cctz library, which reads the zoneinfo files itself): a daemon computes in
// a schedule's zone without touching the process's TZ (which every thread shares).
#pragma once

#include <cstdint>
#include <memory>

#include "util/String.h"

// Civil time counted as seconds since 1970-01-01 00:00 of the wall clock ("local seconds"), and its fields.
struct CivilTime {
    int year = 1970, month = 1, day = 1;  // month 1-12, day 1-31
    int hour = 0, minute = 0, second = 0;
    int weekday = 4;  // 0 Sunday .. 6 Saturday
};
int64_t days_from_civil(int year, int month, int day);
CivilTime civil_from_local(int64_t local);
int64_t local_from_civil(int year, int month, int day, int hour, int minute, int second = 0);
bool is_leap_year(int year);
int days_in_month(int year, int month);

class TimeZone {
  public:
    // The zone of that name ("Europe/Berlin", "UTC"); null when the name is no plain zone name (letters,
    // digits, "_", "+", "-" in "/"-separated parts) or no readable zone file has it. Zones are read once
    // and kept for the life of the process.
    static std::shared_ptr<const TimeZone> find(const string& name);
    // The name of the zone this process runs in: TZ when it names a zone file, else the zone that
    // /etc/localtime links to (or /etc/timezone names), else "UTC".
    static string localName();
    const string& name() const { return name_; }
    // Seconds east of UTC at instant t (UTC seconds).
    int offsetAt(int64_t t) const;
    int64_t toLocal(int64_t t) const { return t + offsetAt(t); }
    // The instant of a wall-clock time: a time the clocks skip (a gap) gives the instant the gap ends, a
    // time they show twice gives the first.
    int64_t toUtc(int64_t local) const;

    ~TimeZone();
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

  private:
    struct Rules;
    TimeZone(const string& name, std::unique_ptr<Rules> rules);

    string name_;
    std::unique_ptr<Rules> rules_;
};
