// oxclass: the option scan, the cluster loop, the standard and long listings and the constrained-slot
// notes.
#include "commands/Oxclass.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/ApiProcess.h"
#include "client/OxGetOpt.h"
#include "client/OxQueryClasses.h"
#include "commands/CommandFrame.h"
#include "commands/CommandLists.h"
#include "commands/DisplayRecord.h"
#include "config/OxConfig.h"
#include "log/Catalogue.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"
#include "util/SimpleVector.h"
#include "util/TextHelpers.h"

namespace oxclass {

namespace {

// Thirteen column records shared by init_default_disp_recs, FormatClassShortRecord and
// DisplayClassInformation. Slots 0 to 5 hold the first heading line and the widths of the rows,
// slot 6 the restart text that has no heading, and slots 7 to 12 the second heading line, where
// slot 7 + i belongs under slot i. The widths change while a cluster is listed, so the array must
// be set up anew before each listing.
DISPLAY_RECORD dispRecs[13];

// Returns to the caller, which picks the exit status: 0 when the user asked with -?, 1 when the
// words were wrong.
void usage_text() {
    dprintfx(0x83, 7, 1,
             "%1$s: Usage: oxclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
             "classlist]\n",
             MyName);
}

// Ends the process itself with status 0, so the option scan needs no break after calling it.
[[noreturn]] void extended_usage() {
    dprintfx(0x83, 7, 2,
             "%1$s: Usage: oxclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
             "classlist]\n\n"
             "\t        Options:\n\n"
             "\t        -?  Provides a short usage message.\n\n"
             "\t        -H  Provides extended help information.\n\n"
             "\t        -v  Outputs the name of the command, release number, service level,\n"
             "\t        service level date, and operating system used to build the command.\n\n"
             "\t        -W  Specifies that the width of columns in tabular output will be\n"
             "\t        increased to fit widest entry.\n\n"
             "\t        -l  Specifies that a long listing be generated for each class for\n"
             "\t        which status is requested. If -l is not specified, then the standard\n"
             "\t        listing is generated.\n\n"
             "\t        -X  {cluster_list | all}\n\n"
             "\t        List of clusters (or all) where oxclass is to be executed.\n\n"
             "\t        -c  classlist | classlist\n\n"
             "\t        Is a blank-delimited list of classes for which you are requesting\n"
             "\t        status. If no classlist is specified, all classes are queried.\n\n"
             "\t        The -c classlist flag is used to distinguish a classlist when\n"
             "\t        specified in combination with the -X flag.\n\n",
             MyName);
    std::exit(0);
}

void print_row(const string& line) {
    dprintfx(0x83, 7, 11, "%1$s\n", line.c_str());
}

// The datum of a text code, empty when the call fails.
string text_of(OX_element* obj, int code) {
    // The query call hands back an allocated string, which is copied into out before it is freed.
    // Starting from null keeps the free harmless when the call fails without storing anything.
    char* v = nullptr;
    string out;
    if (query_layer().get_data(obj, code, &v) == 0 && v) out = v;
    std::free(v);
    return out;
}

// Gives false when the datum cannot be read. Callers that ignore the answer set *v beforehand, so
// a failed read shows up as their own starting value, usually 0.
bool int_of(OX_element* obj, int code, int* v) {
    return query_layer().get_data(obj, code, v) == 0;
}

// A failed read gives dflt, whatever the call may have left in v. The default of -1 is what
// FormatClassShortRecord prints as "undefined"; resource amounts ask for 0 instead.
int64_t int64_of(OX_element* obj, int code, int64_t dflt = -1) {
    int64_t v = dflt;
    if (query_layer().get_data(obj, code, &v) != 0) return dflt;
    return v;
}

// Names, each followed by one blank.
string names_of(OX_element* obj, int code) {
    // The list ends with a null pointer and belongs to this function, which releases it after the
    // names are copied. Two names a and b come out as "a b " with the last blank kept, and a
    // failed read gives an empty string.
    char** list = nullptr;
    string out;
    if (query_layer().get_data(obj, code, &list) == 0 && list)
        for (char** p = list; *p; ++p) {
            out += *p;
            out += " ";
        }
    free_strings(list);
    return out;
}

// Keeps a failed read apart from a real zero: the first prints as an empty field, the second as
// "0". print_long's priority line does not go through here and shows 0 in both cases.
string decimal_of(OX_element* obj, int code) {
    int v = 0;
    return int_of(obj, code, &v) ? string::format("%d", v) : string();
}

// Has three outcomes: empty when the datum cannot be read, "False" for 0 and "True" for any other
// number.
string true_false_of(OX_element* obj, int code) {
    int v = 0;
    if (!int_of(obj, code, &v)) return string();
    return v ? string("True") : string("False");
}

// Picks the resources whose amounts resources_of prints in abbreviated byte form; other names are
// printed as plain counts.
bool is_memory_resource(const char* name) {
    return strcasecmpx(name, "ConsumableMemory") == 0 || strcasecmpx(name, "ConsumableVirtualMemory") == 0 ||
           strcasecmpx(name, "ConsumableLargePageMemory") == 0;
}

// Walks the resources of a class with a pair of codes: first starts the walk and next continues it
// on the same obj until a call fails or gives no item. The two codes must therefore come from the
// same family. An item named disk with value 4 adds "disk(4) ", and an item whose name and value
// both fail to read still adds "(0) ".
string resources_of(OX_element* obj, int first, int next) {
    string out;
    OX_element* item = nullptr;
    for (int rc = query_layer().get_data(obj, first, &item); rc == 0 && item;
         rc = query_layer().get_data(obj, next, &item)) {
        const string name = text_of(item, OX_ResourceItemName);
        const int64_t value = int64_of(item, OX_ResourceItemValue, 0);
        out += name;
        out += "(";
        out += is_memory_resource(name.c_str()) ? class_text::AbbreviatedByteFormat3(value)
                                                : string::format("%lld", static_cast<long long>(value));
        out += ") ";
    }
    return out;
}

enum LimitKind { kTime, kBytes, kUnits };

// Reads the pair of limits and passes hard before soft to the formatter of its kind. A limit that
// cannot be read goes in as -1. The default branch serves kUnits, so a new kind needs its own case
// or it will be printed as a plain count.
string limits_of(OX_element* obj, int hard, int soft, LimitKind kind) {
    const int64_t h = int64_of(obj, hard), s = int64_of(obj, soft);
    switch (kind) {
        case kTime:
            return class_text::FormatTimeLimits(h, s);
        case kBytes:
            return class_text::FormatByteLimits(h, s);
        default:
            return class_text::FormatUnitLimits(h, s);
    }
}

// Drops each double quote, inner ones included, so a "big" job becomes a big job. Both listings
// pass the class comment through here.
string remove_quotes(const string& text) {
    string out;
    for (int i = 0; i < text.length(); ++i)
        if (text[i] != '"') out += text[i];
    return out;
}

// "User <name>" right-aligned in 24 columns, cut to 24 when longer.
string pad_class_user_name(const string& name) {
    // The prefix takes 5 of the 24 columns. For the name ann the field is 8 long and gets 16
    // blanks in front; a name above 19 characters keeps its first 19. The cut goes through
    // std::string because a shortened view has no terminating null for c_str-style use.
    string field = "User ";
    field += name;
    if (field.length() >= 24) return string(std::string(field.view().substr(0, 24)).c_str());
    string out = string::margin(static_cast<int>(24 - field.length()));
    out += field;
    return out;
}

// Prints one class as a block of lines in a fixed order, reading each value just before its line.
// Most values that cannot be read leave the text after the label empty, so the block keeps its
// shape. obj must still belong to a live answer, since nothing is cached here.
void print_long(OX_element* obj, bool scaleAcross) {
    const string name = text_of(obj, OX_ClassName);
    dprintfx(0x83, 7, 12, "=============== Class %1$s ===============\n", name.c_str());
    dprintfx(0x83, 7, 5, "                    Name: %1$s\n", name.c_str());
    int priority = 0;
    int_of(obj, OX_ClassPriority, &priority);
    dprintfx(0x83, 7, 6, "                Priority: %1$d\n", priority);
    dprintfx(0x83, 7, 7, "           Exclude_Users: %1$s\n", names_of(obj, OX_ClassExcludeUsers).c_str());
    dprintfx(0x83, 7, 8, "           Include_Users: %1$s\n", names_of(obj, OX_ClassIncludeUsers).c_str());
    dprintfx(0x83, 7, 13, "          Exclude_Groups: %1$s\n", names_of(obj, OX_ClassExcludeGroups).c_str());
    dprintfx(0x83, 7, 14, "          Include_Groups: %1$s\n", names_of(obj, OX_ClassIncludeGroups).c_str());
    dprintfx(0x83, 7, 82, "              Exclude_Tl: %1$s\n", names_of(obj, OX_ClassExcludeTl).c_str());
    dprintfx(0x83, 7, 83, "              Include_Tl: %1$s\n", names_of(obj, OX_ClassIncludeTl).c_str());
    dprintfx(0x83, 7, 10, "                   Admin: %1$s\n", names_of(obj, OX_ClassAdmins).c_str());
    // The line appears only when the caller found a multicluster configuration; elsewhere it is
    // left out altogether rather than printed empty.
    if (scaleAcross)
        dprintfx(0x83, 7, 84, "      Allow_Scale_Across: %1$s\n",
                 true_false_of(obj, OX_ClassAllowScaleAcross).c_str());
    dprintfx(0x83, 7, 88, "                Max_node: %1$s\n", decimal_of(obj, OX_ClassMaxNode).c_str());
    dprintfx(0x83, 7, 19, "                 Maxjobs: %1$s\n", decimal_of(obj, OX_ClassMaxJobs).c_str());
    dprintfx(0x83, 7, 35, "    Resource_requirement: %1$s\n",
             resources_of(obj, OX_ClassGetFirstResource, OX_ClassGetNextResource).c_str());
    dprintfx(0x83, 7, 76, "       Node Resource Req: %1$s\n",
             resources_of(obj, OX_ClassGetFirstNodeResource, OX_ClassGetNextNodeResource).c_str());
    dprintfx(0x83, 7, 85, "           Max Resources: %1$s\n",
             resources_of(obj, OX_ClassGetFirstMaxResource, OX_ClassGetNextMaxResource).c_str());
    dprintfx(0x83, 7, 86, "      Max Node Resources: %1$s\n",
             resources_of(obj, OX_ClassGetFirstMaxNodeResource, OX_ClassGetNextMaxNodeResource).c_str());
    dprintfx(0x83, 7, 20, "           Class_comment: %1$s\n",
             remove_quotes(text_of(obj, OX_ClassComment)).c_str());
    dprintfx(0x83, 7, 36, "          Class_ckpt_dir: %1$s\n", text_of(obj, OX_ClassCkptDir).c_str());
    // One line of the limit table: the message number in set 7, the default text for that number,
    // the two data codes and the formatter to use. Number and text must stay paired, because a
    // catalogue, when there is one, supplies the text by number.
    struct Limit {
        int number;
        const char* format;
        int hard, soft;
        LimitKind kind;
    };
    // The order of the rows is the order on the screen. A new limit needs just a row here, with
    // its label padded so that the colon lines up with the others.
    static const Limit kLimits[] = {
        {53, "              Ckpt_limit: %1$s\n", OX_ClassCkptLimitHard, OX_ClassCkptLimitSoft, kTime},
        {45, "        Wall_clock_limit: %1$s\n", OX_ClassWallClockLimitHard, OX_ClassWallClockLimitSoft,
         kTime},
        {63, "Default_wall_clock_limit: %1$s\n", OX_ClassDefWallClockLimitHard, OX_ClassDefWallClockLimitSoft,
         kTime},
        {46, "           Job_cpu_limit: %1$s\n", OX_ClassJobCpuLimitHard, OX_ClassJobCpuLimitSoft, kTime},
        {47, "               Cpu_limit: %1$s\n", OX_ClassCpuLimitHard, OX_ClassCpuLimitSoft, kTime},
        {48, "              Data_limit: %1$s\n", OX_ClassDataLimitHard, OX_ClassDataLimitSoft, kBytes},
        {77, "                As_limit: %1$s\n", OX_ClassAsLimitHard, OX_ClassAsLimitSoft, kBytes},
        {78, "             Nproc_limit: %1$s\n", OX_ClassNprocLimitHard, OX_ClassNprocLimitSoft, kUnits},
        {79, "           Memlock_limit: %1$s\n", OX_ClassMemlockLimitHard, OX_ClassMemlockLimitSoft, kBytes},
        {80, "             Locks_limit: %1$s\n", OX_ClassLocksLimitHard, OX_ClassLocksLimitSoft, kUnits},
        {81, "            Nofile_limit: %1$s\n", OX_ClassNofileLimitHard, OX_ClassNofileLimitSoft, kUnits},
        {49, "              Core_limit: %1$s\n", OX_ClassCoreLimitHard, OX_ClassCoreLimitSoft, kBytes},
        {50, "              File_limit: %1$s\n", OX_ClassFileLimitHard, OX_ClassFileLimitSoft, kBytes},
        {51, "             Stack_limit: %1$s\n", OX_ClassStackLimitHard, OX_ClassStackLimitSoft, kBytes},
        {52, "               Rss_limit: %1$s\n", OX_ClassRssLimitHard, OX_ClassRssLimitSoft, kBytes},
    };
    for (const Limit& l : kLimits)
        dprintfx(0x83, 7, l.number, l.format, limits_of(obj, l.hard, l.soft, l.kind).c_str());
    dprintfx(0x83, 7, 29, "                    Nice: %1$s\n", decimal_of(obj, OX_ClassNice).c_str());
    dprintfx(0x83, 7, 30, "              Free_slots: %1$s\n", decimal_of(obj, OX_ClassFreeSlots).c_str());
    dprintfx(0x83, 7, 31, "           Maximum_slots: %1$s\n", decimal_of(obj, OX_ClassMaximumSlots).c_str());
    // Set 7 number 39 carries two texts: it stays out of the catalogue and each place prints its own.
    dprintfx(3, "         Max_total_tasks: %s\n", decimal_of(obj, OX_ClassMaxTotalTasks).c_str());
    dprintfx(0x83, 7, 61, "     Max_proto_instances: %1$s\n",
             decimal_of(obj, OX_ClassMaxProtoInstances).c_str());
    dprintfx(0x83, 7, 87, "     Stripe_min_networks: %1$s\n",
             true_false_of(obj, OX_ClassStripeMinNetworks).c_str());
    dprintfx(0x83, 7, 89, "       Provision_job: %1$s\n", true_false_of(obj, OX_ClassProvisionJob).c_str());
    dprintfx(0x83, 7, 40, "           Preempt_class: %1$s\n", text_of(obj, OX_ClassPreemptClass).c_str());
    dprintfx(0x83, 7, 41, "             Start_class: %1$s\n", text_of(obj, OX_ClassStartClass).c_str());
    OX_element* entry = nullptr;
    // Walks the per-user limits with the same first and next pattern as resources_of. An entry
    // without a name is skipped, and the continue still runs the loop's step, so the walk goes on
    // to the next entry.
    for (int rc = query_layer().get_data(obj, OX_ClassGetFirstUserLimit, &entry); rc == 0 && entry;
         rc = query_layer().get_data(obj, OX_ClassGetNextUserLimit, &entry)) {
        const string user = text_of(entry, OX_UserLimitName);
        if (user.empty()) continue;
        // Set to 0 inside the loop so that a number which cannot be read for one user prints as 0
        // and does not repeat the previous user's value.
        int idle = 0, queued = 0, jobs = 0, tasks = 0;
        int_of(entry, OX_UserLimitMaxIdle, &idle);
        int_of(entry, OX_UserLimitMaxQueued, &queued);
        int_of(entry, OX_UserLimitMaxJobs, &jobs);
        int_of(entry, OX_UserLimitMaxTotalTasks, &tasks);
        dprintfx(0x83, 7, 62, "%1$s: maxidle(%2$d) maxqueued(%3$d) maxjobs(%4$d) max_total_tasks(%5$d)\n",
                 pad_class_user_name(user).c_str(), idle, queued, jobs, tasks);
    }
    dprintfx(3, "         Restart: %s\n", text_of(obj, OX_ClassRestart).c_str());
}

// Fits a slot count into a column of 5. 9999 prints as it is and 10000 becomes "9999+", while
// under W the column can grow and 10000 is printed in full. A negative count shows as 0 in either
// mode.
string slot_text(int n, bool W) {
    if (n < 0) return string("0");
    if (W || n < 10000) return string::format("%d", n);
    return string("9999+");
}

string cell(const DISPLAY_RECORD& rec, const string& text, int right) {
    string field;
    print_with_width(field, &rec, text.c_str(), right);
    return field;
}

// The names of a vector that the note lists: in the answer's order, or the named classes it holds in
// command-line order.
std::vector<string> noted(const std::vector<string>& held, const std::vector<string>& named) {
    // With names given, the walk goes over the command line and not over held, which yields the
    // order the user typed. A name that held lacks is dropped and a repeated one counts once: held
    // a, b, c with named c, x, a, c gives c, a. The number of names left decides between singular
    // and plural text in DisplayConstrainedInfo.
    if (named.empty()) return held;
    std::vector<string> out;
    for (const string& n : named)
        if (std::find(held.begin(), held.end(), n) != held.end() &&
            std::find(out.begin(), out.end(), n) == out.end())
            out.push_back(n);
    return out;
}

// Joins names as "a", "b". Testing out for emptiness is enough to place the commas, because even
// an empty name adds its two quotes.
string quoted_list(const std::vector<string>& names) {
    string out;
    for (const string& n : names) {
        if (!out.empty()) out += ", ";
        out += "\"";
        out += n;
        out += "\"";
    }
    return out;
}

}  // namespace

// Built on first use and returned by reference, so a caller that replaces one of the function
// pointers changes it for the whole command, the helpers in this file included.
QueryLayer& query_layer() {
    static QueryLayer layer;
    return layer;
}

// Puts the records back to their starting widths. Each heading slot pairs with the one seven
// places on, both starting with the same width: 15, 14, 14, 5, 5 and -21. Message 74, a blank,
// fills the second line for the name and description columns, which have no second heading. Run it
// before FormatClassShortRecord or the headings are used.
void init_default_disp_recs() {
    set_disp_rec(&dispRecs[0], OX_CATMSG(7, 64, "Name"), 7, 64, 15);
    set_disp_rec(&dispRecs[1], OX_CATMSG(7, 65, "MaxJobCPU"), 7, 65, 14);
    set_disp_rec(&dispRecs[2], OX_CATMSG(7, 67, "MaxProcCPU"), 7, 67, 14);
    set_disp_rec(&dispRecs[3], OX_CATMSG(7, 69, "Free"), 7, 69, 5);
    set_disp_rec(&dispRecs[4], OX_CATMSG(7, 71, "Max"), 7, 71, 5);
    set_disp_rec(&dispRecs[5], OX_CATMSG(7, 73, "Description"), 7, 73, -21);
    // No heading and no catalogue number belong to the restart column, so it is only cleared.
    // Clearing also drops a width that an earlier cluster's records gave it under -W.
    dispRecs[6] = DISPLAY_RECORD{};
    set_disp_rec(&dispRecs[7], OX_CATMSG(7, 74, " "), 7, 74, 15);
    set_disp_rec(&dispRecs[8], OX_CATMSG(7, 66, "d+hh:mm:ss"), 7, 66, 14);
    set_disp_rec(&dispRecs[9], OX_CATMSG(7, 68, "d+hh:mm:ss"), 7, 68, 14);
    set_disp_rec(&dispRecs[10], OX_CATMSG(7, 70, "Slots"), 7, 70, 5);
    set_disp_rec(&dispRecs[11], OX_CATMSG(7, 72, "Slots"), 7, 72, 5);
    set_disp_rec(&dispRecs[12], OX_CATMSG(7, 74, " "), 7, 74, -21);
}

// Works in two modes on the same prepared texts, so the widths measured by type 8 match what type
// 4 later prints, provided both calls get the same W. Type 8 changes the shared column records and
// returns an empty string; other types return the row and leave the records alone.
string FormatClassShortRecord(int type, const CLASS_STD_RECORD& r, bool W) {
    string name = r.name == "data_stage" ? string("*") + r.name : r.name;
    // Without W a long name is cut to 14 characters and marked with "-", which fills the column of
    // 15 exactly: abcdefghijklmnopq becomes abcdefghijklmn-. The star for data_stage is added
    // first, so it counts towards the length.
    if (!W && name.length() > 15) name = string(std::string(name.view().substr(0, 14)).c_str()) + "-";
    string comment = remove_quotes(r.comment);
    // The same cut for the description, at 256: 255 characters are kept and "-" is added. Quotes
    // are removed beforehand and do not count.
    if (!W && comment.length() > 256)
        comment = string(std::string(comment.view().substr(0, 255)).c_str()) + "-";
    string jobCpu, cpu;
    // A negative value, such as the -1 of a failed read, means undefined. Both CPU columns change
    // to unlimited at the same point although the tests are written differently: 2147483646 is
    // still formatted as a time and 2147483647 is not.
    if (r.job_cpu < 0)
        jobCpu = "undefined";
    else if (r.job_cpu > 2147483646)
        jobCpu = "unlimited";
    else
        jobCpu = class_text::AbbreviatedTimeFormat(r.job_cpu);
    if (r.cpu < 0)
        cpu = "undefined";
    else if (r.cpu >= 2147483647)
        cpu = "unlimited";
    else
        cpu = class_text::AbbreviatedTimeFormat(r.cpu);
    const string freeText = slot_text(r.free, W);
    const string maxText = slot_text(r.maximum, W);
    // Measures the name, slots, description and restart texts. The two CPU columns are not
    // measured here and keep the width of 14 that they started with, unless a heading changes it.
    if (type == 8) {
        resize_disp_rec(&dispRecs[0], name.c_str());
        resize_disp_rec(&dispRecs[3], freeText.c_str());
        resize_disp_rec(&dispRecs[4], maxText.c_str());
        resize_disp_rec(&dispRecs[5], comment.c_str());
        resize_disp_rec(&dispRecs[6], r.restart.c_str());
        return string();
    }
    // The name opens the row and each later cell brings its own blank in front, the same spacing
    // that the heading lines use. The last number of a tuple is the alignment argument handed to
    // print_with_width: 1 for the numeric columns, 0 for the texts. The tuples hold pointers, so
    // the strings above must outlive the loop.
    string line = cell(dispRecs[0], name, 0);
    for (const auto& [slot, text, right] : {std::tuple<int, const string*, int>{1, &jobCpu, 1},
                                            {2, &cpu, 1},
                                            {3, &freeText, 1},
                                            {4, &maxText, 1},
                                            {5, &comment, 0},
                                            {6, &r.restart, 0}}) {
        line += " ";
        line += cell(dispRecs[slot], *text, right);
    }
    return line;
}

// The three bits are independent, so one class can land in several lists: flags 5 adds it to
// freeByStarters and freeByMaxjobs, and flags 0 adds it nowhere.
void Constrained::add(const string& name, int flags) {
    if (flags & 0x1) freeByStarters.push_back(name);
    if (flags & 0x2) maxByStarters.push_back(name);
    if (flags & 0x4) freeByMaxjobs.push_back(name);
}

void DisplayConstrainedInfo(const Constrained& c, const std::vector<string>& named) {
    // Remembers whether the dashed rule is out. It is printed ahead of the first note that has
    // names, so an answer without constrained classes ends with no rule at all.
    bool ruled = false;
    auto note = [&](const std::vector<string>& held, int one, const char* oneText, int several,
                    const char* severalText) {
        // Filters before counting. Two constrained classes of which the user named one thus give
        // the singular message.
        const std::vector<string> names = noted(held, named);
        if (names.empty()) return;
        if (!ruled) {
            dprintfx(0x83, 14, 366,
                     "--------------------------------------------------------------------------------\n");
            ruled = true;
        }
        const string list = quoted_list(names);
        if (names.size() == 1)
            dprintfx(0x83, 7, one, oneText, list.c_str());
        else
            dprintfx(0x83, 7, several, severalText, list.c_str());
    };
    note(c.maxByStarters, 56,
         "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n", 55,
         "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n");
    note(c.freeByStarters, 58,
         "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n", 57,
         "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n");
    note(c.freeByMaxjobs, 60, "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n",
         59, "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n");
}

void DisplayClassInformation(OxQueryBase* query, const ClassArgs& args, const string& clusterName) {
    // Takes over the objects of the query and frees them on each way out, while the query itself
    // stays with run_clusters, which deallocates it afterwards. The objects must stay until the
    // last datum is read, so the free comes at the end of the normal path.
    QueryLayer& q = query_layer();
    int count = 0, status = 0;
    OX_element* obj = q.get_objs(query, OX_CM, nullptr, &count, &status);
    // A null answer with status 0 or OX_QUERY_NO_OBJECTS is not a failure: it falls through to the
    // quiet return below and leaves the exit status alone.
    if (!obj && status != 0 && status != OX_QUERY_NO_OBJECTS) {
        if (status == OX_QUERY_NOT_AUTHORIZED) {
            dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
                     MyName, MyName);
        } else {
            // run_clusters sets this variable to the -X name, or to an empty value when there is
            // none. It therefore tells which message fits: the general one, or the one that names
            // the cluster.
            const char* list = std::getenv("OX_CLUSTER_LIST");
            if (!list || !*list) {
                dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Oxbarrow.\n", MyName);
            } else {
                ox_error(nullptr, 1);
                dprintfx(3, "%s: Failed to connect to Oxbarrow in %s.\n", "oxclass", clusterName.c_str());
            }
        }
        // Stores the status and returns instead of exiting, so that the loop in run_clusters can
        // still ask the next cluster.
        set_rc(1);
        q.free_objs(query);
        return;
    }
    // No class in the answer: nothing to list for this cluster.
    if (!obj || count < 1) {
        q.free_objs(query);
        return;
    }

    ApiProcess* process = ApiProcess::create(1);
    const OxConfig* cfg = process ? process->config() : nullptr;
    // A missing process, configuration or cluster counts as no multicluster, and the listing goes
    // on without the Allow_Scale_Across line.
    const bool scaleAcross = cfg && cfg->cluster() && cfg->cluster()->multicluster();
    Constrained constrained;
    std::vector<CLASS_STD_RECORD> records;
    // Reads a class completely before moving on to the next object. The standard listing keeps the
    // records instead of printing them at once, because under -W the widest entry has to be known
    // before the headings and the first row are written.
    for (; obj; obj = q.next_obj(query)) {
        CLASS_STD_RECORD r;
        r.name = text_of(obj, OX_ClassName);
        int flags = 0;
        int_of(obj, OX_ClassConstraints, &flags);
        // Done ahead of the verbose branch, so the notes on constrained slots follow the long
        // blocks as well as the table.
        constrained.add(r.name, flags);
        r.job_cpu = int64_of(obj, OX_ClassJobCpuLimitHard);
        r.cpu = int64_of(obj, OX_ClassCpuLimitHard);
        int_of(obj, OX_ClassFreeSlots, &r.free);
        int_of(obj, OX_ClassMaximumSlots, &r.maximum);
        r.comment = text_of(obj, OX_ClassComment);
        r.restart = text_of(obj, OX_ClassRestart);
        if (args.verbose) {
            print_long(obj, scaleAcross);
            continue;
        }
        // The widening pass must run before the push_back, which moves the strings out of r.
        if (args.W) FormatClassShortRecord(8, r, true);
        records.push_back(std::move(r));
    }
    if (!args.verbose) {
        // Carries the widths that the records produced over to the second heading line. With slot
        // 0 widened to 22, slot 7 starts from 22 too.
        for (int i = 0; i < 6; ++i) dispRecs[7 + i].width = dispRecs[i].width;
        string line1, line2, line3;
        for (int i = 0; i < 6; ++i) {
            const char* text = disp_rec_header(&dispRecs[i]);
            resize_disp_rec(&dispRecs[i], text);
            if (i) line1 += " ";
            line1 += cell(dispRecs[i], text, i == 0 || i == 5 ? 0 : 1);
        }
        for (int i = 7; i < 13; ++i) {
            const char* text = disp_rec_header(&dispRecs[i]);
            resize_disp_rec(&dispRecs[i], text);
            if (i > 7) line2 += " ";
            line2 += cell(dispRecs[i], text, i == 7 || i == 12 ? 0 : 1);
        }
        // Takes the separator character from the catalogue and falls back on "-" when none is
        // open. The third line repeats it for each of the six headed columns; restart has no
        // separator.
        const char* unit = catalogue_text(catd ? catd : kNoCatalogue, 7, 75, OX_CATMSG(7, 75, "-"));
        for (int i = 0; i < 6; ++i) {
            string part;
            print_separator(part, &dispRecs[i], unit);
            if (i) line3 += " ";
            line3 += part;
        }
        print_row(line1);
        print_row(line2);
        print_row(line3);
        for (const CLASS_STD_RECORD& r : records) print_row(FormatClassShortRecord(4, r, args.W));
    }
    DisplayConstrainedInfo(constrained, args.classes);
    q.free_objs(query);
}

void run_clusters(const ClassArgs& args, const string& localCluster) {
    QueryLayer& q = query_layer();
    // -X with names gives one turn per name. Without -X, or when it yielded no name, there is a
    // single turn under the local cluster's name.
    const size_t runs = args.X && !args.clusters.empty() ? args.clusters.size() : 1;
    for (size_t i = 0; i < runs; ++i) {
        ::setenv("OX_CLUSTER_LIST", "", 1);
        string name = localCluster;
        if (args.X && i < args.clusters.size()) {
            name = args.clusters[i];
            ::setenv("OX_CLUSTER_LIST", name.c_str(), 1);
        }
        if (args.X)
            dprintfx(0x83, 1, 135,
                     "=================== Cluster %1$s ====================================\n\n",
                     name.c_str());
        // Created after OX_CLUSTER_LIST has been set for this turn, so the environment already
        // names the cluster that is being asked when the query begins.
        OxQueryBase* query = q.query(OX_QUERY_CLASSES);
        if (!query) InternalErrors();
        // The request takes a null-terminated array of writable strings, hence the copies. They
        // are released right after the call whether it worked or not. With no class named the
        // array holds just the null and is not passed at all.
        std::vector<char*> names;
        for (const string& c : args.classes) names.push_back(strdupx(c.c_str()));
        names.push_back(nullptr);
        const int rc = args.classes.empty() ? q.set_request(query, QUERY_ALL, nullptr, OX_ALL_DATA)
                                            : q.set_request(query, QUERY_CLASS, names.data(), OX_ALL_DATA);
        for (char* n : names) std::free(n);
        if (rc != 0) {
            ox_error(nullptr, 1);
            InternalErrors();
        }
        // Repeated for each cluster: without it, columns widened by one cluster's names under -W
        // would stay wide in the next table.
        init_default_disp_recs();
        DisplayClassInformation(query, args, name);
        q.deallocate(query);
        // Sets two clusters apart and is left out after the last one.
        if (i + 1 < runs) dprintfx(3, "\n\n");
    }
}

void oxclass_main(int argc, char** argv) {
    command_printers("oxclass", true);
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(
            0x83, 15, 89,
            "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
            "Exiting.\n",
            MyName);
        std::exit(1);
    }
    ClassArgs args;
    bool haveC = false;
    // Counts groups of consecutive plain words, with previous telling whether the last item was
    // one too. More than one group is refused, as the words of a class list must stand together.
    int plainRuns = 0;
    char previous = 0;
    // The two letters followed by ^ are those whose cases fetch a list of words with opts.list().
    // Plain words arrive in the same loop as the letter @.
    OxGetOpt opts(argc, argv, "?HvlDc^X^W");
    char letter = 0;
    while (opts.next(&letter) == 0) {
        switch (letter) {
            case '?':
                usage_text();
                std::exit(0);
            case 'H':
                extended_usage();
            case 'v':
                print_version();
                std::exit(0);
            case 'l':
                args.verbose = true;
                break;
            case 'D':
                args.debug = true;
                break;
            case 'W':
                args.W = true;
                break;
            case 'X': {
                // Cluster names are resolved against the configuration, so the process is set up
                // during the scan here and the later set-up is skipped.
                if (!theApiProcess) command_process();
                char** list = opts.list();
                // GetClusters receives the address of cursor, which leaves list pointing at the
                // head for freelist.
                char** cursor = list;
                SimpleVector<string> names(0, 5);
                OxCluster* local = theApiProcess->config() ? theApiProcess->config()->cluster() : nullptr;
                GetClusters(&cursor, local, names);
                OxGetOpt::freelist(&list);
                // Names are appended without clearing, so a second -X adds to the first. -c
                // behaves differently: it replaces the classes gathered before it.
                for (int i = 0; i < names.size(); ++i) args.clusters.push_back(names[i]);
                args.X = true;
                if (!local || !local->multicluster() || local->name().empty()) {
                    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                    command_exit();
                }
                break;
            }
            case 'c': {
                char** list = opts.list();
                args.classes.clear();
                for (char** p = list; p && *p; ++p) args.classes.emplace_back(*p);
                OxGetOpt::freelist(&list);
                haveC = true;
                break;
            }
            case '@':
                // After -c plain words are ignored, and since -c clears the list, words ahead of
                // it are dropped too: a -c b asks for b alone.
                if (haveC) break;
                if (previous != '@') {
                    // The words a b -l c arrive as @ @ l @. The first two form one group, c opens
                    // a second, and the command ends with the usage text and status 1.
                    if (++plainRuns > 1) {
                        usage_text();
                        std::exit(1);
                    }
                    args.classes.clear();
                }
                args.classes.emplace_back(opts.value());
                break;
            default:
                usage_text();
                std::exit(1);
        }
        previous = letter;
    }
    if (!theApiProcess) command_process();
    const OxConfig* cfg = theApiProcess->config();
    // Stays empty unless the configuration is a multicluster one. run_clusters uses this name only
    // for turns that have no -X name.
    const string local =
        cfg && cfg->cluster() && cfg->cluster()->multicluster() ? cfg->cluster()->name() : string();
    run_clusters(args, local);
    command_exit();
}

}  // namespace oxclass
