// The accounting summary over history files.
#include "client/OxSummary.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "log/Log.h"

namespace {

// A line must hold at least this many tab-separated fields: 0 to 9 are texts, 10 to 13 numbers, 14
// the hosts, 15 and 16 numbers, 17 the consumables. Whatever follows field 17 is kept unsplit as
// the detail text.
constexpr int kHistoryFields = 18;

// Sums and differences of the file's figures stop at the 64-bit bounds: a damaged or hostile history file
// gives a wrong row, not an overflow.
int64_t sat_add(int64_t a, int64_t b) {
    int64_t r = 0;
    // An addition can overflow only when both operands have the same sign, so the sign of b alone
    // tells which bound was passed.
    return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}
int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r = 0;
    // A subtraction can overflow only when the signs differ, so a negative b means the upper bound
    // was passed: 5 - INT64_MIN gives INT64_MAX.
    return __builtin_sub_overflow(a, b, &r) ? (b < 0 ? INT64_MAX : INT64_MIN) : r;
}

// The figures of one row of the report.
struct Totals {
    // addStep leaves jobs alone, since one step cannot tell whether its job was already counted;
    // JobBatch::flush raises it.
    int64_t jobs = 0, steps = 0, cpu = 0, wall = 0;
    // Over the steps that ran (were dispatched).
    int64_t ran = 0;
    int64_t sumQueue = 0, sumReal = 0, sumCpu = 0;
    int64_t maxQueue = 0, maxReal = 0, maxCpu = 0;
    // The minima mean something once ran is above 0; until then they stay 0 and print as zero
    // times.
    int64_t minQueue = 0, minReal = 0, minCpu = 0;

    void addStep(const HistoryRecord& r) {
        ++steps;
        cpu = sat_add(cpu, r.cpuSeconds);
        wall = sat_add(wall, r.wallSeconds);
        // A step that was never dispatched still counts in steps, cpu and wall, but has no queue
        // or run time, so it stays out of the averages, maxima and minima.
        if (r.dispatchDate <= 0) return;
        // A queue date later than the dispatch date gives 0 rather than a negative wait.
        const int64_t queue = std::max<int64_t>(0, sat_sub(r.dispatchDate, r.queueDate));
        // Plain subtraction cannot overflow here: the dispatch date is above 0 at this point and
        // the completion date is larger still.
        const int64_t real = r.completionDate > r.dispatchDate ? r.completionDate - r.dispatchDate : 0;
        // The first dispatched step seeds the minima; otherwise their initial 0 would win every
        // later comparison.
        if (ran == 0) {
            minQueue = queue;
            minReal = real;
            minCpu = r.cpuSeconds;
        }
        ++ran;
        sumQueue = sat_add(sumQueue, queue);
        sumReal = sat_add(sumReal, real);
        sumCpu = sat_add(sumCpu, r.cpuSeconds);
        maxQueue = std::max(maxQueue, queue);
        maxReal = std::max(maxReal, real);
        maxCpu = std::max(maxCpu, r.cpuSeconds);
        minQueue = std::min(minQueue, queue);
        minReal = std::min(minReal, real);
        minCpu = std::min(minCpu, r.cpuSeconds);
    }
};

// One line of a section's table. The map key gives the order, this holds the text and the figures.
struct Row {
    std::string shown;  // the key as printed (dates differ from their sort key)
    Totals totals;
};

struct Section {
    unsigned bit;
    const char* heading;
};
// The order here is the print order, and a section's index is also its index in Report::rows and
// JobBatch::seen_, so the three must stay in step.
constexpr std::array<Section, 11> kSections = {{{kSectionUser, "User"},
                                                {kSectionGroup, "Group"},
                                                {kSectionClass, "Class"},
                                                {kSectionAccount, "Account"},
                                                {kSectionUnixGroup, "UnixGroup"},
                                                {kSectionDay, "Day"},
                                                {kSectionWeek, "Week"},
                                                {kSectionMonth, "Month"},
                                                {kSectionJobId, "JobID"},
                                                {kSectionJobName, "JobName"},
                                                {kSectionAllocated, "Allocated"}}};

// The report gathered over the files of one command: rows per section, sorted by key. Its size follows the
// distinct keys, not the lines read.
struct Report {
    std::array<std::map<std::string, Row, std::less<>>, kSections.size()> rows;
    // Each selected step is added here once, however many rows it goes to. A step on two hosts
    // counts in two Allocated rows, so the rows can add up to more than the TOTAL line.
    Totals total;
    unsigned reportBits = kSummaryResource;
    // 15 is User, Group, Class and Account (1 + 2 + 4 + 8). Both masks are replaced at each
    // oxsummary call that opens its file.
    unsigned sectionBits = 15;
    bool any = false;
};
// The one report shared by JobBatch::flush, which fills it, oxsummary, which sets its masks, and
// display_lists, which prints and resets it. Several oxsummary calls therefore add up until the
// next display_lists.
Report& report() {
    static Report r;
    return r;
}

// ---- reading ----

// Undoes the history's %XX escapes.
void unescape_into(std::string_view field, std::string& out) {
    out.clear();
    // Most of the work is avoided for a field without a percent sign: it is copied whole into the
    // buffer out already owns.
    if (field.find('%') == std::string_view::npos) {
        out.assign(field);
        return;
    }
    for (size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        // Both digits must lie inside the field, so a percent sign that starts no full escape is
        // kept as it stands: "%41" becomes "A", while "50%" and "%4" are unchanged. The casts are
        // needed because isxdigit is undefined for negative char values.
        if (c == '%' && i + 2 < field.size() && std::isxdigit(static_cast<unsigned char>(field[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(field[i + 2]))) {
            const char hex[3] = {field[i + 1], field[i + 2], 0};
            out += static_cast<char>(std::strtol(hex, nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
}

// Reads a whole field as a decimal number: an optional minus sign, then digits and nothing else,
// so blanks or a plus sign are refused. On failure out keeps its old value.
bool parse_int(std::string_view field, int64_t& out) {
    // The longest number that fits, -9223372036854775808, has 20 characters.
    if (field.empty() || field.size() > 20) return false;
    size_t i = 0;
    bool negative = false;
    if (field[0] == '-') {
        negative = true;
        i = 1;
        if (field.size() == 1) return false;
    }
    // A number past the 64-bit range does not read (the line is damaged).
    const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
    uint64_t v = 0;
    for (; i < field.size(); ++i) {
        const char c = field[i];
        if (c < '0' || c > '9') return false;
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying that v * 10 + d stays within the limit. With the positive limit
        // 9223372036854775807, v = 922337203685477580 accepts the digit 7, but for 8 the right
        // side drops to 922337203685477579 and the number is refused.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    // The negation is done on the unsigned value, where it wraps by definition, so the lowest
    // 64-bit number is reached without signed overflow.
    out = static_cast<int64_t>(negative ? 0 - v : v);
    return true;
}

// Splits a history line into the record; false when it has too few fields or a number does not read.
bool parse_line(std::string_view line, HistoryRecord& r) {
    // The fields are views into the caller's line buffer; nothing is copied until the line is
    // known to have enough of them.
    std::array<std::string_view, kHistoryFields> f;
    size_t start = 0;
    for (int k = 0; k < kHistoryFields; ++k) {
        if (start > line.size()) return false;
        const size_t tab = line.find('\t', start);
        const bool last = k == kHistoryFields - 1;
        // The last required field may run to the end of the line. Setting start one past the end
        // then marks that there is no detail part, whereas a tab after the last field leaves start
        // within the line.
        if (tab == std::string_view::npos) {
            if (!last) return false;
            f[k] = line.substr(start);
            start = line.size() + 1;
        } else {
            f[k] = line.substr(start, tab - start);
            start = tab + 1;
        }
    }
    // The pointers stand in the order of fields 0 to 9 on the line, so a change to one order needs
    // the same change to the other.
    std::string* text[] = {&r.jobId, &r.jobName, &r.stepId,    &r.stepName, &r.owner,
                           &r.unixGroup, &r.group, &r.className, &r.account,  &r.submitHost};
    // Escapes are undone after the split, so a tab written as %09 inside a name does not separate
    // fields.
    for (int k = 0; k < 10; ++k) unescape_into(f[k], *text[k]);
    // A failure here leaves r partly overwritten. That does no harm to a reused record, because a
    // successful parse sets every member again, detail included.
    if (!parse_int(f[10], r.queueDate) || !parse_int(f[11], r.dispatchDate) ||
        !parse_int(f[12], r.completionDate) || !parse_int(f[13], r.completionCode) ||
        !parse_int(f[15], r.cpuSeconds) || !parse_int(f[16], r.wallSeconds))
        return false;
    unescape_into(f[14], r.hosts);
    unescape_into(f[17], r.consumables);
    if (start <= line.size())
        unescape_into(line.substr(start), r.detail);
    else
        r.detail.clear();
    // The job id decides where one job ends and the next begins, so a line without it, or without
    // a step id, counts as damaged.
    return !r.jobId.empty() && !r.stepId.empty();
}

// The pointers are borrowed from the oxsummary arguments and must outlive the JobBatch that holds
// them. A null or empty text selects everything; times must point to four entries.
struct Selection {
    const char* group;
    const char* unixgroup;
    const char* user;
    const char* className;
    const char* allocated;
    const char* allocatedWithDomain;
    const char* job;
    const time_t* times;
};

bool set(const char* s) { return s && *s; }

// Compares whole blank-separated names, so "node1" does not match a step that ran on "node10".
bool has_host(const std::string& hosts, const char* name) {
    const size_t n = std::strlen(name);
    size_t pos = 0;
    while (pos <= hosts.size()) {
        size_t end = hosts.find(' ', pos);
        if (end == std::string::npos) end = hosts.size();
        if (end - pos == n && hosts.compare(pos, n, name) == 0) return true;
        pos = end + 1;
    }
    return false;
}

// Both ends are inclusive and a zero end is open.
bool in_range(int64_t t, time_t from, time_t to) { return (from == 0 || t >= from) && (to == 0 || t <= to); }

// The step's own selection (the date ranges are the job's: see flush_job).
bool selected(const HistoryRecord& r, const Selection& s) {
    if (set(s.user) && r.owner != s.user) return false;
    if (set(s.group) && r.group != s.group) return false;
    if (set(s.unixgroup) && r.unixGroup != s.unixgroup) return false;
    if (set(s.className) && r.className != s.className) return false;
    if (set(s.job) && r.jobId != s.job) return false;
    // Either form of the host name will do. The form with the domain is consulted only when
    // allocated itself is set.
    if (set(s.allocated) && !has_host(r.hosts, s.allocated) &&
        !(set(s.allocatedWithDomain) && has_host(r.hosts, s.allocatedWithDomain)))
        return false;
    return true;
}

struct tm local_day(int64_t t) {
    const time_t when = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&when, &tm);
    return tm;
}

// The sort key and the shown text of a step's row in a date section (by its completion date). Local time
// is worked out once per hour of the clock (offsets change only on whole hours here), since history lines
// come mostly in time order and the conversion is the slow part of a large summary.
void date_key_uncached(unsigned bit, int64_t when, std::string& key, std::string& shown);

void date_key(unsigned bit, int64_t when, std::string& key, std::string& shown) {
    struct Cached {
        // No time divided by 3600 can give this value, so an unused slot never matches.
        int64_t hour = INT64_MIN;
        std::string key, shown;
    };
    // Each date section has its own slot because one step asks for all of its enabled date
    // sections in turn, and the different texts would push each other out of a shared one.
    static Cached cache[3];  // day, week, month
    Cached& c = cache[bit == kSectionDay ? 0 : bit == kSectionWeek ? 1 : 2];
    // Division truncates towards zero, which would put the hours on both sides of 1970 into one
    // slot. This form gives -1 for -1 down to -3600, and -2 for -3601.
    const int64_t hour = when >= 0 ? when / 3600 : (when + 1) / 3600 - 1;  // rounded down
    if (c.hour != hour) {
        date_key_uncached(bit, when, c.key, c.shown);
        c.hour = hour;
    }
    key = c.key;
    shown = c.shown;
}

void date_key_uncached(unsigned bit, int64_t when, std::string& key, std::string& shown) {
    struct tm tm = local_day(when);
    char k[32], s[48];
    // tm_wday is 0 on Sunday, so Sunday goes back 6 days and Monday none.
    if (bit == kSectionWeek) {
        // Weeks begin on Monday.
        const int back = (tm.tm_wday + 6) % 7;
        // The day may become zero or negative; mktime carries it into the month before. Wednesday
        // 1 May 2024 goes back 2 days to day -1, which becomes 29 April.
        tm.tm_mday -= back;
        tm.tm_hour = 12;  // away from a daylight-saving edge
        // The Monday may lie on the other side of a clock change from the step, so mktime has to
        // work out the offset anew.
        tm.tm_isdst = -1;
        std::mktime(&tm);
    }
    // A year far in the future passes the range of an int once 1900 is added.
    const long long year = tm.tm_year + 1900LL;
    if (bit == kSectionMonth) {
        // The key has the year first so that sorting the text sorts by time; the shown text has
        // the month first.
        std::snprintf(k, sizeof k, "%04lld%02d", year, tm.tm_mon + 1);
        std::snprintf(s, sizeof s, "%02d/%04lld", tm.tm_mon + 1, year);
    } else {
        std::snprintf(k, sizeof k, "%04lld%02d%02d", year, tm.tm_mon + 1, tm.tm_mday);
        std::snprintf(s, sizeof s, "%02d/%02d/%04lld", tm.tm_mon + 1, tm.tm_mday, year);
    }
    key = k;
    shown = bit == kSectionWeek ? std::string("Week of ") + s : s;
}

// The rows of one section a step counts in (several for a step on several hosts).
void section_keys(unsigned bit, const HistoryRecord& r, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    auto plain = [&](const std::string& v) { out.emplace_back(v, v); };
    switch (bit) {
        case kSectionUser: plain(r.owner); break;
        case kSectionGroup: plain(r.group); break;
        case kSectionClass: plain(r.className); break;
        case kSectionAccount: plain(r.account); break;
        case kSectionUnixGroup: plain(r.unixGroup); break;
        case kSectionJobId: plain(r.jobId); break;
        case kSectionJobName: plain(r.jobName); break;
        case kSectionAllocated: {
            // Empty pieces between repeated blanks are skipped. A step without hosts gets one
            // empty key, so that it still has a row in the section.
            size_t pos = 0;
            while (pos < r.hosts.size()) {
                size_t end = r.hosts.find(' ', pos);
                if (end == std::string::npos) end = r.hosts.size();
                if (end > pos) plain(r.hosts.substr(pos, end - pos));
                pos = end + 1;
            }
            if (out.empty()) plain("");
            break;
        }
        // The remaining sections are Day, Week and Month, whose shown text differs from the key.
        default: {
            std::string key, shown;
            date_key(bit, r.completionDate, key, shown);
            out.emplace_back(std::move(key), std::move(shown));
        }
    }
    // Only the shown text is replaced. The key stays empty, which sorts the row first and keeps it
    // apart from a real name spelled "(none)".
    for (auto& kv : out)
        if (kv.second.empty()) kv.second = "(none)";
}

// Adds the selected steps of one job (its lines are consecutive in a history file) to the report, or prints
// them in the long form.
class JobBatch {
  public:
    // A null format falls back to ox_summary_format. The selection is copied, but the texts it
    // points to are not.
    JobBatch(const Selection& s, SummaryFormat format, int detail, bool longForm)
        : sel_(s), format_(format ? format : ox_summary_format), detail_(detail), long_(longForm) {}

    // Hands out the next record, reusing those of earlier jobs so that their string buffers are
    // not allocated again. The record still holds old contents, so the caller must overwrite it,
    // and the reference lasts until the next call at most.
    HistoryRecord& next() {
        if (used_ == steps_.size()) steps_.emplace_back();
        return steps_[used_++];
    }
    bool empty() const { return used_ == 0; }
    // Needs a non-empty batch: with used_ at 0 the index would wrap around.
    const std::string& jobId() const { return steps_[used_ - 1].jobId; }

    // Closes the current job and returns how many of its steps were selected. It has to see all
    // steps of the job together, since both the date ranges and the job counts depend on the whole
    // job.
    int flush() {
        const size_t n = used_;
        // Reset before the date test, so that the early return leaves an empty batch too. The
        // records themselves stay readable until next() hands them out again.
        used_ = 0;
        const time_t* t = sel_.times;
        // A job is reported when one of its steps falls in each date range.
        bool queued = t[0] == 0 && t[1] == 0, ended = t[2] == 0 && t[3] == 0;
        // The two ranges may be met by different steps, and steps that selected() refuses count
        // here as well. With times {100, 0, 0, 200}, a step queued at 150 and ended at 300 and
        // another queued at 50 and ended at 180 together pass the job.
        for (size_t i = 0; i < n; ++i) {
            queued = queued || in_range(steps_[i].queueDate, t[0], t[1]);
            ended = ended || in_range(steps_[i].completionDate, t[2], t[3]);
        }
        if (!queued || !ended) return 0;
        int count = 0;
        Report& rep = report();
        bool jobCounted = false;
        for (auto& seen : seen_) seen.clear();
        for (size_t i = 0; i < n; ++i) {
            const HistoryRecord& r = steps_[i];
            if (!selected(r, sel_)) continue;
            ++count;
            // The long form prints at once and leaves the gathered report untouched.
            if (long_) {
                format_(r, detail_);
                continue;
            }
            rep.any = true;
            // The job is counted at its first selected step, so a job with none adds nothing.
            if (!jobCounted) {
                ++rep.total.jobs;
                jobCounted = true;
            }
            rep.total.addStep(r);
            for (size_t k = 0; k < kSections.size(); ++k) {
                if (!(rep.sectionBits & kSections[k].bit)) continue;
                section_keys(kSections[k].bit, r, keys_);
                for (auto& [key, shown] : keys_) {
                    // Looked up before inserting, so that a new Row is built for a new key only.
                    auto it = rep.rows[k].find(key);
                    if (it == rep.rows[k].end()) it = rep.rows[k].emplace(key, Row{shown, {}}).first;
                    it->second.totals.addStep(r);
                    // A job counts once per row.
                    if (std::find(seen_[k].begin(), seen_[k].end(), key) == seen_[k].end()) {
                        // Two steps of one job under the same owner add 2 to that row's steps but
                        // 1 to its jobs.
                        seen_[k].push_back(key);
                        ++it->second.totals.jobs;
                    }
                }
            }
        }
        return count;
    }

  private:
    Selection sel_;
    SummaryFormat format_;
    int detail_;
    bool long_;
    std::vector<HistoryRecord> steps_;
    // Records below this index belong to the current job; those above it are spares.
    size_t used_ = 0;
    std::vector<std::pair<std::string, std::string>> keys_;
    std::array<std::vector<std::string>, kSections.size()> seen_;
};

// HISTORY comes first, then the file "history" under SPOOL. The result is empty when neither is
// set or no configuration is loaded, which oxsummary reports.
std::string default_history() {
    OxConfig* c = OxConfig::current();
    if (!c) return {};
    std::string h = c->get_string(Kw::HISTORY).c_str();
    if (h.empty() && !c->get_string(Kw::SPOOL).empty()) h = std::string(c->get_string(Kw::SPOOL).c_str()) + "/history";
    return h;
}

// ---- printing ----

std::string hms(int64_t seconds) {
    // Negative times print as zero. Hours are not folded into days: 90061 seconds print as
    // 25:01:01.
    if (seconds < 0) seconds = 0;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return buf;
}

// The numeric flag reaches the CPU columns alone; the other times in the tables go through hms.
std::string cpu_text(int64_t seconds, bool numeric) {
    return numeric ? std::to_string(seconds) : hms(seconds);
}

int64_t average(int64_t sum, int64_t n) {
    // Adding half of n rounds a non-negative sum to the nearest second: 7 over 2 gives (7 + 1) / 2
    // = 4. The sum may already stand at the 64-bit bound, so the addition is done in 128 bits.
    return n > 0 ? static_cast<int64_t>((static_cast<__int128>(sum) + n / 2) / n) : 0;
}

// Prints one section in one layout; which must be a single report bit, not a mask.
void print_table(const char* heading, const std::map<std::string, Row, std::less<>>& rows, const Totals& total,
                 unsigned which, bool numeric) {
    // The name column widens to the longest shown text, so that the figures stay aligned under
    // their headings.
    int width = 16;
    for (const auto& [key, row] : rows) width = std::max<int>(width, static_cast<int>(row.shown.size()));
    auto line = [&](const std::string& name, const Totals& t, bool head) {
        if (head) {
            if (which == kSummaryResource) {
                dprintfx(3, "%*s %6s %6s %14s %14s\n", width, heading, "Jobs", "Steps", "Job Cpu", "Wall Clock");
            } else {
                const char* p = which == kSummaryAvgThroughput ? "Avg" : which == kSummaryMaxThroughput ? "Max" : "Min";
                const std::string q = std::string(p) + "QueueTime", r = std::string(p) + "RealTime",
                                  c = std::string(p) + "CPUTime";
                dprintfx(3, "%*s %6s %6s %14s %14s %14s\n", width, heading, "Jobs", "Steps", q.c_str(), r.c_str(),
                         c.c_str());
            }
            return;
        }
        if (which == kSummaryResource) {
            dprintfx(3, "%*s %6lld %6lld %14s %14s\n", width, name.c_str(), static_cast<long long>(t.jobs),
                     static_cast<long long>(t.steps), cpu_text(t.cpu, numeric).c_str(), hms(t.wall).c_str());
            return;
        }
        int64_t q, r, c;
        if (which == kSummaryAvgThroughput) {
            q = average(t.sumQueue, t.ran);
            r = average(t.sumReal, t.ran);
            c = average(t.sumCpu, t.ran);
        } else if (which == kSummaryMaxThroughput) {
            q = t.maxQueue, r = t.maxReal, c = t.maxCpu;
        } else {
            q = t.minQueue, r = t.minReal, c = t.minCpu;
        }
        dprintfx(3, "%*s %6lld %6lld %14s %14s %14s\n", width, name.c_str(), static_cast<long long>(t.jobs),
                 static_cast<long long>(t.steps), hms(q).c_str(), hms(r).c_str(), cpu_text(c, numeric).c_str());
    };
    line("", total, true);
    for (const auto& [key, row] : rows) line(row.shown, row.totals, false);
    line("TOTAL", total, false);
    dprintfx(3, "\n");
}

bool valid_date(int month, int day, int year) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || year < 1970) return false;
    // The Gregorian rule: 2000 is a leap year, 2100 is not. The table holds 29 for February and
    // the next line cuts it to 28 in other years.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= (month == 2 && !leap ? 28 : kDays[month - 1]);
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void ox_summary_format(const HistoryRecord& r, int detail) {
    auto label = [](const char* name, const std::string& value) {
        dprintfx(3, "%19s: %s\n", name, value.c_str());
    };
    // A date of zero or below prints as blank, as for a step that was never dispatched.
    auto date = [](int64_t t) -> std::string {
        if (t <= 0) return "";
        const time_t when = static_cast<time_t>(t);
        char buf[64];
        struct tm tm {};
        localtime_r(&when, &tm);
        std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
        return buf;
    };
    dprintfx(3, "=============== Step %s ===============\n", r.stepId.c_str());
    label("Job Id", r.jobId);
    label("Job Name", r.jobName);
    label("Step Name", r.stepName);
    label("Owner", r.owner);
    label("Unix Group", r.unixGroup);
    label("Group", r.group);
    label("Class", r.className);
    label("Account", r.account);
    label("Submit Host", r.submitHost);
    label("Queue Date", date(r.queueDate));
    label("Dispatch Date", date(r.dispatchDate));
    label("Completion Date", date(r.completionDate));
    label("Completion Code", std::to_string(r.completionCode));
    label("Allocated Hosts", r.hosts);
    label("Step Cpu", hms(r.cpuSeconds));
    label("Wall Clock", hms(r.wallSeconds));
    label("Consumables", r.consumables);
    if (detail & kSummaryDetail) {
        size_t pos = 0;
        for (const char* name : kHistoryDetailLabels) {
            std::string value;
            // The labels are printed even when the values run out. For a detail text "5", tab,
            // "2", the first two labels get 5 and 2, pos then stands one past the end, and the
            // rest stay blank.
            if (pos <= r.detail.size() && !r.detail.empty()) {
                size_t end = r.detail.find('\t', pos);
                if (end == std::string::npos) end = r.detail.size();
                value = r.detail.substr(pos, end - pos);
                pos = end + 1;
            }
            label(name, value);
        }
    }
    dprintfx(3, "\n");
}

int oxsummary(const char* file, SummaryFormat format, int detail, const char* group, const char* unixgroup,
              const char* user, const char* className, const char* allocated, const char* allocatedWithDomain,
              const char* job, unsigned reportBits, unsigned sectionBits, const time_t times[4], int /*fixed*/,
              int longForm) {
    static constexpr time_t kNoTimes[4] = {0, 0, 0, 0};
    const std::string path = set(file) ? std::string(file) : default_history();
    if (path.empty()) {
        dprintfx(3, "oxsummary: No history file is named and HISTORY and SPOOL are not configured.\n");
        return -1;
    }
    // The "e" closes the file in any program this process starts with exec.
    FILE* in = std::fopen(path.c_str(), "re");
    if (!in) {
        dprintfx(3, "oxsummary: Cannot open the history file %s: %s.\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    Report& rep = report();
    // The masks are set before reading because flush gathers rows for the enabled sections alone.
    // With several files, those of the latest call decide what display_lists prints.
    rep.reportBits = reportBits;
    rep.sectionBits = sectionBits;
    const Selection sel{group, unixgroup, user, className, allocated, allocatedWithDomain, job,
                        times ? times : kNoTimes};
    // The batch lives for one call, so a job's lines must be in the same file to count as one job.
    JobBatch batch(sel, format, detail, longForm != 0);
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    int64_t lineNo = 0, damaged = 0, firstDamaged = 0;
    int selectedSteps = 0;
    HistoryRecord scratch;
    // getline allocates and enlarges buf itself, hence the free below. It returns -1 both at the
    // end of the file and on an error, which ferror tells apart afterwards.
    while ((len = ::getline(&buf, &cap, in)) >= 0) {
        ++lineNo;
        // The view takes the length from getline, so a zero byte in a line does not cut it short.
        std::string_view line(buf, static_cast<size_t>(len));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;  // the header, or a comment
        if (!parse_line(line, scratch)) {
            // A damaged line is dropped without ending the current job, so the good lines around
            // it still count together.
            if (damaged++ == 0) firstDamaged = lineNo;
            continue;
        }
        // A new job id ends the one before.
        if (!batch.empty() && batch.jobId() != scratch.jobId) selectedSteps += batch.flush();
        std::swap(batch.next(), scratch);  // the batch's old record keeps its buffers for the next line
    }
    // Asked before fclose, after which the stream can no longer be used.
    const bool readError = std::ferror(in) != 0;
    std::free(buf);
    std::fclose(in);
    // The last job has no following line to end it. After a read error the steps read so far still
    // go into the report or are printed, although the call returns -1.
    if (!batch.empty()) selectedSteps += batch.flush();
    if (damaged)
        dprintfx(3, "oxsummary: %lld lines of %s cannot be read and were skipped (the first is line %lld).\n",
                 static_cast<long long>(damaged), path.c_str(), static_cast<long long>(firstDamaged));
    if (readError) {
        dprintfx(3, "oxsummary: Cannot read the history file %s.\n", path.c_str());
        return -1;
    }
    return selectedSteps;
}

void display_lists() {
    Report& rep = report();
    if (!rep.any) {
        dprintfx(3, "No job accounting records were selected.\n");
    } else {
        // This bit selects no table of its own; it changes how the CPU figures of the others are
        // printed.
        const bool numeric = rep.reportBits & kSummaryNumeric;
        static constexpr unsigned kReports[] = {kSummaryResource, kSummaryAvgThroughput, kSummaryMaxThroughput,
                                                kSummaryMinThroughput};
        for (size_t k = 0; k < kSections.size(); ++k) {
            if (!(rep.sectionBits & kSections[k].bit)) continue;
            for (unsigned which : kReports)
                if (rep.reportBits & which) print_table(kSections[k].heading, rep.rows[k], rep.total, which, numeric);
        }
    }
    // Clears the rows, the totals and the masks, so that the next oxsummary call starts a new
    // report.
    rep = Report{};
}

int get_start_date(const char* text, const char* shown, const char* /*keyword*/, std::string* buffer,
                   const char* program) {
    const std::string_view t = text ? text : "";
    // The time of day is saved before buffer is overwritten; a buffer too short to hold one means
    // midnight.
    const std::string tail = buffer->size() >= 6 ? buffer->substr(buffer->size() - 6) : "000000";
    // More than 8 digits are needed to count as seconds. A shorter run of digits goes on to the
    // date form, where it fails for want of slashes.
    if (all_digits(t) && t.find('/') == std::string_view::npos && t.size() > 8) {
        // Seconds since 1970: exact, no time of day added.
        *buffer = std::string("@").append(t);
        return 0;
    }
    int month = 0, day = 0, year = 0;
    char slash1 = 0, slash2 = 0;
    int used = 0;
    const std::string s(t);
    // The %n position must equal the length of the text, so anything after the year is refused.
    if (std::sscanf(s.c_str(), "%2d%c%2d%c%4d%n", &month, &slash1, &day, &slash2, &year, &used) == 5 &&
        slash1 == '/' && slash2 == '/' && used == static_cast<int>(s.size())) {
        // Two year digits below 69 mean the 2000s: 68 gives 2068 and 70 gives 1970, while 69 gives
        // 1969, which valid_date refuses. A year of any other length but four is set to 0 and
        // refused the same way.
        const size_t yearDigits = s.size() - s.rfind('/') - 1;
        if (yearDigits == 2)
            year += year < 69 ? 2000 : 1900;
        else if (yearDigits != 4)
            year = 0;
        if (valid_date(month, day, year)) {
            char date[40];
            // Writes the MMDDYYYY part that time_cvt expects ahead of hhmmss: "5/1/24" with the
            // tail 235959 becomes 05012024235959.
            std::snprintf(date, sizeof date, "%02d%02d%04d", month, day, year);
            *buffer = std::string(date) + tail;
            return 0;
        }
    }
    dprintfx(3, "%s: \"%s\" is not a date: give MM/DD/YYYY, MM/DD/YY or a number of seconds since 1970.\n",
             program ? program : "oxsummary", shown ? shown : s.c_str());
    return 1;
}

time_t time_cvt(const std::string& buffer, const char* /*keyword*/, const char* /*program*/) {
    // The "@" form comes from get_start_date and holds plain seconds, so no time zone is applied.
    if (!buffer.empty() && buffer[0] == '@') {
        int64_t v = 0;
        return parse_int(std::string_view(buffer).substr(1), v) && v >= 0 ? static_cast<time_t>(v) : -1;
    }
    // Month, day, four-digit year, hour, minute and second make exactly 14 digits; with digits
    // alone, none of the parts can be negative.
    if (buffer.size() != 14 || !all_digits(buffer)) return -1;
    auto num = [&](size_t pos, size_t n) { return std::atoi(buffer.substr(pos, n).c_str()); };
    struct tm tm {};
    tm.tm_mon = num(0, 2) - 1;
    tm.tm_mday = num(2, 2);
    tm.tm_year = num(4, 4) - 1900;
    tm.tm_hour = num(8, 2);
    tm.tm_min = num(10, 2);
    tm.tm_sec = num(12, 2);
    // Lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    // Checked here because mktime does not refuse values out of range: it would turn hour 25 into
    // 1 o'clock of the next day.
    if (!valid_date(tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900) || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return -1;
    const time_t t = std::mktime(&tm);
    return t < 0 ? -1 : t;
}

std::string getDomain() {
    char host[1025] = {0};
    // One byte less than the buffer is offered, so the name stays terminated even when it is cut.
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    std::string name = host;
    // A short host name holds no domain, so the resolver is asked for the canonical name. If that
    // fails, the short name stays and the result is empty.
    if (name.find('.') == std::string::npos) {
        struct addrinfo hints {};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_family = AF_UNSPEC;
        struct addrinfo* res = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            if (res->ai_canonname) name = res->ai_canonname;
            ::freeaddrinfo(res);
        }
    }
    // Everything after the first dot is the domain: "node1.lab.example" gives "lab.example".
    const size_t dot = name.find('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}
