// The frame of the reservation request commands: see commands/ResvFrame.h.
#include "commands/ResvFrame.h"

#include <cstdlib>
#include <cstring>

#include "client/ApiProcess.h"
#include "client/OxGetOpt.h"
#include "client/OxReservation.h"
#include "commands/CommandFrame.h"
#include "commands/CommandLists.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "machine/OxCluster.h"
#include "machine/Reservation.h"

namespace resv {

void start(const char* name, int count, char** words, void (*usage)(), void (*help)(),
           bool scaleAcrossCheck) {
    command_printers(name);
    refuse_non_ascii(count, words, 1);
    OxGetOpt first(count, words, "?Hv");
    char letter = 0;
    while (first.next(&letter) == 0) {
        switch (letter) {
            case '?':
                usage();
                std::exit(0);
            case 'H':
                help();
                std::exit(0);
            case 'v':
                print_version();
                std::exit(0);
            default:
                break;
        }
    }
    ApiProcess* process = ApiProcess::create(1);
    theApiProcess = process;
    if (!process || !process->config()) {
        report_missing_configuration(process);
        std::exit(1);
    }
    if (scaleAcrossCheck) {
        if (const OxCluster* cluster = process->config()->cluster();
            cluster && cluster->isScaleAcrossMain()) {
            dprintfx(0x83, 1, 164,
                     "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support "
                     "this command.\n",
                     MyName);
            std::exit(1);
        }
    }
}

void usage_exit(void (*usage)()) {
    usage();
    std::exit(1);
}

void finish(int rc) {
    std::exit(rc < 0 ? 1 : 0);
}

void no_value(const char* what, const char* option, bool article) {
    // The catalogue keeps the text without the article under this number; the other form is printed as it
    // stands.
    if (article)
        dprintfx(3, "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
                 MyName, what, what, option);
    else
        dprintfx(0x83, 43, 3,
                 "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n", MyName,
                 what, what, option);
}

void bad_host_list() {
    dprintfx(0x83, 14, 322,
             "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
             MyName);
}

void bad_user_list() {
    dprintfx(0x83, 14, 323,
             "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
             MyName);
}

void bad_group_list() {
    dprintfx(0x83, 43, 4,
             "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
             MyName);
}

void no_host_list() {
    dprintfx(0x83, 14, 317,
             "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
             MyName);
}

bool take_list(OxGetOpt& scan, std::vector<std::string>* out, int* count) {
    out->clear();
    *count = 0;
    char** values = scan.list();
    if (!values) return false;
    char** cursor = values;
    char** names = GetStrings2(&cursor, count);
    for (char** n = names; n && *n; ++n) out->emplace_back(*n);
    free_name_list(names);
    OxGetOpt::freelist(&values);
    return true;
}

void require_list(OxGetOpt& scan, std::vector<std::string>* out, void (*missing)(), void (*bad)(),
                  void (*usage)(), bool usageOnBad) {
    int count = 0;
    if (!take_list(scan, out, &count)) {
        missing();
        usage_exit(usage);
    }
    if (count < 1) {
        bad();
        if (usageOnBad) usage();
        std::exit(1);
    }
}

std::vector<std::string> values(OxGetOpt& scan) {
    std::vector<std::string> out;
    char** list = scan.list();
    for (char** v = list; v && *v; ++v) out.emplace_back(*v);
    OxGetOpt::freelist(&list);
    return out;
}

bool split_recurring(const std::string& word, std::string* crontab, std::string* first) {
    char *cron = nullptr, *time = nullptr;
    const int bad = parseCmdTimeInput(&cron, &time, word.c_str());
    *crontab = cron ? cron : "";
    *first = time ? time : "";
    std::free(cron);
    std::free(time);
    return bad == 0 && !crontab->empty() && (first->empty() || first->find(':') != std::string::npos);
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) {
        if (!text.empty()) text += ' ';
        text += w;
    }
    const size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

bool valid_time(const std::string& text) {
    return text.find(':') != std::string::npos && cvt_dateTime_to_utc(text.c_str(), MyName) >= 0;
}

void report_failure(int rc, OxError** error, const char* call, const char* query, void (*fail)(int rc)) {
    ox_error(error, 1);
    if (rc == RESERVATION_RECEIVE_FAILED) {
        dprintfx(0x83, 45, 29,
                 "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been "
                 "granted.\n",
                 MyName, call, reservation_rc(rc), query);
        return;
    }
    fail(rc);
}

void bad_start_time() {
    dprintfx(0x83, 43, 30,
             "%1$s: 2512-846 Either the start time was not specified or the time format is not valid.\n"
             "     For a one-time reservation, the start time must be specified using the format:\n"
             "     [mm/dd[/[cc]yy] ]HH:MM.\n\n"
             "     For a recurring reservation, the start time must be specified\n"
             "     using the crontab format of 'minute hour day_of_month month day_of_week'.\n",
             MyName);
}

void bad_expiration() {
    dprintfx(0x83, 51, 5,
             "%1$s: 2512-776 Either the expiration time was not specified or the time format is not valid.\n"
             "     The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             MyName);
}

void missing_argument(const char* option) {
    dprintfx(0x83, 43, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n",
             MyName, option);
}

void bad_binding(bool dots) {
    if (dots)  // the catalogue holds the one-dot text
        dprintfx(3, "%1$s: 2512-895 The binding method must be soft or firm..\n", MyName);
    else
        dprintfx(0x83, 51, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n", MyName);
}

void bad_id() {
    dprintfx(
        0x83, 47, 6,
        "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
        "[host.]rid[r[.oid]].\n",
        MyName);
}

void not_compatible(const char* option, const char* others) {
    dprintfx(0x83, 1, 31,
             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, option, others);
}

void no_partition_list() {
    dprintfx(0x83, 45, 3,
             "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required with "
             "the -B "
             "option.\n",
             MyName);
}

void bad_partition_list() {
    dprintfx(
        0x83, 45, 4,
        "%1$s: 2512-878 Encountered one or more errors while processing the list of base partition names.\n",
        MyName);
}

}  // namespace resv
