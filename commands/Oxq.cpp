// oxq's driver: option scan and checks, the cluster loop, the job query and its answer.
#include "commands/Oxq.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "client/ApiProcess.h"
#include "client/OxGetOpt.h"
#include "client/OxQuery.h"
#include "commands/CommandFrame.h"
#include "commands/CommandLists.h"
#include "commands/OxqDiagnosis.h"
#include "commands/OxqDisplay.h"
#include "commands/OxqListing.h"
#include "commands/OxqLong.h"
#include "commands/OxqRgmStat.h"
#include "commands/OxqSchedd.h"
#include "config/HostUser.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "job/FieldCodes.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"
#include "machine/OxCluster.h"
#include "util/TextHelpers.h"

namespace oxq {

namespace {

// Turns the command line into one Options object, checks it as a whole, then queries jobs and
// hands them to the display code. scan_options refuses an option that clashes with one already
// seen; check_after_scan handles what depends on the complete line, fills in the default kind and
// form, and answers -s without -X itself. run_passes sends -x and -w to passes of their own and
// otherwise loops over the clusters with a new query for each. Modes are also kept in globals such
// as query_main and schedd_query, so the order scan, check, run must stay.
constexpr const char* kOptions = "DX^j^h^u^c^xdspblr!%f!%wR^W";

// Listing forms and query kinds of one run.
enum : int { kFormLong = 1, kFormStandard = 2, kFormCategory = 4, kFormRaw = 8, kFormJcf = 64 };
// The kinds are separate bits that the options OR together, but a valid run has just one of them.
// check_after_scan looks the result up in a table of single kinds, where a mix such as 2 | 128 =
// 130 is not found.
enum : int { kKindStandard = 1, kKindSchedd = 2, kKindDiagnose = 4, kKindWlm = 64, kKindFamily = 128, kKindPreempt = 256 };

// The requested step data of the standard listing, carried to the central manager in this order.
constexpr int kStandardSpecs[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004, 42003,
                                  40051, 40052, 40010, 40002, 40048, 40082, 40084, 40085, 40086, 40087, 40088,
                                  40097, 40089, 40090, 42061, 42062, 42063, 42064, 42065, 42066, 42073};
// Requested in addition to the standard codes when the preemption history (-p) is listed.
constexpr int kPreemptSpec = 40128;
// The fields of our records that the standard listings print and sort by, which the list above does not
// name: the answer is narrowed to the fields the request names, so these follow it.
constexpr OX_Specification kListedFields[] = {
    kSpecJobQueueDate,          kSpecStepQueryState,     kSpecStepLastSysprio,       kSpecStepJobType,
    kSpecStepVarsUserPriority,  kSpecStepVarsClassName,  kSpecStepVarsClusterOption,
};

// What the machine-family form (-b) prints of a step's Torusline allocation.
constexpr OX_Specification kFamilyFields[] = {
    kSpecStepTlJobState, kSpecStepTlPartitionId, kSpecStepTlPartitionCount, kSpecStepTlPartitionState,
    kSpecStepTlSize,
};

int X_option = 0;
// The local cluster's name in a multicluster (empty outside one).
string local_cluster_name;

// A NULL-terminated list of malloc'ed names (the form the list routines build), owned whole.
class NameList {
public:
    NameList() = default;
    ~NameList() { clear(); }
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;
    // Takes over the other list's pointer and leaves that list empty, so just one of the two frees
    // the names. Without the self test, clear() would free the names that are about to be taken.
    NameList& operator=(NameList&& other) noexcept {
        if (this != &other) {
            clear();
            list_ = other.list_;
            other.list_ = nullptr;
        }
        return *this;
    }

    // Ownership of the array and of its names passes to this object, and whatever it held before
    // is freed; the caller must not free list afterwards.
    void adopt(char** list) {
        clear();
        list_ = list;
    }
    // Moves the names of list to the end of this one and frees list's array.
    void append(char** list) {
        if (!list) return;
        const int have = size(), more = count(list);
        // Makes room for both lists and the closing null: 2 names here and 1 in list give 4 slots.
        // An empty NameList has a null list_, for which realloc acts as malloc.
        auto* grown = static_cast<char**>(std::realloc(list_, sizeof(char*) * static_cast<size_t>(have + more + 1)));
        if (!grown) OutOfMemory();
        for (int i = 0; i < more; ++i) grown[have + i] = list[i];
        grown[have + more] = nullptr;
        list_ = grown;
        // Only the array goes; the names it pointed to now belong to this list.
        std::free(list);
    }
    char** data() const { return list_; }
    // Counted afresh up to the null on each call, with 0 for a list that was never filled.
    int size() const { return count(list_); }

private:
    static int count(char** list) {
        int n = 0;
        while (list && list[n]) ++n;
        return n;
    }
    void clear() {
        for (int i = 0; list_ && list_[i]; ++i) std::free(list_[i]);
        std::free(list_);
        // Set to null so that a later clear(), from adopt or from the destructor, finds nothing to
        // free a second time.
        list_ = nullptr;
    }
    char** list_ = nullptr;
};

// A reservation id completed to host.rid.r: "[host.]rid[.r]", the host this machine's when left out. -1
// for an id whose number is not a number.
int formFullRid(const char* id, string& full) {
    std::string text(id ? id : "");
    // Cut off first, so that the last dot left is the one in front of the number; it is put back
    // on the way out, whether or not it was typed.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".r") == 0) text.resize(text.size() - 2);
    // Searched from the right because a host name may contain dots itself: node1.site.12.r becomes
    // node1.site.12, which splits into the host node1.site and the number 12. A plain 12 has no
    // dot and gets this machine's name.
    const size_t dot = text.rfind('.');
    std::string host = dot == std::string::npos ? std::string() : text.substr(0, dot);
    const std::string number = dot == std::string::npos ? text : text.substr(dot + 1);
    // Returns before full is touched, so after -1 the caller's string is unchanged.
    if (!IsStringOfDigits(number.c_str())) return -1;
    string h(host.empty() ? OfficialHostname() : string(host.c_str()));
    if (!host.empty()) adjustHostName(h);
    full = h;
    full += '.';
    full += number.c_str();
    full += ".r";
    return 0;
}

// The flags are named after the option letters, and jobs stands for a job list given with -j or as
// bare words. Each is set after the checks of its own option have passed, so refuse_after sees
// just the options accepted earlier on the line. The object owns the name lists whose raw pointers
// the query requests use.
struct Options {
    bool l = false, r = false, f = false, s = false, x = false, h = false, u = false, c = false, R = false,
         d = false, b = false, p = false, w = false, jobs = false;
    int form = 0;
    int kind = 0;
    NameList job_ids, step_ids;
    // hosts and hosts_typed come from the same words through two different list routines;
    // check_after_scan puts the second in place of the first under -X.
    NameList users, classes, reservations, hosts, hosts_typed;
    int categories[32] = {};
    int category_count = 0;
    SimpleVector<string> clusters{0, 5};
};

void print_038(const char* a, const char* b) {
    dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, a,
             b);
}

// Refuses the option with 2512-038 (and the usage) when any of the given earlier options is set.
void refuse_after(const char* self, std::initializer_list<std::pair<bool, const char*>> earlier) {
    // Looks only at options already scanned. For a pair to be refused in either order, each of the
    // two cases must name the other: -l -r is caught by the case for r, -r -l by the case for l.
    // The first clash found is reported and usage(1) leaves the command.
    for (const auto& [set, name] : earlier) {
        if (!set) continue;
        print_038(self, name);
        usage(1);
    }
}

// For messages of set 14 whose text needs no argument besides the command name. It does not
// return, so the callers' code after a failed test need not handle the failure. With withUsage the
// way out is usage(1), without it the plain exit with 1.
[[noreturn]] void fail14(int number, const char* text, bool withUsage) {
    dprintfx(0x83, 14, number, text, MyName);
    if (withUsage) usage(1);
    std::exit(1);
}

// The words of the option just scanned, for the list routines; released when the scope ends.
struct Words {
    // Two pointers to the same list: the list routines are given the address of cursor and may
    // move it, while list keeps the start that freelist needs.
    explicit Words(OxGetOpt& scan) : list(scan.list()), cursor(list) {}
    ~Words() { OxGetOpt::freelist(&list); }
    char** list;
    char** cursor;
};

// Serves both -j and the first bare word; bare tells which source to read. A job list excludes -u,
// -c, -R and a second job list at once. A list combined with -h is not refused here, because -s
// and -w permit it and may still follow on the line; check_after_scan decides that.
void read_job_list(OxGetOpt& scan, Options& o, bool bare) {
    if (o.jobs) fail14(333, "%1$s: 2512-273 A job list can be specified only once.\n", true);
    if (o.u) fail14(334, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n",
                    false);
    if (o.c || o.R) {
        dprintfx(0x83, 14, 632, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n",
                 MyName, o.c ? "-c" : "-R");
        usage(1);
    }
    const char* bad = "%1$s: 2512-275 An error was detected while processing the list of job names.\n";
    PROC_ID* ids = nullptr;
    int count = 0;
    std::string bareWord = scan.value();
    // GetProcs2 wants a list that ends with null, so the single word is wrapped in one. bareWord
    // holds a copy that lasts through the call.
    char* bareWords[2] = {bareWord.data(), nullptr};
    Words w(scan);
    char** cursor = bare ? bareWords : w.cursor;
    if (!cursor || !*cursor) fail14(335, bad, false);
    if (!GetProcs2(&cursor, &ids, &count)) fail14(335, bad, false);
    int nsteps = 0, njobs = 0;
    char** steps = nullptr;
    char** jobs = nullptr;
    // Splits the parsed ids into step names and job names. ids is only an intermediate form and is
    // released right after, while the two lists go to Options, which frees them.
    CreateSteplistJoblist2(&steps, &jobs, ids, &nsteps, &njobs);
    FreeProcs(ids);
    o.step_ids.adopt(steps);
    o.job_ids.adopt(jobs);
    // Words that yield neither a step nor a job count as an error, so once o.jobs is set at least
    // one id is present. The tests for -w with -h in check_after_scan build on that.
    if (nsteps + njobs == 0) fail14(335, bad, false);
    o.jobs = true;
}

// A bare word continues the job list that the words before it began only when given together; each
// bare word after the first is part of the first's list (the scanner hands them one at a time).
void add_bare_word(OxGetOpt& scan, Options& o, bool& inBareList) {
    // Only the first bare word passes the compatibility checks and replaces the lists. The
    // following ones are added, so "oxq a.1 b.2" selects both jobs.
    if (!inBareList) {
        read_job_list(scan, o, true);
        inBareList = true;
        return;
    }
    std::string word = scan.value();
    char* words[2] = {word.data(), nullptr};
    char** cursor = words;
    PROC_ID* ids = nullptr;
    int count = 0;
    if (!GetProcs2(&cursor, &ids, &count))
        fail14(335, "%1$s: 2512-275 An error was detected while processing the list of job names.\n", false);
    int nsteps = 0, njobs = 0;
    char** steps = nullptr;
    char** jobs = nullptr;
    CreateSteplistJoblist2(&steps, &jobs, ids, &nsteps, &njobs);
    FreeProcs(ids);
    // append and not adopt: adopt would drop the ids of the words before this one.
    o.step_ids.append(steps);
    o.job_ids.append(jobs);
}

void scan_options(int count, char** words, Options& o) {
    OxGetOpt scan(count, words, kOptions);
    char letter = 0;
    bool inBareList = false;
    while (scan.next(&letter) == 0) {
        // Any option ends a run of bare words. In "oxq a.1 -l b.2" the second word goes through
        // read_job_list again and is refused with 2512-273, since a job list has already been
        // read.
        if (letter != '@') inBareList = false;
        switch (letter) {
            case 'D': Cmd_Debug = 1; break;
            case 'W': W_option = 1; break;
            case 'X': {
                Words w(scan);
                OxConfig* config = theApiProcess ? theApiProcess->config() : nullptr;
                OxCluster* cluster = config ? config->cluster() : nullptr;
                // The cluster pointer can be null here. Its test comes after the list has been
                // read, and a cluster outside a multicluster ends the command there.
                GetClusters(&w.cursor, cluster, o.clusters);
                X_option = 1;
                if (!cluster || !cluster->multicluster()) {
                    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                    command_exit();
                }
                break;
            }
            case 'b':
                refuse_after("-b", {{o.s, "-s"}, {o.p, "-p"}, {o.r, "-r"}, {o.f, "-f"}, {o.w, "-w"}, {o.d, "-d"},
                                    {o.l, "-l"}});
                o.b = true;
                o.kind |= kKindFamily;
                break;
            case 'c': {
                // This clash has a message number of its own and is tested ahead of the general
                // 2512-038 refusals.
                if (o.s) fail14(324, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n", true);
                refuse_after("-c", {{o.p, "-p"}, {o.w, "-w"}, {o.d, "-d"}});
                if (o.jobs) {
                    dprintfx(0x83, 14, 632,
                             "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n",
                             MyName, "-c");
                    usage(1);
                }
                Words w(scan);
                // A missing list and a list without a usable name are separate errors: here no
                // word followed the option, while n == 0 below means that words were given but
                // none was accepted.
                if (!w.list)
                    fail14(325, "%1$s: 2512-265 No class list was specified. A class list is required with the -c option.\n",
                           true);
                int n = 0;
                o.classes.adopt(GetStrings2(&w.cursor, &n));
                if (n == 0)
                    fail14(326, "%1$s: 2512-266 Encountered one or more errors while processing the list of class names.\n",
                           false);
                o.c = true;
                break;
            }
            case 'd':
                // Tested apart from the other options, so -b gets the 2512-038 message and the
                // rest share 2512-039. That -d needs -x cannot be decided here, because -x may
                // still follow; check_after_scan does it.
                refuse_after("-d", {{o.b, "-b"}});
                if (o.r || o.l || o.f || o.s || o.u || o.c || o.w || o.R || o.p) {
                    dprintfx(0x83, 1, 31,
                             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: "
                             "%3$s.\n",
                             MyName, "-d", "-l, -s, -f, -c, -u, -w, -r, -p, -R or -b");
                    usage(1);
                }
                o.d = true;
                o.form |= kFormJcf;
                break;
            case 'f':
            case 'r': {
                const bool raw = letter == 'r';
                const char* self = raw ? "-r" : "-f";
                if (raw)
                    refuse_after(self, {{o.l, "-l"}, {o.s, "-s"}, {o.p, "-p"}, {o.x, "-x"}, {o.f, "-f"}, {o.w, "-w"},
                                        {o.d, "-d"}, {o.b, "-b"}});
                else
                    refuse_after(self, {{o.l, "-l"}, {o.s, "-s"}, {o.p, "-p"}, {o.x, "-x"}, {o.r, "-r"}, {o.w, "-w"},
                                        {o.d, "-d"}});
                Words w(scan);
                // The category codes and their count go straight into Options. Since -f and -r
                // exclude each other, one array serves both, and the form bit tells the display
                // code which layout is meant.
                if (!w.list || GetUserFormatList(&w.cursor, o.categories, &o.category_count, CheckUserFormat) != 0)
                    fail14(331, "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
                           false);
                (raw ? o.r : o.f) = true;
                o.form |= raw ? kFormRaw : kFormCategory;
                break;
            }
            case 'h': {
                Words w(scan);
                if (!w.list)
                    fail14(317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                           true);
                // Keeps the start of the words, because the GetHosts2 call below may move
                // w.cursor. Both routines must read the same names, as it is not known until the
                // end of the scan whether -X was given.
                char** typed = w.cursor;
                int n = 0;
                o.hosts.adopt(GetHosts2(&w.cursor, &n));
                o.hosts_typed.adopt(GetHosts(&typed, 0));
                if (n == 0)
                    fail14(322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                           false);
                o.h = true;
                break;
            }
            case 'j': read_job_list(scan, o, false); break;
            case '@': add_bare_word(scan, o, inBareList); break;
            case 'l':
                refuse_after("-l", {{o.r, "-r"}, {o.f, "-f"}, {o.w, "-w"}, {o.d, "-d"}, {o.b, "-b"}});
                o.l = true;
                o.form |= kFormLong;
                break;
            case 'p':
                refuse_after("-p", {{o.b, "-b"}, {o.u, "-u"}, {o.x, "-x"}, {o.r, "-r"}, {o.f, "-f"}, {o.c, "-c"},
                                    {o.w, "-w"}, {o.d, "-d"}, {o.R, "-R"}, {o.h, "-h"}, {o.s, "-s"}});
                o.p = true;
                o.kind |= kKindPreempt;
                break;
            case 'R': {
                refuse_after("-R", {{o.b, "-b"}, {o.s, "-s"}, {o.p, "-p"}, {o.w, "-w"}, {o.d, "-d"}});
                if (o.jobs) {
                    dprintfx(0x83, 14, 632,
                             "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n",
                             MyName, "-R");
                    usage(1);
                }
                Words w(scan);
                if (!w.list)
                    fail14(630, "%1$s: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n",
                           true);
                int n = 0;
                o.reservations.adopt(GetStrings2(&w.cursor, &n));
                bool ok = n > 0;
                for (int i = 0; ok && i < n; ++i) {
                    // A reference to the slot in the list, so that the completed id can replace
                    // the typed one in place: 12 becomes host.12.r with this machine's name.
                    char*& id = o.reservations.data()[i];
                    if (Cmd_Debug) dprintfx(3, "relist[%d]=%s ", i, id);
                    string full;
                    // On a bad id the loop stops with this slot still holding its old string, so
                    // the list stays whole and can be freed as usual.
                    if (formFullRid(id, full) != 0) {
                        ok = false;
                        break;
                    }
                    // The old string is freed only after formFullRid has read it. The new one
                    // comes from strdupx because NameList releases each name with free, which the
                    // buffer of a string object would not allow.
                    std::free(id);
                    id = strdupx(full.c_str());
                    if (Cmd_Debug) dprintfx(3, "%s\n", id);
                }
                if (!ok)
                    fail14(631, "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n",
                           false);
                o.R = true;
                break;
            }
            case 's':
                refuse_after("-s", {{o.b, "-b"}, {o.u, "-u"}, {o.x, "-x"}, {o.r, "-r"}, {o.f, "-f"}, {o.c, "-c"},
                                    {o.w, "-w"}, {o.d, "-d"}, {o.R, "-R"}, {o.p, "-p"}});
                // The need for a job list is not tested yet, since the list may come later on the
                // line.
                o.s = true;
                o.kind |= kKindDiagnose;
                break;
            case 'u': {
                if (o.s) fail14(319, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n", true);
                refuse_after("-u", {{o.p, "-p"}, {o.w, "-w"}});
                if (o.jobs)
                    fail14(321, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n",
                           true);
                Words w(scan);
                if (!w.list)
                    fail14(318, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                           true);
                int n = 0;
                o.users.adopt(GetStrings2(&w.cursor, &n));
                if (n == 0)
                    fail14(323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                           false);
                o.u = true;
                break;
            }
            case 'w':
                refuse_after("-w", {{o.l, "-l"}, {o.f, "-f"}, {o.s, "-s"}, {o.p, "-p"}, {o.x, "-x"}, {o.r, "-r"},
                                    {o.c, "-c"}, {o.R, "-R"}, {o.d, "-d"}, {o.b, "-b"}});
                o.w = true;
                // Assigned where the other kinds are ORed in; there is no bit to lose, because -b,
                // -p, -s and -x, which set the other kinds, are all refused together with -w.
                o.kind = kKindWlm;
                break;
            case 'x':
                if (o.f || o.r || o.s || o.p)
                    fail14(327, "%1$s: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n",
                           true);
                refuse_after("-x", {{o.w, "-w"}});
                o.x = true;
                o.kind |= kKindSchedd;
                break;
            default: usage(1);
        }
    }
}

// Holds the tests that need the complete command line, because options may come in any order. It
// also fixes the kind and the form that the passes rely on, and for -s without -X it carries out
// the query and ends the command.
void check_after_scan(Options& o) {
    if (X_option) {
        // Under -X the list from GetHosts takes over and the one from GetHosts2 is freed. This has
        // to come before the tests below, which count o.hosts.
        o.hosts = std::move(o.hosts_typed);
        if (o.x || o.w) {
            print_038("-X", "-x or -w");
            std::exit(1);
        }
    }
    // query_all_jobs is cleared as soon as one option narrows the selection.
    if (o.c || o.jobs || o.R || o.h || o.u) query_all_jobs = 0;
    if (o.d && !o.x) {
        dprintfx(0x83, 14, 690, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n", MyName,
                 "-d", "-x");
        std::exit(1);
    }
    // Defaults go in before the table lookups, which would not accept 0. With -s and no form
    // option the listing is long, otherwise standard.
    if (o.kind == 0) o.kind = kKindStandard;
    if (o.form == 0) o.form = o.s ? kFormLong : kFormStandard;
    static const int kKinds[] = {kKindStandard, kKindSchedd, kKindDiagnose, kKindWlm, kKindFamily, kKindPreempt};
    static const int kForms[] = {kFormLong, kFormStandard, kFormCategory, kFormRaw, kFormJcf};
    // A guard against option combinations that the scan let through: exactly one kind, and below
    // it exactly one form, may be left.
    if (std::find(std::begin(kKinds), std::end(kKinds), o.kind) == std::end(kKinds)) InternalErrors();
    if (std::find(std::begin(kForms), std::end(kForms), o.form) == std::end(kForms)) InternalErrors();
    Printer::setDefPrinter(out_printer);
    if (o.s && !o.jobs) fail14(320, "%1$s: 2512-255 A job list must be specified if the -s option is used.\n", true);
    if (o.p && !o.jobs)
        fail14(341, "%1$s: 2512-276 A list of job names or step names must be specified when the -p option is specified.\n",
               true);
    if (o.jobs && o.h && !o.s && !o.w)
        fail14(337, "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n",
               true);
    if (o.w) {
        if (o.h && !o.jobs)
            fail14(451, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n", true);
        if (o.h && o.hosts.size() > 1)
            fail14(452, "%1$s: 2512-279 The -w option only supports a single hostname.\n", true);
        // o.jobs guarantees at least one id. With job ids refused and more than one step refused,
        // exactly one step and one host are left, which is what run_statistics passes to
        // ProcessRgmStat.
        if (o.h && o.jobs) {
            if (o.job_ids.size() > 0)
                fail14(451, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
                       true);
            if (o.step_ids.size() > 1)
                fail14(453, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n", true);
        }
    }
    OxConfig* config = theApiProcess ? theApiProcess->config() : nullptr;
    if (OxCluster* cluster = config ? config->cluster() : nullptr; cluster && cluster->multicluster()) {
        // Outside a multicluster the name stays empty. Under -X run_passes sets query_main again
        // for each cluster, so the value stored here describes the local cluster only.
        local_cluster_name = cluster->name();
        query_main = cluster->isScaleAcrossMain() ? 1 : 0;
    }
    schedd_query = o.x ? 1 : 0;
    // The diagnosis of local jobs has its own query routine and ends here. With -X it goes on to
    // run_passes, where set_request adds QUERY_DIAGNOSE.
    if (o.s && !X_option) {
        if (o.job_ids.size() + o.step_ids.size() == 0)
            fail14(581, "%1$s: 2512-424 A list of job names or step names must be specified when the -s option is specified.\n",
                   true);
        Process_OXQDS_Query(o.job_ids.data(), o.job_ids.size(), o.step_ids.data(), o.step_ids.size(), o.l);
        command_exit();
    }
    if (o.p && o.job_ids.size() + o.step_ids.size() == 0)
        fail14(341, "%1$s: 2512-276 A list of job names or step names must be specified when the -p option is specified.\n",
               true);
}

// The selection of one pass's query, from the lists of the command line.
void set_request(OxQueryJobs& query, const Options& o) {
    if (o.jobs) {
        if (o.s && X_option) query.setRequest(QUERY_DIAGNOSE, nullptr, OX_ALL_DATA, 0);
        // Jobs and steps go in as separate requests, so a mixed list makes two calls.
        if (o.job_ids.size() > 0) query.setRequest(QUERY_JOBID, o.job_ids.data(), OX_ALL_DATA, 0);
        if (o.step_ids.size() > 0) query.setRequest(QUERY_STEPID, o.step_ids.data(), OX_ALL_DATA, 0);
    } else if (o.h || o.u || o.c || o.R) {
        // These filters can be combined, and each one given adds a request of its own: -u with -c
        // makes two calls. QUERY_ALL is used when none is given.
        if (o.h) query.setRequest(QUERY_HOST, o.hosts.data(), OX_ALL_DATA, 0);
        if (o.u) query.setRequest(QUERY_USER, o.users.data(), OX_ALL_DATA, 0);
        if (o.c) query.setRequest(QUERY_CLASS, o.classes.data(), OX_ALL_DATA, 0);
        if (o.R) query.setRequest(QUERY_RESERVATION_ID, o.reservations.data(), OX_ALL_DATA, 0);
    } else {
        query.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0);
    }
    // Only the standard form names the fields it wants. The other forms add no field codes, so
    // their answer is not narrowed here.
    if (o.form == kFormStandard) {
        add_standard_specifications(query.specifications(), o.p, o.b);
    }
}

// A new query object, built with the standard-error printer the default; an error thrown meanwhile ends the
// command.
std::unique_ptr<OxQueryJobs> new_query() {
    Printer::setDefPrinter(severe_printer);
    std::unique_ptr<OxQueryJobs> q;
    try {
        q = std::make_unique<OxQueryJobs>();
        // The listing takes its own reference on a job it keeps: one decoded job at a time suffices.
        q->setHandOver(true);
    } catch (const OxError& e) {
        // The printer is put back before the error is explained, so that the explanation goes
        // through out_printer; the normal path below must do the same.
        Printer::setDefPrinter(out_printer);
        e.explain(1);
        std::exit(1);
    }
    Printer::setDefPrinter(out_printer);
    return q;
}

// -x asks the schedds; it excludes -X, so it makes the one pass.
void run_schedd_pass(const Options& o) {
    init_default_disp_recs();
    first_trip = 1;
    ScheddPass pass;
    pass.job_list = o.jobs;
    pass.job_ids = o.job_ids.data();
    pass.step_ids = o.step_ids.data();
    // A null list tells the pass that the option was not given. The pointers lead into o, which
    // outlives the query_schedds call.
    pass.hosts = o.h ? o.hosts.data() : nullptr;
    pass.users = o.u ? o.users.data() : nullptr;
    pass.classes = o.c ? o.classes.data() : nullptr;
    pass.reservations = o.R ? o.reservations.data() : nullptr;
    pass.form = o.form;
    pass.standard_specs = o.form == kFormStandard;
    query_schedds(pass);
}

// -w: the startds' figures of running steps; it excludes -X, so it makes the one pass and ends the command.
void run_statistics(const Options& o) {
    if (!resource_usage_enforced()) {
        dprintfx(3, "%1$s: Consumable resources are not being enforced for this cluster.\n", MyName);
        return;
    }
    // check_after_scan has allowed just one host and one step here, so the figures are fetched
    // directly and no job query is made.
    if (o.jobs && o.h) {
        if (o.step_ids.size() > 0) ProcessRgmStat(o.hosts.data(), o.step_ids.data());
        return;
    }
    std::unique_ptr<OxQueryJobs> query = new_query();
    if (o.jobs) {
        if (o.step_ids.size() > 0) query->setRequest(QUERY_STEPID, o.step_ids.data(), OX_ALL_DATA, 0);
        if (o.job_ids.size() > 0) query->setRequest(QUERY_JOBID, o.job_ids.data(), OX_ALL_DATA, 0);
    } else {
        query->setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0);
    }
    ProcessJobsForRgmStat(query.get());
}

// -x and -w leave through their own passes before a query object is created. The others make one
// pass for each cluster in o.clusters, or a single one when it is empty. A failed cluster sets the
// exit code but does not stop the loop, so the remaining ones are still asked.
void run_passes(Options& o) {
    const OxConfig* config = theApiProcess ? theApiProcess->config() : nullptr;
    if (o.x) return run_schedd_pass(o);
    if (o.w) return run_statistics(o);
    std::unique_ptr<OxQueryJobs> query = new_query();
    const int flags = o.p ? kFlagsPreempt : (o.b ? kFlagsMachineFamily : kFlagsQuery);
    int cluster_index = 0;
    bool keep_looping = true;
    while (keep_looping) {
        init_default_disp_recs();
        first_trip = 1;
        ::putenv(const_cast<char*>("OX_CLUSTER_LIST="));
        // putenv keeps the pointer it is given, not a copy. The string is therefore static, and
        // the environment is first pointed at the literal above, so that it does not refer to this
        // buffer while the assignment below may reallocate it.
        static std::string env_string;
        string cluster_name;
        if (o.clusters.size() > 0) {
            // The index moves on with the read, so with three clusters it is 3 after the last one
            // and the test below ends the loop after this pass.
            cluster_name = o.clusters[cluster_index++];
            env_string = "OX_CLUSTER_LIST=" + std::string(cluster_name.view());
            ::putenv(env_string.data());
            if (cluster_index >= o.clusters.size()) keep_looping = false;
        } else {
            keep_looping = false;
        }
        if (X_option) {
            dprintfx(0x83, 1, 135, "===== Cluster %1$s =====\n\n", cluster_name.c_str());
            // Worked out for each cluster, because the listing of one may come from a main
            // scale-across cluster and the next may not.
            query_main = remote_main_cluster(config, cluster_name) ? 1 : 0;
        }

        set_request(*query, o);
        // The standard listing prints nothing before its last row is in: it decodes the jobs as they arrive.
        const bool streamed = o.form == kFormStandard && flags != kFlagsPreempt;
        // Has to be set before getObjs, which starts the answer.
        query->setStreamed(streamed);
        // Names the cluster when the data came from a remote one, and the central manager's host
        // otherwise. It sets the exit code and returns, since other clusters may follow.
        auto receive_failed = [&] {
            if (X_option) ox_error(nullptr, 1);
            if (X_option && cluster_name != local_cluster_name) {
                dprintfx(
                    0x83, 15, 154,
                    "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster "
                    "%3$s.\n",
                    MyName, "Oxbar_negotiator", cluster_name.c_str());
            } else {
                const string host = theApiProcess ? theApiProcess->centralManagerHost() : string();
                dprintfx(0x83, 15, 112,
                         "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host "
                         "%3$s.\n",
                         MyName, "Oxbar_negotiator", host.c_str());
            }
            set_rc(1);
        };
        int count = 0, status = 0;
        // null_printer, when there is one, is the default only while getObjs runs; failures are
        // reported below from the status, with out_printer in place again.
        Printer::setDefPrinter(null_printer ? null_printer : out_printer);
        Job* first = query->getObjs(OX_CM, nullptr, &count, &status);
        Printer::setDefPrinter(out_printer);
        // A negative status without a job is a failure, except OX_QUERY_NO_OBJECTS: that one falls
        // through to the message that there is no job status to report.
        if (!first && status < 0 && status != OX_QUERY_NO_OBJECTS) {
            receive_failed();
        } else if (X_option && o.s) {
            // For a diagnosis across clusters the text comes from ox_error; the job objects are
            // not listed.
            ox_error(nullptr, 1);
        } else if (first && streamed) {
            // INT_MAX stands in for the number of jobs, which is not fixed while they still
            // arrive. The last argument lets the display ask whether the answer came in whole, and
            // a false result is reported like any other receive error.
            if (!DisplayJobInfo(first, INT_MAX, [&] { return query->nextObj(); }, o.categories, o.category_count,
                                o.form, flags, [&] { return query->answerWhole(); })) {
                receive_failed();
            }
        } else if (first && count > 0) {
            DisplayJobInfo(first, count, [&] { return query->nextObj(); }, o.categories, o.category_count, o.form,
                           flags);
        } else {
            dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        }
        query->setCount(0);
        query->freeObjs();
        // Cleared so that status lines of this cluster do not turn up under the next one.
        query_status_lines.clear();
        if (keep_looping) {
            // Each cluster starts with a fresh query, so requests and field codes from the last
            // pass do not pile up. The old object is destroyed once the new one has been built.
            query = new_query();
            dprintfx(3, "\n\n");
        }
    }
}

}  // namespace

bool remote_main_cluster(const OxConfig* config, const string& name) {
    static constexpr const char* kTag = "remote_main_cluster";
    if (!config || name.empty() || name == "default") return false;
    Stanza* st = config->find_stanza(name, kStanzaCluster, kTag);
    if (!st) return false;
    const bool main = !st->get_bool(SKey::local) && st->get_bool(SKey::main_scale_across_cluster);
    // The reference that find_stanza took under kTag is given back here, after both flags have
    // been read; st must not be used afterwards. The early returns above hold no reference.
    st->rel_ref(kTag);
    return main;
}

void add_standard_specifications(Vector<int>& codes, bool preempt, bool family) {
    // The standard request inserts 32 codes here and 7 listed fields below, 39 in all; -p adds one
    // between them, and the family form adds 5 at the end, which makes 44.
    for (int spec : kStandardSpecs) codes.insert(spec);
    if (preempt) codes.insert(kPreemptSpec);
    for (int code : kListedFields) codes.insert(code);
    if (family)
        for (int code : kFamilyFields) codes.insert(code);
}

// With fail 0 this returns to the caller; otherwise the exit code is set first, as command_exit
// takes no status as an argument.
void usage(int fail) {
    auto open = [] { dprintfx(0x83, 1, 42, " ["); };
    auto close = [] { dprintfx(0x83, 1, 43, " ]"); };
    dprintfx(0x83, 1, 41, "Usage: %1$s", "oxq");
    open(), dprintfx(0x83, 1, 48, " -?"), close();
    open(), dprintfx(0x83, 1, 46, " -H"), close();
    open(), dprintfx(0x83, 1, 49, " -v"), close();
    open(), dprintfx(0x83, 1, 67, " -W"), close();
    // The brackets nest: -d stands inside those of -x because it is accepted only together with
    // it.
    open(), dprintfx(0x83, 1, 50, " -x"), open(), dprintfx(0x83, 1, 82, " -d"), close(), close();
    open(), dprintfx(0x83, 1, 51, " -s"), close();
    open(), dprintfx(0x83, 1, 52, " -p"), close();
    open(), dprintfx(0x83, 1, 54, " -l"), close();
    open(), dprintfx(0x83, 1, 53, " -w"), close();
    open(), dprintfx(0x83, 1, 190, " -X {cluster_list | all}"), close();
    open(), dprintfx(0x83, 1, 55, " -j joblist | joblist"), close();
    open(), dprintfx(0x83, 1, 56, " -u userlist"), close();
    open(), dprintfx(0x83, 1, 57, " -h hostlist"), close();
    open(), dprintfx(0x83, 1, 58, " -c classlist"), close();
    open(), dprintfx(0x83, 1, 97, " -R"), dprintfx(0x83, 42, 5, " reservationlist"), close();
    open(), dprintfx(0x83, 1, 59, " -f category_list"), close();
    open(), dprintfx(0x83, 1, 60, " -r category_list"), close();
    open(), dprintfx(0x83, 1, 81, " -b"), close();
    dprintfx(3, "\n");
    if (fail) {
        set_rc(1);
        command_exit();
    }
}

// Options with an argument print in two parts, the option itself and then a text that starts with
// a line break, so a new entry needs both and a gap() at the end. It does not print the usage line
// and leaves through command_exit.
void extended_usage() {
    auto gap = [] { dprintfx(3, "\n\n"); };
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 61, "Options:\n");
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 63, " -?  Provides a short usage message."), gap();
    dprintfx(0x83, 1, 62, " -H  Provides extended help information."), gap();
    dprintfx(0x83, 1, 119,
             " -v  Outputs the name of the command, release number, service level, service level date, and "
             "build system."),
        gap();
    dprintfx(0x83, 1, 68, " -W  Widens the columns of the listing to the widest entry."), gap();
    dprintfx(0x83, 14, 433, " -x  Provides extended information about the selected jobs."), gap();
    dprintfx(0x83, 14, 660, " -d  Lists the job command file statements of the user, unfiltered; only with -x."),
        gap();
    dprintfx(0x83, 14, 434, " -s  Tells why the selected jobs remain in the Hold, NotQueued, Idle or Deferred state."),
        gap();
    dprintfx(0x83, 14, 826, " -p  Lists the preemption history of the selected steps."), gap();
    dprintfx(0x83, 14, 435, " -l  Provides a long listing for each job."), gap();
    dprintfx(0x83, 14, 809,
             " -w  Lists the workload manager's CPU and memory statistics (real, virtual and large page) of "
             "running jobs only; one host and one step id with -h."),
        gap();
    dprintfx(0x83, 1, 190, " -X {cluster_list | all}");
    dprintfx(0x83, 14, 671,
             "\n     The clusters, or all clusters, where the command runs; when a job list is used too, -X must "
             "come after it."),
        gap();
    dprintfx(0x83, 1, 55, " -j joblist | joblist");
    dprintfx(0x83, 14, 436,
             "\n     Job or step ids of the form host.jobid.stepid; host defaults to the local machine, stepid "
             "to all steps of the job."),
        gap();
    dprintfx(0x83, 1, 56, " -u userlist");
    dprintfx(0x83, 14, 437, "\n     A blank-delimited list of user names."), gap();
    dprintfx(0x83, 1, 57, " -h hostlist");
    dprintfx(0x83, 14, 438, "\n     A blank-delimited list of machine names."), gap();
    dprintfx(0x83, 1, 58, " -c classlist");
    dprintfx(0x83, 14, 439, "\n     A blank-delimited list of class names (ignored under -s)."), gap();
    dprintfx(0x83, 1, 97, " -R");
    dprintfx(0x83, 42, 5, " reservationlist");
    dprintfx(0x83, 14, 623, "\n     Blank-delimited reservation ids of the form [host.]rid[.r].");
    dprintfx(0x83, 42, 19,
             "\n     host is the machine the reservation was made on (the local machine by default), rid the "
             "reservation number and r the letter r."),
        gap();
    dprintfx(0x83, 1, 59, " -f category_list");
    // The text is a format string, so a percent sign is written twice: %%jn shows as %jn, which is
    // how the category is typed.
    dprintfx(0x83, 14, 440,
             "\n     Lists the named categories, each given with a leading %%:\n"
             "     %%jn  Job Name\n     %%sn  Step Name\n     %%id  Step ID\n     %%o   Owner\n"
             "     %%st  Status\n     %%dq  Queue Date\n     %%dd  Dispatch Date\n     %%dc  Completion Date\n"
             "     %%dh  Hold Date\n     %%cc  Completion Code\n     %%p   User Priority\n"
             "     %%is  Virtual Image Size\n     %%jt  Job Type\n     %%nh  Number of hosts allocated to the job\n"
             "     %%c   Class\n     %%gl  Group\n     %%gu  Unix Group\n     %%a   Account Number\n"
             "     %%h   Host (the first host when several are allocated)\n");
    dprintfx(0x83, 14, 624, "     %%R   Reservation ID\n");
    dprintfx(0x83, 14, 674, "     %%X   Scheduling Cluster\n");
    dprintfx(0x83, 14, 675, "     %%Xs  Submitting Cluster\n");
    dprintfx(0x83, 14, 687, "     %%Xf  Sending Cluster\n");
    dprintfx(0x83, 14, 676, "     %%Xk  Requested Cluster\n");
    dprintfx(0x83, 14, 679, "     %%Xu  Submitting User\n");
    dprintfx(0x83, 14, 771, "     %%fj  Favored Job\n");
    dprintfx(0x83, 14, 791, "     %%TL  Torusline job state\n");
    dprintfx(0x83, 14, 792, "     %%PT  Torusline partition state\n");
    dprintfx(0x83, 14, 793, "     %%TB  Torusline partition name\n");
    dprintfx(0x83, 14, 794, "     %%TS  Number of Torusline compute nodes"), gap();
    dprintfx(0x83, 1, 60, " -r category_list");
    dprintfx(0x83, 14, 441, "\n     A raw listing of the same categories; -f, -r and -l exclude each other."), gap();
    dprintfx(0x83, 1, 81, " -b");
    dprintfx(0x83, 14, 710, "\n     A summary of the machine-family jobs; -f, -r, -w, -d and -l exclude -b."), gap();
    command_exit();
}

void oxq_main(int count, char** words) {
    // Installed before anything else, because -s is answered inside check_after_scan and a long
    // diagnosis needs this function by then.
    diagnosis_long_listing = [](const _oxq_step& step, Job* job) { DisplayStepLong(4, &step, 4, job); };
    command_printers("oxq");
    command_first_scan(count, words, CommandUsage{usage, extended_usage});
    command_process();
    // Owns the name lists for the whole run; the requests made in run_passes point into it.
    Options o;
    scan_options(count, words, o);
    check_after_scan(o);
    run_passes(o);
    command_exit();
}

}  // namespace oxq
