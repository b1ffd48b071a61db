// oxstatus: the standard, category, raw, consumable-resource and MCM tables.
#include "commands/OxstatusListings.h"

#include <cinttypes>
#include <climits>
#include <cstring>

#include "commands/CommandFrame.h"
#include "commands/DisplayRecord.h"
#include "log/Catalogue.h"
#include "log/Log.h"
#include "util/TextHelpers.h"

namespace oxstatus {

// Turns machine records into the text tables of the command. The Print routines drive a table from
// start to end and the Display routines print one header, separator or row of it. Column widths
// live in the shared dispRecs and the number-format flags in StatusRun, and one large value in one
// record changes a whole column. The order therefore has to be: flags from all records,
// init_default_disp_recs, widening for -W, header, rows, since each step builds on the widths left
// by the one before. The raw and MCM listings use no column records and print their texts as they
// are.
DISPLAY_RECORD dispRecs[kDispRecs];

namespace {

// The -f/-r words in table order with their bits and columns.
struct Category {
    // Compared with strcmp, so case counts: "X" is a category and "x" is not.
    const char* word;
    // One distinct bit per word; the codes arrays handed to the -f and -r routines hold these
    // values, one per array element, not an OR of them.
    int bit;
    // Index into dispRecs. It has to agree with the slot that init_default_disp_recs fills for the
    // same column, or the values appear under another header.
    int record;
};
// The record cannot be computed from the bit: "d" is 0x8000 with record 34 and stands before "m",
// which is 0x4000 with record 33. A new word needs a row here, a slot in dispRecs, and a case in
// both f_value and r_value.
constexpr Category kCategories[] = {
    {"n", 0x1, 20},      {"sca", 0x2, 21},     {"sta", 0x4, 22},    {"scs", 0x8, 23},   {"sts", 0x10, 24},
    {"inq", 0x20, 25},   {"act", 0x40, 26},    {"r", 0x80, 27},     {"l", 0x100, 28},   {"i", 0x200, 29},
    {"o", 0x400, 30},    {"a", 0x800, 31},     {"v", 0x2000, 32},   {"d", 0x8000, 34},  {"m", 0x4000, 33},
    {"mt", 0x10000, 35}, {"cpu", 0x20000, 36}, {"cm", 0x40000, 37}, {"X", 0x80000, 38},
};

// Null for a code that is no category, such as the -1 that CheckUserFormat stores for an unknown
// word; the -f listing then leaves an empty cell.
const Category* category_of_bit(int bit) {
    for (const Category& c : kCategories)
        if (c.bit == bit) return &c;
    return nullptr;
}

// Every negative amount collapses to -1 and larger ones stop at cap: with cap 100, the values -7,
// 42 and 500 give -1, 42 and 100.
int64_t z_imax64(int64_t value, int64_t cap) {
    if (value < 0) return -1;
    return value < cap ? value : cap;
}

// The line is passed as an argument and not as the format, so a "%" inside a machine name or state
// is printed as it stands.
void print_line(const string& line) {
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

// Appends one cell and its separating blank.
void cell(string& line, DISPLAY_RECORD* rec, const char* text, int right = 0) {
    // The blank goes before the field and only when the line already has text, so the line neither
    // starts nor ends with an extra separator.
    string field;
    print_with_width(field, rec, text, right);
    if (!line.empty()) line += " ";
    line += field;
}

// The cell of a code without a column.
void empty_cell(string& line, int index) {
    // Keeps the separator of a skipped column, except in first position, where cell() would not
    // have written one either.
    if (index > 0) line += " ";
}

// A header cell: the catalogue text, the record first widened to it.
void header_cell(string& line, int record) {
    // A translated header may be longer than the default width. Widening the shared record here
    // makes the following separator and rows line up with it, which is why the header has to be
    // printed before them.
    DISPLAY_RECORD* rec = &dispRecs[record];
    const char* text = disp_rec_header(rec);
    resize_disp_rec(rec, text);
    cell(line, rec, text);
}

string fmt_int(int v) {
    return string::format("%d", v);
}

// Shows a memory or disk amount, with -1 for any negative one. The wide form prints the full 64
// bits; the narrow form clamps to the int range before the cast, since a plain cast of 3000000000
// would not keep its value. PrintCategory sets the wide flag once any record reaches 2147483648,
// so its narrow columns hold values that fit.
string memory_text(int64_t value, bool wide) {
    if (wide) return string::format("%lld", static_cast<long long>(z_imax64(value, INT64_MAX)));
    return string::format(
        "%d", z_imax(static_cast<int>(value < 0 ? -1 : (value > INT_MAX ? INT_MAX : value)), INT_MAX));
}

// The value of one -f column.
string f_value(int bit, const MACH_STATUS_SHORT& r, const StatusRun& run) {
    // The counts are capped so that they stay inside their columns: InQ, Act and Run at 999999 in
    // 7 places, Idle, MaxT and Cpus at 9999 in 5. A code outside the table gives an empty text.
    switch (bit) {
        case 0x1:
            return r.name;
        case 0x2:
            return fmt_int(r.schedd_avail);
        case 0x4:
            return fmt_int(r.startd_avail);
        case 0x8:
            return ShortenState(r.schedd_state.c_str());
        case 0x10:
            return ShortenState(r.startd_state.c_str());
        case 0x20:
            return fmt_int(p_imax(r.inq, 999999));
        case 0x40:
            return fmt_int(p_imax(r.act, 999999));
        case 0x80:
            return fmt_int(p_imax(r.run, 999999));
        case 0x100:
            // The exponent form needs both the flag, which also widened the column to 11, and a
            // large value in this very record: 1234.5 prints as "1.23e+03", while 2.5 in the same
            // column stays "2.50".
            return string::format(run.F_FORMAT_load_avg_large && r.load_avg > 999.99 ? "%.2e" : "%.2f",
                                  r.load_avg);
        case 0x200:
            return fmt_int(p_imax(r.idle, 9999));
        case 0x400:
            return r.opsys;
        case 0x800:
            return r.arch;
        case 0x2000:
            return memory_text(r.virt_mem, run.F_FORMAT_virt_mem_64);
        case 0x4000:
            return memory_text(r.real_mem, run.F_FORMAT_real_mem_64);
        case 0x8000:
            return memory_text(r.exe_disk, run.F_FORMAT_exe_disk_64);
        case 0x10000:
            return fmt_int(z_imax(r.max_tasks, 9999));
        case 0x20000:
            return fmt_int(z_imax(r.cpus, 9999));
        case 0x40000:
            return fmt_int(r.custom_metric);
        case 0x80000:
            return r.cluster_name;
        default:
            return string();
    }
}

// The value of one -r field: unshortened and uncapped.
string r_value(int bit, const MACH_STATUS_SHORT& r) {
    // Has the same codes as f_value and must be kept in step with it. The output has no columns to
    // fit, so states stay in their long words and counts in full; the load switches to the
    // exponent form on its own value alone, without a flag.
    switch (bit) {
        case 0x1:
            return r.name;
        case 0x2:
            return fmt_int(r.schedd_avail);
        case 0x4:
            return fmt_int(r.startd_avail);
        case 0x8:
            return r.schedd_state;
        case 0x10:
            return r.startd_state;
        case 0x20:
            return fmt_int(r.inq);
        case 0x40:
            return fmt_int(r.act);
        case 0x80:
            return fmt_int(r.run);
        case 0x100:
            return string::format(r.load_avg > 999.99 ? "%.2e" : "%.2f", r.load_avg);
        case 0x200:
            return fmt_int(r.idle);
        case 0x400:
            return r.opsys;
        case 0x800:
            return r.arch;
        case 0x2000:
            return string::format("%lld", static_cast<long long>(r.virt_mem));
        case 0x4000:
            return string::format("%lld", static_cast<long long>(r.real_mem));
        case 0x8000:
            return string::format("%lld", static_cast<long long>(r.exe_disk));
        case 0x10000:
            return fmt_int(r.max_tasks);
        case 0x20000:
            return fmt_int(r.cpus);
        case 0x40000:
            return fmt_int(r.custom_metric);
        case 0x80000:
            return r.cluster_name;
        default:
            return string();
    }
}

// The machine column of -R and -M: the name, cut with "-" unless -W is given, and "#" when the startd is
// down. limit is the length from which a name is cut.
string marked_name(const MACH_STATUS_SHORT& r, StatusRun& run, int limit) {
    // With the limit of 31 used by the callers, the result without -W is at most 30 characters,
    // the default width of the machine column.
    const int len = r.name.length();
    if (r.startd_avail) {
        if (run.W_option || len < limit) return r.name;
        // A 35-character name with limit 31 becomes its first 29 characters and "-", 30 in all.
        return r.name.substr(0, limit - 2) + "-";
    }
    // Recorded as a side effect so that DisplayResourceFootnotes can explain the "#"; the
    // footnotes therefore have to come after the rows.
    run.some_startd_is_down = true;
    // The bound is one lower than for a running startd because "#" takes a place: 29 characters
    // plus "#" still fit in 30, while a longer name keeps 28 characters followed by "-#".
    if (run.W_option || len < limit - 1) return r.name + "#";
    return r.name.substr(0, limit - 3) + "-#";
}

void not_configured(const char* what) {
    dprintfx(0x83, 15, 207,
             "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n", MyName,
             what);
}

}  // namespace

void init_default_disp_recs(const StatusRun& run) {
    // Resets every width, so it has to run after the flags are set and before any widening. The
    // slot numbers are fixed: 0 to 9 are the standard listing, 15 and 16 the -R listing, 17 to 19
    // the floating resources, and 20 to 38 the columns that kCategories points to.
    const bool w = run.ShortFormat_wide;
    set_disp_rec(&dispRecs[0], OX_CATMSG(15, 213, "Name"), 15, 213, 25);
    set_disp_rec(&dispRecs[1], OX_CATMSG(15, 214, "Schedd"), 15, 214, 6);
    // The narrow widths match the bounds in Set_ShortFormat_Flags: 4 places hold up to 9999
    // queued, 3 places up to 999 active or running. One flag widens all three columns together.
    set_disp_rec(&dispRecs[2], OX_CATMSG(15, 215, "InQ"), 15, 215, w ? 6 : 4);
    set_disp_rec(&dispRecs[3], OX_CATMSG(15, 216, "Act"), 15, 216, w ? 6 : 3);
    set_disp_rec(&dispRecs[4], OX_CATMSG(15, 217, "Startd"), 15, 217, 6);
    set_disp_rec(&dispRecs[5], OX_CATMSG(15, 218, "Run"), 15, 218, w ? 6 : 3);
    set_disp_rec(&dispRecs[6], OX_CATMSG(15, 219, "LdAvg"), 15, 219, 5);
    set_disp_rec(&dispRecs[7], OX_CATMSG(15, 220, "Idle"), 15, 220, 4);
    set_disp_rec(&dispRecs[8], OX_CATMSG(15, 221, "Arch"), 15, 221, 9);
    set_disp_rec(&dispRecs[9], OX_CATMSG(15, 222, "OpSys"), 15, 222, 9);
    set_disp_rec(&dispRecs[10], OX_CATMSG(15, 213, "Name"), 15, 213, 12);
    set_disp_rec(&dispRecs[11], OX_CATMSG(15, 223, "Base Partitions"), 15, 223, 13);
    set_disp_rec(&dispRecs[12], OX_CATMSG(15, 224, "c-nodes"), 15, 224, 10);
    set_disp_rec(&dispRecs[13], OX_CATMSG(15, 215, "InQ"), 15, 215, 3);
    set_disp_rec(&dispRecs[14], OX_CATMSG(15, 218, "Run"), 15, 218, 3);
    set_disp_rec(&dispRecs[15], OX_CATMSG(15, 225, "Machine"), 15, 225, 30);
    set_disp_rec(&dispRecs[16], OX_CATMSG(15, 226, "Consumable Resource(Available, Total)"), 15, 226, -49);
    set_disp_rec(&dispRecs[17], OX_CATMSG(15, 228, "Floating Resource"), 15, 228, 30);
    // 20 places hold any unsigned 64-bit number, the longest of which has 20 digits.
    set_disp_rec(&dispRecs[18], OX_CATMSG(15, 229, "Available"), 15, 229, run.F_resource_larger ? 20 : 13);
    set_disp_rec(&dispRecs[19], OX_CATMSG(15, 230, "Total"), 15, 230, run.F_resource_larger ? 20 : 13);
    set_disp_rec(&dispRecs[20], OX_CATMSG(15, 56, "Name"), 15, 56, 25);
    set_disp_rec(&dispRecs[21], OX_CATMSG(15, 57, "ScA"), 15, 57, 4);
    set_disp_rec(&dispRecs[22], OX_CATMSG(15, 58, "StA"), 15, 58, 4);
    set_disp_rec(&dispRecs[23], OX_CATMSG(15, 59, "Schedd"), 15, 59, 8);
    set_disp_rec(&dispRecs[24], OX_CATMSG(15, 60, "Startd"), 15, 60, 8);
    set_disp_rec(&dispRecs[25], OX_CATMSG(15, 61, "InQ"), 15, 61, 7);
    set_disp_rec(&dispRecs[26], OX_CATMSG(15, 62, "Act"), 15, 62, 7);
    set_disp_rec(&dispRecs[27], OX_CATMSG(15, 63, "Run"), 15, 63, 7);
    set_disp_rec(&dispRecs[28], OX_CATMSG(15, 64, "LdAvg"), 15, 64, run.F_FORMAT_load_avg_large ? 11 : 7);
    set_disp_rec(&dispRecs[29], OX_CATMSG(15, 65, "Idle"), 15, 65, 5);
    set_disp_rec(&dispRecs[30], OX_CATMSG(15, 66, "OpSys"), 15, 66, 8);
    set_disp_rec(&dispRecs[31], OX_CATMSG(15, 67, "Arch"), 15, 67, 8);
    // 20 places also hold the longest signed 64-bit value, 19 digits and a sign; the normal 12 are
    // enough for any int.
    set_disp_rec(&dispRecs[32], OX_CATMSG(15, 68, "FreeVMemory"), 15, 68, run.F_FORMAT_virt_mem_64 ? 20 : 12);
    set_disp_rec(&dispRecs[33], OX_CATMSG(15, 69, "Memory"), 15, 69, run.F_FORMAT_real_mem_64 ? 20 : 12);
    set_disp_rec(&dispRecs[34], OX_CATMSG(15, 70, "FreeDisk"), 15, 70, run.F_FORMAT_exe_disk_64 ? 20 : 12);
    set_disp_rec(&dispRecs[35], OX_CATMSG(15, 71, "MaxT"), 15, 71, 5);
    set_disp_rec(&dispRecs[36], OX_CATMSG(15, 72, "Cpus"), 15, 72, 5);
    set_disp_rec(&dispRecs[37], OX_CATMSG(15, 73, "CustMetric"), 15, 73, 12);
    set_disp_rec(&dispRecs[38], OX_CATMSG(15, 149, "ClusterName"), 15, 149, 12);
}

int CheckUserFormat(const char* word, const int* codes, int count, int* bit) {
    for (const Category& c : kCategories) {
        if (std::strcmp(word, c.word) != 0) continue;
        *bit = c.bit;
        // With codes {0x1, 0x80} and count 2, the word "r" finds its bit 0x80 in second place and
        // gives -2, while "a" passes with 0x800. Only the first count entries are read, so the
        // array may be longer than what is filled.
        for (int i = 0; i < count; ++i)
            if (codes[i] == c.bit) return -2;
        return 0;
    }
    *bit = -1;
    return -1;
}

const char* ShortenState(const char* state) {
    // Compared without regard to case over the whole word, so "drained" gives "Drned" but the bare
    // "Drain" matches no entry. The results are string literals: the caller may keep the pointer
    // and must not free it.
    static constexpr const char* kShort[][2] = {
        {"Avail", "Avail"},     {"Running", "Run"},        {"Busy", "Busy"},     {"Suspend", "Suspnd"},
        {"Killed", "Kill"},     {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},     {"Down", "Down"},
        {"None", "None"},       {"Flush", "Flush"},        {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    if (!state) return "(\?\?\?)";
    for (const auto& s : kShort)
        if (strcasecmpx(state, s[0]) == 0) return s[1];
    return "(\?\?\?)";
}

string load_average_text(double load) {
    // The format is chosen from the uncapped load and applied to the capped one. Precision drops
    // as the number grows so that a load from 0 up fits the 5 places of the column: 12.345678
    // gives "12.35", 123.46 gives "123.5" and 1234.6 gives "1235".
    const double v = p_dmax(load, 99999);
    const char* format = load < 99.99 ? "%.2f" : (load < 999.9 ? "%.1f" : "%.0f");
    return string::format(format, v);
}

void Set_ShortFormat_Flags(const std::vector<MACH_STATUS_SHORT>& records, StatusRun& run) {
    // Flags are only ever raised here, so one busy machine is enough to widen the columns for
    // every row.
    for (const MACH_STATUS_SHORT& r : records)
        if (r.inq > 9999 || r.act > 999 || r.run > 999) run.ShortFormat_wide = true;
}

void Set_F_FORMAT_Flags(const std::vector<MACH_STATUS_SHORT>& records, StatusRun& run) {
    // The first value that no longer fits an int: 2147483647 still prints in the narrow form.
    constexpr int64_t k2G = INT64_C(2147483648);
    for (const MACH_STATUS_SHORT& r : records) {
        if (r.virt_mem >= k2G) run.F_FORMAT_virt_mem_64 = true;
        if (r.real_mem >= k2G) run.F_FORMAT_real_mem_64 = true;
        if (r.exe_disk >= k2G) run.F_FORMAT_exe_disk_64 = true;
        if (r.load_avg > 999.99 || r.load_avg < -999.99) run.F_FORMAT_load_avg_large = true;
    }
}

void DisplayShortFormat(int call, const MACH_STATUS_SHORT* r, const StatusRun& /*run*/) {
    // Only the name column is widened for -W; the other columns show short or capped values or
    // keep their set width.
    if (call == kWiden) {
        if (r) resize_disp_rec(&dispRecs[0], r->name.c_str());
        return;
    }
    string line;
    if (call == kHeader) {
        for (int i = 0; i <= 9; ++i) header_cell(line, i);
        print_line(line);
        return;
    }
    // Any other call value, the separator included, prints nothing, as does a row call without a
    // record.
    if (call != kRow || !r) return;
    cell(line, &dispRecs[0], r->name.c_str());
    cell(line, &dispRecs[1], ShortenState(r->schedd_state.c_str()));
    cell(line, &dispRecs[2], fmt_int(p_imax(r->inq, 999999)).c_str(), 1);
    cell(line, &dispRecs[3], fmt_int(p_imax(r->act, 999999)).c_str(), 1);
    cell(line, &dispRecs[4], ShortenState(r->startd_state.c_str()));
    cell(line, &dispRecs[5], fmt_int(p_imax(r->run, 999999)).c_str(), 1);
    cell(line, &dispRecs[6], load_average_text(r->load_avg).c_str());
    cell(line, &dispRecs[7], fmt_int(p_imax(r->idle, 9999)).c_str(), 1);
    cell(line, &dispRecs[8], r->arch.c_str());
    cell(line, &dispRecs[9], r->opsys.c_str());
    print_line(line);
}

void DisplayUser_F_Format(int call, const MACH_STATUS_SHORT* r, const int* codes, int count,
                          const StatusRun& run) {
    if (call == kWiden) {
        if (!r) return;
        // Only the machine and cluster names grow with -W, and only when their code was asked for.
        for (int i = 0; i < count; ++i) {
            if (codes[i] == 0x1) resize_disp_rec(&dispRecs[20], r->name.c_str());
            if (codes[i] == 0x80000) resize_disp_rec(&dispRecs[38], r->cluster_name.c_str());
        }
        return;
    }
    string line;
    if (call == kHeader) {
        for (int i = 0; i < count; ++i) {
            const Category* c = category_of_bit(codes[i]);
            if (c)
                header_cell(line, c->record);
            else
                empty_cell(line, i);
        }
        print_line(line);
        return;
    }
    if (call != kRow || !r) return;
    // Cells follow the order of the user's codes, exactly as in the header loop above; both skip
    // unknown codes in the same way, so the columns stay aligned.
    for (int i = 0; i < count; ++i) {
        const Category* c = category_of_bit(codes[i]);
        if (c)
            cell(line, &dispRecs[c->record], f_value(codes[i], *r, run).c_str());
        else
            empty_cell(line, i);
    }
    print_line(line);
}

void DisplayUser_R_Format(const MACH_STATUS_SHORT* r, const int* codes, int count) {
    if (!r) return;
    string line;
    for (int i = 0; i < count; ++i) {
        // An unknown code still contributes an empty field, so the position of the later fields
        // does not shift.
        line += r_value(codes[i], *r);
        line += "!";
    }
    // Drops the "!" after the last field: codes {0x1, 0x80} for a machine nodeA with 3 running
    // give "nodeA!3". With no codes the line is empty and there is nothing to cut.
    if (!line.empty()) line = line.substr(0, line.length() - 1);
    print_line(line);
}

void DisplayMachineResourceFormat(int call, const MACH_STATUS_SHORT* r, StatusRun& run) {
    string line;
    switch (call) {
        case kWiden:
            // Widened to the marked name and not the bare one, so the "#" of a down startd has its
            // place too.
            if (r) resize_disp_rec(&dispRecs[15], marked_name(*r, run, 31).c_str());
            return;
        case kHeader:
            header_cell(line, 15);
            header_cell(line, 16);
            print_line(line);
            return;
        case kSeparator: {
            // Without an open catalogue, kNoCatalogue stands in and the default "-" is there as
            // the fallback text.
            const char* unit = catalogue_text(catd ? catd : kNoCatalogue, 15, 212, OX_CATMSG(15, 212, "-"));
            string a, b;
            print_separator(a, &dispRecs[15], unit);
            print_separator(b, &dispRecs[16], unit);
            // Joined by one blank as cell() does, so the two rules sit under their headers. The
            // widths are final only after the header call.
            print_line(a + " " + b);
            return;
        }
        case kRow:
            if (!r) return;
            cell(line, &dispRecs[15], marked_name(*r, run, 31).c_str());
            cell(line, &dispRecs[16], r->resources.c_str());
            print_line(line);
            return;
        default:
            return;
    }
}

void DisplayResourceFootnotes(const StatusRun& run) {
    bool first = true;
    // The blank line is printed before the first footnote that applies and not again; when none
    // applies, nothing is printed at all.
    auto gap = [&] {
        if (first) dprintfx(0x83, 15, 6, "%1$s\n", "");
        first = false;
    };
    if (run.schedule_by_resources_flag1) {
        gap();
        dprintfx(0x83, 15, 110,
                 "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
    if (run.resources_from_startd) {
        gap();
        dprintfx(0x83, 15, 113,
                 "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    }
    if (run.resource_generated) {
        gap();
        dprintfx(0x83, 15, 153, "Resources with \"<\" appended to their names were created automatically.\n");
    }
    if (run.some_startd_is_down) {
        gap();
        dprintfx(0x83, 15, 111,
                 "Oxbar_startd daemons of machines with \"#\" appended to their names are down.\n");
    }
}

void DisplayMCMFormat(const MACH_STATUS_SHORT* r, StatusRun& run) {
    if (!r) {
        dprintfx(3, "Machine               MCM details \n");
        dprintfx(3, "--------------------- -------------------------------------------------\n");
        return;
    }
    dprintfx(3, "%s\n", marked_name(*r, run, 31).c_str());
    // A machine without MCM text still gets its name and an empty line, once PrintMCMs has found
    // another machine that has some.
    dprintfx(3, "%s\n", r->mcm ? r->mcm->c_str() : "");
}

void PrintStandard(const std::vector<MACH_STATUS_SHORT>& records, StatusRun& run) {
    // The flags decide the widths chosen by init_default_disp_recs; in the other order the wide
    // columns would come too late.
    Set_ShortFormat_Flags(records, run);
    init_default_disp_recs(run);
    if (run.W_option)
        for (const MACH_STATUS_SHORT& r : records) DisplayShortFormat(kWiden, &r, run);
    DisplayShortFormat(kHeader, nullptr, run);
    for (const MACH_STATUS_SHORT& r : records) DisplayShortFormat(kRow, &r, run);
}

void PrintCategory(const std::vector<MACH_STATUS_SHORT>& records, const int* codes, int count,
                   StatusRun& run) {
    Set_F_FORMAT_Flags(records, run);
    init_default_disp_recs(run);
    if (run.W_option)
        for (const MACH_STATUS_SHORT& r : records) DisplayUser_F_Format(kWiden, &r, codes, count, run);
    DisplayUser_F_Format(kHeader, nullptr, codes, count, run);
    for (const MACH_STATUS_SHORT& r : records) DisplayUser_F_Format(kRow, &r, codes, count, run);
}

void PrintRaw(const std::vector<MACH_STATUS_SHORT>& records, const int* codes, int count) {
    // No header and no column set-up, one line per record; an empty answer prints nothing.
    for (const MACH_STATUS_SHORT& r : records) DisplayUser_R_Format(&r, codes, count);
}

void PrintResources(const std::vector<MACH_STATUS_SHORT>& records, StatusRun& run) {
    bool any = false;
    // The table is printed as soon as one record has resources, and it then lists every machine,
    // also those with an empty resource column.
    for (const MACH_STATUS_SHORT& r : records) any = any || !r.resources.empty();
    if (!any) {
        not_configured("consumable resources");
        return;
    }
    init_default_disp_recs(run);
    if (run.W_option)
        for (const MACH_STATUS_SHORT& r : records) DisplayMachineResourceFormat(kWiden, &r, run);
    DisplayMachineResourceFormat(kHeader, nullptr, run);
    DisplayMachineResourceFormat(kSeparator, nullptr, run);
    for (const MACH_STATUS_SHORT& r : records) DisplayMachineResourceFormat(kRow, &r, run);
    // Last, because marked_name reports the down machines while the rows are being built.
    DisplayResourceFootnotes(run);
}

void PrintMCMs(const std::vector<MACH_STATUS_SHORT>& records, StatusRun& run) {
    bool any = false;
    // The pointer is tested before the text, since a record may carry no MCM text at all.
    for (const MACH_STATUS_SHORT& r : records) any = any || (r.mcm && !r.mcm->empty());
    if (!any) {
        not_configured("MCMs");
        return;
    }
    DisplayMCMFormat(nullptr, run);
    for (const MACH_STATUS_SHORT& r : records) DisplayMCMFormat(&r, run);
}

}  // namespace oxstatus
