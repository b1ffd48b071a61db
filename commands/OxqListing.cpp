// oxq's standard and preemption listings.
#include "commands/OxqListing.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "commands/CommandFrame.h"
#include "commands/DisplayRecord.h"
#include "commands/OxqCategory.h"
#include "commands/OxqDisplay.h"
#include "commands/OxqFormat.h"
#include "commands/OxqLong.h"
#include "commands/OxqTorusline.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "util/TextHelpers.h"

namespace oxq {

// These defaults hold until the driver sets them. The listing functions read them directly instead
// of taking them as arguments, so changing one in the middle of an answer changes how the rows
// after it come out.
int W_option = 0;
int Cmd_Debug = 0;
// DisplayJobInfo uses this flag twice: first to run the password check once for the long listing,
// then, set back to 1 when printing begins, to print the headers before the first row.
int first_trip = 1;
int query_all_jobs = 1;
int schedd_query = 0;
int query_main = 0;
int DCE_is_inuse = 0;
// DisplayJobInfo counts each answer in local variables and adds them here only once the answer is
// accepted, so a rejected streamed answer leaves these sums as they were.
int TotalJobSteps_oxqx = 0, WaitingJobSteps_oxqx = 0, PendingJobSteps_oxqx = 0, RunningJobSteps_oxqx = 0,
    HeldJobSteps_oxqx = 0, PreemptedJobSteps_oxqx = 0;
// DisplayStepStandard appends here and DisplayQueryStatusLines prints from here. The vector owns
// the rows, and each row carries its own text and sort keys, so the job records may be released
// before the rows are printed.
std::vector<std::unique_ptr<OXQ_STATUS_LINE>> query_status_lines;

namespace {

// The text goes in as an argument and not as the format, so a '%' inside a row prints as it
// stands.
void print_line(const string& text) {
    dprintfx(0x83, 15, 6, "%1$s\n", text.c_str());
}

// The -x rows of a streamed answer, held until the answer is known to be whole (null: rows print at once).
std::vector<string>* held_rows = nullptr;

// The columns of the three standard forms.
struct StandardForm {
    // This is an index into dispRecs. The ranges must not overlap: plain uses 0 to 6, the
    // preemption listing 7 to 11, extended 12 to 19 and machine family 20 to 27.
    int first;  // first record
    int count;
    // These go straight to CreateIdString: the width of the whole identifier, then the lengths
    // beyond which host and id each count as too long.
    int width, host_max, id_max;  // identifier arguments
    const char* unit;
    int unit_number;
};
// The count must match the number of values that standard_values builds for the form, because
// DisplayStepStandard indexes the values up to it.
constexpr StandardForm kPlain{0, 7, 24, 18, 5, "-", 772};
constexpr StandardForm kExtended{12, 8, 17, 12, 4, "-", 772};
constexpr StandardForm kMachineFamily{20, 8, 24, 18, 5, "_", 773};

// The flags are compared whole, not bit by bit, so a combination such as kFlagsQuery |
// kFlagsSchedd falls through to the plain form.
const StandardForm& standard_form(int flags) {
    if (flags == kFlagsSchedd) return kExtended;
    if (flags == kFlagsMachineFamily) return kMachineFamily;
    return kPlain;
}

void append_field(string& line, const DISPLAY_RECORD& record, const char* text, bool first) {
    if (!first) line += ' ';
    // A null text becomes an empty cell, which keeps strlen valid and the later columns in their
    // places.
    if (!text) text = "";
    append_with_width(line, &record, text, std::strlen(text), 0);
}
void append_field(string& line, const DISPLAY_RECORD& record, const string& text, bool first) {
    if (!first) line += ' ';
    append_with_width(line, &record, text.c_str(), text.size(), 0);
}

// Header and separator lines over the records [first, first + count).
void print_header(int first, int count) {
    string line;
    for (int i = 0; i < count; ++i) {
        DISPLAY_RECORD& r = dispRecs[first + i];
        const char* header = disp_rec_header(&r);
        // The record is resized before its header is appended, so the header line, and the
        // separators and rows printed after it, use the same width.
        resize_disp_rec(&r, header);
        append_field(line, r, header, i == 0);
    }
    print_line(line);
}

void print_separators(int first, int count, const char* unit, int unit_number) {
    const char* u = catalogue_unit(unit, unit_number);
    string line, cell;
    for (int i = 0; i < count; ++i) {
        // Separators take their length from the records as they stand now, so they belong after
        // print_header, which may still resize those records.
        print_separator(cell, &dispRecs[first + i], u);
        if (i) line += ' ';
        line += cell;
    }
    print_line(line);
}

string running_on(const _oxq_step& s, int active, int idle) {
    // A scale_across step shows the option's name instead of a host, and an empty cell while it is
    // not active. The machine list is not looked at.
    if (strcasecmp(s.cluster_option.c_str(), "scale_across") == 0) return active ? string("scale_across") : string();
    // Only the first machine is shown, and its slot may be null or its name empty. Both cases give
    // an empty cell.
    if (!s.machines.empty() && s.machines[0] && !s.machines[0]->name.empty()) {
        if (active) {
            // The name is copied first because trim_domain changes the string it is given, and the
            // step record is const here.
            string host = s.machines[0]->name;
            return trim_domain(host, 0);
        }
        // A step that is idle but already has a machine shows this marker. A state that is neither
        // active nor idle, such as 17, gets an empty cell.
        if (idle) return string("(alloc)");
    }
    return string();
}

string job_cpu(const _oxq_step& s) {
    if (!s.usage) return string("none recorded");
    const rusage64& r = s.usage->step_rusage;
    // User and system time are added together. For example 1 s + 700000 us of user time and 2 s +
    // 600000 us of system time give 3 + 1.3 = 4.3 seconds.
    const double seconds = static_cast<double>(r.utime_sec + r.stime_sec) +
                           static_cast<double>(r.utime_usec + r.stime_usec) / 1000000.0;
    string text = format_time(seconds);
    char cell[16];
    // The format both pads and cuts, so the cell is exactly 13 characters wide; with the
    // terminator that fits the 16 bytes.
    std::snprintf(cell, sizeof cell, "%-13.13s", text.c_str());
    return string(cell);
}

// The values of one row of a standard form, in column order.
std::vector<string> standard_values(const _oxq_step& s, const StandardForm& form, int flags) {
    int active = 0, idle = 0;
    // The pointer refers to the shared state_text, so it has to be copied into the vector before
    // GetStepStatus is called again.
    const char* state = GetStepStatus(s.state, s.flags, 2, &active, &idle, s.preempt_reason);
    std::vector<string> v;
    v.reserve(8);
    // CreateIdString answers with a static buffer; emplace_back copies it, so the next row cannot
    // overwrite this value.
    v.emplace_back(CreateIdString(&s, form.width, form.host_max, form.id_max));
    v.push_back(s.job->owner);
    v.push_back(submitted_text(s.job->queue_date));
    v.emplace_back(state);
    // Four values are in place at this point, and this form adds four more in either branch to
    // reach its eight columns.
    if (flags == kFlagsMachineFamily) {
        // TL, PT, Partition, Size: the allocation of a step that is past idle and holds a partition.
        if (!idle && tl_holds_partition(s)) {
            v.push_back(tl_job_state_code(s));
            v.push_back(tl_partition_state_code(s));
            v.push_back(tl_partition_name(s));
            v.push_back(tl_size_text(s, false));  // a size of 0 shows, unlike the TS category's
        } else {
            // Empty values stand in for the four columns, since the row loop reads all eight
            // whether or not a partition is held.
            for (int i = 0; i < 4; ++i) v.emplace_back();
        }
        return v;
    }
    char prio[16];
    // to_chars writes no terminator, so the string is built from pointer and length. An int needs
    // at most 11 characters of the 16.
    v.emplace_back(prio, static_cast<size_t>(std::to_chars(prio, prio + sizeof prio, s.user_priority).ptr - prio));
    v.push_back(s.class_name);
    v.push_back(running_on(s, active, idle));
    // Only the extended form has this eighth column; the plain form stops at seven values.
    if (flags == kFlagsSchedd) v.push_back(job_cpu(s));
    return v;
}

std::string state_text;  // GetStepStatus's result: a preemption reason has no bound

}  // namespace

string submitted_text(int64_t when) {
    // Rows of one answer share their minutes: the last breakdown is kept.
    static int64_t last_minute = INT64_MIN;
    static char last[16];
    // This divides rounding down for times before 1970 too: -1 and -60 both give minute -1, and
    // -61 gives -2. Plain division would put -1 and 1 in the same minute 0.
    const int64_t minute = when >= 0 ? when / 60 : (when - 59) / 60;
    if (minute != last_minute) {
        const time_t t = static_cast<time_t>(when);
        tm local{};
        localtime_r(&t, &local);
        // "%2d/%-2d %02d:%02d": month, day, hour, minute.
        char* p = last;
        const int mon = local.tm_mon + 1, day = local.tm_mday;
        *p++ = mon >= 10 ? static_cast<char>('0' + mon / 10) : ' ';
        *p++ = static_cast<char>('0' + mon % 10);
        *p++ = '/';
        // The day is left-aligned in two characters, so a one-digit day gets its blank afterwards
        // at the second test. 7 March 09:05 becomes " 3/7  09:05", and the full text is 11
        // characters long.
        if (day >= 10) *p++ = static_cast<char>('0' + day / 10);
        *p++ = static_cast<char>('0' + day % 10);
        if (day < 10) *p++ = ' ';
        *p++ = ' ';
        *p++ = static_cast<char>('0' + local.tm_hour / 10);
        *p++ = static_cast<char>('0' + local.tm_hour % 10);
        *p++ = ':';
        *p++ = static_cast<char>('0' + local.tm_min / 10);
        *p++ = static_cast<char>('0' + local.tm_min % 10);
        *p = '\0';
        // The key is stored only after the text is complete, so that last and last_minute describe
        // the same minute.
        last_minute = minute;
    }
    return string(last);
}

// Larger weights print first: running (15), starting, pending and idle lead, then the states 15,
// 17 and 19. Remove pending, removed and completed come last with 3, 2 and 1. States not named
// here, such as 18 or 20, share the middle weight 6.
int sort_weight(int state) {
    switch (state) {
        case 3: return 15;
        case 2: return 14;
        case 1: return 13;
        case 0: return 12;
        case 15: return 11;
        case 17: return 10;
        case 19: return 9;
        case 6: return 3;
        case 10: return 2;
        case 8: return 1;
        default: return 6;
    }
}

// Both outputs are cleared first, so callers may pass uninitialised ints. Only states 1, 2 and 3
// set *active and only 0 and 15 set *idle; the other states, 17 among them, leave both at 0.
const char* GetStepStatus(int state, unsigned flags, int form, int* active, int* idle, const string& reason) {
    *active = 0;
    *idle = 0;
    const bool full = form == 1;
    // Both texts are passed each time and the form selects one. The result is stored in
    // state_text, so the pointer stays valid after the function returns.
    auto pick = [&](const char* longText, const char* code) {
        state_text = full ? longText : code;
        return state_text.c_str();
    };
    // A move-job hold counts as a system hold and only changes the long text. Together with a user
    // hold it gives the code "HS", alone "S". With no hold flag, isHoldState decides between "H"
    // for state 17 and "I" for the idle states.
    auto hold = [&](bool isHoldState) {
        const bool user = flags & kOxqUserHold;
        const bool system = flags & (kOxqSystemHold | kOxqMoveJobHold);
        const bool move = flags & kOxqMoveJobHold;
        if (user && system) return pick(move ? "User & System Hold (Move Job)" : "User & System Hold", "HS");
        if (system) return pick(move ? "System Hold (MoveJob)" : "System Hold", "S");
        if (user || isHoldState) return pick("User Hold", "H");
        return pick("Idle", "I");
    };
    switch (state) {
        case 0:
        case 15: *idle = 1; return hold(false);
        case 1: *active = 1; return pick("Pending", "P");
        case 2: *active = 1; return pick("Starting", "ST");
        case 3:
            *active = 1;
            return (flags & kOxqCheckpointing) ? pick("Checkpointing", "CK") : pick("Running", "R");
        case 4: return pick("Complete Pending", "CP");
        case 5: return pick("Reject Pending", "XP");
        case 6: return pick("Remove Pending", "RP");
        case 7: return pick("Vacate Pending", "VP");
        case 8: return pick("Completed", "C");
        case 9: return pick("Rejected", "X");
        case 10: return pick("Removed", "RM");
        case 11: return pick("Vacated", "V");
        case 12: return pick("Canceled", "CA");
        case 13: return pick("Not Run", "NR");
        case 14: return pick("Terminated", "TX");
        case 16: return pick("Submission Error", "SX");
        case 17: return hold(true);
        case 18: return pick("Deferred", "D");
        case 19: return pick("Not Queued", "NQ");
        case 20:
            // The short form returns here, so the reason matters only to the long text.
            if (!full) return pick("", "E");
            if (reason.empty()) return pick("Preempted (user-initiated)", "E");
            // The reason is joined into a std::string rather than formatted into a fixed buffer,
            // so a long one is kept whole.
            state_text = "Preempted (system-initiated-" + std::string(reason.view()) + ")";
            return state_text.c_str();
        case 21:
            return pick(reason.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)",
                        "EP");
        case 22: return pick("Resume Pending", "MP");
        default: return pick("Unknown", "?");
    }
}

const char* CreateIdString(const _oxq_step* step, int width, int host_max, int id_max) {
    static char buffer[1024];
    // The host is copied because trim_domain shortens its argument in place.
    string host = step->host;
    trim_domain(host, 0);
    char idbuf[32];
    // The first number is limited to 15 characters, which leaves room for the dot and the step
    // number: two ints and the dot need at most 23 of the 32 bytes.
    char* end = std::to_chars(idbuf, idbuf + 15, step->job_number).ptr;
    *end++ = '.';
    end = std::to_chars(end, idbuf + sizeof idbuf, step->step_number).ptr;
    std::string_view h = host.view(), id(idbuf, static_cast<size_t>(end - idbuf));
    // The views h and id may point into these strings after a cut, so they are declared outside
    // the branches and live until the copy into buffer.
    std::string hcut, idcut;
    const int hl = static_cast<int>(h.size()), il = static_cast<int>(id.size());
    // The dot needs one character, hence >= and not >. With width 24, a host of 15 and an id of 8
    // fill it exactly and stay whole. With W_option set nothing is shortened.
    if (!W_option && hl + il >= width) {
        // Keeps keep characters (at least one), the last of them replaced by '-'.
        auto cut = [](std::string_view text, int keep, std::string& out) {
            if (keep < 1) keep = 1;
            out.assign(text.substr(0, static_cast<size_t>(keep)));
            out.back() = '-';
            return std::string_view(out);
        };
        // Both parts are over their limits, so each is cut to its own. With 24, 18 and 5, a host
        // of 30 and an id of 9 become 18 + 1 + 5 = 24 characters.
        if (hl > host_max && il > id_max) {
            h = cut(h, host_max, hcut);
            id = cut(id, id_max, idcut);
        } else if (il > id_max) {
            // Only the id is too long, so it gets what the host leaves. A host of 16 and the id
            // 123456.12 in width 24 keep 7 characters: "123456-".
            id = cut(id, width - hl - 1, idcut);
        } else {
            // The id is within its limit, so the host gives way. A host of 20 and an id of 4 in
            // width 24 keep 19 host characters, the last of them '-'.
            h = cut(h, width - il - 1, hcut);
        }
    }
    // At most 1023 characters.
    size_t n = std::min(h.size(), sizeof buffer - 1);
    std::memcpy(buffer, h.data(), n);
    // The dot and then the id are copied only as far as there is room, and one byte stays free for
    // the terminator.
    if (n < sizeof buffer - 1) buffer[n++] = '.';
    const size_t k = std::min(id.size(), sizeof buffer - 1 - n);
    std::memcpy(buffer + n, id.data(), k);
    buffer[n + k] = '\0';
    return buffer;
}

void DisplayStepStandard(int what, const _oxq_step* step, int flags) {
    const StandardForm& form = standard_form(flags);
    // Header and separator are handled before the step is tested, because callers pass a null step
    // for them.
    if (what == kHeader) return print_header(form.first, form.count);
    if (what == kSeparator) return print_separators(form.first, form.count, form.unit, form.unit_number);
    if (!step || !step->job) return;
    // The machine family listing shows only steps of type 4; others are passed over both when
    // measuring and when printing rows.
    if (flags == kFlagsMachineFamily && step->step_type != 4) return;
    const std::vector<string> values = standard_values(*step, form, flags);
    if (what == kMeasure) {
        // Id, Owner and Class (plain); and Running On (extended); Id, Owner and Partition (machine family).
        resize_disp_rec(&dispRecs[form.first], values[0].c_str());
        resize_disp_rec(&dispRecs[form.first + 1], values[1].c_str());
        if (flags == kFlagsMachineFamily) {
            resize_disp_rec(&dispRecs[form.first + 6], values[6].c_str());
        } else {
            resize_disp_rec(&dispRecs[form.first + 5], values[5].c_str());
            if (flags == kFlagsSchedd) resize_disp_rec(&dispRecs[form.first + 6], values[6].c_str());
        }
        return;
    }
    if (what != kRow) return;
    string line;
    // standard_values returns exactly form.count values in record order, so one index serves both
    // arrays.
    for (int i = 0; i < form.count; ++i) append_field(line, dispRecs[form.first + i], values[i], i == 0);
    // Extended rows are not sorted: they print in the order of the answer, or wait in held_rows
    // during a streamed answer. The other two forms are buffered with their sort keys for
    // DisplayQueryStatusLines.
    if (flags == kFlagsSchedd) {
        if (held_rows) held_rows->push_back(std::move(line));
        else print_line(line);
        return;
    }
    auto row = std::make_unique<OXQ_STATUS_LINE>();
    row->sort_weight = sort_weight(step->state);
    row->q_sysprio = step->q_sysprio;
    row->queue_date = step->job->queue_date;
    row->text = std::move(line);
    query_status_lines.push_back(std::move(row));
}

void DisplayStepPmpt(int what, const _oxq_step* step, int flags) {
    constexpr int kFirst = 7, kCount = 5;
    if (what == kHeader) return print_header(kFirst, kCount);
    if (what == kSeparator) return print_separators(kFirst, kCount, "-", 772);
    if (!step || !step->job) return;
    // The history holds one entry per line, and the fields of an entry are separated by '#'. One
    // step can therefore print several rows.
    const std::string history(step->preempt_history.view());
    size_t at = 0;
    // After the last entry, at becomes size + 1 and the loop ends. A history that ends in '\n'
    // yields one more empty entry, which is skipped below.
    while (at <= history.size()) {
        size_t end = history.find('\n', at);
        if (end == std::string::npos) end = history.size();
        const std::string entry = history.substr(at, end - at);
        at = end + 1;
        if (entry.empty()) continue;
        std::vector<std::string> fields;
        size_t f = 0;
        // At most five fields are taken: "a#b#c#d#e#f" drops the f, and "a#b" is filled up with
        // three empty fields by the resize, so the row loop can read all five.
        while (fields.size() < kCount) {
            const size_t hash = entry.find('#', f);
            fields.push_back(entry.substr(f, hash == std::string::npos ? std::string::npos : hash - f));
            if (hash == std::string::npos) break;
            f = hash + 1;
        }
        fields.resize(kCount);
        // Only the third column, record 9, is measured; the other four are not resized for their
        // values.
        if (what == kMeasure) {
            resize_disp_rec(&dispRecs[kFirst + 2], fields[2].c_str());
            continue;
        }
        if (what != kRow) continue;
        string line;
        for (int i = 0; i < kCount; ++i) append_field(line, dispRecs[kFirst + i], fields[i].c_str(), i == 0);
        print_line(line);
    }
    if (what == kRow) NewLine();
}

// The arguments are pointers to row pointers, in the style of a qsort comparison. The keys are
// compared and not subtracted, so large priorities or dates cannot overflow the result.
int Comp_QS_Lines(const void* a, const void* b) {
    const auto* x = *static_cast<const OXQ_STATUS_LINE* const*>(a);
    const auto* y = *static_cast<const OXQ_STATUS_LINE* const*>(b);
    if (x->sort_weight != y->sort_weight) return x->sort_weight > y->sort_weight ? -1 : 1;
    if (x->q_sysprio != y->q_sysprio) return x->q_sysprio > y->q_sysprio ? -1 : 1;
    if (x->queue_date != y->queue_date) return x->queue_date < y->queue_date ? -1 : 1;
    return 0;
}

void DisplayQueryStatusLines() {
    std::vector<const OXQ_STATUS_LINE*> rows;
    rows.reserve(query_status_lines.size());
    // The sort works on borrowed pointers, so query_status_lines keeps its own order and its
    // ownership of the rows.
    for (const auto& r : query_status_lines) rows.push_back(r.get());
    // Stable, so that equal rows keep the answer's order from one run to the next.
    std::stable_sort(rows.begin(), rows.end(), [](const OXQ_STATUS_LINE* a, const OXQ_STATUS_LINE* b) {
        // The addresses of the two pointers are passed because Comp_QS_Lines expects one more
        // level of indirection.
        return Comp_QS_Lines(&a, &b) < 0;
    });
    // Rows go out in chunks of whole lines, one write per chunk: the same bytes as a catalogue line
    // (set 15, 6) per row while that text is the plain "%1$s\n".
    Printer* out = Printer::defPrinter();
    // A catalogue that words this line differently, or a missing printer, sends each row through
    // print_line instead.
    const bool plain = out && std::strcmp(out->catalogue_text(15, 6, "%1$s\n"), "%1$s\n") == 0;
    constexpr size_t kChunk = 64 * 1024;
    string chunk;
    for (const OXQ_STATUS_LINE* r : rows) {
        if (!plain) {
            print_line(r->text);
            continue;
        }
        chunk += r->text;
        chunk += '\n';
        // The size is tested after a whole row is added, so a chunk may pass 64 KB by part of a
        // row but never splits one.
        if (chunk.size() >= kChunk) {
            out->print(chunk);
            chunk.clear();
        }
    }
    // The chunk is filled only when plain is true, which implies that out is not null.
    if (!chunk.empty()) out->print(chunk);
}

namespace {

// The long listing needs the user's password entry; without one the command ends.
void check_password_entry() {
    const uid_t uid = ::getuid();
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    // Both tests are needed: getpwuid_r returns 0 also when no entry matches, and then leaves
    // found null.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return;
    dprintfx(0x83, 2, 78, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
             static_cast<int>(uid));
    std::exit(1);
}

// The listing of one step in the walk that prints (the dispatch's second walk).
void print_step(const _oxq_step* step, int mode, int flags, const int* categories, int category_count) {
    if (mode == kModeCategory) {
        if (first_trip) {
            first_trip = 0;
            Display_F_Format(kHeader, nullptr, categories, category_count);
            Display_F_Format(kSeparator, nullptr, categories, category_count);
        }
        Display_F_Format(kRow, step, categories, category_count);
        return;
    }
    // The preemption listing prints identifier, header and separators for each step, so it neither
    // reads nor clears first_trip.
    if (flags == kFlagsPreempt) {
        dprintfx(3, "%s:\n", CreateIdString(step, 24, 18, 5));
        DisplayStepPmpt(kHeader, step, flags);
        DisplayStepPmpt(kSeparator, step, flags);
        DisplayStepPmpt(kRow, step, flags);
        return;
    }
    if (first_trip) {
        first_trip = 0;
        DisplayStepStandard(kHeader, nullptr, flags);
        DisplayStepStandard(kSeparator, nullptr, flags);
    }
    DisplayStepStandard(kRow, step, flags);
}

}  // namespace

bool DisplayJobInfo(Job* first, int count, const std::function<Job*()>& next, const int* categories,
                    int category_count, int mode, int flags, const std::function<bool()>& whole) {
    // Only -W needs every row measured before the first is formatted; otherwise each job's records are
    // listed and released at once, so that a large answer never has all its records at the same time.
    // The output is the same either way.
    const bool measured = (mode == kModeStandard || mode == kModeCategory) && W_option;
    std::vector<std::unique_ptr<_oxq_job>> jobs;
    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
    bool printing = false;  // the printing walk of the one-walk form has begun
    // A streamed answer: the rows wait (as the sort has them wait anyway) and the header with them.
    const bool streamed = whole && mode == kModeStandard && flags != kFlagsPreempt;
    // These two values are the restore point for a streamed answer that turns out not to be whole.
    const int trip_before = first_trip;
    const size_t rows_before = query_status_lines.size();
    bool header_due = false;
    std::vector<string> schedd_rows;
    if (streamed) held_rows = &schedd_rows;
    Job* job = first;
    // next() is asked only for jobs still due: with count 2 it is called once. A null job ends the
    // walk early.
    for (int i = 0; i < count && job; ++i, job = i < count ? next() : nullptr) {
        // In this mode the total counts jobs, because no step records are created.
        if (mode == kModeJcf) {
            ++total;
            DisplayUsersJCF(job);
            continue;
        }
        std::unique_ptr<_oxq_job> record = Create_OXQ_JOB(job);
        for (auto& slot : record->steps) {
            if (!slot) continue;
            _oxq_step& s = *slot;
            // The printing flag keeps this block away once rows are being printed, as first_trip
            // then belongs to the header.
            if (first_trip && !printing) {
                first_trip = 0;
                if (mode == kModeLong) check_password_entry();
            }
            // A state outside 0 to 22 is neither counted nor listed. Resetting the slot makes the
            // second walk of a measured listing skip it too.
            if (s.state > 22 || s.state < 0) {
                if (Cmd_Debug)
                    dprintfx(1, "Status of job step %s.%d.%d can not be determined. Status = %d\n", s.host.c_str(),
                             s.job_number, s.step_number, s.state);
                slot.reset();
                continue;
            }
            // Every listed step counts in the total, whatever its state.
            ++total;
            // The sub-counts need not add up to the total: states such as 8 (completed) or 4
            // (complete pending) raise only the total.
            switch (s.state) {
                case 0:
                case 15:
                    if (s.flags & (kOxqUserHold | kOxqSystemHold)) ++held;
                    else ++waiting;
                    break;
                case 1:
                case 2:
                case 21:
                case 22: ++pending; break;
                case 3: ++running; break;
                case 17:
                case 18:
                case 19: ++held; break;
                case 20: ++preempted; break;
                default: break;
            }
            if (mode == kModeLong) {
                DisplayStepLong(4, &s, flags, job);
            } else if (mode == kModeRawCategory) {
                Display_R_Format(&s, categories, category_count);
            } else if (measured) {
                if (mode == kModeCategory) Display_F_Format(kMeasure, &s, categories, category_count);
                else if (flags == kFlagsPreempt) DisplayStepPmpt(kMeasure, &s, flags);
                else DisplayStepStandard(kMeasure, &s, flags);
            } else if (mode == kModeStandard || mode == kModeCategory) {
                // first_trip was cleared at the first step, so it is set again here, once per
                // call, to make the first printed row bring its header.
                if (!printing) {
                    printing = true;
                    first_trip = 1;
                }
                if (streamed) {
                    // The header is only noted as due here; it prints after whole() has accepted
                    // the answer.
                    if (first_trip) {
                        first_trip = 0;
                        header_due = true;
                    }
                    DisplayStepStandard(kRow, &s, flags);
                } else {
                    print_step(&s, mode, flags, categories, category_count);
                }
            }
        }
        // The second walk reads these records, so a measured listing has to keep them all until
        // then.
        if (measured) jobs.push_back(std::move(record));
    }
    // held_rows points at a local vector, so it must be null again before this function returns on
    // either path.
    held_rows = nullptr;
    // On a broken answer the rows added by this call are dropped, while rows that were there
    // before it stay, and first_trip gets its old value back.
    if (whole && !whole()) {
        jobs.clear();
        query_status_lines.resize(rows_before);
        first_trip = trip_before;
        return false;
    }
    if (header_due) {
        DisplayStepStandard(kHeader, nullptr, flags);
        DisplayStepStandard(kSeparator, nullptr, flags);
    }
    for (const string& row : schedd_rows) print_line(row);
    if (measured) {
        // The columns now have their measured widths, so the second walk may print, starting with
        // the header.
        first_trip = 1;
        for (const auto& record : jobs)
            for (const auto& slot : record->steps)
                if (slot) print_step(slot.get(), mode, flags, categories, category_count);
    }
    jobs.clear();
    if (!query_status_lines.empty()) DisplayQueryStatusLines();
    TotalJobSteps_oxqx += total;
    WaitingJobSteps_oxqx += waiting;
    PendingJobSteps_oxqx += pending;
    RunningJobSteps_oxqx += running;
    HeldJobSteps_oxqx += held;
    PreemptedJobSteps_oxqx += preempted;
    // The raw and extended listings end without the blank line and the summary, but their steps
    // have already gone into the running totals.
    if (mode == kModeRawCategory || flags == kFlagsSchedd) return true;
    NewLine();
    if (!query_all_jobs)
        dprintfx(0x83, 14, 595,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 total, waiting, pending, running, held, preempted);
    else
        dprintfx(0x83, 14, 511,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 total, waiting, pending, running, held, preempted);
    return true;
}

}  // namespace oxq
