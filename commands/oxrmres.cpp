// oxrmres: removes reservations by id, owner, group, machine or base partition, or the occurrences of
// recurring ones in a time range.
#include <cstdlib>
#include <string>
#include <vector>

#include "client/OxGetOpt.h"
#include "client/OxReservation.h"
#include "commands/CommandFrame.h"
#include "commands/JobCommandWords.h"
#include "commands/ResvCommands.h"
#include "commands/ResvFrame.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "machine/Reservation.h"

namespace {

constexpr const char* kUsage =
    "Usage: %1$s { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time  ] { [ -u userlist ] [ -g grouplist "
    "] [ -h all | -h hostlist ] [ -B all | -B base_partition_list ] | -R { all | reservationlist ] } }\n";

// Returns after printing. The resv helpers take it as a callback, and resv::usage_exit(usage) is
// the form used where the command must end.
void usage() {
    dprintfx(0x83, 42, 102, kUsage, MyName);
}

void help() {
    dprintfx(3, "\n");
    usage();
    dprintfx(
        0x83, 48, 2,
        "Options:\n"
        "  -R all | reservationlist  The reservations to remove, [host.]rid[.r]; all removes every\n"
        "                            reservation you may remove (an administrator's: every one).\n"
        "  -u userlist               Reservations owned by these users.\n"
        "  -g grouplist              Reservations owned by these groups.\n"
        "  -h all | hostlist         Reservations that use one of these machines, or any.\n"
        "  -B all | base_partition_list Reservations that use one of these Torusline base partitions.\n"
        "  -b begin_time             Occurrences of recurring reservations active at or after this time,\n"
        "                            [mm/dd[/[cc]yy] ]HH:MM; requires -e.\n"
        "  -e end_time               Occurrences active at or before this time.\n"
        "  -q                        Quiet: no success message.\n");
}

// Used in two ways, called directly when the record cannot be set up and passed to
// resv::report_failure() as a callback, so both failures read alike.
void remove_failed(int rc) {
    dprintfx(0x83, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
             "ox_remove_reservation()", reservation_rc(rc));
}

void bad_time() {
    dprintfx(0x83, 49, 4,
             "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             MyName);
}

}  // namespace

// Collects the options in locals, checks them together after the scan, then fills one parameter
// record that goes out in a single request. There is no return statement: resv::finish() closes
// both the failed set-up and the normal end, so it must not return.
int oxrmres_main(int count, char** words) {
    resv::start("oxrmres", count, words, usage, help);

    bool quiet = false, haveR = false, haveU = false, haveG = false, haveH = false, haveB = false;
    bool haveBegin = false, haveEnd = false;
    int64_t begin = -1, end = -1;
    std::string beginText, endText;
    std::vector<std::string> ids, users, groups, hosts, partitions;

    OxGetOpt scan(count, words, "qR^u^g^h^B^b^e^");
    char letter = 0;
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case 'q':
                quiet = true;
                break;
            case 'R': {
                if (haveR) resv::usage_exit(usage);
                std::vector<std::string> w = resv::values(scan);
                // "all" stands only by itself; a second word after it gets the usage text. It is
                // passed on as the single id "all" and not expanded here.
                if (!w.empty() && w[0] == "all") {
                    if (w.size() > 1) resv::usage_exit(usage);
                    ids = {"all"};
                } else {
                    ids.clear();
                    // One bad word refuses the whole command, so a list is never sent in part.
                    for (const std::string& word : w) {
                        const int type = parseReservationIdType(word.c_str());
                        if (type == RID_INVALID || (type == RID_OCCURRENCE && (haveBegin || haveEnd))) {
                            resv::bad_id();
                            resv::usage_exit(usage);
                        }
                        ids.push_back(word);
                    }
                    if (ids.empty()) {
                        resv::no_value("reservationlist", "-R", false);
                        resv::usage_exit(usage);
                    }
                }
                haveR = true;
                break;
            }
            case 'b':
            case 'e': {
                std::vector<std::string> w = resv::values(scan);
                const std::string text = resv::joined(w);
                // One or two words pass, as date and hour may arrive apart. The joined text is
                // judged before it is converted.
                if (w.empty() || w.size() > 2 || !resv::valid_time(text)) {
                    bad_time();
                    resv::usage_exit(usage);
                }
                const int64_t t = cvt_dateTime_to_utc(text.c_str(), MyName);
                // Both forms of the time are kept: the text goes into the record, and the seconds
                // serve only the order check after the scan.
                if (letter == 'b') {
                    beginText = text;
                    begin = t;
                    haveBegin = true;
                } else {
                    endText = text;
                    end = t;
                    haveEnd = true;
                }
                break;
            }
            case 'u':
                resv::require_list(
                    scan, &users, [] { resv::no_value("userlist", "-u", false); }, resv::bad_user_list, usage,
                    true);
                haveU = true;
                break;
            case 'g':
                resv::require_list(
                    scan, &groups, [] { resv::no_value("grouplist", "-g", false); }, resv::bad_group_list,
                    usage, true);
                haveG = true;
                break;
            case 'h':
                resv::require_list(scan, &hosts, resv::no_host_list, resv::bad_host_list, usage, true);
                // The -B case makes the same test on haveH, so the clash is found whichever option
                // comes first.
                if (haveB) {
                    resv::not_compatible("-B", "-h");
                    resv::usage_exit(usage);
                }
                haveH = true;
                break;
            case 'B':
                resv::require_list(scan, &partitions, resv::no_partition_list, resv::bad_partition_list,
                                   usage);
                if (haveH) {
                    resv::not_compatible("-B", "-h");
                    resv::usage_exit(usage);
                }
                haveB = true;
                break;
            default:
                resv::usage_exit(usage);
        }
    }

    // -b needs -e, while -e alone passes. With both, the end must be strictly later: a begin of
    // 1000 with an end of 1000 is refused.
    if ((haveBegin && !haveEnd) || (haveBegin && haveEnd && end <= begin)) {
        bad_time();
        resv::usage_exit(usage);
    }
    // At least one selector or time is required. With -q alone the command ends here instead of
    // sending a request that selects nothing.
    if (!haveR && !haveU && !haveG && !haveH && !haveB && !haveBegin && !haveEnd) resv::usage_exit(usage);

    OX_REMOVE_RESERVATION_PARM parm{};
    OX_REMOVE_RESERVATION_PARM* record = &parm;
    // Comes before the fields are filled, so that nothing it sets in the record can overwrite
    // them. The call takes the address of a pointer, hence the separate variable record.
    int rc = ox_init_remove_reservation_param(kReservationApiVersion, &record);
    if (rc != 0) {
        // A record that could not be set up is not sent half-filled.
        remove_failed(rc);
        resv::finish(rc);
    }
    // Named locals, because the record holds only the pointers from get(); they have to outlive
    // the request call below.
    jobwords::CList idList(ids), userList(users), groupList(groups), hostList(hosts),
        partitionList(partitions);
    // Only options that were given touch their field; the others stay as the set-up left them.
    if (haveR) parm.ids = idList.get();
    if (haveU) parm.users = userList.get();
    if (haveG) parm.groups = groupList.get();
    if (haveH) parm.hosts = hostList.get();
    if (haveB) parm.base_partitions = partitionList.get();
    // The record points into the string, so beginText must not change or go away before the
    // request. Non-const data() needs C++17.
    if (!beginText.empty()) parm.begin = beginText.data();
    if (!endText.empty()) parm.end = endText.data();

    OxError* error = nullptr;
    rc = ox_remove_reservation_xtnd(kReservationApiVersion, &error, &record);
    if (rc == 0) {
        if (!quiet)
            dprintfx(0x83, 48, 1,
                     "%1$s: The request to remove reservations has been sent to the central manager.\n",
                     MyName);
    } else {
        resv::report_failure(rc, &error, "ox_remove_reservation()", "oxqres", remove_failed);
    }
    // On success error may still be null, and deleting null does nothing, so both outcomes share
    // this line.
    delete error;
    resv::finish(rc);
}
