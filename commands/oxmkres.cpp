// oxmkres: makes a one-time or recurring reservation through the schedd of this host.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "client/OxGetOpt.h"
#include "client/OxQuery.h"
#include "client/OxReservation.h"
#include "commands/CommandFrame.h"
#include "commands/JobCommandWords.h"
#include "commands/ResvCommands.h"
#include "commands/ResvFrame.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "machine/RecurringSchedule.h"
#include "machine/Reservation.h"
#include "thread/Clock.h"
#include "util/TextHelpers.h"

namespace {

// The only conversion, %1$s, is filled with MyName in usage(). A literal percent sign added to
// this text would have to be doubled, because it is used as a format string.
constexpr const char* kUsage =
    "Usage: %1$s { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h free | -h "
    "hostlist | -j jobstep | -f job_command_file | -c number_of_tl_cnodes | -F host_file } [ -U userlist ] [ "
    "-G grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -g group ] [ -m binding_method ] [ -e "
    "expiration ] }\n";

void usage() {
    dprintfx(0x83, 42, 100, kUsage, MyName);
}

void help() {
    dprintfx(3, "\n");
    usage();
    dprintfx(
        0x83, 44, 2,
        "Options:\n"
        "  -t start_time         The start of a one-time reservation, [mm/dd[/[cc]yy] ]HH:MM, or of a\n"
        "                        recurring one, 'minute hour day_of_month month day_of_week' as one word,\n"
        "                        optionally followed by the start of its first occurrence.\n"
        "  -d duration           The duration in minutes.\n"
        "  -n number_of_nodes    Reserves this number of nodes.\n"
        "  -h free | hostlist    Reserves every free machine, or the machines named.\n"
        "  -j jobstep            Reserves the machines the idle step [host.]jobid.stepid needs.\n"
        "  -f job_command_file   Submits the job and reserves what its first step needs; all its steps\n"
        "                        are bound to the reservation.\n"
        "  -c number_of_tl_cnodes Reserves this number of Torusline compute nodes.\n"
        "  -F host_file          Reserves the machines named in the file, one per line.\n"
        "  -U userlist           Users who may use the reservation.\n"
        "  -G grouplist          Groups whose users may use the reservation.\n"
        "  -s yes | no           Whether the reservation is SHARED.\n"
        "  -i yes | no           Whether the reservation is REMOVE_ON_IDLE.\n"
        "  -g group              The group that owns the reservation.\n"
        "  -m binding_method     firm or soft: how steps are bound by default (firm).\n"
        "  -e expiration         When a recurring reservation ends, [mm/dd[/[cc]yy] ]HH:MM.\n"
        "  -q                    Quiet: no success message.\n");
    dprintfx(0x83, 44, 13,
             "The command may time out while it waits for the central manager; the request may still have\n"
             "succeeded. Use oxqres to see whether the reservation was made.\n");
}

// Called when a node selection option arrives after one was already accepted. The letter is the
// later option, not the one stored first; the default case serves -F.
void method_conflict(char option) {
    const char* others = "";
    switch (option) {
        case 'n':
            others = "-h, -j, -f -c, -F";
            break;
        case 'h':
            others = "-n, -j, -f, -c, -F";
            break;
        case 'j':
            others = "-n, -h, -f, -c, -F";
            break;
        case 'f':
            others = "-n, -h, -j, -c, -F";
            break;
        case 'c':
            others = "-n, -h, -j, -f, -F";
            break;
        default:
            others = "-n, -j, -f, -c, -h";
            break;
    }
    // Builds a terminated two-character string from the letter, so 'n' becomes "-n".
    const char opt[3] = {'-', option, '\0'};
    resv::not_compatible(opt, others);
}

// Handed to resv::report_failure as the command's own failure message, both for the parameter
// setup and for the request itself. The numeric code is turned into text by reservation_rc.
void make_failed(int rc) {
    dprintfx(0x83, 45, 2,
             "%1$s: 2512-876 The reservation has not been created. ox_make_reservation() returns %2$s.\n",
             MyName, reservation_rc(rc));
}

// A positive integer value of -n, -c or -d; the usage for no integer.
int positive(OxGetOpt& scan, const char* option, bool duration) {
    if (scan.listsize() == 0) {
        resv::missing_argument(option);
        resv::usage_exit(usage);
    }
    const std::string v = scan.value();
    // Text that is no integer gets the usage, while an integer below 1 gets a specific message and
    // exit status 1. So "-n two" prints the usage and "-n 0" prints the minimum of 1. The integer
    // test has to come before atoix, whose result is trusted from here on.
    if (!isint(v.c_str())) resv::usage_exit(usage);
    const int n = atoix(v.c_str());
    if (n <= 0) {
        if (duration)
            dprintfx(0x83, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minutes must be specified.\n",
                     MyName, 1L);
        else
            dprintfx(0x83, 43, 7,
                     "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n", MyName,
                     1L);
        std::exit(1);
    }
    return n;
}

// "yes" or "no" (case ignored) of -s or -i.
bool yes_no(OxGetOpt& scan, const char* option) {
    // Both exits for bad input rely on usage_exit not returning: there is no return statement
    // after the last one, so coming back from it would be undefined behaviour.
    if (scan.listsize() == 0) {
        resv::missing_argument(option);
        resv::usage_exit(usage);
    }
    const std::string v = scan.value();
    if (strcasecmpx(v.c_str(), "yes") == 0) return true;
    if (strcasecmpx(v.c_str(), "no") == 0) return false;
    resv::usage_exit(usage);
}

// Returns the option's value and refuses both a missing and an empty one, so callers never store
// an empty string. The parameters what, option and article serve only to word the error message.
std::string text_value(OxGetOpt& scan, const char* what, const char* option, bool article) {
    if (scan.listsize() == 0 || scan.value().empty()) {
        resv::no_value(what, option, article);
        resv::usage_exit(usage);
    }
    return scan.value();
}

}  // namespace

// Works in stages: scan the words, check the options against each other, initialise the parameter
// record, validate the times, fill the record, send the request, then free and finish. Checks that
// need several options wait until the scan is over, so the options may come in any order. There is
// no return statement: each path has to end in usage_exit or finish.
int oxmkres_main(int count, char** words) {
    resv::start("oxmkres", count, words, usage, help, true);

    // The have flags record that an option was given, apart from its value. They drive the checks
    // after the scan and decide which optional fields of the record are filled in.
    bool quiet = false, provision = false, haveT = false, recurring = false, haveD = false, haveE = false;
    bool shared = false, removeOnIdle = false, soft = false;
    int duration = 0, nodes = 0;
    // Holds the letter of the one node selection option accepted, or 0 while there is none. It
    // later selects the data type sent.
    char method = 0;
    std::string start, crontab, firstTime, expiration, group, machineType, jobStep, fileName;
    std::vector<std::string> hosts, users, groups;
    bool haveUsers = false, haveGroups = false, haveGroup = false, haveType = false;

    // Options marked ^ are read below as lists of words, those marked : as a single value, and q
    // and P take none. A new option needs both an entry here and a case in the switch, or it ends
    // in the usage.
    OxGetOpt scan(count, words, "qPt^d:n:h^j:f:c:F:U^G^s:i:g:m:e^T:");
    char letter = 0;
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case 'q':
                quiet = true;
                break;
            case 'P':
                provision = true;
                break;
            case 't': {
                const std::vector<std::string> w = resv::values(scan);
                if (w.empty()) {
                    resv::bad_start_time();
                    resv::usage_exit(usage);
                }
                // Negative means the word is no valid start, zero a one-time start and positive a
                // recurring schedule. Only the first word is classified.
                const int kind = isRecurringReservation(w[0].c_str());
                if (kind < 0) {
                    resv::bad_start_time();
                    resv::usage_exit(usage);
                }
                haveT = true;
                recurring = kind > 0;
                if (recurring) {
                    // A recurring schedule must arrive as one quoted word, so further words are an
                    // error. The split yields the schedule and, if present, the time of its first
                    // occurrence.
                    if (!resv::split_recurring(w[0], &crontab, &firstTime) || w.size() > 1) {
                        resv::bad_start_time();
                        resv::usage_exit(usage);
                    }
                } else {
                    // A one-time start may be one word, "18:30", or two, "12/24 18:30", which are
                    // joined again. Its format is checked only after the scan.
                    if (w.size() > 2) {
                        resv::bad_start_time();
                        resv::usage_exit(usage);
                    }
                    start = resv::joined(w);
                }
                break;
            }
            case 'd':
                duration = positive(scan, "-d", true);
                haveD = true;
                break;
            case 'n':
            case 'c':
            case 'h':
            case 'j':
            case 'f':
            case 'F':
                // Catches a repeat of the same option as well as a mix: with "-n 2 -n 3" the
                // second -n finds method already set and is refused.
                if (method) {
                    method_conflict(letter);
                    resv::usage_exit(usage);
                }
                method = letter;
                if (letter == 'n') nodes = positive(scan, "-n", false);
                if (letter == 'c') nodes = positive(scan, "-c", false);
                if (letter == 'j') jobStep = text_value(scan, "jobstep", "-j", true);
                if (letter == 'f') fileName = text_value(scan, "job_command_file", "-f", true);
                if (letter == 'F') fileName = text_value(scan, "host_file", "-F", true);
                if (letter == 'h')
                    resv::require_list(scan, &hosts, resv::no_host_list, resv::bad_host_list, usage);
                break;
            case 'U':
                resv::require_list(
                    scan, &users, [] { resv::no_value("userlist", "-U", true); }, resv::bad_user_list, usage);
                haveUsers = true;
                break;
            case 'G':
                resv::require_list(
                    scan, &groups, [] { resv::no_value("grouplist", "-G", false); }, resv::bad_group_list,
                    usage);
                haveGroups = true;
                break;
            case 's':
                shared = yes_no(scan, "-s");
                break;
            case 'i':
                removeOnIdle = yes_no(scan, "-i");
                break;
            case 'g':
                group = text_value(scan, "group", "-g", false);
                haveGroup = true;
                break;
            case 'T':
                machineType = text_value(scan, "machine_type", "-T", true);
                haveType = true;
                break;
            case 'm': {
                const std::string v = scan.value();
                if (strcasecmpx(v.c_str(), "soft") == 0) {
                    soft = true;
                } else if (strcasecmpx(v.c_str(), "firm") == 0) {
                    soft = false;
                } else {
                    resv::bad_binding();
                    resv::usage_exit(usage);
                }
                break;
            }
            case 'e': {
                const std::vector<std::string> w = resv::values(scan);
                // Accepts a time alone or a date and a time. Whether the text is a real time is
                // tested later, once it is known that the reservation is recurring.
                if (w.empty() || w.size() > 2) {
                    resv::bad_expiration();
                    resv::usage_exit(usage);
                }
                expiration = resv::joined(w);
                haveE = true;
                break;
            }
            default:
                resv::usage_exit(usage);
        }
    }

    if (!haveT) {
        resv::bad_start_time();
        resv::usage_exit(usage);
    }
    if (haveType && !provision) {
        dprintfx(0x83, 1, 690, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n",
                 MyName, "-T", "-P");
        resv::usage_exit(usage);
    }
    if (!haveD) {
        dprintfx(0x83, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minutes must be specified.\n",
                 MyName, 1L);
        resv::usage_exit(usage);
    }
    // Rejecting -e here matters because the expiration text is validated only in the recurring
    // branch below; a one-time reservation would otherwise carry it unchecked into the record.
    if (haveE && !recurring) {
        dprintfx(0x83, 51, 6,
                 "%1$s: 2512-777 The expiration time cannot be set for a one-time reservation.\n", MyName);
        resv::usage_exit(usage);
    }
    const char* compat = "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n";
    if (provision && (method == 'f' || method == 'j')) {
        dprintfx(0x83, 1, 30, compat, MyName, "-P", "-f or -j");
        resv::usage_exit(usage);
    }
    if (provision && recurring) {
        dprintfx(0x83, 1, 30, compat, MyName, "-P", "recurring");
        resv::usage_exit(usage);
    }

    OX_RESERVATION_PARM parm{};
    // The fields are filled in through parm, but the library is given the address of record, so
    // both must refer to the same object up to the request.
    OX_RESERVATION_PARM* record = &parm;
    OxError* error = nullptr;
    int rc = ox_init_reservation_param(kReservationApiVersion, &error, &record);
    if (rc != 0) {
        resv::report_failure(rc, &error, "ox_make_reservation()", "oxqres", make_failed);
        delete error;
        resv::finish(rc);
    }

    // Stays null for a one-time reservation and goes out like that in parm.recurrence. When it is
    // set, this function owns it and frees it after the request.
    OX_crontab_time* schedule = nullptr;
    if (recurring) {
        int bad = 0;
        schedule = cvt_string_to_crontab(crontab.c_str(), &bad);
        if (!schedule || bad != 0 || !schedule->text || !*schedule->text) {
            resv::bad_start_time();
            resv::usage_exit(usage);
        }
        // The first occurrence is optional, but it must be a valid time and also one the schedule
        // produces: for a schedule that runs at 08:00, a first time of 09:00 is refused. The
        // format check comes first.
        if (!firstTime.empty()) {
            if (!resv::valid_time(firstTime)) {
                resv::bad_start_time();
                resv::usage_exit(usage);
            }
            if (compareFirstOccurrence(firstTime.c_str(), schedule) != 0) {
                dprintfx(
                    0x83, 51, 7,
                    "%1$s: 2512-778 The start time specified for the first occurrence of a reservation does "
                    "not correspond to a time that the reservation is to occur.\n",
                    MyName);
                resv::usage_exit(usage);
            }
            start = firstTime;
        }
        if (haveE) {
            const int64_t until = cvt_dateTime_to_utc(expiration.c_str(), MyName);
            // The colon test demands a time of day: "12/31" is refused even if it converts, while
            // "12/31 18:00" passes this test.
            if (until < 0 || expiration.find(':') == std::string::npos) {
                resv::bad_expiration();
                resv::usage_exit(usage);
            }
            // An expiration before the first occurrence leaves the schedule nothing to run.
            const int64_t from = start.empty() ? static_cast<int64_t>(Clock::get().now())
                                               : cvt_dateTime_to_utc(start.c_str(), MyName);
            // Built only to learn whether the schedule works between the two times, then dropped.
            // The request carries the crontab structure and the expiration text instead. With no
            // first occurrence the range starts at the current time.
            RecurringSchedule s;
            if (RecurringSchedule::make(string(crontab.c_str()), string(schedule->zone ? schedule->zone : ""),
                                        from, until, &s) != ScheduleError::None) {
                resv::bad_start_time();
                resv::usage_exit(usage);
            }
        }
    } else if (!resv::valid_time(start)) {
        resv::bad_start_time();
        resv::usage_exit(usage);
    }

    // Tested after the times, so a command with both a bad start and no selection option reports
    // only the start.
    if (!method) {
        dprintfx(0x83, 45, 1,
                 "%1$s: 2512-875 The method for reserving nodes and the associated data must be specified "
                 "using one "
                 "of the following options: %2$s.\n",
                 MyName, "-j, -n, -h, -f, -c, -F");
        resv::usage_exit(usage);
    }

    // The record keeps raw pointers into these lists and into the strings above. They must stay
    // alive and unmodified until ox_make_reservation has returned.
    jobwords::CList hostList(hosts), userList(users), groupList(groups);
    // An empty start, as with a schedule that names no first occurrence, is sent as null and not
    // as an empty string.
    parm.start_time = start.empty() ? nullptr : start.data();
    parm.duration = duration;
    // The data type tells how the untyped data pointer is to be read: an int for -n and -c, a list
    // for -h, text for the rest. Each case must set both together. The default is -F, since a
    // missing method was refused above.
    switch (method) {
        case 'n':
            parm.data_type = RESERVATION_BY_NODE;
            parm.data = &nodes;
            break;
        case 'c':
            parm.data_type = RESERVATION_BY_TL_CNODE;
            parm.data = &nodes;
            break;
        case 'h':
            parm.data_type = RESERVATION_BY_HOSTLIST;
            parm.data = hostList.get();
            break;
        case 'j':
            parm.data_type = RESERVATION_BY_JOBSTEP;
            parm.data = jobStep.data();
            break;
        case 'f':
            parm.data_type = RESERVATION_BY_JCF;
            parm.data = fileName.data();
            break;
        default:
            parm.data_type = RESERVATION_BY_HOSTFILE;
            parm.data = fileName.data();
            break;
    }
    // Exactly one binding flag is set, firm unless -m soft was given. For example, "-s yes -m
    // soft" gives RESERVATION_SHARED | RESERVATION_SOFT_BINDING.
    parm.mode = (shared ? RESERVATION_SHARED : 0) | (removeOnIdle ? RESERVATION_REMOVE_ON_IDLE : 0) |
                (soft ? RESERVATION_SOFT_BINDING : RESERVATION_FIRM_BINDING);
    // Options that were not given leave their fields as the initialisation set them, so an absent
    // list is not confused with an empty one.
    if (haveUsers) parm.users = userList.get();
    if (haveGroups) parm.groups = groupList.get();
    if (haveGroup) parm.group = group.data();
    if (haveE) parm.expiration = expiration.data();
    parm.recurrence = schedule;
    parm.provision = provision ? 1 : 0;
    if (haveType) parm.machine_type = machineType.data();

    rc = ox_make_reservation(kReservationApiVersion, &error, &record);
    if (rc == 0) {
        // Quiet drops the success message and the ox_error call, but a failure is still reported.
        if (!quiet) {
            dprintfx(0x83, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n", MyName,
                     parm.ids && parm.ids[0] ? parm.ids[0] : "");
            ox_error(&error, 1);
        }
    } else {
        resv::report_failure(rc, &error, "ox_make_reservation()", "oxqres", make_failed);
    }
    // The cleanup has to precede finish, which ends the command with the request's result. It runs
    // after success and failure alike, and for a one-time reservation free_crontab receives null.
    delete error;
    free_strings(parm.ids);
    free_crontab(schedule);
    resv::finish(rc);
}
