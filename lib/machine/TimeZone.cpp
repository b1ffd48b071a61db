// Named time zones through cctz, which reads the zone files and their rules: the C library offers no
// conversion in a named zone other than TZ's.
#include "machine/TimeZone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "thread/LockRanks.h"
#include "thread/Semaphore.h"

// Converts between UTC instants and wall-clock time in a named zone. The calendar functions work
// on plain numbers and know no zone; cctz supplies the offsets and clock changes. Zones come from
// a cache guarded by zones_lock, are loaded with that lock released, and are then shared as const
// objects. The search for the process's own zone tries its sources in turn, takes the first name
// that can be loaded and falls back to UTC.
struct TimeZone::Rules {
    cctz::time_zone zone;
};

namespace {

constexpr size_t kMaxNameFile = 4096;

using Instant = cctz::time_point<cctz::seconds>;

Instant instant(int64_t t) {
    return Instant(cctz::seconds(t));
}
int64_t seconds(Instant t) {
    return t.time_since_epoch().count();
}

// Rounds down where C++ division rounds toward zero, so times before 1970 land in the right day:
// -1 by 86400 gives day -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
bool plain_zone_name(const string& name) {
    const std::string_view v = name.view();
    if (v.empty() || v.size() > 255 || v.front() == '/' || v.back() == '/') return false;
    char prev = '/';
    for (char c : v) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '+' || c == '-' || c == '/';
        if (!ok || (c == '/' && prev == '/')) return false;
        prev = c;
    }
    return true;
}

bool read_file(const string& path, std::vector<char>* out) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the check below then
    // refuses all but a regular file of 1 to 4096 bytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              static_cast<size_t>(st.st_size) <= kMaxNameFile;
    if (ok) {
        out->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out->size()) {
            const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == out->size();
    }
    ::close(fd);
    return ok;
}

Semaphore& zones_lock() {
    static Semaphore lock("TimeZone cache", kRankLeaf);
    return lock;
}

std::map<string, std::shared_ptr<const TimeZone>>& zones() {
    static auto* m = new std::map<string, std::shared_ptr<const TimeZone>>();
    return *m;
}

}  // namespace

bool is_leap_year(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12) return 0;
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

int64_t days_from_civil(int y, int m, int d) {
    // January and February count as months 10 and 11 of the year before, so a leap day comes last
    // in its year. 1970-01-01 thus has year 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
    // 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t local_from_civil(int year, int month, int day, int hour, int minute, int second) {
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

CivilTime civil_from_local(int64_t local) {
    const int64_t days = floor_div(local, 86400);
    const int64_t secs = local - days * 86400;
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    // The leap days are taken out before dividing by 365. For the last day of an era, doe 146096,
    // this gives (146096 - 100 + 4 - 1) / 365 = 399, where plain division would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    CivilTime c;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    // Day 0 was a Thursday (4). Adding 11 instead of 4 keeps the sum positive for negative days:
    // day -1 gives (-1 + 11) % 7 = 3, a Wednesday.
    c.weekday = static_cast<int>(((days % 7) + 11) % 7);
    return c;
}

TimeZone::TimeZone(const string& name, std::unique_ptr<Rules> rules)
    : name_(name), rules_(std::move(rules)) {}

// Defined here because the unique_ptr needs the complete Rules to delete it, and the header only
// declares that type.
TimeZone::~TimeZone() = default;

std::shared_ptr<const TimeZone> TimeZone::find(const string& name) {
    if (!plain_zone_name(name)) return nullptr;
    zones_lock().p();
    auto it = zones().find(name);
    std::shared_ptr<const TimeZone> z = it == zones().end() ? nullptr : it->second;
    zones_lock().v();
    if (z) return z;
    auto rules = std::make_unique<Rules>();
    if (!cctz::load_time_zone(std::string(name.view()), &rules->zone)) {
        if (name != "UTC" && name != "Etc/UTC") return nullptr;
        rules->zone = cctz::utc_time_zone();
    }
    z = std::shared_ptr<const TimeZone>(new TimeZone(name, std::move(rules)));
    zones_lock().p();
    // Another thread may have loaded the same zone meanwhile. emplace then keeps the earlier
    // entry, and taking z from the slot gives both callers the same object.
    auto [slot, fresh] = zones().emplace(name, z);
    z = slot->second;
    zones_lock().v();
    return z;
}

string TimeZone::localName() {
    if (const char* tz = ::getenv("TZ"); tz && *tz) {
        // POSIX allows a colon before a zone name in TZ, so ":Europe/Berlin" is looked up as
        // "Europe/Berlin". A value that loads no zone falls through to the system files.
        const string name(tz[0] == ':' ? tz + 1 : tz);
        if (find(name)) return name;
    }
    char link[512];
    const ssize_t n = ::readlink("/etc/localtime", link, sizeof link - 1);
    if (n > 0) {
        link[n] = 0;
        const std::string_view v(link);
        const size_t at = v.find("zoneinfo/");
        if (at != std::string_view::npos) {
            const string name(v.substr(at + 9));
            if (find(name)) return name;
        }
    }
    std::vector<char> bytes;
    if (read_file("/etc/timezone", &bytes)) {
        std::string_view v(bytes.data(), bytes.size());
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        const string name(v);
        if (find(name)) return name;
    }
    return "UTC";
}

int TimeZone::offsetAt(int64_t t) const {
    return rules_->zone.lookup(instant(t)).offset;
}

// In Europe/Berlin, 02:30 on 2024-03-31 is skipped and gives 01:00 UTC, the end of the gap; 02:30
// on 2024-10-27 occurs twice and gives 00:30 UTC, by the summer offset.
int64_t TimeZone::toUtc(int64_t local) const {
    const CivilTime c = civil_from_local(local);
    const cctz::time_zone::civil_lookup found =
        rules_->zone.lookup(cctz::civil_second(c.year, c.month, c.day, c.hour, c.minute, c.second));
    // pre is the instant by the offset before the change: the first of a repeated time; a skipped time
    // starts when the gap ends.
    return seconds(found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre);
}
