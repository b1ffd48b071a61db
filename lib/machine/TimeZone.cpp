// Zone files (TZif) read by hand: the C library offers no conversion in a named zone other than TZ's.
#include "machine/TimeZone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>

#include "thread/LockRanks.h"
#include "thread/Semaphore.h"

namespace {

constexpr size_t kMaxZoneFile = 1 << 20;
// Rules of a zone file's footer are expanded into transitions up to this year; later instants keep the
// last offset.
constexpr int kLastRuleYear = 2200;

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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              static_cast<size_t>(st.st_size) <= kMaxZoneFile;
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

struct Reader {
    const std::vector<char>& b;
    size_t pos = 0;
    bool ok = true;
    bool need(size_t n) {
        if (!ok || b.size() - pos < n) ok = false;
        return ok;
    }
    int64_t be(int n) {
        if (!need(static_cast<size_t>(n))) return 0;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[pos++]);
        if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
        return static_cast<int64_t>(v);
    }
    void skip(size_t n) {
        if (need(n)) pos += n;
    }
};

// ---- the footer's rule (POSIX TZ form) ----

struct RuleParser {
    const char* p;
    bool name() {
        if (*p == '<') {
            while (*p && *p != '>') ++p;
            if (*p != '>') return false;
            ++p;
            return true;
        }
        const char* s = p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) ++p;
        return p - s >= 3;
    }
    // [+-]hh[:mm[:ss]] as seconds.
    bool hms(int64_t* out) {
        int sign = 1;
        if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
        int64_t v = 0;
        for (int part = 0; part < 3; ++part) {
            if (*p < '0' || *p > '9') return false;
            int64_t n = 0;
            while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
            v += n * (part == 0 ? 3600 : part == 1 ? 60 : 1);
            if (*p != ':') break;
            ++p;
        }
        *out = sign * v;
        return true;
    }
    // Mm.w.d[/time]
    bool date(int* m, int* w, int* d, int64_t* time) {
        if (*p != 'M') return false;
        ++p;
        char* end = nullptr;
        *m = static_cast<int>(std::strtol(p, &end, 10));
        if (end == p || *end != '.') return false;
        p = end + 1;
        *w = static_cast<int>(std::strtol(p, &end, 10));
        if (end == p || *end != '.') return false;
        p = end + 1;
        *d = static_cast<int>(std::strtol(p, &end, 10));
        if (end == p) return false;
        p = end;
        *time = 7200;
        if (*p == '/') {
            ++p;
            if (!hms(time)) return false;
        }
        return *m >= 1 && *m <= 12 && *w >= 1 && *w <= 5 && *d >= 0 && *d <= 6;
    }
};

int64_t rule_day(int year, int m, int w, int d) {
    const int64_t first = days_from_civil(year, m, 1);
    const int wd1 = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    int day = 1 + (d - wd1 + 7) % 7 + 7 * (w - 1);
    while (day > days_in_month(year, m)) day -= 7;
    return days_from_civil(year, m, day);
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
    c.weekday = static_cast<int>(((days % 7) + 11) % 7);
    return c;
}

string TimeZone::directory() {
    const char* dir = ::getenv("TZDIR");
    return dir && *dir == '/' ? string(dir) : string("/usr/share/zoneinfo");
}

std::shared_ptr<const TimeZone> TimeZone::fromBytes(const string& name, const std::vector<char>& bytes) {
    Reader r{bytes};
    auto header = [&](int* version, int64_t counts[6]) {
        if (!r.need(20) || std::string_view(bytes.data() + r.pos, 4) != std::string_view("TZif"))
            return false;
        *version = bytes[r.pos + 4] == 0 ? 1 : bytes[r.pos + 4] - '0';
        r.skip(20);
        for (int i = 0; i < 6; ++i) counts[i] = r.be(4);
        for (int i = 0; i < 6; ++i)
            if (counts[i] < 0 || counts[i] > 100000) return false;
        return r.ok;
    };
    int version = 0;
    int64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    if (!header(&version, c)) return nullptr;
    int width = 4;
    if (version >= 2) {
        r.skip(static_cast<size_t>(c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]));
        if (!header(&version, c)) return nullptr;
        width = 8;
    }
    if (c[4] < 1) return nullptr;
    std::vector<int64_t> times(static_cast<size_t>(c[3]));
    std::vector<int> idx(static_cast<size_t>(c[3]));
    for (auto& t : times) t = r.be(width);
    for (auto& i : idx) i = static_cast<int>(r.be(1));
    std::vector<int> utoff(static_cast<size_t>(c[4]));
    for (auto& o : utoff) {
        o = static_cast<int>(r.be(4));
        r.skip(2);
    }
    r.skip(static_cast<size_t>(c[5] + c[2] * (width + 4) + c[1] + c[0]));
    if (!r.ok) return nullptr;
    std::shared_ptr<TimeZone> z(new TimeZone());
    z->name_ = name;
    z->initial_offset_ = utoff[0];
    for (size_t i = 0; i < times.size(); ++i) {
        if (idx[i] >= static_cast<int>(utoff.size())) return nullptr;
        if (!z->times_.empty() && times[i] <= z->times_.back()) return nullptr;
        z->times_.push_back(times[i]);
        z->offsets_.push_back(utoff[static_cast<size_t>(idx[i])]);
    }
    if (version >= 2 && r.pos < bytes.size() && bytes[r.pos] == '\n') {
        const size_t start = r.pos + 1;
        const size_t end = std::string(bytes.begin() + static_cast<long>(start), bytes.end()).find('\n');
        if (end != std::string::npos) z->extendWithRule(string(std::string_view(bytes.data() + start, end)));
    }
    return z;
}

void TimeZone::extendWithRule(const string& footer) {
    RuleParser p{footer.c_str()};
    int64_t std_off = 0, dst_off = 0;
    if (!p.name() || !p.hms(&std_off)) return;
    std_off = -std_off;  // the rule counts west of UTC
    if (*p.p == 0) {
        if (times_.empty()) initial_offset_ = static_cast<int>(std_off);
        return;
    }
    if (!p.name()) return;
    dst_off = std_off + 3600;
    if (*p.p != ',' && *p.p) {
        if (!p.hms(&dst_off)) return;
        dst_off = -dst_off;
    }
    if (*p.p != ',') return;
    ++p.p;
    int m1, w1, d1, m2, w2, d2;
    int64_t t1, t2;
    if (!p.date(&m1, &w1, &d1, &t1) || *p.p++ != ',' || !p.date(&m2, &w2, &d2, &t2)) return;
    const int64_t last = times_.empty() ? INT64_MIN : times_.back();
    const int first_year = times_.empty() ? 1970 : civil_from_local(last).year;
    for (int y = first_year; y <= kLastRuleYear; ++y) {
        int64_t on = rule_day(y, m1, w1, d1) * 86400 + t1 - std_off;
        int64_t off = rule_day(y, m2, w2, d2) * 86400 + t2 - dst_off;
        std::pair<int64_t, int64_t> a{on, dst_off}, b{off, std_off};
        if (b.first < a.first) std::swap(a, b);
        for (const auto& [t, o] : {a, b}) {
            if (!times_.empty() && t <= times_.back()) continue;
            times_.push_back(t);
            offsets_.push_back(static_cast<int>(o));
        }
    }
}

std::shared_ptr<const TimeZone> TimeZone::find(const string& name) {
    if (!plain_zone_name(name)) return nullptr;
    zones_lock().p();
    auto it = zones().find(name);
    std::shared_ptr<const TimeZone> z = it == zones().end() ? nullptr : it->second;
    zones_lock().v();
    if (z) return z;
    std::vector<char> bytes;
    if (read_file(directory() + "/" + name, &bytes)) z = fromBytes(name, bytes);
    if (!z && (name == "UTC" || name == "Etc/UTC")) {
        std::shared_ptr<TimeZone> utc(new TimeZone());
        utc->name_ = name;
        z = utc;
    }
    if (!z) return nullptr;
    zones_lock().p();
    auto [slot, fresh] = zones().emplace(name, z);
    z = slot->second;
    zones_lock().v();
    return z;
}

string TimeZone::localName() {
    if (const char* tz = ::getenv("TZ"); tz && *tz) {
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
    auto it = std::upper_bound(times_.begin(), times_.end(), t);
    if (it == times_.begin()) return initial_offset_;
    return offsets_[static_cast<size_t>(it - times_.begin() - 1)];
}

int64_t TimeZone::lastTransition(int64_t t) const {
    auto it = std::upper_bound(times_.begin(), times_.end(), t);
    return it == times_.begin() ? INT64_MIN : *(it - 1);
}

int64_t TimeZone::toUtc(int64_t local) const {
    // Offsets change at most once within a day on either side of a wall-clock time.
    const int before = offsetAt(local - 86400 - 43200);
    const int after = offsetAt(local + 86400 + 43200);
    int64_t best = INT64_MAX;
    for (int off : {before, after, offsetAt(local)}) {
        const int64_t u = local - off;
        if (toLocal(u) == local) best = std::min(best, u);
    }
    if (best != INT64_MAX) return best;
    // A gap: the wall clock jumps over local at the last transition up to local read with the offset before.
    const int64_t t = lastTransition(local - before);
    return t == INT64_MIN ? local - before : t;
}
