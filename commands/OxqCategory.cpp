// oxq's category listings.
#include "commands/OxqCategory.h"

#include <cstdio>
#include <cstring>

#include "client/ListingFormats.h"
#include "commands/DisplayRecord.h"
#include "commands/OxqDisplay.h"
#include "commands/OxqFormat.h"
#include "commands/OxqListing.h"
#include "commands/OxqTorusline.h"
#include "log/Log.h"
#include "util/TextHelpers.h"

namespace oxq {

namespace {

// The position of the bit's code in the code table and of its column record.
int code_index(int bit) {
    // Expects a single set bit. Bits 6 and 7 share a code entry, so every higher bit sits one
    // place lower than its position: 0x40 and 0x80 both give 6, and 0x100 gives 7.
    int log2 = 0;
    for (unsigned b = static_cast<unsigned>(bit); b > 1; b >>= 1) ++log2;
    return log2 < 7 ? log2 : log2 - 1;
}

// Uses the bit position unfolded, unlike code_index: 0x100 selects record kCategoryRecords + 8
// although its code is entry 7. The two tables must therefore be changed with their different
// offsets in mind. Null means the bit has no column, and callers must check for it.
DISPLAY_RECORD* record_of(int bit) {
    int log2 = 0;
    for (unsigned b = static_cast<unsigned>(bit); b > 1; b >>= 1) ++log2;
    const int index = kCategoryRecords + log2;
    return index >= 0 && index < kDispRecs ? &dispRecs[index] : nullptr;
}

const char* code_of(int bit) {
    const int i = code_index(bit);
    return i >= 0 && i < kCategoryCodes ? kCategoryCode[i] : "";
}

// The categories whose column widens to its values under -W.
bool widens(const char* code) {
    // Matching is exact, so "X" and "Xs" each need their own entry. A code left out keeps its
    // column width whatever its values are.
    static const char* const kWide[] = {"jn", "sn", "id", "o",  "c",  "gl", "gu", "a",
                                        "h",  "R",  "X",  "Xs", "Xk", "Xu", "Xf", "TB"};
    for (const char* w : kWide)
        if (std::strcmp(code, w) == 0) return true;
    return false;
}

string decimal(int64_t v) {
    // The longest int64_t takes 20 characters with its sign, so 24 leaves room for the terminator.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v));
    return string(buffer);
}

string time_field(int64_t when, bool raw) {
    // Zero or a negative time counts as not set and gives an empty field instead of a date at the
    // epoch.
    if (when <= 0) return string();
    return string(CreateTimeString(&when, raw ? 1 : 0));
}

bool completed_like(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
// A subset of completed_like: states 9 and 13 show a completion date but leave the completion code
// empty.
bool coded(int state) {
    return state == 8 || state == 10 || state == 12 || state == 14;
}

void print_line(const string& line) {
    // The line goes in as an argument, not as the format, so a percent sign in a job name or an
    // escaped field is printed literally.
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

}  // namespace

// Gives one category's text for both listings. With raw set, values come out in fuller or plainer
// form for Display_R_Format; otherwise they are shortened to suit a column. Codes are compared by
// content, and one without a branch yields an empty string.
string category_value(const _oxq_step& s, int bit, bool raw) {
    const std::string_view code = code_of(bit);
    const _oxq_job* j = s.job;
    // Static because the lambda below returns a reference, which must stay valid when the step has
    // no job.
    static const string kNone;
    auto job_text = [&](string _oxq_job::*field) -> const string& { return j ? j->*field : kNone; };
    // Filled in by GetStepStatus. The "st" branch ignores them; the "h" branch depends on them.
    int active = 0, idle = 0;
    if (code == "jn") return job_text(&_oxq_job::job_name);
    if (code == "sn") return s.step_name;
    if (code == "id") {
        if (!raw) return string(CreateIdString(&s, 24, 18, 5));
        // Host "n1", job 12 and step 0 give "n1.12.0".
        string id = s.host;
        id += '.';
        id += decimal(s.job_number);
        id += '.';
        id += decimal(s.step_number);
        return id;
    }
    if (code == "o") return job_text(&_oxq_job::owner);
    if (code == "st")
        return string(GetStepStatus(s.state, s.flags, raw ? 8 : 4, &active, &idle, s.preempt_reason));
    if (code == "dq") return time_field(j ? j->queue_date : 0, raw);
    if (code == "dd") return time_field(s.dispatch_time, raw);
    if (code == "dc") return completed_like(s.state) ? time_field(s.completion_date, raw) : string();
    if (code == "dh") return time_field(s.hold_until, raw);
    if (code == "cc") {
        if (!coded(s.state)) return string();
        return decimal(raw ? s.completion_code : z_imax(s.completion_code, 999));
    }
    if (code == "p") return decimal(raw ? s.user_priority : z_imax(s.user_priority, 999));
    if (code == "is") {
        // Up to eleven digits are printed in full. Beyond that the column form turns to an
        // exponent: 123456789012 becomes "1.235e+11".
        if (raw || s.image_size <= 99999999999LL) return decimal(s.image_size);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.3e", static_cast<double>(s.image_size));
        return string(buffer);
    }
    if (code == "jt") {
        switch (s.step_type) {
            case 0:
                return string(raw ? "Serial" : "SER");
            case 1:
                // Only the raw form tells the two parallel kinds apart; the column shows PAR for
                // both.
                return string(!raw ? "PAR" : s.mpich ? "MPICH Parallel" : "General Parallel");
            case 2:
                return string("PVM3");
            default:
                return string();
        }
    }
    if (code == "nh") {
        if (raw) return s.machine_count() > 0 ? decimal(s.machine_count()) : string("0");
        return decimal(z_imax(s.machine_count(), 9999));
    }
    if (code == "nw") return decimal(raw ? s.user_space_windows : z_imax(s.user_space_windows, 9999));
    if (code == "c") return s.class_name;
    if (code == "gl") return s.group;
    if (code == "gu") return job_text(&_oxq_job::unix_group);
    if (code == "a") return s.account;
    if (code == "h") {
        // Only the first machine is ever shown, so a step spread over several hosts lists just
        // that one.
        if (s.machines.empty() || !s.machines[0] || s.machines[0]->name.empty()) return string();
        // Called for active and idle alone; the returned status text is dropped. Both are still
        // zero here, and if they stay so the field is empty.
        GetStepStatus(s.state, s.flags, 2, &active, &idle, s.preempt_reason);
        if (active) {
            string host = s.machines[0]->name;
            return raw ? host : trim_domain(host, 0);
        }
        return idle ? string("(alloc)") : string();
    }
    if (code == "R") {
        if (s.reservation_id.empty()) return string();
        return raw ? s.reservation_id : trunc_reservation_id(s.reservation_id.c_str(), W_option ? 0 : 24);
    }
    if (code == "X") return job_text(&_oxq_job::scheduling_cluster);
    if (code == "Xs") return job_text(&_oxq_job::submitting_cluster);
    if (code == "Xk") return job_text(&_oxq_job::requested_cluster);
    if (code == "Xu") return job_text(&_oxq_job::submitting_user);
    if (code == "Xf") return job_text(&_oxq_job::sending_cluster);
    if (code == "fj") return string((s.flags & kOxqFavored) ? "Yes" : "No");
    if (code == "TL") return tl_job_state_code(s);
    if (code == "PT") return tl_partition_state_code(s);
    if (code == "TB") return tl_partition_name(s);
    if (code == "TS") return tl_size_text(s);
    return string();
}

// The percent sign has to be escaped along with the separator, or a literal "%21" in a value would
// read back as "!". For example, "50%!" becomes "50%25%21".
string escape_raw_field(const string& text) {
    string out;
    for (int i = 0; i < text.length(); ++i) {
        const char c = text[i];
        if (c == '%')
            out += "%25";
        else if (c == '!')
            out += "%21";
        else
            out += c;
    }
    return out;
}

// Column widths live in the shared dispRecs and persist between calls. Under -W a row can still
// widen its column, so kMeasure has to run over the steps before the header is printed, or header
// and rows may not line up.
void Display_F_Format(int what, const _oxq_step* step, const int* categories, int category_count) {
    // Header and separator lines need no step, so a null one is accepted for them.
    if ((what == kRow || what == kMeasure) && !step) return;
    string line, field;
    const char* unit = what == kSeparator ? catalogue_unit("-", 772) : nullptr;
    for (int i = 0; i < category_count; ++i) {
        DISPLAY_RECORD* record = record_of(categories[i]);
        if (!record) continue;
        switch (what) {
            case kHeader: {
                const char* header = disp_rec_header(record);
                resize_disp_rec(record, header);
                print_with_width(field, record, header, 0);
                break;
            }
            case kSeparator:
                print_separator(field, record, unit);
                break;
            case kRow:
            case kMeasure: {
                const string value = category_value(*step, categories[i], false);
                if (W_option && widens(code_of(categories[i]))) resize_disp_rec(record, value.c_str());
                if (what == kRow) print_with_width(field, record, value.c_str(), 0);
                break;
            }
            default:
                return;
        }
        // A measuring pass only updates widths; it builds no line and prints nothing.
        if (what == kMeasure) continue;
        if (i) line += ' ';
        line += field;
    }
    if (what != kMeasure) print_line(line);
}

// Needs no column records, so a bit without one still yields a field here, whereas
// Display_F_Format skips it.
void Display_R_Format(const _oxq_step* step, const int* categories, int category_count) {
    if (!step) return;
    string line;
    for (int i = 0; i < category_count; ++i) {
        // Escaping comes before the separator is added, so each "!" in the finished line is a real
        // field boundary.
        line += escape_raw_field(category_value(*step, categories[i], true));
        line += '!';
    }
    // Drops only the final separator. Values "a" and "" build "a!!" and print as "a!", which keeps
    // the empty last field countable.
    if (line.length() > 0 && line[line.length() - 1] == '!') line = line.substr(0, line.length() - 1);
    print_line(line);
}

}  // namespace oxq
