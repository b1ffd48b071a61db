// oxqres: lists the reservations the central manager holds, in a table, long or raw.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/ApiProcess.h"
#include "client/OxGetOpt.h"
#include "client/OxQuery.h"
#include "client/OxQueryReservations.h"
#include "client/OxReservation.h"
#include "commands/CommandFrame.h"
#include "commands/CommandLists.h"
#include "commands/OxqresListing.h"
#include "commands/ResvCommands.h"
#include "commands/ResvFrame.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "machine/OxCluster.h"
#include "machine/Reservation.h"

namespace {

using oxqres::options;

// A piece of message text with the catalogue set and number it is printed under. The text is
// itself a printf format, because print_tokens() hands it to dprintfx() in that place.
struct Token {
    int set, number;
    const char* text;
};

// Passes MyName with each token, though among the tokens used here only "Usage: %1$s" has a place
// for it. A new token may use %1$s, but no other argument is supplied.
void print_tokens(std::initializer_list<Token> tokens) {
    for (const Token& t : tokens) dprintfx(0x83, t.set, t.number, t.text, MyName);
}

// Builds the synopsis from short pieces. Apart from the first, each piece brings its own leading
// blank, so they join without separators: " -u", " userlist" and " ]" come out as " -u userlist
// ]".
void usage_line() {
    print_tokens(
        {{1, 41, "Usage: %1$s"}, {1, 44, " {"},          {1, 48, " -?"},  {1, 47, " |"},
         {1, 46, " -H"},         {1, 47, " |"},          {1, 49, " -v"},  {1, 47, " |"},
         {1, 67, " -W"},         {1, 47, " |"},          {1, 42, " ["},   {1, 54, " -l"},
         {1, 47, " |"},          {1, 92, " -r"},         {1, 43, " ]"},   {1, 42, " ["},
         {1, 51, " -s"},         {1, 43, " ]"},          {1, 42, " ["},   {1, 42, " ["},
         {1, 94, " -u"},         {1, 106, " userlist"},  {1, 43, " ]"},   {1, 42, " ["},
         {1, 85, " -g"},         {1, 107, " grouplist"}, {1, 43, " ]"},   {1, 42, " ["},
         {1, 86, " -h"},         {1, 112, " all"},       {1, 47, " |"},   {1, 86, " -h"},
         {1, 105, " hostlist"},  {1, 43, " ]"},          {1, 42, " ["},   {42, 13, " -B"},
         {1, 112, " all"},       {1, 47, " |"},          {42, 13, " -B"}, {42, 14, " base_partition_list"},
         {1, 43, " ]"},          {1, 42, " ["},          {1, 81, " -b"},  {1, 99, " begin_time"},
         {1, 43, " ]"},          {1, 42, " ["},          {1, 83, " -e"},  {1, 101, " end_time"},
         {1, 43, " ]"},          {1, 47, " |"},          {1, 97, " -R"},  {42, 5, " reservationlist"},
         {1, 43, " ]"},          {1, 45, " }"}});
    dprintfx(3, "\n");
}

// Ends the process, with 0 when the user asked by -? and 1 after a bad command line. Callers rely
// on it not returning: the -B and -h clash has no code for carrying on.
[[noreturn]] void usage(int status) {
    usage_line();
    std::exit(status);
}

// The usage text without an argument and without an exit, in the shape resv::require_list() takes
// as its last callback. It returns, so ending the process is left to others.
void short_usage() {
    usage_line();
}

void no_user_list() {
    dprintfx(0x83, 14, 318,
             "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
             MyName);
}

void bad_rid_list() {
    dprintfx(0x83, 14, 631,
             "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n",
             MyName);
}

// Calls with 0x83 carry a set and a number before the text, calls with 3 carry the text alone.
// Change the flag and the arguments together, or a number lands where the format belongs. Exits
// with 0, so nothing after the call runs.
void extended_usage() {
    usage_line();
    dprintfx(3, "\n");
    dprintfx(3, "Options:");  // set 1 number 61 holds another command's text
    dprintfx(3, "\n\n");
    const char* const nl = "\n\n";
    dprintfx(0x83, 1, 63, " -?  Provides a short usage message.");
    dprintfx(3, "%s", nl);
    dprintfx(0x83, 1, 62, " -H  Provides extended help information.");
    dprintfx(3, "%s", nl);
    dprintfx(
        3,
        " -v  Produces the name of the command, release number, service level,\n     service level date, and "
        "lowest level of the operating system to\n     run this release.");
    dprintfx(3, "%s", nl);
    dprintfx(3,
             " -W  Specifies that the width of columns in tabular output will be\n     increased to fit "
             "widest entry.");
    dprintfx(3, "%s", nl);
    print_tokens({{1, 54, " -l"}});
    dprintfx(0x83, 52, 1,
             "  Specifies that a long listing be generated for each\n     reservation to be queried.");
    dprintfx(3, "%s", nl);
    print_tokens({{1, 92, " -r"}});
    dprintfx(
        0x83, 52, 2,
        "  Specifies raw mode for output. Each reservation will occupy\n     one line with the output fields "
        "separated by an exclamation point(!).");
    dprintfx(3, "%s", nl);
    print_tokens({{1, 51, " -s"}});
    dprintfx(0x83, 52, 3,
             "  Specifies that short hostnames will be used in the output\n     of machine names.");
    dprintfx(3, "%s", nl);
    print_tokens({{1, 94, " -u"}, {1, 106, " userlist"}});
    dprintfx(3, "%s", nl);
    dprintfx(0x83, 52, 4,
             "     Specifies a blank-delimited list of users. Reservations\n     to be queried are owned by "
             "one of "
             "these users.");
    dprintfx(3, "%s", nl);
    print_tokens({{1, 85, " -g"}, {1, 107, " grouplist"}});
    dprintfx(3, "%s", nl);
    dprintfx(0x83, 52, 5,
             "     Specifies a blank-delimited list of Oxbarrow groups.\n     Reservations to be queried are "
             "owned by "
             "one of these groups.");
    dprintfx(3, "%s", nl);
    print_tokens({{1, 86, " -h"}, {1, 112, " all"}});
    dprintfx(3, "\n");
    print_tokens({{1, 86, " -h"}, {1, 105, " hostlist"}});
    dprintfx(3, "%s", nl);
    dprintfx(0x83, 52, 6,
             "     Specifies a blank-delimited list of machines or all machines. Reservations\n     to be "
             "queried use "
             "one or more of these machines.");
    dprintfx(3, "%s", nl);
    print_tokens({{42, 13, " -B"}, {1, 112, " all"}});
    dprintfx(3, "\n");
    print_tokens({{42, 13, " -B"}, {42, 12, " base_partition_list"}});
    dprintfx(3, "%s", nl);
    dprintfx(
        0x83, 52, 30,
        "     Specifies all or a blank-delimited list of base partitions\n     in the Torus Line system. "
        "Reservations to be queried use\n     one or more of these base partitions.\n");
    dprintfx(3, "%s", nl);
    print_tokens({{1, 81, " -b"}, {1, 99, " begin_time"}});
    dprintfx(3, "%s", nl);
    dprintfx(
        0x83, 52, 7,
        "     Reservations to be queried are active at or after the\n     specified begin time.\n     The -b "
        "flag can be used in conjunction with the -e flag to query\n     reservations expected to be active "
        "between the begin and end\n     times. The begin_time should be specified using the format\n     "
        "[mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n     clock. If begin_time is not "
        "specified, reservations which begin\n     at any time are considered.");
    dprintfx(3, "%s", nl);
    print_tokens({{1, 83, " -e"}, {1, 101, " end_time"}});
    dprintfx(3, "%s", nl);
    dprintfx(
        0x83, 52, 8,
        "     Reservations to be queried are active at or before the\n     specified end time.\n     The -e "
        "flag can be used in conjunction with the -b flag to query\n     reservations expected to be active "
        "between the begin and end\n     times. The end_time should be specified using the format\n     "
        "[mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n     clock. If end_time is not "
        "specified, reservations which end\n     at any time are considered.");
    dprintfx(3, "%s", nl);
    print_tokens({{1, 97, " -R"}, {42, 5, " reservationlist"}});
    dprintfx(3, "%s", nl);
    dprintfx(0x83, 52, 9,
             "     Specifies a blank-delimited list of reservation IDs to be\n     queried. Input for "
             "reservation IDs "
             "takes the form [host.]rid[.r]\n     where:");
    dprintfx(3, "\n");
    dprintfx(3,
             "     host - Is the name of the schedd machine to which the reservation\n            was "
             "submitted. The "
             "default is the local machine.\n     rid  - Is the ID assigned to the reservation when it was "
             "created.\n            A reservation ID is required.\n     r    - Indicates that this is a "
             "reservation "
             "ID. Optional.");
    dprintfx(3, "%s", nl);
    std::exit(0);
}

// The same text stands under two numbers; the catalogue knows it under this one.
void bad_time() {
    dprintfx(0x83, 49, 4,
             "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             MyName);
}

void no_status() {
    dprintfx(0x83, 52, 29, "%1$s: There is currently no reservation status to report.\n", MyName);
}

}  // namespace

// Works in four steps: answer the help letters, read the options, send the query, print what came
// back. options() is the state shared with the listing code: the choices are filled in before the
// first Display call, and the record counts are read back after it. The ways out are std::exit
// calls, 0 for a listing, help or nothing to report and 1 for an error, so locals are not
// destroyed and the query is released by hand.
int oxqres_main(int count, char** words) {
    command_printers("oxqres");
    refuse_non_ascii(count, words, 1);
    {
        // A first pass for -?, -H and -v alone, made before an ApiProcess exists, so these answer
        // even where the configuration is missing. Whichever of the three is met first decides,
        // since each one exits; other letters are passed over here.
        OxGetOpt first(count, words, "?Hv");
        char letter = 0;
        while (first.next(&letter) == 0) {
            if (letter == 'H') extended_usage();
            if (letter == 'v') {
                print_version();
                std::exit(0);
            }
            if (letter == '?') usage(0);
        }
    }
    ApiProcess* process = ApiProcess::create(1);
    theApiProcess = process;
    // Two failures end here: no process at all, and a process without a configuration. The report
    // gets the pointer in both cases, so it can be null there.
    if (!process || !process->config()) {
        report_missing_configuration(process);
        std::exit(1);
    }

    oxqres::QresOptions& o = options();
    bool haveU = false, haveG = false, haveH = false, haveB = false;
    std::vector<std::string> users, groups, hosts, partitions, rids;
    // A "^" after a letter marks an option with values, which its case fetches through
    // resv::require_list() or resv::values(). The letters l, r, s and W stand alone. A letter
    // added here also needs a case below, or it ends in default with the usage text.
    OxGetOpt scan(count, words, "lrsu^g^h^b^e^R^B^W");
    char letter = 0;
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case 'B':
                resv::require_list(scan, &partitions, resv::no_partition_list, resv::bad_partition_list,
                                   short_usage);
                // -B and -h exclude each other. Each case tests the flag the other one sets, so
                // the clash is found in either order: "-h all -B all" here, "-B all -h all" in the
                // next case.
                if (haveH) {
                    resv::not_compatible("-B", "-h");
                    usage(1);
                }
                haveB = true;
                break;
            case 'h':
                resv::require_list(scan, &hosts, resv::no_host_list, resv::bad_host_list, short_usage);
                if (haveB) {
                    resv::not_compatible("-B", "-h");
                    usage(1);
                }
                haveH = true;
                break;
            case 'u':
                resv::require_list(scan, &users, no_user_list, resv::bad_user_list, short_usage);
                haveU = true;
                break;
            case 'g':
                resv::require_list(
                    scan, &groups, [] { resv::no_value("grouplist", "-g", false); }, resv::bad_group_list,
                    short_usage);
                haveG = true;
                break;
            case 'R':
                o.R_option = true;
                resv::require_list(
                    scan, &rids, [] { resv::no_value("reservationlist", "-R", true); }, bad_rid_list,
                    short_usage);
                break;
            case 'b':
            case 'e': {
                // One body serves both options: the references pick the pair of fields, so the
                // code below need not test the letter again. A repeated -b starts over from 0 and
                // the last one stands.
                bool& flag = letter == 'b' ? o.b_option : o.e_option;
                int64_t& time = letter == 'b' ? o.begin_time_int : o.end_time_int;
                flag = true;
                time = 0;
                const std::vector<std::string> w = resv::values(scan);
                if (w.empty()) {
                    bad_time();
                    usage(1);
                }
                // A date and an hour may come as one quoted word or as two: 12/24 08:00 gives
                // {"12/24", "08:00"}, joined below by a blank. A third word gets the usage text
                // without the format message.
                if (w.size() > 2) usage(1);
                std::string text = w[0];
                if (w.size() == 2) text += ' ' + w[1];
                // Trims outer blanks only; the one between date and hour stays. For " 08:00 " b is
                // 1 and the last non-blank is at 5, so 5 - 1 + 1 = 5 characters are kept. Text of
                // blanks alone needs the npos test, since substr() throws on such a start.
                const size_t b = text.find_first_not_of(' ');
                text = b == std::string::npos ? "" : text.substr(b, text.find_last_not_of(' ') - b + 1);
                time = cvt_dateTime_to_utc(text.c_str(), MyName);
                if (time < 0) {
                    bad_time();
                    usage(1);
                }
                break;
            }
            case 'l':
            case 'r': {
                // query_mode is 0 for the table, 2 for -l and 4 for -r. Repeating one letter
                // passes, because the mode then equals its own bit; "-l -r" stops at the second
                // letter, with mode 2 against bit 4.
                const int bit = letter == 'l' ? 2 : 4;
                if (o.query_mode != 0 && o.query_mode != bit) {
                    dprintfx(0x83, 1, 30,
                             "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                             MyName, letter == 'l' ? "-l" : "-r", letter == 'l' ? "-r" : "-l");
                    usage(1);
                }
                o.query_mode = bit;
                break;
            }
            case 's':
                o.s_option = true;
                break;
            case 'W':
                o.W_option = true;
                break;
            default:
                usage(1);
        }
    }

    // These tests wait for the end of the scan, as they compare options that may come in any
    // order. With -R, -b is taken only together with -e, and the end must be strictly later: 09:00
    // to 09:00 is refused. -e without -b passes.
    if (o.R_option) {
        if ((o.b_option && !o.e_option) || (o.b_option && o.e_option && o.end_time_int <= o.begin_time_int)) {
            bad_time();
            usage(1);
        }
        if (o.b_option || o.e_option) {
            // Next to a time option the ids must name whole reservations; a single id that names
            // one occurrence refuses the command.
            for (const std::string& r : rids) {
                if (parseReservationIdType(r.c_str()) == RID_OCCURRENCE) {
                    bad_rid_list();
                    std::exit(1);
                }
            }
        }
        // The request code below relies on this: its branches send either the ids or the other
        // lists, so a mixture would lose one part silently.
        if (haveU || haveG || haveH || haveB) {
            resv::not_compatible("-R", "-u, -g, -h, -B, -b, -e");
            usage(1);
        }
    }

    OxQueryBase* base = ox_query(OX_QUERY_RESERVATIONS);
    if (!base) InternalErrors();
    // The cast is unchecked and holds only because the kind asked for is OX_QUERY_RESERVATIONS, so
    // change the two together. base is kept for the release calls.
    auto* query = static_cast<OxQueryReservations*>(base);
    int status = 0;
    std::vector<std::string> requested;
    // Turns a list into a null-terminated char* array; two users make three entries. The array is
    // gone when the lambda returns, and its pointers lead into the caller's strings without
    // copying them. An empty list is passed as a null pointer, which is the QUERY_ALL case.
    auto send = [&](int flag, const std::vector<std::string>& list) {
        std::vector<char*> ptrs;
        for (const std::string& s : list) ptrs.push_back(const_cast<char*>(s.c_str()));
        ptrs.push_back(nullptr);
        status = ox_set_request(query, flag, list.empty() ? nullptr : ptrs.data(), 0);
    };
    if (haveB) {
        send(QUERY_BASE_PARTITION, partitions);
    } else if (!o.R_option) {
        // QUERY_ALL goes out only when no selector was given. Otherwise there is one request per
        // option, so -u and -g together make two calls on the same query.
        if (!haveU && !haveG && !haveH) send(QUERY_ALL, {});
        if (haveU) send(QUERY_USER, users);
        if (haveG) send(QUERY_GROUP, groups);
        if (haveH) send(QUERY_HOST, hosts);
    } else {
        // An id that names an occurrence is kept whole in reservationlist_with_oid, while the
        // query gets it without the occurrence. The copy must therefore be made before
        // cut_occurrence_id(). For a plain id both lists get the same text.
        for (const std::string& word : rids) {
            string id(word.c_str());
            int oid = -1, rc = 0;
            if (parseReservationIdType(id.c_str()) == RID_OCCURRENCE) {
                rc = formFullRid(id, oid);
                o.reservationlist_with_oid.emplace_back(id.view());
                id = cut_occurrence_id(id);
            } else {
                rc = formFullRid(id);
                o.reservationlist_with_oid.emplace_back(id.view());
            }
            if (rc < 0) {
                dprintfx(
                    0x83, 43, 25,
                    "%1$s: 2512-870 Encountered one or more errors while processing the list of reservation "
                    "IDs.\n",
                    MyName);
                std::exit(1);
            }
            requested.emplace_back(id.view());
        }
        auto& l = o.reservationlist_with_oid;
        // std::unique drops only equal neighbours, so the sort has to come first: {b, a, b}
        // becomes {a, b, b} and then {a, b}. The list sent as the request is not touched by this.
        std::sort(l.begin(), l.end(), [](const std::string& a, const std::string& b) {
            return std::strcmp(a.c_str(), b.c_str()) < 0;
        });
        l.erase(std::unique(l.begin(), l.end()), l.end());
        send(QUERY_RESERVATION_ID, requested);
    }

    if (const OxCluster* cluster = process->config()->cluster()) o.torusline = cluster->torusline();
    int objects = 0;
    // Yields the first reservation; the others come from nextObj(). status is tested before the
    // result, so that a failure is not reported as an empty answer with exit code 0.
    Reservation* first = query->getObjs(OX_CM, nullptr, &objects, &status);
    if (status < 0) {
        dprintfx(0x83, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 MyName, "Oxbar_negotiator", process->centralManagerHost().c_str());
        ox_deallocate(base);
        std::exit(1);
    }
    if (!first || objects < 1) {
        no_status();
        ox_free_objs(base);
        ox_deallocate(base);
        std::exit(0);
    }
    // Holds the bare query pointer, so it may be called only until ox_deallocate(). Keep the
    // Display calls ahead of the release.
    const oxqres::NextObject next = [query]() { return query->nextObj(); };
    o.res_rec_size = 0;
    // -R with -e prints the long form whatever was asked for: mode 4 from -r becomes 2 as well.
    if (o.R_option && o.e_option) o.query_mode = 2;
    if (o.query_mode == 2 || o.query_mode == 4) {
        oxqres::DisplayLongList(first, next);
        // Reservations can have arrived and still none been shown; the message then replaces an
        // empty screen.
        if (o.display_record_number == 0) no_status();
    } else {
        oxqres::init_default_disp_recs();
        // Pass 8 runs ahead of the other passes, and only with -W or -R. res_rec_size was cleared
        // above and is read after it: if it is still 0 with -R, there is nothing to list and
        // passes 1, 2 and 4 are skipped.
        if (o.W_option || o.R_option) oxqres::DisplayStandardList(8, first, next);
        if (o.R_option && o.res_rec_size == 0) {
            no_status();
        } else {
            // Passes 1 and 2 get a null first reservation and must do without one; pass 4 gets the
            // real one.
            oxqres::DisplayStandardList(1, nullptr, next);
            oxqres::DisplayStandardList(2, nullptr, next);
            oxqres::DisplayStandardList(4, first, next);
        }
    }
    if (status > 0) {
        ox_error(nullptr, 1);
        dprintfx(0x83, 45, 12, "%1$s: The reservation has not been created.\n", MyName);
    }
    // ox_free_objs() works through the query, so it has to run before the query itself is
    // released.
    ox_free_objs(base);
    ox_deallocate(base);
    std::exit(status < 0 ? 1 : 0);
}
