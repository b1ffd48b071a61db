// oxstatus: the driver: the command line and the conflicts between its options, the start-up checks, the
// loop over the -X clusters, the cluster and machine queries and the choice of listing.
#include "commands/Oxstatus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "client/ApiProcess.h"
#include "client/OxGetOpt.h"
#include "client/OxQuery.h"
#include "client/OxQueryTorusline.h"
#include "commands/CommandFrame.h"
#include "commands/CommandLists.h"
#include "commands/DisplayRecord.h"
#include "commands/OxstatusListings.h"
#include "commands/OxstatusLong.h"
#include "commands/OxstatusRecords.h"
#include "commands/OxstatusTorusline.h"
#include "config/HostUser.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "machine/OxMachine.h"
#include "util/SimpleVector.h"

namespace oxstatus {

namespace {

// The letters followed by ! or ^ are those whose cases in scan read a word list through
// opts.list(); the bare ones only set a flag or a mode. A letter added here also needs a case in
// scan, since the default case exits through usage.
constexpr const char* kOptions = "DlaRMFr!%f!%h^X^CbB^P^W";

// What the second scan gathered.
struct StatusArgs {
    // Selects the listing. Options that do not choose one, such as -C, -b, -B and -P, leave it
    // alone and are recorded in their own fields, so oxstatus_main tests those fields before it
    // looks at most modes.
    int mode = kModeStandard;
    bool f = false, r = false, R = false, M = false, X = false, h = false, C = false;
    std::vector<string> hosts;       // completed names
    std::vector<string> typedHosts;  // as typed
    // Category codes in the order GetUserFormatList stored them, with ncodes telling how many
    // entries count. Only -f and -r fill them, and PrintCategory and PrintRaw receive both.
    int codes[32] = {};
    int ncodes = 0;
    SimpleVector<string> clusters{0, 5};
    int tlFlags = 0;              // QUERY_ALL (-b), QUERY_BASE_PARTITION (-B), QUERY_PARTITION (-P)
    std::vector<string> tlNames;  // the -B or -P names
};

// The options a listing option is refused after (the text printed names them).
struct Conflict {
    // The option being accepted now; the row is consulted only when this letter comes up in the
    // scan.
    char option;
    // Letters that must not have been accepted earlier on the line. This string drives the check,
    // while text is merely printed, so the two have to be changed together.
    const char* after;  // letters
    const char* text;
};
// The check looks backwards only: a pair is refused in both orders only if each row names the
// other letter. For -l -a, the 'a' row finds 'l' already seen and refuses. No row names its own
// letter, so repeating an option passes. Neither the 'l' row nor the 'b' row names the other,
// which lets -b -l through; that combination asks for the long Torusline form.
constexpr Conflict kConflicts[] = {
    {'l', "BCFMPRfra", "-B, -C, -F, -M, -P, -R, -f, -r, -a"},
    {'a', "lBCFMPRbfr", "-l, -B, -C, -F, -M, -P, -R, -b, -f, -r"},
    {'f', "BCFMPRablr", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"},
    {'r', "BCFMPRbfla", "-B, -C, -F, -M, -P, -R, -b, -f, -l, -a"},
    {'R', "BCFMPabflr", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"},
    {'M', "BCFPabflr", "-B, -C, -F, -P, -a, -b, -f, -l, -r"},
    {'F', "BCMPRabflr", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"},
    {'C', "BFMPRbfl", "-B, -F, -M, -P, -R, -b, -f, -l"},
    {'b', "BCFMPRafhr", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"},
    {'B', "CFMPRabfhlr", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"},
    {'P', "BCFMRabfhlr", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r"},
    {'h', "bBP", "-b, -B, -P"},
};

// Never returns, because usage ends the process; scan relies on that and does not unwind. The
// small array turns the letter into a printable option, so 'l' becomes "-l".
[[noreturn]] void flagIncompatibility(char option, const char* list) {
    const char name[3] = {'-', option, '\0'};
    dprintfx(0x83, 1, 31,
             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, name, list);
    usage(1);
}

// Copies a null-terminated list, leaving the caller to release the original. A null list gives an
// empty vector, the same as a list without words.
std::vector<string> to_vector(char** list) {
    std::vector<string> out;
    for (char** p = list; p && *p; ++p) out.emplace_back(*p);
    return out;
}

// For lists whose strings and array both come from malloc, as used here for the results of
// GetHosts. Lists from the option scanner go back through OxGetOpt::freelist and those from
// ox_get_data through free_strings; keep each list with its own release function.
void free_names(char** list) {
    for (char** p = list; p && *p; ++p) std::free(*p);
    std::free(list);
}

// The second scan. Exits through usage or a refusal when the line is not acceptable.
void scan(int argc, char** argv, StatusArgs& args, StatusRun& run, OxCluster* localCluster) {
    // Walks the whole line again, option by option, and fills args. Options act as they are met,
    // so a refusal can come after earlier options have already changed args or run; that does no
    // harm, as refusals end the process.
    OxGetOpt opts(argc, argv, kOptions);
    std::string seen;   // letters accepted so far
    int plainRuns = 0;  // runs of plain words before any -h
    char previous = 0;
    char letter = 0;
    while (opts.next(&letter) == 0) {
        // Runs before the switch so that a refused option has no effect. Letters without a row,
        // such as W, D, X and the '@' of plain words, match nothing and go straight on.
        for (const Conflict& c : kConflicts) {
            if (c.option != letter) continue;
            for (const char* p = c.after; *p; ++p)
                if (seen.find(*p) != std::string::npos) flagIncompatibility(letter, c.text);
        }
        switch (letter) {
            case 'W':
                run.W_option = true;
                break;
            case 'D':
                run.Cmd_Debug = true;
                break;
            case 'R':
                args.mode = kModeResources;
                args.R = true;
                break;
            case 'M':
                args.mode = kModeMCM;
                args.M = true;
                break;
            case 'f':
            case 'r': {
                char** list = opts.list();
                // The parser gets a separate cursor that it may advance, while list keeps the
                // start of the array for freelist. The same pattern serves -h and -X.
                char** cursor = list;
                const int rc = GetUserFormatList(&cursor, args.codes, &args.ncodes, &CheckUserFormat);
                // Worked out before freelist, since the list cannot be looked at once it has been
                // released. An option without any category is reported with its own message; a
                // parse result of -1 goes to usage without one from here.
                const bool none = !list || !*list;
                OxGetOpt::freelist(&list);
                if (none) {
                    dprintfx(0x83, 15, 88,
                             "%1$s: 2512-296 An invalid category associated with -f or -r option has been "
                             "specified.\n",
                             MyName);
                    usage(1);
                }
                if (rc == -1) usage(1);
                if (letter == 'f') {
                    args.mode = kModeCategory;
                    args.f = true;
                } else {
                    args.mode = kModeRaw;
                    args.r = true;
                }
                break;
            }
            case 'h': {
                char** list = opts.list();
                char** cursor = list;
                // The words are read twice, once with 1 for completed names and once with 0 for
                // the names as typed. The cursor is put back to the start in between, because the
                // first pass may have moved it. Assigning the vectors replaces hosts given earlier
                // as plain words, so for "h1 -h h2" only h2 remains.
                char** completed = GetHosts(&cursor, 1);
                cursor = list;
                char** typed = GetHosts(&cursor, 0);
                args.hosts = to_vector(completed);
                args.typedHosts = to_vector(typed);
                free_names(completed);
                free_names(typed);
                OxGetOpt::freelist(&list);
                args.h = true;
                break;
            }
            case '@': {
                if (args.h) break;  // plain words after -h are ignored
                // A run is a stretch of plain words with no option between them, and only one is
                // accepted. In "h1 h2 -l h3", h1 starts run 1, h2 follows an '@' and stays in it,
                // and h3 follows 'l', making the count 2 and ending in usage.
                if (previous != '@' && ++plainRuns > 1) usage(1);
                const std::string word = opts.value();
                string completed(word);
                adjustHostName(completed);
                if (previous != '@') {
                    args.hosts.clear();
                    args.typedHosts.clear();
                }
                // Both vectors grow together, so the completed and the typed form of a host share
                // an index.
                args.hosts.push_back(completed);
                args.typedHosts.emplace_back(word);
                break;
            }
            case 'X': {
                char** list = opts.list();
                char** cursor = list;
                GetClusters(&cursor, localCluster, args.clusters);
                OxGetOpt::freelist(&list);
                args.X = true;
                // localCluster may be null when the configuration has no cluster, so it is tested
                // first. Naming clusters needs a local cluster that is marked multicluster and has
                // a name; otherwise the command ends here before any query is sent.
                if (!localCluster || !localCluster->multicluster() || localCluster->name().empty()) {
                    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                    command_exit();
                }
                break;
            }
            case 'l':
                args.mode = kModeLong;
                break;
            case 'a':
                args.mode = kModeAdapters;
                break;
            case 'F':
                args.mode = kModeFloating;
                break;
            case 'C':
                args.C = true;
                break;
            case 'b':
                // -b asks for everything and takes no names, so tlNames stays empty. A nonzero
                // tlFlags is what later sends oxstatus_main to the Torusline listing.
                args.tlFlags = QUERY_ALL;
                break;
            case 'B':
            case 'P': {
                char** list = opts.list();
                args.tlNames = to_vector(list);
                OxGetOpt::freelist(&list);
                // -B and -P are meaningless without names, so an empty list is refused here
                // instead of being sent on as a query for nothing in particular.
                if (args.tlNames.empty()) {
                    if (letter == 'B')
                        dprintfx(
                            0x83, 43, 3,
                            "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                            MyName, "base partition list", "A base partition list", "-B");
                    else
                        dprintfx(
                            0x83, 43, 3,
                            "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                            MyName, "partition list", "A partition list", "-P");
                    usage(1);
                }
                args.tlFlags = letter == 'B' ? QUERY_BASE_PARTITION : QUERY_PARTITION;
                break;
            }
            default:
                usage(1);
        }
        // Recorded after the switch, so seen holds just the options handled before the current
        // one. previous lets the '@' case tell a continued run of plain words from a new one.
        seen += letter;
        previous = letter;
    }
}

}  // namespace

// The argument becomes the exit status. Callers depend on this not returning: several go on
// without a break or a return after calling it.
void usage(int fail) {
    dprintfx(0x83, 15, 104,
             "%1$s: Usage: oxstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B "
             "{base_partition_list | all}] "
             "[-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] "
             "[-h hostlist | hostlist]\n",
             MyName);
    std::exit(fail);
}

// Exits with 0, since help was asked for. The text is a printf-style format, so each literal
// percent sign of a category is doubled: %%sca prints as %sca.
void extended_usage() {
    dprintfx(0x83, 15, 105,
             "%1$s: Usage: oxstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B "
             "{base_partition_list | all}] "
             "[-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] "
             "[-h hostlist | hostlist]\n\n"
             "                Options:\n\n"
             "                -?  Provides a short usage message.\n\n"
             "                -H  Provides extended help information.\n\n"
             "                -v  Outputs the name of the command, release number, service level,\n"
             "                service level date, and operating system used to build the command.\n\n"
             "                -W  Specifies that the width of columns in tabular output will be\n"
             "                increased to fit widest entry.\n\n"
             "                -R  Displays status of consumable resources associated with\n"
             "                selected machines.\n\n"
             "                -F  Displays status of floating consumable resources associated with\n"
             "                the Oxbarrow cluster.\n\n"
             "                -M  Displays status of MCMs associated with the selected machines.\n"
             "                -l  Specifies that a long listing be generated for each machine for\n"
             "                which status is requested.\n\n"
             "                -a  Displays status of the the actual physical adapters on each machine.\n\n"
             "                -C  Displays cluster information defined in the administration file.\n\n"
             "                -b  Displays status information for the Torusline system.\n\n"
             "                -B  Displays status information for the specified base partitions in the Torus "
             "Line system.\n\n"
             "                -P  Displays status information for the specified partitions in the Torus Line "
             "system.\n\n"
             "                -X  List of clusters (or all) where oxstatus is to be executed.\n\n"
             "                -f category_list\n\n"
             "                Specifies that a short listing consisting of fields specified in\n"
             "                category list be generated for each machine for which status is\n"
             "                requested. Each category that you specify must be preceded by\n"
             "                a percent sign. This flag allows you to create a customized\n"
             "                version of the standard oxstatus listing. The category list is a\n"
             "                blank delimited list and can be any combinations and permutations\n"
             "                of the following categories:\n\n"
             "                %%n     Machine Name\n"
             "                %%sca   Schedd Availability\n"
             "                %%sta   Startd Availability\n"
             "                %%scs   State of the schedd daemon\n"
             "                %%sts   State of the startd daemon\n"
             "                %%inq   Number of jobs in the queue that are\n"
             "                scheduled from this machine\n"
             "                %%act   Number of jobs that the schedd has dispatched\n"
             "                %%r     Number of jobs running on this machine\n"
             "                %%l     Berkeley one-minute load average\n"
             "                %%i     Number of seconds since keyboard or mouse\n"
             "                activity was detected\n"
             "                %%o     OpSys. Operating System\n"
             "                %%a     Arch. Hardware Architecture\n"
             "                %%v     Free virtual memory. Available swap space\n"
             "                %%d     Available disk space in Oxbarrow execute directory\n"
             "                %%m     Physical memory\n"
             "                %%mt    Maximum number of Oxbarrow tasks allowed\n"
             "                %%cpu   Number of CPUs on this machine\n"
             "                %%cm    CustomMetric\n\n"
             "                %%X     ClusterName\n\n"
             "                -r category_list\n\n"
             "                Specifies that a short raw listing consisting of fields\n"
             "                specified in category list be generated for each machine for which\n"
             "                status is requested. The supported categories of -r option are the\n"
             "                same as those associated with the -f option.\n\n"
             "                hostlist\n\n"
             "                Is a blank-delimited list of machine names.\n\n"
             "                NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.\n\n"
             "                NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.\n\n",
             MyName);
    std::exit(0);
}

namespace {

// Builds a null-terminated array for the query interface. calloc clears one slot more than there
// are names, and that slot is the terminator: two names take three slots. The caller releases the
// result with free_strings.
char** name_list(const std::vector<string>& names) {
    auto** list = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
    if (!list) OutOfMemory();
    for (size_t i = 0; i < names.size(); ++i) list[i] = strdup(names[i].c_str());
    return list;
}

// A failed or null answer becomes an empty string, so callers need no error path. value starts as
// null, which keeps the free below harmless when nothing was stored; otherwise the text is copied
// before it is released.
string text_datum(OX_element* obj, int code) {
    char* value = nullptr;
    string out;
    if (ox_get_data(obj, code, &value) == 0 && value) out = value;
    std::free(value);
    return out;
}

// Like text_datum but for a null-terminated list: the words are copied, the original is released,
// and failure yields an empty vector.
std::vector<string> list_datum(OX_element* obj, int code) {
    char** value = nullptr;
    std::vector<string> out;
    if (ox_get_data(obj, code, &value) == 0 && value) out = to_vector(value);
    free_strings(value);
    return out;
}

// If the call stores nothing the result is 0, and read_cluster's callers see that as a real value:
// a missing negotiator interval counts as disabled, and missing Torusline data as not enabled or
// not active.
int int_datum(OX_element* obj, int code) {
    int value = 0;
    ox_get_data(obj, code, &value);
    return value;
}

// Copies the wanted fields out of the query's object, so the listings can work from plain values.
// Fields that could not be read come back empty or 0 and do not stop the command.
StatusCluster read_cluster(OX_element* obj) {
    StatusCluster c;
    c.servingCM = text_datum(obj, OX_ClusterServingCM);
    c.centralManagers = list_datum(obj, OX_ClusterCentralManagers);
    c.negotiatorInterval = int_datum(obj, OX_ClusterNegotiatorInterval);
    c.schedulerType = text_datum(obj, OX_ClusterSchedulerType);
    c.toruslineEnabled = int_datum(obj, OX_ClusterTlSupport) != 0;
    c.toruslineActive = int_datum(obj, OX_ClusterTlActive) != 0;
    c.machines = list_datum(obj, OX_ClusterMachineList);
    c.submitOnly = list_datum(obj, OX_ClusterSubmitOnlyMachines);
    c.scheduleByResources = list_datum(obj, OX_ClusterScheduleByResources);
    c.sysprio = text_datum(obj, OX_ClusterSysprio);
    c.machprio = text_datum(obj, OX_ClusterMachprio);
    return c;
}

// Handles only the modes that print from the sorted short records. The long and adapter listings
// print while walking the machines and the floating one needs no machines, so oxstatus_main leaves
// the pass before reaching this; a mode without a case is treated as an internal error.
void print_listing(int mode, std::vector<MACH_STATUS_SHORT>& records, const StatusArgs& args,
                   StatusRun& run) {
    switch (mode) {
        case kModeStandard:
            PrintStandard(records, run);
            break;
        case kModeCategory:
            PrintCategory(records, args.codes, args.ncodes, run);
            break;
        case kModeRaw:
            PrintRaw(records, args.codes, args.ncodes);
            break;
        case kModeResources:
            PrintResources(records, run);
            break;
        case kModeMCM:
            PrintMCMs(records, run);
            break;
        default:
            InternalErrors();
    }
}

void usage_entry(int fail) {
    usage(fail);
}
void extended_usage_entry() {
    extended_usage();
}

}  // namespace

// Sets up printers, the process object and one query object, scans the options, then makes one
// pass per -X cluster, or a single pass without -X. Each pass reads the cluster record first and
// then takes one branch: floating resources, Torusline, long or adapter records, or short records
// that are collected, sorted and printed. Most failures within a pass set the return code and move
// on, while refused options and internal errors end the command.
void oxstatus_main(int argc, char** argv) {
    command_printers("oxstatus", false);
    command_first_scan(argc, argv, CommandUsage{&usage_entry, &extended_usage_entry});

    // The process object is made, and the configuration read, while the standard-error printer is the
    // default; the machine query is built the same way.
    ApiProcess* process = command_process();
    // A word that begins with -b, -B or -P anywhere on the line asks for the Torusline query instead.
    bool torusline = false;
    // Done ahead of the real scan because the query object has to be built before the output
    // printer is installed. Only the character right after the dash is looked at. Reading it is in
    // bounds even for a lone "-", where it is the terminating zero.
    for (int i = 0; i < argc; ++i)
        if (argv[i][0] == '-' && (argv[i][1] == 'b' || argv[i][1] == 'B' || argv[i][1] == 'P'))
            torusline = true;
    Printer::setDefPrinter(severe_printer);
    std::unique_ptr<OxQueryMachines> machines;
    std::unique_ptr<OxQueryTorusline> toruslineQuery;
    if (torusline)
        toruslineQuery.reset(new (std::nothrow) OxQueryTorusline());
    else
        machines.reset(new (std::nothrow) OxQueryMachines());
    // Switched only after the query has been constructed, so construction still runs with
    // severe_printer as the default and the messages that follow go through out_printer.
    Printer::setDefPrinter(out_printer);
    // One of the two pointers is null by choice, so the test is for both: the nothrow form of new
    // returns null instead of throwing when memory runs out.
    if (!machines && !toruslineQuery) InternalErrors();
    OxConfig* config = process->config();
    if (!config) {
        set_rc(1);
        command_exit();
    }

    // Lives across all cluster passes, so whatever a pass must not inherit has to be reset inside
    // the loop, as is done for clusterName and schedule_by_resources_list.
    StatusRun run;
    const std::vector<string>& cms = config->get_list(Kw::CENTRAL_MANAGER_LIST);
    // A starting value from the local configuration, the first name of the list. Each pass may
    // replace it, and activeCM with it, from the cluster record it receives.
    run.CentralManager = cms.empty() ? string() : cms.front();
    run.activeCM = run.CentralManager;
    if (run.CentralManager.empty()) {
        dprintfx(0x83, 15, 86,
                 "%1$s: 2512-294 The central manager is not defined in the Oxbarrow administration file.\n",
                 MyName);
        set_rc(1);
        command_exit();
    }

    OxCluster* local = config->cluster();
    StatusArgs args;
    scan(argc, argv, args, run, local);
    // With -X the names are passed on as typed instead of in the form completed on this host. This
    // has to precede the loop, where an empty hosts means all machines.
    if (args.X) args.hosts = args.typedHosts;
    // Stays empty unless this is a multicluster setup; it serves as the default cluster name and,
    // in the error branch, to tell the local cluster from another.
    const string localName = local && local->multicluster() ? local->name() : string();

    StatusSummary summary;
    size_t next = 0;
    bool more = true;
    // Runs once when no clusters were named, and n times for n names. more is settled near the top
    // of each pass, before any query, so that every continue below moves on to the next cluster.
    // With two names, the first pass leaves next at 1 and more true; the second leaves next at 2
    // and more false.
    while (more) {
        ::setenv("OX_CLUSTER_LIST", "", 1);
        run.clusterName = localName;
        more = false;
        if (next < static_cast<size_t>(args.clusters.size())) {
            const string name = args.clusters[static_cast<int>(next++)];
            ::setenv("OX_CLUSTER_LIST", name.c_str(), 1);
            // Set for each cluster named with -X, without comparing the name to the local one. It
            // makes later steps pass the cluster name on and withhold the local configuration.
            run.cluster_is_remote = true;
            run.clusterName = name;
            more = next < static_cast<size_t>(args.clusters.size());
            dprintfx(0x83, 1, 135,
                     "=================== Cluster %1$s ====================================\n\n",
                     run.clusterName.c_str());
        }
        // Starts the totals afresh, so one cluster's machines are not added to those of the next.
        summary = StatusSummary();

        // Taken before the cluster query, because this listing is produced by ProcessClusterInfo
        // from the host and cluster names alone. The last argument is empty when no cluster was
        // named.
        if (args.C) {
            ProcessClusterInfo(args.hosts, localName, run.cluster_is_remote ? run.clusterName : string());
            continue;
        }

        // The cluster record first: it names the serving central manager and the configured machines.
        std::unique_ptr<OxQueryBase, int (*)(OxQueryBase*)> clusterQuery(ox_query(OX_QUERY_CLUSTERS),
                                                                         &ox_deallocate);
        // The unique_ptr hands the query to ox_deallocate at the end of the pass, including on
        // each continue, so the branches below need no release of their own.
        if (!clusterQuery || ox_set_request(clusterQuery.get(), QUERY_ALL, nullptr, OX_ALL_DATA) != 0)
            InternalErrors();
        int count = 0, status = 0;
        OX_element* obj = ox_get_objs(clusterQuery.get(), OX_CM, nullptr, &count, &status);
        // Three cases get different texts: no authorization, a failure in the local cluster, which
        // names the daemon's host, and a failure elsewhere, which can name only the cluster. The
        // host comes from the query when it knows one, and from the process object otherwise.
        if (!obj) {
            if (status == OX_QUERY_NOT_AUTHORIZED) {
                dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
                         MyName, MyName);
            } else if (args.clusters.size() == 0 || run.clusterName == localName) {
                string host = clusterQuery->daemonHost();
                if (host.empty()) host = process->centralManagerHost();
                dprintfx(0x83, 15, 112,
                         "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host "
                         "%3$s.\n",
                         MyName, "Oxbar_negotiator", host.c_str());
            } else {
                dprintfx(0x83, 15, 154,
                         "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in "
                         "cluster %3$s.\n",
                         MyName, "Oxbar_negotiator", run.clusterName.c_str());
            }
            set_rc(1);
            ox_error(nullptr, 1);
            continue;
        }
        // One query describes one cluster, so any other number of records means the answer cannot
        // be used.
        if (count != 1) {
            dprintfx(
                0x83, 15, 109,
                "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                "manager.\n",
                MyName);
            set_rc(1);
            ox_error(nullptr, 1);
            // A failed cluster stores its status; the next cluster is still asked.
            continue;
        }
        const StatusCluster cluster = read_cluster(obj);
        run.negotiatorIntervalDisabled = cluster.negotiatorInterval <= 0;
        // The serving manager named in the record takes precedence, and the configured first
        // manager is then refreshed too. Without one, the host that answered the query is taken as
        // active, leaving CentralManager as it was.
        if (!cluster.servingCM.empty()) {
            if (!cluster.centralManagers.empty()) run.CentralManager = cluster.centralManagers.front();
            run.activeCM = cluster.servingCM;
        } else if (!clusterQuery->daemonHost().empty()) {
            run.activeCM = clusterQuery->daemonHost();
        }

        if (args.mode == kModeFloating) {
            // Checked here and not in the conflict table, since hosts can also come as plain
            // words, before or after -F. It ends the whole command, even if further clusters were
            // named.
            if (!args.hosts.empty()) {
                dprintfx(0x83, 15, 108,
                         "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n",
                         MyName);
                usage(1);
            }
            ProcessClusterResourceInfo(obj, run);
            continue;
        }

        if (args.tlFlags != 0) {
            if (!cluster.toruslineEnabled) {
                dprintfx(0x83, 15, 155, "%1$s: 2512-305 Support for Torus Line is not enabled.\n", MyName);
            } else if (!cluster.toruslineActive) {
                dprintfx(0x83, 15, 156, "%1$s: 2512-306 The Torus Line system is not active.\n", MyName);
            } else {
                // Reached only when the record says Torusline support is both enabled and active.
                // The long form is chosen through the mode, which -b -l sets to kModeLong.
                init_default_disp_recs(run);
                ProcessToruslineResourceInfo(*toruslineQuery, args.tlNames, args.tlFlags,
                                             args.mode == kModeLong, run);
            }
            continue;
        }

        // Totals make sense only over the whole cluster, so a host list suppresses them. The other
        // listings print none.
        const bool withSummary =
            (args.mode == kModeStandard || args.mode == kModeCategory) && args.hosts.empty();
        if (withSummary)
            summary.machines =
                CreateMachStatusSummary(cluster, run.cluster_is_remote ? nullptr : config, run);

        // Cleared on every pass because run outlives it; otherwise the resources of one cluster
        // would show up under the next.
        run.schedule_by_resources_list.clear();
        int filter = OX_STATUS_LINE;
        // The brief status data is the default and is widened to everything for the listings that
        // need more. args.R is tested instead of the mode because -R followed by -M passes the
        // conflict table and leaves the mode at kModeMCM.
        if (args.R || args.mode == kModeLong || args.mode == kModeAdapters) {
            GetScheduleByResourcesList(cluster, run);
            filter = OX_ALL_DATA;
        }
        // machines is null when a word on the line made the start-up code build the Torusline
        // query instead, so the machine query must not go on in that case.
        if (!machines) InternalErrors();
        // A null list stands for all machines and picks QUERY_ALL; with names it becomes a
        // QUERY_HOST request.
        char** hostList = args.hosts.empty() ? nullptr : name_list(args.hosts);
        const int rc = machines->setRequest(hostList ? QUERY_HOST : QUERY_ALL, hostList, filter, 0);
        free_strings(hostList);
        if (rc < 0) {
            if (run.Cmd_Debug) dprintfx(1, "OxQueryMachines::setRequest() failed. error code = %d\n", rc);
            InternalErrors();
        }

        count = 0;
        status = 0;
        OxMachine* m = machines->getObjs(OX_CM, nullptr, &count, &status);
        if (!m || count == 0) {
            ReportNoMachineStatus(status, run);
            machines->freeObjs();
            continue;
        }

        if (args.mode == kModeLong || args.mode == kModeAdapters) {
            // Printed while walking, in answer order: one machine's record at a time.
            for (; m; m = machines->nextObj()) {
                if (args.mode == kModeLong) {
                    DisplayLongFormat(nullptr);
                    // Built anew for each machine, so no field carries over from the one before,
                    // and only one record is held at a time.
                    MACH_STATUS_LONG record;
                    CreateMachStatusLong(*m, record, cluster, run);
                    DisplayLongFormat(&record);
                } else {
                    DisplayAdapterLongFormat(nullptr);
                    ADAPTER_STATUS_LONG record;
                    CreateAdapterStatusLong(*m, record);
                    DisplayAdapterLongFormat(&record);
                }
            }
            machines->freeObjs();
            continue;
        }

        std::vector<MACH_STATUS_SHORT> records;
        records.reserve(static_cast<size_t>(count));
        for (; m; m = machines->nextObj()) {
            // The record is added first and filled in place through back(). Totals are taken in
            // the same walk, because the machine objects are released right after it.
            records.emplace_back();
            CreateMachStatusShort(*m, records.back(), run.clusterName, run);
            if (withSummary) {
                UpdateMachStatusSummary(records.back(), summary);
                AppendToArchOpsysSummary(records.back(), summary.groups);
            }
        }
        machines->freeObjs();
        // The stable form keeps records that compare equal in the order of the answer, so repeated
        // runs on the same answer list them alike.
        std::stable_sort(records.begin(), records.end(), Name_Comp);
        print_listing(args.mode, records, args, run);
        if (withSummary) {
            NewLine();
            DisplaySummary(summary, cluster, run);
        }
    }
    // Destroyed by hand ahead of command_exit, because locals are not destroyed when a function
    // ends the process.
    machines.reset();
    toruslineQuery.reset();
    command_exit();
}

}  // namespace oxstatus
