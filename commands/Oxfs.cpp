// oxfs: the fair-share listing and the save, restore and reset orders.
#include "commands/Oxfs.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/ApiProcess.h"
#include "client/OxFairShare.h"
#include "client/OxGetOpt.h"
#include "client/OxQuery.h"
#include "commands/CommandFrame.h"
#include "commands/CommandLists.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"
#include "log/TextFormat.h"
#include "machine/OxCluster.h"

namespace {

// The scan loop in oxfs_main reads the argument of s and r with scan.value() and that of u and g
// with scan.list(). A letter added here also needs its own case in that switch, otherwise it ends
// in the default branch and usage(1).
constexpr const char* kOptions = "?Hvs:r:u^g^";

// Each 0x83 call carries a number pair that goes with one fixed text: 1, 70 is " savedir" both
// here and in extended_usage. When a text changes, change it at each use of its pair.
void usage_line() {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    dprintfx(0x83, 1, 42, " [");
    dprintfx(0x83, 1, 48, " -?");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 46, " -H");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 49, " -v");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 51, " -s");
    dprintfx(0x83, 1, 70, " savedir");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 92, " -r");
    dprintfx(0x83, 1, 71, " [savedfile]");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 42, " [");
    dprintfx(0x83, 1, 94, " -u");
    dprintfx(0x83, 1, 106, " userlist");
    dprintfx(0x83, 1, 43, " ]");
    dprintfx(0x83, 1, 42, " [");
    dprintfx(0x83, 1, 85, " -g");
    dprintfx(0x83, 1, 107, " grouplist");
    dprintfx(0x83, 1, 43, " ]");
    dprintfx(0x83, 1, 43, " ]");
    dprintfx(0x3, "\n");
}

// Status 2 is the one value that lets this return to its caller; 0 and 1 end the process. The
// option checks in oxfs_main pass 0 or 1 and count on not coming back, since the code after them
// carries on as if the check had passed.
void usage(int status) {
    usage_line();
    if (status != 2) std::exit(status);
}

[[noreturn]] void extended_usage() {
    usage_line();
    dprintfx(0x3, "\n");
    print_help_options();
    dprintfx(0x83, 1, 51, " -s");
    dprintfx(0x83, 1, 70, " savedir");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 57, 1,
             "     Saves a snapshot of the historic CPU data in the specified directory.\n     The directory must be "
             "the central manager's fair share folder (FAIR_SHARE_DIR).\n     The directory does not need to be "
             "accessible on the node where the\n     command is issued.");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 1, 92, " -r");
    dprintfx(0x83, 1, 71, " [savedfile]");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 57, 2,
             "     Resets fair share scheduling by either clearing all historic CPU data,\n     or restoring fair share "
             "scheduling to a state corresponding to a file\n     previously saved by the oxfs -s command. The "
             "savedfile file must be\n     readable by the central manager. A full path name should be specified\n "
             "    for the file. The file does not need to be accessible on the node where\n     the command is "
             "issued.");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 1, 94, " -u");
    dprintfx(0x83, 1, 106, " userlist");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 57, 3,
             "     Is a blank-delimited list of users. Fair share allocation and\n     utilization information for "
             "these users will be displayed.");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 1, 85, " -g");
    dprintfx(0x83, 1, 107, " grouplist");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 57, 4,
             "     Is a blank-delimited list of Oxbarrow groups. Fair share allocation\n     and utilization "
             "information for these groups will be displayed.");
    dprintfx(0x3, "\n\n");
    std::exit(0);
}

// A name list owned by the command.
struct Names {
    char** list = nullptr;
    ~Names() { free_strings(list); }
};

// The values of the list option just scanned; *count their number (-1: the option had no list at all).
char** read_list(OxGetOpt& scan, int* count) {
    char** words = scan.list();
    if (!words) {
        *count = -1;
        return nullptr;
    }
    // GetStrings2 gets the address of this second pointer and may move it, while words keeps the
    // head of the list for freelist. The returned names belong to the caller, who releases them
    // with free_strings.
    char** cursor = words;
    int n = 0;
    char** names = GetStrings2(&cursor, &n);
    OxGetOpt::freelist(&words);
    *count = n;
    return names;
}

// The status has to be set first because command_exit does not come back. Callers leave out break
// and return after finish for the same reason.
[[noreturn]] void finish(int status) {
    set_rc(status);
    command_exit();
}

}  // namespace

// Runs in two stages: the loop scans and checks the options, then either a save, restore or reset
// order is sent (-s, -r) or the shares are queried and listed. Despite the int result, the normal
// ways out are finish and the exits inside usage and extended_usage, so the exit status is set
// there and not by a return.
int oxfs_main(int count, char** words) {
    command_printers("oxfs");
    // Done before OxGetOpt sees the words, so a command line that fails the check has none of its
    // options acted on.
    if (NLS_CommandLineCheck(count, words, MyName) != 0) {
        dprintfx(0x83, 15, 89,
                 "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        finish(1);
    }
    bool s = false, r = false, u = false, g = false;
    OxFairShareOrder order;
    std::string savedir, savedfile;
    Names users, groups;
    OxGetOpt scan(count, words, kOptions);
    char letter = 0;
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case '?': usage(0); break;
            // This and -v act at once and do not return, hence no break. With "oxfs -v -s" the
            // version is printed and -s is never looked at.
            case 'H': extended_usage();
            case 'v': print_version(); finish(0);
            case 's':
                // Each option tests only the flags of those scanned before it, but the tests
                // mirror each other, so the order does not matter: "-u ann -s dir" stops here and
                // "-s dir -u ann" stops under u. -u and -g may be combined.
                if (g || u || r || scan.listsize() == 0) usage(1);
                savedir = scan.value();
                order.operation = 1;
                s = true;
                break;
            case 'r':
                if (g || u || s) usage(1);
                savedfile = scan.value();
                // Restore and reset share operation 0; what tells them apart is whether savedfile
                // is set when the order is filled in below.
                order.operation = 0;
                r = true;
                break;
            case 'u': {
                if (r || s) usage(1);
                int n = 0;
                // A repeated -u replaces the earlier list instead of adding to it. On the first -u
                // the pointer is still null.
                free_strings(users.list);
                users.list = read_list(scan, &n);
                // Separates a missing list from a bad one. No list gives n = -1, and an empty
                // result with listsize() 0 also counts as missing; both print the message and the
                // usage. Any other n below 1 falls through to the processing error.
                if (n < 0 || (users.list && !users.list[0] && n == 0 && scan.listsize() == 0)) {
                    dprintfx(0x83, 14, 318,
                             "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                             MyName);
                    usage(1);
                }
                if (n < 1) {
                    dprintfx(0x83, 14, 323,
                             "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                             MyName);
                    finish(1);
                }
                u = true;
                break;
            }
            case 'g': {
                if (r || s) usage(1);
                int n = 0;
                free_strings(groups.list);
                groups.list = read_list(scan, &n);
                if (n < 0 || (groups.list && !groups.list[0] && n == 0 && scan.listsize() == 0)) {
                    // Arguments are picked by position: %2$s and %3$s both take "grouplist" and
                    // %4$s takes "-g". Their order must stay as it is even if the wording is
                    // rearranged.
                    dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                             MyName, "grouplist", "grouplist", "-g");
                    usage(1);
                }
                if (n < 1) {
                    dprintfx(0x83, 43, 4,
                             "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                             MyName);
                    finish(1);
                }
                g = true;
                break;
            }
            default: usage(1);
        }
    }

    if (s || r) {
        // The order only points into the two strings, so they must stay alive and unchanged until
        // ox_fair_share returns. An empty savedfile is passed as null, which makes -r a reset
        // rather than a restore.
        order.savedir = s ? savedir.data() : nullptr;
        order.savedfile = r && !savedfile.empty() ? savedfile.data() : nullptr;
        OxError* error = nullptr;
        const int rc = ox_fair_share(410, &error, &order);
        if (rc != 0) {
            ox_error(&error, 1);
            // These three results add a hint to look in the central manager's log, after the error
            // itself has been handed to ox_error.
            if (rc == -43 || rc == -42 || rc == -38)
                dprintfx(0x83, 1, 150, "%1$s: Check the %2$s log for more information.\n", MyName, "central manager");
            finish(1);
        }
        // A successful save also hands the error object to ox_error, so rc 0 does not imply that
        // error is null. A successful -r prints just the fixed line.
        if (s) ox_error(&error, 1);
        else
            dprintfx(0x83, 1, 73, "%1$s: request has been sent to Oxbarrow.\n", MyName);
        delete error;
        finish(0);
    }

    OxQueryBase* query = ox_query(OX_QUERY_FAIRSHARE);
    if (!query) InternalErrors();
    int rc = 0;
    if (u) rc = ox_set_request(query, QUERY_USER, users.list, 0);
    if (g) rc = ox_set_request(query, QUERY_GROUP, groups.list, 0);
    // With neither option the query asks for everything. With both, the same query receives a user
    // request and a group request.
    if (!u && !g) rc = ox_set_request(query, QUERY_ALL, nullptr, 0);
    if (rc != 0) {
        ox_error(nullptr, 1);
        InternalErrors();
    }
    int n = 0, status = 0;
    OX_element* answer = ox_get_objs(query, OX_CM, nullptr, &n, &status);
    // The lists were handed to the query, so they are kept until ox_get_objs has returned. Setting
    // the pointers to null keeps the Names destructor from freeing them again.
    free_strings(users.list);
    users.list = nullptr;
    free_strings(groups.list);
    groups.list = nullptr;
    if (status != 0) {
        // Three codes have their own message; any other nonzero status is reported as a failed
        // connection. All of them end with exit status 1.
        switch (status) {
            case -40: dprintfx(0x83, 1, 148, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", MyName); break;
            case -39:
                dprintfx(0x83, 1, 75,
                         "%1$s: The scheduler in use does not support this function. This function is only available "
                         "under the \"%2$s\" scheduler.\n",
                         MyName, "BACKFILL");
                break;
            case -41:
                dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Oxbarrow administrator is permitted to issue this command.\n",
                         MyName);
                break;
            default: dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Oxbarrow.\n", MyName); break;
        }
        ox_deallocate(query);
        finish(1);
    }
    // Anything but exactly one object ends quietly with status 0 and no table.
    if (n != 1 || !answer) {
        ox_deallocate(query);
        finish(0);
    }
    int64_t now = 0;
    int total = 0, interval = 0, entries = 0;
    char** names = nullptr;
    int *types = nullptr, *allocated = nullptr, *used = nullptr, *used_tl = nullptr;
    // Numbers are written into the locals, while the five lists arrive as pointers that this
    // function has to release at the end.
    ox_get_data(answer, OX_FairShareCurrentTime, &now);
    ox_get_data(answer, OX_FairShareTotalShares, &total);
    ox_get_data(answer, OX_FairShareInterval, &interval);
    ox_get_data(answer, OX_FairShareEntryCount, &entries);
    ox_get_data(answer, OX_FairShareEntryNames, &names);
    ox_get_data(answer, OX_FairShareEntryTypes, &types);
    ox_get_data(answer, OX_FairShareAllocatedShares, &allocated);
    ox_get_data(answer, OX_FairShareUsedShares, &used);
    ox_get_data(answer, OX_FairShareUsedTlShares, &used_tl);
    char buf[kNlsTimeSize];
    dprintfx(0x3, "Current Time: %s\n", NLS_Time_r(buf, static_cast<time_t>(now)));
    dprintfx(0x3, "FAIR_SHARE_TOTAL_SHARES = %d\n", total);
    dprintfx(0x3, "FAIR_SHARE_INTERVAL = %d hours\n", interval);
    const OxConfig* cfg = ApiProcess::create(1)->config();
    // A missing configuration or cluster counts as Torusline off, which gives the four-column
    // table.
    const OxCluster* cluster = cfg ? cfg->cluster() : nullptr;
    // Stand-in: the Torusline C-node count stays 0 until Torusline is built, so the column shows only where
    // Torusline is enabled.
    const bool tl = cluster && cluster->torusline();
    if (!tl) {
        // The dashes match the row formats below: 20, 5, 16 and 11 wide, plus 14 for the extra
        // column. Change header and format together. A name longer than 20 characters is not cut
        // and pushes its row to the right.
        dprintfx(0x3, "\nName                 Type  Allocated Shares Used Shares\n");
        dprintfx(0x3, "-------------------- ----- ---------------- -----------\n");
    } else {
        dprintfx(0x3, "\nName                 Type  Allocated Shares Used Shares TL Used Shares\n");
        dprintfx(0x3, "-------------------- ----- ---------------- ----------- --------------\n");
    }
    // The arrays run in parallel: index i describes one entry in each. The loop ends at the count
    // or at the first null name, so entries = 3 with names[2] null prints two rows.
    for (int i = 0; i < entries && names && names[i]; ++i) {
        const char* kind = types[i] ? "group" : "user";
        if (!tl)
            dprintfx(0x3, "%-20s %-5s %16d %11d\n", names[i], kind, allocated[i], used[i]);
        else
            dprintfx(0x3, "%-20s %-5s %16d %11d %14d\n", names[i], kind, allocated[i], used[i], used_tl[i]);
    }
    // Names go back through free_strings and the plain int arrays through std::free; do not swap
    // them.
    free_strings(names);
    std::free(types);
    std::free(allocated);
    std::free(used);
    std::free(used_tl);
    // The objects are released before the query they were fetched with, and answer must not be
    // used after this.
    ox_free_objs(query);
    ox_deallocate(query);
    finish(0);
}
