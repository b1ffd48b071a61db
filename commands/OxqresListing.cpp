// oxqres's listings: see commands/OxqresListing.h.
#include "commands/OxqresListing.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "client/ListingFormats.h"
#include "client/OxReservation.h"
#include "commands/CommandFrame.h"
#include "commands/DisplayRecord.h"
#include "log/Log.h"
#include "log/TextFormat.h"
#include "machine/RecurringSchedule.h"
#include "machine/Reservation.h"
#include "thread/Clock.h"

namespace oxqres {

// The one set of options for the process, built on first use. The listings also write to it:
// take_entry removes requested entries from its list, and the record counts are stored here.
QresOptions& options() {
    static QresOptions o;
    return o;
}

namespace {

// The columns of the standard table in print order. Widths set while gathering or printing the
// header stay in force for the separator and the rows, so these steps share this array.
DISPLAY_RECORD dispRecs[7];

// A finished row, kept until mode 4 prints it. The texts are copies, while state points to a
// string literal from reservation_state_string and needs no owner.
struct RES_STD_RECORD {
    std::string id, owner;
    const char* state = "";
    std::string start;
    int duration = 0, nodes = 0, cnodes = 0;
};
std::vector<RES_STD_RECORD> g_rows;
// Tells mode 4 that mode 8 has already walked the objects, so that it does not call next() through
// the list again.
bool g_gathered = false;

// Local time in a fixed 11 characters, the width given to the Start Time column: 5 March, 09:07
// becomes " 3/5  09:07", with the month padded on the left and the day on the right.
std::string occurrence_start_text(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tmv {};
    localtime_r(&tt, &tmv);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                  tmv.tm_min);
    return buf;
}

std::string time_text(int64_t t) {
    char buf[kNlsTimeSize];
    return NLS_Time_r(buf, static_cast<time_t>(t));
}

// The occurrence number in an id. The -1 set beforehand is what callers take to mean that the id
// names no occurrence.
int occurrence_of(const std::string& id) {
    int oid = -1;
    cut_occurrence_id(string(id.c_str()), &oid);
    return oid;
}

// The id without its occurrence number, so that entries for different occurrences of one
// reservation compare equal.
std::string plain_id(const std::string& id) {
    return std::string(cut_occurrence_id(string(id.c_str())).view());
}

// "base.n", the id of occurrence n. (Appending keeps clear of a false -Wrestrict of GCC 12 on operator+.)
std::string with_oid(std::string base, int n) {
    base += '.';
    base += std::to_string(n);
    return base;
}

std::string prefixed(const char* lead, const std::string& text) {
    std::string out(lead);
    out += text;
    return out;
}

// With -R: takes out of the requested list the first entry that names the object's reservation.
bool take_entry(Reservation* r, std::string* entry) {
    auto& list = options().reservationlist_with_oid;
    string full(r->current()->reservation_id_);
    int oid = -1;
    if (parseReservationIdType(full.c_str()) == RID_OCCURRENCE)
        formFullRid(full, oid);
    else
        formFullRid(full);
    // Both sides are compared without occurrence numbers; the number the user asked for stays in
    // *entry, where the callers read it with occurrence_of.
    const std::string want = plain_id(std::string(full.view()));
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (plain_id(*it) == want) {
            *entry = *it;
            // Removing the match lets a second call for the same object find its next entry, and
            // an empty list tells the walks that they can stop. When nothing matches, *entry keeps
            // its old value.
            list.erase(it);
            return true;
        }
    }
    return false;
}

bool cancelled(Reservation* r, int oid) {
    for (int i = 0; i < r->cancelled_occurrences_.size(); ++i)
        if (r->cancelled_occurrences_[i] == oid) return true;
    return false;
}

std::vector<std::string> names(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].view());
    return out;
}

void print_line(const std::string& line) {
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

// One row of the standard table for the object (entry: the -R entry it was matched to, empty for none).
void gather_row(Reservation* r, const std::string& entry) {
    QresOptions& o = options();
    Reservation* cur = r->current();
    const bool recurs = r->isRecurring();
    if (o.b_option) {
        // A recurring reservation is kept while its expiration lies after the begin time. Another
        // one must end after it, counted in whole minutes: start 10000 with 3659 seconds ends at
        // 13600, so a begin time of 13600 drops it.
        const bool keep =
            recurs ? (r->expiration_ == -1 || o.begin_time_int < r->expiration_)
                   : cur->start_time_ + 60 * static_cast<int64_t>(r->duration_ / 60) > o.begin_time_int;
        if (!keep) return;
    }
    if (o.e_option && cur->start_time_ >= o.end_time_int) return;

    RES_STD_RECORD row;
    // With -W the limit passed is 0 instead of 24, and the ID and Owner columns are then resized
    // below to take the longer texts.
    const std::string shortId =
        std::string(trunc_reservation_id(cur->reservation_id_.c_str(), o.W_option ? 0 : 24).view());
    row.id = shortId;
    row.state = reservation_state_string(cur->state_, 0);
    row.start = occurrence_start_text(cur->start_time_);
    row.duration = cur->duration_ / 60;
    bool included = true;
    if (o.R_option && recurs) {
        // R is the occurrence asked for and F the one the object currently stands for; -1 in
        // either means no number was given.
        const int R = entry.empty() ? -1 : occurrence_of(entry);
        const int F = occurrence_of(std::string(cur->reservation_id_.view()));
        if (R != -1) {
            const std::string base = std::string(
                trunc_reservation_id(cut_occurrence_id(cur->reservation_id_).c_str(), o.W_option ? 0 : 24)
                    .view());
            row.id = with_oid(base, R);
        }
        // When both numbers are known and differ, as with a request for 5 while the current
        // occurrence is 2, the row is rebuilt from the reservation itself and from the schedule's
        // time for R. Otherwise the values of the current occurrence stay.
        if (!(R == -1 || F == -1 || R == F)) {
            const int64_t t = r->recurringSchedule().timeAtIndex(R);
            row.state = reservation_state_string(r->state_, 0);
            row.start = occurrence_start_text(t);
            row.duration = r->duration_ / 60;
            // An occurrence the schedule gives no time for, or one that starts after the
            // expiration, gets no row. An expiration of -1 means there is none, and a start
            // exactly at the expiration still counts.
            included = t >= 0 && (r->expiration_ == -1 || t <= r->expiration_);
        }
    }
    row.nodes = r->reserved_nodes_.size();
    row.owner = std::string(r->owner_.view());
    row.cnodes = r->tl_cnodes_;
    if (o.W_option) {
        resize_disp_rec(&dispRecs[0], row.id.c_str());
        resize_disp_rec(&dispRecs[1], row.owner.c_str());
    }
    if (included) g_rows.push_back(row);
}

// Builds the rows from the object chain. Without -R each object gives one row. With -R an object
// gives one row for each entry that names it, so entries for occurrences 3 and 5 of one
// reservation give two rows; an object without a match gets a row with an empty entry.
void gather(Reservation* first, const NextObject& next) {
    QresOptions& o = options();
    g_rows.clear();
    Reservation* obj = first;
    std::string entry;
    if (obj && o.R_option) take_entry(obj, &entry);
    while (obj) {
        gather_row(obj, entry);
        if (!o.R_option) {
            obj = next();
            continue;
        }
        // A further entry for the same object: go round again with the new entry and without
        // moving on.
        if (take_entry(obj, &entry)) continue;
        // Once the last requested entry is used up, the remaining objects need not be fetched.
        if (o.reservationlist_with_oid.empty()) break;
        obj = next();
        // Cleared because take_entry leaves the string alone when it finds nothing, and the
        // previous object's occurrence number would otherwise be applied to this one.
        entry.clear();
        if (obj) take_entry(obj, &entry);
    }
    o.res_rec_size = static_cast<int>(g_rows.size());
    g_gathered = true;
}

// The C-nodes column is the last record, so leaving it out is just a shorter count.
int columns() {
    return options().torusline ? 7 : 6;
}

}  // namespace

// Mode 0 gives the short code, other modes the long word. The state is the index into both tables,
// so their order must follow the state values; a number outside 0 to 5 gives "U" or "UNDEFINED".
const char* reservation_state_string(int state, int mode) {
    static const char* const kShort[] = {"W", "S", "A", "AS", "CA", "C"};
    static const char* const kLong[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    if (state < 0 || state > 5) return mode == 0 ? "U" : "UNDEFINED";
    return mode == 0 ? kShort[state] : kLong[state];
}

std::string chop_domain(const std::string& name, int kind) {
    // Kind 4 is a machine name and keeps what precedes the first dot: "node1.dom.com" becomes
    // "node1". A name without a dot is returned whole, since substr accepts npos as the length.
    if (kind == 4) return name.substr(0, name.find('.'));
    if (kind != 8) return name;
    const size_t last = name.rfind('.');
    // A dot at position 0 has to be excluded here: last - 1 would wrap round and the next search
    // would start from the end of the name.
    if (last == std::string::npos || last == 0) return name;
    const size_t before = name.rfind('.', last - 1);
    if (before == std::string::npos) return name;
    // Kind 8 is a step id: the first label and the last two parts remain, so "host.dom.com.12.0"
    // becomes "host.12.0". For "host.12.0" the first dot is also the one before the last two
    // parts, and the name comes back unchanged.
    return name.substr(0, std::min(name.find('.'), before)) + name.substr(before);
}

// Needed before a standard listing starts: it gives the columns their initial headers and widths
// and drops earlier rows. It also clears g_gathered, which mode 4 leaves set. The 24 of the ID
// column matches the truncation length in gather_row.
void init_default_disp_recs() {
    set_disp_rec(&dispRecs[0], "ID", 52, 36, 24);
    set_disp_rec(&dispRecs[1], "Owner", 52, 37, 10);
    set_disp_rec(&dispRecs[2], "ST", 52, 38, 2);
    set_disp_rec(&dispRecs[3], "Start Time", 52, 39, 11);
    set_disp_rec(&dispRecs[4], "Duration", 52, 40, 8);
    set_disp_rec(&dispRecs[5], "#Nodes", 52, 41, 6);
    set_disp_rec(&dispRecs[6], "#TL C-nodes", 52, 42, 11);
    g_rows.clear();
    g_gathered = false;
}

// Each call does one stage: 8 gathers, 1 prints the header, 2 the separator and 4 the rows. With
// -W, gathering resizes columns, so mode 8 must come before mode 1 for header and rows to line up;
// the header resizes too, so it comes before modes 2 and 4.
void DisplayStandardList(int mode, Reservation* first, const NextObject& next) {
    string line, field;
    switch (mode) {
        case 1:
            for (int c = 0; c < columns(); ++c) {
                const char* header = disp_rec_header(&dispRecs[c]);
                // Fits the column to the header text, which comes from the display record and need
                // not have the length of the default title.
                resize_disp_rec(&dispRecs[c], header);
                print_with_width(field, &dispRecs[c], header, 0);
                if (c) line += " ";
                line += field;
            }
            print_line(line.c_str());
            return;
        case 2: {
            std::string dash = "-";
            char buf[8];
            std::snprintf(buf, sizeof buf, "%s", "-");
            for (int c = 0; c < columns(); ++c) {
                print_separator(field, &dispRecs[c], dash.c_str());
                if (c) line += " ";
                line += field;
            }
            print_line(line.c_str());
            return;
        }
        case 8:
            gather(first, next);
            return;
        case 4: {
            // Covers callers that skip mode 8; the rows are then gathered here, with the walk's
            // usual effect on the -R list.
            if (!g_gathered) gather(first, next);
            for (const RES_STD_RECORD& r : g_rows) {
                string out;
                // The number texts live in this array because texts holds only pointers, which
                // must stay valid until the row is printed.
                const std::string nums[] = {std::to_string(r.duration), std::to_string(r.nodes),
                                            std::to_string(r.cnodes)};
                const char* texts[] = {r.id.c_str(),    r.owner.c_str(), r.state,        r.start.c_str(),
                                       nums[0].c_str(), nums[1].c_str(), nums[2].c_str()};
                for (int c = 0; c < columns(); ++c) {
                    // Columns 0 to 3 are texts and 4 to 6 numbers, which is what the last argument
                    // tells apart. The seventh text is prepared in any case and printed when
                    // columns() returns 7.
                    print_with_width(field, &dispRecs[c], texts[c], c >= 4 ? 1 : 0);
                    if (c) out += " ";
                    out += field;
                }
                print_line(out.c_str());
            }
            // The count is saved before the rows are dropped, so it can still be read from the
            // options afterwards.
            options().res_rec_size = static_cast<int>(g_rows.size());
            g_rows.clear();
            return;
        }
        default:
            return;
    }
}

// ---- the occurrence window ----

namespace {

// The first index at or after t by the rule "the running occurrence, else the next".
int index_running_at(Reservation* r, int64_t t) {
    const RecurringSchedule& s = r->recurringSchedule();
    const int i = s.indexAtTime(s.nextOccurrence(t));
    // No occurrence follows t, and the result is -1 even if one is still running.
    if (i < 0) return -1;
    if (i == 0) return 0;
    const int64_t prev = s.timeAtIndex(i - 1);
    // Steps back to the previous occurrence if it has not ended by t. With starts at 1000, 2000
    // and 3000 and a duration of 300, t = 2200 gives index 1, as 2000 + 300 reaches it, while t =
    // 2500 gives index 2. An end exactly at t counts as running.
    return prev >= 0 && prev + r->duration_ >= t ? i - 1 : i;
}

}  // namespace

// Finds the first and last occurrence number of a window whose begin and end may each be null. The
// return value is the first number, or -1 for no such occurrence. Bad arguments, meaning a null
// reservation, a time that is not positive or an end before the begin, also return -1 but leave
// *first and *last untouched.
int CalculateOid(Reservation* r, const int64_t* begin, const int64_t* end, int* first, int* last) {
    if (!r || (begin && *begin <= 0) || (end && *end <= 0) || (begin && end && *end < *begin)) return -1;
    if (!r->isRecurring()) {
        *first = 0;
        *last = 0;
        return 0;
    }
    const RecurringSchedule& s = r->recurringSchedule();
    const int64_t S = s.start();
    const int64_t X = r->expiration_;
    int f = -1;
    if (!begin && !end) {
        // Without limits the window begins at the occurrence running now, or else at the next one.
        f = index_running_at(r, Clock::get().now());
    } else if (begin && !end) {
        // A begin at or before the schedule's start selects occurrence 0; one after the expiration
        // selects nothing.
        if (*begin <= S)
            f = 0;
        else if (X != -1 && *begin > X)
            f = -1;
        else
            f = index_running_at(r, *begin);
    } else if (!begin) {
        // With an end alone, the window opens at the first occurrence the reservation still holds.
        // Its id supplies the number, raised to 0 if the id carries none.
        if (*end < S)
            f = -1;
        else
            f = r->first_occurrence_
                    ? std::max(0, occurrence_of(std::string(r->first_occurrence_->reservation_id_.view())))
                    : 0;
    } else {
        // A window that opens before the schedule starts contains occurrence 0 only if its end
        // reaches that start.
        if (*begin < S)
            f = *end >= S ? 0 : -1;
        else if (*begin == S)
            f = 0;
        else if (X != -1 && *begin > X)
            f = -1;
        else
            f = index_running_at(r, *begin);
    }
    // The value -2 stands for an open end, with neither an end time nor an expiration; decide
    // tests for it and then shows one period of the schedule.
    int l = -2;
    if (!end) {
        if (X != -1) {
            const int64_t t = s.nextOccurrence(X);
            // An occurrence that starts exactly at the expiration is still included. With starts
            // at 1000, 2000 and 3000, an expiration of 2500 finds 3000 as the next start and steps
            // back to index 1, while 3000 gives index 2.
            l = t > X ? s.indexAtTime(s.timeAtIndex(s.indexAtTime(t) - 1)) : s.indexAtTime(t);
        }
    } else {
        // An end at or past the expiration is cut to it. The last occurrence is then the one
        // before the next start: with starts at 1000, 2000 and 3000 and an end of 2500 the next
        // index is 2, so the last is 1.
        const int64_t e = X != -1 && *end >= X ? X : *end;
        const int64_t t = s.nextOccurrence(e);
        l = s.indexAtTime(s.timeAtIndex(s.indexAtTime(t) - 1));
    }
    *first = f;
    *last = l;
    return f;
}

// ---- schedule words ----

namespace {

// The values of one crontab field, lo..hi; all set for "*".
template <size_t N>
std::bitset<N> field_values(const std::string& field, int lo, int hi, bool* any) {
    std::bitset<N> out;
    *any = field == "*";
    std::stringstream items(field);
    std::string item;
    while (std::getline(items, item, ',')) {
        int step = 1;
        const size_t slash = item.find('/');
        if (slash != std::string::npos) {
            // At least 1, because a step of 0, or text that atoi reads as 0, would keep the loop
            // below from advancing.
            step = std::max(1, std::atoi(item.c_str() + slash + 1));
            item = item.substr(0, slash);
        }
        int a = lo, b = hi;
        if (item != "*") {
            const size_t dash = item.find('-');
            a = std::atoi(item.c_str());
            // A single value with a step runs on to the top of the range: the minute field "5/15"
            // gives 5, 20, 35 and 50, while "5" gives 5 alone. "1-10/3" gives 1, 4, 7 and 10.
            b = dash == std::string::npos ? (slash != std::string::npos ? hi : a)
                                          : std::atoi(item.c_str() + dash + 1);
        }
        // Values above hi are dropped here, and the test before set keeps the index inside the
        // bitset.
        for (int v = a; v <= b && v <= hi; v += step)
            if (v >= 0 && static_cast<size_t>(v) < N) out.set(v);
    }
    return out;
}

// Lists the set values in ascending order, separated by ", ". The value itself indexes words,
// which is why the month table below starts with an empty entry for 0.
template <size_t N>
std::string join_values(const std::bitset<N>& set, int lo, int hi, const char* const* words) {
    std::string out;
    for (int v = lo; v <= hi; ++v) {
        if (!set.test(v)) continue;
        if (!out.empty()) out += ", ";
        out += words ? words[v] : std::to_string(v);
    }
    return out;
}

}  // namespace

// Turns the five crontab fields (minute, hour, day of month, month, weekday) into phrases for the
// long listing and estimates how many occurrences one period holds. Phrases for fields given as
// "*" stay empty, and print_long skips them.
ScheduleWords describe_schedule(const std::string& crontab) {
    static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    static const char* const kMonths[] = {"",        "January",  "February", "March",  "April",
                                          "May",     "June",     "July",     "August", "September",
                                          "October", "November", "December"};
    ScheduleWords w;
    std::stringstream in(crontab);
    std::string f[5];
    for (std::string& x : f) in >> x;
    bool anyMin = false, anyHour = false, anyDom = false, anyMonth = false, anyWd = false;
    const auto minutes = field_values<60>(f[0], 0, 59, &anyMin);
    const auto hours = field_values<24>(f[1], 0, 23, &anyHour);
    const auto doms = field_values<32>(f[2], 1, 31, &anyDom);
    const auto months = field_values<13>(f[3], 1, 12, &anyMonth);
    auto wds = field_values<8>(f[4], 0, 7, &anyWd);
    // Crontab accepts both 0 and 7 for Sunday. Folding 7 into 0 keeps "0,7" from counting as two
    // days and keeps the index within kDays.
    if (wds.test(7)) wds.set(0);
    wds.reset(7);
    std::string times;
    if (minutes.count() * hours.count() <= 8) {
        for (int h = 0; h < 24; ++h)
            for (int m = 0; m < 60; ++m)
                if (hours.test(h) && minutes.test(m)) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
                    times += times.empty() ? "at " : ", ";
                    times += buf;
                }
    } else {
        times = prefixed("at minute ", join_values(minutes, 0, 59, nullptr));
        times += " of hour ";
        times += join_values(hours, 0, 23, nullptr);
    }
    w.times = times;
    if (!anyWd) w.weekdays = prefixed("on ", join_values(wds, 0, 6, kDays));
    if (!anyDom) w.monthdays = join_values(doms, 1, 31, nullptr);
    if (!anyMonth) w.months = prefixed("in ", join_values(months, 1, 12, kMonths));
    // The widest restricted field decides the period: 3 for a year, 2 for a month, 1 for a week
    // and 0 for a day.
    w.period = !anyMonth ? 3 : !anyDom ? 2 : !anyWd ? 1 : 0;
    const int perDay = static_cast<int>(minutes.count() * hours.count());
    int days = 1;
    if (w.period == 1) days = static_cast<int>(wds.count());
    // Month days and weekdays add up, as crontab runs on either when both are given, and a month
    // is taken as four weeks. "0 8 1,15 * 1" therefore gives 2 + 4 * 1 = 6 occurrences a month.
    if (w.period >= 2)
        days = static_cast<int>(doms.count()) + (anyWd ? 0 : 4 * static_cast<int>(wds.count()));
    // For a yearly period the monthly figure is multiplied by the chosen months: "0 6 1 1,7 *"
    // gives 1 * 1 * 2 = 2. A weekly "0 8,17 * * 1-5" gives 2 * 5 = 10.
    w.perPeriod = perDay * days * (w.period == 3 ? static_cast<int>(months.count()) : 1);
    return w;
}

// ---- long and raw forms ----

namespace {

const char* yes_no(int v) {
    return v ? "yes" : "no";
}

std::string binding_text(int mode) {
    // The firm bit is tested first and wins if both are set; with neither, the text says that firm
    // is the default.
    if (mode & RESERVATION_FIRM_BINDING) return "firm";
    if (mode & RESERVATION_SOFT_BINDING) return "soft";
    return "firm (by default)";
}

std::string connection_text(int c) {
    return c == 0 ? "MESH" : c == 1 ? "TORUS" : c == 2 ? "" : "<unknown>";
}

std::string shape_text(const Vector<int>& shape) {
    // A shape with fewer than three dimensions has no text; otherwise the first three appear as,
    // for example, "8x8x16".
    if (shape.size() < 3) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%dx%dx%d", shape[0], shape[1], shape[2]);
    return buf;
}

std::string shown(const std::string& name, int kind) {
    // Names are shortened only with -s, and only machines (4) and steps (8). Users (1), groups (2)
    // and base partitions (16) pass through whole.
    return options().s_option && (kind == 4 || kind == 8) ? chop_domain(name, kind) : name;
}

void print_list_longFormat(const std::vector<std::string>& list, int kind) {
    for (const std::string& n : list)
        dprintfx(0x83, 52, 28, "                   %1$s\n", shown(n, kind).c_str());
}

void print_list_rawFormat(const std::vector<std::string>& list, int kind) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) dprintfx(0x83, 1, 115, ",");
        dprintfx(0x83, 14, 408, "%1$s", shown(list[i], kind).c_str());
    }
}

// What one reservation shows.
struct Shown {
    std::string id;
    int64_t start = 0;
    int duration = 0;  // minutes
    // shared and removeOnIdle hold the masked mode bit and not 0 or 1, so test them for zero or
    // nonzero.
    int shared = 0, removeOnIdle = 0, state = 0;
    std::vector<std::string> users, groups, hosts, steps;
    bool section = false;  // the occurrence section follows
    // The section covers the numbers first to first + count - 1. Cancelled occurrences are
    // included in count and left out on printing.
    int first = 0, count = 0;
};

void raw_text(const std::string& t) {
    dprintfx(0x83, 14, 408, "%1$s", t.c_str());
}
void raw_number(long n) {
    dprintfx(0x83, 14, 633, "%1$ld", n);
}
void raw_bang() {
    dprintfx(0x83, 14, 634, "!");
}

// Writes one line of fields separated by "!". A reader can tell the fields only by position, so
// the order is fixed and an empty value still gets its separator. Lists take two fields, the
// number of names and then the names joined by commas.
void print_raw(Reservation* r, const Shown& v) {
    Reservation* cur = r->current();
    raw_text(v.id);
    raw_bang();
    raw_text(time_text(r->creation_time_));
    raw_bang();
    raw_text(std::string(r->owner_.view()));
    raw_bang();
    raw_text(std::string(r->group_.view()));
    raw_bang();
    raw_text(time_text(v.start));
    raw_bang();
    raw_number(r->duration_ / 60);
    raw_bang();
    raw_text(time_text(v.start + 60 * static_cast<int64_t>(v.duration)));
    raw_bang();
    raw_text(yes_no(v.removeOnIdle));
    raw_bang();
    raw_text(yes_no(r->mode_ & RESERVATION_SHARED));
    raw_bang();
    raw_text(reservation_state_string(v.state, 1));
    raw_bang();
    raw_text(std::string(cur->last_modified_by_.view()));
    raw_bang();
    raw_text(time_text(cur->modification_time_));
    raw_bang();
    raw_number(static_cast<long>(v.users.size()));
    raw_bang();
    print_list_rawFormat(v.users, 1);
    raw_bang();
    raw_number(static_cast<long>(v.groups.size()));
    raw_bang();
    print_list_rawFormat(v.groups, 2);
    raw_bang();
    raw_number(static_cast<long>(v.hosts.size()));
    raw_bang();
    print_list_rawFormat(v.hosts, 4);
    raw_bang();
    const std::vector<std::string> steps = names(r->bound_step_ids_);
    raw_number(static_cast<long>(steps.size()));
    raw_bang();
    print_list_rawFormat(steps, 8);
    // The machine-family fields come last, so the positions of the fields before them do not
    // depend on this option.
    if (options().torusline) {
        raw_bang();
        raw_number(cur->tl_cnodes_);
        raw_bang();
        raw_text(connection_text(cur->tl_connection_));
        raw_bang();
        // Without C-nodes the shape field is left empty but keeps its place.
        raw_text(cur->tl_cnodes_ > 0 ? shape_text(cur->tl_shape_) : "");
        raw_bang();
        raw_number(cur->tl_base_partitions_.size());
        raw_bang();
        print_list_rawFormat(names(cur->tl_base_partitions_), 16);
        raw_bang();
        raw_text(std::string(cur->tl_partition_.view()));
    }
    dprintfx(3, "\n");
}

void print_long(Reservation* r, const Shown& v) {
    Reservation* cur = r->current();
    dprintfx(0x83, 52, 11, "=============== Reservation %1$s ===============\n", v.id.c_str());
    dprintfx(0x83, 52, 12, "               ID: %1$s\n", v.id.c_str());
    dprintfx(0x83, 52, 13, "    Creation Time: %1$s\n", time_text(r->creation_time_).c_str());
    dprintfx(0x83, 52, 14, "            Owner: %1$s\n", r->owner_.c_str());
    dprintfx(0x83, 52, 15, "            Group: %1$s\n", r->group_.c_str());
    dprintfx(0x83, 52, 16, "       Start Time: %1$s\n", time_text(v.start).c_str());
    dprintfx(0x83, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(v.duration));
    // The minutes are widened to 64 bits before the multiplication, so a long duration cannot
    // overflow int.
    dprintfx(0x83, 52, 18, "Expected End Time: %1$s\n",
             time_text(v.start + 60 * static_cast<int64_t>(v.duration)).c_str());
    dprintfx(0x83, 52, 19, "           SHARED: %1$s\n", yes_no(v.shared));
    dprintfx(0x83, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(v.removeOnIdle));
    dprintfx(0x83, 52, 54, "   Binding Method: %1$s\n", binding_text(r->mode_).c_str());
    dprintfx(0x83, 52, 21, "           Status: %1$s\n", reservation_state_string(v.state, 1));
    dprintfx(0x83, 52, 22, "      Modified By: %1$s\n", cur->last_modified_by_.c_str());
    dprintfx(0x83, 52, 23, "Modification Time: %1$s\n", time_text(cur->modification_time_).c_str());
    dprintfx(0x83, 52, 24, "            Users: %1$ld\n", static_cast<long>(v.users.size()));
    print_list_longFormat(v.users, 1);
    dprintfx(0x83, 52, 25, "           Groups: %1$ld\n", static_cast<long>(v.groups.size()));
    print_list_longFormat(v.groups, 2);
    if (r->provision_flag_) dprintfx(0x83, 52, 55, "   Provision Flag: %1$s\n", "yes");
    dprintfx(0x83, 52, 26, "            Nodes: %1$ld\n", static_cast<long>(v.hosts.size()));
    print_list_longFormat(v.hosts, 4);
    dprintfx(0x83, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(v.steps.size()));
    print_list_longFormat(v.steps, 8);
    if (options().torusline) {
        dprintfx(0x83, 52, 32, "       TL C-nodes: %1$ld\n", static_cast<long>(cur->tl_cnodes_));
        dprintfx(0x83, 52, 33, "    TL Connection: %1$s\n", connection_text(cur->tl_connection_).c_str());
        dprintfx(0x83, 52, 34, "         TL Shape: %1$s\n",
                 cur->tl_cnodes_ != 0 ? shape_text(cur->tl_shape_).c_str() : "");
        dprintfx(0x83, 52, 35, "           TL BPs: %1$1d\n", cur->tl_base_partitions_.size());
        print_list_longFormat(names(cur->tl_base_partitions_), 16);
        dprintfx(0x83, 52, 44, "     TL Partition: %1$s\n", cur->tl_partition_.c_str());
    }
    // Set by decide when it worked out an occurrence window; a one-time reservation, or a single
    // occurrence requested by number, ends here.
    if (!v.section) return;

    const RecurringSchedule& s = r->recurringSchedule();
    dprintfx(0x83, 52, 45, "--------------------------- Future Occurrences ---------------------------\n");
    dprintfx(0x83, 52, 46, "       Expiration: %1$s\n",
             r->expiration_ == -1 ? "none" : time_text(r->expiration_).c_str());
    dprintfx(0x83, 52, 47, "       Recurrence: %1$s\n", s.text().c_str());
    const ScheduleWords w = describe_schedule(std::string(s.text().view()));
    std::vector<std::string> lines;
    const std::string weekdays = w.weekdays.empty() ? "" : w.weekdays + " of each week";
    switch (w.period) {
        case 0:
            lines = {w.times.empty() ? "" : w.times + " of", "every day"};
            break;
        case 1:
            lines = {w.times, weekdays, "Every month"};
            break;
        default: {
            std::string days;
            // "And day" joins the month days to a weekday line above: "0 8 1,15 * 1" prints "at
            // 08:00", "on Monday of each week", "And day 1, 15 of" and "every month". Without
            // weekdays the third line starts with "day".
            if (!w.monthdays.empty())
                days = prefixed(w.weekdays.empty() ? "day " : "And day ", w.monthdays) + " of";
            lines = {w.times, weekdays, days, w.period == 2 ? "every month" : w.months};
            break;
        }
    }
    // Phrases for unrestricted fields are empty and must not leave blank lines.
    for (const std::string& l : lines)
        if (!l.empty()) dprintfx(0x83, 52, 48, "                   %1$s\n", l.c_str());
    if (v.count < 1) {
        dprintfx(0x83, 52, 49, "       Start Time: (none)\n");
    } else {
        dprintfx(0x83, 52, 50, "       Start Time:");
        bool firstPrinted = false;
        for (int k = 0; k < v.count; ++k) {
            const int oid = v.first + k;
            // Skipped occurrences keep their numbers: with first 3, count 4 and occurrence 4
            // cancelled, the list shows 3, 5 and 6.
            if (cancelled(r, oid)) continue;
            if (!firstPrinted) {
                dprintfx(0x83, 52, 51, " (%1$ld) (%2$s)\n", static_cast<long>(oid),
                         time_text(v.start).c_str());
                firstPrinted = true;
            } else {
                dprintfx(0x83, 52, 52, "                   (%1$ld) (%2$s)\n", static_cast<long>(oid),
                         time_text(s.timeAtIndex(oid)).c_str());
            }
        }
        // If every occurrence in the window was cancelled, the "Start Time:" line is still open
        // and needs its line end.
        if (!firstPrinted) dprintfx(3, "\n");
    }
    std::string cancelledText;
    for (int i = 0; i < r->cancelled_occurrences_.size(); ++i)
        cancelledText += std::to_string(r->cancelled_occurrences_[i]) + " ";
    dprintfx(0x83, 52, 53, "    Canceled OIDs: %1$s\n",
             cancelledText.empty() ? "(none)" : cancelledText.c_str());
    // From here on the section describes the reservation itself, while the lines at the top show
    // the values decide chose for one occurrence.
    dprintfx(0x83, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(r->duration_ / 60));
    dprintfx(0x83, 52, 19, "           SHARED: %1$s\n", yes_no(r->mode_ & RESERVATION_SHARED));
    dprintfx(0x83, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(r->mode_ & RESERVATION_REMOVE_ON_IDLE));
    dprintfx(0x83, 52, 24, "            Users: %1$ld\n", static_cast<long>(v.users.size()));
    print_list_longFormat(v.users, 1);
    dprintfx(0x83, 52, 25, "           Groups: %1$ld\n", static_cast<long>(v.groups.size()));
    print_list_longFormat(v.groups, 2);
    const std::vector<std::string> all = names(r->bound_step_ids_);
    dprintfx(0x83, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(all.size()));
    // The occurrence section's steps are always shortened.
    for (const std::string& step : all)
        dprintfx(0x83, 52, 28, "                   %1$s\n", chop_domain(step, 8).c_str());
}

// Fills what the object shows; false when nothing is printed for it (outside the window, no occurrence,
// a requested occurrence after the expiration). *walkOn: the -R walk goes on as for a printed one.
bool decide(Reservation* r, const std::string& entry, Shown* v, bool* walkOn) {
    QresOptions& o = options();
    Reservation* cur = r->current();
    *walkOn = false;
    // Starts from the current occurrence's values; the branches below replace what differs for
    // another one. The hosts and steps are settled last, because they depend on the final start
    // time and id.
    v->id = std::string(cur->reservation_id_.view());
    v->start = cur->start_time_;
    v->duration = cur->duration_ / 60;
    v->shared = cur->mode_ & RESERVATION_SHARED;
    v->removeOnIdle = cur->mode_ & RESERVATION_REMOVE_ON_IDLE;
    v->state = cur->state_;
    v->users = names(cur->users_);
    v->groups = names(cur->groups_);
    v->hosts = names(cur->reserved_nodes_);
    const int F = occurrence_of(v->id);

    if (!r->isRecurring()) {
        v->steps = names(r->bound_step_ids_);
        // A one-time reservation must overlap the window: it has to end after the begin time and
        // start before the end time, so merely touching either limit is not enough.
        if (o.b_option &&
            !(cur->start_time_ + 60 * static_cast<int64_t>(r->duration_ / 60) > o.begin_time_int))
            return false;
        if (o.e_option && !(cur->start_time_ < o.end_time_int)) return false;
        return true;
    }

    // Either a window of occurrences is computed, or with -R and no time limits one numbered
    // occurrence is looked up.
    bool window = !o.R_option || o.b_option || o.e_option;
    if (!window) {
        const int R = entry.empty() ? -1 : occurrence_of(entry);
        if (R == F) {
            // shown with the start values
        } else if (R == -1) {
            // The entry names the reservation without an occurrence number, so it is treated like
            // a query for the whole series.
            window = true;
        } else {
            const int64_t t = r->recurringSchedule().timeAtIndex(R);
            // Nothing to print for this number, but other entries may name the same object; walkOn
            // makes the caller look for them before it moves on.
            if (t < 0 || (r->expiration_ != -1 && t > r->expiration_)) {
                *walkOn = true;
                return false;
            }
            v->id = with_oid(plain_id(v->id), R);
            v->start = t;
            v->duration = r->duration_ / 60;
            v->shared = r->mode_ & RESERVATION_SHARED;
            v->removeOnIdle = r->mode_ & RESERVATION_REMOVE_ON_IDLE;
            // A cancelled occurrence shows as such whatever state the reservation is in.
            v->state = cancelled(r, R) ? RESERVATION_CANCEL : r->state_;
            v->users = names(r->users_);
            v->groups = names(r->groups_);
            v->hosts = names(r->reserved_nodes_);
        }
    }
    if (window) {
        int first = -1, last = -1;
        const int64_t* b = o.b_option ? &o.begin_time_int : nullptr;
        const int64_t* e = o.e_option ? &o.end_time_int : nullptr;
        if (CalculateOid(r, b, e, &first, &last) == -1) return false;
        // Without a begin time the window does not go back before the current occurrence. This
        // must precede the state choice and the count, as both use first.
        if (!o.b_option && first < F) first = F;
        // State by position: after the current occurrence it is still waiting, before it is
        // complete, and the current one keeps its own state unless it was cancelled.
        if (cancelled(r, first))
            v->state = RESERVATION_CANCEL;
        else if (first > F)
            v->state = RESERVATION_WAITING;
        else if (first < F)
            v->state = RESERVATION_COMPLETE;
        // Only a begin time moves the heading to the window's first occurrence; otherwise the id
        // and start stay those of the current one.
        if (o.b_option) {
            v->id = with_oid(plain_id(v->id), first);
            v->start = r->recurringSchedule().timeAtIndex(first);
        }
        v->section = true;
        v->first = first;
        // With an open end the count is one period's worth, such as 10 for "0 8,17 * * 1-5".
        // Otherwise first 3 and last 6 give 4, and a last before first gives 0.
        v->count = last == -2 ? describe_schedule(std::string(r->recurringSchedule().text().view())).perPeriod
                              : std::max(0, last + 1 - first);
    }
    // Per-occurrence machines replace the reservation's for the occurrence shown.
    for (int k = 0; k < r->alternate_start_times_.size(); ++k) {
        // Matched by exact start time, so v->start must already be that of the occurrence shown.
        if (r->alternate_start_times_[k] == v->start) {
            v->hosts = names(r->alternateMachines(k));
            break;
        }
    }
    const int shownOid = occurrence_of(v->id);
    for (int i = 0; i < r->bound_step_ids_.size(); ++i) {
        // A step without a recorded occurrence counts as -1, which is never above the shown
        // number, so it is listed for every occurrence. Others are listed from their own
        // occurrence on.
        const int oid = i < r->bound_step_occurrences_.size() ? r->bound_step_occurrences_[i] : -1;
        if (oid <= shownOid) v->steps.emplace_back(r->bound_step_ids_[i].view());
    }
    return true;
}

void show(Reservation* r, Shown& v) {
    QresOptions& o = options();
    if (o.s_option) {
        int oid = -1;
        const std::string base = std::string(cut_occurrence_id(string(v.id.c_str()), &oid).view());
        std::string id =
            std::string(trunc_reservation_id(base.c_str(), static_cast<int>(base.size())).view());
        // The number was cut off so that the truncation works on the bare id; it is put back if
        // there was one.
        if (oid != -1) id = with_oid(id, oid);
        v.id = id;
    }
    if (o.query_mode == 4)
        print_raw(r, v);
    else
        print_long(r, v);
    // Counts what was printed: with -R, a reservation listed for two entries counts twice.
    ++o.display_record_number;
}

}  // namespace

// Walks the objects, lets decide choose what to show and prints it in the long or raw form. With
// -R the walk starts at the first object that an entry names, and entries are used up as they
// match.
void DisplayLongList(Reservation* first, const NextObject& next) {
    QresOptions& o = options();
    o.display_record_number = 0;
    Reservation* obj = first;
    std::string entry;
    if (obj && o.R_option && !take_entry(obj, &entry)) {
        obj = next();
        while (obj && !take_entry(obj, &entry)) obj = next();
    }
    while (obj) {
        // A fresh record for each pass, since decide appends to the step list and sets some fields
        // only in certain branches.
        Shown v;
        bool walkOn = false;
        const bool listed = decide(obj, entry, &v, &walkOn);
        if (listed) show(obj, v);
        if (!o.R_option) {
            obj = next();
            continue;
        }
        if (!listed && !walkOn) {
            // Not listed: the next object without matching.
            obj = next();
            entry.clear();
            continue;
        }
        // The same object is shown again for its next entry, for instance another occurrence
        // number, before the walk moves on.
        if (take_entry(obj, &entry)) continue;
        // All requested entries are used up, so no more objects are fetched.
        if (o.reservationlist_with_oid.empty()) break;
        obj = next();
        while (obj && !take_entry(obj, &entry)) obj = next();
    }
}

}  // namespace oxqres
