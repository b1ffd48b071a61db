// oxmodify: checks the new value of one attribute on the command line and hands it, with the step id, to
// ox_modify, which carries it to the central manager.
#include "commands/Oxmodify.h"

#include <strings.h>

#include <cstdlib>
#include <vector>

#include "client/JcfJob.h"
#include "client/OxGetOpt.h"
#include "client/OxJobCommands.h"
#include "client/OxModify.h"
#include "commands/CommandFrame.h"
#include "commands/JobCommandWords.h"
#include "config/ConfigParse.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"
#include "machine/OxCluster.h"
#include "net/ModifyParms.h"
#include "thread/Clock.h"
#include "util/TextHelpers.h"

namespace {

// Collects the options into one Request (a keyword code, up to two numbers, a text); the value
// options are converted and checked during the scan, and -k goes through read_keyword, which knows
// more keywords by name. After the scan exactly one modifying option and one job step must remain.
// The request then becomes an OxModifyParms record that ox_modify receives once per cluster named
// with -X, or once without -X, with the cluster named through OX_CLUSTER_LIST in the environment.
// Bad input ends the command with status 1 where it is found, so the code after a check can rely
// on the value.
constexpr const char* kIncompatible = "-x, -c, -m, -W, -C, -a, -s, -p";

// With fail 0 this returns and the caller goes on, as -? and the extended help need; any other
// value exits with status 1, so nothing after usage(1) runs. The comma operators keep each bracket
// or bar in sequence with its option.
void usage(int fail) {
    auto open = [] { dprintfx(0x83, 1, 42, " ["); };
    auto close = [] { dprintfx(0x83, 1, 43, " ]"); };
    auto bar = [] { dprintfx(0x83, 1, 47, " |"); };
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    dprintfx(0x83, 1, 44, " {");
    dprintfx(0x83, 1, 48, " -?"), bar();
    dprintfx(0x83, 1, 46, " -H"), bar();
    dprintfx(0x83, 1, 49, " -v"), bar();
    open(), dprintfx(0x83, 1, 65, " -q"), close();
    open(), dprintfx(0x83, 38, 30, " -X cluster_name"), close();
    dprintfx(0x83, 1, 44, " {");
    dprintfx(0x83, 38, 14, " -c consumable_cpus"), bar();
    dprintfx(0x83, 38, 15, " -m consumable_real_memory"), bar();
    dprintfx(0x83, 38, 20, " -W wclimit_add_min"), bar();
    dprintfx(0x83, 38, 21, " -C job_class"), bar();
    dprintfx(0x83, 38, 22, " -a account_no"), bar();
    dprintfx(0x83, 38, 28, " -s q_sysprio"), bar();
    dprintfx(0x83, 38, 26, " -p {preempt|nopreempt}"), bar();
    dprintfx(0x83, 38, 32, " -k keyword=value");
    dprintfx(0x83, 1, 45, " }");
    dprintfx(0x83, 1, 69, " jobstep");
    dprintfx(0x83, 1, 45, " }");
    dprintfx(3, "\n");
    if (fail) std::exit(1);
}

[[noreturn]] void extended_usage() {
    dprintfx(3, "\n");
    usage(0);
    dprintfx(0x83, 1, 61, "Options:\n");
    dprintfx(
        3,
        "  -?  The short usage.\n"
        "  -H  Extended help: this text.\n"
        "  -v  The command's name, release, service level, date and build platform.\n"
        "  -q  Quiet mode: no message that the request was sent.\n"
        "  -X  The job step is modified in the remote cluster cluster_name.\n"
        "  -c  Resets the CPU resource requirement: any integer from 0, following the rules of the\n"
        "      resources keyword.\n"
        "  -m  Resets the real memory requirement: megabytes, no units, greater than 0.\n"
        "  -W  Adds minutes to both the hard and the soft wall-clock limit; effective only when a limit\n"
        "      was set and has not been exceeded.\n"
        "  -C  Resets the class.\n"
        "  -a  Resets the account number.\n"
        "  -s  (backfill scheduling only) Changes the step's system priority.\n"
        "  -p  (backfill scheduling only) Marks the step preemptable or not.\n"
        "  -k  Changes one job command file keyword: account_no, tl_connection, tl_partition, tl_rotate,\n"
        "      tl_shape, tl_size, tl_requirements, class, cluster_option, consumableCpus,\n"
        "      consumableMemory, node_resources, preemptable, resources, sysprio, wclimit_add,\n"
        "      dstg_resources, wall_clock_limit, startdate.\n"
        "  jobstep  host.jobid.stepid; host defaults to the local machine.\n");
    std::exit(0);
}

[[noreturn]] void not_sent() {
    dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Oxbarrow.\n", MyName);
    std::exit(1);
}

[[noreturn]] void invalid(const std::string& value, const std::string& name) {
    dprintfx(0x83, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
             MyName, value.c_str(), name.c_str());
    not_sent();
}

[[noreturn]] void flagIncompatibility(char letter) {
    const char option[] = {'-', letter, '\0'};
    dprintfx(0x83, 1, 31,
             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, option, kIncompatible);
    usage(1);
    std::exit(1);
}

bool equals_nocase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// A 32-bit number of digits only.
bool digits32(const char* text, int64_t* out) {
    // The digit test comes first, so a sign or a unit is refused before any conversion; err then
    // catches what the conversion itself rejects. *out is written only on success, so a refused
    // value leaves the caller's number as it was.
    if (!IsStringOfDigits(text)) return false;
    int err = 0;
    const int v = atoi32x(text, &err);
    if (err) return false;
    *out = v;
    return true;
}

// Takes the same steps as digits32 with a 64-bit result. A value such as 3000000000 does not fit
// the 32-bit int that digits32 works with (at most 2147483647) but fits here, and both ways to
// give memory, -m and consumableMemory, use this one.
bool digits64(const char* text, int64_t* out) {
    if (!IsStringOfDigits(text)) return false;
    int err = 0;
    const int64_t v = atoi64(text, &err);
    if (err) return false;
    *out = v;
    return true;
}

}  // namespace

namespace oxmodify {

// Fills r as it goes, not only on success: with 3 the keyword is already set, with 2 it still has
// its former value, so the caller must look at the result before using r. name and value are
// written once the argument has been split, and stay untouched when 1 is returned.
int read_keyword(const char* argument, int64_t now, Request* r, std::string* name, std::string* value) {
    string key, val;
    if (get_keyword_value_pair(argument ? argument : "", &key, &val) != 0) return 1;
    const std::string k(key.c_str());
    *value = val.c_str();
    *name = k;
    const char* v = val.c_str();
    r->count = 0;
    r->text.clear();
    // ok is evaluated before the body runs, so a digits call in the argument has already stored
    // its number when count becomes 1.
    auto number = [&](int keyword, bool ok) {
        r->keyword = keyword;
        r->count = 1;
        return ok ? 0 : 3;
    };
    auto text = [&](int keyword) {
        r->keyword = keyword;
        r->text = v;
        return 0;
    };
    // resources, node_resources and cluster_option are matched exactly; every other keyword in any case.
    if (k == "resources") return text(MODIFY_RESOURCES);
    if (k == "node_resources") return text(MODIFY_NODE_RESOURCES);
    if (k == "cluster_option") return text(MODIFY_CLUSTER_OPTION);
    if (equals_nocase(k, "consumableCpus"))
        return number(MODIFY_CONSUMABLE_CPUS, digits32(v, &r->numbers[0]));
    // Memory is 64 bits however it is given.
    if (equals_nocase(k, "consumableMemory"))
        return number(MODIFY_CONSUMABLE_MEMORY, digits64(v, &r->numbers[0]));
    if (equals_nocase(k, "wclimit_add")) return number(MODIFY_WCLIMIT_ADD_MIN, digits32(v, &r->numbers[0]));
    if (equals_nocase(k, "tl_size")) return number(MODIFY_TL_SIZE, digits32(v, &r->numbers[0]));
    if (equals_nocase(k, "class")) return text(MODIFY_JOB_CLASS);
    if (equals_nocase(k, "account_no")) return text(MODIFY_ACCOUNT_NO);
    if (equals_nocase(k, "dstg_resources")) return text(MODIFY_DSTG_RESOURCES);
    if (equals_nocase(k, "tl_partition")) return text(MODIFY_TL_PARTITION);
    if (equals_nocase(k, "tl_user_list")) return text(MODIFY_TL_USER_LIST);
    if (equals_nocase(k, "preemptable")) {
        // yes stores 1; no and any other word store 0, and the second test separates those: "no"
        // returns 0, "maybe" returns 3.
        r->numbers[0] = equals_nocase(*value, "yes") ? 1 : 0;
        return number(MODIFY_PREEMPTABLE, equals_nocase(*value, "yes") || equals_nocase(*value, "no"));
    }
    if (equals_nocase(k, "sysprio")) {
        // atoix runs only after the check has passed. The -s option calls a different check,
        // sysprio_option_valid, so a change to the accepted range has to consider both.
        const bool ok = sysprio_keyword_valid(v);
        if (ok) r->numbers[0] = atoix(v);
        return number(MODIFY_SYSPRIO, ok);
    }
    if (equals_nocase(k, "tl_shape")) {
        std::vector<int> dims;
        r->keyword = MODIFY_TL_SHAPE;
        r->text = v;
        // The two 3s differ: the first is the result parseDimension must give for a
        // three-dimensional shape, the second is this function's code for an invalid value. dims
        // is scratch; the request carries the text itself.
        return parseDimension(v, &dims) == 3 ? 0 : 3;
    }
    if (equals_nocase(k, "tl_connection")) {
        const bool torus = equals_nocase(*value, "torus"), mesh = equals_nocase(*value, "mesh"),
                   prefer = equals_nocase(*value, "prefer_torus");
        // torus stores 1, prefer_torus 3 and mesh 0. An unknown word stores 0 as well, so it is
        // the flag passed to number, not the stored value, that tells mesh from an error.
        r->numbers[0] = torus ? 1 : prefer ? 3 : 0;
        return number(MODIFY_TL_CONNECTION, torus || mesh || prefer);
    }
    if (equals_nocase(k, "tl_partition_type")) {
        // The position in the table is the value sent: htc_dual, in any case, matches the third
        // entry and stores 2. Reordering the names would change the codes, and the loop bound 5
        // has to follow the length of the table.
        static const char* const kTypes[] = {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"};
        for (int i = 0; i < 5; ++i)
            if (equals_nocase(*value, kTypes[i])) {
                r->numbers[0] = i;
                return number(MODIFY_TL_PARTITION_TYPE, true);
            }
        return number(MODIFY_TL_PARTITION_TYPE, false);
    }
    if (equals_nocase(k, "tl_rotate")) {
        const bool yes = equals_nocase(*value, "true");
        r->numbers[0] = yes ? 1 : 0;
        return number(MODIFY_TL_ROTATE, yes || equals_nocase(*value, "false"));
    }
    if (equals_nocase(k, "tl_requirements")) {
        r->keyword = MODIFY_TL_REQUIREMENTS;
        r->text = v;
        return tl_requirements_valid(v) ? 0 : 3;
    }
    if (equals_nocase(k, "startdate")) {
        int64_t when = 0;
        // The time is stored even when ok is false; the code 3 tells the caller not to use it. now
        // is supplied by the caller, so the function reads no clock of its own.
        const bool ok = jcf_date_to_time(val.view(), now, &when);
        r->numbers[0] = when;
        return number(MODIFY_STARTDATE, ok);
    }
    if (equals_nocase(k, "wall_clock_limit")) {
        // One value yields two numbers, the hard limit in numbers[0] and the soft one in
        // numbers[1]; this is the only keyword that sets count to 2.
        int64_t hard = 0, soft = 0;
        string why;
        const bool ok = parse_limit(val.view(), KeywordKind::kTimeLimit, nullptr, &hard, &soft, &why);
        r->keyword = MODIFY_WALL_CLOCK_LIMIT;
        r->numbers[0] = hard;
        r->numbers[1] = soft;
        r->count = 2;
        return ok ? 0 : 3;
    }
    return 2;
}

}  // namespace oxmodify

int oxmodify_main(int count, char** words) {
    command_printers("oxmodify");
    command_first_scan(count, words, CommandUsage{usage, [] { extended_usage(); }});
    theApiProcess = ApiProcess::create(1);
    // The -X case below uses config() without testing it again, so a missing configuration has to
    // end the command here.
    if (!theApiProcess->config()) {
        report_missing_configuration(theApiProcess);
        std::exit(1);
    }

    bool quiet = false;
    int options = 0;
    oxmodify::Request request;
    std::vector<std::string> clusters, operands;
    OxGetOpt scan(count, words, "qv?Hc:m:W:C:a:s:X:p:k:");
    char letter = 0;
    while (scan.next(&letter) == 0) {
        const std::string word = scan.value();
        const char* value = word.c_str();
        // Two switches handle one option. In this one continue marks what is finished (-q, -X, an
        // operand), while break leads on to the second switch, which converts the value of the
        // modifying option.
        switch (letter) {
            case 'q':
                quiet = true;
                continue;
            case 'v':
                print_version();
                std::exit(0);
            case '?':
                usage(0);
                std::exit(0);
            case 'H':
                extended_usage();
            case 'X': {
                if (equals_nocase(value, "any")) {
                    dprintfx(
                        0x83, 1, 136,
                        "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                        MyName, value);
                    usage(1);
                }
                const OxCluster* cluster = theApiProcess->config()->cluster();
                if (!cluster || !cluster->multicluster()) {
                    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", "oxmodify");
                    std::exit(1);
                }
                // Stand-in: with no remote clusters known, "all" is this cluster alone.
                clusters.push_back(equals_nocase(value, "all") ? std::string(cluster->name().c_str())
                                                               : value);
                continue;
            }
            case '@':
                operands.push_back(value);
                continue;
            case 'c':
            case 'm':
            case 'W':
            case 'C':
            case 'a':
            case 's':
            case 'p':
            case 'k':
                // The second modifying option is the one named in the refusal: -c 4 -m 100 stops
                // at m, when options reaches 2. The same option given twice is refused in the same
                // way.
                if (++options > 1) flagIncompatibility(letter);
                break;
            default:
                usage(1);
        }
        request.count = 0;
        request.text.clear();
        switch (letter) {
            case 'c':
                request.keyword = MODIFY_CONSUMABLE_CPUS;
                request.count = 1;
                if (!digits32(value, &request.numbers[0])) invalid(value, "ConsumableCpus");
                break;
            case 'm':
                request.keyword = MODIFY_CONSUMABLE_MEMORY;
                request.count = 1;
                if (!digits64(value, &request.numbers[0])) invalid(value, "ConsumableMemory");
                break;
            case 'W':
                // Minutes to add: digits only, as -k wclimit_add.
                request.keyword = MODIFY_WCLIMIT_ADD_MIN;
                request.count = 1;
                if (!digits32(value, &request.numbers[0])) invalid(value, "wclimit_add_min");
                break;
            case 'C':
                request.keyword = MODIFY_JOB_CLASS;
                request.text = value;
                break;
            case 'a':
                request.keyword = MODIFY_ACCOUNT_NO;
                request.text = value;
                break;
            case 's':
                request.keyword = MODIFY_SYSPRIO;
                request.count = 1;
                if (!sysprio_option_valid(value)) invalid(value, "q_sysprio");
                request.numbers[0] = atoix(value);
                break;
            case 'p':
                request.keyword = MODIFY_PREEMPTABLE;
                request.count = 1;
                if (equals_nocase(value, "preempt"))
                    request.numbers[0] = 1;
                else if (equals_nocase(value, "nopreempt"))
                    request.numbers[0] = 0;
                else
                    invalid(value, "Preemptable");
                break;
            case 'k': {
                std::string name, val;
                // The failures end differently: 1 prints the whole argument and the usage, 2
                // prints the whole argument and says that nothing was sent, and 3 names the
                // keyword and the value that read_keyword split apart.
                const int rc = oxmodify::read_keyword(value, Clock::get().now(), &request, &name, &val);
                if (rc == 1) {
                    dprintfx(0x83, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, value);
                    usage(1);
                }
                if (rc == 2) {
                    dprintfx(0x83, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, value);
                    not_sent();
                }
                if (rc == 3) invalid(val, name);
                break;
            }
            default:
                break;
        }
    }
    // One modification and one step: without a modification there is nothing to send.
    if (options == 0 || operands.size() != 1) usage(1);
    std::vector<std::string> steps, jobs;
    // Sorts the operand into step ids or job ids. Only a step will do: an operand that lands in
    // jobs leaves steps empty, and the size test that follows gives the usage.
    if (!jobwords::steps_and_jobs(operands, &steps, &jobs)) std::exit(1);
    if (steps.size() != 1) usage(1);

    OxModifyParms parms;
    if (setOxModifyParms(parms, request.keyword, request.numbers, request.count, request.text.c_str(),
                         steps[0].c_str()) != 0)
        usage(1);
    // Both arrays hold one entry and a closing null pointer: the record, and the step it applies
    // to. stepIds points into steps[0], so that string must stay unchanged until the loop has
    // ended.
    OxModifyParms* records[] = {&parms, nullptr};
    char* stepIds[] = {const_cast<char*>(steps[0].c_str()), nullptr};
    parms.get_ref("oxmodify");  // held to the end: the record lives on this stack
    // The empty name stands for a command line without -X: the loop runs once and leaves
    // OX_CLUSTER_LIST as the environment had it.
    if (clusters.empty()) clusters.push_back(std::string());
    // Clusters are served in the order given, and a failure ends the command through not_sent.
    // With a, b and c and a failure at b, the request to a has already gone out and c is not
    // tried.
    for (const std::string& cluster : clusters) {
        if (!cluster.empty()) ::setenv("OX_CLUSTER_LIST", cluster.c_str(), 1);
        OxError* error = nullptr;
        const int rc = ox_modify(kModifyVersion, &error, records, stepIds);
        if (!cluster.empty()) ::setenv("OX_CLUSTER_LIST", "", 1);
        if (rc == 0) {
            if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Oxbarrow.\n", MyName);
        } else if (rc == kModifySentWithMessages) {
            dprintfx(0x83, 1, 73, "%1$s: request has been sent to Oxbarrow.\n", MyName);
            if (error) error->explain(1, 1);
        } else {
            if (error) error->explain(1, 1);
            delete error;
            not_sent();
        }
        delete error;
    }
    set_rc(0);
    command_exit();
}
